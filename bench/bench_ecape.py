#!/usr/bin/env python3
"""ECAPE grid rows against the PyPI ecape-parcel package, per column.

    python3 bench/bench_ecape.py [--nx 400 --ny 400 --nz 50] [--sample 2] [--budget 300] [--busy]

One time of a synthetic WRF-like file (written once under build/bench with
tools/make_synthetic_wrf.py). Each round opens the file afresh, loads the base
fields untimed, then times the six rows ecape, ncape, ecape_cape, ecape_cin,
ecape_lfc and ecape_el over every column (one computation; the other five rows
come from the cache), and ecape-parcel on `--sample` of the same columns (the
inputs our rows use, surface-based parcel, pseudoadiabatic, Bunkers right
mover): undilute ascent, derived entrainment, entraining ascent, CAPE/CIN/LFC/EL
and ECAPE/NCAPE of the entraining parcel. Rounds alternate (bench/interleave.py);
the ratio is the peer's seconds per column over ours, extrapolated from the
sample. Target: at least 1000x.
"""

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "bench"))
sys.path.insert(0, str(REPO / "tests"))
from bench_cape import ensure_file  # noqa: E402  (the same synthetic CAPE file)
from interleave import add_args, busy_core, compare, report  # noqa: E402

TARGET = 1000.0
ROWS = ("ecape", "ncape", "ecape_cape", "ecape_cin", "ecape_lfc", "ecape_el")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nx", type=int, default=400)
    ap.add_argument("--ny", type=int, default=400)
    ap.add_argument("--nz", type=int, default=50)
    ap.add_argument("--sample", type=int, default=2, help="ecape-parcel columns per round")
    add_args(ap, budget=300.0)
    args = ap.parse_args()

    import wrf._wrf as w
    from ecape_peer import ColumnReader, peer_ecape

    path = ensure_file(args.nx, args.ny, args.nz)
    probe = w.WrfFile(str(path))
    ncol = probe.nx * probe.ny
    threads = os.environ.get("OMP_NUM_THREADS", str(os.cpu_count()))
    print(f"file {path.name}: {probe.nx} x {probe.ny} columns, {probe.nz} levels; OpenMP threads {threads}")

    reader = ColumnReader(w, probe)
    rng = np.random.default_rng(7)
    picks = [(int(j), int(i)) for j, i in zip(rng.integers(0, probe.ny, 64), rng.integers(0, probe.nx, 64))]
    columns = [reader.column(j, i) for j, i in picks]
    del reader, probe
    peer_ecape(columns[0], "sb", True)  # imports and first-call overheads out of the timing
    state = {"round": 0, "values": None}

    def ours():
        f = w.WrfFile(str(path))
        for name in ("pres", "temp", "height_agl", "QVAPOR", "ua", "va", "PSFC", "T2", "Q2"):
            f.getvar(name)  # base fields into the cache, untimed
        t0 = time.perf_counter()
        vals = [np.asarray(f.getvar(n)) for n in ROWS]
        dt = time.perf_counter() - t0
        state["values"] = vals
        return dt / ncol

    def peer():
        k = state["round"]
        state["round"] += 1
        batch = [columns[(k * args.sample + m) % len(columns)] for m in range(args.sample)]
        t0 = time.perf_counter()
        for c in batch:
            peer_ecape(c, "sb", True)
        return (time.perf_counter() - t0) / len(batch)

    def run():
        return compare(ours, peer, budget_s=args.budget, min_rounds=3, max_rounds=8)

    if args.busy:
        with busy_core():
            r = run()
    else:
        r = run()
    per_col = r["ours_median"]
    print(f"ours: {1.0 / per_col:,.0f} columns/s ({per_col * ncol:.2f} s for the six rows over {ncol} columns)")
    print(f"ecape-parcel: {1.0 / r['peer_median']:.3f} columns/s ({r['peer_median']:.1f} s a column, "
          f"{args.sample} columns a round), extrapolated {r['peer_median'] * ncol / 3600:.1f} h for the grid")
    print(report("six ECAPE rows per column", r))
    ok = r["median_ratio"] >= TARGET
    print(f"target >= {TARGET:.0f}x: {'met' if ok else 'NOT met'}")
    e = state["values"][0]
    print(f"ECAPE > 0 in {np.mean(e > 0) * 100:.0f}% of columns, max {e.max():.0f} J/kg")


if __name__ == "__main__":
    main()
