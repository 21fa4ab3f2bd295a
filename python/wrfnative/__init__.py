"""Fast native post-processing of WRF history files, for xarray and dask users.

The compiled module is ``wrf._wrf`` (a namespace package, so NCAR's wrf-python
can be installed beside it); this package re-exports it and adds ``getvar``
over paths, lists of files and dask.
"""

from ._native import WrfFile, list_variables, native
from ._getvar import ALL_TIMES, getvar

__all__ = ["ALL_TIMES", "WrfFile", "getvar", "list_variables", "native"]
