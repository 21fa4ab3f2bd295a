"""Basic field diagnostics: agreement with wrf-python on real data, and the edge cases."""

import math

import netCDF4
import numpy as np
import pytest

import wrf._wrf as w
from cdf import ClassicWriter, shared_file, tiny_wrf_vars

# Our name, wrf-python's name, max abs difference allowed, why.
#   f32: same formula as wrf-python; differences are float32 rounding of its inputs and outputs.
#   The others pin what our own constants imply (measured at time 0, with a little room).
KATRINA = [
    ("pressure", "pressure", "f32"), ("pres", "p", "f32"), ("height", "z", "f32"), ("geopt", "geopt", "f32"),
    ("terrain", "ter", "f32"), ("tk", "tk", "f32"), ("tc", "tc", "f32"), ("theta", "theta", "f32"),
    ("rh", "rh", "f32"), ("td", "td", "f32"), ("rh2m", "rh2", "f32"), ("dp2m", "td2", "f32"),
    ("ua", "ua", "f32"), ("va", "va", "f32"), ("wa", "wa", "f32"), ("lat", "lat", "f32"), ("lon", "lon", "f32"),
    ("uvmet", "uvmet", "f32"), ("uvmet10", "uvmet10", "f32"),
    # 0.61 instead of wrf-python's 0.608 virtual factor.
    ("tv", "tv", 0.13),
    # Bolton with the constants 0.62197, 0.28571426, 3036, 1.78, 0.448 and a rebuilt dewpoint.
    ("theta_e", "eth", 0.2),
    # Trapezoid over model levels between the lowest and highest level; wrf-python integrates differently.
    ("pw", "pw", 3.3),
    ("slp", "slp", 0.02),
    # Rd = 287.058 and the 0.61 virtual factor.
    ("omega", "omg", 0.014),
    # Our wet-bulb iteration is not wrf-python's table lookup.
    ("twb", "twb", 0.2),
]


@pytest.fixture(scope="module")
def katrina():
    f = w.WrfFile(shared_file("wrfout_katrina_classic.nc"))
    ref = netCDF4.Dataset(shared_file("wrfpython_reference_katrina.nc"))
    ref.set_auto_mask(False)
    yield f, ref
    ref.close()


@pytest.mark.parametrize("ours,theirs,tol", KATRINA, ids=[k[0] for k in KATRINA])
def test_katrina_against_wrfpython(katrina, ours, theirs, tol):
    f, ref = katrina
    got = w.getvar(f, ours, 0)
    want = np.asarray(ref[theirs][:], dtype="f8").reshape(got.shape)
    if tol == "f32":
        # wrf-python works in float32: compare at float32 rounding.
        np.testing.assert_allclose(got, want, rtol=2e-6, atol=2e-6 * np.max(np.abs(want)))
    else:
        assert np.max(np.abs(got - want)) <= tol


def test_katrina_all_times_of_2d_and_3d_rows(katrina):
    f, _ = katrina
    # tc, height and pressure hand their stored field to the stack: also when a result of the
    # same time, asked before, is still held.
    for name, shape in (("slp", (4, 48, 48)), ("theta_e", (4, 14, 48, 48)), ("tc", (4, 14, 48, 48)),
                        ("height", (4, 14, 48, 48)), ("pressure", (4, 14, 48, 48))):
        before = f.getvar(name, 0)
        kept = before.copy()
        stacked = f.getvar_all_times(name)
        assert stacked.shape == shape
        np.testing.assert_array_equal(stacked[3], f.getvar(name, 3))
        np.testing.assert_array_equal(stacked[0], kept)
        np.testing.assert_array_equal(before, kept)
        assert np.isfinite(stacked).all()


