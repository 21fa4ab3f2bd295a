"""CAPE family, effective inflow layer, helicity, shear, mean wind and Bunkers motion.

Most cases run on a small file of hand-built columns (an idealised
Weisman-Klemp sounding with a known hodograph, its southern-hemisphere and
rotated-grid copies, a stable dry column, an elevated-instability column and a
drier one), where the expected relations are exact. Physical values are
checked against MetPy on the synthetic file, and every row is run on the real
Katrina file.
"""

import json
import math
import os
import subprocess
import sys

import netCDF4
import numpy as np
import pytest

import wrf._wrf as w

G, RD, CP, P00 = 9.81, 287.04, 1004.5, 1.0e5

# (profile, latitude, sin alpha) per column; rows are south_north 0 and 1.
COLUMNS = [[("wk", 35.0, 0.0), ("wk", -35.0, 0.0), ("wk", 35.0, 0.6)],
           [("stable", 35.0, 0.0), ("elevated", 35.0, 0.0), ("drier", 35.0, 0.0)]]
NY, NX, NZ = 2, 3, 40
WK, SOUTH, ROTATED, STABLE, ELEVATED, DRIER = (0, 0), (0, 1), (0, 2), (1, 0), (1, 1), (1, 2)
NORTH = [WK, ROTATED, STABLE, ELEVATED, DRIER]

CAPE_ROWS = ["sbcape", "sbcin", "mlcape", "mlcin", "mucape", "mucin", "sb3cape", "ml3cape", "mu3cape",
             "sb6cape", "ml6cape", "mu6cape", "lcl", "lfc", "el", "cape2d", "cape3d", "cape", "cin",
             "effective_inflow", "effective_cape"]
WIND_ROWS = ["srh1", "srh3", "srh", "effective_srh", "shear_0_1km", "shear_0_6km", "bulk_shear",
             "bunkers_rm", "bunkers_lm", "mean_wind_0_6km", "mean_wind"]


def _qsat(t_k, p_pa):
    es = 611.2 * np.exp(17.67 * (t_k - 273.15) / (t_k - 29.65))
    return 0.622 * es / (p_pa - es)


def _profile(kind, z):
    s = np.clip(z / 12000.0, 0, 1) ** 1.25
    theta = np.where(z <= 12000, 300.0 + 43.0 * s, 343.0 * np.exp(G * (z - 12000.0) / (CP * 213.0)))
    rh = np.where(z <= 12000, 1.0 - 0.75 * s, 0.25)
    qcap = 0.014
    if kind == "stable":
        theta, rh = 290.0 + 0.012 * z, np.full_like(z, 0.2)
    elif kind == "elevated":  # a cold, dry kilometre under the moist unstable air
        cold = z < 1000.0
        theta = np.where(cold, theta - 14.0 * (1.0 - z / 1000.0), theta)
        rh = np.where(cold, 0.3, rh)
    elif kind == "drier":
        rh, qcap = rh * 0.75, 0.011
    return theta, rh, qcap


def _column(kind, z):
    """theta, mixing ratio and pressure on heights z (z[0] = 0), hydrostatic."""
    theta, rh, qcap = _profile(kind, z)
    pi = np.empty_like(z)
    qv = np.empty_like(z)
    pi[0] = (1000e2 / P00) ** (RD / CP)
    for _ in range(3):
        for k in range(len(z)):
            qv[k] = min(rh[k] * _qsat(theta[k] * pi[k], P00 * pi[k] ** (CP / RD)), qcap)
            if k + 1 < len(z):
                tv = theta[k] * (1 + 0.61 * qv[k]) + theta[k + 1] * (1 + 0.61 * qv[k])
                pi[k + 1] = pi[k] - G * (z[k + 1] - z[k]) / (CP * 0.5 * tv)
    return theta, qv, P00 * pi ** (CP / RD)


def hodograph(z):
    """Earth-relative wind (m/s): veering, clockwise-curved below 3 km."""
    u = 25.0 * np.minimum(z, 8000.0) / 8000.0 - 5.0
    v = 12.0 * np.sin(np.minimum(z, 3000.0) / 3000.0 * np.pi / 2)
    return u, v


