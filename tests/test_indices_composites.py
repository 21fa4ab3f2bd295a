"""Column indices, fire weather, downdraft CAPE and the severe-weather composites on the grid.

Behaviour is checked on a file of hand-built columns (the CAPE tests' soundings,
with a high-terrain and a frozen column added); physics against MetPy on
columns of the synthetic file, and the composites against MetPy's formulas fed
our own ingredient grids. The last tests run every registry row on the
synthetic and the Katrina files in both storage forms.
"""

import math

import netCDF4
import numpy as np
import pytest

import wrf._wrf as w
from test_cape_helicity import ELEVATED, NX, NY, NZ, WK, dewpoint, raises, same, write_sounding_file

HIGH, FROZEN = (1, 0), (1, 2)  # the stable and the drier column, rebuilt below


@pytest.fixture(scope="module")
def snd(tmp_path_factory):
    """The CAPE soundings; the stable column lifted to 800 hPa terrain, the drier one frozen."""
    path = str(tmp_path_factory.mktemp("indices") / "wrfout_indices.nc")
    write_sounding_file(path)
    with netCDF4.Dataset(path, "a") as d:
        j, i = HIGH
        for name in ("PB", "PSFC"):
            d[name][..., j, i] = d[name][..., j, i] * 0.8
        j, i = FROZEN
        d["T"][0, :, j, i] = d["T"][0, :, j, i] - 60.0
        d["T2"][0, j, i] = 240.0
    return w.WrfFile(path)


# ---------------------------------------------------------------- indices on hand-built columns

def test_surface_pressure_indices_under_high_terrain(snd):
    # Surface at 800 hPa: no 850 hPa temperature and no 950 hPa level.
    for name in ("k_index", "total_totals", "haines"):
        a = snd.getvar(name)
        assert math.isnan(a[HIGH]), name
        assert np.isfinite(a[WK]), name
    assert 1 <= snd.getvar("haines")[WK] <= 6
    # The 700-500 hPa layer is still inside the column there.
    assert np.isfinite(snd.getvar("lapse_rate_700_500")[HIGH])


def test_freezing_and_wet_bulb_zero(snd):
    fz, wb0 = snd.getvar("freezing_level"), snd.getvar("wet_bulb_0")
    assert fz[FROZEN] == 0 and wb0[FROZEN] == 0  # below 0 degC from the lowest level up
    assert 2000 < fz[WK] < 6000 and 0 < wb0[WK] < fz[WK]  # evaporation cools: the wet-bulb zero is lower
    theta_w = snd.getvar("theta_w")
    assert theta_w.shape == (NZ, NY, NX)
    assert np.all(theta_w[:, WK[0], WK[1]] <= snd.getvar("theta_e")[:, WK[0], WK[1]] + 1e-9)


@pytest.mark.parametrize("opts,same_as", [
    ({"top_p": 500.0}, ("lapse_rate_700_500", {})),
    ({"bottom_p": 700.0}, ("lapse_rate_700_500", {})),
    ({}, ("lapse_rate_0_3km", {})),
    ({"bottom_p": 850.0, "top_p": 500.0}, ("lapse_rate_0_3km", {"bottom_p": 850.0})),
    ({"use_virtual": True, "bottom_p": 700.0}, ("lapse_rate_700_500", {"use_virtual": True})),
])
def test_lapse_rate_layers(snd, opts, same_as):
    name, other = same_as
    assert same(snd.getvar("lapse_rate", **opts), snd.getvar(name, **other))


def test_lapse_rate_values(snd):
    assert np.all(snd.getvar("lapse_rate", bottom_m=1500.0, top_m=1500.0) == 0)
    assert np.all(snd.getvar("lapse_rate", bottom_m=3000.0, top_m=1000.0) == 0)
    lr = snd.getvar("lapse_rate", bottom_m=2000.0, top_m=4000.0)
    tc, z = snd.getvar("tc"), snd.getvar("height_agl")
    col = (slice(None),) + WK
    t2, t4 = np.interp([2000.0, 4000.0], z[col], tc[col])
    assert lr[WK] == pytest.approx(-(t4 - t2) / 2.0, rel=1e-12)
    # Moist low levels: the virtual correction shrinks with height, so the virtual lapse rate is larger.
    assert snd.getvar("lapse_rate", use_virtual=True)[WK] > snd.getvar("lapse_rate")[WK]


