#!/usr/bin/env python3
"""Strict RIP variables against NCAR wrf-python on the same synthetic file.

    python3 bench/bench_rip.py                       # 400 x 400 x 50, 2 times
    python3 bench/bench_rip.py --nx 100 --ny 100 --threads 2 --busy

Pairs timed (ours / wrf-python getvar):
    cape2d_wrfpython / cape_2d      maximum-parcel CAPE, CIN, LCL, LFC
    cape3d_wrfpython / cape_3d      every level a parcel
    srh_wrfpython    / helicity     0-3 km storm-relative helicity

Both sides get the same thread count.  Before timing, the results are compared:
they must be identical (wrf-python's fill value counted as NaN).  Each round
times ours on a freshly opened file, one getvar per time, so its per-time cache
never answers, and wrf-python in its own venv (bench/peer.py, its start-up and
file opening not counted); rounds alternate (bench/interleave.py) and the
median ratio is reported with its spread, the load average and our CPU time.
`--busy` keeps one core spinning meanwhile.  Target: ours at least 4x faster
than wrf-python on each pair, with identical values, quiet and busy.
"""

from __future__ import annotations

import argparse
import contextlib
import os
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
from interleave import add_args, busy_core, compare, report  # noqa: E402

TARGET = 4.0
PAIRS = [("cape2d_wrfpython", "cape_2d"), ("cape3d_wrfpython", "cape_3d"), ("srh_wrfpython", "helicity")]


def ensure_file(path: Path, cfg: syn.SyntheticConfig, regen: bool) -> Path:
    import netCDF4

    if path.exists() and not regen:
        try:
            with netCDF4.Dataset(path) as ds:
                if ds["T"].shape == (cfg.nt, cfg.nz, cfg.ny, cfg.nx):
                    return path
        except (OSError, KeyError):
            pass
    path.parent.mkdir(parents=True, exist_ok=True)
    print(f"writing {path} ({cfg.nx} x {cfg.ny} x {cfg.nz}, {cfg.nt} times) ...", flush=True)
    syn.write_synthetic_wrf(path, "classic", cfg)
    return path


def as_nan(a: np.ndarray) -> np.ndarray:
    a = np.asarray(a, dtype=np.float64)
    return np.where(np.abs(a) > 1e30, np.nan, a)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--path", type=Path, default=None, help="default build/bench/wrfout_rip_NXxNYxNZ.nc")
    ap.add_argument("--nx", type=int, default=400)
    ap.add_argument("--ny", type=int, default=400)
    ap.add_argument("--nz", type=int, default=50)
    ap.add_argument("--nt", type=int, default=2)
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--rounds", type=int, default=7, help="most rounds per pair")
    add_args(ap, budget=90.0)
    ap.add_argument("--pairs", default=",".join(o for o, _ in PAIRS), help="comma-separated subset of our rows")
    ap.add_argument("--regen", action="store_true", help="rewrite the file")
    args = ap.parse_args(argv)

    # Our thread pool reads this at start-up; set it before the module loads.
    os.environ["OMP_NUM_THREADS"] = str(args.threads)
    import wrf._wrf as w

    cfg = syn.SyntheticConfig(nx=args.nx, ny=args.ny, nz=args.nz, nt=args.nt)
    path = args.path or REPO / "build" / "bench" / f"wrfout_rip_{args.nx}x{args.ny}x{args.nz}x{args.nt}.nc"
    path = ensure_file(path, cfg, args.regen)
    times = list(range(cfg.nt))

    print(f"file {path}: {cfg.nx} x {cfg.ny} x {cfg.nz}, {cfg.nt} times; {args.threads} threads both sides; "
          f"{'one core kept busy' if args.busy else 'quiet'}; load {os.getloadavg()[0]:.2f}")
    met = True
    info = {}
    with busy_core() if args.busy else contextlib.nullcontext():
        for ours_name, peer_name in [p for p in PAIRS if p[0] in args.pairs.split(",")]:
            r = peer.run(f"getvar:{peer_name}", path, times=times, threads=args.threads, arrays=True)
            info = r["info"]
            f = w.WrfFile(str(path))
            same = all(np.array_equal(w.getvar(f, ours_name, t), as_nan(r["arrays"][t]), equal_nan=True)
                       for t in times)
            del f
            cpu = []

            def ours():
                f = w.WrfFile(str(path))
                c0, t0 = time.process_time(), time.perf_counter()
                for t in times:
                    w.getvar(f, ours_name, t)
                dt = time.perf_counter() - t0
                cpu.append(time.process_time() - c0)
                return dt

            def wrfpython():
                return peer.run(f"getvar:{peer_name}", path, times=times, threads=args.threads)["timings"]["total"]

            res = compare(ours, wrfpython, budget_s=args.budget, min_rounds=3, max_rounds=args.rounds)
            met &= res["median_ratio"] >= TARGET and same
            print(f"  {report(f'{ours_name} / {peer_name}', res)}; our CPU {statistics.median(cpu) * 1e3:.0f} ms "
                  f"per round; values {'identical' if same else 'DIFFER'}", flush=True)
    print(f"wrf-python {info.get('wrf_python')} (OpenMP {info.get('openmp')}); "
          f"target >= {TARGET}x median on every pair with identical values: {'met' if met else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
