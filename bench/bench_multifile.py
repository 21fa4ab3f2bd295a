#!/usr/bin/env python3
"""Many files: slp and sbcape at every time of 8 files, serial, two threads, a two-worker cluster.

    python3 bench/bench_multifile.py                       # 8 files of 200 x 200 x 40, 2 times
    python3 bench/bench_multifile.py --files 2 --budget 60 --busy

Modes, each over the same list of files (every mode opens its files itself):
  serial     one thread: wrfnative.getvar(paths, name, ALL_TIMES, meta=False) per variable
  threads    two Python threads, files dealt out between them (the GIL is released in the module)
  cluster    a dask.distributed LocalCluster of 2 worker processes with 1 thread each:
             wrfnative.getvar(paths, name, ALL_TIMES, chunks="file", client=client)
  wrf-python slp and cape_2d (wrf-python has no surface-based CAPE; cape_2d is its CAPE, a
             most-unstable 500 m mixed parcel) at every time of every file, 2 OpenMP threads,
             in its own venv (bench/peer.py); only the computing time counts, not its start-up.
Our computations use the OpenMP pool (2 threads on this machine) in every mode, so "serial"
already uses both cores for the columns; threads and cluster add parallelism across files.
Each ratio is interleaved against its reference (bench/interleave.py): median with min-max
and the load average before and after. wrf-python is slow, so it is timed against serial only
(3 rounds); the speed-up of threads and cluster over it is derived from that.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tools"))
sys.path.insert(0, str(REPO / "bench"))
import make_synthetic_wrf as syn  # noqa: E402
import peer  # noqa: E402
from interleave import add_args, compare, maybe_busy, report  # noqa: E402

NAMES = ("slp", "sbcape")
PEER_TASK = """
def compute(nc, t):
    wrf.getvar(nc, "slp", timeidx=t, meta=False)
    return wrf.getvar(nc, "cape_2d", timeidx=t, meta=False)
"""


def make_files(n: int, nx: int, ny: int, nz: int, nt: int) -> list[str]:
    d = REPO / "build" / "bench" / "multifile"
    d.mkdir(parents=True, exist_ok=True)
    paths = []
    for k in range(n):
        p = d / f"wrfout_{nx}x{ny}x{nz}x{nt}_{k}.nc"
        if not p.exists():
            start = f"2024-05-20_{(k * nt) % 24:02d}:00:00"
            cfg = syn.SyntheticConfig(nx=nx, ny=ny, nz=nz, nt=nt, seed=k, start=start)
            syn.write_synthetic_wrf(p.with_suffix(".tmp"), "classic", cfg)
            p.with_suffix(".tmp").rename(p)
        paths.append(str(p))
    return paths


def serial(paths):
    import wrfnative as wn

    for name in NAMES:
        wn.getvar(paths, name, timeidx=wn.ALL_TIMES, meta=False)


def one_file(path):
    import wrfnative as wn

    for name in NAMES:
        wn.getvar(path, name, timeidx=wn.ALL_TIMES, meta=False)


def threads(paths, pool):
    list(pool.map(one_file, paths))


def cluster(paths, client):
    import wrfnative as wn

    for name in NAMES:
        wn.getvar(paths, name, timeidx=wn.ALL_TIMES, meta=False, chunks="file", client=client).compute()


def wrf_python(paths):
    total = 0.0
    for p in paths:
        total += peer.run(PEER_TASK, p, threads=2)["timings"]["total"]
    return total


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--files", type=int, default=8)
    ap.add_argument("--nx", type=int, default=200)
    ap.add_argument("--ny", type=int, default=200)
    ap.add_argument("--nz", type=int, default=40)
    ap.add_argument("--nt", type=int, default=2)
    ap.add_argument("--no-peer", action="store_true", help="skip wrf-python")
    add_args(ap, budget=90.0)
    args = ap.parse_args()
    with maybe_busy(args):
        return run(args)


def run(args) -> int:

    paths = make_files(args.files, args.nx, args.ny, args.nz, args.nt)
    print(f"{args.files} files of {args.nx} x {args.ny} x {args.nz}, {args.nt} times each; "
          f"{os.cpu_count()} cores; OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}"
          f"{'; one core kept busy (--busy)' if args.busy else ''}")
    serial(paths)  # warm the page cache

    import wrfnative as wn

    eager = wn.getvar(paths, "sbcape", timeidx=wn.ALL_TIMES, meta=False)
    serial_over_peer = None
    if not args.no_peer:
        try:
            # wrf-python is slow here: a few rounds against serial only; the other modes'
            # speed-ups over it are their speed-up over serial times this one.
            r = compare(lambda: serial(paths), lambda: wrf_python(paths), budget_s=args.budget,
                        min_rounds=3, max_rounds=3)
            print(report("serial over wrf-python", r), flush=True)
            serial_over_peer = r
        except peer.PeerUnavailable as exc:
            print(f"wrf-python unavailable: {exc}")
    with ThreadPoolExecutor(2) as pool:
        r = compare(lambda: serial(paths), lambda: threads(paths, pool), budget_s=args.budget)
        show("two threads over serial", r, serial_over_peer)
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as lc, \
            Client(lc) as client:
        got = wn.getvar(paths, "sbcape", timeidx=wn.ALL_TIMES, meta=False, chunks="file", client=client)
        assert (got.compute() == eager).all(), "the cluster's sbcape differs from the serial one"
        cluster(paths, client)  # workers warm
        r = compare(lambda: serial(paths), lambda: cluster(paths, client), budget_s=args.budget)
        show("2-worker cluster over serial", r, serial_over_peer)
    return 0


def show(label, r, over_peer):
    """compare(serial, mode) gives time(mode) / time(serial): flipped, > 1 means the mode is faster."""
    flipped = dict(r, ratios=[1 / x for x in r["ratios"]], median_ratio=1 / r["median_ratio"],
                   min_ratio=1 / r["max_ratio"], max_ratio=1 / r["min_ratio"],
                   ours_median=r["peer_median"], peer_median=r["ours_median"])
    text = report(label, flipped).replace("ours", "mode", 1).replace("peer", "serial", 1)
    if over_peer:
        text += (f"; over wrf-python {flipped['median_ratio'] * over_peer['median_ratio']:.2f}x "
                 f"(serial's median times this median)")
    print(text, flush=True)


if __name__ == "__main__":
    sys.exit(main())
