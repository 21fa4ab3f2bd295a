"""The repaired wheel in clean virtualenvs: alone with NumPy, and beside NCAR's wrf-python."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import wrf._wrf as w

REPO = Path(__file__).resolve().parent.parent
pytestmark = pytest.mark.slow

# What the module may take from the system: the C library (with its vector maths, which glibc
# ships) and its loader; and zlib, which FreeType and libspng link and which the manylinux policy
# guarantees on every compliant system, so auditwheel rightly leaves it out of the wheel.
GLIBC = {"linux-vdso.so.1", "ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6", "libmvec.so.1",
         "libpthread.so.0", "libdl.so.2", "librt.so.1", "libz.so.1"}


def _run(cmd, **kw):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}
    proc = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, env=env,
                          stdin=subprocess.DEVNULL, **kw)
    assert proc.returncode == 0, f"{cmd}\n{proc.stdout[-2000:]}\n{proc.stderr[-3000:]}"
    return proc.stdout


def _venv(path: Path, base=sys.executable) -> Path:
    """A bare venv; this interpreter's pip installs into it (quicker than a pip of its own)."""
    _run([base, "-m", "venv", "--without-pip", path])
    return path / "bin" / "python"


def _pip(py, command, *args):
    return _run([sys.executable, "-m", "pip", "--python", py, command, "-q", "--disable-pip-version-check",
                 *(["--no-compile"] if command == "install" else ["-y"]), *args])


@pytest.fixture(scope="session")
def wheel(tmp_path_factory):
    """The repaired wheel, built by `make wheel` into a directory of its own."""
    out = tmp_path_factory.mktemp("wheel")
    _run(["make", "-s", "wheel", f"PYTHON={sys.executable}"], cwd=REPO)
    found = sorted((REPO / "dist").glob("wrfnative-*manylinux*.whl"), key=lambda p: p.stat().st_mtime)
    assert found, "make wheel wrote no repaired wheel to dist/"
    target = out / found[-1].name
    target.write_bytes(found[-1].read_bytes())
    return target


@pytest.fixture(scope="session")
def small_file(tmp_path_factory):
    sys.path.insert(0, str(REPO / "tools"))
    import make_synthetic_wrf as syn

    d = tmp_path_factory.mktemp("wheelfile")
    path = syn.write_synthetic_wrf(d / "wrfout_small.nc", "classic", syn.SyntheticConfig(nx=16, ny=14, nz=12, nt=2))
    f = w.WrfFile(str(path))
    np.save(d / "slp.npy", w.getvar(f, "slp", 1))
    np.save(d / "sbcape.npy", w.getvar(f, "sbcape", 0))
    return path


SMOKE = r"""
import json, sys
import numpy as np
path = sys.argv[1]
here = {}
import wrfnative as wn
import wrf._wrf as w
f = w.WrfFile(path)
np.testing.assert_array_equal(w.getvar(f, "slp", 1), np.load(path.replace("wrfout_small.nc", "slp.npy")))
np.testing.assert_array_equal(wn.getvar([path, path], "sbcape", timeidx=2, meta=False),
                              np.load(path.replace("wrfout_small.nc", "sbcape.npy")))
try:
    wn.getvar(path, "slp")
except ImportError as exc:
    here["meta"] = str(exc)
import wrf
here["wrf_file"] = getattr(wrf, "__file__", None)
here["so"] = w.__file__
print(json.dumps(here))
"""