def _column_file(tmp_path, levels, extra=None, lat=35.0, cosa=1.0, sina=0.0, with_rotation=True, u=None, v=None):
    """One-time file of 1 x 2 columns with the given level pressures (Pa), temperatures (K) and moisture."""
    p, tk, q = (np.asarray(x, "f8") for x in levels)
    nz, ny, nx = len(p), 1, 2
    dims, variables = tiny_wrf_vars(nt=1, nz=nz, ny=ny, nx=nx)
    dims += [("bottom_top_stag", nz + 1), ("west_east_stag", nx + 1), ("south_north_stag", ny + 1)]
    m3 = ["Time", "bottom_top", "south_north", "west_east"]
    m2 = ["Time", "south_north", "west_east"]
    col = lambda a: np.broadcast_to(np.asarray(a, "f8")[None, :, None, None], (1, nz, ny, nx)).astype("f4")
    theta = tk * (100000.0 / p) ** 0.2857142857 - 300.0
    z = np.concatenate([[0.0], np.cumsum(np.full(nz, 500.0))])
    variables[1] = ("T", m3, "f4", col(theta))
    variables += [
        ("P", m3, "f4", col(np.zeros(nz))), ("PB", m3, "f4", col(p)), ("QVAPOR", m3, "f4", col(q)),
        ("PH", ["Time", "bottom_top_stag", "south_north", "west_east"], "f4", np.zeros((1, nz + 1, ny, nx), "f4")),
        ("PHB", ["Time", "bottom_top_stag", "south_north", "west_east"], "f4",
         np.broadcast_to((z * 9.81)[None, :, None, None], (1, nz + 1, ny, nx)).astype("f4")),
        ("HGT", m2, "f4", np.zeros((1, ny, nx), "f4")),
        ("XLAT", m2, "f4", np.full((1, ny, nx), lat, "f4")),
        ("U", ["Time", "bottom_top", "south_north", "west_east_stag"], "f4",
         np.full((1, nz, ny, nx + 1), 0.0 if u is None else u, "f4")),
        ("V", ["Time", "bottom_top", "south_north_stag", "west_east"], "f4",
         np.full((1, nz, ny + 1, nx), 0.0 if v is None else v, "f4")),
        ("U10", m2, "f4", np.full((1, ny, nx), 0.0 if u is None else u, "f4")),
        ("V10", m2, "f4", np.full((1, ny, nx), 0.0 if v is None else v, "f4")),
    ]
    if with_rotation:
        variables += [("COSALPHA", m2, "f4", np.full((1, ny, nx), cosa, "f4")),
                      ("SINALPHA", m2, "f4", np.full((1, ny, nx), sina, "f4"))]
    path = tmp_path / f"col{len(list(tmp_path.iterdir()))}.nc"
    path.write_bytes(ClassicWriter(1).build(dims, variables + (extra or [])))
    return w.WrfFile(str(path))


STD = ([100000.0, 95000.0, 90000.0, 85000.0, 70000.0], [300.0, 296.0, 292.0, 288.0, 275.0],
       [0.02, 0.015, 0.01, 0.008, 0.003])


def test_rh_bounds_and_dewpoint_floor(tmp_path):
    # Supersaturated, dry and negative mixing ratios.
    f = _column_file(tmp_path, (STD[0], STD[1], [0.5, 0.0, -0.01, 0.008, 0.003]))
    rh = f.getvar("rh")
    assert rh.min() >= 0 and rh.max() <= 100
    assert rh[0, 0, 0] == 100.0 and rh[1, 0, 0] == 0.0 and rh[2, 0, 0] == 0.0
    td = f.getvar("td")
    assert np.isfinite(td).all()
    assert round(float(td[1, 0, 0]), 2) == -80.45 and td[2, 0, 0] == td[1, 0, 0]
    # No vapour: theta-e is theta (the dry limit, as wrf-python gives), not NaN.
    the, theta = f.getvar("theta_e"), f.getvar("theta")
    assert np.isfinite(the).all()
    np.testing.assert_allclose(the[1:3], theta[1:3], rtol=1e-6)


@pytest.mark.parametrize("u,v,expect", [(5.0, 0.0, 270.0), (0.0, 5.0, 180.0), (0.0, -5.0, 0.0), (-5.0, 0.0, 90.0)])
def test_wind_direction(tmp_path, u, v, expect):
    f = _column_file(tmp_path, STD, u=u, v=v)
    for name in ("wdir", "wdir10"):
        d = f.getvar(name)
        assert np.all(d == expect) and np.all(d < 360)


@pytest.mark.parametrize("lat,sign", [(35.0, 1.0), (-35.0, 1.0)])
def test_earth_rotation_by_hemisphere(tmp_path, lat, sign):
    # SINALPHA carries the hemisphere already: one rotation on both sides of the equator.
    c, s = math.cos(0.3), math.sin(0.3)
    f = _column_file(tmp_path, STD, lat=lat, cosa=c, sina=s, u=4.0, v=2.0)
    uv = f.getvar("uvmet")
    cf, sf = np.float32(c).item(), sign * np.float32(s).item()
    np.testing.assert_allclose(uv[0], 4.0 * cf - 2.0 * sf, rtol=1e-12)
    np.testing.assert_allclose(uv[1], 2.0 * cf + 4.0 * sf, rtol=1e-12)
    uv10 = f.getvar("uvmet10")
    assert uv10.shape == (2, 1, 2)
    np.testing.assert_allclose(uv10[0], 4.0 * cf - 2.0 * sf, rtol=1e-12)


