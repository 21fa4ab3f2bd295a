#!/usr/bin/env python3
"""Severe-weather composites and downdraft CAPE over one time of a large WRF-like file.

    python3 bench/bench_composites.py [--nx 400 --ny 400 --nz 50] [--sample 16] [--budget 120]

The file (~370 MB for 400 x 400 x 50) is written once with
tools/make_synthetic_wrf.py under build/bench and shared with bench_cape.py.

For stp_effective, scp, ship and dcape: the wall time of wrf._wrf on a cold
cache (a newly opened WrfFile, so every base field is read and every
ingredient computed), interleaved with MetPy computing the same composite from
our ingredient grids (significant_tornado and supercell_composite with the
inhibition and effective-layer terms added in NumPy; MetPy has no SHIP, so
that row has no peer). DCAPE is compared per column: our whole-grid time with
the base fields already cached against MetPy's downdraft_cape on sampled
columns, extrapolated to the grid, and the same with a cold cache.

Targets: DCAPE at least 1000x MetPy per column; every composite row under 3 s cold.
"""

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_cape import dewpoint, ensure_file  # noqa: E402  (the same synthetic CAPE file)
from interleave import add_args, busy_core, compare, report  # noqa: E402

DCAPE_TARGET = 1000.0
COLD_TARGET_S = 3.0
BASE = ("pressure", "tc", "height_agl", "mixing_ratio", "lcl_temp")


def sample_columns(f, path, n):
    """n surface-augmented columns (hPa, degC, capped dewpoint) spread over the grid."""
    import netCDF4
    rng = np.random.default_rng(2)
    idx = [(int(j), int(i)) for j, i in zip(rng.integers(0, f.ny, n), rng.integers(0, f.nx, n))]
    p, tc, qv = (f.getvar(k) for k in ("pressure", "tc", "mixing_ratio"))
    with netCDF4.Dataset(path) as d:
        sfc = {k: np.asarray(d[k][0], dtype=float) for k in ("PSFC", "T2", "Q2")}
    cols = []
    for j, i in idx:
        ps, ts = sfc["PSFC"][j, i] / 100.0, sfc["T2"][j, i] - 273.15
        P = np.concatenate([[ps], p[:, j, i]])
        T = np.concatenate([[ts], tc[:, j, i]])
        TD = np.minimum(np.concatenate([[dewpoint(ps, sfc["Q2"][j, i])], dewpoint(p[:, j, i], qv[:, j, i])]), T)
        cols.append((P, T, TD))
    return cols


