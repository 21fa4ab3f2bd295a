"""wrfnative.getvar: xarray results, file lists, time selection, and threads."""

import json
import re
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import wrf._wrf as w
import wrfnative as wn
from wrfnative import _names

xr = pytest.importorskip("xarray")

REPO = Path(__file__).resolve().parent.parent


def _every_time(paths, name, **opts):
    """The reference: wrf._wrf itself, file by file, time by time."""
    out = []
    for p in paths:
        f = w.WrfFile(p)
        out += [w.getvar(f, name, t, **opts) for t in range(f.nt)]
    return np.stack(out)


def _times(paths):
    return np.array([np.datetime64(s.replace("_", "T"), "ns") for p in paths for s in w.WrfFile(p).times()])


# ---------------------------------------------------------------- packaging


def test_wrf_is_a_namespace_package_holding_only_the_module():
    import wrf

    assert getattr(wrf, "__file__", None) is None  # no wrf/__init__.py of ours
    assert wn.native is w
    assert wn.WrfFile is w.WrfFile


def test_aliases_follow_the_registry():
    src = (REPO / "src" / "core" / "registry.cpp").read_text()
    rows = re.findall(r'^\s*\{"(\w+)", \{([^}]*)\}', src, re.M)
    want = {a: name for name, al in rows for a in re.findall(r'"(\w+)"', al)}
    assert _names._ALIASES == want
    names = {n for n, _, _ in w.list_variables()}
    assert set(_names.COMPONENTS) <= names


# ---------------------------------------------------------------- shapes and metadata


@pytest.mark.parametrize("name, timeidx, dims", [
    ("slp", 0, ("south_north", "west_east")),
    ("tc", 1, ("bottom_top", "south_north", "west_east")),
    ("cape_2d", wn.ALL_TIMES, ("mcape_mcin_lcl_lfc", "Time", "south_north", "west_east")),
    ("uvmet", slice(2, 5), ("u_v", "Time", "bottom_top", "south_north", "west_east")),
    ("cape3d_wrfpython", -1, ("cape_cin", "bottom_top", "south_north", "west_east")),
    ("cloudfrac", slice(None, None, 2), ("low_mid_high", "Time", "south_north", "west_east")),
])
def test_series_dims_coords_and_values(synthetic_series, name, timeidx, dims):
    got = wn.getvar(synthetic_series, name, timeidx=timeidx)
    assert got.dims == dims
    ref = _every_time(synthetic_series, wn._names.canonical(name))
    times = _times(synthetic_series)
    sel = slice(None) if timeidx is None else timeidx
    ref = ref[sel]
    if got.dims[1] == "Time":
        ref = np.moveaxis(ref, 0, 1)
    np.testing.assert_array_equal(got.values, ref)
    np.testing.assert_array_equal(got["Time"].values, times[sel])
    f = w.WrfFile(synthetic_series[0])
    np.testing.assert_array_equal(got["XLAT"].values, w.getvar(f, "lat"))
    np.testing.assert_array_equal(got["XLONG"].values, w.getvar(f, "lon"))
    assert got["XLAT"].dims == ("south_north", "west_east")
    comp = _names.COMPONENTS.get(_names.canonical(name))
    if comp:
        assert list(got[comp[0]].values) == comp[1]


def test_attributes_carry_units_description_and_projection(synthetic_series):
    got = wn.getvar(synthetic_series[0], "td", units="degF")
    assert got.name == "td"
    assert got.attrs["units"] == "degF"
    assert got.attrs["description"] == {n: d for n, d, _ in w.list_variables()}["td"]
    assert got.attrs["projection"] == "LambertConformal"
    assert got.attrs["MAP_PROJ"] == 1
    for key in ("TRUELAT1", "TRUELAT2", "STAND_LON", "CEN_LAT", "CEN_LON", "DX", "DY"):
        f = w.WrfFile(synthetic_series[0])
        assert got.attrs[key] == f._global_attr_f64(key)
    assert wn.getvar(synthetic_series[0], "slp").attrs["units"] == "hPa"


def test_meta_false_and_open_files(synthetic_series):
    f = wn.WrfFile(synthetic_series[1])
    bare = wn.getvar(f, "slp", timeidx=1, meta=False)
    assert type(bare) is np.ndarray
    np.testing.assert_array_equal(bare, w.getvar(f, "slp", 1))
    both = wn.getvar([synthetic_series[0], f], "rh", timeidx=wn.ALL_TIMES, meta=False)
    np.testing.assert_array_equal(both, _every_time(synthetic_series[:2], "rh"))


