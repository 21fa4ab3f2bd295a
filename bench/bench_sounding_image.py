#!/usr/bin/env python3
"""One full sounding image: render_sounding_latlon on a 400 x 400 x 50 file.

    python3 bench/bench_sounding_image.py              # writes build/bench/wrfout_sounding_400x400x50.nc once
    python3 bench/bench_sounding_image.py --busy       # with one core kept busy

Cold: a fresh WrfFile for every image (nothing of the file cached); warm: the same WrfFile
again. Both run after one first image in the process, which also loads the text faces and
the basemap once per process (shown separately). Peak memory is the process's maximum
resident size before and after the images. The peer draws a comparable Skew-T from the same
column with MetPy and matplotlib (temperature, dewpoint, surface parcel with CAPE/CIN shading,
wind barbs, hodograph inset) and saves a 2400 x 1800 PNG. Targets: < 0.3 s cold, < 0.15 s warm.
"""

from __future__ import annotations

import argparse
import io
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tools"))
sys.path.insert(0, str(REPO / "bench"))
import make_synthetic_wrf as syn  # noqa: E402
from bench_raw_read import ensure_file, warm  # noqa: E402
from interleave import busy_core, compare, report  # noqa: E402


# VmHWM, not ru_maxrss: the latter keeps the parent's peak across exec.
MEMORY_PROBE = """
import sys, time
import wrf._wrf as w
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) / 1024.0
path, out, lat, lon = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
f = w.WrfFile(path)
r0, a0 = status("VmHWM:"), status("RssAnon:")
t0 = time.perf_counter()
w.render_sounding_latlon(f, out, lat, lon)
dt = time.perf_counter() - t0
print(r0, status("VmHWM:"), dt, status("RssAnon:") - a0)
"""


def metpy_skewt(col: dict, out) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import metpy.calc as mpcalc
    from metpy.plots import Hodograph, SkewT
    from metpy.units import units

    p = col["pressure_hpa"] * units.hPa
    t = col["temperature_c"] * units.degC
    td = col["dewpoint_c"] * units.degC
    u = (col["u_ms"] * units("m/s")).to("knot")
    v = (col["v_ms"] * units("m/s")).to("knot")
    fig = plt.figure(figsize=(12, 9), dpi=200)
    skew = SkewT(fig, rotation=45, rect=(0.05, 0.05, 0.6, 0.9))
    skew.plot(p, t, "r")
    skew.plot(p, td, "g")
    skew.plot_barbs(p, u, v)
    prof = mpcalc.parcel_profile(p, t[0], td[0]).to("degC")
    skew.plot(p, prof, "k")
    skew.shade_cape(p, t, prof)
    skew.shade_cin(p, t, prof, td)
    skew.plot_dry_adiabats()
    skew.plot_moist_adiabats()
    skew.plot_mixing_lines()
    ax = fig.add_axes((0.7, 0.55, 0.28, 0.4))
    h = Hodograph(ax, component_range=80.0)
    h.add_grid(increment=20)
    h.plot_colormapped(u, v, col["height_m_msl"] - col["height_m_msl"][0])
    fig.savefig(out, format="png")
    plt.close(fig)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nx", type=int, default=400)
    ap.add_argument("--ny", type=int, default=400)
    ap.add_argument("--nz", type=int, default=50)
    ap.add_argument("--regen", action="store_true")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--busy", action="store_true", help="keep one core busy meanwhile")
    args = ap.parse_args(argv)

    cfg = syn.SyntheticConfig(nx=args.nx, ny=args.ny, nz=args.nz, nt=1)
    path = REPO / "build" / "bench" / f"wrfout_sounding_{args.nx}x{args.ny}x{args.nz}.nc"
    path.parent.mkdir(parents=True, exist_ok=True)
    ensure_file(path, cfg, args.regen)
    warm(path)

    import wrf._wrf as w

    f0 = w.WrfFile(str(path))
    lat = float(f0.getvar("XLAT", 0)[args.ny // 3, int(args.nx * 0.6)])
    lon = float(f0.getvar("XLONG", 0)[args.ny // 3, int(args.nx * 0.6)])
    del f0
    tmp = Path(tempfile.mkdtemp(prefix="bench_sounding_"))
    out = str(tmp / "sounding.png")

    # Peak memory of one image in a fresh process: before and after the call.
    import subprocess

    probe = subprocess.run([sys.executable, "-c", MEMORY_PROBE, str(path), out, repr(lat), repr(lon)],
                           capture_output=True, text=True, check=True)
    rss0, rss1, first, anon = (float(x) for x in probe.stdout.split())

    def cold():
        w.render_sounding_latlon(w.WrfFile(str(path)), out, lat, lon)

    warm_file = w.WrfFile(str(path))
    w.render_sounding_latlon(warm_file, out, lat, lon)

    def warm_call():
        w.render_sounding_latlon(warm_file, out, lat, lon)

    col = w.sounding_parameters_latlon(warm_file, lat, lon)
    try:
        metpy_skewt(col, io.BytesIO())
        peer = lambda: metpy_skewt(col, io.BytesIO())  # noqa: E731
    except ImportError as e:
        print(f"MetPy/matplotlib not available ({e}); peer skipped")
        peer = None

    with busy_core() if args.busy else _null():
        if peer:
            rc = compare(cold, peer, budget_s=120, min_rounds=args.rounds, max_rounds=args.rounds)
            rw = compare(warm_call, peer, budget_s=120, min_rounds=args.rounds, max_rounds=args.rounds)
            print(report("cold image (fresh WrfFile) vs MetPy+matplotlib Skew-T", rc))
            print(report("warm image (same WrfFile)  vs MetPy+matplotlib Skew-T", rw))
            cold_t, warm_t = rc["ours"], rw["ours"]
        else:
            cold_t = [_time(cold) for _ in range(args.rounds)]
            warm_t = [_time(warm_call) for _ in range(args.rounds)]
    print(f"file {args.nx} x {args.ny} x {args.nz}: {path.stat().st_size / 1e6:.0f} MB, point ({lat:.3f}, {lon:.3f})")
    print(f"first image in a fresh process (faces, basemap loaded once): {first:.3f} s")
    print(f"cold: median {statistics.median(cold_t):.3f} s (min {min(cold_t):.3f}, max {max(cold_t):.3f}); "
          f"target < 0.3 s")
    print(f"warm: median {statistics.median(warm_t):.3f} s (min {min(warm_t):.3f}, max {max(warm_t):.3f}); "
          f"target < 0.15 s")
    print(f"peak resident memory of a fresh process: {rss0:.0f} MB after import and open, {rss1:.0f} MB after "
          f"one image (growth {rss1 - rss0:.0f} MB, of which allocations {anon:.0f} MB; the rest is the "
          f"file's mapped pages)")
    return 0


def _time(fn) -> float:
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


class _null:
    def __enter__(self):
        return self

    def __exit__(self, *a):
        return False


if __name__ == "__main__":
    sys.exit(main())