def write_sounding_file(path):
    zs = np.concatenate([[0.0], np.cumsum(np.linspace(60, 900, NZ))])
    zm = 0.5 * (zs[:-1] + zs[1:])  # destaggered geopotential heights
    fine = np.concatenate([[0.0, 2.0, 10.0], zm])
    shape3 = (1, NZ, NY, NX)
    T, P, Q, Um, Vm = (np.zeros(shape3) for _ in range(5))
    sfc = {k: np.zeros((1, NY, NX)) for k in ("PSFC", "T2", "Q2", "U10", "V10", "XLAT", "SINALPHA", "COSALPHA")}
    for j in range(NY):
        for i in range(NX):
            kind, lat, sa = COLUMNS[j][i]
            ca = math.sqrt(1 - sa * sa)
            th, qv, p = _column(kind, fine)
            T[0, :, j, i], P[0, :, j, i], Q[0, :, j, i] = th[3:] - 300.0, p[3:], qv[3:]
            sfc["PSFC"][0, j, i] = p[0]
            sfc["T2"][0, j, i] = th[1] * (p[1] / P00) ** (RD / CP)
            sfc["Q2"][0, j, i] = qv[1]
            ue, ve = hodograph(fine)
            s = sa  # WRF's SINALPHA is signed for the hemisphere already
            ug, vg = ue * ca + ve * s, ve * ca - ue * s  # grid-relative winds of that earth-relative profile
            sfc["U10"][0, j, i], sfc["V10"][0, j, i] = ug[2], vg[2]
            Um[0, :, j, i], Vm[0, :, j, i] = ug[3:], vg[3:]
            sfc["XLAT"][0, j, i], sfc["SINALPHA"][0, j, i], sfc["COSALPHA"][0, j, i] = lat, sa, ca
    # Staggered winds whose neighbour means are the mass-point winds.
    U = np.zeros((1, NZ, NY, NX + 1))
    V = np.zeros((1, NZ, NY + 1, NX))
    for i in range(NX):
        U[..., i + 1] = 2 * Um[..., i] - U[..., i]
    for j in range(NY):
        V[:, :, j + 1, :] = 2 * Vm[:, :, j, :] - V[:, :, j, :]
    PHB = np.broadcast_to((G * zs)[None, :, None, None], (1, NZ + 1, NY, NX)).copy()
    d = netCDF4.Dataset(path, "w", format="NETCDF3_64BIT_OFFSET")
    for name, n in (("Time", None), ("DateStrLen", 19), ("bottom_top", NZ), ("bottom_top_stag", NZ + 1),
                    ("south_north", NY), ("south_north_stag", NY + 1), ("west_east", NX),
                    ("west_east_stag", NX + 1)):
        d.createDimension(name, n)
    d.DX = d.DY = 3000.0
    d.createVariable("Times", "S1", ("Time", "DateStrLen"))[0] = netCDF4.stringtochar(
        np.array(["2020-05-20_21:00:00"], "S19"))
    m3 = ("Time", "bottom_top", "south_north", "west_east")
    m3w = ("Time", "bottom_top_stag", "south_north", "west_east")
    m2 = ("Time", "south_north", "west_east")
    variables = [("T", m3, T), ("P", m3, np.zeros_like(P)), ("PB", m3, P), ("QVAPOR", m3, Q),
                 ("PH", m3w, np.zeros_like(PHB)), ("PHB", m3w, PHB),
                 ("U", ("Time", "bottom_top", "south_north", "west_east_stag"), U),
                 ("V", ("Time", "bottom_top", "south_north_stag", "west_east"), V),
                 ("HGT", m2, np.zeros((1, NY, NX))), ("XLONG", m2, np.full((1, NY, NX), -97.0))]
    variables += [(k, m2, a) for k, a in sfc.items()]
    for name, dims, arr in variables:
        d.createVariable(name, "f8", dims)[:] = arr
    d.close()
    return path


@pytest.fixture(scope="module")
def snd(tmp_path_factory):
    return w.WrfFile(write_sounding_file(str(tmp_path_factory.mktemp("cape") / "wrfout_soundings.nc")))


def same(a, b):
    return np.array_equal(a, b, equal_nan=True)


def dewpoint(p_hpa, q):
    """Dewpoint (degC) from the mixing ratio, the formula the CAPE family uses."""
    q = np.maximum(q, 0.0)
    e = np.maximum(p_hpa * q / (q + 0.622), 0.001)
    return (243.5 * np.log(e) - 440.8) / (19.48 - np.log(e))


def raises(exc, message, fn, *args, **kw):
    with pytest.raises(exc) as e:
        fn(*args, **kw)
    assert str(e.value) == message


# ---------------------------------------------------------------- parcel kinds

@pytest.mark.parametrize("name", ["lcl", "lfc", "cape2d", "cape", "cin", "el"])
@pytest.mark.parametrize("text,canonical", [("ML", "ml"), (" ml ", "ml"), ("Ml\t", "ml"), (" MU", "mu"),
                                            ("SB", None), ("surface", None)])
def test_parcel_type_is_trimmed_and_lowercased(snd, name, text, canonical):
    base = snd.getvar(name, parcel_type=canonical) if canonical else snd.getvar(name, parcel_type="sb")
    assert same(snd.getvar(name, parcel_type=text), base)


