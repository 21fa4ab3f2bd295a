"""The written sounding image and the sounding entry points: files, layout regions, the
atomic write, basemap and font discovery from the environment, and the parameters dict
against the tables the image shows."""

import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import wrf._wrf as w
from cdf import shared_file
from wrf_sounding_files import REPO, write_small

Image = pytest.importorskip("PIL.Image", reason="Pillow is needed to read the written PNGs")

TITLE_BAR, FRAME, PANEL, DEEP = (18, 22, 31), (58, 66, 82), (10, 14, 22), (7, 10, 16)
RED, ORANGE, BRIGHT_BASEMAP = (255, 86, 95), (255, 151, 79), (128, 143, 164)


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    return write_small(tmp_path_factory.mktemp("sounding_image") / "small.nc")


def read_png(path):
    with open(path, "rb") as fh:
        assert fh.read(8) == b"\x89PNG\r\n\x1a\n"
    img = Image.open(path)
    assert img.mode == "RGBA"
    return np.asarray(img)


def has_colour(region, rgb):
    return bool(np.all(region[..., :3] == rgb, axis=-1).any())


def check_layout(px, footprint):
    assert px.shape == (1800, 2400, 4)
    assert (px[..., 3] == 255).all()
    # Title bar: its colour with the title's ink centred on the image.
    assert (px[43, :, :3] == FRAME).all()
    bar = px[:43, :, :3]
    ink = np.nonzero(~np.all(bar == TITLE_BAR, axis=-1).all(axis=0))[0]
    assert len(ink) > 200
    assert abs((ink[0] + ink[-1]) / 2 - 1200) < 6
    # Locator and summary panels framed; the lower band's frame row and three panels.
    assert (px[44:604, 1176, :3] == FRAME).all() and (px[604:1164, 1679, :3] == FRAME).all()
    assert (px[1164, :, :3] == FRAME).all()
    for x in (12, 1132, 1752):
        assert tuple(px[1178, x, :3]) == PANEL
    assert tuple(px[1170, 5, :3]) == DEEP
    # The base image's Skew-T and hodograph stay: its separator column between them.
    assert tuple(px[300, 1680, :3]) == (50, 50, 70)
    # A point shows a marker only; a box its orange footprint as well.
    mapped = px[111:575, 1189:1667]
    assert has_colour(mapped, RED)
    assert has_colour(mapped, ORANGE) == footprint


@pytest.mark.parametrize("fmt", ["classic", "nc4"])
def test_the_three_renderers_write_the_final_image(synthetic_files, tmp_path, fmt):
    f = w.WrfFile(synthetic_files[fmt])
    lat, lon = f.getvar("XLAT", 0), f.getvar("XLONG", 0)
    calls = [
        ("ij", lambda out: w.render_sounding_ij(f, out, 24, 12, timeidx=1), False),
        ("latlon", lambda out: w.render_sounding_latlon(f, out, float(lat[20, 20]), float(lon[20, 20])), False),
        ("box", lambda out: w.render_sounding_box(f, out, float(lat[18, 18]), float(lon[18, 18]),
                                                  float(lat[22, 22]), float(lon[22, 22])), True),
    ]
    for name, call, footprint in calls:
        out = str(tmp_path / f"{name}.png")
        assert call(out) is None
        check_layout(read_png(out), footprint)


def test_katrina_images(shared_data, tmp_path):
    """A hurricane column from real output, classic and NetCDF-4: same image from both."""
    pngs = []
    for name in ("wrfout_katrina_classic.nc", "wrfout_katrina_nc4.nc"):
        f = w.WrfFile(shared_file(name))
        out = str(tmp_path / (name + ".png"))
        w.render_sounding_latlon(f, out, 22.0, -89.5, timeidx=0)
        px = read_png(out)
        check_layout(px, False)
        # The locator map near the Yucatan coast draws the shipped basemap's outlines.
        assert has_colour(px[111:575, 1189:1667], BRIGHT_BASEMAP)
        pngs.append(px)
        box = str(tmp_path / (name + ".box.png"))
        w.render_sounding_box(f, box, 23.5, -90.0, 24.5, -88.0, "median")
        check_layout(read_png(box), True)
    np.testing.assert_array_equal(pngs[0], pngs[1])


