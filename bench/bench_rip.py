#!/usr/bin/env python3
"""Strict RIP variables against NCAR wrf-python on the same synthetic file.

    python3 bench/bench_rip.py                       # 400 x 400 x 50, 2 times
    python3 bench/bench_rip.py --nx 100 --ny 100 --threads 2 --repeat 3

Pairs timed (ours / wrf-python getvar):
    cape2d_wrfpython / cape_2d      maximum-parcel CAPE, CIN, LCL, LFC
    cape3d_wrfpython / cape_3d      every level a parcel
    srh_wrfpython    / helicity     0-3 km storm-relative helicity

Both sides get the same thread count.  Before timing, the results are compared:
they must be identical (wrf-python's fill value counted as NaN).  Ours is timed
on a freshly opened file per pass, one getvar per time, so its per-time cache
never answers; wrf-python runs in its own venv (bench/peer.py), best of
--repeat per time.  Target: ours at least 3x faster than wrf-python on each
pair, with identical values, on a quiet machine (other work on the cores makes
the numbers meaningless).
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tools"))
sys.path.insert(0, str(REPO / "bench"))
import make_synthetic_wrf as syn  # noqa: E402
import peer  # noqa: E402

TARGET = 3.0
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


def time_ours(w, path: Path, name: str, times, repeat: int) -> list[float]:
    best = [float("inf")] * len(times)
    for _ in range(max(1, repeat)):
        f = w.WrfFile(str(path))
        for n, t in enumerate(times):
            t0 = time.perf_counter()
            w.getvar(f, name, t)
            best[n] = min(best[n], time.perf_counter() - t0)
    return best


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--path", type=Path, default=REPO / "build" / "bench" / "wrfout_rip.nc")
    ap.add_argument("--nx", type=int, default=400)
    ap.add_argument("--ny", type=int, default=400)
    ap.add_argument("--nz", type=int, default=50)
    ap.add_argument("--nt", type=int, default=2)
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--regen", action="store_true", help="rewrite the file")
    args = ap.parse_args(argv)

    # Our thread pool reads this at start-up; set it before the module loads.
    os.environ["OMP_NUM_THREADS"] = str(args.threads)
    import wrf._wrf as w

    cfg = syn.SyntheticConfig(nx=args.nx, ny=args.ny, nz=args.nz, nt=args.nt)
    path = ensure_file(args.path, cfg, args.regen)
    times = list(range(cfg.nt))

    print(f"file {path}: {cfg.nx} x {cfg.ny} x {cfg.nz}, {cfg.nt} times; {args.threads} threads both sides; "
          f"best of {args.repeat}")
    print(f"{'ours':<18}{'wrf-python':<12}{'ours/time':>12}{'peer/time':>12}{'ratio':>9}  values")
    met = True
    for ours_name, peer_name in PAIRS:
        r = peer.run(f"getvar:{peer_name}", path, times=times, threads=args.threads, arrays=True,
                     repeat=args.repeat)
        f = w.WrfFile(str(path))
        same = all(np.array_equal(w.getvar(f, ours_name, t), as_nan(r["arrays"][t]), equal_nan=True)
                   for t in times)
        del f
        ours = time_ours(w, path, ours_name, times, args.repeat)
        o, p = sum(ours) / len(times), r["timings"]["total"] / len(times)
        ratio = p / o
        met &= ratio >= TARGET and same
        print(f"{ours_name:<18}{peer_name:<12}{o * 1e3:10.1f}ms{p * 1e3:10.1f}ms{ratio:8.2f}x  "
              f"{'identical' if same else 'DIFFER'}")
    print(f"wrf-python {r['info'].get('wrf_python')} (OpenMP {r['info'].get('openmp')}); "
          f"target >= {TARGET}x on every pair with identical values: {'met' if met else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