def test_parcel_kinds_agree_across_rows(snd):
    stack = snd.getvar("cape2d")
    assert stack.shape == (4, NY, NX)
    assert same(stack, snd.getvar("cape2d", parcel_type="ml"))
    for k, row in enumerate(["mlcape", "mlcin", "lcl", "lfc"]):
        assert same(stack[k], snd.getvar(row, parcel_type="ml"))
    for kind in ("sb", "ml", "mu"):
        assert same(snd.getvar("cape", parcel_type=kind), snd.getvar(kind + "cape"))
        assert same(snd.getvar("cin", parcel_type=kind), snd.getvar(kind + "cin"))
    assert same(snd.getvar("cape"), snd.getvar("sbcape"))
    assert same(snd.getvar("lcl"), snd.getvar("lcl", parcel_type="sb"))


def test_column_physics(snd):
    cape, cin = snd.getvar("sbcape"), snd.getvar("sbcin")
    lcl, lfc, el = snd.getvar("lcl"), snd.getvar("lfc"), snd.getvar("el")
    # The Weisman-Klemp column and its copies: the copies differ only in winds.
    for c in (SOUTH, ROTATED):
        for a in (cape, cin, lcl, lfc, el):
            assert a[c] == a[WK]
    assert 1500 < cape[WK] < 3000 and -100 < cin[WK] <= 0
    assert 0 < lcl[WK] <= lfc[WK] < el[WK] and 10000 < el[WK] < 14000
    assert snd.getvar("mucape")[WK] >= cape[WK]
    # Stable, dry column: no buoyancy anywhere.
    assert cape[STABLE] == 0 and cin[STABLE] == 0 and math.isnan(lfc[STABLE]) and el[STABLE] == 0
    assert lcl[STABLE] > 0
    # Elevated instability: nothing from the surface, plenty from aloft.
    assert cape[ELEVATED] == 0 and snd.getvar("mucape")[ELEVATED] > 1000
    # cape2d's LFC slice is NaN exactly where the ML parcel is never buoyant.
    ml = snd.getvar("cape2d")
    assert np.array_equal(np.isnan(ml[3]), ml[0] == 0)


def test_cape3d(snd):
    c3 = snd.getvar("cape3d")
    assert c3.shape == (NZ, NY, NX)
    assert np.all(c3[-1] == 0)
    assert np.all(c3[:, STABLE[0], STABLE[1]] == 0)
    assert c3[0][WK] > 1000 and np.all(c3 >= 0)


# ---------------------------------------------------------------- height limits

@pytest.mark.parametrize("limited,kind,top", [("sb3cape", "sb", 3000.0), ("ml3cape", "ml", 3000.0),
                                             ("mu3cape", "mu", 3000.0), ("sb6cape", "sb", 6000.0),
                                             ("ml6cape", "ml", 6000.0), ("mu6cape", "mu", 6000.0)])
def test_layer_limited_cape(snd, limited, kind, top):
    lim = snd.getvar(limited)
    assert same(lim, snd.getvar(kind + "cape", top_m=top))
    assert same(snd.getvar(limited, top_m=500.0), lim)  # the row's own limit wins
    full = snd.getvar(kind + "cape")
    assert np.all(lim <= full + 1e-9)
    assert 0 < lim[WK] < full[WK]


def test_height_limit_edges(snd):
    full = snd.getvar("sbcape")
    assert np.allclose(snd.getvar("sbcape", top_m=50000.0), full, rtol=0, atol=1e-6)
    low = snd.getvar("sbcape", top_m=100.0)  # below every LCL
    assert np.all(low == 0)
    assert np.all(snd.getvar("sbcin", top_m=100.0) <= 0)
    raises(RuntimeError, "invalid parameter: top_m must be finite, got NaN", snd.getvar, "sbcape", top_m=math.nan)


# ---------------------------------------------------------------- custom parcel

def _surface_parcel(path, j, i):
    with netCDF4.Dataset(path) as d:
        p = float(d["PSFC"][0, j, i]) / 100.0
        t = float(d["T2"][0, j, i]) - 273.15
        td = min(float(dewpoint(p, float(d["Q2"][0, j, i]))), t)
    return p, t, td


