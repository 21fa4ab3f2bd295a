"""The sounding-analysis library through the private _analyze_sounding hook:
every parameter of four small soundings checked against SHARPpy's sharptab
(or MetPy, or a hand computation), plus the hook's own contract."""

import datetime
import math
import warnings

import numpy as np
import pytest

import sounding_fixtures as F
from wrf import _wrf

KT = 0.514444

PARCEL_FIELDS = [
    "pres", "tmpc", "dwpc", "cape", "cin", "lcl_pres", "lcl_hght", "lfc_pres", "lfc_hght", "el_pres", "el_hght",
    "mpl_pres", "mpl_hght", "cape_0c", "cape_3km", "cape_6km", "li_500", "li_300", "li_max", "li_max_pres",
    "cap_strength", "cap_pres", "min_buoyancy", "min_buoyancy_pres", "p_0c", "p_m10c", "p_m20c", "p_m30c",
    "hght_0c", "hght_m10c", "hght_m20c", "hght_m30c", "cape_m10c", "cape_m20c", "cape_m30c",
    "pressure_trace", "temperature_trace"]
SCALARS = [
    "eff_inflow_bottom", "eff_inflow_top", "srh_0_1km", "srh_0_3km", "effective_srh", "effective_bulk_shear",
    "k_index", "total_totals", "vertical_totals", "cross_totals", "precip_water", "convective_temperature",
    "max_temperature", "lapse_0_3km", "lapse_3_6km", "lapse_700_500", "lapse_850_500", "freezing_level",
    "wet_bulb_zero", "stp_fixed", "stp_cin", "scp", "ship", "tehi", "tts", "vtp_mod", "ehi_0_1km", "ehi_0_3km",
    "thetae_diff", "mean_mixratio", "mean_rh", "mean_rh_700_500", "critical_angle",
    "srh_0_1km_positive", "srh_0_1km_negative", "srh_0_3km_positive", "srh_0_3km_negative"]
ENTRAINING = [f"{p}_{k}" for p in ("sb", "ml", "mu") for k in ("ecape", "ncape", "ecape_cape", "ecape_cin")]
PAIRS = ["right_mover", "left_mover", "corfidi_upshear", "corfidi_downshear", "shear_0_1km", "shear_0_3km",
         "shear_0_6km", "shear_0_8km", "mean_wind_0_6km", "wind_1km", "wind_6km"]


def analyze(s, **kw):
    u, v = F.uv(s)
    return _wrf._analyze_sounding(s["pres"], s["hght"], s["tmpc"], s["dwpc"], u, v, **kw)


@pytest.fixture(scope="module")
def ours():
    return {name: analyze(s) for name, s in F.SOUNDINGS.items()}


# ---------------------------------------------------------------- the hook


def test_result_has_every_field(ours):
    r = ours["supercell"]
    assert set(r) == set(SCALARS + ENTRAINING + PAIRS + ["sb_parcel", "ml_parcel", "mu_parcel", "dcape"])
    for p in ("sb_parcel", "ml_parcel", "mu_parcel"):
        assert set(r[p]) == set(PARCEL_FIELDS)
        tr = r[p]["pressure_trace"]
        assert isinstance(tr, np.ndarray) and tr.dtype == np.float64
        assert tr.shape == r[p]["temperature_trace"].shape
    assert set(r["dcape"]) == {"dcape", "pressure_trace", "temperature_trace"}
    for k in SCALARS + ENTRAINING:
        assert isinstance(r[k], float), k
    for k in PAIRS:
        assert isinstance(r[k], tuple) and len(r[k]) == 2, k
    assert all(math.isnan(r[k]) for k in ENTRAINING)


def test_absent_values_are_nan(ours):
    r = ours["winter"]  # no positive area anywhere
    assert r["sb_parcel"]["cape"] == 0.0
    assert math.isnan(r["sb_parcel"]["lfc_pres"])
    for k in ("eff_inflow_bottom", "eff_inflow_top", "effective_srh", "effective_bulk_shear", "stp_cin", "scp"):
        assert math.isnan(r[k]), k
    # Composites that read an absent effective layer fall back to 0.
    assert r["vtp_mod"] == 0.0


