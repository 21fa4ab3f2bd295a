"""Reflectivity, cloud-top temperature, cloud fraction, vorticity and updraft helicity.

Fixtures are tiny WRF-like files whose fields are chosen so that every expected value can be
worked out by hand: single-level grids where each column is one case, linear wind fields whose
centred and one-sided differences are exact, and heights on a 1 km ladder.
"""

import math

import netCDF4
import numpy as np
import pytest

import wrf._wrf as w
from cdf import shared_file

M3 = ("bottom_top", "south_north", "west_east")
W3 = ("bottom_top_stag", "south_north", "west_east")
U3 = ("bottom_top", "south_north", "west_east_stag")
V3 = ("bottom_top", "south_north_stag", "west_east")
M2 = ("south_north", "west_east")
U2 = ("south_north", "west_east_stag")
V2 = ("south_north_stag", "west_east")

KEEP = object()


def write_wrf(path, nz, ny, nx, variables, gattrs=KEEP):
    """Classic file with one time. variables: name -> (dims, array) or (dims, array, timed)."""
    ds = netCDF4.Dataset(str(path), "w", format="NETCDF3_64BIT_OFFSET")
    for name, size in [("Time", None), ("DateStrLen", 19), ("bottom_top", nz), ("bottom_top_stag", nz + 1),
                       ("south_north", ny), ("south_north_stag", ny + 1), ("west_east", nx),
                       ("west_east_stag", nx + 1)]:
        ds.createDimension(name, size)
    attrs = {"DX": 3000.0, "DY": 3000.0} if gattrs is KEEP else gattrs
    for k, v in attrs.items():
        ds.setncattr(k, np.float32(v))
    times = ds.createVariable("Times", "S1", ("Time", "DateStrLen"))
    times[0, :] = np.array(list("2005-08-28_00:00:00"), dtype="S1")
    for name, spec in variables.items():
        dims, arr = spec[0], np.asarray(spec[1], dtype="f8")
        timed = spec[2] if len(spec) > 2 else True
        var = ds.createVariable(name, "f8", (("Time",) if timed else ()) + tuple(dims))
        if timed:
            var[0] = np.broadcast_to(arr, var.shape[1:])
        else:
            var[:] = np.broadcast_to(arr, var.shape)
    ds.close()
    return str(path)


def state(nz, ny, nx, theta, p, qv=0.0, zstag=None):
    """T, P, PB, QVAPOR (and PH, PHB, HGT when zstag is given), all broadcast to the mass grid."""
    th = np.broadcast_to(np.asarray(theta, "f8"), (nz, ny, nx))
    pp = np.broadcast_to(np.asarray(p, "f8"), (nz, ny, nx))
    out = {"T": (M3, th - 300.0), "P": (M3, np.zeros((nz, ny, nx))), "PB": (M3, pp),
           "QVAPOR": (M3, np.broadcast_to(np.asarray(qv, "f8"), (nz, ny, nx)))}
    if zstag is not None:
        zs = np.broadcast_to(np.asarray(zstag, "f8"), (nz + 1, ny, nx))
        out.update({"PH": (W3, np.zeros((nz + 1, ny, nx))), "PHB": (W3, zs * 9.81), "HGT": (M2, np.zeros((ny, nx)))})
    return out


def get(path, name, **kw):
    return w.WrfFile(path).getvar(name, **kw)


def failure(path, name, **kw):
    with pytest.raises(RuntimeError) as e:
        get(path, name, **kw)
    return str(e.value)


# ---------------------------------------------------------------- reflectivity

F_R = 546160414212904.06
WET_S, WET_G = 307128571094994.44, 434345390634810.44
DRY_S, DRY_G = 68796799925278.76, 97293367502197.55


