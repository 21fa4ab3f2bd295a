"""Read speed of our NetCDF-4 (HDF5) reader against netCDF4-python and h5py.

Writes a WRF-like NetCDF-4 file (4 times x 50 levels x 400 x 400, chunked as
WRF does: one time, all levels, horizontal halved until a chunk fits, deflate
level 4 + shuffle), then reads four 3-D variables at every time through
``wrf._wrf.getvar(f, name, t)`` (raw-variable path), netCDF4-python and h5py,
and prints the ratios: the sides alternate (bench/interleave.py), median ratio
with its min-max and the load before and after.  The file goes to a temporary
directory (or --dir) and is removed afterwards unless --keep.
Target: at least 2.5x netCDF4.

    python3 bench/bench_nc4_read.py [--nt 4] [--budget 60] [--busy] [--dir DIR] [--keep]
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interleave import add_args, banner, compare, maybe_busy, report  # noqa: E402

TARGET = 2.5

VARS = ["QVAPOR", "QCLOUD", "QRAIN", "QICE"]  # raw variables, not diagnostics


def write_file(path, nt, nz, ny, nx):
    import netCDF4
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:ny, 0:nx].astype("f4")
    chunk = [1, nz, ny, nx]
    while chunk[2] * chunk[3] * nz * 4 > 4 * 1024 * 1024 and chunk[2] > 1:  # WRF-like halving
        chunk[2] = (chunk[2] + 1) // 2
        chunk[3] = (chunk[3] + 1) // 2
    with netCDF4.Dataset(path, "w", format="NETCDF4") as ds:
        ds.createDimension("Time", None)
        ds.createDimension("DateStrLen", 19)
        ds.createDimension("bottom_top", nz)
        ds.createDimension("south_north", ny)
        ds.createDimension("west_east", nx)
        tv = ds.createVariable("Times", "S1", ("Time", "DateStrLen"))
        for t in range(nt):
            tv[t] = netCDF4.stringtochar(np.array(["2005-08-28_%02d:00:00" % t], dtype="S19"))[0]
        for k, name in enumerate(VARS):
            v = ds.createVariable(name, "f4", ("Time", "bottom_top", "south_north", "west_east"), zlib=True,
                                  complevel=4, shuffle=True, chunksizes=chunk)
            for t in range(nt):
                base = np.sin(x / 37.0 + t + k) * np.cos(y / 23.0) * 10
                lev = np.linspace(1, 0.1, nz, dtype="f4")[:, None, None]
                noise = rng.standard_normal((nz, ny, nx)).astype("f4") * 0.01
                v[t] = (base[None] * lev + 300 * lev + noise).astype("f4")
        # WrfFile derives the grid from T; constant, so cheap to write.
        tv = ds.createVariable("T", "f4", ("Time", "bottom_top", "south_north", "west_east"), zlib=True,
                               complevel=4, shuffle=True, chunksizes=chunk)
        for t in range(nt):
            tv[t] = np.zeros((nz, ny, nx), dtype="f4")
        ds.setncattr("DX", np.float32(3000.0))
        ds.setncattr("DY", np.float32(3000.0))
    return chunk


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nt", type=int, default=4)
    ap.add_argument("--nz", type=int, default=50)
    ap.add_argument("--ny", type=int, default=400)
    ap.add_argument("--nx", type=int, default=400)
    ap.add_argument("--rounds", type=int, default=9, help="most ABAB rounds per comparison")
    ap.add_argument("--dir", default=None)
    ap.add_argument("--keep", action="store_true")
    add_args(ap, budget=60.0)
    args = ap.parse_args()

    import h5py
    import netCDF4
    import wrf._wrf as w

    tmp = args.dir or tempfile.mkdtemp(prefix="bench_nc4_")
    os.makedirs(tmp, exist_ok=True)
    path = os.path.join(tmp, "wrfout_bench_nc4.nc")
    try:
        want = (args.nt, args.nz, args.ny, args.nx)
        reuse = False
        if os.path.exists(path):
            with netCDF4.Dataset(path) as ds:
                reuse = all(ds.variables[n].shape == want for n in VARS + ["T"] if n in ds.variables) and \
                    all(n in ds.variables for n in VARS + ["T"])
        if not reuse:
            t0 = time.perf_counter()
            chunk = write_file(path, *want)
            print("wrote %s (%.0f MB, chunks %s) in %.1f s" % (path, os.path.getsize(path) / 1e6, chunk,
                                                             time.perf_counter() - t0))

        def ours():
            f = w.WrfFile(path)
            return [w.getvar(f, name, t) for name in VARS for t in range(args.nt)]

        def nc4():
            with netCDF4.Dataset(path) as ds:
                return [ds.variables[name][t] for name in VARS for t in range(args.nt)]

        def h5():
            with h5py.File(path, "r") as f:
                return [f[name][t] for name in VARS for t in range(args.nt)]

        # Same values before timing anything.
        for a, b, c in zip(ours(), nc4(), h5()):
            assert np.array_equal(a, np.asarray(b, dtype="f8")) and np.array_equal(a, c.astype("f8"))

        n = len(VARS) * args.nt
        print("%d slabs of %d x %d x %d; %s" % (n, args.nz, args.ny, args.nx, banner(args)))
        with maybe_busy(args):
            r = compare(ours, nc4, budget_s=args.budget, min_rounds=3, max_rounds=args.rounds)
            print(report("wrf._wrf vs netCDF4", r), flush=True)
            rh = compare(ours, h5, budget_s=args.budget, min_rounds=3, max_rounds=args.rounds)
            print(report("wrf._wrf vs h5py", rh), flush=True)
        print("target >= %.1fx netCDF4: %s" % (TARGET, "met" if r["median_ratio"] >= TARGET else "NOT met"))
    finally:
        if not args.keep:
            if args.dir:
                os.remove(path)
            else:
                shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