def test_omega_is_optional_and_checked():
    s = F.SUPERCELL
    u, v = F.uv(s)
    a = _wrf._analyze_sounding(s["pres"], s["hght"], s["tmpc"], s["dwpc"], u, v, omeg=np.zeros(len(u)))
    b = _wrf._analyze_sounding(s["pres"], s["hght"], s["tmpc"], s["dwpc"], u, v, None)
    assert a["sb_parcel"]["cape"] == b["sb_parcel"]["cape"]
    with pytest.raises(ValueError) as e:
        _wrf._analyze_sounding(s["pres"], s["hght"], s["tmpc"], s["dwpc"], u, v, omeg=[1.0])
    assert str(e.value) == "invalid array length: omeg array must match pres length"


LEN = "invalid array length: "


@pytest.mark.parametrize("change, message", [
    (dict(pres=[1000.0], hght=[0.0], tmpc=[20.0], dwpc=[10.0], u=[0.0], v=[0.0]),
     LEN + "pressure array must have at least 2 levels"),
    # The wind components are checked before the rest.
    (dict(pres=[1000.0]), LEN + "u and v arrays must match pres length"),
    (dict(hght=[0.0, 1.0]), LEN + "pres, hght, tmpc, and dwpc arrays must all have the same length"),
    (dict(u=[1.0, 2.0]), LEN + "u and v arrays must match pres length"),
    (dict(pres=[100.0, 90.0, 80.0]), "all pressure values are below 100 hPa"),
    (dict(tmpc=[-9999.0, float("nan"), -9999.0]), "no valid temperature data found"),
    (dict(pres=[1000.0, 9.97e36, 800.0]), None),  # NetCDF fill value
    (dict(pres=[1000.0, 0.0, 800.0]), "pressure value 0 hPa is outside (0, 1200] hPa"),
    (dict(pres=[1500.0, 900.0, 800.0]), "pressure value 1500 hPa is outside (0, 1200] hPa"),
])
def test_profile_errors_raise_value_error(change, message):
    a = dict(pres=[1000.0, 900.0, 800.0], hght=[0.0, 900.0, 1900.0], tmpc=[20.0, 12.0, 5.0],
             dwpc=[10.0, 5.0, 0.0], u=[0.0, 5.0, 10.0], v=[5.0, 5.0, 5.0])
    a.update(change)
    with pytest.raises(ValueError) as e:
        _wrf._analyze_sounding(a["pres"], a["hght"], a["tmpc"], a["dwpc"], a["u"], a["v"])
    if message is None:
        assert str(e.value).startswith("pressure value 99699") and str(e.value).endswith(
            " hPa is outside (0, 1200] hPa")
    else:
        assert str(e.value) == message


def test_argument_types():
    with pytest.raises(ValueError, match="argument 'tmpc' must be one-dimensional"):
        _wrf._analyze_sounding([1000, 900], [0, 900], [[1, 2]], [1, 2], [0, 0], [0, 0])
    with pytest.raises(TypeError, match="argument 'pres_hpa' must be a sequence of float, not None"):
        _wrf._analyze_sounding(None, [0, 900], [1, 2], [1, 2], [0, 0], [0, 0])
    with pytest.raises(TypeError):
        _wrf._analyze_sounding([1000, 900], [0, 900], [1, 2], [1, 2], [0, 0])


@pytest.mark.parametrize("name, change", [
    ("no dewpoints", lambda s: s["dwpc"].fill(F.MISSING)),
    ("500 kt wind", lambda s: s["wspd"].__setitem__(8, 500.0)),
    ("unsorted, duplicate", lambda s: s["pres"].__setitem__(slice(None), s["pres"][[0, 2, 1, 3, 3] +
                                                                                   list(range(5, 21))])),
    ("two levels", lambda s: s["tmpc"].__setitem__(slice(2, None), F.MISSING)),
])
def test_degenerate_profiles_give_numbers_or_nan(name, change):
    s = {k: v.copy() for k, v in F.SUPERCELL.items()}
    change(s)
    r = analyze(s)
    for k in SCALARS:
        assert isinstance(r[k], float) and not math.isinf(r[k]), (name, k)
    assert len(r["sb_parcel"]["pressure_trace"]) <= 2 + len(s["pres"])


# ---------------------------------------------------------------- peers


