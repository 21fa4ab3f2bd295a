"""getvar from Python: option parsing, dispatch, shapes, units and the lake correction."""

import math

import netCDF4
import numpy as np
import pytest

import wrf._wrf as w
from cdf import ClassicWriter, shared_file, tiny_wrf_vars

NY, NX = 4, 5


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    """A small classic file with T, P, PB, PH, PHB, QVAPOR, U, V, W, surface fields and COSALPHA."""
    rng = np.random.default_rng(3)
    nt, nz = 3, 3
    dims, variables = tiny_wrf_vars(nt=nt, nz=nz, ny=NY, nx=NX)
    dims += [("bottom_top_stag", nz + 1), ("west_east_stag", NX + 1), ("south_north_stag", NY + 1)]
    m3 = ["Time", "bottom_top", "south_north", "west_east"]
    m2 = ["Time", "south_north", "west_east"]
    p = np.broadcast_to(np.array([95000.0, 85000.0, 70000.0])[None, :, None, None], (nt, nz, NY, NX))
    variables += [
        ("P", m3, "f4", (rng.normal(size=(nt, nz, NY, NX)) * 10).astype("f4")),
        ("PB", m3, "f4", p.astype("f4")),
        ("PH", ["Time", "bottom_top_stag", "south_north", "west_east"], "f4", np.zeros((nt, nz + 1, NY, NX), "f4")),
        ("PHB", ["Time", "bottom_top_stag", "south_north", "west_east"], "f4",
         np.broadcast_to(np.arange(nz + 1)[None, :, None, None] * 9810.0, (nt, nz + 1, NY, NX)).astype("f4")),
        ("QVAPOR", m3, "f4", rng.uniform(0.001, 0.015, size=(nt, nz, NY, NX)).astype("f4")),
        ("U", ["Time", "bottom_top", "south_north", "west_east_stag"], "f4",
         rng.normal(size=(nt, nz, NY, NX + 1)).astype("f4")),
        ("V", ["Time", "bottom_top", "south_north_stag", "west_east"], "f4",
         rng.normal(size=(nt, nz, NY + 1, NX)).astype("f4")),
        ("W", ["Time", "bottom_top_stag", "south_north", "west_east"], "f4",
         rng.normal(size=(nt, nz + 1, NY, NX)).astype("f4")),
        ("T2", m2, "f4", (290 + rng.normal(size=(nt, NY, NX))).astype("f4")),
        ("SST", m2, "f4", np.full((nt, NY, NX), 300.0, "f4")),
        ("PSFC", m2, "f4", np.full((nt, NY, NX), 100000.0, "f4")),
        ("HGT", m2, "f4", np.zeros((nt, NY, NX), "f4")),
        ("LU_INDEX", m2, "f4", np.ones((nt, NY, NX), "f4")),
        ("U10", m2, "f4", np.full((nt, NY, NX), 3.0, "f4")),
        ("V10", m2, "f4", np.full((nt, NY, NX), -4.0, "f4")),
        ("COSALPHA", m2, "f4", np.ones((nt, NY, NX), "f4")),
        ("SINALPHA", m2, "f4", np.zeros((nt, NY, NX), "f4")),
        ("XLAT", m2, "f4", np.full((nt, NY, NX), 35.0, "f4")),
    ]
    path = tmp_path_factory.mktemp("getvar") / "small.nc"
    path.write_bytes(ClassicWriter(2).build(dims, variables, gattrs={"DX": np.float32(3000.0), "DY": np.float32(3000.0)}))
    return w.WrfFile(str(path)), {v[0]: v[3] for v in variables}


# ---- option parsing ----

def _grid(k=2, ny=NY, nx=NX):
    return np.arange(k * ny * nx, dtype="f8").reshape(k, ny, nx)


GENERAL = (f"storm_motion must be a scalar (u, v), a pair of 2D arrays with shape ({NY}, {NX}), "
           f"or a stacked array with shape (2, {NY}, {NX})")
METHOD = ("storm_motion_method must be one of 'pressure_weighted', 'weighted', 'non_pressure_weighted', "
          "'unweighted', or 'classic'")
TYPE = "storm_motion_type must be one of 'bunkers_rm', 'bunkers_lm', or 'mean_wind'"

ACCEPTED = [
    {"storm_motion": (10, 5)},
    {"storm_motion": (10.5, np.float32(5))},
    {"storm_motion": _grid()},
    {"storm_motion": (_grid()[0], _grid()[1])},
    {"storm_motion": _grid().tolist()},
    {"storm_motion": [_grid()[0].tolist(), _grid()[1]]},
    {"storm_motion_method": " Non-Pressure-Weighted "},
    {"storm_motion_method": "classic"},
    {"storm_motion_method": "WEIGHTED"},
    {"storm_motion_type": "Right Moving"},
    {"storm_motion_type": "right-moving"},
    {"storm_motion_type": "MW"},
    {"storm_motion_type": " bunkers left "},
    {"top_m": 3000, "bottom_m": 0.5, "depth_m": np.float32(1.0), "lake_interp": 0},
    {"use_virtual": np.bool_(True), "pseudoadiabatic": False, "ecape_strict": None},
    {"parcel_type": "Mixed-Layer", "layer_type": "whatever"},  # layer_type is judged by the diagnostics
]