def test_wheel_runs_alone_with_numpy(wheel, small_file, tmp_path):
    py = _venv(tmp_path / "venv")
    _pip(py, "install", "numpy", str(wheel))
    freeze = _run([sys.executable, "-m", "pip", "--python", py, "freeze"]).splitlines()
    assert sorted(re.match(r"[\w.-]+", x).group(0).lower() for x in freeze) == ["numpy", "wrfnative"]
    got = json.loads(_run([py, "-c", SMOKE, small_file], cwd=tmp_path).strip().splitlines()[-1])
    assert got["meta"] == ("getvar() with meta=True needs xarray: pip install 'wrfnative[xarray]' "
                           "(or pass meta=False)")
    assert got["wrf_file"] is None  # a namespace package
    so = Path(got["so"])
    libs = so.parent.parent / "wrfnative.libs"
    vendored = sorted(p.name.split("-")[0] for p in libs.iterdir())
    assert {"libdeflate", "libgomp"} <= set(vendored)
    # Every library the module loads comes from the wheel or from the C library.
    outside = []
    for line in _run(["ldd", so]).splitlines():
        m = re.match(r"\s*(\S+)(?: => (\S+))?", line)
        name, where = m.group(1), m.group(2)
        inside = where not in (None, "not") and Path(where).resolve().parent == libs.resolve()
        if not inside and Path(name).name not in GLIBC or where == "not":
            outside.append(line.strip())
    assert not outside, outside

    # A regular `wrf` package in another directory of sys.path, ahead of site-packages (as
    # PYTHONPATH or a user site would put it), hides wrf/_wrf*.so from `import wrf._wrf`;
    # wrfnative still loads the module from beside itself.
    other = tmp_path / "elsewhere" / "wrf"
    other.mkdir(parents=True)
    (other / "__init__.py").write_text("getvar = 'the other wrf'\n")
    site = Path(_run([py, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"]).strip())
    (site / "elsewhere.pth").write_text(f"import sys; sys.path.insert(0, {str(other.parent)!r})\n")
    out = _run([py, "-c", "import wrf; print(wrf.getvar)\n"
                "import wrfnative as wn\n"
                f"print(wn.getvar({str(small_file)!r}, 'slp', meta=False).shape, wn.WrfFile.__module__)"])
    assert out.splitlines() == ["the other wrf", "(14, 16) wrf._wrf"]




COEXIST = r"""
import sys, numpy as np
path, want = sys.argv[1], sys.argv[2].split(",")
have = []
try:
    import wrf
    if hasattr(wrf, "getvar"):
        import netCDF4
        tc = wrf.getvar(netCDF4.Dataset(path), "tc", timeidx=1, meta=False)
        have.append("wrf-python")
except ImportError:
    pass
try:
    import wrfnative as wn
    ours = wn.getvar(path, "tc", timeidx=1, meta=False)
    have.append("wrfnative")
except ImportError:
    pass
if len(have) == 2:
    np.testing.assert_allclose(ours, tc, atol=1e-4, rtol=0)
assert have == want, (have, want)
print("ok", have)
"""


def test_coexists_with_wrf_python(wheel, small_file, tmp_path):
    sys.path.insert(0, str(REPO / "bench"))
    import peer

    try:
        wrfpy = peer.wrf_python_wheel()
    except (peer.PeerUnavailable, peer.PeerError) as exc:
        pytest.skip(f"no wrf-python wheel can be built here: {exc}")
    py = _venv(tmp_path / "venv", base=peer._base_python())
    cons = tmp_path / "constraints.txt"
    cons.write_text("\n".join(peer.CONSTRAINTS) + "\n")
    # wrf-python's own needs for getvar(meta=False); its wheel goes in with --no-deps, sparing
    # the venv basemap and xarray.
    _pip(py, "install", "-c", cons, "numpy", "wrapt", "netCDF4", "setuptools")

    def check(*want):
        _run([py, "-c", COEXIST, small_file, ",".join(want)], cwd=tmp_path)

    _pip(py, "install", "-c", cons, str(wheel))
    check("wrfnative")
    _pip(py, "install", "--no-deps", str(wrfpy))
    check("wrf-python", "wrfnative")
    _pip(py, "uninstall", "wrfnative")
    check("wrf-python")
    _pip(py, "install", "-c", cons, str(wheel))
    check("wrf-python", "wrfnative")
    _pip(py, "uninstall", "wrf-python")
    check("wrfnative")