def test_custom_parcel(snd):
    p, t, td = _surface_parcel(snd.path, *WK)
    custom = dict(parcel_pressure=p, parcel_temperature=t, parcel_dewpoint=td)
    # The surface point as a custom parcel lifts like the surface parcel.
    assert snd.getvar("cape", **custom)[WK] == pytest.approx(snd.getvar("sbcape")[WK], rel=1e-9)
    assert snd.getvar("cin", **custom)[WK] == pytest.approx(snd.getvar("sbcin")[WK], rel=1e-9, abs=1e-9)
    limited = snd.getvar("cape", top_m=3000.0, **custom)
    assert limited[WK] == pytest.approx(snd.getvar("sb3cape")[WK], rel=1e-9)
    # A start above all model levels but one leaves nothing to lift.
    with netCDF4.Dataset(snd.path) as d:
        ptop = 0.5 * (d["PB"][0, -1, 0, 0] + d["PB"][0, -2, 0, 0]) / 100.0
    high = dict(parcel_pressure=float(ptop), parcel_temperature=-60.0, parcel_dewpoint=-70.0)
    assert np.all(snd.getvar("cape", **high) == 0) and np.all(snd.getvar("cin", **high) == 0)
    # A warm, moist parcel released at 850 hPa in the stable column stays 0 there
    # (levels below the parcel are dropped, so the result is finite everywhere).
    warm = snd.getvar("cape", parcel_pressure=850.0, parcel_temperature=25.0, parcel_dewpoint=20.0)
    assert np.all(np.isfinite(warm)) and warm[WK] > snd.getvar("sbcape")[WK]


@pytest.mark.parametrize("opts,message", [
    (dict(parcel_pressure=900.0),
     "a custom parcel needs parcel_pressure, parcel_temperature and parcel_dewpoint together; "
     "missing: parcel_temperature, parcel_dewpoint"),
    (dict(parcel_temperature=20.0, parcel_dewpoint=15.0),
     "a custom parcel needs parcel_pressure, parcel_temperature and parcel_dewpoint together; "
     "missing: parcel_pressure"),
    (dict(parcel_pressure=900.0, parcel_temperature=20.0, parcel_dewpoint=15.0, parcel_type="ml"),
     "parcel_type cannot be combined with a custom parcel (parcel_pressure, parcel_temperature, parcel_dewpoint)"),
    (dict(parcel_pressure=900.0, parcel_temperature=20.0, parcel_dewpoint=15.0, lake_interp=50.0),
     "lake_interp does not apply to a custom parcel (it starts at parcel_pressure, not at the 2-m values)"),
    (dict(parcel_pressure=90000.0, parcel_temperature=20.0, parcel_dewpoint=15.0),
     "parcel_pressure must be finite and in [1, 2000] hPa, got 90000"),
    (dict(parcel_pressure=0.0, parcel_temperature=20.0, parcel_dewpoint=15.0),
     "parcel_pressure must be finite and in [1, 2000] hPa, got 0"),
    (dict(parcel_pressure=900.0, parcel_temperature=293.15, parcel_dewpoint=15.0),
     "parcel_temperature must be finite and in [-150, 150] degC, got 293.15"),
    (dict(parcel_pressure=900.0, parcel_temperature=20.0, parcel_dewpoint=math.inf),
     "parcel_dewpoint must be finite and in [-150, 150] degC, got inf"),
])
@pytest.mark.parametrize("name", ["cape", "cin"])
def test_custom_parcel_errors(snd, name, opts, message):
    raises(RuntimeError, "invalid parameter: " + message, snd.getvar, name, **opts)


CUSTOM = dict(parcel_pressure=900.0, parcel_temperature=20.0, parcel_dewpoint=15.0)


@pytest.mark.parametrize("name,opts,message", [
    ("el", dict(top_m=3000.0), "el does not accept: top_m"),
    ("el", dict(lake_interp=50.0, **CUSTOM),
     "el does not accept: lake_interp, parcel_pressure, parcel_temperature, parcel_dewpoint"),
    ("cape3d", dict(parcel_type="ml", top_m=1000.0), "cape3d does not accept: parcel_type, top_m"),
    ("cape3d", dict(lake_interp=10.0), "cape3d does not accept: lake_interp"),
    ("effective_inflow", dict(parcel_type="mu"), "effective_inflow does not accept: parcel_type"),
    ("effective_cape", dict(top_m=3000.0, parcel_pressure=900.0),
     "effective_cape does not accept: top_m, parcel_pressure"),
])
def test_options_a_row_cannot_honour(snd, name, opts, message):
    raises(RuntimeError, "invalid parameter: " + message, snd.getvar, name, **opts)


# ---------------------------------------------------------------- effective layer

def test_effective_inflow_layer(snd):
    eff = snd.getvar("effective_inflow")
    ecape = snd.getvar("effective_cape")
    esrh = snd.getvar("effective_srh")
    assert eff.shape == (2, NY, NX)
    base, top = eff
    # Surface-based layer in the unstable column.
    assert base[WK] == 0 and top[WK] > 1000 and ecape[WK] >= snd.getvar("sbcape")[WK]
    # No layer: 0/0, effective CAPE 0, effective SRH 0.
    assert base[STABLE] == 0 and top[STABLE] == 0 and ecape[STABLE] == 0 and esrh[STABLE] == 0
    # Elevated layer: its base is above the cold surface kilometre.
    assert 500 < base[ELEVATED] < top[ELEVATED] and ecape[ELEVATED] >= 100
    assert esrh[ELEVATED] != 0
    # Layers are made of levels that qualify, so every effective CAPE is >= 100 or 0.
    assert np.all((ecape == 0) | (ecape >= 100))