def test_file_without_cosalpha(tmp_path):
    f = _column_file(tmp_path, STD, with_rotation=False, u=3.0, v=4.0)
    for name in ("uvmet", "uvmet10", "wdir", "wdir10"):
        with pytest.raises(RuntimeError) as e:
            f.getvar(name)
        assert str(e.value) == "variable not found in WRF file: COSALPHA"
    assert np.all(f.getvar("wspd") == 5.0) and np.all(f.getvar("wspd10") == 5.0)


def _slp_reference(p, tk, q, z):
    """The NCAR reduction written out for one column (z on mass levels)."""
    psfc, pt = p[0], p[0] - 10000.0
    k = next((k for k in range(len(p)) if psfc - p[k] >= 10000.0), len(p) - 1)
    tv = tk * (1 + 0.608 * np.maximum(q, 0))
    wgt = (math.log(pt) - math.log(p[k - 1])) / (math.log(p[k]) - math.log(p[k - 1]))
    zc = z[k - 1] + wgt * (z[k] - z[k - 1])
    tvc = tv[k - 1] + wgt * (tv[k] - tv[k - 1])
    ts = tvc * (psfc / pt) ** 0.1901630988786952
    t0 = tvc + 0.0065 * zc
    tsl = 290.66 if (t0 >= 290.66 and ts <= 290.66) else 290.66 - 0.005 * (ts - 290.66) ** 2
    return psfc * math.exp(19.62 * z[0] / (287.0 * (tsl + ts))) * 0.01, k


@pytest.mark.parametrize("levels,k_expected", [
    (STD, 2),  # 100000 Pa at the bottom: the first level at or below 90000 Pa
    (([100000.0, 97000.0, 95000.0, 93000.0], [300.0, 298.0, 296.0, 294.0], [0.01, 0.01, 0.01, 0.01]), 3),  # extrapolate
])
def test_slp_level_search_and_extrapolation(tmp_path, levels, k_expected):
    f = _column_file(tmp_path, levels)
    p, tk, q = (np.asarray(x, "f4").astype("f8") for x in levels)
    tk = f.getvar("tk")[:, 0, 0]
    z = f.getvar("height")[:, 0, 0]
    want, k = _slp_reference(p, tk, q, z)
    assert k == k_expected
    assert f.getvar("slp")[0, 0] == pytest.approx(want, rel=1e-12)


def test_2m_rows_follow_lake_correction_and_3d_rows_do_not(tmp_path):
    ny, nx = 5, 5
    lu = np.full((1, ny, nx), 2.0, "f4")
    lu[0, 2, 2] = 21.0
    t2 = np.full((1, ny, nx), 290.0, "f4")
    t2[0, 2, 2] = 280.0
    extra = [("LU_INDEX", ["Time", "south_north", "west_east"], "f4", lu),
             ("T2", ["Time", "south_north", "west_east"], "f4", t2),
             ("Q2", ["Time", "south_north", "west_east"], "f4", np.where(t2 < 285, 0.004, 0.01).astype("f4")),
             ("PSFC", ["Time", "south_north", "west_east"], "f4", np.full((1, ny, nx), 1e5, "f4"))]
    dims, variables = tiny_wrf_vars(nt=1, nz=2, ny=ny, nx=nx)
    path = tmp_path / "lake2m.nc"
    path.write_bytes(ClassicWriter(1).build(dims, variables + extra))
    f = w.WrfFile(str(path))
    for name in ("t2", "tv2m", "rh2m", "dp2m"):
        plain, fixed = f.getvar(name), f.getvar(name, lake_interp=100.0)
        assert fixed[2, 2] != plain[2, 2], name
        fixed[2, 2] = plain[2, 2]
        np.testing.assert_array_equal(fixed, plain)
    assert f.getvar("t2", lake_interp=100.0)[2, 2] == pytest.approx(290.0)


# Rows that take the file's floats at a fresh time step and cached double fields once other
# rows have built them: Pa or hPa pressure for td, theta and destaggered W for omega.
CACHE_ROUTES = [
    ("td", ("pres", "mixing_ratio")),
    ("td", ("pres", "pressure", "mixing_ratio")),
    ("omega", ("pres", "wa", "theta", "mixing_ratio")),
]


@pytest.mark.parametrize("name,preload", CACHE_ROUTES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CACHE_ROUTES)])
def test_katrina_same_bits_with_cached_base_fields(name, preload):
    path = shared_file("wrfout_katrina_classic.nc")
    fresh = w.WrfFile(path).getvar(name, timeidx=1)
    f = w.WrfFile(path)
    for base in preload:
        f.getvar(base, timeidx=1)
    np.testing.assert_array_equal(f.getvar(name, timeidx=1), fresh)
    assert len(np.unique(fresh)) > 100
