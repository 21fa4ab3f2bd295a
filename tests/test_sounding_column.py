"""Sounding columns: which grid points a selection takes, and that the column holds exactly
what getvar gives there (earth-relative winds, dewpoint capped at the temperature)."""

import math

import numpy as np
import pytest

import wrf._wrf as w
from wrf_sounding_files import (box_points, expected_column, getvar_fields, regular_latlon, rewrite, shortest,
                               write_small)

KEYS = ["pressure_hpa", "height_m_msl", "temperature_c", "dewpoint_c", "u_ms", "v_ms", "omega_pa_s"]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("sounding_column")
    small = write_small(d / "small.nc")
    out = {
        "small": small,
        "small_nc4": write_small(d / "small_nc4.nc", "nc4"),
        # XLAT 30.0 + 0.5 j, XLONG -100.0 + 0.5 i: exact in single precision, so ties are exact.
        "grid": regular_latlon(d / "grid.nc", small),
        # Longitudes 175 .. 179, -180 .. -174 across the antimeridian.
        "dateline": regular_latlon(d / "dateline.nc", small, lon0=175.0, step=1.0, wrap=True),
    }
    return out


def open_(files, name):
    return w.WrfFile(files[name])


def assert_column(col, expected):
    for k in KEYS:
        np.testing.assert_array_equal(col[k], expected[k], err_msg=k)


# ---- the column equals getvar ----

@pytest.mark.parametrize("name", ["small", "small_nc4"])
@pytest.mark.parametrize("how", ["ij", "latlon", "box2x2_mean", "box2x2_median", "box5_median", "box_all_mean"])
def test_column_is_getvar_at_the_selected_points(files, name, how):
    """Small selections read single columns from the file, large boxes go through getvar:
    both must give getvar's values bit for bit, classic and NetCDF-4 alike."""
    f = open_(files, name)
    t = 1
    lat, lon = f.getvar("XLAT", t), f.getvar("XLONG", t)
    fields = getvar_fields(w, f, t)
    if how == "ij":
        col, pts, median = w._sounding_column_ij(f, 3, 4, timeidx=t), [(3, 4)], False
    elif how == "latlon":
        col = w._sounding_column_latlon(f, float(lat[6, 7]) + 1e-4, float(lon[6, 7]) - 1e-4, t)
        pts, median = [(7, 6)], False
    else:
        # Boxes drawn around chosen grid points, half a cell beyond them.
        spans = {"box2x2_mean": (2, 3, 4, 5), "box2x2_median": (2, 3, 4, 5), "box5_median": (5, 5, 1, 5),
                 "box_all_mean": (0, 9, 0, 11)}[how]
        j0, j1, i0, i1 = spans
        sub_lat, sub_lon = lat[j0:j1 + 1, i0:i1 + 1], lon[j0:j1 + 1, i0:i1 + 1]
        south, north = sub_lat.min() - 1e-6, sub_lat.max() + 1e-6
        west, east = sub_lon.min() - 1e-6, sub_lon.max() + 1e-6
        median = "median" in how
        col = w._sounding_column_box(f, south, west, north, east, "median" if median else "mean", t)
        pts = box_points(f, south, west, north, east)
        if how != "box_all_mean":
            assert len(pts) == {"box2x2_mean": 4, "box2x2_median": 4, "box5_median": 5}[how]
    assert_column(col, expected_column(fields, pts, median))
    md = col["metadata"]
    assert md["point_count"] == len(pts)
    assert md["valid_time"] == f.times()[t]
    assert md["winds"] == "earth-relative (uvmet)"
    assert md["lat"] == pytest.approx(np.mean([lat[j, i] for i, j in pts]), abs=1e-9)


def test_winds_are_earth_relative_on_a_rotated_grid(files, tmp_path):
    """A grid rotated by 13 degrees (a CONUS Lambert grid at 80 W): the column's winds are the
    grid winds turned by 13 degrees, as uvmet gives them, not ua/va."""
    alpha = math.radians(13.0)
    path = rewrite(files["small"], tmp_path / "rot.nc",
                   change={"COSALPHA": lambda a: np.full_like(a, math.cos(alpha)),
                           "SINALPHA": lambda a: np.full_like(a, math.sin(alpha))})
    f = w.WrfFile(path)
    col = w._sounding_column_ij(f, 3, 4)
    ua, va = f.getvar("ua")[:, 4, 3], f.getvar("va")[:, 4, 3]
    turn = np.degrees(np.arctan2(col["v_ms"], col["u_ms"]) - np.arctan2(va, ua))
    np.testing.assert_allclose((turn + 180) % 360 - 180, 13.0, atol=1e-4)
    np.testing.assert_allclose(np.hypot(col["u_ms"], col["v_ms"]), np.hypot(ua, va), rtol=1e-7)  # f32 cos, sin