def test_moisture_means(snd):
    mixr, low, mid, dgz = (snd.getvar(n) for n in ("mean_mixr", "low_rh", "mid_rh", "dgz_rh"))
    assert np.all((low > 0) & (low <= 100)) and np.all((mid[np.isfinite(mid)] <= 100))
    assert 10 < mixr[WK] < 16  # capped at 14 g/kg in the soundings, drier aloft
    assert 0 < dgz[WK] <= 100
    # The frozen column is below -17 degC from its lowest level up: no growth zone to average.
    assert math.isnan(dgz[FROZEN])


def test_temperatures(snd):
    lcl_t, conv_t, max_t = snd.getvar("lcl_temp"), snd.getvar("convective_temp"), snd.getvar("max_temp")
    with netCDF4.Dataset(snd.path) as d:
        t2 = np.asarray(d["T2"][0]) - 273.15
    assert np.all(lcl_t <= t2 + 1e-9)
    assert conv_t[WK] > lcl_t[WK] and max_t[WK] > lcl_t[WK]


def test_fire_weather_ignores_the_lake_option(snd):
    for name in ("fosberg", "hdw"):
        assert same(snd.getvar(name), snd.getvar(name, lake_interp=50.0))
    fwi = snd.getvar("fosberg")
    assert np.all((fwi >= 0) & (fwi <= 100))
    assert np.all(snd.getvar("hdw") >= 0)


# ---------------------------------------------------------------- composites on hand-built columns

def test_stp_forms(snd):
    fixed, eff = snd.getvar("stp_fixed"), snd.getvar("stp_effective")
    assert same(snd.getvar("stp"), fixed)
    assert same(snd.getvar("stp", layer_type="effective"), eff)
    assert same(snd.getvar("stp", layer_type="Effective"), fixed)  # the word is case-sensitive
    assert same(snd.getvar("stp_eff"), eff)
    # The elevated column's inflow layer is not surface-based: no effective STP there.
    base = snd.getvar("effective_inflow")[0]
    assert base[ELEVATED] > 0 and eff[ELEVATED] == 0
    assert fixed[WK] > 0 and eff[WK] > 0


def test_ehi_depth_and_storm_motion(snd):
    assert same(snd.getvar("ehi"), snd.getvar("ehi", depth_m=1000.0))
    sb, srh3 = snd.getvar("sbcape"), snd.getvar("srh3")
    assert np.allclose(snd.getvar("ehi", depth_m=3000.0), sb * srh3 / 160000.0, rtol=1e-12, atol=0)
    moved = snd.getvar("ehi", storm_motion=(5.0, 5.0))
    assert np.allclose(moved, sb * snd.getvar("srh1", storm_motion=(5.0, 5.0)) / 160000.0, rtol=1e-12, atol=0)
    raises(RuntimeError, "invalid parameter: depth_m must be finite, got NaN",
           snd.getvar, "ehi", depth_m=math.nan)


def test_options_cleared_for_ingredients(snd):
    # dcp reads the 0-6 km mean wind, which takes no storm motion: the option is for no ingredient of dcp.
    assert same(snd.getvar("dcp", storm_motion=(5.0, 5.0)), snd.getvar("dcp"))
    assert same(snd.getvar("dcp", storm_motion_type="left"), snd.getvar("dcp"))
    # srh1 rejects depth_m, the composites built on 0-1 km SRH do not pass it on.
    for name in ("stp_fixed", "tehi", "tts"):
        assert same(snd.getvar(name, depth_m=3000.0), snd.getvar(name)), name
    # Ingredient errors come back unchanged.
    raises(RuntimeError, "invalid parameter: top_m must be finite, got NaN", snd.getvar, "dcp", top_m=math.nan)


