#!/usr/bin/env python3
"""Peak memory of one request against its result and one time's raw inputs.

    python3 bench/bench_memory.py                  # 200 x 200 x 50, 3 times
    python3 bench/bench_memory.py --nx 400 --ny 400 --vars slp sbcape height

Each request runs in a fresh interpreter: open the file, reset the peak (/proc/self/clear_refs),
call getvar_all_times (or getvar at the first time: --call getvar), read VmHWM. The target of a
request is 1.3 x its result plus the raw variables of one time that it reads, in the file's own
precision. Timings are one pass each
(the machine is shared: quote the load printed with them).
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

# Raw variables of one time each request reads.
INPUTS = {
    "slp": ["P", "PB", "T", "QVAPOR", "PH", "PHB"],
    "height": ["PH", "PHB"],
    "tc": ["P", "PB", "T"],
    "sbcape": ["P", "PB", "T", "QVAPOR", "PH", "PHB", "HGT", "PSFC", "T2", "Q2"],
}
INPUTS["mlcape"] = INPUTS["mucape"] = INPUTS["sbcape"]

CHILD = """
import sys, time
import wrf._wrf as w
def mb(key):
    return [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith(key + ":")][0] / 1024
f = w.WrfFile(sys.argv[1])
with open("/proc/self/clear_refs", "w") as fh:
    fh.write("5")
base = mb("VmRSS")
t0 = time.perf_counter()
a = f.getvar_all_times(sys.argv[2]) if sys.argv[3] == "getvar_all_times" else f.getvar(sys.argv[2], 0)
dt = time.perf_counter() - t0
print(mb("VmHWM") - base, a.nbytes / 2**20, dt)
"""


def raw_mb(path: Path, names) -> float:
    import netCDF4

    total = 0
    with netCDF4.Dataset(path) as ds:
        for n in names:
            v = ds[n]
            per_time = v.dtype.itemsize
            for d in v.shape[1:]:
                per_time *= d
            total += per_time
    return total / 2**20


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nx", type=int, default=200)
    ap.add_argument("--ny", type=int, default=200)
    ap.add_argument("--nz", type=int, default=50)
    ap.add_argument("--nt", type=int, default=3)
    ap.add_argument("--vars", nargs="+", default=["slp", "height", "tc", "sbcape", "mlcape", "mucape"])
    ap.add_argument("--call", choices=["getvar_all_times", "getvar"], default="getvar_all_times",
                    help="all times stacked, or the first time alone")
    ap.add_argument("--regen", action="store_true")
    ap.add_argument("--busy", action="store_true", help="keep one core busy with a spinning process meanwhile")
    args = ap.parse_args()
    sys.path.insert(0, str(REPO / "bench"))
    from interleave import maybe_busy

    with maybe_busy(args):
        return measure(args)


def measure(args) -> int:
    cfg = syn.SyntheticConfig(nx=args.nx, ny=args.ny, nz=args.nz, nt=args.nt)
    out = REPO / "build" / "bench"
    out.mkdir(parents=True, exist_ok=True)
    path = ensure_file(out / f"wrfout_mem_{args.nx}x{args.ny}x{args.nz}x{args.nt}.nc", cfg, args.regen)
    warm(path)
    print(f"{args.call}; load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
    print(f"{'variable':10} {'peak MB':>9} {'result MB':>10} {'raw MB':>8} {'target MB':>10} {'time s':>7}  met")
    ok = True
    for name in args.vars:
        r = subprocess.run([sys.executable, "-c", CHILD, str(path), name, args.call], capture_output=True, text=True,
                           check=True)
        peak, result, dt = map(float, r.stdout.split())
        raw = raw_mb(path, INPUTS.get(name, []))
        target = 1.3 * result + raw
        ok &= peak <= target
        print(f"{name:10} {peak:9.1f} {result:10.1f} {raw:8.1f} {target:10.1f} {dt:7.2f}  {'yes' if peak <= target else 'no'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