def test_file_without_rotation_keeps_grid_winds_and_says_so(files, tmp_path):
    path = rewrite(files["small"], tmp_path / "norot.nc", drop={"COSALPHA", "SINALPHA"})
    f = w.WrfFile(path)
    for col in (w._sounding_column_ij(f, 3, 4), w._sounding_column_box(f, -90, -180, 90, 180)):
        assert col["metadata"]["winds"] == "grid-relative (ua/va)"
    col = w._sounding_column_ij(f, 3, 4)
    np.testing.assert_array_equal(col["u_ms"], f.getvar("ua")[:, 4, 3])
    np.testing.assert_array_equal(col["v_ms"], f.getvar("va")[:, 4, 3])


def test_without_w_the_column_has_no_omega(files, tmp_path):
    f = w.WrfFile(rewrite(files["small"], tmp_path / "now.nc", drop={"W"}))
    for col in (w._sounding_column_ij(f, 3, 4), w._sounding_column_box(f, -90, -180, 90, 180)):
        assert col["omega_pa_s"].shape == (0,)
        assert col["pressure_hpa"].shape == (f.nz,)


def test_supersaturated_level_is_capped_not_rejected(files, tmp_path):
    """An updraft level with 40 g/kg of vapour: the dewpoint is above the temperature in the
    model; the sounding shows it at the temperature instead of failing."""
    def wet(q):
        q = q.copy()
        q[:, 2, 4, 3] = 0.04
        return q
    f = w.WrfFile(rewrite(files["small"], tmp_path / "wet.nc", change={"QVAPOR": wet}))
    td, tc = f.getvar("td")[:, 4, 3], f.getvar("temp", units="degC")[:, 4, 3]
    assert td[2] > tc[2] + 1.0
    col = w._sounding_column_ij(f, 3, 4)
    assert col["dewpoint_c"][2] == col["temperature_c"][2] == tc[2]
    np.testing.assert_array_equal(np.delete(col["dewpoint_c"], 2), np.delete(td, 2))


# ---- which points ----

@pytest.mark.parametrize("lat, lon, ij", [
    (31.0, -99.0, (2, 2)),        # on a grid point
    (31.0, -98.75, (2, 2)),       # halfway between i=2 and i=3: the earlier point
    (31.25, -98.75, (2, 2)),      # four-way tie: smallest j, then smallest i
    (31.25 + 1e-9, -98.75, (2, 3)),
    (80.0, 0.0, (11, 9)),         # far outside: still the nearest edge column
    (-20.0, -170.0, (0, 0)),
])
def test_nearest_point(files, lat, lon, ij):
    md = w._sounding_column_latlon(open_(files, "grid"), lat, lon)["metadata"]
    assert (md["grid_i"], md["grid_j"]) == ij
    assert md["selection"] == "nearest"
    assert md["point_count"] == 1
    # The grid point's own coordinates, not the requested ones.
    assert (md["lat"], md["lon"]) == (30.0 + 0.5 * ij[1], -100.0 + 0.5 * ij[0])


@pytest.mark.parametrize("lon, i", [(-179.9, 5), (179.9, 5), (179.4, 4), (-174.2, 11)])
def test_nearest_point_across_the_antimeridian(files, lon, i):
    """179.9 E is 0.1 degrees from 180 W, not 359.9."""
    md = w._sounding_column_latlon(open_(files, "dateline"), 34.0, lon)["metadata"]
    assert (md["grid_i"], md["grid_j"]) == (i, 4)


def test_box_bounds_in_either_order_select_the_same_points(files):
    f = open_(files, "grid")
    a = w._sounding_column_box(f, 31.0, -99.0, 32.0, -98.0)
    b = w._sounding_column_box(f, 32.0, -99.0, 31.0, -98.0)
    assert a["metadata"]["point_count"] == b["metadata"]["point_count"] == 9
    assert_column(a, b)
    assert a["metadata"]["box_half_height_deg"] == b["metadata"]["box_half_height_deg"] == 0.5


def test_box_across_the_antimeridian(files):
    """West 178, east -178: the points at 178, 179, -180, -179, -178; centred on the
    antimeridian with a half-width of 2 degrees, not near 0 with 178."""
    f = open_(files, "dateline")
    col = w._sounding_column_box(f, 31.0, 178.0, 32.0, -178.0)
    pts = box_points(f, 31.0, 178.0, 32.0, -178.0)
    assert sorted({i for i, _ in pts}) == [3, 4, 5, 6, 7] and len(pts) == 10
    md = col["metadata"]
    assert md["point_count"] == 10
    assert abs(abs(md["lon"]) - 180.0) < 1e-9
    assert md["box_half_width_deg"] == 2.0
    assert md["lat"] == 31.5
    assert_column(col, expected_column(getvar_fields(w, f, 0), pts))