# ---------------------------------------------------------------- storm motion

def test_srh_depths(snd):
    assert same(snd.getvar("srh"), snd.getvar("srh3"))
    assert same(snd.getvar("srh", depth_m=3000.0), snd.getvar("srh3"))
    assert same(snd.getvar("srh", depth_m=1000.0), snd.getvar("srh1"))
    assert np.all(snd.getvar("srh3")[1] > snd.getvar("srh1")[1])


def test_bunkers_and_rotation(snd):
    rm, lm, mw = snd.getvar("bunkers_rm"), snd.getvar("bunkers_lm"), snd.getvar("mean_wind_0_6km")
    assert rm.shape == lm.shape == mw.shape == (2, NY, NX)
    # Grid rotation and the hemisphere do not change earth-relative motion.
    for c in (SOUTH, ROTATED):
        assert np.allclose(rm[:, c[0], c[1]], rm[:, WK[0], WK[1]], rtol=0, atol=1e-9)
    # The movers sit 7.5 m/s either side of the mean wind, the right one to the
    # right of the 0-6 km shear (which points north-east here).
    dev = rm[:, WK[0], WK[1]] - mw[:, WK[0], WK[1]]
    assert np.hypot(*dev) == pytest.approx(7.5)
    assert np.allclose(lm[:, WK[0], WK[1]] - mw[:, WK[0], WK[1]], -dev)
    assert dev[0] > 0 and dev[1] < 0
    # The cache serves the three rows from one stack; asking again changes nothing.
    assert same(snd.getvar("bunkers_rm"), rm)


@pytest.mark.parametrize("methods", [["classic", "unweighted", "non_pressure_weighted", " Non-Pressure-Weighted "],
                                     [None, "weighted", "pressure_weighted", "Pressure-Weighted"]])
def test_storm_motion_method_groups(snd, methods):
    for row in ("bunkers_rm", "bunkers_lm", "mean_wind_0_6km", "srh", "effective_srh"):
        first = snd.getvar(row, storm_motion_method=methods[0])
        for m in methods[1:]:
            assert same(snd.getvar(row, storm_motion_method=m), first), (row, m)
    npw = snd.getvar("mean_wind_0_6km", storm_motion_method="classic")
    pw = snd.getvar("mean_wind_0_6km")
    assert not same(npw, pw)


def test_storm_motion_sources(snd):
    rm, lm, mw = snd.getvar("bunkers_rm"), snd.getvar("bunkers_lm"), snd.getvar("mean_wind_0_6km")
    default = snd.getvar("srh")
    # The explicit right mover reproduces the default north of the equator...
    by_rm = snd.getvar("srh", storm_motion=rm)
    for c in NORTH:
        assert by_rm[c] == pytest.approx(default[c], rel=1e-9, abs=1e-9)
    # ...and the left mover south of it.
    assert snd.getvar("srh", storm_motion=lm)[SOUTH] == pytest.approx(default[SOUTH], rel=1e-9)
    assert default[SOUTH] < 0 < default[WK]
    # One uniform motion, a pair of grids and a stacked grid.
    u, v = float(rm[0][WK]), float(rm[1][WK])
    uniform = snd.getvar("srh", storm_motion=(u, v))
    assert same(uniform, snd.getvar("srh", storm_motion=np.stack([np.full((NY, NX), u), np.full((NY, NX), v)])))
    assert same(uniform, snd.getvar("srh", storm_motion=(np.full((NY, NX), u), np.full((NY, NX), v))))
    assert uniform[SOUTH] == pytest.approx(default[WK], rel=1e-9)
    # storm_motion_type picks one mover everywhere instead of by hemisphere.
    for kind, grid in (("bunkers_rm", rm), ("left", lm), ("Mean Wind", mw)):
        for row in ("srh", "srh1", "srh3", "effective_srh"):
            assert same(snd.getvar(row, storm_motion_type=kind), snd.getvar(row, storm_motion=grid)), (row, kind)
    # An explicit motion takes precedence over a type (as for ECAPE).
    assert same(snd.getvar("srh", storm_motion=(u, v), storm_motion_type="mean_wind"), uniform)
    # A storm moving with the mean wind sees positive SRH with this hodograph,
    # one at rest far less.
    assert snd.getvar("srh", storm_motion=(0.0, 0.0))[WK] != default[WK]


MOTION_MSG = ("storm_motion must be a scalar (u, v), a pair of 2D arrays with shape (2, 3), "
              "or a stacked array with shape (2, 2, 3)")


