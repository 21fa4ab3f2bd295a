#!/usr/bin/env python3
"""One base sounding image (2400 x 1800 PNG) against MetPy + matplotlib drawing a comparable figure.

    python3 bench/bench_skewt_render.py [--budget 60] [--out DIR] [--busy]

Ours: wrf._wrf._render_base_sounding on the supercell fixture of the tests
(profile, full parameter analysis, Skew-T, hodograph, storm slinky, table,
PNG). Peer: MetPy's SkewT with the same sounding (temperature, dewpoint,
surface-parcel trace with shaded CAPE/CIN, dry and moist adiabats, mixing
lines, wind barbs) and a Hodograph inset coloured by height, saved by
matplotlib's Agg backend as a PNG of the same size. Both are timed
interleaved (bench/interleave.py); peak memory is each one's growth of the
resident set in a fresh process. Both wall time and thread CPU time are
reported (on a shared machine the second says more). Targets: under 100 ms per image, at least
20x faster than the matplotlib figure.
"""

import argparse
import io
import json
import os
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "bench"))
sys.path.insert(0, str(REPO / "tests"))

from interleave import add_args, busy_core, compare, report  # noqa: E402
from render_levels import supercell  # noqa: E402

TARGET_MS = 100.0
TARGET_RATIO = 20.0


def ours(levels):
    import wrf._wrf as w
    return w._render_base_sounding(*levels)


def peer(levels):
    """A MetPy Skew-T with a hodograph inset, 2400 x 1800 pixels, as PNG bytes."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np
    import metpy.calc as mpcalc
    from metpy.plots import Hodograph, SkewT
    from metpy.units import units
    from mpl_toolkits.axes_grid1.inset_locator import inset_axes

    p_, z_, t_, td_, u_, v_ = (np.asarray(a, dtype=float) for a in levels)
    p, z, t, td = p_ * units.hPa, z_ * units.m, t_ * units.degC, td_ * units.degC
    u, v = u_ * units.knot, v_ * units.knot
    fig = plt.figure(figsize=(24, 18), dpi=100)
    skew = SkewT(fig, rotation=45)
    skew.plot(p, t, "r", linewidth=3)
    skew.plot(p, td, "g", linewidth=3)
    skew.plot_barbs(p, u, v)
    skew.ax.set_ylim(1050, 100)
    skew.ax.set_xlim(-40, 50)
    prof = mpcalc.parcel_profile(p, t[0], td[0]).to("degC")
    skew.plot(p, prof, "k", linewidth=2, linestyle="--")
    skew.shade_cin(p, t, prof, td)
    skew.shade_cape(p, t, prof)
    skew.ax.axvline(0, color="c", linestyle="--", linewidth=2)
    skew.plot_dry_adiabats()
    skew.plot_moist_adiabats()
    skew.plot_mixing_lines()
    lcl_p, lcl_t = mpcalc.lcl(p[0], t[0], td[0])
    skew.plot(lcl_p, lcl_t, "ko", markerfacecolor="black")
    ax_hod = inset_axes(skew.ax, "35%", "35%", loc=1)
    h = Hodograph(ax_hod, component_range=80.0)
    h.add_grid(increment=20)
    h.plot_colormapped(u, v, z - z[0], intervals=np.array([0, 1000, 3000, 6000, 9000, 12000, 20000]) * units.m,
                       colors=["red", "orange", "yellow", "green", "blue", "purple"])
    rm, lm, mean = mpcalc.bunkers_storm_motion(p, u, v, z)
    ax_hod.plot(rm[0].m_as("knot"), rm[1].m_as("knot"), "ro")
    skew.ax.set_title("MetPy Sounding", fontsize=20)
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=100)
    plt.close(fig)
    return buf.getvalue()


# VmHWM, not ru_maxrss: the latter carries the parent's peak across fork and exec.
PEAK_CHILD = r"""
import json, sys
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
sys.path.insert(0, {bench!r}); sys.path.insert(0, {tests!r})
import bench_skewt_render as b
from render_levels import supercell
levels = supercell()
which = {which!r}
if which == "ours":
    import wrf._wrf
else:
    import matplotlib; matplotlib.use("Agg"); import matplotlib.pyplot, metpy.plots, metpy.calc
before = hwm()
data = (b.ours if which == "ours" else b.peer)(levels)
after = hwm()
print(json.dumps({{"grow_kb": after - before, "bytes": len(data)}}))
"""


def peak(which):
    code = PEAK_CHILD.format(bench=str(REPO / "bench"), tests=str(REPO / "tests"), which=which)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=None, help="write both images here for a look")
    add_args(ap, budget=60.0)
    a = ap.parse_args()

    levels = supercell()
    mine, theirs = ours(levels), peer(levels)  # warm both (imports, font parsing)
    if a.out:
        Path(a.out).mkdir(parents=True, exist_ok=True)
        Path(a.out, "ours_supercell.png").write_bytes(mine)
        Path(a.out, "metpy_supercell.png").write_bytes(theirs)
    def cpu(fn):
        # Thread CPU seconds: on a shared machine the wall clock mostly measures the neighbours.
        t0 = time.thread_time()
        fn(levels)
        return time.thread_time() - t0

    ctx = busy_core() if a.busy else open(os.devnull)
    with ctx:
        r = compare(lambda: ours(levels), lambda: peer(levels), budget_s=a.budget, min_rounds=5, max_rounds=15)
        rc = compare(lambda: cpu(ours), lambda: cpu(peer), budget_s=a.budget, min_rounds=5, max_rounds=15)
    print(report("base sounding image, wall", r))
    print(report("base sounding image, thread CPU", rc))
    ms = sorted(x * 1e3 for x in r["ours"])
    print(f"ours per image: median {r['ours_median'] * 1e3:.1f} ms (min {ms[0]:.1f}, max {ms[-1]:.1f}); "
          f"png {len(mine)} bytes; matplotlib png {len(theirs)} bytes")
    po, pp = peak("ours"), peak("peer")
    print(f"peak memory growth: ours {po['grow_kb'] / 1024:.1f} MiB, matplotlib {pp['grow_kb'] / 1024:.1f} MiB")
    ok = rc["ours_median"] * 1e3 < TARGET_MS and rc["median_ratio"] >= TARGET_RATIO
    print(f"targets (thread CPU): < {TARGET_MS:.0f} ms per image and >= {TARGET_RATIO:.0f}x: {'met' if ok else 'NOT met'}")


if __name__ == "__main__":
    main()