def test_call_forms_and_defaults(small, tmp_path):
    f = w.WrfFile(small)

    def render(call):
        out = tmp_path / "x.png"
        call(str(out))
        return out.read_bytes()

    a = render(lambda o: w.render_sounding_ij(f, o, 3, 4))
    assert render(lambda o: w.render_sounding_ij(f, o, 3, 4, timeidx=None)) == a
    assert render(lambda o: w.render_sounding_ij(wrffile=f, output=o, i=3, j=4, timeidx=0)) == a
    assert render(lambda o: w.render_sounding_ij(f, o, 3, 4, 1)) != a
    # NumPy integers, and a negative timeidx counting from the end as getvar's does.
    assert render(lambda o: w.render_sounding_ij(f, o, np.int64(3), np.int32(4), timeidx=np.int64(-f.nt))) == a
    box = (-90.0, -180.0, 90.0, 180.0)
    assert render(lambda o: w.render_sounding_box(f, o, *box)) == render(
        lambda o: w.render_sounding_box(f, o, *box, method="mean"))
    assert w.sounding_parameters_box(f, *box, method="mu")["metadata"]["selection"] == "MostUnstableColumn"


@pytest.mark.parametrize("call, exc, message", [
    (lambda f, o: w.render_sounding_box(f, o, 0, 0, 1, 1, method="Mean"), ValueError,
     "unknown box sounding method `Mean`"),
    (lambda f, o: w.render_sounding_box(f, o, 0, 0, 1, 1), RuntimeError, "box selection did not include any grid points"),
    (lambda f, o: w.render_sounding_ij(f, o, 12, 0), RuntimeError, "point i/j (12, 0) is outside grid nx=12, ny=10"),
    (lambda f, o: w.render_sounding_ij(f, 5, 1, 1), TypeError, "render_sounding_ij() argument 'output' must be str, not int"),
    (lambda f, o: w.render_sounding_latlon(f, o, "30", 1), TypeError,
     "render_sounding_latlon() argument 'lat' must be a real number, not str"),
    (lambda f, o: w.sounding_parameters_ij(f, 0, 10), RuntimeError, "point i/j (0, 10) is outside grid nx=12, ny=10"),
    (lambda f, o: w.sounding_parameters_box(f, 0, 0, 1, 1, "MU"), ValueError, "unknown box sounding method `MU`"),
    (lambda f, o: w.sounding_parameters_latlon(f, 30, -100, timeidx=-99), RuntimeError,
     "invalid parameter: timeidx -99 out of range (file has 2 times)"),
    (lambda f, o: w.sounding_parameters_ij(f, -1, 0), OverflowError,
     "sounding_parameters_ij() argument 'i' must be a non-negative int that fits in size_t"),
    (lambda f, o: w.render_sounding_ij(f, o, 1.0, 0), TypeError, "render_sounding_ij() argument 'i' must be int, not float"),
])
def test_entry_point_errors_write_nothing(small, tmp_path, call, exc, message):
    out = tmp_path / "never.png"
    with pytest.raises(exc) as e:
        call(w.WrfFile(small), str(out))
    assert str(e.value) == message
    assert not out.exists()


def test_signatures_and_registration():
    sigs = {
        "render_sounding_ij": "(wrffile, output, i, j, timeidx=None)",
        "render_sounding_latlon": "(wrffile, output, lat, lon, timeidx=None)",
        "render_sounding_box": '(wrffile, output, south, west, north, east, method="mean", timeidx=None)',
        "sounding_parameters_ij": "(wrffile, i, j, timeidx=None)",
        "sounding_parameters_latlon": "(wrffile, lat, lon, timeidx=None)",
        "sounding_parameters_box": '(wrffile, south, west, north, east, method="mean", timeidx=None)',
    }
    for name, sig in sigs.items():
        assert getattr(w, name).__text_signature__ == sig
    for name in ("render_sounding_ij", "render_sounding_latlon", "render_sounding_box"):
        assert getattr(w, name).__doc__ is None
    names = list(vars(w))
    order = [names.index(n) for n in ("render_sounding_latlon", "render_sounding_ij", "render_sounding_box")]
    assert order == sorted(order)


# ---- the write ----

def test_missing_directory_fails_without_creating_it(small, tmp_path):
    out = tmp_path / "nope" / "x.png"
    with pytest.raises(RuntimeError) as e:
        w.render_sounding_ij(w.WrfFile(small), str(out), 1, 1)
    assert str(e.value) == f"{os.strerror(2)} (os error 2)"
    assert not out.parent.exists()


def test_overwrite_replaces_the_file_with_ordinary_permissions(small, tmp_path):
    out = tmp_path / "x.png"
    out.write_bytes(b"old")
    old = os.umask(0o022)
    try:
        w.render_sounding_ij(w.WrfFile(small), str(out), 1, 1)
    finally:
        os.umask(old)
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert (out.stat().st_mode & 0o777) == 0o644
    assert sorted(p.name for p in tmp_path.iterdir()) == ["x.png"]