def test_ecape_composites(snd):
    ecape_sb, ecape_mu = snd.getvar("ecape"), snd.getvar("ecape", parcel_type="mu")
    assert np.allclose(snd.getvar("ecape_ehi"), ecape_sb * snd.getvar("srh1") / 160000.0, rtol=1e-12, atol=0)
    assert np.allclose(snd.getvar("ecape_ehi", parcel_type="mu"), ecape_mu * snd.getvar("srh1") / 160000.0,
                       rtol=1e-12, atol=0)
    esrh, ebwd = snd.getvar("effective_srh"), snd.getvar("ebwd")
    s = np.where(ebwd < 10, 0.0, np.where(ebwd > 20, 1.0, ebwd / 20.0))
    want = np.maximum(ecape_mu / 1000.0, 0) * np.maximum(esrh / 50.0, 0) * s
    assert np.allclose(snd.getvar("ecape_scp"), want, rtol=1e-12, atol=0)
    # The documented options reach the SRH ingredients and are kept from the ECAPE fields, which reject them.
    deep = snd.getvar("ecape_ehi", depth_m=3000.0, storm_motion_method="classic", top_m=3000.0, bottom_p=900.0)
    srh3 = snd.getvar("srh3", storm_motion_method="classic")
    assert np.allclose(deep, ecape_sb * srh3 / 160000.0, rtol=1e-12, atol=0)
    classic = snd.getvar("ecape_scp", storm_motion_method="classic", depth_m=500.0, bottom_m=10.0, top_p=500.0)
    esrh_c = snd.getvar("effective_srh", storm_motion_method="classic")
    assert np.allclose(classic, np.maximum(ecape_mu / 1000.0, 0) * np.maximum(esrh_c / 50.0, 0) * s, rtol=1e-12,
                       atol=0)
    # What neither ingredient can honour comes back as the ECAPE fields report it.
    raises(RuntimeError, 'invalid parameter: ecape variables do not support custom parcel thermodynamics; use '
           'parcel_type="sb", "ml", or "mu"', snd.getvar, "ecape_ehi", parcel_pressure=900.0,
           parcel_temperature=20.0, parcel_dewpoint=15.0)


def test_tornadic_rows_read_their_own_layers(snd):
    # top_m reaches only SBCIN: the ML ingredients are always the full and the 0-3 km ones.
    for name in ("tehi", "tts", "vtp_mod"):
        base = snd.getvar(name)
        assert same(snd.getvar(name, bottom_m=500.0, bottom_p=900.0), base), name
    assert same(snd.getvar("tehi", top_m=20000.0), snd.getvar("tehi"))


def test_critical_angle(snd):
    ang = snd.getvar("critical_angle")
    assert np.all((ang >= 0) & (ang <= 180))
    explicit = snd.getvar("critical_angle", storm_motion=(12.0, 4.0))
    assert same(snd.getvar("critical_angle", storm_motion=(12.0, 4.0), storm_motion_method="classic"), explicit)
    # The same earth-relative profile on a rotated grid gives the same angle.
    assert ang[0, 2] == pytest.approx(ang[WK], abs=1e-9)
    # North of the equator the default is the right mover; a named mover is honoured.
    assert snd.getvar("critical_angle", storm_motion_type="bunkers_rm")[WK] == ang[WK]
    assert snd.getvar("critical_angle", storm_motion_type="bunkers_lm")[WK] != ang[WK]


def test_composite_ranges(snd):
    for name in ("scp", "ship", "bri", "dcp", "wndg", "esp", "tehi", "tts", "stp_fixed", "stp_effective"):
        a = snd.getvar(name)
        assert np.all(np.isfinite(a) & (a >= 0)), name
    mmp = snd.getvar("mmp")
    assert np.all((mmp >= 0) & (mmp < 1))
    ebwd = snd.getvar("ebwd")
    assert ebwd[WK] > 10 and np.all(ebwd >= 0)


# ---------------------------------------------------------------- MetPy on the synthetic file

SAMPLE = [(5, 5), (20, 20), (35, 30), (10, 30)]