@pytest.fixture(scope="module")
def sharptab():
    try:
        import sharppy.sharptab as st  # noqa: F401
        from sharppy.sharptab import interp, params, profile, utils, winds
    except Exception as e:  # its sharptab needs only numpy, but may fail on a new one
        pytest.skip(f"SHARPpy's sharptab cannot be imported: {e}")
    return dict(interp=interp, params=params, profile=profile, utils=utils, winds=winds)


@pytest.fixture(scope="module")
def peer_profiles(sharptab):
    out = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, s in F.SOUNDINGS.items():
            out[name] = sharptab["profile"].create_profile(
                profile="convective", pres=s["pres"], hght=s["hght"], tmpc=s["tmpc"], dwpc=s["dwpc"],
                wdir=s["wdir"], wspd=s["wspd"], missing=F.MISSING, strictQC=False,
                date=datetime.datetime(2024, 5, 20, 0))
    return out


def num(x):
    if np.ma.is_masked(x):
        return math.nan
    try:
        return float(x)
    except (TypeError, ValueError):
        return math.nan


def check(got, want, rtol, atol, what):
    got, want = num(got), num(want)
    if math.isnan(want) or math.isnan(got):
        assert math.isnan(want) and math.isnan(got), f"{what}: ours {got}, peer {want}"
        return
    assert abs(got - want) <= atol + rtol * abs(want), f"{what}: ours {got}, peer {want}"


# Parcel fields lifted the same way as SHARPpy's parcelx: same formulas, same
# levels. Relative 1e-5 covers the last digits of its secant iterations.
LIFTED = [("cape", "bplus"), ("cin", "bminus"), ("lcl_pres", "lclpres"), ("lcl_hght", "lclhght"),
          ("lfc_pres", "lfcpres"), ("lfc_hght", "lfchght"), ("el_pres", "elpres"), ("el_hght", "elhght"),
          ("mpl_pres", "mplpres"), ("mpl_hght", "mplhght"), ("cape_0c", "bfzl"), ("cape_3km", "b3km"),
          ("cape_6km", "b6km"), ("li_500", "li5"), ("li_300", "li3"), ("li_max", "limax"),
          ("li_max_pres", "limaxpres"), ("p_0c", "p0c"), ("p_m10c", "pm10c"), ("p_m20c", "pm20c"),
          ("p_m30c", "pm30c"), ("hght_0c", "hght0c"), ("cape_m10c", "wm10c"), ("cape_m20c", "wm20c"),
          ("cape_m30c", "wm30c")]


@pytest.mark.parametrize("name", list(F.SOUNDINGS))
@pytest.mark.parametrize("parcel", ["sb_parcel", "mu_parcel", "ml_parcel"])
def test_parcels_match_sharppy(name, parcel, ours, peer_profiles, sharptab):
    r, prof = ours[name][parcel], peer_profiles[name]
    if parcel == "ml_parcel":
        # Mixed-layer start: we average 1-hPa samples of theta and mixing
        # ratio equally, SHARPpy averages the observed levels weighted by
        # pressure; across a low inversion that moves the start by ~0.5 C.
        check(r["tmpc"], prof.mlpcl.tmpc, 0, 0.5, "ml start T")
        check(r["dwpc"], prof.mlpcl.dwpc, 0, 0.6, "ml start Td")
        # The lift itself is compared from our own start.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            peer = sharptab["params"].parcelx(prof, flag=5, pres=r["pres"], tmpc=r["tmpc"], dwpc=r["dwpc"])
    else:
        peer = prof.sfcpcl if parcel == "sb_parcel" else prof.mupcl
        for k in ("pres", "tmpc", "dwpc"):
            check(r[k], getattr(peer, k), 0, 1e-9, f"{parcel}.{k}")
    for k, pk in LIFTED:
        check(r[k], getattr(peer, pk), 1e-5, 1e-6, f"{name} {parcel}.{k}")


# (what, ours, peer, rtol, atol, why the tolerance)
def _sfc(prof):
    return prof.pres[prof.sfc]


def _p_agl(st, prof, z):
    return st["interp"].pres(prof, st["interp"].to_msl(prof, z))


def _agl_of_p(st, prof, p):
    return st["interp"].to_agl(prof, st["interp"].hght(prof, p))