REJECTED = [
    ({"storm_motion": [10, 5]}, ValueError, GENERAL),
    ({"storm_motion": np.array([10.0, 5.0])}, ValueError, GENERAL),
    ({"storm_motion": (1, 2, 3)}, ValueError, GENERAL),
    ({"storm_motion": "rm"}, ValueError, GENERAL),
    ({"storm_motion": _grid(3)}, ValueError, GENERAL),
    ({"storm_motion": (_grid()[0], _grid()[1], _grid()[1])}, ValueError, GENERAL),
    ({"storm_motion": [[["a"] * NX] * NY] * 2}, ValueError, GENERAL),
    ({"storm_motion": _grid(2, NY - 1)}, ValueError, f"storm_motion[0] has shape ({NY - 1}, ...), expected ({NY}, {NX})"),
    ({"storm_motion": (_grid()[0], _grid(1, NY - 1)[0])}, ValueError,
     f"storm_motion[1] has shape ({NY - 1}, ...), expected ({NY}, {NX})"),
    ({"storm_motion": [_grid()[0].tolist(), _grid()[1].tolist()[:2] + [[1.0] * (NX + 1)] + _grid()[1].tolist()[3:]]},
     ValueError, f"storm_motion[1] row 2 has length {NX + 1}, expected {NX}"),
    ({"storm_motion_method": "pressure weighted"}, ValueError, METHOD),
    ({"storm_motion_method": ""}, ValueError, METHOD),
    ({"storm_motion_type": "bunkers"}, ValueError, TYPE),
    ({"storm_motion_type": "bad"}, ValueError, TYPE),
    ({"use_virtual": 1}, TypeError, "argument 'use_virtual' must be bool, not int"),
    ({"top_m": "3000"}, TypeError, "argument 'top_m' must be float, not str"),
    ({"units": 5}, TypeError, "argument 'units' must be str, not int"),
    ({"layer_type": b"eff"}, TypeError, "argument 'layer_type' must be str, not bytes"),
]


@pytest.mark.parametrize("opts", ACCEPTED)
def test_options_accepted(small, opts):
    f, _ = small
    assert w.getvar(f, "slp", 0, **opts).shape == (NY, NX)


@pytest.mark.parametrize("opts,exc,msg", REJECTED)
def test_options_rejected_even_for_variables_that_ignore_them(small, opts, exc, msg):
    f, _ = small
    for call in (lambda: w.getvar(f, "slp", **opts), lambda: f.getvar_all_times("T2", **opts),
                 lambda: f.getvar("no_such_variable", **opts)):
        with pytest.raises(exc) as e:
            call()
        assert msg in str(e.value)


def test_first_option_failure_wins(small):
    f, _ = small
    with pytest.raises(ValueError, match="storm_motion must be"):
        w.getvar(f, "slp", storm_motion="x", storm_motion_method="bad", storm_motion_type="bad")
    with pytest.raises(ValueError, match="storm_motion_method must be"):
        w.getvar(f, "slp", storm_motion_method="bad", storm_motion_type="bad")


# ---- argument binding ----

def test_positional_keyword_and_method_forms_agree(small):
    f, _ = small
    a = w.getvar(f, "tc", 1)
    np.testing.assert_array_equal(a, w.getvar(wrffile=f, name="tc", timeidx=1))
    np.testing.assert_array_equal(a, f.getvar("tc", 1))
    np.testing.assert_array_equal(f.getvar("tc"), f.getvar("tc", timeidx=0))
    np.testing.assert_array_equal(f.getvar("tc", None), w.getvar(f, "tc", 0))


@pytest.mark.parametrize("call,exc,msg", [
    (lambda f: w.getvar(f, "tc", 2 ** 64), OverflowError, ""),
    (lambda f: w.getvar(f, "tc", 1.0), TypeError, "argument 'timeidx' must be int, not float"),
    (lambda f: w.getvar(f, 5), TypeError, "argument 'name' must be str, not int"),
    (lambda f: w.getvar("file.nc", "tc"), TypeError, "argument 'wrffile' must be WrfFile, not str"),
    (lambda f: w.getvar(f), TypeError, "name"),
    (lambda f: w.getvar(f, "tc", nope=1), TypeError, "nope"),
    (lambda f: f.getvar_all_times("tc", 0), TypeError, "argument 'units' must be str, not int"),
])
def test_argument_conversion_errors(small, call, exc, msg):
    f, _ = small
    with pytest.raises(exc) as e:
        call(f)
    assert msg in str(e.value)


