#!/usr/bin/env python3
"""Structure-aware fuzzing of the readers through the Python module, under a memory limit.

Random byte flips rarely get past the first signature or checksum. These mutations change
what a damaged or hostile file changes: a dataset's dimensions, its chunk shape, the address
of its data or chunk index, a classic header's dimension lengths and variable offsets; the
HDF5 checksums are re-sealed (most of the time) so the damage reaches the checks behind them.

Each mutant is opened in a worker process limited by RLIMIT_AS, which asks for times, raw
fields and a few diagnostics. A worker that dies from a signal, runs out of time or ends
without its report marks the mutant as a finding; findings are written to --out for the
table of damaged files (tests/test_robust_files.py).

    python3 tests/fuzz/structured_fuzz.py --iterations 2000 --seed 1 --out build/fuzz_found
"""
import argparse
import os
import random
import resource
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE.parent.parent / "tools"))

REQUESTS = ["times", "T", "QVAPOR", "U10", "HGT", "slp", "sbcape", "rh2", "uvmet10", "pw"]
INTERESTING = [0, 1, 2, 3, 7, 8, 19, 48, 255, 256, 65535, 65536, 2**31 - 1, 2**31, 2**32 - 2, 2**32 - 1,
               2**40, 2**63, 2**64 - 2, 2**64 - 1]

WORKER = r"""
import resource, sys
limit = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
import wrf._wrf as w
for path in sys.argv[3:]:
    out = []
    try:
        f = w.WrfFile(path)
        for req in sys.argv[2].split(","):
            try:
                r = f.times() if req == "times" else w.getvar(f, req, 1 if req != "HGT" else 0)
                out.append(req + ":ok")
            except (RuntimeError, ValueError, KeyError) as e:
                out.append(req + ":" + type(e).__name__)
    except OSError as e:
        out.append("open:OSError")
    print(path + "\t" + " ".join(out), flush=True)
"""


def seeds(workdir):
    """Small valid files: a WRF-like NetCDF-4 and classic pair, and h5py layouts."""
    import make_synthetic_wrf as syn
    import h5py
    import numpy as np
    nc4, cls = workdir / "seed_nc4.nc", workdir / "seed_classic.nc"
    syn.write_files([(nc4, "nc4"), (cls, "classic")], nx=12, ny=10, nz=6, nt=2)
    out = [nc4, cls]
    for libver in ("earliest", "latest"):
        p = workdir / f"seed_{libver}.h5"
        with h5py.File(p, "w", libver=libver) as f:
            f.create_dataset("T", data=np.zeros((2, 3, 4, 5), "f4"), chunks=(1, 3, 4, 5), maxshape=(None, 3, 4, 5),
                             compression="gzip")
            f.create_dataset("HGT", data=np.arange(20, dtype="f4").reshape(4, 5), chunks=(2, 5))
            f.create_dataset("QVAPOR", data=np.ones((2, 3, 4, 5), "f4"))
            for i in range(12):
                f.attrs[f"a{i}"] = np.float32(i)
        out.append(p)
    return out


def h5_objects(path):
    import h5py
    import h5damage as hd
    addrs = []
    with h5py.File(path, "r") as f:
        for name in f:
            addrs.append((name, hd.object_address(path, name)))
    return addrs


def mutate_h5(buf, path, objects, rng):
    import h5damage as hd
    name, addr = rng.choice(objects)
    kind = rng.choice(["dim", "chunk", "address", "size", "flip", "flip"])
    try:
        msgs = hd.messages(buf, addr)
    except (AssertionError, KeyError, IndexError):
        msgs = []
    if kind == "dim":
        off = next((o for t, o, s in msgs if t == hd.DATASPACE), None)
        if off is None:
            return name + " flip"
        rank = buf[off + 1]
        if rank:
            axis = rng.randrange(rank)
            dims = off + (8 if buf[off] == 1 else 4)
            old = struct.unpack_from("<Q", buf, dims + 8 * axis)[0]
            new = rng.choice(INTERESTING + [old + 1, max(old - 1, 0), old * 2, old * 1000])
            hd.set_dim(buf, addr, axis, new % 2**64, maxdim=rng.random() < 0.7)
            return f"{name} dim {axis}: {old} -> {new}"
    if kind == "chunk":
        off = next((o for t, o, s in msgs if t == hd.LAYOUT), None)
        if off is not None and buf[off + 1] == 2 and buf[off] in (3, 4):
            try:
                rank = buf[off + 2] - 1 if buf[off] == 3 else buf[off + 3] - 1
                axis = rng.randrange(max(rank, 1))
                value = rng.choice([0, 1, 2, 19, 4294967294, 4294967295, 1000000])
                hd.set_chunk_dim(buf, addr, axis, value)
                return f"{name} chunk {axis} -> {value}"
            except AssertionError:
                pass
    if kind in ("address", "size"):
        off = next((o for t, o, s in msgs if t == hd.LAYOUT), None)
        if off is not None:
            size = len(buf)
            value = rng.choice([0, 1, size - 1, size, size + 4096, 2**63, 2**64 - 1, rng.randrange(size)])
            # Replace an 8-byte field inside the layout message: an address or a size.
            span = next(s for t, o, s in msgs if o == off)
            if span >= 10:
                at = off + rng.randrange(2, span - 7)
                struct.pack_into("<Q", buf, at, value % 2**64)
                hd.seal_ohdr(buf, addr)
                return f"{name} layout field at {at - off} -> {value}"
    # Flip a byte in the object's header or near a metadata signature.
    sigs = [b"OHDR", b"OCHK", b"BTHD", b"BTLF", b"BTIN", b"FRHP", b"FHDB", b"FHIB", b"FAHD", b"FADB", b"EAHD",
            b"EAIB", b"EASB", b"EADB", b"TREE", b"HEAP", b"SNOD", b"GCOL"]
    sig = rng.choice(sigs)
    hits = [i for i in range(len(buf)) if buf[i:i + 4] == sig][:32] if sig in buf else [addr]
    at = rng.choice(hits) + rng.randrange(4, 64)
    if at < len(buf):
        buf[at] ^= 1 << rng.randrange(8)
        if buf[addr:addr + 4] == b"OHDR" and rng.random() < 0.5:
            try:
                hd.seal_ohdr(buf, addr)
            except (AssertionError, IndexError):
                pass
    return f"flip near {sig.decode()} at {at}"


