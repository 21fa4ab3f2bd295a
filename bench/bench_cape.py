#!/usr/bin/env python3
"""Grid CAPE and SRH throughput against MetPy, one time of a large WRF-like file.

    python3 bench/bench_cape.py [--nx 400 --ny 400 --nz 50] [--sample 24] [--busy]

The file (~370 MB for 400 x 400 x 50) is written once with
tools/make_synthetic_wrf.py under build/bench and reused. For each of sbcape,
mlcape, mucape and srh the script alternates (bench/interleave.py) wrf._wrf on
every column (a newly opened file with its base fields read first, so the time
is the diagnostic itself) and MetPy on a sample of the same columns
(surface_based_cape_cin, mixed_layer_cape_cin, most_unstable_cape_cin,
bunkers_storm_motion + storm_relative_helicity), and prints the median ratio of
the per-column rates with its spread, the load average and our CPU time.
`--busy` keeps one core spinning meanwhile. Target: sbcape, mlcape and mucape
at least 3000x MetPy's rate per column.
"""

import argparse
import contextlib
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "bench"))
from interleave import add_args, busy_core, compare, report  # noqa: E402

TARGET = 3000.0
BASE = ("pressure", "tc", "mixing_ratio", "height_agl", "ua", "va", "t2", "u10", "v10")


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


def metpy_calls(cols):
    """Per diagnostic, a callable returning MetPy's seconds per column over the sample."""
    import metpy.calc as mpcalc
    from metpy.units import units
    prepared = [(c["p"] * units.hPa, c["t"] * units.degC, c["td"] * units.degC, c["z"] * units.m,
                 c["u"] * units("m/s"), c["v"] * units("m/s")) for c in cols]

    def srh(P, T, TD, Z, U, V):
        rm, _, _ = mpcalc.bunkers_storm_motion(P, U, V, Z)
        return mpcalc.storm_relative_helicity(Z, U, V, 3000 * units.m, storm_u=rm[0], storm_v=rm[1])

    fns = {
        "sbcape": lambda P, T, TD, Z, U, V: mpcalc.surface_based_cape_cin(P, T, TD),
        "mlcape": lambda P, T, TD, Z, U, V: mpcalc.mixed_layer_cape_cin(P, T, TD, depth=100 * units.hPa),
        "mucape": lambda P, T, TD, Z, U, V: mpcalc.most_unstable_cape_cin(P, T, TD, depth=300 * units.hPa),
        "srh": srh,
    }

    def per_column(fn):
        def run():
            t0 = time.perf_counter()
            for args in prepared:
                fn(*args)
            return (time.perf_counter() - t0) / len(prepared)
        return run

    for fn in fns.values():
        fn(*prepared[0])  # first-call overheads out of the timing
    return {name: per_column(fn) for name, fn in fns.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nx", type=int, default=400)
    ap.add_argument("--ny", type=int, default=400)
    ap.add_argument("--nz", type=int, default=50)
    ap.add_argument("--sample", type=int, default=24, help="MetPy columns per diagnostic and round")
    ap.add_argument("--rounds", type=int, default=7, help="most rounds per diagnostic")
    add_args(ap, budget=60.0)
    ap.add_argument("--rows", default="sbcape,mlcape,mucape,srh", help="comma-separated subset to time")
    args = ap.parse_args()

    import wrf._wrf as w
    path = ensure_file(args.nx, args.ny, args.nz)
    probe = w.WrfFile(str(path))
    ncol = probe.nx * probe.ny
    threads = os.environ.get("OMP_NUM_THREADS", str(os.cpu_count()))
    print(f"file {path.name}: {probe.nx} x {probe.ny} columns, {probe.nz} levels; OpenMP threads {threads}; "
          f"{'one core kept busy' if args.busy else 'quiet'}; load {os.getloadavg()[0]:.2f}")
    cols = sample_columns(probe, path, args.sample)
    del probe
    try:
        peers = metpy_calls(cols)
    except ImportError:
        print("MetPy not installed: our times only")
        peers = {}

    ok = True
    with busy_core() if args.busy else contextlib.nullcontext():
        for name in args.rows.split(","):
            cpu = []

            def ours():
                f = w.WrfFile(str(path))
                for b in BASE:
                    f.getvar(b)
                c0, t0 = time.process_time(), time.perf_counter()
                a = f.getvar(name)
                dt = time.perf_counter() - t0
                cpu.append(time.process_time() - c0)
                assert a.shape == (f.ny, f.nx) and np.isfinite(a).all()
                return dt / ncol

            r = compare(ours, peers.get(name, lambda: 1.0), budget_s=args.budget, min_rounds=3,
                        max_rounds=args.rounds)
            print(f"  {report(f'{name} per column', r)}")
            print(f"      ours {r['ours_median'] * ncol:.3f} s for the grid ({1 / r['ours_median']:.0f} columns/s, "
                  f"CPU {statistics.median(cpu):.3f} s); MetPy {1 / r['peer_median']:.1f} columns/s", flush=True)
            if name in ("sbcape", "mlcape", "mucape") and name in peers:
                ok &= r["median_ratio"] >= TARGET
    print(f"sbcape/mlcape/mucape target {TARGET:.0f}x MetPy per column (median): {'met' if ok else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