SHARPPY_TABLE = [
    ("dcape", lambda r: r["dcape"]["dcape"], lambda st, p, r: p.dcape, 1e-3, 0.01,
     "SHARPpy's DCAPE integrates with g = 9.8, we use 9.80665 (measured 0.07-0.09 %)"),
    ("eff_inflow_bottom", lambda r: r["eff_inflow_bottom"], lambda st, p, r: p.ebottom, 0, 1e-9, "same search"),
    ("eff_inflow_top", lambda r: r["eff_inflow_top"], lambda st, p, r: p.etop, 0, 1e-9, "same search"),
    ("right_mover.u", lambda r: r["right_mover"][0],
     lambda st, p, r: st["winds"].non_parcel_bunkers_motion(p)[0], 1e-9, 1e-9, "same formula"),
    ("right_mover.v", lambda r: r["right_mover"][1],
     lambda st, p, r: st["winds"].non_parcel_bunkers_motion(p)[1], 1e-9, 1e-9, "same formula"),
    ("left_mover.u", lambda r: r["left_mover"][0],
     lambda st, p, r: st["winds"].non_parcel_bunkers_motion(p)[2], 1e-9, 1e-9, "same formula"),
    ("srh_0_1km", lambda r: r["srh_0_1km"],
     lambda st, p, r: st["winds"].helicity(p, 0, 1000, stu=r["right_mover"][0], stv=r["right_mover"][1])[0],
     1e-9, 1e-9, "same points"),
    ("srh_0_3km", lambda r: r["srh_0_3km"],
     lambda st, p, r: st["winds"].helicity(p, 0, 3000, stu=r["right_mover"][0], stv=r["right_mover"][1])[0],
     1e-9, 1e-9, "same points"),
    ("effective_srh", lambda r: r["effective_srh"],
     lambda st, p, r: st["winds"].helicity(p, _agl_of_p(st, p, r["eff_inflow_bottom"]),
                                           _agl_of_p(st, p, r["eff_inflow_top"]), stu=r["right_mover"][0],
                                           stv=r["right_mover"][1])[0] if st["utils"].QC(p.ebottom) else np.nan,
     1e-9, 1e-9, "same points"),
    ("effective_bulk_shear", lambda r: r["effective_bulk_shear"],
     lambda st, p, r: st["utils"].mag(*p.ebwd) * KT if st["utils"].QC(p.ebwd[0]) else np.nan, 1e-9, 1e-9,
     "base to half the MU EL height, as SHARPpy defines it"),
    *[(f"{k}.{c}", (lambda k, i: lambda r: r[k][i])(k, i),
       (lambda z, i: lambda st, p, r: st["winds"].wind_shear(p, pbot=_sfc(p), ptop=_p_agl(st, p, z))[i])(z, i),
       1e-9, 1e-9, "same interpolation")
      for k, z in (("shear_0_1km", 1000), ("shear_0_3km", 3000), ("shear_0_6km", 6000), ("shear_0_8km", 8000))
      for i, c in ((0, "u"), (1, "v"))],
    ("mean_wind_0_6km.u", lambda r: r["mean_wind_0_6km"][0],
     lambda st, p, r: st["winds"].mean_wind(p, pbot=_sfc(p), ptop=_p_agl(st, p, 6000))[0], 1e-9, 1e-9, "same"),
    ("corfidi_upshear.u", lambda r: r["corfidi_upshear"][0], lambda st, p, r: st["winds"].corfidi_mcs_motion(p)[0],
     5e-3, 0.05, "SHARPpy's cloud-layer mean starts at its own 850 hPa sample grid (measured 0.14-0.25 %)"),
    ("corfidi_downshear.v", lambda r: r["corfidi_downshear"][1],
     lambda st, p, r: st["winds"].corfidi_mcs_motion(p)[3], 5e-3, 0.05, "as above"),
    ("critical_angle", lambda r: r["critical_angle"],
     lambda st, p, r: st["winds"].critical_angle(p, stu=r["right_mover"][0], stv=r["right_mover"][1]), 1e-9, 1e-9,
     "same formula"),
    ("k_index", lambda r: r["k_index"], lambda st, p, r: st["params"].k_index(p), 1e-12, 1e-12, "same"),
    ("total_totals", lambda r: r["total_totals"], lambda st, p, r: st["params"].t_totals(p), 1e-12, 1e-12, "same"),
    ("vertical_totals", lambda r: r["vertical_totals"], lambda st, p, r: st["params"].v_totals(p), 1e-12, 1e-12,
     "same"),
    ("cross_totals", lambda r: r["cross_totals"], lambda st, p, r: st["params"].c_totals(p), 1e-12, 1e-12, "same"),
    ("precip_water", lambda r: r["precip_water"], lambda st, p, r: st["params"].precip_water(p), 5e-3, 1e-4,
     "SHARPpy's mixing ratio carries the enhancement factor, ours not (measured 0.15-0.37 %)"),
    ("max_temperature", lambda r: r["max_temperature"], lambda st, p, r: st["params"].max_temp(p), 1e-9, 1e-9,
     "same"),
    *[(k, (lambda k: lambda r: r[k])(k), (lambda a, b, f: lambda st, p, r: st["params"].lapse_rate(p, a, b, pres=f))
       (a, b, f), 1e-3, 1e-4,
       "virtual temperatures: SHARPpy's with the enhancement factor (measured up to 0.065 %)")
      for k, (a, b, f) in {"lapse_0_3km": (0, 3000, False), "lapse_3_6km": (3000, 6000, False),
                           "lapse_700_500": (700, 500, True), "lapse_850_500": (850, 500, True)}.items()],
    ("freezing_level", lambda r: r["freezing_level"],
     lambda st, p, r: _agl_of_p(st, p, st["params"].temp_lvl(p, 0)), 1e-9, 1e-6, "same"),
    ("wet_bulb_zero", lambda r: r["wet_bulb_zero"],
     lambda st, p, r: _agl_of_p(st, p, st["params"].temp_lvl(p, 0, wetbulb=True)), 0, 30.0,
     "our wet bulb solves the Bolton theta-e, SHARPpy's lifts along its Wobus adiabat (measured up to 15 m)"),
    ("mean_mixratio", lambda r: r["mean_mixratio"], lambda st, p, r: st["params"].mean_mixratio(p), 6e-3, 1e-4,
     "plain mean without the enhancement factor against SHARPpy's weighted one (measured 0.2-0.46 %)"),
    ("mean_rh", lambda r: r["mean_rh"], lambda st, p, r: st["params"].mean_relh(p), 3e-3, 1e-3,
     "ratio of vapour pressures against SHARPpy's ratio of mixing ratios (measured up to 0.13 %)"),
    ("mean_rh_700_500", lambda r: r["mean_rh_700_500"], lambda st, p, r: st["params"].mean_relh(p, 700, 500),
     3e-3, 1e-3, "as above"),
    ("ship", lambda r: r["ship"], lambda st, p, r: p.ship if r["freezing_level"] == r["freezing_level"] else np.nan,
     1e-3, 1e-4, "lapse rate from our virtual temperatures (measured up to 0.03 %); without a freezing level "
     "SHIP is absent here, SHARPpy gives 0"),
    ("stp_fixed", lambda r: r["stp_fixed"],
     lambda st, p, r: st["params"].stp_fixed(r["sb_parcel"]["cape"], r["sb_parcel"]["lcl_hght"], r["srh_0_1km"],
                                            st["utils"].mag(*r["shear_0_6km"]) * KT), 1e-9, 1e-9, "same formula"),
    ("stp_cin", lambda r: r["stp_cin"],
     lambda st, p, r: st["params"].stp_cin(r["ml_parcel"]["cape"], r["effective_srh"], r["effective_bulk_shear"],
                                          r["ml_parcel"]["lcl_hght"], r["ml_parcel"]["cin"]), 1e-9, 1e-9,
     "same formula"),
    ("scp", lambda r: r["scp"],
     lambda st, p, r: st["params"].scp(r["mu_parcel"]["cape"], r["effective_srh"], r["effective_bulk_shear"]),
     1e-9, 1e-9, "same formula"),
]