def ref_dbz(t, p, qv, qr, qs, qg, snow_present=True, varint=False, liqskin=False):
    """The reflectivity of one point written out with math.pow."""
    q = max(qv, 0.0)
    rho = p / (287.04 * t * (q + 0.622) / (0.622 * (q + 1.0)))
    r, s = (0.0, max(qr, 0.0)) if (t < 273.15 and not snow_present) else (max(qr, 0.0), max(qs, 0.0))
    g = max(qg, 0.0)
    fs, fg = (WET_S, WET_G) if (liqskin and t > 273.15) else (DRY_S, DRY_G)
    n0r, n0s, n0g = 8e6, 2e7, 4e6
    if varint:
        n0s = min(2e6 * math.exp(-0.12 * min(t - 273.15, -0.001)), 2e8)
        n0g = 5e7 if g <= 1e-15 else min(max(2.38 * (1256.6370614359173 / (rho * g)) ** 0.92, 1e4), 5e7)
        n0r = 1e10 if r <= 1e-15 else 4.996e9 * math.tanh((1e-4 - r) / 2.5e-5) + 5.004e9
    z = (F_R * (rho * r) ** 1.75 / n0r ** 0.75 + fs * (rho * s) ** 1.75 / n0s ** 0.75
         + fg * (rho * g) ** 1.75 / n0g ** 0.75)
    return 10.0 * math.log10(max(z, 0.001))


# One column per case: (T K, qv, qr, qs, qg). Pressure is 1000 hPa so T equals theta exactly.
POINTS = [
    (300.0, 0.010, 1e-3, 0.0, 0.0),       # warm rain
    (300.0, 0.0, 0.0, 2e-3, 0.0),         # warm snow: the liquid-skin switch applies
    (300.0, 0.0, 0.0, 0.0, 3e-3),         # warm graupel
    (260.0, 0.002, 1e-3, 0.0, 0.0),       # cold rain: scored as snow when QSNOW is absent
    (273.15, 0.0, 1e-3, 0.0, 0.0),        # exactly freezing: stays rain
    (260.0, 0.0, 5e-5, 1e-3, 2e-3),       # cold mixed phase
    (280.0, -0.001, 2e-3, 1e-4, 1e-4),    # negative vapour is clipped
    (250.0, 0.0, -1e-3, -1e-3, -1e-3),    # negative condensate counts as nothing
    (300.0, 0.0, 1e-16, 0.0, 1e-16),      # below the variable-intercept cut-offs
]


@pytest.fixture(scope="module")
def refl_files(tmp_path_factory):
    """{"snow": path, "nosnow": path, "dry": path}: the POINTS as columns of a 1-level grid."""
    d = tmp_path_factory.mktemp("refl")
    nx = len(POINTS)
    t, qv, qr, qs, qg = (np.array(c, "f8").reshape(1, 1, nx) for c in zip(*POINTS))
    base = state(1, 1, nx, t, 100000.0, qv)
    return {
        "snow": write_wrf(d / "snow.nc", 1, 1, nx, {**base, "QRAIN": (M3, qr), "QSNOW": (M3, qs), "QGRAUP": (M3, qg)}),
        "nosnow": write_wrf(d / "nosnow.nc", 1, 1, nx, {**base, "QRAIN": (M3, qr), "QGRAUP": (M3, qg)}),
        "dry": write_wrf(d / "dry.nc", 1, 1, nx, base),
    }


def test_reference_formula_pinned():
    # Warm rain of 1 g/kg at 1000 hPa and 300 K in dry air, worked out by hand.
    rho = 100000.0 / (287.04 * 300.0)
    z = F_R * (rho * 1e-3) ** 1.75 / 8e6 ** 0.75
    assert ref_dbz(300.0, 1e5, 0.0, 1e-3, 0.0, 0.0) == pytest.approx(10 * math.log10(z), abs=1e-12)
    assert ref_dbz(300.0, 1e5, 0.0, 1e-3, 0.0, 0.0) == pytest.approx(44.2364, abs=1e-4)


@pytest.mark.parametrize("file_key,snow_present", [("snow", True), ("nosnow", False)])
@pytest.mark.parametrize("varint", [False, True])
@pytest.mark.parametrize("liqskin", [False, True])
def test_dbz_points(refl_files, file_key, snow_present, varint, liqskin):
    got = get(refl_files[file_key], "dbz", use_varint=varint, use_liqskin=liqskin)
    assert got.shape == (1, 1, len(POINTS))
    want = [ref_dbz(t, 1e5, qv, qr, qs if snow_present else 0.0, qg, snow_present, varint, liqskin)
            for t, qv, qr, qs, qg in POINTS]
    np.testing.assert_allclose(got[0, 0], want, rtol=1e-12, atol=1e-12)
    mdbz = get(refl_files[file_key], "maxdbz", use_varint=varint, use_liqskin=liqskin)
    np.testing.assert_array_equal(mdbz, got[0])