def _columns(path):
    f = w.WrfFile(path)
    p, tc, qv, z = (f.getvar(n) for n in ("pressure", "tc", "mixing_ratio", "height_agl"))
    with netCDF4.Dataset(path) as d:
        sfc = {k: np.asarray(d[k][0], dtype=float) for k in ("PSFC", "T2", "Q2")}
    cols = {}
    for j, i in SAMPLE:
        ps, ts = sfc["PSFC"][j, i] / 100.0, sfc["T2"][j, i] - 273.15
        P = np.concatenate([[ps], p[:, j, i]])
        T = np.concatenate([[ts], tc[:, j, i]])
        TD = np.minimum(np.concatenate([[dewpoint(ps, sfc["Q2"][j, i])], dewpoint(p[:, j, i], qv[:, j, i])]), T)
        cols[(j, i)] = dict(p=P, t=T, td=TD, z=np.concatenate([[0.0], z[:, j, i]]), q=qv[:, j, i],
                            pm=p[:, j, i], tm=tc[:, j, i], zm=z[:, j, i])
    return f, cols


def test_stability_indices_against_metpy(synthetic_classic):
    mpcalc = pytest.importorskip("metpy.calc", reason="MetPy is not installed")
    from metpy.interpolate import interpolate_1d
    from metpy.units import units
    f, cols = _columns(synthetic_classic)
    ki, tt = f.getvar("k_index"), f.getvar("total_totals")
    lr75, lr03 = f.getvar("lr75"), f.getvar("lr03")
    for (j, i), c in cols.items():
        P, T, TD = c["p"] * units.hPa, c["t"] * units.degC, c["td"] * units.degC
        # Both interpolate linearly in pressure on the same column: equal to rounding.
        assert ki[j, i] == pytest.approx(mpcalc.k_index(P, T, TD).m, abs=1e-9)
        assert tt[j, i] == pytest.approx(mpcalc.total_totals_index(P, T, TD).m, abs=1e-9)
        # 700-500 hPa on the model levels, temperature and height linear in pressure.
        pm = c["pm"] * units.hPa
        t7, t5 = interpolate_1d(units.Quantity([700.0, 500.0], "hPa"), pm, c["tm"] * units.degC)
        z7, z5 = interpolate_1d(units.Quantity([700.0, 500.0], "hPa"), pm, c["zm"] * units.m)
        assert lr75[j, i] == pytest.approx(-(t5 - t7).m / ((z5 - z7).m / 1000.0), rel=1e-9)
        # 0-3 km: the 2-m temperature at the ground, linear in height aloft.
        t3 = interpolate_1d(3000.0 * units.m, c["zm"] * units.m, c["tm"] * units.degC)
        assert lr03[j, i] == pytest.approx(-(t3.m - c["t"][0]) / 3.0, rel=1e-9)


def test_precipitable_water_against_metpy(synthetic_classic):
    mpcalc = pytest.importorskip("metpy.calc", reason="MetPy is not installed")
    from metpy.units import units
    f, cols = _columns(synthetic_classic)
    pw = f.getvar("pw")
    for (j, i), c in cols.items():
        td = dewpoint(c["pm"], c["q"])
        ref = mpcalc.precipitable_water(c["pm"] * units.hPa, td * units.degC).m
        # The same trapezoid over the model levels; MetPy rebuilds the mixing ratio from the
        # dewpoint and uses g = 9.80665 and water density 999.97 kg/m3 (ours 9.81 and 1000):
        # measured 0.03 to 0.04 % apart, allow 0.2 %.
        assert pw[j, i] == pytest.approx(ref, rel=0.002)


def test_dcape_against_metpy(synthetic_classic):
    mpcalc = pytest.importorskip("metpy.calc", reason="MetPy is not installed")
    from metpy.units import units
    f, cols = _columns(synthetic_classic)
    dcape = f.getvar("dcape")
    for (j, i), c in cols.items():
        ref = mpcalc.downdraft_cape(c["p"] * units.hPa, c["t"] * units.degC, c["td"] * units.degC)[0].m
        # Different source rules (lowest mean theta-e of 100 hPa layers within 400 hPa of the
        # ground here, the lowest theta-e point between 700 and 500 hPa in MetPy), and our
        # descent integrates temperature in height, MetPy's virtual temperature in ln p:
        # measured 4 to 7.5 % below MetPy on 49 columns of this file, allow 15 %.
        assert dcape[j, i] == pytest.approx(ref, rel=0.15), (j, i, dcape[j, i], ref)