def mutate_classic(buf, rng):
    """Changes one 32-bit big-endian header word: a dimension length, count, size or offset."""
    end = min(len(buf), 4096)
    words = [i for i in range(4, end - 3, 4)]
    at = rng.choice(words)
    old = struct.unpack_from(">I", buf, at)[0]
    new = rng.choice([0, 1, old + 1, max(old - 1, 0), old * 2, 2**31 - 1, 2**32 - 1, rng.randrange(2**32)])
    struct.pack_into(">I", buf, at, new % 2**32)
    return f"classic word at {at}: {old} -> {new}"


def run_batch(paths, limit, timeout):
    """Runs one worker over the paths; returns {path: report or None} and the worker's fate."""
    cmd = [sys.executable, "-c", WORKER, str(limit), ",".join(REQUESTS)] + [str(p) for p in paths]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
        fate = "ok" if out.returncode == 0 else f"exit {out.returncode}"
        text = out.stdout
    except subprocess.TimeoutExpired as e:
        fate, text = "timeout", (e.stdout or b"").decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
    got = dict(line.split("\t", 1) for line in text.splitlines() if "\t" in line)
    return {str(p): got.get(str(p)) for p in paths}, fate


def fuzz(iterations, seed, out_dir, limit_mb=3072, batch=16, timeout=120.0, log=print):
    rng = random.Random(seed)
    work = Path(tempfile.mkdtemp(prefix="wrf_fuzz_"))
    seed_files = seeds(work)
    objects = {p: h5_objects(p) for p in seed_files if p.suffix == ".h5" or p.name.endswith("nc4.nc")}
    originals = {p: bytearray(p.read_bytes()) for p in seed_files}
    findings = []
    tally = {}
    limit = limit_mb << 20
    done = 0
    t0 = time.time()
    while done < iterations:
        paths, labels = [], {}
        for _ in range(min(batch, iterations - done)):
            src = rng.choice(seed_files)
            buf = bytearray(originals[src])
            steps = []
            for _ in range(rng.choice([1, 1, 2, 3])):
                if src in objects:
                    steps.append(mutate_h5(buf, src, objects[src], rng))
                else:
                    steps.append(mutate_classic(buf, rng))
            p = work / f"m{done:06d}{src.suffix}"
            p.write_bytes(bytes(buf))
            paths.append(p)
            labels[str(p)] = f"{src.name}: " + "; ".join(steps)
            done += 1
        reports, fate = run_batch(paths, limit, timeout)
        for r in reports.values():
            kind = "unreported" if r is None else ("open refused" if r.startswith("open:") else
                                                   "all requests read" if "Error" not in r else "some requests refused")
            tally[kind] = tally.get(kind, 0) + 1
        if fate != "ok" or any(r is None for r in reports.values()):
            # Someone died: rerun each unreported mutant alone to name it.
            for p in paths:
                if reports[str(p)] is not None:
                    continue
                single, fate1 = run_batch([p], limit, timeout)
                if fate1 != "ok" or single[str(p)] is None:
                    findings.append((p, labels[str(p)], fate1))
                    log(f"FINDING {fate1}: {labels[str(p)]}")
                    if out_dir:
                        out_dir.mkdir(parents=True, exist_ok=True)
                        dst = out_dir / f"finding_{len(findings):03d}{p.suffix}"
                        dst.write_bytes(p.read_bytes())
                        dst.with_suffix(".txt").write_text(f"{labels[str(p)]}\n{fate1}\n")
        for p in paths:
            p.unlink()
    log(f"{done} mutants in {time.time() - t0:.0f} s, {len(findings)} findings, "
        f"worker memory limit {limit_mb} MB; outcomes {tally}")
    return findings


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--iterations", type=int, default=500)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--limit-mb", type=int, default=3072, help="address-space limit of each worker")
    ap.add_argument("--out", type=Path, default=None, help="where findings are copied")
    a = ap.parse_args(argv)
    found = fuzz(a.iterations, a.seed, a.out, a.limit_mb)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