def run_python(code, env=None, **kw):
    full = dict(os.environ)
    full.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full, capture_output=True, text=True,
                          timeout=120, **kw)


def test_failed_write_leaves_the_old_image_and_no_temporary_file(small, tmp_path):
    """As root, permissions stop nothing: a file-size limit makes the write itself fail."""
    out = tmp_path / "x.png"
    out.write_bytes(b"the previous image")
    r = run_python(f"""
        import resource, signal
        import wrf._wrf as w
        f = w.WrfFile({small!r})
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (50000, 50000))
        try:
            w.render_sounding_ij(f, {str(out)!r}, 1, 1)
        except RuntimeError as e:
            print(e)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == f"{os.strerror(27)} (os error 27)"
    assert out.read_bytes() == b"the previous image"
    assert [p.name for p in tmp_path.iterdir()] == ["x.png"]


# ---- basemap and fonts from the environment ----

RENDER = """
    import numpy as np, wrf._wrf as w
    from PIL import Image
    w.render_sounding_latlon(w.WrfFile({path!r}), {out!r}, 22.0, -89.5)
"""


def render_in_child(path, out, env):
    r = run_python(RENDER.format(path=path, out=str(out)), env=env)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    return read_png(out)


def test_basemap_and_fonts_from_the_environment(shared_data, tmp_path):
    path = shared_file("wrfout_katrina_classic.nc")
    home = tmp_path / "home"
    home.mkdir()
    plain = render_in_child(path, tmp_path / "plain.png", {"HOME": str(home)})
    assert has_colour(plain[111:575, 1189:1667], BRIGHT_BASEMAP)

    # An empty basemap directory first in the search: no lines, still an image.
    (tmp_path / "maps" / "natural_earth_110m").mkdir(parents=True)
    bare = render_in_child(path, tmp_path / "bare.png", {"HOME": str(home), "TORVEN_BASEMAP_DIR": str(tmp_path / "maps")})
    check_layout(bare, False)
    assert not has_colour(bare[111:575, 1189:1667], BRIGHT_BASEMAP)
    np.testing.assert_array_equal(bare[:, :1176], plain[:, :1176])

    # A font variable naming a missing file: the built-in face, the same image.
    missing = render_in_child(path, tmp_path / "nofont.png",
                              {"HOME": str(home), "TORVEN_RENDER_FONT_REGULAR": str(tmp_path / "none.ttf"),
                               "WRF_RENDER_FONT_BOLD": str(tmp_path / "none-bold.ttf")})
    np.testing.assert_array_equal(missing, plain)
    # A real other face changes the text but nothing else.
    other = REPO / "assets" / "fonts" / "SourceSans3-Semibold.ttf"
    semibold = render_in_child(path, tmp_path / "semibold.png",
                               {"HOME": str(home), "TORVEN_RENDER_FONT_REGULAR": str(other)})
    check_layout(semibold, False)
    assert not np.array_equal(semibold[1164:], plain[1164:])
    np.testing.assert_array_equal(semibold[44:1164, :1176], plain[44:1164, :1176])


# ---- the numbers behind the tables ----

def fmt(x, d):
    return "--" if not math.isfinite(x) else f"{x:.{d}f}"


def first_finite(a, b):
    return a if math.isfinite(a) else b


def comp2vec(u, v):
    if not (math.isfinite(u) and math.isfinite(v)):
        return math.nan, math.nan
    spd = math.hypot(u, v)
    if spd < 1e-10:
        return 0.0, 0.0
    return math.degrees(math.atan2(-u, -v)) % 360.0, spd


@pytest.mark.parametrize("source", ["small", "katrina"])
def test_parameters_are_what_the_tables_show(small, source, request):
    if source == "katrina":
        request.getfixturevalue("shared_data")
        f, i, j = w.WrfFile(shared_file("wrfout_katrina_classic.nc")), 40, 30
    else:
        f, i, j = w.WrfFile(small), 3, 4
    p = w.sounding_parameters_ij(f, i, j)
    cells = {(s, r, c): t for s, r, c, t in w._sounding_table_cells_ij(f, i, j)}
    want = {}
    for label, key, pcl in (("Surface", "ecape_sb", "sb_parcel"), ("Mixed-Layer", "ecape_ml", "ml_parcel"),
                            ("Most-Unstable", "ecape_mu", "mu_parcel")):
        e, q = p[key], p[pcl]
        for col, value, d in (("ECAPE", e["ecape"], 0), ("NCAPE", e["ncape"], 2),
                              ("CAPE", first_finite(e["cape"], q["cape"]), 0),
                              ("3CAPE", first_finite(e["cape_0_3km"], q["cape_3km"]), 0),
                              ("6CAPE", first_finite(e["cape_0_6km"], q["cape_6km"]), 0),
                              ("CINH", first_finite(e["cin"], q["cin"]), 0), ("LCL", q["lcl_hght"], 0),
                              ("LFC", first_finite(e["lfc_agl"], q["lfc_hght"]), 0),
                              ("EL", first_finite(e["el_agl"], q["el_hght"]), 0)):
            want[("PARCELS", label, col)] = fmt(value, d)
    for label, key in (("Bunkers RM", "right_mover"), ("Bunkers LM", "left_mover"),
                       ("Corfidi Down", "corfidi_downshear"), ("Corfidi Up", "corfidi_upshear")):
        d, s = comp2vec(*p[key])
        want[("STORM MOTIONS", label, "dir/spd")] = f"{d:.0f}/{s:.0f}" if math.isfinite(d) else "--"
    for label, key in (("1km wind", "wind_1km"), ("6km wind", "wind_6km")):
        d, s = p[key]
        want[("STORM MOTIONS", label, "dir/spd")] = f"{d:.0f}/{s:.0f}" if math.isfinite(d + s) else "--"
    for label, key in (("850-500 mb", "lapse_850_500"), ("700-500 mb", "lapse_700_500"),
                       ("Sfc-3km", "lapse_0_3km"), ("3km-6km", "lapse_3_6km")):
        want[("LAPSE RATES", label, "value")] = fmt(p[key], 1) + " C/km"
    unit = lambda x, u, d: "--" if not math.isfinite(x) else f"{x:.{d}f} {u}"  # noqa: E731
    thermo = {"PWAT": unit(p["precip_water"], "in", 2), "Mean MixR": unit(p["mean_mixratio"], "g/kg", 1),
              "Low RH": unit(p["mean_rh"], "%", 0), "Mid RH": unit(p["mean_rh_700_500"], "%", 0),
              "Freezing": unit(p["freezing_level"], "m", 0), "WB Zero": unit(p["wet_bulb_zero"], "m", 0),
              "MU MPL": unit(p["mu_parcel"]["mpl_hght"], "m", 0), "3km Theta": unit(p["thetae_diff"], "K", 0),
              "ConvT": unit(p["convective_temperature"], "C", 1), "MaxT": unit(p["max_temperature"], "C", 1),
              "K Index": fmt(p["k_index"], 1), "TotTots": fmt(p["total_totals"], 1), "TEI": fmt(p["thetae_diff"], 1),
              "TEHI": fmt(p["tehi"], 1), "TTS": fmt(p["tts"], 1)}
    want.update({("THERMODYNAMICS", k, "value"): v for k, v in thermo.items()})
    trace_p, trace_t = p["dcape"]["pressure_trace"], p["dcape"]["temperature_trace"]
    # DownT: the downdraft's temperature where it reaches the surface (its highest pressure).
    down_t = trace_t[int(np.argmax(trace_p))] if len(trace_p) else math.nan
    comps = {"STP cin": fmt(p["stp_cin"], 1), "STP fixed": fmt(p["stp_fixed"], 1), "Supercell": fmt(p["scp"], 1),
             "SHIP": fmt(p["ship"], 1), "VTP mod": fmt(p["vtp_mod"], 1), "DCAPE": unit(p["dcape"]["dcape"], "J/kg", 0),
             "DownT": unit(down_t, "C", 1), "SigSvr": "--", "LHP": "--"}
    want.update({("COMPOSITES", k, "value"): v for k, v in comps.items()})
    for key, text in want.items():
        assert cells[key] == text, key
    assert cells[("SHEAR / HELICITY", "Sfc-3km", "SRH")] == fmt(p["srh_0_3km"], 0)
    assert cells[("SHEAR / HELICITY", "Sfc-1km", "SRH")] == fmt(p["srh_0_1km"], 0)
    if len(trace_p) > 1:
        assert trace_p[0] > trace_p[-1]  # the trace runs upward: its last point is the downdraft's start
    # The column behind it is the one the column accessor gives.
    col = w._sounding_column_ij(f, i, j)
    for k in ("pressure_hpa", "height_m_msl", "temperature_c", "dewpoint_c", "u_ms", "v_ms", "omega_pa_s"):
        np.testing.assert_array_equal(p[k], col[k])
    assert p["metadata"] == col["metadata"]
    assert p["sb_ecape"] == p["ecape_sb"]["ecape"] or math.isnan(p["ecape_sb"]["ecape"])
