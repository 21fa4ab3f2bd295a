#!/usr/bin/env python3
"""Raw 3-D reads: wrf._wrf.getvar against netCDF4-python on the same ~1 GB classic file.

    python3 bench/bench_raw_read.py                 # 400 x 400 x 50, 3 times
    python3 bench/bench_raw_read.py --nx 200 --ny 200 --busy

The file is written once by tools/make_synthetic_wrf.py under build/bench (never
committed) and reused while its sizes match.  Both sides read every variable at
every time and hand back a float64 NumPy array: ours does that natively, the
netCDF4 side reads float32 and converts (its float32 time is shown too).
netCDF4's auto-masking is off, as ours does no masking.  The page cache is
warmed first so both sides read from memory; the sides alternate
(bench/interleave.py) and the median ratio with its min-max and the load is
printed, for all variables together and per variable.
Target: ours at least 2x faster than netCDF4 float64.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tools"))
import make_synthetic_wrf as syn  # noqa: E402

sys.path.insert(0, str(REPO / "bench"))
from interleave import add_args, banner, compare, maybe_busy, report  # noqa: E402

TARGET = 2.0
VARS = ["QVAPOR", "T", "PH", "U"]  # mass, mass, w-staggered, u-staggered


def ensure_file(path: Path, cfg: syn.SyntheticConfig, regen: bool) -> Path:
    import netCDF4

    if path.exists() and not regen:
        try:
            with netCDF4.Dataset(path) as ds:
                shape = ds["T"].shape
            if shape == (cfg.nt, cfg.nz, cfg.ny, cfg.nx):
                return path
        except (OSError, KeyError):
            pass
    print(f"writing {path} ({cfg.nx} x {cfg.ny} x {cfg.nz}, {cfg.nt} times) ...", flush=True)
    t0 = time.perf_counter()
    syn.write_synthetic_wrf(path, "classic", cfg)
    print(f"  {path.stat().st_size / 1e9:.2f} GB in {time.perf_counter() - t0:.1f} s")
    return path


def warm(path: Path) -> None:
    with open(path, "rb") as fh:
        while fh.read(64 << 20):
            pass


def read_ours(w, path: Path, names, times) -> None:
    f = w.WrfFile(str(path))
    for name in names:
        for t in times:
            a = w.getvar(f, name, t)
            del a


def read_netcdf4(path: Path, names, times, dtype) -> None:
    import netCDF4

    with netCDF4.Dataset(str(path)) as ds:
        ds.set_auto_mask(False)
        for name in names:
            var = ds.variables[name]
            for t in times:
                a = var[t]
                if dtype is not None:
                    a = a.astype(dtype)
                del a


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--path", type=Path, default=REPO / "build" / "bench" / "wrfout_raw_read.nc")
    ap.add_argument("--nx", type=int, default=400)
    ap.add_argument("--ny", type=int, default=400)
    ap.add_argument("--nz", type=int, default=50)
    ap.add_argument("--nt", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=9, help="most ABAB rounds per comparison")
    ap.add_argument("--per-variable", action="store_true", help="also compare each variable alone")
    ap.add_argument("--regen", action="store_true", help="rewrite the file")
    add_args(ap, budget=60.0)
    args = ap.parse_args(argv)

    import netCDF4
    import wrf._wrf as w

    cfg = syn.SyntheticConfig(nx=args.nx, ny=args.ny, nz=args.nz, nt=args.nt)
    path = ensure_file(args.path, cfg, args.regen)
    times = list(range(cfg.nt))
    warm(path)

    # Same values on both sides before timing anything.
    f = w.WrfFile(str(path))
    with netCDF4.Dataset(str(path)) as ds:
        for name in VARS:
            assert np.array_equal(w.getvar(f, name, cfg.nt - 1),
                                  ds[name][cfg.nt - 1].astype(np.float64)), name
    del f

    mb = {}
    with netCDF4.Dataset(str(path)) as ds:
        for name in VARS:
            mb[name] = ds[name][0].size * 4 * len(times) / 1e6
    print(f"file {path} ({path.stat().st_size / 1e9:.2f} GB, {sum(mb.values()):.0f} MB of float32 read per "
          f"pass), {len(times)} times, netCDF4 {netCDF4.__version__}; {banner(args)}")
    with maybe_busy(args):
        r = compare(lambda: read_ours(w, path, VARS, times), lambda: read_netcdf4(path, VARS, times, np.float64),
                    budget_s=args.budget, min_rounds=3, max_rounds=args.rounds)
        print(report("all variables vs netCDF4 float64", r), flush=True)
        r32 = compare(lambda: read_ours(w, path, VARS, times), lambda: read_netcdf4(path, VARS, times, None),
                      budget_s=args.budget, min_rounds=3, max_rounds=args.rounds)
        print(report("all variables vs netCDF4 float32", r32), flush=True)
        if args.per_variable:
            for name in VARS:
                rv = compare(lambda: read_ours(w, path, [name], times),
                             lambda: read_netcdf4(path, [name], times, np.float64),
                             budget_s=args.budget / 2, min_rounds=3, max_rounds=args.rounds)
                print(report(f"{name} vs netCDF4 float64", rv), flush=True)
    total_mb = sum(mb.values())
    print(f"throughput (medians): ours {total_mb / r['ours_median']:.0f} MB/s, netCDF4 f64 "
          f"{total_mb / r['peer_median']:.0f} MB/s, netCDF4 f32 {total_mb / r32['peer_median']:.0f} MB/s")
    print(f"target >= {TARGET}x netCDF4 float64: {'met' if r['median_ratio'] >= TARGET else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
