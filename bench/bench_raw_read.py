#!/usr/bin/env python3
"""Raw 3-D reads: wrf._wrf.getvar against netCDF4-python on the same ~1 GB classic file.

    python3 bench/bench_raw_read.py                 # 400 x 400 x 50, 3 times
    python3 bench/bench_raw_read.py --nx 200 --ny 200 --repeat 5

The file is written once by tools/make_synthetic_wrf.py under build/bench (never
committed) and reused while its sizes match.  Both sides read every variable at
every time and hand back a float64 NumPy array: ours does that natively, the
netCDF4 side reads float32 and converts (its float32 time is shown too).
netCDF4's auto-masking is off, as ours does no masking.  The page cache is
warmed first so both sides read from memory; the best of --repeat passes counts.
Target: ours at least 1.5x faster than netCDF4 float64.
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

TARGET = 1.5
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


def time_ours(w, path: Path, names, times) -> dict:
    t0 = time.perf_counter()
    f = w.WrfFile(str(path))
    out = {"open": time.perf_counter() - t0}
    for name in names:
        t0 = time.perf_counter()
        for t in times:
            a = w.getvar(f, name, t)
        out[name] = time.perf_counter() - t0
        assert a.dtype == np.float64
    return out


def time_netcdf4(path: Path, names, times, dtype) -> dict:
    import netCDF4

    t0 = time.perf_counter()
    ds = netCDF4.Dataset(str(path))
    ds.set_auto_mask(False)
    out = {"open": time.perf_counter() - t0}
    for name in names:
        var = ds.variables[name]
        t0 = time.perf_counter()
        for t in times:
            a = var[t]
            if dtype is not None:
                a = a.astype(dtype)
        out[name] = time.perf_counter() - t0
    ds.close()
    return out


def best(runs) -> dict:
    return {k: min(r[k] for r in runs) for k in runs[0]}


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--path", type=Path, default=REPO / "build" / "bench" / "wrfout_raw_read.nc")
    ap.add_argument("--nx", type=int, default=400)
    ap.add_argument("--ny", type=int, default=400)
    ap.add_argument("--nz", type=int, default=50)
    ap.add_argument("--nt", type=int, default=3)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--regen", action="store_true", help="rewrite the file")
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

    ours, nc64, nc32 = [], [], []
    for _ in range(max(1, args.repeat)):
        ours.append(time_ours(w, path, VARS, times))
        nc64.append(time_netcdf4(path, VARS, times, np.float64))
        nc32.append(time_netcdf4(path, VARS, times, None))
    ours, nc64, nc32 = best(ours), best(nc64), best(nc32)

    import os

    mb = {}
    with netCDF4.Dataset(str(path)) as ds:
        for name in VARS:
            mb[name] = ds[name][0].size * 4 * len(times) / 1e6
    print(f"file {path} ({path.stat().st_size / 1e9:.2f} GB), {len(times)} times, "
          f"best of {args.repeat}, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, "
          f"netCDF4 {netCDF4.__version__}")
    print(f"{'variable':<10}{'MB':>8}{'ours f64':>12}{'netCDF4 f64':>14}{'netCDF4 f32':>14}"
          f"{'ratio f64':>11}")
    for name in VARS:
        print(f"{name:<10}{mb[name]:8.0f}{ours[name] * 1e3:10.1f}ms{nc64[name] * 1e3:12.1f}ms"
              f"{nc32[name] * 1e3:12.1f}ms{nc64[name] / ours[name]:10.2f}x")
    tot = {k: sum(d[n] for n in VARS) for k, d in (("ours", ours), ("nc64", nc64),
                                                   ("nc32", nc32))}
    total_mb = sum(mb.values())
    print(f"{'total':<10}{total_mb:8.0f}{tot['ours'] * 1e3:10.1f}ms{tot['nc64'] * 1e3:12.1f}ms"
          f"{tot['nc32'] * 1e3:12.1f}ms{tot['nc64'] / tot['ours']:10.2f}x")
    print(f"throughput: ours {total_mb / tot['ours']:.0f} MB/s, netCDF4 f64 "
          f"{total_mb / tot['nc64']:.0f} MB/s, netCDF4 f32 {total_mb / tot['nc32']:.0f} MB/s; "
          f"open: ours {ours['open'] * 1e3:.1f} ms, netCDF4 {nc64['open'] * 1e3:.1f} ms")
    ratio = tot["nc64"] / tot["ours"]
    print(f"ratio (netCDF4 float64 time / ours): {ratio:.2f}x "
          f"(vs netCDF4 float32: {tot['nc32'] / tot['ours']:.2f}x) - target >= {TARGET}x: "
          f"{'met' if ratio >= TARGET else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
