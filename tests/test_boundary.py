"""The module as a guest in the user's process: exceptions, arguments as Python passes them,
options judged before anything is computed, names, and result shapes."""

import math
import os
import subprocess
import sys
import textwrap
from decimal import Decimal
from pathlib import Path

import numpy as np
import pytest

import wrf._wrf as w

NT, NZ, NY, NX = 3, 30, 40, 40


@pytest.fixture(scope="module")
def f(synthetic_classic):
    return w.WrfFile(synthetic_classic)


def plain(v):
    """A float as the error messages print it: shortest decimal that reads back, no exponent."""
    if v == int(v) and abs(v) >= 2 ** 53:
        return format(Decimal(v), "f")
    return np.format_float_positional(v, trim="-")


def invalid(msg):
    return "invalid parameter: " + msg


def raises(exc, msg, fn, *args, **kwargs):
    with pytest.raises(exc) as e:
        fn(*args, **kwargs)
    assert str(e.value) == msg


def run_python(code, env=None):
    """Runs code in a fresh interpreter; returns (returncode, stdout, stderr)."""
    full_env = dict(os.environ, OMP_NUM_THREADS="2", **(env or {}))
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                       env=full_env, timeout=300)
    return r.returncode, r.stdout, r.stderr


# ---- C++ exceptions never reach the interpreter ----

def test_allocation_failure_is_a_memory_error(synthetic_classic):
    # Under an address-space limit just above what the process already maps, the next field
    # buffer cannot be had: the call raises MemoryError and the process carries on.
    code, out, err = run_python(f"""
        import resource, wrf._wrf as w
        f = w.WrfFile({synthetic_classic!r})
        f.getvar("sbcape")  # the worker threads exist before the limit
        f.getvar_all_times("td")  # and the freed blocks have gone back: VmSize is what is in use
        vm = [int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:")][0]
        resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 20), resource.RLIM_INFINITY))
        try:
            f.getvar_all_times("tc")
            print("no error")
        except MemoryError:
            print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(f.getvar("slp").shape)
    """)
    assert (code, out.split()) == (0, ["MemoryError", "(40,", "40)"]), err


# ---- arguments ----

@pytest.mark.parametrize("timeidx, expected", [
    (np.int64(1), 1), (np.uint8(2), 2), (np.int32(0), 0), (True, 1),
    (-1, 2), (-3, 0), (np.int16(-2), 1),
])
def test_timeidx_accepts_any_index_and_counts_from_the_end(f, timeidx, expected):
    np.testing.assert_array_equal(f.getvar("slp", timeidx), f.getvar("slp", expected))
    np.testing.assert_array_equal(w.getvar(f, "tc", timeidx=timeidx), f.getvar("tc", expected))


@pytest.mark.parametrize("timeidx, exc, msg", [
    (3, RuntimeError, invalid("timeidx 3 out of range (file has 3 times)")),
    (np.int64(7), RuntimeError, invalid("timeidx 7 out of range (file has 3 times)")),
    (-4, RuntimeError, invalid("timeidx -4 out of range (file has 3 times)")),
    (np.int8(-100), RuntimeError, invalid("timeidx -100 out of range (file has 3 times)")),
    (1.0, TypeError, "getvar() argument 'timeidx' must be int, not float"),
    (np.float64(1), TypeError, "getvar() argument 'timeidx' must be int, not numpy.float64"),
    ("1", TypeError, "getvar() argument 'timeidx' must be int, not str"),
])
def test_timeidx_out_of_range_or_not_an_index(f, timeidx, exc, msg):
    raises(exc, msg, f.getvar, "slp", timeidx)


def test_timeidx_beyond_the_platform_size_overflows(f):
    with pytest.raises(OverflowError):
        f.getvar("slp", 2 ** 70)


def test_path_objects_open_the_file(synthetic_classic):
    p = Path(synthetic_classic)
    f = w.WrfFile(p)
    assert f.path == synthetic_classic
    assert repr(f).startswith(f"WrfFile('{synthetic_classic}', nx=40")
    np.testing.assert_array_equal(f.getvar("slp"), w.WrfFile(synthetic_classic).getvar("slp"))
    with pytest.raises(OSError, match="^NetCDF error: No such file or directory"):
        w.WrfFile(p.with_name("missing.nc"))
    raises(TypeError, "WrfFile() argument 'path' must be str or os.PathLike, not bytes",
           w.WrfFile, os.fsencode(synthetic_classic))


# ---- options ----

