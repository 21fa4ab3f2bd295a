#!/usr/bin/env python3
"""Full sounding analysis of one 100-level sounding against SHARPpy.

    python3 bench/bench_sounding_params.py            # ~1-2 minutes
    python3 bench/bench_sounding_params.py --busy     # with one core kept busy

Ours: `wrf._wrf._analyze_sounding` (profile construction with its quality
control, `compute_all_params`, and the conversion of every field to Python
objects), called --calls times in a row per round and timed per call, so the
Python call overhead is included but is a few microseconds of it. Peer:
SHARPpy's `profile.create_profile(profile='convective', ...)`, which computes
its full parameter set when the profile is built, once per round. Rounds
alternate (bench/interleave.py). Target: >= 1000x.
"""

from __future__ import annotations

import argparse
import contextlib
import datetime
import sys
import time
import warnings
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "bench"))
sys.path.insert(0, str(REPO / "tests"))
from interleave import add_args, busy_core, compare, report  # noqa: E402
import sounding_fixtures as F  # noqa: E402


def sounding(levels: int) -> dict:
    """The supercell fixture resampled in log-pressure to `levels` levels."""
    s = F.SUPERCELL
    p = np.geomspace(s["pres"][0], s["pres"][-1], levels)
    lp, lsp = np.log(p), np.log(s["pres"])[::-1]
    out = {"pres": p}
    for k in ("hght", "tmpc", "dwpc"):
        out[k] = np.interp(lp, lsp, s[k][::-1])
    u, v = F.uv(s)
    out["u"] = np.interp(lp, lsp, u[::-1])
    out["v"] = np.interp(lp, lsp, v[::-1])
    out["wdir"] = (np.degrees(np.arctan2(out["u"], out["v"])) + 180.0) % 360.0
    out["wspd"] = np.hypot(out["u"], out["v"])
    return out


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--levels", type=int, default=100)
    ap.add_argument("--calls", type=int, default=200, help="our calls per round")
    add_args(ap, budget=90.0)
    ap.add_argument("--wall", action="store_true", help="wall-clock time instead of thread CPU time")
    args = ap.parse_args(argv)

    import wrf._wrf as w
    from sharppy.sharptab import profile

    s = sounding(args.levels)
    date = datetime.datetime(2024, 5, 20, 0)

    clock = time.perf_counter if args.wall else time.thread_time

    def ours():
        t0 = clock()
        for _ in range(args.calls):
            w._analyze_sounding(s["pres"], s["hght"], s["tmpc"], s["dwpc"], s["u"], s["v"])
        return (clock() - t0) / args.calls

    def peer():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t0 = clock()
            profile.create_profile(profile="convective", pres=s["pres"], hght=s["hght"], tmpc=s["tmpc"],
                                   dwpc=s["dwpc"], wdir=s["wdir"], wspd=s["wspd"], missing=-9999,
                                   strictQC=False, date=date)
            return clock() - t0

    peer()  # imports and its first-use databases
    r = w._analyze_sounding(s["pres"], s["hght"], s["tmpc"], s["dwpc"], s["u"], s["v"])
    print(f"{args.levels} levels: SB CAPE {r['sb_parcel']['cape']:.0f} J/kg, "
          f"SRH 0-3 km {r['srh_0_3km']:.0f} m2/s2, STP(cin) {r['stp_cin']:.2f}")
    with busy_core() if args.busy else contextlib.nullcontext():
        res = compare(ours, peer, budget_s=args.budget, min_rounds=5, max_rounds=15)
    print(report(f"compute_all_params, {args.levels} levels, per sounding, "
                 f"{'wall' if args.wall else 'thread CPU'} time", res))
    met = res["median_ratio"] >= 1000.0
    print(f"target >= 1000x: {'met' if met else 'NOT met'}")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