@pytest.mark.parametrize("name", list(F.SOUNDINGS))
def test_parameters_match_sharppy(name, ours, peer_profiles, sharptab):
    r, prof = ours[name], peer_profiles[name]
    failures = []
    for what, mine, peer, rtol, atol, _why in SHARPPY_TABLE:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            want = peer(sharptab, prof, r)
        try:
            check(mine(r), want, rtol, atol, what)
        except AssertionError as e:
            failures.append(str(e))
    assert not failures, failures


# Where SHARPpy follows another convention: MetPy or a hand computation.
@pytest.mark.parametrize("name", list(F.SOUNDINGS))
def test_parameters_match_metpy(name, ours):
    mpcalc = pytest.importorskip("metpy.calc", reason="MetPy is not installed")
    from metpy.units import units
    s, r = F.SOUNDINGS[name], ours[name]
    ok = (s["tmpc"] != F.MISSING) & (s["dwpc"] != F.MISSING)
    p = s["pres"][ok] * units.hPa
    t = s["tmpc"][ok] * units.degC
    td = s["dwpc"][ok] * units.degC
    # Convective temperature: SHARPpy iterates a parcel; ours is the
    # convective condensation level of the lowest 100 hPa mean mixing ratio
    # brought down dry, as MetPy's ccl. Our 1-hPa search: ~0.05 C.
    ct = mpcalc.ccl(p, t, td, mixed_layer_depth=100 * units.hPa)[2].to("degC").m
    assert r["convective_temperature"] == pytest.approx(ct, abs=0.1)
    # Precipitable water, both without the enhancement factor; MetPy
    # integrates between the levels, we every hPa (measured up to 0.5 % with
    # the missing levels).
    pw = mpcalc.precipitable_water(p, td, bottom=p[0], top=400 * units.hPa).to("inch").m
    assert r["precip_water"] == pytest.approx(pw, rel=6e-3)
    # theta-e difference of the lowest 3 km (SHARPpy's TEI spans 400 hPa).
    # MetPy's theta-e is Bolton's too, with its own constants (measured < 1 %).
    te = mpcalc.equivalent_potential_temperature(p, t, td).m
    z = s["hght"][ok]
    low = z <= z[0] + 3000
    i_min, i_max = np.argmin(te[low]), np.argmax(te[low])
    want = te[low][i_max] - te[low][i_min] if p.m[low][i_min] < p.m[low][i_max] else 0.0
    assert r["thetae_diff"] == pytest.approx(want, rel=0.015, abs=1e-9)