def test_dbz_switch_effects(refl_files):
    """The documented size of each switch's effect, independent of the reference formula."""
    base = get(refl_files["snow"], "dbz")[0, 0]
    skin = get(refl_files["snow"], "dbz", use_liqskin=True)[0, 0]
    nosnow = get(refl_files["nosnow"], "dbz")[0, 0]
    varint = get(refl_files["snow"], "dbz", use_varint=True)[0, 0]
    # Liquid skin: warm snow and graupel factors larger by 1/0.224; rain and cold points unchanged.
    assert skin[1] - base[1] == pytest.approx(10 * math.log10(1 / 0.224), abs=1e-9)
    assert skin[2] - base[2] == pytest.approx(10 * math.log10(1 / 0.224), abs=1e-9)
    for i in (0, 3, 4, 5):
        assert skin[i] == base[i]
    # Without QSNOW, cold rain scores with the snow factor and intercept; at 273.15 K it stays rain.
    ratio = (DRY_S / 2e7 ** 0.75) / (F_R / 8e6 ** 0.75)
    assert nosnow[3] - base[3] == pytest.approx(10 * math.log10(ratio), abs=1e-9)
    assert nosnow[4] == base[4] and nosnow[0] == base[0]
    # Variable snow intercept in air above -0.001 degC is 2e6*exp(0.00012) instead of 2e7.
    assert varint[1] - base[1] == pytest.approx(7.5 * math.log10(2e7 / (2e6 * math.exp(0.00012))), abs=1e-9)
    # Negative mixing ratios count as nothing: the floor.
    assert base[7] == -30.0


def test_dbz_dry_file_is_floor(refl_files):
    assert np.all(get(refl_files["dry"], "dbz") == -30.0)
    assert np.all(get(refl_files["dry"], "maxdbz") == -30.0)


def test_maxdbz_is_column_maximum(tmp_path):
    nz, ny, nx = 4, 2, 3
    qr = np.zeros((nz, ny, nx))
    qr[2, 0, 0], qr[0, 1, 2], qr[3, 1, 2] = 2e-3, 1e-3, 3e-3
    path = write_wrf(tmp_path / "m.nc", nz, ny, nx, {**state(nz, ny, nx, 300.0, 1e5), "QRAIN": (M3, qr)})
    dbz = get(path, "dbz")
    np.testing.assert_array_equal(get(path, "maxdbz"), dbz.max(axis=0))
    assert get(path, "maxdbz")[0, 1] == -30.0


def test_hydrometeor_of_wrong_size_is_rejected(tmp_path):
    v = state(2, 2, 3, 300.0, 1e5)
    path = write_wrf(tmp_path / "bad.nc", 2, 2, 3, {**v, "QRAIN": (U3, np.zeros((2, 2, 4)))})
    for name in ("dbz", "maxdbz"):
        assert failure(path, name) == "dimension mismatch: QRAIN has 16 values, expected 12"
    path = write_wrf(tmp_path / "badc.nc", 2, 2, 3, {**v, "QICE": (V3, np.zeros((2, 3, 3)))})
    for name in ("ctt", "cloudfrac"):
        assert failure(path, name) == "dimension mismatch: QICE has 18 values, expected 12"


def test_missing_base_field_fails(tmp_path):
    v = state(2, 2, 3, 300.0, 1e5)
    del v["QVAPOR"]
    path = write_wrf(tmp_path / "noqv.nc", 2, 2, 3, v)
    assert failure(path, "dbz") == "variable not found in WRF file: QVAPOR"


# ---------------------------------------------------------------- cloud-top temperature

CTT_NZ = 4
CTT_TEMPS = np.array([290.0, 280.0, 260.0, 230.0])  # K by level, pressure 1000 hPa throughout