# ---- dispatch ----

def test_time_index_range(small):
    f, _ = small
    with pytest.raises(RuntimeError) as e:
        w.getvar(f, "slp", 3)
    assert str(e.value) == "invalid parameter: timeidx 3 out of range (file has 3 times)"
    with pytest.raises(RuntimeError, match=r"^invalid parameter: timeidx 3 out of range"):
        w.getvar(f, "QVAPOR_RAW_NOT_THERE", 3)


@pytest.mark.parametrize("name,shape", [
    ("slp", (NY, NX)), ("SLP", (NY, NX)), ("mslp", (NY, NX)), ("tc", (3, NY, NX)), ("uvmet", (2, 3, NY, NX)),
    ("uvmet10", (2, NY, NX)), ("ua", (3, NY, NX)), ("terrain", (NY, NX)), ("LU_INDEX", (NY, NX)),
])
def test_shapes(small, name, shape):
    f, _ = small
    assert w.getvar(f, name, 0).shape == shape


def test_all_times_shapes_and_stacking(small):
    f, raw = small
    assert f.getvar_all_times("slp").shape == (3, NY, NX)
    assert f.getvar_all_times("tc").shape == (3, 3, NY, NX)
    uv = f.getvar_all_times("uvmet")
    assert uv.shape == (3, 2, 3, NY, NX)
    np.testing.assert_array_equal(uv[2], w.getvar(f, "uvmet", 2))
    np.testing.assert_array_equal(w.getvar_all_times(f, "T2"), raw["T2"].astype("f8"))


def test_raw_variables_units_and_description(small):
    f, raw = small
    np.testing.assert_array_equal(w.getvar(f, "SST", 0, units="degC"), raw["SST"][0].astype("f8") - 273.15)
    with pytest.raises(RuntimeError, match="^NetCDF error: type mismatch: variable `Times` has type char"):
        w.getvar(f, "Times")  # exists but is not numeric: says so instead of "unknown variable"
    np.testing.assert_array_equal(w.getvar(f, "psfc", 1), raw["PSFC"][1])  # upper-cased retry
    np.testing.assert_array_equal(w.getvar(f, "psfc", 1, units="hPa"), raw["PSFC"][1] / 100)
    with pytest.raises(RuntimeError) as e:
        w.getvar(f, "LU_INDEX", units="K")
    assert str(e.value) == ("unit conversion error: cannot convert raw variable 'LU_INDEX' to 'K': "
                            "source units are unknown")
    with pytest.raises(RuntimeError) as e:
        w.getvar(f, "nothing_here")
    assert str(e.value) == ("unknown variable: nothing_here (not in computed registry and not found as raw "
                            "variable in file)")
    with pytest.raises(RuntimeError, match="^unknown variable:  slp "):
        w.getvar(f, " slp")  # no trimming: falls through to the raw path


@pytest.mark.parametrize("name,units,expect", [
    ("t2", "degF", lambda raw: (raw["T2"][0].astype("f8") - 273.15) * 9 / 5 + 32),
    ("pres", "hPa", None),
    ("height", "km", None),
    ("mixing_ratio", "g/kg", lambda raw: raw["QVAPOR"][0].astype("f8") * 1000),
])
def test_registry_unit_conversion(small, name, units, expect):
    f, raw = small
    got = w.getvar(f, name, 0, units=units)
    if expect is not None:
        np.testing.assert_allclose(got, expect(raw), rtol=1e-12)
    assert got.dtype == np.float64


@pytest.mark.parametrize("name,units,msg", [
    ("t2", "m", "unit conversion error: cannot convert Kelvin to Meters"),
    ("t2", "", "unit conversion error: cannot convert Kelvin to Dimensionless"),
    ("t2", "deg C", "unit conversion error: unrecognized unit string: 'deg c'"),
])
def test_registry_unit_errors(small, name, units, msg):
    f, _ = small
    with pytest.raises(RuntimeError) as e:
        w.getvar(f, name, 0, units=units)
    assert str(e.value) == msg


def test_list_variables():
    rows = w.list_variables()
    assert len(rows) == 125
    assert rows[0] == ("pressure", "Full model pressure", "hPa")
    assert rows[114] == ("ecape", "Entraining CAPE from plumeline", "J/kg")
    assert rows[124] == ("lapse_rate", "Lapse rate (configurable bottom_m / top_m, use_virtual)", "degC/km")
    names = [r[0] for r in rows]
    assert len(set(names)) == 125 and all(n == n.lower() for n in names)


