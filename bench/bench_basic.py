#!/usr/bin/env python3
"""Basic diagnostics: slp, pw, td, rh and theta_e at every time against wrf-python.

    python3 bench/bench_basic.py                    # 400 x 400 x 50, 3 times
    python3 bench/bench_basic.py --nx 200 --ny 200

Both sides compute the same variables at every time of the same classic file in one run;
wrf-python runs from its own virtualenv (bench/peer.py) with 2 OpenMP threads. Each side opens
the file once; ours starts each variable with an empty field cache (a fresh WrfFile), so a
variable never profits from an earlier one. Target: faster than wrf-python on every variable.
"""

from __future__ import annotations

import argparse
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

# our name -> wrf-python's name
VARS = {"slp": "slp", "pw": "pw", "td": "td", "rh": "rh", "theta_e": "eth"}


def time_ours(path: Path, name: str, nt: int, repeat: int) -> tuple[float, np.ndarray]:
    import wrf._wrf as w

    best, last = float("inf"), None
    for _ in range(repeat):
        f = w.WrfFile(str(path))
        t0 = time.perf_counter()
        for t in range(nt):
            last = w.getvar(f, name, t)
        best = min(best, time.perf_counter() - t0)
    return best, last


def compare_rows(path: Path, rows: dict, times: list, repeat: int, threads: int) -> bool:
    """Times each of our rows and wrf-python's counterpart at `times`; prints a table row each.

    True when ours is faster on every row (an unavailable peer counts as not met)."""
    print(f"{'variable':10} {'ours (s)':>10} {'wrf-python (s)':>15} {'speed-up':>9} {'max |diff|':>11}")
    ok = True
    for ours, theirs in rows.items():
        t_ours, last = time_ours(path, ours, len(times), repeat)
        try:
            r = peer.run(f"getvar:{theirs}", path, times=times, threads=threads, arrays=True, repeat=repeat)
        except peer.PeerUnavailable as e:
            print(f"{ours:10} {t_ours:10.3f}  wrf-python unavailable: {e}")
            ok = False
            continue
        best_peer = sum(r["timings"]["per_time"])
        arr = np.asarray(r["arrays"][times[-1]], dtype="f8").reshape(last.shape)
        diff = float(np.nanmax(np.abs(last - arr)))
        ratio = best_peer / t_ours
        ok &= ratio > 1.0
        print(f"{ours:10} {t_ours:10.3f} {best_peer:15.3f} {ratio:8.1f}x {diff:11.4g}", flush=True)
    return ok


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nx", type=int, default=400)
    ap.add_argument("--ny", type=int, default=400)
    ap.add_argument("--nz", type=int, default=50)
    ap.add_argument("--nt", type=int, default=3)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args(argv)
    cfg = syn.SyntheticConfig(nx=args.nx, ny=args.ny, nz=args.nz, nt=args.nt)
    path = ensure_file(REPO / "build" / "bench" / f"wrfout_basic_{args.nx}x{args.ny}x{args.nz}.nc", cfg, False)
    warm(path)
    times = list(range(args.nt))
    print(f"{path.name}: {args.nx} x {args.ny} x {args.nz}, {args.nt} times; best of {args.repeat}")
    ok = compare_rows(path, VARS, times, args.repeat, args.threads)
    print("target (faster on every one):", "met" if ok else "NOT met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
