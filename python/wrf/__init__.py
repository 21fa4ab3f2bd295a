"""Fast native post-processing of WRF history files.

The compiled module lives at ``wrf._wrf``; this package re-exports its public names.
"""

from ._wrf import WrfFile, getvar, getvar_all_times, list_variables

__all__ = ["WrfFile", "getvar", "getvar_all_times", "list_variables"]