def test_rows_not_built_yet_say_so(small):
    f, _ = small
    for name in (r[0] for r in w.list_variables()):
        try:
            w.getvar(f, name, 0)
        except RuntimeError as e:
            msg = str(e)
            if msg.startswith("computation error: variable '"):
                assert msg.endswith("' is not available yet in this build")


# ---- lake correction ----

def _lake_file(tmp_path, lu, t2, dx=3000.0):
    ny, nx = lu.shape
    dims, variables = tiny_wrf_vars(nt=1, nz=1, ny=ny, nx=nx)
    m2 = ["Time", "south_north", "west_east"]
    variables += [("LU_INDEX", m2, "f4", lu[None].astype("f4")), ("T2", m2, "f4", t2[None].astype("f4")),
                  ("Q2", m2, "f4", (t2[None] / 1e5).astype("f4")), ("PSFC", m2, "f4", np.full((1, ny, nx), 1e5, "f4"))]
    p = tmp_path / "lake.nc"
    p.write_bytes(ClassicWriter(1).build(dims, variables, gattrs={"DX": np.float32(dx), "DY": np.float32(dx)}))
    return w.WrfFile(str(p))


def test_lake_threshold_components_and_ring_weights(tmp_path):
    # 9 km2 cells; lake_interp = 50 km2 -> threshold 5 columns.
    lu = np.full((9, 12), 2.0)
    lu[1:3, 1:3] = 21  # 4-column lake: replaced
    lu[6, 1] = lu[7, 2] = lu[6, 3] = lu[7, 4] = lu[6, 5] = 17  # 5 columns joined diagonally: kept
    lu[:, 9:] = 16  # large water body: kept
    t2 = np.arange(lu.size, dtype="f8").reshape(lu.shape) % 7 + 280
    t2[lu >= 16] = 300.0
    f = _lake_file(tmp_path, lu, t2)
    plain = f.getvar("t2")
    np.testing.assert_array_equal(plain, t2.astype("f4"))
    fixed = f.getvar("t2", lake_interp=50.0)
    kept = ~((lu == 21))
    np.testing.assert_array_equal(fixed[kept], plain[kept])
    assert np.all(fixed[lu == 21] != 300.0)
    # Column (1, 1): distance 1 from land; sources on its ring with weights 1 and 1/sqrt(2).
    src = t2.astype("f4").astype("f8")
    num = den = 0.0
    for dr in (-1, 0, 1):
        for dc in (-1, 0, 1):
            if (dr or dc) and lu[1 + dr, 1 + dc] != 21:
                wgt = 1 / math.hypot(dr, dc)
                num += wgt * src[1 + dr, 1 + dc]
                den += wgt
    assert fixed[1, 1] == pytest.approx(num / den, rel=1e-14)
    # 2-m derived rows follow the correction; 3-D rows never do.
    assert not np.array_equal(f.getvar("rh2m", lake_interp=50.0), f.getvar("rh2m"))
    np.testing.assert_array_equal(f.getvar("t2", lake_interp=0.0), plain)
    # A 4-column lake needs 5 columns of threshold: 36 km2 keeps it (threshold 4).
    np.testing.assert_array_equal(f.getvar("t2", lake_interp=36.0), plain)


def test_lake_two_cells_from_land_and_all_water(tmp_path):
    lu = np.full((5, 5), 2.0)
    lu[1:4, 1:4] = 17  # 9 columns; the centre is two cells from land
    t2 = np.full(lu.shape, 280.0)
    t2[0, :] = 290.0
    t2[:, 4] = 284.0
    f = _lake_file(tmp_path, lu, t2)
    fixed = f.getvar("t2", lake_interp=1000.0)
    ring = [(dr, dc) for dr in range(-2, 3) for dc in range(-2, 3) if max(abs(dr), abs(dc)) == 2]
    wts = {(dr, dc): 1 / math.hypot(dr, dc) for dr, dc in ring}
    expect = sum(wv * t2[2 + dr, 2 + dc] for (dr, dc), wv in wts.items()) / sum(wts.values())
    assert fixed[2, 2] == pytest.approx(expect, rel=1e-14)
    water = _lake_file(tmp_path, np.full((3, 3), 21.0), np.arange(9.0).reshape(3, 3) + 270)
    np.testing.assert_array_equal(water.getvar("t2", lake_interp=1e6), water.getvar("t2"))


# ---- real data ----

@pytest.mark.parametrize("name", ["slp", "tc", "uvmet"])
def test_katrina_all_times(name):
    f = w.WrfFile(shared_file("wrfout_katrina_classic.nc"))
    stacked = f.getvar_all_times(name)
    single = [f.getvar(name, t) for t in range(f.nt)]
    np.testing.assert_array_equal(stacked.reshape((f.nt,) + single[0].shape), np.stack(single))