def test_composites_by_hand(ours):
    r = ours["supercell"]
    ml, sb = r["ml_parcel"], r["sb_parcel"]
    shear06 = math.hypot(*r["shear_0_6km"]) * KT
    assert r["ehi_0_1km"] == pytest.approx(sb["cape"] * r["srh_0_1km"] / 160000)
    assert r["ehi_0_3km"] == pytest.approx(sb["cape"] * r["srh_0_3km"] / 160000)
    st = 0 if shear06 < 12.5 else 1.5 if shear06 > 30 else shear06 / 20
    c3 = ml["cape_3km"]
    b = 1.5 if c3 > 300 else c3 / 200
    assert r["tehi"] == pytest.approx(max(0, ml["cape"] * r["srh_0_1km"] / 160000 *
                                          (1 if ml["cape"] > 1500 and b <= 1 else b) * st))
    m = 1 if ml["cape"] < 2000 else 1.5 if ml["cape"] > 3000 else ml["cape"] / 2000
    assert r["tts"] == pytest.approx(max(0, m * min(c3, 150) * r["srh_0_1km"] / 6500 * st))
    ebwd = r["effective_bulk_shear"]
    lr = r["lapse_700_500"]
    vtp = ((2 if ml["cape_3km"] >= 100 else ml["cape_3km"] / 50) *
           (1 if ml["cin"] >= -50 else 0 if ml["cin"] <= -200 else (ml["cin"] + 200) / 150) *
           (2 if lr >= 8.5 else 0 if lr <= 4.5 else (lr - 4.5) / 2) * r["effective_srh"] / 250 * ml["cape"] / 1700 *
           (1.5 if ebwd >= 45 else 0 if ebwd <= 20 else ebwd / 30) *
           (1 if ml["lcl_hght"] <= 750 else 0 if ml["lcl_hght"] >= 1750 else (1750 - ml["lcl_hght"]) / 750))
    assert r["vtp_mod"] == pytest.approx(vtp)
    # wind_1km: direction/speed of the 1 km wind.
    d, spd = r["wind_1km"]
    assert 0 <= d < 360 and spd > 0
