"""Fast native post-processing of WRF history files.

The compiled module lives at ``wrf._wrf``; this package re-exports its public names.
"""

from ._wrf import WrfFile, getvar, getvar_all_times, list_variables
from ._wrf import (render_sounding_box, render_sounding_ij, render_sounding_latlon, sounding_parameters_box,
                   sounding_parameters_ij, sounding_parameters_latlon)

__all__ = ["WrfFile", "getvar", "getvar_all_times", "list_variables",
           "render_sounding_ij", "render_sounding_latlon", "render_sounding_box",
           "sounding_parameters_ij", "sounding_parameters_latlon", "sounding_parameters_box"]