@pytest.mark.parametrize("text, kind", [
    ("surface", "sb"), ("surface_based", "sb"), ("Surface-Based", "sb"), (" SB ", "sb"),
    ("mixed_layer", "ml"), ("Mixed Layer", "ml"),
    ("most_unstable", "mu"), ("most-unstable", "mu"), ("MU", "mu"),
])
def test_parcel_type_spellings(f, text, kind):
    np.testing.assert_array_equal(f.getvar("cape", parcel_type=text), f.getvar(kind + "cape"))
    np.testing.assert_array_equal(f.getvar("lcl", parcel_type=text), f.getvar("lcl", parcel_type=kind))


PARCEL_WORDS = "'sb', 'surface', 'surface_based', 'ml', 'mixed_layer', 'mu' or 'most_unstable'"
CUSTOM = dict(parcel_pressure=900.0, parcel_temperature=20.0, parcel_dewpoint=15.0)
MOTION = "must be finite and at most 1000 m/s in magnitude"


def _grid_motion(bad):
    g = np.zeros((2, NY, NX))
    g[1, 2, 3] = bad
    return g


@pytest.mark.parametrize("name, opts, msg", [
    ("cape", dict(parcel_type="bogus"), f"parcel_type must be one of {PARCEL_WORDS}, got 'bogus'"),
    ("lcl", dict(parcel_type="most unstable parcel"),
     f"parcel_type must be one of {PARCEL_WORDS}, got 'most unstable parcel'"),
    ("el", dict(parcel_type=""), f"parcel_type must be one of {PARCEL_WORDS}, got ''"),
    ("cin", dict(parcel_type="m l"), f"parcel_type must be one of {PARCEL_WORDS}, got 'm l'"),
    # Judged whatever the variable, like the storm-motion words.
    ("slp", dict(parcel_type="bogus"), f"parcel_type must be one of {PARCEL_WORDS}, got 'bogus'"),
    # The entraining-parcel word for a user parcel is no parcel kind of the CAPE family.
    ("cape", dict(parcel_type="user"), f"parcel_type must be one of {PARCEL_WORDS}, got 'user'"),
    ("srh", dict(storm_motion=(math.nan, math.nan)), f"storm_motion {MOTION}, got (NaN, NaN)"),
    ("srh", dict(storm_motion=(math.inf, -math.inf)), f"storm_motion {MOTION}, got (inf, -inf)"),
    ("effective_srh", dict(storm_motion=(1e308, 0.0)), f"storm_motion {MOTION}, got ({plain(1e308)}, 0)"),
    ("slp", dict(storm_motion=(0.0, -1001.0)), f"storm_motion {MOTION}, got (0, -1001)"),
    ("srh", dict(storm_motion=_grid_motion(math.nan)),
     f"storm_motion[1] {MOTION}, got NaN at flat index {2 * NX + 3}"),
    ("cape", dict(CUSTOM, parcel_temperature=-1e308),
     f"parcel_temperature must be finite and in [-150, 150] degC, got {plain(-1e308)}"),
    ("cape", dict(CUSTOM, parcel_pressure=1e-300),
     f"parcel_pressure must be finite and in [1, 2000] hPa, got {plain(1e-300)}"),
    ("cin", dict(CUSTOM, parcel_dewpoint=-300.0), "parcel_dewpoint must be finite and in [-150, 150] degC, got -300"),
    ("cape", dict(top_m=-1e308), f"top_m must be between 0 and 100000 m, got {plain(-1e308)}"),
    ("cape", dict(top_m=math.nan), "top_m must be finite, got NaN"),
    ("mean_wind", dict(bottom_m=-10.0), "bottom_m must be between 0 and 100000 m, got -10"),
    ("srh", dict(depth_m=1e300), f"depth_m must be between 1 and 100000 m, got {plain(1e300)}"),
    ("srh", dict(depth_m=5e-324), f"depth_m must be between 1 and 100000 m, got {plain(5e-324)}"),
    ("srh", dict(depth_m=math.nan), "depth_m must be finite, got NaN"),
    ("bulk_shear", dict(bottom_m=3000.0, top_m=1000.0),
     "bulk_shear needs bottom_m below top_m, got bottom_m 3000 and top_m 1000"),
    ("bulk_shear", dict(bottom_m=7000.0), "bulk_shear needs bottom_m below top_m, got bottom_m 7000 and top_m 6000"),
    ("mean_wind", dict(bottom_m=500.0, top_m=500.0),
     "mean_wind needs bottom_m below top_m, got bottom_m 500 and top_m 500"),
    ("t2", dict(lake_interp=math.nan), "lake_interp must be a finite area in km2, not negative, got NaN"),
    ("sbcape", dict(lake_interp=-1.0), "lake_interp must be a finite area in km2, not negative, got -1"),
])
def test_impossible_options_are_rejected(f, name, opts, msg):
    raises(RuntimeError, invalid(msg), f.getvar, name, **opts)
    raises(RuntimeError, invalid(msg), f.getvar_all_times, name, **opts)


