#!/usr/bin/env python3
"""Reflectivity, cloud-top temperature, vorticity and updraft helicity against wrf-python.

    python3 bench/bench_refl_vort.py                  # 400 x 400 x 50, 1 time, ice microphysics
    python3 bench/bench_refl_vort.py --nx 200 --ny 200 --busy

Both sides compute each variable at every time of the same classic file in one run;
wrf-python runs from its own virtualenv (bench/peer.py) with the same number of OpenMP
threads. Ours starts each variable with an empty field cache (a fresh WrfFile), so a variable
never profits from an earlier one. The two alternate (bench/interleave.py); each row prints the
median ratio with its min-max and the load. Target: faster than wrf-python on every variable.

ctt and uhel are defined differently from wrf-python's ctt and updraft_helicity (first cloudy
level from the top; trapezoid integral between heights above ground), so their max |diff|
column shows the distance between definitions, not an error.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path


REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tools"))
sys.path.insert(0, str(REPO / "bench"))
import make_synthetic_wrf as syn  # noqa: E402
from bench_basic import compare_rows  # noqa: E402
from bench_raw_read import ensure_file, warm  # noqa: E402
from interleave import add_args, banner, maybe_busy  # noqa: E402

# our name -> wrf-python's name
VARS = {"dbz": "dbz", "maxdbz": "mdbz", "ctt": "ctt", "avo": "avo", "pvo": "pvo", "uhel": "updraft_helicity"}


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nx", type=int, default=400)
    ap.add_argument("--ny", type=int, default=400)
    ap.add_argument("--nz", type=int, default=50)
    ap.add_argument("--nt", type=int, default=1)
    ap.add_argument("--threads", type=int, default=2)
    add_args(ap, budget=60.0)
    args = ap.parse_args(argv)
    cfg = syn.SyntheticConfig(nx=args.nx, ny=args.ny, nz=args.nz, nt=args.nt, ice=True)
    path = ensure_file(REPO / "build" / "bench" / f"wrfout_refl_{args.nx}x{args.ny}x{args.nz}x{args.nt}.nc",
                       cfg, False)
    warm(path)
    times = list(range(args.nt))
    print(f"{path.name}: {args.nx} x {args.ny} x {args.nz}, {args.nt} times, {args.threads} threads each; "
          f"{banner(args)}")
    with maybe_busy(args):
        ok = compare_rows(path, VARS, times, args.threads, args.budget, target=1.0)
    print("target (faster on every one):", "met" if ok else "NOT met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