def metpy_peers(f):
    """Callables computing each composite with MetPy from our ingredient grids (computed here, untimed)."""
    import metpy.calc as mpcalc
    from metpy.units import units
    g = {n: f.getvar(n) for n in ("mlcape", "mlcin", "ebwd", "mucape", "mucin")}
    g["esrh"] = f.getvar("effective_srh")
    g["ml_lcl"] = f.getvar("lcl", parcel_type="ml")
    g["eff_base"] = f.getvar("effective_inflow")[0]
    g["has_layer"] = f.getvar("effective_cape") > 0
    jkg, m2s2, ms = units("J/kg"), units("m^2/s^2"), units("m/s")

    def stp_effective():
        s = mpcalc.significant_tornado(g["mlcape"] * jkg, g["ml_lcl"] * units.m, g["esrh"] * m2s2, g["ebwd"] * ms).m
        cin = np.clip((g["mlcin"] + 200.0) / 150.0, 0.0, 1.0)
        return np.where(g["has_layer"] & (g["eff_base"] == 0), np.maximum(s, 0.0) * cin, 0.0)

    def scp():
        s = mpcalc.supercell_composite(g["mucape"] * jkg, g["esrh"] * m2s2, g["ebwd"] * ms).m
        k = np.where(g["mucin"] > -40.0, 1.0, -40.0 / np.minimum(g["mucin"], -0.01))
        return np.maximum(s, 0.0) * k

    return {"stp_effective": stp_effective, "scp": scp}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nx", type=int, default=400)
    ap.add_argument("--ny", type=int, default=400)
    ap.add_argument("--nz", type=int, default=50)
    ap.add_argument("--sample", type=int, default=16, help="MetPy downdraft_cape columns per round")
    add_args(ap, budget=120.0)
    ap.add_argument("--rows", default="stp_effective,scp,ship,dcape", help="comma-separated subset to time")
    args = ap.parse_args()

    import wrf._wrf as w
    path = ensure_file(args.nx, args.ny, args.nz)
    probe = w.WrfFile(str(path))
    ncol = probe.nx * probe.ny
    threads = os.environ.get("OMP_NUM_THREADS", str(os.cpu_count()))
    print(f"file {path.name}: {probe.nx} x {probe.ny} columns, {probe.nz} levels; OpenMP threads {threads}; "
          f"load {os.getloadavg()[0]:.2f}")

    def cold(name):
        def run():
            f = w.WrfFile(str(path))
            t0 = time.perf_counter()
            a = f.getvar(name)
            dt = time.perf_counter() - t0
            assert a.shape == (f.ny, f.nx) and np.isfinite(a).all()
            return dt
        return run

    try:
        import metpy.calc as mpcalc
        from metpy.units import units
    except ImportError:
        mpcalc = None
        print("MetPy not installed: no peer timings")

    rows = set(args.rows.split(","))
    with (busy_core() if args.busy else _null()):
        peers = {}
        if mpcalc is not None and rows & {"stp_effective", "scp"}:
            t0 = time.perf_counter()
            peers = metpy_peers(probe)
            print(f"ingredient grids for MetPy computed in {time.perf_counter() - t0:.1f} s")

        results = {}
        for name in [n for n in ("stp_effective", "scp", "ship") if n in rows]:
            peer = peers.get(name, lambda: 0.0)
            r = compare(cold(name), peer, budget_s=args.budget, min_rounds=3, max_rounds=5)
            results[name] = r
            spread = f"{min(r['ours']):.2f}-{max(r['ours']):.2f} s"
            mp = f"MetPy from our ingredients {r['peer_median'] * 1e3:.1f} ms" if name in peers else \
                "MetPy has no such function"
            print(f"  {name:14s} cold {r['ours_median']:6.2f} s (spread {spread}, {len(r['ours'])} rounds); {mp}; "
                  f"load {r['load_before'][0]:.2f} -> {r['load_after'][0]:.2f}")

        # DCAPE per column: the diagnostic itself (base fields cached), and cold.
        if "dcape" not in rows:
            return 0
        cols = sample_columns(probe, path, args.sample) if mpcalc is not None else []

        def metpy_dcape():
            t0 = time.perf_counter()
            for P, T, TD in cols:
                mpcalc.downdraft_cape(P * units.hPa, T * units.degC, TD * units.degC)
            return (time.perf_counter() - t0) / len(cols) * ncol

        def warm_dcape():
            f = w.WrfFile(str(path))
            for n in BASE:
                f.getvar(n)
            t0 = time.perf_counter()
            f.getvar("dcape")
            return time.perf_counter() - t0

        if cols:
            metpy_dcape()  # first-call overheads out of the timing
            r = compare(warm_dcape, metpy_dcape, budget_s=args.budget, min_rounds=3, max_rounds=5)
            print("  " + report("dcape per column (base fields cached; MetPy extrapolated)", r))
            rc = compare(cold("dcape"), metpy_dcape, budget_s=args.budget, min_rounds=3, max_rounds=5)
            print("  " + report("dcape per column, cold", rc))
            ok = r["median_ratio"] >= DCAPE_TARGET
            print(f"dcape target {DCAPE_TARGET:.0f}x: {'met' if ok else 'NOT met'} "
                  f"(median {r['median_ratio']:.0f}x, spread {r['min_ratio']:.0f}-{r['max_ratio']:.0f}x)")
        else:
            rc = compare(cold("dcape"), lambda: 0.0, budget_s=args.budget, min_rounds=3, max_rounds=5)
        results["dcape"] = rc
        for name, r in results.items():
            verdict = "met" if r["ours_median"] < COLD_TARGET_S else "NOT met"
            print(f"{name} cold under {COLD_TARGET_S:.0f} s: {verdict} ({r['ours_median']:.2f} s median)")

        # Where the cold time goes: the ingredients behind stp_effective and scp in the order
        # they first need them (base fields read first), each on its own.
        f = w.WrfFile(str(path))
        t0, c0 = time.perf_counter(), _cpu()
        for n in BASE:
            f.getvar(n)
        print(f"  base fields read: {time.perf_counter() - t0:6.2f} s, {(_cpu() - c0) / ncol * 1e6:.0f} us CPU per column")
        for n in ("mlcape", "mucape", "effective_inflow", "effective_srh", "ebwd"):
            t0, c0 = time.perf_counter(), _cpu()
            f.getvar(n)
            print(f"  then {n:16s} {time.perf_counter() - t0:6.2f} s, {(_cpu() - c0) / ncol * 1e6:.0f} us CPU per column")
        f = w.WrfFile(str(path))
        for n in BASE:
            f.getvar(n)
        t0, c0 = time.perf_counter(), _cpu()
        f.getvar("dcape")
        print(f"  dcape alone (base fields cached): {time.perf_counter() - t0:6.2f} s, "
              f"{(_cpu() - c0) / ncol * 1e6:.0f} us CPU per column")

        # What the cache saves: a second composite after the first at the same time.
        f = w.WrfFile(str(path))
        f.getvar("stp_effective")
        for name in ("scp", "stp", "ship", "vtp_mod", "dcp"):
            t0 = time.perf_counter()
            f.getvar(name, **({"layer_type": "effective"} if name == "stp" else {}))
            print(f"  after stp_effective on the same file: {name:8s} {time.perf_counter() - t0:6.2f} s")
    return 0


def _cpu():
    """CPU seconds of this process (all threads): steadier than wall time on a shared machine."""
    import resource
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


class _null:
    def __enter__(self):
        return self

    def __exit__(self, *a):
        return False


if __name__ == "__main__":
    sys.exit(main())