ERRORS = [
    (dict(source=42), TypeError, "getvar() source must be a path, a WrfFile or a sequence of paths, not int"),
    (dict(source=[]), ValueError, "getvar() needs at least one file"),
    (dict(source=["{0}", 3.5]), TypeError, "getvar() files must be paths or WrfFile objects, not float"),
    (dict(timeidx=6), IndexError, "timeidx 6 is out of range for 6 times"),
    (dict(timeidx=-7), IndexError, "timeidx -7 is out of range for 6 times"),
    (dict(timeidx=slice(9, 12)), IndexError, "timeidx slice(9, 12, None) selects none of the 6 times"),
    (dict(timeidx="0"), TypeError, "getvar() timeidx must be an int, a slice or ALL_TIMES, not str"),
    (dict(timeidx=True), TypeError, "getvar() timeidx must be an int, a slice or ALL_TIMES, not bool"),
    (dict(chunks="day"), ValueError, "getvar() chunks must be None, 'file' or 'time', not 'day'"),
    (dict(client=object()), ValueError, "getvar() client needs chunks='file' or chunks='time'"),
    (dict(name="nope"), RuntimeError,
     "unknown variable: nope (not in computed registry and not found as raw variable in file)"),
]


@pytest.mark.parametrize("kw, exc, msg", ERRORS)
def test_errors(synthetic_series, kw, exc, msg):
    kw = dict(kw)
    source = kw.pop("source", synthetic_series)
    if isinstance(source, list):
        source = [s.format(synthetic_series[0]) if isinstance(s, str) else s for s in source]
    name = kw.pop("name", "slp")
    with pytest.raises(exc) as ei:
        wn.getvar(source, name, **kw)
    assert str(ei.value) == msg


def test_files_of_different_grids_are_refused(synthetic_series, synthetic_classic):
    with pytest.raises(ValueError) as ei:
        wn.getvar([synthetic_series[0], synthetic_classic], "slp")
    assert str(ei.value) == (f"{synthetic_classic} has a 40 x 40 x 30 grid, {synthetic_series[0]} 24 x 20 x 16: "
                             "files of one request must share their grid")


def test_missing_file_raises_oserror(tmp_path, synthetic_series):
    with pytest.raises(OSError):
        wn.getvar([synthetic_series[0], str(tmp_path / "absent.nc")], "slp")


@pytest.mark.parametrize("module, msg", [
    ("xarray", "getvar() with meta=True needs xarray: pip install 'wrfnative[xarray]' (or pass meta=False)"),
    ("dask", "getvar() with chunks needs dask: pip install 'wrfnative[dask]'"),
])
def test_missing_optional_packages(monkeypatch, synthetic_series, module, msg):
    monkeypatch.setitem(sys.modules, module, None)
    if module == "dask":
        monkeypatch.setitem(sys.modules, "dask.array", None)
    with pytest.raises(ImportError) as ei:
        wn.getvar(synthetic_series[0], "slp", chunks="file" if module == "dask" else None)
    assert str(ei.value) == msg


# ---------------------------------------------------------------- against wrf-python


PEER_SCRIPT = r"""
import json, sys
import numpy as np, netCDF4, wrf
paths, cases, out = json.loads(sys.argv[1])
ncs = [netCDF4.Dataset(p) for p in paths]
meta = []
for k, (name, nfiles, timeidx) in enumerate(cases):
    a = wrf.getvar(ncs[:nfiles] if nfiles > 1 else ncs[0], name, timeidx=timeidx, meta=True)
    np.save(f"{out}/v{k}.npy", a.values.astype(np.float64))
    np.save(f"{out}/lat{k}.npy", a["XLAT"].values.astype(np.float64))
    np.save(f"{out}/lon{k}.npy", a["XLONG"].values.astype(np.float64))
    np.save(f"{out}/time{k}.npy", np.atleast_1d(a["Time"].values).astype("datetime64[ns]").astype(np.int64))
    comps = {d: [str(x) for x in a[d].values] for d in a.dims if d in a.coords and d != "Time"}
    meta.append({"dims": list(a.dims), "coords": sorted(a.coords), "comps": comps})
print(json.dumps(meta))
"""

# (wrf-python name, our name, files, timeidx, tolerance in the variable's units; None: our
# formula differs, e.g. uvmet turns by the file's COSALPHA/SINALPHA, wrf-python by the cone)
PEER_CASES = [
    ("pressure", "pressure", 1, 0, 1e-3),
    ("slp", "slp", 1, 1, None),
    ("cape_2d", "cape2d_wrfpython", 3, None, 0.0),
    ("uvmet", "uvmet", 3, None, None),
    ("ua", "ua", 3, 3, 1e-5),
    ("tc", "tc", 2, None, 1e-4),
]


