#!/usr/bin/env python3
"""Grid CAPE and SRH throughput against MetPy, one time of a large WRF-like file.

    python3 bench/bench_cape.py [--nx 400 --ny 400 --nz 50] [--sample 24]

The file (~370 MB for 400 x 400 x 50) is written once with
tools/make_synthetic_wrf.py under build/bench and reused. For each of sbcape,
mlcape, mucape and srh the script times wrf._wrf on every column (base fields
already in the file's cache, so this is the diagnostic itself) and MetPy on a
sample of the same columns (surface_based_cape_cin, mixed_layer_cape_cin,
most_unstable_cape_cin, bunkers_storm_motion + storm_relative_helicity),
extrapolates MetPy to the whole grid and prints the ratio of the per-column
rates. Target: sbcape at least 1000x MetPy's rate.
"""

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parent.parent
TARGET = 1000.0


def ensure_file(nx, ny, nz):
    out = REPO / "build" / "bench" / f"wrfout_cape_{nx}x{ny}x{nz}.nc"
    if not out.exists():
        out.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run([sys.executable, str(REPO / "tools" / "make_synthetic_wrf.py"), str(out),
                        "--nx", str(nx), "--ny", str(ny), "--nz", str(nz), "--nt", "1", "--format", "classic"],
                       check=True)
    return out


def dewpoint(p_hpa, q):
    q = np.maximum(q, 0.0)
    e = np.maximum(p_hpa * q / (q + 0.622), 0.001)
    return (243.5 * np.log(e) - 440.8) / (19.48 - np.log(e))


def sample_columns(f, path, n):
    """n columns spread over the grid, surface point first, winds earth-relative."""
    import netCDF4
    rng = np.random.default_rng(1)
    idx = [(int(j), int(i)) for j, i in zip(rng.integers(0, f.ny, n), rng.integers(0, f.nx, n))]
    p, tc, qv, z = (f.getvar(k) for k in ("pressure", "tc", "mixing_ratio", "height_agl"))
    ua, va = f.getvar("ua"), f.getvar("va")
    with netCDF4.Dataset(path) as d:
        sfc = {k: np.asarray(d[k][0], dtype=float)
               for k in ("PSFC", "T2", "Q2", "U10", "V10", "COSALPHA", "SINALPHA", "XLAT")}
    cols = []
    for j, i in idx:
        ps, ts = sfc["PSFC"][j, i] / 100.0, sfc["T2"][j, i] - 273.15
        P = np.concatenate([[ps], p[:, j, i]])
        T = np.concatenate([[ts], tc[:, j, i]])
        TD = np.minimum(np.concatenate([[dewpoint(ps, sfc["Q2"][j, i])], dewpoint(p[:, j, i], qv[:, j, i])]), T)
        s = sfc["SINALPHA"][j, i] * (-1 if sfc["XLAT"][j, i] < 0 else 1)
        c = sfc["COSALPHA"][j, i]
        U = np.concatenate([[sfc["U10"][j, i]], ua[:, j, i]])
        V = np.concatenate([[sfc["V10"][j, i]], va[:, j, i]])
        cols.append(dict(p=P, t=T, td=TD, z=np.concatenate([[0.0], z[:, j, i]]), u=U * c - V * s, v=V * c + U * s))
    return cols


def metpy_rates(cols):
    """Columns per second of MetPy for each diagnostic, from the sample."""
    import metpy.calc as mpcalc
    from metpy.units import units
    prepared = [(c["p"] * units.hPa, c["t"] * units.degC, c["td"] * units.degC, c["z"] * units.m,
                 c["u"] * units("m/s"), c["v"] * units("m/s")) for c in cols]

    def srh(P, T, TD, Z, U, V):
        rm, _, _ = mpcalc.bunkers_storm_motion(P, U, V, Z)
        return mpcalc.storm_relative_helicity(Z, U, V, 3000 * units.m, storm_u=rm[0], storm_v=rm[1])

    calls = {
        "sbcape": lambda P, T, TD, Z, U, V: mpcalc.surface_based_cape_cin(P, T, TD),
        "mlcape": lambda P, T, TD, Z, U, V: mpcalc.mixed_layer_cape_cin(P, T, TD, depth=100 * units.hPa),
        "mucape": lambda P, T, TD, Z, U, V: mpcalc.most_unstable_cape_cin(P, T, TD, depth=300 * units.hPa),
        "srh": srh,
    }
    rates = {}
    for name, fn in calls.items():
        fn(*prepared[0])  # first-call overheads out of the timing
        t0 = time.perf_counter()
        for args in prepared:
            fn(*args)
        rates[name] = len(prepared) / (time.perf_counter() - t0)
    return rates


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nx", type=int, default=400)
    ap.add_argument("--ny", type=int, default=400)
    ap.add_argument("--nz", type=int, default=50)
    ap.add_argument("--sample", type=int, default=24, help="MetPy columns per diagnostic")
    args = ap.parse_args()

    import wrf._wrf as w
    path = ensure_file(args.nx, args.ny, args.nz)
    f = w.WrfFile(str(path))
    ncol = f.nx * f.ny
    threads = os.environ.get("OMP_NUM_THREADS", str(os.cpu_count()))
    print(f"file {path.name}: {f.nx} x {f.ny} columns, {f.nz} levels; OpenMP threads {threads}")

    t0 = time.perf_counter()
    cols = sample_columns(f, path, args.sample)  # also reads every base field into the cache
    for name in ("t2", "u10", "v10"):
        f.getvar(name)
    print(f"base fields read and derived: {time.perf_counter() - t0:.2f} s")

    ours = {}
    for name in ("sbcape", "mlcape", "mucape", "srh"):
        t0 = time.perf_counter()
        a = f.getvar(name)
        dt = time.perf_counter() - t0
        assert a.shape == (f.ny, f.nx) and np.isfinite(a).all()
        ours[name] = ncol / dt
        print(f"  wrf._wrf {name:7s} {dt:8.2f} s  {ours[name]:12.0f} columns/s")

    try:
        mp = metpy_rates(cols)
    except ImportError:
        print("MetPy not installed: no comparison")
        return 0
    print(f"MetPy on {args.sample} sampled columns, extrapolated to {ncol} columns:")
    ok = True
    for name, rate in mp.items():
        ratio = ours[name] / rate
        print(f"  MetPy    {name:7s} {ncol / rate:8.0f} s  {rate:12.1f} columns/s   ratio {ratio:8.0f}x")
        if name == "sbcape":
            ok = ratio >= TARGET
    print(f"sbcape target {TARGET:.0f}x: {'met' if ok else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