def test_masked_storm_motion(f):
    grid = np.stack([np.full((NY, NX), 8.0), np.full((NY, NX), 3.0)])
    expected = f.getvar("srh", storm_motion=grid)
    np.testing.assert_array_equal(f.getvar("srh", storm_motion=np.ma.array(grid)), expected)
    np.testing.assert_array_equal(f.getvar("srh", storm_motion=(np.ma.array(grid[0]), grid[1])), expected)
    mask = np.zeros(grid.shape, bool)
    mask[0, 5, 5] = True
    msg = "storm_motion has masked values; fill them (for example with .filled()) first"
    for motion in (np.ma.array(grid, mask=mask), (grid[0], np.ma.array(grid[1], mask=mask[0])),
                   (np.ma.masked, 3.0)):
        raises(ValueError, msg, f.getvar, "srh", storm_motion=motion)


# ---- names and shapes ----

def test_exact_file_name_wins_over_a_case_folded_alias(f, synthetic_classic):
    netCDF4 = pytest.importorskip("netCDF4")
    with netCDF4.Dataset(synthetic_classic) as ds:
        p, pb = (ds[v][1].astype("f8") for v in ("P", "PB"))
    np.testing.assert_array_equal(f.getvar("P", 1), p)  # the model's perturbation pressure
    np.testing.assert_array_equal(f.getvar("p", 1), p + pb)  # the registry alias of pres
    np.testing.assert_array_equal(f.getvar("Pres", 1), p + pb)  # no file variable: case-folded
    np.testing.assert_array_equal(f.getvar_all_times("P")[1], p)


def test_all_times_of_a_component_field_keeps_its_shape(f):
    stack = f.getvar_all_times("uvmet")
    assert stack.shape == (NT, 2, NZ, NY, NX)
    for t in range(NT):
        np.testing.assert_array_equal(stack[t], f.getvar("uvmet", t))
    assert f.getvar_all_times("uvmet10").shape == (NT, 2, NY, NX)


# ---- the process ----

def test_the_module_exports_only_its_init_function():
    so = Path(w.__file__)
    r = subprocess.run(["nm", "-D", "--defined-only", str(so)], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"nm unavailable: {r.stderr.strip()}")
    assert [line.split()[-1] for line in r.stdout.splitlines()] == ["PyInit__wrf"]


STATUS = """
import gc, sys
import numpy as np
import wrf._wrf as w
def mb(key):
    return [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith(key + ":")][0] / 1024
def reset_peak():
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")
"""


@pytest.fixture(scope="module")
def mid_file(tmp_path_factory):
    """100 x 100 x 20, one time: every 3-D result is 1.6 MB, the size where memory shows."""
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
    import make_synthetic_wrf as syn
    path = tmp_path_factory.mktemp("memory") / "wrfout_mid.nc"
    syn.write_files([(path, "classic")], syn.SyntheticConfig(nx=100, ny=100, nz=20, nt=2, seed=1))
    return str(path)


def test_memory_goes_back_after_results_and_file_are_dropped(mid_file):
    code, out, err = run_python(STATUS + textwrap.dedent(f"""
        f = w.WrfFile({mid_file!r})
        base = mb("VmRSS")
        arrs = [f.getvar(n) for n in ("tc", "theta", "rh", "td", "height", "pressure")]
        size = sum(a.nbytes for a in arrs) / 2**20
        held = mb("VmRSS")
        del arrs
        gc.collect()
        dropped = mb("VmRSS")
        del f
        gc.collect()
        print(size, base, held, dropped, mb("VmRSS"))
    """))
    assert code == 0, err
    size, base, held, dropped, closed = map(float, out.split())
    assert held - base >= size  # the results and the file's cached fields
    assert dropped <= held - 0.8 * size, out
    assert closed <= base + 2.0, out


@pytest.mark.parametrize("name, inputs", [
    ("slp", ("P", "PB", "T", "QVAPOR", "PH", "PHB")),
    ("height", ("PH", "PHB")),
    ("tc", ("P", "PB", "T")),
])
def test_peak_of_all_times_is_its_result_plus_one_times_inputs(mid_file, name, inputs):
    netCDF4 = pytest.importorskip("netCDF4")
    with netCDF4.Dataset(mid_file) as ds:
        raw = sum(ds[v][0].nbytes for v in inputs) / 2**20
    code, out, err = run_python(STATUS + textwrap.dedent(f"""
        w.WrfFile({mid_file!r}).getvar("slp")  # the worker threads exist before the measurement
        f = w.WrfFile({mid_file!r})
        reset_peak()
        base = mb("VmRSS")
        a = f.getvar_all_times({name!r})
        print(mb("VmHWM") - base, a.nbytes / 2**20)
    """))
    assert code == 0, err
    peak, result = map(float, out.split())
    assert peak <= 1.3 * result + raw, (peak, result, raw)