def ctt_file(path, qc=None, qi=None, surface=None):
    nx = 1 if qc is None else qc.shape[-1]
    v = state(CTT_NZ, 1, nx, CTT_TEMPS[:, None, None], 1e5)
    if qc is not None:
        v["QCLOUD"] = (M3, qc)
    if qi is not None:
        v["QICE"] = (M3, qi)
    for name, (dims, arr) in (surface or {}).items():
        v[name] = (dims, arr)
    return write_wrf(path, CTT_NZ, 1, nx, v)


@pytest.mark.parametrize("surface,expected", [
    ({"TSK": (M2, 295.0)}, 21.85),
    ({"TSK": (M2, 21.85)}, 21.85),                        # 150 or below is taken as degC
    ({"TSK": (M2, 295.0), "T2": (M2, 280.0)}, 21.85),     # TSK wins over T2
    ({"T2": (M2, 280.0)}, 6.85),
    ({}, 40.0),
    ({"TSK": (U2, 295.0)}, 40.0),                         # wrong size: no fallback to T2
], ids=["tsk-kelvin", "tsk-celsius", "tsk-before-t2", "t2", "none", "tsk-wrong-size"])
def test_ctt_clear_sky_is_surface_temperature(tmp_path, surface, expected):
    got = get(ctt_file(tmp_path / "c.nc", surface=surface), "ctt")
    assert got.shape == (1, 1)
    assert got[0, 0] == pytest.approx(expected, abs=1e-9)


def test_ctt_first_cloudy_level_from_top(tmp_path):
    # Columns: top level only, two layers (upper one wins), ice only, at the threshold (clear),
    # negative water with ice just above threshold, cloud at the ground only.
    cases = [
        ({3: (2e-5, 0.0)}, 3),
        ({1: (1e-3, 0.0), 2: (1e-4, 0.0)}, 2),
        ({1: (0.0, 5e-6)}, 1),
        ({2: (1e-6, 0.0)}, None),
        ({2: (-1.0, 1.1e-6)}, 2),
        ({0: (6e-7, 6e-7)}, 0),
    ]
    nx = len(cases)
    qc, qi = np.zeros((CTT_NZ, 1, nx)), np.zeros((CTT_NZ, 1, nx))
    for i, (levels, _) in enumerate(cases):
        for k, (c, ice) in levels.items():
            qc[k, 0, i], qi[k, 0, i] = c, ice
    got = get(ctt_file(tmp_path / "c.nc", qc, qi, {"TSK": (M2, 300.0)}), "ctt")[0]
    want = [26.85 if k is None else CTT_TEMPS[k] - 273.15 for _, k in cases]
    np.testing.assert_allclose(got, want, atol=1e-9)


# ---------------------------------------------------------------- cloud fraction

def test_cloudfrac_layers(tmp_path):
    # Levels at 1000, 800, 600, 450, 300 hPa; one column per case of cloudy levels.
    p = np.array([1000.0, 800.0, 600.0, 450.0, 300.0]) * 100.0
    cases = [([], (0, 0, 0)), ([0], (100, 0, 0)), ([1], (100, 100, 0)), ([2], (0, 100, 0)),
             ([3], (0, 100, 100)), ([4], (0, 0, 100)), ([0, 4], (100, 0, 100))]
    nz, nx = len(p), len(cases)
    qc = np.zeros((nz, 1, nx))
    for i, (levels, _) in enumerate(cases):
        qc[levels, 0, i] = 1e-5
    path = write_wrf(tmp_path / "cf.nc", nz, 1, nx, {**state(nz, 1, nx, 300.0, p[:, None, None]), "QCLOUD": (M3, qc)})
    got = get(path, "cloudfrac")
    assert got.shape == (3, 1, nx)
    np.testing.assert_array_equal(got[:, 0, :].T, np.array([c for _, c in cases], "f8"))


def test_cloud_diagnostics_without_hydrometeors(tmp_path):
    path = write_wrf(tmp_path / "dry.nc", 3, 2, 2, state(3, 2, 2, 300.0, [[[90000.0]], [[70000.0]], [[30000.0]]]))
    np.testing.assert_array_equal(get(path, "cloudfrac"), np.zeros((3, 2, 2)))
    np.testing.assert_array_equal(get(path, "ctt"), np.full((2, 2), 40.0))


