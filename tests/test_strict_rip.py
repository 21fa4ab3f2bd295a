"""The strict wrf-python variables from Python: exactness on real data and the option errors."""

import netCDF4
import numpy as np
import pytest

import wrf._wrf as w
from cdf import shared_file


@pytest.fixture(scope="module")
def katrina():
    f = w.WrfFile(shared_file("wrfout_katrina_nc4.nc"))
    ref = netCDF4.Dataset(shared_file("wrfpython_reference_katrina.nc"))
    ref.set_auto_mask(False)
    yield f, ref
    ref.close()


def _as_nan(a):
    a = np.asarray(a, dtype="f8")
    return np.where(np.abs(a) > 1e30, np.nan, a)


@pytest.mark.parametrize("ours,theirs,component", [
    ("cape2d_wrfpython", "cape_2d", None),
    ("mcape_wrfpython", "cape_2d", 0), ("mcin_wrfpython", "cape_2d", 1),
    ("lcl_wrfpython", "cape_2d", 2), ("lfc_wrfpython", "cape_2d", 3),
    ("cape3d_wrfpython", "cape_3d", None),
    ("cape3d_only_wrfpython", "cape_3d", 0), ("cin3d_wrfpython", "cape_3d", 1),
    ("srh_wrfpython", "helicity", None),
])
def test_identical_to_wrfpython_after_single_precision_rounding(katrina, ours, theirs, component):
    f, ref = katrina
    got = w.getvar(f, ours, 0)
    want = _as_nan(ref[theirs][:])
    if component is not None:
        want = want[component]
    assert got.shape == want.shape
    # Same missing mask, and every other value identical once rounded to float32.
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_array_equal(got.astype("f4"), want.astype("f4"))


@pytest.mark.parametrize("name,opts,msg", [
    ("cape2d_wrfpython", {"parcel_type": "ml"},
     "invalid parameter: strict wrf-python CAPE fixes parcel semantics and does not accept: parcel_type"),
    ("cape3d_wrfpython", {"top_m": 3000.0, "parcel_pressure": 900.0},
     "invalid parameter: strict wrf-python CAPE fixes parcel semantics and does not accept: top_m, parcel_pressure"),
    ("mcape_wrfpython", {"lake_interp": 50.0},
     "invalid parameter: strict wrf-python CAPE fixes parcel semantics and does not accept: lake_interp"),
    ("cape2d_wrfpython", {"units": "J/kg"},
     "invalid parameter: cape2d_wrfpython is a mixed-unit aggregate; request mcape_wrfpython, mcin_wrfpython, "
     "lcl_wrfpython, or lfc_wrfpython for unit conversion"),
    ("srh_wrfpython", {"storm_motion": (10.0, 5.0)},
     "invalid parameter: srh_wrfpython has fixed NCAR RIP storm-motion semantics; use srh for custom or Bunkers "
     "motion"),
    ("srh_wrfpython", {"storm_motion_method": "weighted"},
     "invalid parameter: srh_wrfpython has fixed NCAR RIP storm-motion semantics; use srh for custom or Bunkers "
     "motion"),
    ("srh_wrfpython", {"depth_m": 0.0}, "invalid parameter: depth_m must be between 1 and 100000 m, got 0"),
    ("srh_wrfpython", {"depth_m": 10000.0},
     "invalid parameter: srh_wrfpython depth_m must be finite and in (0, 10000) m, got 10000"),
])
def test_option_errors(synthetic_classic, name, opts, msg):
    f = w.WrfFile(synthetic_classic)
    with pytest.raises(RuntimeError) as e:
        w.getvar(f, name, 0, **opts)
    assert str(e.value) == msg


def test_srh_depth_and_unit_conversion(synthetic_classic):
    f = w.WrfFile(synthetic_classic)
    srh3 = w.getvar(f, "srh_wrfpython", 0)
    srh1 = w.getvar(f, "srh_wrfpython", 0, depth_m=1000.0)
    assert np.isfinite(srh3).all() and not np.array_equal(srh1, srh3)
    np.testing.assert_allclose(w.getvar(f, "lcl_wrfpython", 0, units="km"),
                               w.getvar(f, "lcl_wrfpython", 0) / 1000.0, rtol=1e-12)
