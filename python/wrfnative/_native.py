"""Finds the compiled module ``wrf._wrf``.

It is installed as wrf/_wrf*.so next to this package without a wrf/__init__.py.
When a regular ``wrf`` package (wrf-python) was installed in another directory
of sys.path, it hides ours from ``import wrf._wrf``; then the module is loaded
from its file beside this package.
"""

import importlib.machinery
import importlib.util
import os
import sys
from pathlib import Path

# OpenMP threads that wait for work by sleeping rather than spinning: on a machine where another
# process holds a core (the usual case), spinning workers take time from it and from each other
# (measured 20-40 % slower with one core busy). The OpenMP runtime reads this once, when it is
# loaded with the module, so it is set here first, and only when the user has not chosen.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")


def _load():
    try:
        from wrf import _wrf

        return _wrf
    except ImportError as first:
        here = Path(__file__).resolve().parent.parent / "wrf"
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            path = here / ("_wrf" + suffix)
            if path.is_file():
                spec = importlib.util.spec_from_file_location("wrf._wrf", path)
                module = importlib.util.module_from_spec(spec)
                spec.loader.exec_module(module)
                sys.modules["wrf._wrf"] = module
                return module
        raise ImportError(f"the compiled module wrf._wrf is not installed: {first}") from first


native = _load()
WrfFile = native.WrfFile
list_variables = native.list_variables
