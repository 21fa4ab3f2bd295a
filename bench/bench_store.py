#!/usr/bin/env python3
"""Several rows at one time, and all-times stacks: this build against another build of the module.

    python3 bench/bench_store.py --baseline /tmp/base      # /tmp/base/wrf/_wrf*.so

Measures what the field store is for: rows asked one after another at the same time share
their base fields. Each side runs in its own interpreter (the two modules share a name) and
times its own work; rounds alternate (bench/interleave.py). Ratio > 1: this build is faster.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tools"))
sys.path.insert(0, str(REPO / "bench"))
import make_synthetic_wrf as syn  # noqa: E402
from bench_raw_read import ensure_file, warm  # noqa: E402
from interleave import compare, report  # noqa: E402

ROWS = ["height", "height_agl", "tc", "theta", "pressure", "rh", "td", "sbcape", "mlcape", "lcl", "srh", "ua", "va"]

CHILD = """
import sys, time
import wrf._wrf as w
f = w.WrfFile(sys.argv[1])
mode = sys.argv[2]
f.getvar("terrain")
t0 = time.perf_counter()
if mode == "rows":
    for t in range(f.nt):
        for n in sys.argv[3:]:
            f.getvar(n, t)
else:
    for n in sys.argv[3:]:
        f.getvar_all_times(n)
print(time.perf_counter() - t0)
"""


def side(path_prefix: str | None, args: list[str]):
    env = dict(os.environ)
    if path_prefix:
        env["PYTHONPATH"] = path_prefix + os.pathsep + env.get("PYTHONPATH", "")

    def run():
        r = subprocess.run([sys.executable, "-c", CHILD, *args], capture_output=True, text=True, env=env, check=True)
        return float(r.stdout.split()[-1])

    return run


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--baseline", required=True, help="directory holding wrf/_wrf*.so of the other build")
    ap.add_argument("--nx", type=int, default=200)
    ap.add_argument("--ny", type=int, default=200)
    ap.add_argument("--nz", type=int, default=50)
    ap.add_argument("--nt", type=int, default=3)
    ap.add_argument("--budget", type=float, default=40.0)
    args = ap.parse_args()
    cfg = syn.SyntheticConfig(nx=args.nx, ny=args.ny, nz=args.nz, nt=args.nt)
    out = REPO / "build" / "bench"
    out.mkdir(parents=True, exist_ok=True)
    path = ensure_file(out / f"wrfout_mem_{args.nx}x{args.ny}x{args.nz}x{args.nt}.nc", cfg, False)
    warm(path)
    for label, mode, rows in (("rows at one time", "rows", ROWS), ("all times", "all", ["height", "tc", "slp"])):
        a = [str(path), mode, *rows]
        r = compare(side(None, a), side(args.baseline, a), budget_s=args.budget)
        print(report(label, r))
    return 0


if __name__ == "__main__":
    sys.exit(main())