@pytest.mark.parametrize("name,opts,exc,message", [
    ("srh", dict(storm_motion=[10.0, 5.0]), ValueError, MOTION_MSG),
    ("srh", dict(storm_motion="rm"), ValueError, MOTION_MSG),
    ("srh", dict(storm_motion=np.zeros((3, NY, NX))), ValueError, MOTION_MSG),
    ("effective_srh", dict(storm_motion=(np.zeros((NY - 1, NX)), np.zeros((NY, NX)))), ValueError,
     "storm_motion[0] has shape (1, ...), expected (2, 3)"),
    ("srh", dict(storm_motion_method="pressure weighted"), ValueError,
     "storm_motion_method must be one of 'pressure_weighted', 'weighted', 'non_pressure_weighted', "
     "'unweighted', or 'classic'"),
    ("srh1", dict(storm_motion_type="bunkers"), ValueError,
     "storm_motion_type must be one of 'bunkers_rm', 'bunkers_lm', or 'mean_wind'"),
    ("srh", dict(depth_m=0.0), RuntimeError, "invalid parameter: depth_m must be between 1 and 100000 m, got 0"),
    ("srh", dict(depth_m=-500.0), RuntimeError,
     "invalid parameter: depth_m must be between 1 and 100000 m, got -500"),
    ("srh", dict(depth_m=math.inf), RuntimeError, "invalid parameter: depth_m must be finite, got inf"),
    ("srh1", dict(depth_m=500.0), RuntimeError,
     "invalid parameter: srh1 has a fixed depth of 1000 m and does not accept: depth_m (use srh with depth_m)"),
    ("srh3", dict(depth_m=500.0), RuntimeError,
     "invalid parameter: srh3 has a fixed depth of 3000 m and does not accept: depth_m (use srh with depth_m)"),
    ("bunkers_rm", dict(storm_motion=(1.0, 2.0)), RuntimeError,
     "invalid parameter: bunkers_rm computes the storm motion itself and does not accept: storm_motion"),
    ("bunkers_lm", dict(storm_motion=(1.0, 2.0), storm_motion_type="rm"), RuntimeError,
     "invalid parameter: bunkers_lm computes the storm motion itself and does not accept: storm_motion, "
     "storm_motion_type"),
    ("mean_wind_0_6km", dict(storm_motion_type="mw"), RuntimeError,
     "invalid parameter: mean_wind_0_6km computes the storm motion itself and does not accept: storm_motion_type"),
    ("shear_0_1km", dict(top_m=3000.0), RuntimeError,
     "invalid parameter: shear_0_1km has fixed bounds of 0 and 1000 m and does not accept: top_m "
     "(use bulk_shear with bottom_m and top_m)"),
    ("shear_0_6km", dict(bottom_m=0.0, top_m=3000.0), RuntimeError,
     "invalid parameter: shear_0_6km has fixed bounds of 0 and 6000 m and does not accept: bottom_m, top_m "
     "(use bulk_shear with bottom_m and top_m)"),
    ("bulk_shear", dict(top_m=math.nan), RuntimeError, "invalid parameter: top_m must be finite, got NaN"),
    ("mean_wind", dict(bottom_m=-math.inf), RuntimeError, "invalid parameter: bottom_m must be finite, got -inf"),
])
def test_option_errors(snd, name, opts, exc, message):
    raises(exc, message, snd.getvar, name, **opts)


# ---------------------------------------------------------------- shear and mean wind

def test_shear_and_mean_wind(snd):
    assert same(snd.getvar("bulk_shear"), snd.getvar("shear_0_6km"))
    assert same(snd.getvar("bulk_shear", bottom_m=0.0, top_m=1000.0), snd.getvar("shear_0_1km"))
    # Against the analytic hodograph (the surface point is the 10-m wind).
    u0, v0 = hodograph(np.array([10.0, 6000.0]))
    assert snd.getvar("shear_0_6km")[WK] == pytest.approx(math.hypot(u0[1] - u0[0], v0[1] - v0[0]), abs=0.05)
    mw = snd.getvar("mean_wind")
    assert mw.shape == (2, NY, NX)
    zz = np.linspace(0.0, 6000.0, 60001)
    uu, vv = hodograph(zz)
    for c in (WK, SOUTH, ROTATED):  # earth-relative, whatever the grid rotation
        assert mw[0][c] == pytest.approx(uu.mean(), abs=0.05)
        assert mw[1][c] == pytest.approx(vv.mean(), abs=0.05)
    low = snd.getvar("mean_wind", bottom_m=0.0, top_m=1000.0)
    assert low[0][WK] < mw[0][WK]


# ---------------------------------------------------------------- MetPy on the synthetic file

SAMPLE = [(5, 5), (20, 20), (35, 30), (10, 30)]


