"""A sounding taken from real model output, analysed end to end (column, unit conversion,
profile, parameters), against SHARPpy's sharptab on the same column, within the tolerances
the sounding-library comparison justifies (tests/test_sounding_params.py)."""

import datetime
import math
import warnings

import numpy as np
import pytest

import wrf._wrf as w
from cdf import shared_file
from test_sounding_params import LIFTED, SHARPPY_TABLE, check

KT_PER_MS = 1.9438444924406046
# This file's columns end near 500 hPa, so a few values are decided by the column's top, where
# the two libraries differ in convention rather than in meteorology:
# - a parcel still buoyant at the top (no EL): we sum its positive area up to the top, SHARPpy
#   reports a smaller total (equal cape_0c, cape_3km, LCL and LFC show the lift itself agrees);
# - the 700-500 hPa mean RH and SHIP need the 500 hPa level: SHARPpy gives NaN at the edge.
# - without 6 km of wind there is no Bunkers motion: our helicity is then NaN, SHARPpy's
#   helicity of a NaN motion is 0.
TOP_DECIDED = {"mean_rh_700_500", "ship"}
NEEDS_STORM_MOTION = {"srh_0_1km", "srh_0_3km", "effective_srh", "critical_angle"}


@pytest.fixture(scope="module")
def katrina(shared_data):
    f = w.WrfFile(shared_file("wrfout_katrina_classic.nc"))
    # Open Gulf water north of Yucatan, and the storm's outer bands two times later.
    return [w.sounding_parameters_latlon(f, 24.0, -89.5, 0), w.sounding_parameters_latlon(f, 25.0, -88.0, 2)]


@pytest.fixture(scope="module")
def sharptab():
    try:
        from sharppy.sharptab import interp, params, profile, utils, winds
    except Exception as e:  # noqa: BLE001 - its sharptab may not import on a newer numpy
        pytest.skip(f"SHARPpy's sharptab cannot be imported: {e}")
    return dict(interp=interp, params=params, profile=profile, utils=utils, winds=winds)


def peer_profile(st, p):
    u, v = p["u_ms"] * KT_PER_MS, p["v_ms"] * KT_PER_MS
    wspd = np.hypot(u, v)
    wdir = np.degrees(np.arctan2(-u, -v)) % 360.0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return st["profile"].create_profile(
            profile="convective", pres=p["pressure_hpa"], hght=p["height_m_msl"], tmpc=p["temperature_c"],
            dwpc=p["dewpoint_c"], wdir=wdir, wspd=wspd, missing=-9999.0, strictQC=False,
            date=datetime.datetime(2005, 8, 28, 12))


@pytest.mark.parametrize("which", [0, 1])
def test_katrina_column_against_sharppy(katrina, sharptab, which):
    r = katrina[which]
    prof = peer_profile(sharptab, r)
    failures = []
    for parcel, peer in (("sb_parcel", prof.sfcpcl), ("mu_parcel", prof.mupcl)):
        for k in ("pres", "tmpc", "dwpc"):
            check(r[parcel][k], getattr(peer, k), 0, 1e-9, f"{parcel}.{k}")
        for k, pk in LIFTED:
            if k == "cape" and math.isnan(r[parcel]["el_pres"]):
                continue
            try:
                check(r[parcel][k], getattr(peer, pk), 1e-5, 1e-6, f"{parcel}.{k}")
            except AssertionError as e:
                failures.append(str(e))
    compared = 0
    for what, mine, peer, rtol, atol, _why in SHARPPY_TABLE:
        if what in TOP_DECIDED or (what in NEEDS_STORM_MOTION and math.isnan(r["right_mover"][0])):
            continue
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                want = peer(sharptab, prof, r)
            except Exception:  # noqa: BLE001 - SHARPpy raises on some layers a short column lacks
                continue
        try:
            check(mine(r), want, rtol, atol, what)
            compared += not math.isnan(float(mine(r)))
        except AssertionError as e:
            failures.append(str(e))
    assert not failures, failures
    assert compared >= 12  # a hurricane column with a low top still has most parameters
    assert r["sb_parcel"]["cape"] > 100  # tropical air: some CAPE in every column here