# ---------------------------------------------------------------- absolute and potential vorticity

NZ, NY, NX = 3, 5, 6
DX = 3000.0
A_DUDY, B_DVDX, F0 = 2e-4, -3e-4, 5e-5     # dU/dy, dV/dx, Coriolis
C_DTHDP, G_DTHDX, S_DVDP = 1e-3, 2e-6, 1e-4


def vort_vars(m=1.0, levels=(100000.0, 90000.0, 80000.0), theta_x=0.0, v_shear=0.0, nz=NZ, ny=NY, nx=NX):
    p = np.array(levels[:nz])
    x_mass = np.arange(nx) * DX
    y_mass = np.arange(ny) * DX
    theta = 300.0 + C_DTHDP * (1e5 - p)[:, None, None] + theta_x * x_mass[None, None, :]
    u = np.broadcast_to(A_DUDY * y_mass[None, :, None], (nz, ny, nx + 1))
    v = B_DVDX * x_mass[None, None, :] + v_shear * (1e5 - p)[:, None, None]
    v = np.broadcast_to(v, (nz, ny + 1, nx))
    out = state(nz, ny, nx, theta, p[:, None, None])
    out.update({"U": (U3, u), "V": (V3, v), "MAPFAC_U": (U2, m), "MAPFAC_V": (V2, m),
                "MAPFAC_M": (M2, m), "F": (M2, F0)})
    return out


@pytest.mark.parametrize("m", [1.0, 2.0])
def test_avo_linear_winds_everywhere(tmp_path, m):
    # Linear winds: centred and one-sided differences are exact, so every point, edges included,
    # has dv/dx - du/dy scaled once by the map factor.
    got = get(write_wrf(tmp_path / "a.nc", NZ, NY, NX, vort_vars(m)), "avo")
    assert got.shape == (NZ, NY, NX)
    np.testing.assert_allclose(got, ((B_DVDX - A_DUDY) * m + F0) * 1e5, rtol=1e-12)


def test_pvo_hand_values(tmp_path):
    za = B_DVDX - A_DUDY + F0
    plain = get(write_wrf(tmp_path / "p1.nc", NZ, NY, NX, vort_vars()), "pvo")
    np.testing.assert_allclose(plain, za * C_DTHDP * 9.81e6, rtol=1e-10)
    # A westward theta gradient with northerly shear adds -dtheta/dx * dv/dp.
    tilted = get(write_wrf(tmp_path / "p2.nc", NZ, NY, NX, vort_vars(theta_x=G_DTHDX, v_shear=S_DVDP)), "pvo")
    np.testing.assert_allclose(tilted, (za * C_DTHDP - G_DTHDX * S_DVDP) * 9.81e6, rtol=1e-10)


def _replace(v, **repl):
    out = dict(v)
    for name, spec in repl.items():
        if spec is None:
            del out[name]
        else:
            out[name] = spec
    return out


def _mapfac_with(value, index=17):
    m = np.ones(NY * NX)
    m[index] = value
    return (M2, m.reshape(NY, NX))