def _synthetic_columns(path):
    f = w.WrfFile(path)
    p, tc, qv, z = (f.getvar(n) for n in ("pressure", "tc", "mixing_ratio", "height_agl"))
    ua, va = f.getvar("ua"), f.getvar("va")
    with netCDF4.Dataset(path) as d:
        sfc = {k: np.asarray(d[k][0], dtype=float) for k in
               ("PSFC", "T2", "Q2", "U10", "V10", "COSALPHA", "SINALPHA", "XLAT")}
    cols = {}
    for j, i in SAMPLE:
        ps, ts = sfc["PSFC"][j, i] / 100.0, sfc["T2"][j, i] - 273.15
        P = np.concatenate([[ps], p[:, j, i]])
        T = np.concatenate([[ts], tc[:, j, i]])
        TD = np.minimum(np.concatenate([[dewpoint(ps, sfc["Q2"][j, i])], dewpoint(p[:, j, i], qv[:, j, i])]), T)
        Z = np.concatenate([[0.0], z[:, j, i]])
        s = sfc["SINALPHA"][j, i]
        c = sfc["COSALPHA"][j, i]
        U = np.concatenate([[sfc["U10"][j, i]], ua[:, j, i]])
        V = np.concatenate([[sfc["V10"][j, i]], va[:, j, i]])
        cols[(j, i)] = dict(p=P, t=T, td=TD, z=Z, u=U * c - V * s, v=V * c + U * s)
    return f, cols


def _height(col, p):
    return float(np.interp(np.log(p), np.log(col["p"][::-1]), col["z"][::-1]))


def test_cape_against_metpy(synthetic_classic):
    mpcalc = pytest.importorskip("metpy.calc", reason="MetPy is not installed")
    from metpy.units import units
    f, cols = _synthetic_columns(synthetic_classic)
    ours = {n: f.getvar(n) for n in ("sbcape", "sbcin", "mlcape", "mlcin", "mucape", "mucin", "lcl", "lfc")}
    diffs = {}
    for (j, i), col in cols.items():
        P, T, TD = col["p"] * units.hPa, col["t"] * units.degC, col["td"] * units.degC
        ref = {"sb": mpcalc.surface_based_cape_cin(P, T, TD),
               "ml": mpcalc.mixed_layer_cape_cin(P, T, TD, depth=100 * units.hPa),
               "mu": mpcalc.most_unstable_cape_cin(P, T, TD, depth=300 * units.hPa)}
        for kind, (cape, cin) in ref.items():
            c_ours, n_ours = ours[kind + "cape"][j, i], ours[kind + "cin"][j, i]
            # Our parcel and environment use virtual temperature (MetPy's use plain
            # temperature), worth about +10 % in a moist sounding with 2000 J/kg,
            # and the Wobus moist adiabat differs slightly from MetPy's integrated
            # one: measured +8 to +14 % here. CAPE must lie in [0, +16 %] of MetPy's.
            assert 0 <= c_ours - cape.m <= 0.16 * cape.m, (kind, j, i, c_ours, cape.m)
            # CIN is small on these columns. The surface and most-unstable parcels
            # agree within 1.5 J/kg (measured); the mixed layer differs in how the
            # layer is averaged (theta and dewpoint with end-point weights here,
            # theta and mixing ratio in MetPy): measured 9 to 15 J/kg, allow 20.
            tol = 20.0 if kind == "ml" else 3.0
            assert abs(n_ours - cin.m) <= tol, (kind, j, i, n_ours, cin.m)
            diffs[f"{kind}cape"] = max(diffs.get(f"{kind}cape", 0), abs(c_ours - cape.m) / cape.m)
        lcl_p, _ = mpcalc.lcl(P[0], T[0], TD[0])
        lfc_p, _ = mpcalc.lfc(P, T, TD)
        # Bolton-type LCL fits agree within metres (measured 2 m); LFCs, found
        # from buoyancy with and without the virtual correction, within 40 m.
        assert abs(ours["lcl"][j, i] - _height(col, lcl_p.m)) <= 10.0
        assert abs(ours["lfc"][j, i] - _height(col, lfc_p.m)) <= 60.0