def test_box_methods(files):
    f = open_(files, "grid")
    box = (31.0, -99.0, 32.5, -97.5)
    pts = box_points(f, *box)
    assert len(pts) == 16
    mean = w._sounding_column_box(f, *box)
    assert mean["metadata"]["selection"] == "MeanProfile"
    assert mean["metadata"]["grid_i"] is None and mean["metadata"]["grid_j"] is None
    for name in ("median", "median_profile"):
        assert w._sounding_column_box(f, *box, method=name)["metadata"]["selection"] == "MedianProfile"
    mucape = f.getvar("mucape")
    values = [mucape[j, i] for i, j in pts]
    best = pts[int(np.argmax(values))]
    for name in ("mu", "most_unstable", "most_unstable_column"):
        md = w._sounding_column_box(f, *box, method=name)["metadata"]
        assert md["selection"] == "MostUnstableColumn"
        assert (md["grid_i"], md["grid_j"]) == best
        assert md["point_count"] == 16
        assert (md["box_half_height_deg"], md["box_half_width_deg"]) == (0.75, 0.75)


# ---- errors ----

@pytest.mark.parametrize("call, exc, message", [
    (lambda f: w._sounding_column_ij(f, 12, 0), RuntimeError, "point i/j (12, 0) is outside grid nx=12, ny=10"),
    (lambda f: w._sounding_column_ij(f, 0, 10), RuntimeError, "point i/j (0, 10) is outside grid nx=12, ny=10"),
    # Between grid points, and wholly outside the domain.
    (lambda f: w._sounding_column_box(f, 30.1, -99.9, 30.4, -99.6), RuntimeError,
     "box selection did not include any grid points"),
    (lambda f: w._sounding_column_box(f, 50.0, 0.0, 60.0, 10.0, "mu"), RuntimeError,
     "box selection did not include any grid points"),
    (lambda f: w._sounding_column_box(f, 31, -99, 32, -98, "Mean"), ValueError, "unknown box sounding method `Mean`"),
    (lambda f: w._sounding_column_box(f, 31, -99, 32, -98, method=3), TypeError,
     "_sounding_column_box() argument 'method' must be str, not int"),
    (lambda f: w._sounding_column_ij(f, "1", 0), TypeError, "_sounding_column_ij() argument 'i' must be int, not str"),
    (lambda f: w._sounding_column_ij(f, 1, -1), OverflowError,
     "_sounding_column_ij() argument 'j' must be a non-negative int that fits in size_t"),
    (lambda f: w._sounding_column_latlon(f, None, 0), TypeError,
     "_sounding_column_latlon() argument 'lat' must be a real number, not NoneType"),
    (lambda f: w._sounding_column_ij("f.nc", 1, 1), TypeError,
     "_sounding_column_ij() argument 'wrffile' must be WrfFile, not str"),
    (lambda f: w._sounding_column_ij(f, 1, 1, timeidx=1.0), TypeError,
     "_sounding_column_ij() argument 'timeidx' must be int, not float"),
])
def test_selection_errors(files, call, exc, message):
    with pytest.raises(exc) as e:
        call(open_(files, "grid"))
    assert str(e.value) == message


def test_time_beyond_the_file_fails_like_getvar(files):
    f = open_(files, "grid")
    with pytest.raises(RuntimeError) as g:
        w.getvar(f, "pressure", 2)
    for call in (lambda: w._sounding_column_ij(f, 1, 1, 2), lambda: w._sounding_column_latlon(f, 31, -99, 2),
                 lambda: w._sounding_column_box(f, 31, -99, 32, -98, "mu", 2)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == str(g.value)


def test_edge_indices_accepted_and_default_time(files):
    f = open_(files, "grid")
    a = w._sounding_column_ij(f, 11, 9)
    b = w._sounding_column_ij(f, 11, 9, timeidx=None)
    c = w._sounding_column_ij(f, 11, 9, 0)
    assert a["metadata"]["valid_time"] == f.times()[0]
    assert_column(a, b)
    assert_column(a, c)


@pytest.mark.parametrize("var, level, make, message", [
    ("T", 3, lambda a, k: np.nan, "field `temperature_c` contains invalid data: non-finite value at index 3"),
    ("P", 4, None, "field `pressure_hpa` contains invalid data: value increased from {a} to {b} between levels 3 and 4"),
    ("PH", 5, None, "field `height_m_msl` contains invalid data: value decreased from {a} to {b} between levels 3 and 4"),
])
def test_invalid_columns_are_rejected(files, tmp_path, var, level, make, message):
    i, j = 3, 4

    def spoil(a):
        a = a.copy()
        if var == "T":
            a[:, level, j, i] = np.nan
        elif var == "P":
            a[:, level, j, i] += 20000.0  # level 4 above level 3 in pressure
        else:
            a[:, level, j, i] -= 20000.0  # geopotential dip: level 4 below level 3
        return a
    f = w.WrfFile(rewrite(files["small"], tmp_path / "bad.nc", change={var: spoil}))
    if var == "P":
        p = f.getvar("pressure")[:, j, i]
        message = message.format(a=shortest(p[3]), b=shortest(p[4]))
    elif var == "PH":
        z = f.getvar("height")[:, j, i]
        message = message.format(a=shortest(z[3]), b=shortest(z[4]))
    with pytest.raises(RuntimeError) as e:
        w._sounding_column_ij(f, i, j)
    assert str(e.value) == message