VORT_ERRORS = [
    # (id, variables changes, global attributes, names, message)
    ("no-dx", {}, {"DY": 3000.0}, ("avo", "pvo"), "global attribute not found: DX"),
    ("dx-zero", {}, {"DX": 0.0, "DY": 3000.0}, ("avo", "pvo"),
     "invalid parameter: DX must be finite and positive for AVO/PVO, got 0"),
    ("dy-negative", {}, {"DX": 3000.0, "DY": -2.5}, ("avo", "pvo"),
     "invalid parameter: DY must be finite and positive for AVO/PVO, got -2.5"),
    ("mapfac-zero", {"MAPFAC_M": _mapfac_with(0.0)}, KEEP, ("avo", "pvo"),
     "invalid parameter: MAPFAC_M[17] must be finite and positive for AVO/PVO, got 0"),
    ("mapfac-negative", {"MAPFAC_M": _mapfac_with(-1.5, 3)}, KEEP, ("avo",),
     "invalid parameter: MAPFAC_M[3] must be finite and positive for AVO/PVO, got -1.5"),
    ("mapfac-inf", {"MAPFAC_M": _mapfac_with(np.inf, 29)}, KEEP, ("avo",),
     "invalid parameter: MAPFAC_M[29] must be finite and positive for AVO/PVO, got inf"),
    ("mapfac-u-first", {"MAPFAC_U": (U2, -1.0), "MAPFAC_M": _mapfac_with(0.0)}, KEEP, ("avo",),
     "invalid parameter: MAPFAC_U[0] must be finite and positive for AVO/PVO, got -1"),
    ("f-nan", {"F": (M2, np.where(np.arange(NY * NX).reshape(NY, NX) == 7, np.nan, F0))}, KEEP, ("avo", "pvo"),
     "invalid parameter: F[7] must be finite for AVO/PVO, got NaN"),
    ("u-mass-shape", {"U": (M3, np.zeros((NZ, NY, NX)))}, KEEP, ("avo", "pvo"),
     f"dimension mismatch: U has shape [{NZ}, {NY}, {NX}] for AVO/PVO, expected [{NZ}, {NY}, {NX + 1}]"),
    ("no-mapfac-m", {"MAPFAC_M": None}, KEEP, ("avo", "pvo"), "variable not found in WRF file: MAPFAC_M"),
    ("flat-pressure", {"PB": (M3, np.full((NZ, NY, NX), 90000.0))}, KEEP, ("pvo",),
     "invalid parameter: PVO pressure difference at (k=0, j=0, i=0) must be finite and non-zero, got 0 Pa"),
    ("p-shape", {"P": (U3, np.zeros((NZ, NY, NX + 1)))}, KEEP, ("pvo",),
     f"dimension mismatch: P has shape [{NZ}, {NY}, {NX + 1}] for AVO/PVO, expected [{NZ}, {NY}, {NX}]"),
]


@pytest.mark.parametrize("changes,gattrs,names,message", [c[1:] for c in VORT_ERRORS],
                         ids=[c[0] for c in VORT_ERRORS])
def test_vorticity_errors(tmp_path, changes, gattrs, names, message):
    path = write_wrf(tmp_path / "e.nc", NZ, NY, NX, _replace(vort_vars(), **changes), gattrs=gattrs)
    for name in names:
        assert failure(path, name) == message


def test_pvo_nan_pressure_difference_names_first_point(tmp_path):
    pb = np.broadcast_to(np.array([1e5, 9e4, 8e4])[:, None, None], (NZ, NY, NX)).copy()
    pb[2, 3, 4] = np.nan  # spoils dp at k = 1 and k = 2 of column (3, 4)
    path = write_wrf(tmp_path / "n.nc", NZ, NY, NX, _replace(vort_vars(), PB=(M3, pb)))
    assert failure(path, "pvo") == ("invalid parameter: PVO pressure difference at (k=1, j=3, i=4) "
                                    "must be finite and non-zero, got NaN Pa")


@pytest.mark.parametrize("ny,nx", [(5, 1), (1, 4)])
def test_vorticity_needs_2x2_grid_naming_ny_first(tmp_path, ny, nx):
    path = write_wrf(tmp_path / "g.nc", NZ, ny, nx, vort_vars(ny=ny, nx=nx))
    for name in ("avo", "pvo"):
        assert failure(path, name) == f"dimension mismatch: AVO/PVO require at least a 2x2 horizontal mass grid, got {ny}x{nx}"


def test_pvo_needs_two_levels_before_reading(tmp_path):
    v = _replace(vort_vars(nz=1), U=None, V=None)
    path = write_wrf(tmp_path / "one.nc", 1, NY, NX, v)
    assert failure(path, "pvo") == "dimension mismatch: PVO requires at least two bottom_top levels, got 1"
    # DX is still checked first.
    path = write_wrf(tmp_path / "one_nodx.nc", 1, NY, NX, v, gattrs={"DY": 3000.0})
    assert failure(path, "pvo") == "global attribute not found: DX"