@pytest.mark.slow
def test_metadata_matches_wrf_python(synthetic_series, tmp_path):
    sys.path.insert(0, str(REPO / "bench"))
    import peer

    try:
        info = peer.ensure_venv()
    except (peer.PeerUnavailable, peer.PeerError) as exc:
        pytest.skip(f"wrf-python peer venv unavailable: {exc}")
    if not info.get("wrf_python"):
        pytest.skip(f"wrf-python could not be built here: {info.get('note')}")
    cases = [(p, n, t) for p, _, n, t, _ in PEER_CASES]
    proc = subprocess.run([str(peer.venv_python()), "-c", PEER_SCRIPT,
                           json.dumps([synthetic_series, cases, str(tmp_path)])],
                          capture_output=True, text=True, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr[-3000:]
    metas = json.loads(proc.stdout.strip().splitlines()[-1])
    for k, ((_, ours, nfiles, timeidx, tol), meta) in enumerate(zip(PEER_CASES, metas)):
        got = wn.getvar(synthetic_series[:nfiles] if nfiles > 1 else synthetic_series[0], ours, timeidx=timeidx)
        assert list(got.dims) == meta["dims"], ours
        # wrf-python also has XTIME (and "datetime" for lists of files), which we leave out.
        assert {"XLAT", "XLONG", "Time"} <= set(meta["coords"])
        assert {"XLAT", "XLONG", "Time"} <= set(got.coords)
        for dim, labels in meta["comps"].items():
            assert list(got[dim].values) == labels
        np.testing.assert_allclose(got["XLAT"].values, np.load(tmp_path / f"lat{k}.npy"), atol=1e-5)
        np.testing.assert_allclose(got["XLONG"].values, np.load(tmp_path / f"lon{k}.npy"), atol=1e-5)
        np.testing.assert_array_equal(np.atleast_1d(got["Time"].values).astype(np.int64),
                                      np.load(tmp_path / f"time{k}.npy"))
        theirs = np.load(tmp_path / f"v{k}.npy")
        assert got.shape == theirs.shape
        if tol is not None:
            np.testing.assert_allclose(got.values, theirs, rtol=0, atol=tol, err_msg=ours)


# ---------------------------------------------------------------- threads


def test_threads_on_one_file_stay_correct(synthetic_series):
    f = w.WrfFile(synthetic_series[0])
    names = ["sbcape", "slp", "srh3", "dbz"]
    want = {(n, t): w.getvar(w.WrfFile(synthetic_series[0]), n, t) for n in names for t in range(f.nt)}
    jobs = [(n, t) for _ in range(3) for n in names for t in range(f.nt)]
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda job: w.getvar(f, job[0], job[1]), jobs))
        times = list(pool.map(lambda _: f.times(), range(8)))
    for job, arr in zip(jobs, got):
        np.testing.assert_array_equal(arr, want[job], err_msg=str(job))
    assert all(t == times[0] for t in times)


@pytest.fixture(scope="module")
def two_big_files(tmp_path_factory):
    sys.path.insert(0, str(REPO / "tools"))
    import make_synthetic_wrf as syn

    d = tmp_path_factory.mktemp("big")
    cfg = syn.SyntheticConfig(nx=60, ny=60, nz=30, nt=2)
    return [str(syn.write_synthetic_wrf(d / f"big{k}.nc", "classic", cfg, seed=k)) for k in range(2)]


def test_threads_on_two_files_run_without_the_interpreter_lock(two_big_files):
    """While two threads compute, this thread keeps running. With the lock held the two calls
    would run one after the other and this loop would stall for a whole call, half of the run;
    the bound is relative to the same run, so a loaded machine stretches both alike."""
    files = [w.WrfFile(p) for p in two_big_files]
    want = [w.getvar_all_times(f, "sbcape") for f in files]
    results = [None, None]

    def work(k):
        results[k] = w.getvar_all_times(files[k], "sbcape")

    threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    start = last = time.perf_counter()
    stall = 0.0
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        now = time.perf_counter()
        stall, last = max(stall, now - last), now
        time.sleep(0.001)
    total = time.perf_counter() - start
    for t in threads:
        t.join()
    for got, ref in zip(results, want):
        np.testing.assert_array_equal(got, ref)
    assert stall < 0.25 * total, (stall, total)