def test_bunkers_and_srh_against_metpy(synthetic_classic):
    mpcalc = pytest.importorskip("metpy.calc", reason="MetPy is not installed")
    from metpy.units import units
    f, cols = _synthetic_columns(synthetic_classic)
    rm, lm, mw = f.getvar("bunkers_rm"), f.getvar("bunkers_lm"), f.getvar("mean_wind_0_6km")
    srh3, srh1 = f.getvar("srh3"), f.getvar("srh1")
    for (j, i), col in cols.items():
        ms = units("m/s")
        r, l, m = mpcalc.bunkers_storm_motion(col["p"] * units.hPa, col["u"] * ms, col["v"] * ms, col["z"] * units.m)
        # Both use pressure-weighted 0-6 km, 0-500 m and 5.5-6 km means with a
        # 7.5 m/s deviation; they differ only in how layer ends are
        # interpolated (measured 0.001 m/s).
        assert np.allclose(rm[:, j, i], r.m, atol=0.01)
        assert np.allclose(lm[:, j, i], l.m, atol=0.01)
        assert np.allclose(mw[:, j, i], m.m, atol=0.01)
        for depth, ours in ((3000.0, srh3), (1000.0, srh1)):
            ref = mpcalc.storm_relative_helicity(col["z"] * units.m, col["u"] * ms, col["v"] * ms,
                                                 depth * units.m, storm_u=r[0], storm_v=r[1])[2].m
            # With MetPy's own motion the sums are the same trapezoid (measured
            # equal to 1e-12); with our Bunkers motion within 0.01 m2/s2.
            same_motion = f.getvar("srh", depth_m=depth, storm_motion=(float(r[0].m), float(r[1].m)))[j, i]
            assert same_motion == pytest.approx(ref, rel=1e-9)
            assert ours[j, i] == pytest.approx(ref, abs=0.5)


# ---------------------------------------------------------------- real data and threads

def _katrina(shared_data):
    path = shared_data / "wrfout_katrina_classic.nc"
    if not path.exists():
        pytest.skip(f"{path} not available")
    return w.WrfFile(str(path))


@pytest.mark.parametrize("name", CAPE_ROWS + WIND_ROWS)
def test_katrina_rows_are_finite(shared_data, name):
    f = _katrina(shared_data)
    a = f.getvar(name, timeidx=1)
    assert a.shape[-2:] == (f.ny, f.nx)
    if name == "lfc":  # NaN exactly where the parcel is never buoyant
        assert np.array_equal(np.isnan(a), f.getvar("sbcape", timeidx=1) == 0)
    elif name == "cape2d":
        assert np.all(np.isfinite(a[:3]))
        assert np.array_equal(np.isnan(a[3]), a[0] == 0)
    else:
        assert np.all(np.isfinite(a)), name
    if name.endswith("cape") or name == "cape3d":
        assert np.all(a >= 0)
    if name.endswith("cin"):
        assert np.all(a <= 0)


def test_katrina_options(shared_data):
    f = _katrina(shared_data)
    assert np.all(np.isfinite(f.getvar("srh", storm_motion=(5.0, 5.0), depth_m=1500.0)))
    assert np.all(np.isfinite(f.getvar("effective_srh", storm_motion_method="classic")))
    assert np.all(np.isfinite(f.getvar("cape", parcel_pressure=850.0, parcel_temperature=20.0,
                                       parcel_dewpoint=18.0, top_m=3000.0)))
    # Katrina is in the northern hemisphere: the default is the right mover.
    assert np.allclose(f.getvar("srh"), f.getvar("srh", storm_motion_type="bunkers_rm"), rtol=1e-9, atol=1e-9)


THREAD_ROWS = [("sbcape", {}), ("mlcin", {}), ("mucape", {"top_m": 2500.0}), ("lcl", {"parcel_type": "mu"}),
               ("lfc", {}), ("el", {"parcel_type": "ml"}), ("cape3d", {}), ("effective_inflow", {}),
               ("effective_cape", {"lake_interp": 50.0}),
               ("cape", {"parcel_pressure": 900.0, "parcel_temperature": 22.0, "parcel_dewpoint": 18.0}),
               ("srh", {}), ("srh1", {"storm_motion_method": "classic"}), ("srh3", {"storm_motion": (3.0, 4.0)}),
               ("effective_srh", {}), ("bulk_shear", {"bottom_m": 500.0}), ("mean_wind", {}),
               ("bunkers_rm", {}), ("bunkers_lm", {"storm_motion_method": "classic"})]

_THREAD_SCRIPT = """
import json, sys
import numpy as np
import wrf._wrf as w
path, out, rows = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
f = w.WrfFile(path)
fix = lambda o: {k: tuple(v) if k == "storm_motion" else v for k, v in o.items()}
np.savez(out, *[f.getvar(name, timeidx=1, **fix(opts)) for name, opts in rows])
"""


def test_results_do_not_depend_on_thread_count(synthetic_classic, tmp_path):
    rows = json.dumps(THREAD_ROWS)
    arrays = {}
    for threads in ("1", str(max(os.cpu_count() or 2, 2))):
        out = tmp_path / f"t{threads}.npz"
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        subprocess.run([sys.executable, "-c", _THREAD_SCRIPT, synthetic_classic, str(out), rows],
                       check=True, env=env)
        with np.load(out) as z:
            arrays[threads] = [z[f"arr_{k}"] for k in range(len(THREAD_ROWS))]
    one, many = arrays.values()
    for (name, opts), a, b in zip(THREAD_ROWS, one, many):
        assert same(a, b), (name, opts)