def test_fields_without_time_dimension(tmp_path):
    v = vort_vars()
    for name in ("U", "MAPFAC_U", "MAPFAC_V", "MAPFAC_M", "F"):
        dims, arr = v[name]
        shape = tuple({"bottom_top": NZ, "south_north": NY, "south_north_stag": NY + 1, "west_east": NX,
                       "west_east_stag": NX + 1}[d] for d in dims)
        v[name] = (dims, np.broadcast_to(arr, shape), False)
    got = get(write_wrf(tmp_path / "s.nc", NZ, NY, NX, v), "avo")
    np.testing.assert_allclose(got, (B_DVDX - A_DUDY + F0) * 1e5, rtol=1e-12)


# ---------------------------------------------------------------- updraft helicity

UH_NZ, UH_NY, UH_NX = 8, 6, 7
W0, ZETA = 5.0, 2e-3   # updraft (m/s) and relative vorticity (1/s) used by the UH fixtures


def uh_file(path, w0=W0, m=None, gattrs=KEEP, nz=UH_NZ, dx=DX):
    """Mass levels at 500, 1500, ... m AGL; v = ZETA * x so that dv/dx = ZETA on a grid of spacing dx."""
    ny, nx = UH_NY, UH_NX
    v = state(nz, ny, nx, 300.0, np.linspace(1e5, 5e4, nz)[:, None, None],
              zstag=(np.arange(nz + 1) * 1000.0)[:, None, None])
    x = np.arange(nx) * dx
    v["U"] = (U3, np.zeros((nz, ny, nx + 1)))
    v["V"] = (V3, np.broadcast_to(ZETA * x[None, None, :], (nz, ny + 1, nx)))
    v["W"] = (W3, np.full((nz + 1, ny, nx), w0))
    if m is not None:
        v["MAPFAC_M"] = (M2, m)
    return write_wrf(path, nz, ny, nx, v, gattrs=gattrs)


def interior(a):
    return a[1:UH_NY - 2, 1:UH_NX - 2]


@pytest.mark.parametrize("opts,expected", [
    ({}, W0 * ZETA * 3000.0),                                   # 2-5 km: vorticity on every level used
    ({"bottom_m": 2500.0, "top_m": 2700.0}, W0 * ZETA * 200.0),  # inside one level pair
    # 0-1 km: the lowest level (500 m) carries no vorticity, so only the interpolated half counts.
    ({"bottom_m": 0.0, "top_m": 1000.0}, (0.0 + W0 * ZETA / 2) / 2 * 500.0),
    # 5-7 km: vorticity is zero on the top two levels (6500 and 7500 m).
    ({"bottom_m": 5000.0, "top_m": 7000.0}, W0 * ZETA * 500.0 + (W0 * ZETA + 0.0) / 2 * 1000.0),
    ({"bottom_m": 3000.0, "top_m": 3000.0}, 0.0),
    ({"bottom_m": 4000.0, "top_m": 2000.0}, 0.0),
], ids=["default", "one-pair", "lowest-level", "top-levels", "empty-layer", "reversed-layer"])
def test_uhel_layers(tmp_path, opts, expected):
    got = get(uh_file(tmp_path / "uh.nc"), "uhel", **opts)
    assert got.shape == (UH_NY, UH_NX)
    np.testing.assert_allclose(interior(got), expected, rtol=1e-9, atol=1e-12)


def test_uhel_frame_columns_are_zero(tmp_path):
    got = get(uh_file(tmp_path / "uh.nc"), "uhel")
    mask = np.zeros((UH_NY, UH_NX), bool)
    mask[1:UH_NY - 2, 1:UH_NX - 2] = True
    assert np.all(got[~mask] == 0.0)
    assert np.all(got[mask] != 0.0)


@pytest.mark.parametrize("w0", [-W0, 0.0])
def test_uhel_zero_without_updraft(tmp_path, w0):
    assert np.all(get(uh_file(tmp_path / "uh.nc", w0=w0), "uhel") == 0.0)


def test_uhel_map_factor_and_spacing_defaults(tmp_path):
    full = W0 * ZETA * 3000.0
    got = get(uh_file(tmp_path / "m2.nc", m=2.0), "uhel")
    np.testing.assert_allclose(interior(got), full / 2, rtol=1e-9)
    # Without DX/DY the spacing is 1000 m: winds built for 1000 m give the same answer,
    # while avo fails for the missing attribute.
    path = uh_file(tmp_path / "nodx.nc", gattrs={}, dx=1000.0)
    np.testing.assert_allclose(interior(get(path, "uhel")), full, rtol=1e-9)
    assert failure(path, "avo") == "global attribute not found: DX"


