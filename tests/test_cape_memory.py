"""CAPE rows read their inputs a band of rows at a time: the same values whichever way the
model levels arrive (bands of raw rows, fields already stored, whole NetCDF-4 chunks), and a
peak memory that grows with the result, not with one time's raw inputs."""

import os
import subprocess
import sys

import netCDF4
import numpy as np
import pytest

import make_synthetic_wrf as syn
import wrf._wrf as w

ROWS = ["sbcape", "sbcin", "mlcape", "mucape", "lcl", "lfc", "el", "cape3d"]
# Stored fields a CAPE row can take instead of the raw variables, by the row that stores them.
BASE = {"pressure": "pressure", "tc": "tc", "qvapor": "mixing_ratio", "height": "height_agl"}
RAW = ["P", "PB", "T", "QVAPOR", "PH", "PHB", "HGT", "PSFC", "T2", "Q2"]
CONFIG = syn.SyntheticConfig(nx=48, ny=46, nz=24, nt=2, dx=3000.0, seed=3)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """The same data as classic, NetCDF-4 in whole-grid chunks and NetCDF-4 in small chunks
    whose rows do not divide the grid."""
    d = tmp_path_factory.mktemp("cape_bands")
    classic, whole = syn.write_files([(d / "classic.nc", "classic"), (d / "whole.nc", "nc4")], CONFIG)
    small = syn.write_synthetic_wrf(d / "small.nc", "nc4", CONFIG, max_chunk_bytes=8 * 1024)
    with netCDF4.Dataset(small) as ds:
        assert ds["T"].chunking()[2] < CONFIG.ny and CONFIG.ny % ds["T"].chunking()[2] != 0
    return {"classic": str(classic), "whole": str(whole), "small": str(small)}


def bits(a):
    return np.asarray(a, dtype=np.float64).view(np.uint64)


@pytest.mark.parametrize("stored", [(), ("tc",), ("pressure", "height"), tuple(BASE)],
                         ids=["raw", "tc", "p+z", "all"])
def test_values_do_not_depend_on_where_levels_come_from(files, stored):
    ref = {}
    for t in range(CONFIG.nt):
        f = w.WrfFile(files["classic"])
        ref[t] = {row: f.getvar(row, t) for row in ROWS}
    for form, path in files.items():
        for t in range(CONFIG.nt):
            for row in ROWS:
                f = w.WrfFile(path)
                for name in stored:
                    f.getvar(BASE[name], t)
                got = f.getvar(row, t)
                assert np.array_equal(bits(got), bits(ref[t][row])), (form, t, row, stored)


def test_custom_parcel_and_parcel_types_agree_across_forms(files):
    opts = [dict(parcel_type="ml"), dict(parcel_type="mu", top_m=3000.0),
            dict(parcel_pressure=850.0, parcel_temperature=20.0, parcel_dewpoint=15.0)]
    for o in opts:
        want = w.WrfFile(files["classic"]).getvar("cape", 1, **o)
        assert np.any(want != 0.0), o
        for form in ("whole", "small"):
            got = w.WrfFile(files[form]).getvar("cape", 1, **o)
            assert np.array_equal(bits(got), bits(want)), (form, o)


CHILD = """
import sys
import wrf._wrf as w
def kb(key):
    return [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith(key + ":")][0]
f = w.WrfFile(sys.argv[1])
a = f.getvar_all_times(sys.argv[2])
del a
f = w.WrfFile(sys.argv[1])
with open("/proc/self/clear_refs", "w") as fh:
    fh.write("5")
base = kb("VmRSS")
a = getattr(f, sys.argv[3])(sys.argv[2], *([0] if sys.argv[3] == "getvar" else []))
print(kb("VmHWM") - base, a.nbytes)
"""


@pytest.fixture(scope="module")
def big_classic(tmp_path_factory):
    cfg = syn.SyntheticConfig(nx=150, ny=140, nz=40, nt=2, dx=3000.0, seed=1)
    return str(syn.write_synthetic_wrf(tmp_path_factory.mktemp("cape_peak") / "peak.nc", "classic", cfg))


@pytest.mark.parametrize("row", ["sbcape", "mlcape", "mucape"])
@pytest.mark.parametrize("call", ["getvar_all_times", "getvar"])
def test_peak_memory_grows_with_the_result_not_the_raw_inputs(big_classic, row, call):
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
    except OSError as e:
        pytest.skip(f"cannot reset the peak resident size here: {e}")
    # Each worker holds a band: two of them, whatever the machine.
    env = dict(os.environ, OMP_NUM_THREADS="2")
    r = subprocess.run([sys.executable, "-c", CHILD, big_classic, row, call], capture_output=True, text=True,
                       check=True, env=env)
    peak_kb, result_bytes = map(int, r.stdout.split())
    with netCDF4.Dataset(big_classic) as ds:
        raw = sum(ds[n].dtype.itemsize * int(np.prod(ds[n].shape[1:])) for n in RAW)
    # Half of one time's raw inputs (about 20 MB here) would not hold them: the bands do.
    target = 1.3 * result_bytes + raw / 2
    assert peak_kb * 1024 <= target, (peak_kb, result_bytes, raw)