def test_composites_against_metpy(synthetic_classic):
    mpcalc = pytest.importorskip("metpy.calc", reason="MetPy is not installed")
    from metpy.units import units
    f = w.WrfFile(synthetic_classic)
    for t in range(f.nt):
        sb, lcl, srh1, shr6 = (f.getvar(n, timeidx=t) for n in ("sbcape", "lcl", "srh1", "shear_0_6km"))
        stp = f.getvar("stp_fixed", timeidx=t)
        ref = mpcalc.significant_tornado(sb * units("J/kg"), lcl * units.m, srh1 * units("m^2/s^2"),
                                         shr6 * units("m/s")).m
        # Same formula; MetPy does not floor a negative helicity at 0.
        np.testing.assert_allclose(stp, np.where(srh1 > 0, ref, 0.0), rtol=1e-12, atol=1e-12)
        mu, mucin, esrh, ebwd = (f.getvar(n, timeidx=t) for n in ("mucape", "mucin", "effective_srh", "ebwd"))
        scp = f.getvar("scp", timeidx=t)
        ref = mpcalc.supercell_composite(mu * units("J/kg"), esrh * units("m^2/s^2"), ebwd * units("m/s")).m
        # MetPy has no inhibition term: ours is MetPy's times -40/MUCIN where MUCIN < -40.
        k = np.where(mucin > -40, 1.0, -40.0 / np.minimum(mucin, -0.01))
        np.testing.assert_allclose(scp, np.where(esrh > 0, ref * k, 0.0), rtol=1e-12, atol=1e-12)


def test_bulk_richardson_number_against_metpy(synthetic_classic):
    mpcalc = pytest.importorskip("metpy.calc", reason="MetPy is not installed")
    from metpy.units import units
    f = w.WrfFile(synthetic_classic)
    bri, sb = f.getvar("bri"), f.getvar("sbcape")
    p, z, ua, va = (f.getvar(n) for n in ("pressure", "height_agl", "ua", "va"))
    with netCDF4.Dataset(synthetic_classic) as d:
        sfc = {k: np.asarray(d[k][0], dtype=float) for k in ("PSFC", "U10", "V10")}
    for j, i in SAMPLE:
        # Grid-relative winds with the 10-m wind at the ground, as the row builds them.
        P = np.concatenate([[sfc["PSFC"][j, i] / 100.0], p[:, j, i]]) * units.hPa
        Z = np.concatenate([[0.0], z[:, j, i]]) * units.m
        U = np.concatenate([[sfc["U10"][j, i]], ua[:, j, i]]) * units("m/s")
        V = np.concatenate([[sfc["V10"][j, i]], va[:, j, i]]) * units("m/s")
        deep = mpcalc.weighted_continuous_average(P, U, V, height=Z, depth=6000 * units.m)
        low = mpcalc.weighted_continuous_average(P, U, V, height=Z, depth=500 * units.m)
        shear = math.hypot((deep[0] - low[0]).m, (deep[1] - low[1]).m)
        # The same pressure-weighted trapezoid; MetPy interpolates the layer tops in its own way:
        # measured within 1.2e-5 of each other, allow 1e-4.
        assert bri[j, i] == pytest.approx(sb[j, i] / (0.5 * shear ** 2), rel=1e-4)


# ---------------------------------------------------------------- every registry row

# Rows whose values have a vertical axis ([nz, ny, nx] per component).
THREE_D = {"pressure", "pres", "height", "height_agl", "geopt", "temp", "tc", "theta", "ua", "va", "wa",
           "theta_e", "tv", "twb", "td", "rh", "omega", "mixing_ratio", "specific_humidity", "cape3d",
           "cape3d_wrfpython", "cape3d_only_wrfpython", "cin3d_wrfpython", "wspd", "wdir", "uvmet", "avo", "pvo",
           "dbz", "theta_w"}
COMPONENTS = {"cape2d": 4, "cape2d_wrfpython": 4, "cape3d_wrfpython": 2, "uvmet": 2, "uvmet10": 2,
              "bunkers_rm": 2, "bunkers_lm": 2, "mean_wind_0_6km": 2, "cloudfrac": 3, "effective_inflow": 2,
              "mean_wind": 2}
