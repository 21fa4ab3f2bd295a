#!/usr/bin/env python3
"""Peer runs for benchmarks: NCAR wrf-python and MetPy on the same file, in their own venv.

wrf-python's import name is also `wrf`, so it lives in a separate virtualenv
(~/.cache/wrfnative/peer-venv, or $WRFNATIVE_PEER_VENV), created on first use
and re-created when missing or built by an older recipe.  Each peer run is a
subprocess of that venv's Python running this same file with --worker; it
returns timings and, on request, the result arrays (passed back as .npy files).

    import peer
    r = peer.run("getvar:cape_2d", "wrfout.nc", times=[0, 1], threads=2, arrays=True)
    r["timings"]["per_time"], r["arrays"][0]

Tasks:
    "getvar:NAME"      wrf.getvar(nc, NAME, timeidx=t, meta=False, **kwargs)
    "read:VAR"         netCDF4 read of VAR at t, as float64
    "metpy:sbcape"     MetPy surface-based CAPE on sampled columns (also mlcape,
                       mucape); `columns` is a list of (j, i), default a sparse grid
    source text        defining compute(nc, t) -> ndarray; wrf, np, netCDF4 in scope

Command line:
    python3 bench/peer.py --check      build the venv if needed and self-test
    python3 bench/peer.py --info       what the venv holds
    python3 bench/peer.py --rebuild    re-create the venv

The module imports only the standard library at top level, so that the peer
venv's Python can run it as the worker.
"""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve()
VENV = Path(os.environ.get("WRFNATIVE_PEER_VENV",
                           Path.home() / ".cache" / "wrfnative" / "peer-venv"))
MARKER = "wrfnative-peer.json"
# Bump when the install steps below change: older venvs are rebuilt.
RECIPE = 1

WRF_PYTHON = "wrf-python==1.3.4.1"
# Why each pin:
#  - wrf-python 1.3.4.1 ships only as an sdist built with numpy.distutils,
#    which exists up to numpy 1.25, and its extension is compiled against the
#    numpy it is built with (a 1.x ABI), so numpy must stay below 1.26 at run
#    time too;
#  - setuptools >= 60 breaks numpy.distutils; the newest `wheel` needs a newer
#    `packaging` than the rest of the stack accepts;
#  - netCDF4 >= 1.7.3 gave Dataset an __iter__, which wrf-python 1.3.4.1 takes
#    for a sequence of files (getvar fails with "Dataset is not picklable").
CONSTRAINTS = ["numpy<1.26", "setuptools<60", "wheel<0.43", "netCDF4<1.7.3"]
RUNTIME = ["netCDF4", "metpy", "wrapt", "xarray"]
MAX_PYTHON = (3, 11)  # numpy 1.25 has no wheels beyond CPython 3.11


class PeerUnavailable(RuntimeError):
    """The peer venv, or the part of it a task needs, cannot be had here."""


class PeerError(RuntimeError):
    """A peer run failed."""


# --------------------------------------------------------------------------
# The virtualenv


def venv_python(venv: Path = VENV) -> Path:
    return venv / "bin" / "python"


def read_info(venv: Path = VENV) -> dict | None:
    try:
        info = json.loads((venv / MARKER).read_text())
    except (OSError, ValueError):
        return None
    if info.get("recipe") != RECIPE or not venv_python(venv).exists():
        return None
    return info


def _base_python() -> str:
    """An interpreter old enough for numpy 1.25."""
    if sys.version_info[:2] <= MAX_PYTHON:
        return sys.executable
    for name in ("python3.11", "python3.10"):
        found = shutil.which(name)
        if found:
            return found
    raise PeerUnavailable(
        f"the peer venv needs CPython <= 3.11 for numpy < 1.26 (wrf-python 1.3.4.1 is built "
        f"with numpy.distutils); this is {sys.version.split()[0]} and no python3.11/3.10 "
        f"is on PATH")


