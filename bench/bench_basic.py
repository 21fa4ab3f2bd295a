#!/usr/bin/env python3
"""Basic diagnostics: slp, pw, td, rh, theta_e, tv, twb and omega at every time against wrf-python.

    python3 bench/bench_basic.py                    # 400 x 400 x 50, 3 times
    python3 bench/bench_basic.py --nx 200 --ny 200 --nt 2 --busy

Both sides compute the same variables at every time of the same classic file; wrf-python runs
from its own virtualenv (bench/peer.py) with 2 OpenMP threads and times its own computation
(its start-up is not counted). Ours starts each variable with an empty field cache (a fresh
WrfFile), so a variable never profits from an earlier one. The two alternate (bench/interleave.py)
and each row prints the median ratio with its min-max and the load before and after.
Target: at least 3x wrf-python on every variable.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tools"))
sys.path.insert(0, str(REPO / "bench"))
import make_synthetic_wrf as syn  # noqa: E402
import peer  # noqa: E402
from bench_raw_read import ensure_file, warm  # noqa: E402
from interleave import add_args, banner, compare, maybe_busy, report  # noqa: E402

TARGET = 3.0
# our name -> wrf-python's name
VARS = {"slp": "slp", "pw": "pw", "td": "td", "rh": "rh", "theta_e": "eth", "tv": "tv", "twb": "twb",
        "omega": "omega"}


def ours_once(path: Path, name: str, nt: int):
    """Every time of `name` from a fresh WrfFile; the last array."""
    import wrf._wrf as w

    f = w.WrfFile(str(path))
    last = None
    for t in range(nt):
        last = w.getvar(f, name, t)
    return last


def compare_rows(path: Path, rows: dict, times: list, threads: int, budget: float,
                 target: float = TARGET) -> bool:
    """Interleaves each of our rows with wrf-python's counterpart at `times`; one report line each.

    True when every median ratio reaches `target` (an unavailable peer counts as not met)."""
    ok = True
    for ours, theirs in rows.items():
        try:
            r = peer.run(f"getvar:{theirs}", path, times=times, threads=threads, arrays=True)
        except peer.PeerUnavailable as e:
            print(f"{ours:10} wrf-python unavailable: {e}")
            ok = False
            continue
        last = ours_once(path, ours, len(times))
        arr = np.asarray(r["arrays"][times[-1]], dtype="f8").reshape(last.shape)
        diff = float(np.nanmax(np.abs(last - arr)))

        def theirs_once(name=theirs):
            return sum(peer.run(f"getvar:{name}", path, times=times, threads=threads)["timings"]["per_time"])

        # Our process CPU time (both threads) per round too: on a loaded machine it moves far less
        # than wall time, so it shows whether a change made the work itself cheaper.
        cpu = []

        def ours_timed(name=ours):
            c0 = time.process_time()
            ours_once(path, name, len(times))
            cpu.append(time.process_time() - c0)

        res = compare(ours_timed, theirs_once, budget_s=budget, min_rounds=3, max_rounds=9)
        ok &= res["median_ratio"] >= target
        print(f"{report(ours, res)}; ours CPU {statistics.median(cpu) * 1e3:.1f} ms; max |diff| {diff:.4g}",
              flush=True)
    return ok


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nx", type=int, default=400)
    ap.add_argument("--ny", type=int, default=400)
    ap.add_argument("--nz", type=int, default=50)
    ap.add_argument("--nt", type=int, default=3)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--rows", default=",".join(VARS), help="comma-separated subset of " + ",".join(VARS))
    add_args(ap, budget=60.0)
    args = ap.parse_args(argv)
    cfg = syn.SyntheticConfig(nx=args.nx, ny=args.ny, nz=args.nz, nt=args.nt)
    path = ensure_file(REPO / "build" / "bench" / f"wrfout_basic_{args.nx}x{args.ny}x{args.nz}.nc", cfg, False)
    warm(path)
    times = list(range(args.nt))
    rows = {k: VARS[k] for k in args.rows.split(",")}
    print(f"{path.name}: {args.nx} x {args.ny} x {args.nz}, {args.nt} times, {args.threads} threads each; "
          f"{banner(args)}")
    with maybe_busy(args):
        ok = compare_rows(path, rows, times, args.threads, args.budget)
    print(f"target (>= {TARGET}x on every one):", "met" if ok else "NOT met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