# Rows not built on this branch yet (expected to answer "not available yet"); none at present.
UNAVAILABLE = set()
# Rows that rotate winds to earth coordinates: they need COSALPHA/SINALPHA.
ROTATING = {"wdir", "uvmet", "uvmet10", "wdir10", "srh1", "srh3", "srh", "bunkers_rm", "bunkers_lm",
            "mean_wind_0_6km", "effective_srh", "mean_wind", "stp", "stp_fixed", "stp_effective", "scp", "ehi",
            "tehi", "tts", "vtp_mod", "critical_angle", "dcp", "wndg", "mmp",
            "ecape", "ncape", "ecape_cape", "ecape_cin", "ecape_lfc", "ecape_el", "ecape_ehi", "ecape_scp"}
MISSING_ROTATION = {"variable not found in WRF file: COSALPHA", "variable not found in WRF file: SINALPHA"}
NAMES = [row[0] for row in w.list_variables()]


def _expected_shape(f, name):
    base = (f.nz, f.ny, f.nx) if name in THREE_D else (f.ny, f.nx)
    k = COMPONENTS.get(name)
    return (k,) + base if k else base


def _run_all(f, without_rotation=False):
    shapes, problems = {}, []
    for name in NAMES:
        try:
            a = f.getvar(name, timeidx=f.nt - 1)
        except RuntimeError as e:
            msg = str(e)
            if name in UNAVAILABLE:
                assert msg == f"computation error: variable '{name}' is not available yet in this build"
            elif not (without_rotation and name in ROTATING and msg in MISSING_ROTATION):
                problems.append((name, msg))
            continue
        if name in UNAVAILABLE or (without_rotation and name in ROTATING):
            problems.append((name, "computed"))
        if a.shape != _expected_shape(f, name):
            problems.append((name, a.shape))
        shapes[name] = a.shape
    assert not problems
    return shapes


def test_every_row_on_the_synthetic_file(synthetic_classic, synthetic_nc4):
    assert set(NAMES) >= UNAVAILABLE | ROTATING | THREE_D | set(COMPONENTS)
    assert len(_run_all(w.WrfFile(synthetic_classic))) == len(NAMES) - len(UNAVAILABLE)
    assert len(_run_all(w.WrfFile(synthetic_nc4))) == len(NAMES) - len(UNAVAILABLE)


def test_every_row_on_katrina(shared_data):
    classic, nc4 = shared_data / "wrfout_katrina_classic.nc", shared_data / "wrfout_katrina_nc4.nc"
    if not classic.exists() or not nc4.exists():
        pytest.skip("the Katrina files are not in the shared data")
    assert len(_run_all(w.WrfFile(str(classic)))) == len(NAMES) - len(UNAVAILABLE)
    # The NetCDF-4 copy has no COSALPHA/SINALPHA: rotating rows say so, and nothing else fails.
    assert len(_run_all(w.WrfFile(str(nc4)), without_rotation=True)) == \
        len(NAMES) - len(UNAVAILABLE) - len(ROTATING)


def test_katrina_pressure_layers_above_the_model_top(shared_data):
    path = shared_data / "wrfout_katrina_classic.nc"
    if not path.exists():
        pytest.skip("the Katrina file is not in the shared data")
    f = w.WrfFile(str(path))
    # Katrina's top level lies near 500 hPa: where 500 hPa is above it, there is no 700-500 hPa layer
    # (not the lapse rate of some other layer), and the indices that need 500 hPa are undefined too.
    top = f.getvar("pressure")[-1]
    lr75, ki = f.getvar("lr75"), f.getvar("k_index")
    assert np.all(np.isnan(lr75[top > 500.0])) and np.all(np.isfinite(lr75[top < 500.0]))
    assert np.all(lr75[top < 500.0] > 0)
    assert np.array_equal(np.isnan(ki), np.isnan(lr75))
    assert np.all(f.getvar("ship") >= 0)  # an undefined lapse rate gates SHIP to 0