class _Log:
    def __init__(self, path: Path, echo):
        self.path, self.echo = path, echo
        self.fh = open(path, "w")

    def say(self, msg: str) -> None:
        self.fh.write(f"# {msg}\n")
        self.fh.flush()
        if self.echo:
            self.echo(msg)

    def run(self, cmd, cwd=None, env=None, check=True) -> int:
        self.fh.write("$ " + " ".join(map(str, cmd)) + "\n")
        self.fh.flush()
        rc = subprocess.call(list(map(str, cmd)), cwd=cwd, env=env, stdout=self.fh,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        if check and rc != 0:
            raise PeerError(f"command failed ({rc}): {' '.join(map(str, cmd))}; "
                            f"see {self.path}")
        return rc


def _ensure_gfortran(log: _Log) -> None:
    if shutil.which("gfortran"):
        return
    if hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("apt-get"):
        log.say("installing gfortran (apt-get)")
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        log.run(["apt-get", "update", "-qq"], env=env, check=False)
        log.run(["apt-get", "install", "-y", "-qq", "gfortran"], env=env)
    if not shutil.which("gfortran"):
        raise PeerUnavailable("wrf-python needs a Fortran compiler: apt-get install gfortran")


def _build_wrf_python(py: Path, cons: Path, work: Path, log: _Log) -> bool:
    """Install wrf-python from its sdist, with OpenMP when that builds. Returns OpenMP on/off."""
    _ensure_gfortran(log)
    log.run([py, "-m", "pip", "download", "-q", "--no-deps", "--no-binary", ":all:",
             "-d", work, WRF_PYTHON])
    sdist = next(work.glob("wrf-python-*.tar.gz"))
    shutil.unpack_archive(str(sdist), str(work))
    src = next(p for p in work.iterdir() if p.is_dir() and p.name.startswith("wrf-python"))
    fortran = src / "fortran"
    pip_install = [py, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps",
                   "--no-cache-dir", "-c", cons, "."]
    # The sdist's omp.f90 is the serial stub; regenerate it for OpenMP the way
    # the package's own build notes describe, and link libgomp.
    try:
        help_dir = fortran / "build_help"
        log.run(["gfortran", "-o", "sizes", "-fopenmp", "omp_sizes.f90"], cwd=help_dir)
        log.run([py, "sub_sizes.py"], cwd=help_dir)
        log.run(["gfortran", "-E", "ompgen.F90", "-fopenmp", "-cpp", "-o", "omp.f90"],
                cwd=fortran)
        env = dict(os.environ, NPY_DISTUTILS_APPEND_FLAGS="1", F90FLAGS="-fopenmp",
                   LDFLAGS="-fopenmp")
        log.run(pip_install, cwd=src, env=env)
        return True
    except PeerError as exc:
        log.say(f"OpenMP build failed ({exc}); building the serial version")
    shutil.rmtree(src)
    shutil.unpack_archive(str(sdist), str(work))
    shutil.rmtree(src / "build", ignore_errors=True)
    log.run(pip_install, cwd=src)
    return False


def ensure_venv(rebuild: bool = False, echo=None) -> dict:
    """Return the peer venv's info, building it first when missing or stale.

    info: recipe, python, numpy, netCDF4, metpy, wrf_python (version or None),
    openmp, note (why wrf-python is missing, when it is).
    """
    VENV.parent.mkdir(parents=True, exist_ok=True)
    with _lock(VENV.parent / (VENV.name + ".lock")):
        info = None if rebuild else read_info()
        if info is not None:
            return info
        log = _Log(VENV.parent / (VENV.name + "-build.log"), echo)
        log.say(f"creating the peer venv at {VENV} (log: {log.path})")
        shutil.rmtree(VENV, ignore_errors=True)
        log.run([_base_python(), "-m", "venv", VENV])
        py = venv_python()
        cons = VENV / "constraints.txt"
        cons.write_text("\n".join(CONSTRAINTS) + "\n")
        pip = [py, "-m", "pip", "install", "-q", "-c", cons]
        log.run(pip + ["numpy<1.26", "setuptools<60", "wheel<0.43"])
        note, openmp = "", False
        with tempfile.TemporaryDirectory(prefix="wrfpy-build-") as work:
            try:
                log.say(f"building {WRF_PYTHON} from source (gfortran, numpy.distutils)")
                openmp = _build_wrf_python(py, cons, Path(work), log)
            except (PeerError, PeerUnavailable, StopIteration, OSError) as exc:
                note = f"wrf-python could not be built: {exc}"
                log.say(note)
        log.say("installing MetPy and netCDF4")
        log.run(pip + RUNTIME)
        probe = ("import json, numpy, netCDF4, metpy\n"
                 "d = dict(numpy=numpy.__version__, netCDF4=netCDF4.__version__, "
                 "metpy=metpy.__version__, wrf_python=None)\n"
                 "try:\n"
                 "    import wrf\n"
                 "    d['wrf_python'] = wrf.__version__; d['omp'] = bool(wrf.omp_enabled())\n"
                 "except Exception as e:\n"
                 "    d['err'] = repr(e)\n"
                 "print(json.dumps(d))\n")
        out = subprocess.run([str(py), "-c", probe], capture_output=True, text=True,
                             cwd=tempfile.gettempdir())
        if out.returncode != 0:
            raise PeerError(f"the peer venv does not import: {out.stderr[-2000:]}")
        got = json.loads(out.stdout.strip().splitlines()[-1])
        if got["wrf_python"] is None and not note:
            note = f"wrf-python does not import: {got.get('err')}"
        info = dict(recipe=RECIPE, python=str(py), numpy=got["numpy"],
                    netCDF4=got["netCDF4"], metpy=got["metpy"],
                    wrf_python=got["wrf_python"], openmp=bool(got.get("omp", openmp)),
                    note=note)
        (VENV / MARKER).write_text(json.dumps(info, indent=1))
        log.say(f"peer venv ready: {info}")
        return info


def wrf_python_wheel(echo=None) -> Path:
    """A wheel of wrf-python (serial build), made once with the peer venv and kept beside it.

    For tests that install wrf-python into a venv of their own; raises PeerUnavailable when
    it cannot be built here.
    """
    info = ensure_venv(echo=echo)
    wheels = VENV.parent / "wheels"
    with _lock(VENV.parent / "wheels.lock"):
        found = sorted(wheels.glob("wrf_python-*.whl"))
        if found:
            return found[-1]
        if not info.get("wrf_python"):
            raise PeerUnavailable(info.get("note") or "wrf-python is not installed")
        wheels.mkdir(parents=True, exist_ok=True)
        log = _Log(VENV.parent / "wheels-build.log", echo)
        _ensure_gfortran(log)
        py = venv_python()
        with tempfile.TemporaryDirectory(prefix="wrfpy-wheel-") as work:
            try:
                log.run([py, "-m", "pip", "wheel", "-q", "--no-deps", "--no-build-isolation",
                         "--no-binary", ":all:", "-c", VENV / "constraints.txt",
                         "-w", work, WRF_PYTHON])
            except PeerError as exc:
                raise PeerUnavailable(f"wrf-python wheel could not be built: {exc}") from exc
            built = next(Path(work).glob("wrf_python-*.whl"))
            shutil.copy2(built, wheels / built.name)
        return wheels / built.name


@contextlib.contextmanager
def _lock(path: Path):
    import fcntl

    with open(path, "w") as fh:
        fcntl.flock(fh, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(fh, fcntl.LOCK_UN)


# --------------------------------------------------------------------------
# Running a peer computation


def run(task: str, file, times=None, threads: int = 2, arrays: bool = False,
        kwargs: dict | None = None, columns=None, repeat: int = 1,
        timeout: float = 3600.0) -> dict:
    """Run a peer computation on `file` at each time in `times` (default: all).

    Returns {"timings": {"import", "open", "per_time", "total"} in seconds,
             "arrays": {t: ndarray} (empty unless arrays=True),
             "info": peer versions, threads, OpenMP}.
    per_time[i] is the best of `repeat` runs at times[i].
    """
    info = ensure_venv()
    if task.startswith("getvar:") and not info.get("wrf_python"):
        raise PeerUnavailable(info.get("note") or "wrf-python is not installed")
    with tempfile.TemporaryDirectory(prefix="wrfpeer-") as tmp:
        spec = dict(task=task, file=str(Path(file).resolve()), times=times,
                    threads=int(threads), arrays_dir=tmp if arrays else None,
                    kwargs=kwargs or {}, columns=columns, repeat=int(repeat))
        spec_path = Path(tmp) / "spec.json"
        spec_path.write_text(json.dumps(spec))
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        for var in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV"):
            env.pop(var, None)
        proc = subprocess.run([str(venv_python()), str(HERE), "--worker", str(spec_path)],
                              capture_output=True, text=True, env=env, timeout=timeout,
                              cwd=tmp)
        if proc.returncode != 0:
            raise PeerError(f"peer task {task!r} failed:\n{proc.stderr[-4000:]}")
        result = json.loads(proc.stdout.strip().splitlines()[-1])
        out = {"timings": result["timings"], "info": result["info"], "arrays": {}}
        if arrays:
            import numpy as np

            for t, name in result["arrays"].items():
                out["arrays"][int(t)] = np.load(Path(tmp) / name)
        return out


# --------------------------------------------------------------------------
# Worker side (runs inside the peer venv)


def _default_columns(ny: int, nx: int, n: int = 64):
    step = max(1, int(((ny * nx) / n) ** 0.5))
    return [(j, i) for j in range(step // 2, ny, step) for i in range(step // 2, nx, step)][:n]


def _metpy_task(kind: str, columns):
    import metpy.calc as mpcalc
    import numpy as np
    from metpy.units import units

    fn = {"sbcape": lambda p, t, td: mpcalc.surface_based_cape_cin(p, t, td),
          "mlcape": lambda p, t, td: mpcalc.mixed_layer_cape_cin(p, t, td),
          "mucape": lambda p, t, td: mpcalc.most_unstable_cape_cin(p, t, td)}[kind]

    def compute(nc, t):
        sl = (t, slice(None))
        p = (nc["P"][sl] + nc["PB"][sl]).astype(np.float64) / 100.0
        temp = (nc["T"][sl] + 300.0) * (p / 1000.0) ** 0.2857142857 - 273.15
        qv = np.maximum(nc["QVAPOR"][sl].astype(np.float64), 1e-10)
        cols = columns or _default_columns(p.shape[1], p.shape[2])
        out = np.empty(len(cols))
        for n, (j, i) in enumerate(cols):
            pc = p[:, j, i] * units.hPa
            e = mpcalc.vapor_pressure(pc, qv[:, j, i] * units("kg/kg"))
            td = mpcalc.dewpoint(e)
            out[n] = fn(pc, temp[:, j, i] * units.degC, td)[0].m
        return out

    return compute


def _worker(spec_path: str) -> int:
    t_start = time.perf_counter()
    spec = json.loads(Path(spec_path).read_text())
    import numpy as np
    import netCDF4

    info = {"numpy": np.__version__, "netCDF4": netCDF4.__version__,
            "threads": spec["threads"]}
    task = spec["task"]
    kwargs = spec.get("kwargs") or {}
    wrf = None
    try:
        import wrf  # noqa: F811  (NCAR wrf-python in this venv)

        info["wrf_python"] = wrf.__version__
        info["openmp"] = bool(wrf.omp_enabled())
        if info["openmp"]:
            wrf.omp_set_num_threads(spec["threads"])
    except ImportError:
        info["wrf_python"] = None

    if task.startswith("getvar:"):
        varname = task.split(":", 1)[1]

        def compute(nc, t):
            return wrf.getvar(nc, varname, timeidx=t, meta=False, **kwargs)
    elif task.startswith("read:"):
        var = task.split(":", 1)[1]

        def compute(nc, t):
            return np.asarray(nc.variables[var][t], dtype=np.float64)
    elif task.startswith("metpy:"):
        import metpy

        info["metpy"] = metpy.__version__
        compute = _metpy_task(task.split(":", 1)[1], spec.get("columns"))
    elif "def compute" in task:
        scope = {"wrf": wrf, "np": np, "netCDF4": netCDF4}
        exec(compile(task, "<peer task>", "exec"), scope)
        compute = scope["compute"]
    else:
        raise SystemExit(f"unknown peer task {task!r}")
    t_import = time.perf_counter() - t_start

    t0 = time.perf_counter()
    nc = netCDF4.Dataset(spec["file"])
    nc.set_auto_mask(False)
    t_open = time.perf_counter() - t0
    times = spec["times"]
    if times is None:
        times = list(range(len(nc.dimensions["Time"])))
    per_time, saved = [], {}
    for t in times:
        best = float("inf")
        for _ in range(max(1, spec["repeat"])):
            t0 = time.perf_counter()
            result = compute(nc, t)
            result = np.asarray(result)
            best = min(best, time.perf_counter() - t0)
        per_time.append(best)
        if spec["arrays_dir"]:
            fname = f"t{t}.npy"
            np.save(Path(spec["arrays_dir"]) / fname, np.asarray(result, dtype=np.float64))
            saved[str(t)] = fname
    nc.close()
    timings = {"import": t_import, "open": t_open, "per_time": per_time,
               "total": float(sum(per_time)), "times": times}
    print(json.dumps({"timings": timings, "info": info, "arrays": saved}))
    return 0


# --------------------------------------------------------------------------
# Self-check


def _check() -> int:
    import numpy as np

    info = ensure_venv(echo=lambda m: print(f"[peer] {m}", flush=True))
    print(f"peer venv: {VENV}")
    for k in ("python", "numpy", "netCDF4", "metpy", "wrf_python", "openmp", "note"):
        print(f"  {k:<10} {info.get(k)}")
    sys.path.insert(0, str(HERE.parent.parent / "tools"))
    import make_synthetic_wrf as syn

    ok = True
    with tempfile.TemporaryDirectory(prefix="wrfpeer-check-") as tmp:
        path = syn.write_synthetic_wrf(Path(tmp) / "check.nc", nx=30, ny=30, nz=25, nt=2)
        tasks = [("read:QVAPOR", {}), ("metpy:sbcape", {"columns": [(10, 10), (20, 15)]})]
        if info.get("wrf_python"):
            tasks = [("getvar:slp", {}), ("getvar:cape_2d", {}), ("getvar:dbz", {})] + tasks
        results = {}
        for task, extra in tasks:
            r = run(task, path, threads=2, arrays=True, **extra)
            results[task] = r
            a = r["arrays"][0]
            ms = ", ".join(f"{x * 1e3:.1f}" for x in r["timings"]["per_time"])
            print(f"  {task:<16} shape {str(a.shape):<14} max {np.nanmax(a):10.2f}  "
                  f"per time [{ms}] ms")
        peer_q = results["read:QVAPOR"]["arrays"][1]
        import netCDF4

        with netCDF4.Dataset(path) as ds:
            ok &= bool(np.array_equal(peer_q, ds["QVAPOR"][1].astype(np.float64)))
        if "getvar:dbz" in results:
            ok &= bool(np.nanmax(results["getvar:dbz"]["arrays"][0]) > 30.0)
            ok &= bool(np.nanmax(results["getvar:cape_2d"]["arrays"][0][0]) > 1000.0)
        ok &= bool(results["metpy:sbcape"]["arrays"][0].min() > 500.0)
        try:
            import wrf._wrf as ours

            f = ours.WrfFile(str(path))
            if "getvar:slp" in results:
                diff = np.abs(ours.getvar(f, "slp", 0) - results["getvar:slp"]["arrays"][0])
                print(f"  ours vs wrf-python slp: max |diff| {diff.max():.4f} hPa")
        except (ImportError, RuntimeError) as exc:
            print(f"  (native comparison skipped: {exc})")
    print("peer check: " + ("OK" if ok else "FAILED"))
    return 0 if ok else 1


def main(argv=None) -> int:
    import argparse

    ap = argparse.ArgumentParser(description="wrf-python / MetPy peer runner")
    ap.add_argument("--check", action="store_true", help="build the venv if needed, self-test")
    ap.add_argument("--info", action="store_true", help="print the venv's versions")
    ap.add_argument("--rebuild", action="store_true", help="re-create the venv")
    ap.add_argument("--worker", metavar="SPEC", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.worker:
        return _worker(args.worker)
    if args.rebuild:
        ensure_venv(rebuild=True, echo=lambda m: print(f"[peer] {m}", flush=True))
    if args.check:
        return _check()
    info = ensure_venv(echo=lambda m: print(f"[peer] {m}", flush=True))
    print(json.dumps(info, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