def test_uhel_two_levels_have_no_vorticity(tmp_path):
    got = get(uh_file(tmp_path / "two.nc", nz=2), "uhel", bottom_m=0.0, top_m=2000.0)
    assert np.all(got == 0.0)


# ---------------------------------------------------------------- Katrina against wrf-python

KATRINA = [("dbz", "dbz", 0.0011), ("maxdbz", "mdbz", 0.0011), ("avo", "avo", 2e-5), ("pvo", "pvo", 0.0013)]


@pytest.fixture(scope="module")
def katrina():
    f = w.WrfFile(shared_file("wrfout_katrina_classic.nc"))
    ref = netCDF4.Dataset(shared_file("wrfpython_reference_katrina.nc"))
    yield f, ref
    ref.close()


@pytest.mark.parametrize("name,ref_name,tol", KATRINA, ids=[k[0] for k in KATRINA])
def test_katrina_matches_wrf_python(katrina, name, ref_name, tol):
    f, ref = katrina
    got = f.getvar(name, timeidx=0)
    want = np.ma.filled(ref[ref_name][:].astype("f8"), np.nan)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=0, atol=tol)


def test_katrina_avo_at_float32_rounding(katrina):
    f, ref = katrina
    got = f.getvar("avo", timeidx=0)
    want = ref["avo"][:].astype("f8")
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-4)


def test_katrina_own_algorithms(katrina):
    """ctt, cloudfrac and uhel follow their own definitions; check what those definitions imply."""
    f, _ = katrina
    cf = f.getvar("cloudfrac", timeidx=0)
    assert cf.shape == (3, 48, 48) and set(np.unique(cf)) <= {0.0, 100.0}
    ctt = f.getvar("ctt", timeidx=0)
    tc = f.getvar("tc", timeidx=0)
    clear = (cf.max(axis=0) == 0.0) & (ctt != tc).all(axis=0)
    # Clear columns (file has no TSK) report T2 in degC, which is warmer than every cloud top here.
    t2 = f.getvar("t2", timeidx=0) - 273.15
    np.testing.assert_allclose(ctt[clear], t2[clear], atol=1e-9)
    assert np.all(ctt <= t2 + 1e-9)
    uh = f.getvar("uhel", timeidx=0)
    assert uh.shape == (48, 48)
    assert np.all(uh[:, 0] == 0) and np.all(uh[:, -2:] == 0) and np.all(uh[0] == 0) and np.all(uh[-2:] == 0)


def test_katrina_nc4_matches_classic(katrina):
    f, _ = katrina
    g = w.WrfFile(shared_file("wrfout_katrina_nc4.nc"))
    for name in ("dbz", "ctt", "avo", "pvo", "uhel"):
        np.testing.assert_array_equal(g.getvar(name, timeidx=0), f.getvar(name, timeidx=0))


CACHE_PATHS = [
    ("uhel", ("wa", "ua", "va", "height_agl"), {}),
    ("uhel", ("wa", "ua", "va", "height_agl"), {"bottom_m": 0.0, "top_m": 3000.0}),
    ("dbz", ("temp", "pres"), {"use_varint": True}),
    ("maxdbz", ("temp", "pres"), {}),
    ("ctt", ("tc",), {}),
    ("pvo", ("theta", "pres"), {}),
]


@pytest.mark.parametrize("name,preload,opts", CACHE_PATHS, ids=[f"{c[0]}-{i}" for i, c in enumerate(CACHE_PATHS)])
def test_katrina_same_with_cached_base_fields(katrina, name, preload, opts):
    """Base fields are derived on the fly unless this time step has them cached; both agree exactly."""
    path = shared_file("wrfout_katrina_classic.nc")
    fresh = w.WrfFile(path).getvar(name, timeidx=1, **opts)
    f = w.WrfFile(path)
    for base in preload:
        f.getvar(base, timeidx=1)
    np.testing.assert_array_equal(f.getvar(name, timeidx=1, **opts), fresh)
    assert len(np.unique(fresh)) > 100
