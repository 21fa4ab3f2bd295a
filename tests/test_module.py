"""The module surface: contents, docstrings, text signatures, WrfFile properties and errors."""

import inspect
import os

import numpy as np
import pytest

import wrf._wrf as w
from cdf import ClassicWriter, shared_file, tiny_wrf_vars

OPTS = (
    "units=None, parcel_type=None, storm_motion=None, storm_motion_method=None, storm_motion_type=None, "
    "entrainment_rate=None, pseudoadiabatic=None, top_m=None, bottom_m=None, depth_m=None, parcel_pressure=None, "
    "parcel_temperature=None, parcel_dewpoint=None, bottom_p=None, top_p=None, layer_type=None, use_virtual=None, "
    "lake_interp=None, use_varint=None, use_liqskin=None, ecape_strict=None"
)

DOCS = [
    (w.WrfFile._global_attr_f64, "($self, name)",
     "Internal projection helper: read a numeric global attribute without\nrequiring the optional Python netCDF4 package."),
    (w.WrfFile._has_var, "($self, name)",
     "Internal projection helper: check for stagger-specific coordinate\nvariables before selecting XLAT/XLONG origins."),
    (w.WrfFile.times, "($self)", "Time strings from the file."),
    (w.WrfFile.getvar, f"($self, name, timeidx=None, {OPTS})", "Compute a diagnostic variable."),
    (w.WrfFile.getvar_all_times, f"($self, name, {OPTS})", "Compute and stack all timesteps for a diagnostic variable."),
    (w.getvar, f"(wrffile, name, timeidx=None, {OPTS})", "Compute a diagnostic variable from a WRF file."),
    (w.getvar_all_times, f"(wrffile, name, {OPTS})", "Compute and stack all timesteps for a diagnostic variable."),
    (w.list_variables, "()", "List all supported variable names."),
]


@pytest.mark.parametrize("obj,sig,doc", DOCS, ids=[d[0].__name__ for d in DOCS])
def test_text_signatures_and_docstrings(obj, sig, doc):
    assert obj.__text_signature__ == sig
    assert obj.__doc__ == doc


def test_class_and_module_docs():
    assert w.WrfFile.__text_signature__ == "(path)"
    assert w.WrfFile.__doc__ == (
        "A WRF output file handle.\n\nOpens a NetCDF WRF output file and provides access to grid metadata\n"
        "and derived diagnostic variables."
    )
    props = {
        "path": "File path.",
        "nx": "Number of grid points in the x (west-east) direction.",
        "ny": "Number of grid points in the y (south-north) direction.",
        "nz": "Number of vertical levels.",
        "nt": "Number of time steps.",
        "dx": "Grid spacing in x (meters).",
        "dy": "Grid spacing in y (meters).",
    }
    for name, doc in props.items():
        assert getattr(w.WrfFile, name).__doc__ == doc
    assert "wrf._wrf" in w.__doc__ and "\n" not in w.__doc__.strip()
    public = [k for k in vars(w) if not k.startswith("_")]
    assert public == ["WrfFile", "getvar", "getvar_all_times", "list_variables",
                      "render_sounding_latlon", "render_sounding_ij", "render_sounding_box",
                      "sounding_parameters_latlon", "sounding_parameters_ij", "sounding_parameters_box"]
    # Signatures parse as real Python signatures.
    assert list(inspect.signature(w.getvar).parameters)[:3] == ["wrffile", "name", "timeidx"]


def test_katrina_properties():
    path = shared_file("wrfout_katrina_classic.nc")
    f = w.WrfFile(path)
    assert repr(f) == f"WrfFile('{path}', nx=48, ny=48, nz=14, nt=4)"
    assert (f.path, f.nx, f.ny, f.nz, f.nt) == (path, 48, 48, 14, 4)
    assert f.dx == 10000.0 and f.dy == 10000.0
    times = f.times()
    assert times == ["2005-08-28_12:00:00", "2005-08-28_15:00:00", "2005-08-28_18:00:00", "2005-08-28_21:00:00"]
    assert all(len(t) == 19 for t in times)
    assert f._has_var("QVAPOR") and f._has_var("XLAT") and not f._has_var("qvapor") and not f._has_var("NOPE")
    assert f._global_attr_f64("DX") == 10000.0
    assert isinstance(f._global_attr_f64("MAP_PROJ"), float)
    with pytest.raises(KeyError, match="global attribute NOPE: global attribute not found: NOPE"):
        f._global_attr_f64("NOPE")
    with pytest.raises(KeyError, match="global attribute TITLE: unexpected attribute type: 'TITLE' is not numeric"):
        f._global_attr_f64("TITLE")
    with pytest.raises(AttributeError):
        f.nx = 3


def test_repr_uses_the_path_as_given(tmp_path, monkeypatch):
    dims, variables = tiny_wrf_vars(nt=3, nz=39, ny=2, nx=3)
    (tmp_path / "wrfout_d01").write_bytes(ClassicWriter(1).build(dims, variables))
    monkeypatch.chdir(tmp_path)
    f = w.WrfFile("wrfout_d01")
    assert repr(f) == "WrfFile('wrfout_d01', nx=3, ny=2, nz=39, nt=3)"
    # No DX/DY: the spacing falls back to 1 km; no U/V/PH: staggered sizes are mass sizes + 1.
    assert f.dx == 1000.0 and f.dy == 1000.0


def test_times_padding_and_trailing_blanks(tmp_path):
    dims, variables = tiny_wrf_vars(nt=3)
    times = np.zeros((3, 19), dtype="S1")
    for i, s in enumerate([b"2024-05-20_18:00:00", b"short", b"pad  "]):
        times[i, : len(s)] = np.frombuffer(s, "S1")
    variables[0] = ("Times", ["Time", "DateStrLen"], "S1", times)
    p = tmp_path / "t.nc"
    p.write_bytes(ClassicWriter(2).build(dims, variables))
    assert w.WrfFile(str(p)).times() == ["2024-05-20_18:00:00", "short", "pad  "]


def _write(tmp_path, name, data):
    p = tmp_path / name
    p.write_bytes(data)
    return str(p)


def test_open_errors(tmp_path):
    with pytest.raises(OSError) as e:
        w.WrfFile(str(tmp_path / "missing.nc"))
    assert str(e.value).startswith("NetCDF error: ") and "No such file or directory" in str(e.value)
    with pytest.raises(OSError, match="^NetCDF error: Is a directory"):
        w.WrfFile(str(tmp_path))
    for name, data in [("cdf3", b"CDF"), ("zip", b"PK\x03\x04" + b"\0" * 60), ("empty", b"")]:
        with pytest.raises(OSError, match="^NetCDF error: unsupported WRF file format for "):
            w.WrfFile(_write(tmp_path, name, data))
    for bad in [1, b"path", os.fspath]:
        with pytest.raises(TypeError, match="argument 'path' must be str or os.PathLike"):
            w.WrfFile(bad)
    with pytest.raises(TypeError):
        w.WrfFile()


def test_open_errors_for_grid_probe(tmp_path):
    # No T at all, and a T with too few dimensions.
    writer = ClassicWriter(1)
    no_t = writer.build([("x", 2)], [("Q", ["x"], "f4", np.zeros(2, "f4"))])
    with pytest.raises(OSError, match=r"^variable not found in WRF file: Cannot determine grid dimensions: variable 'T' not found$"):
        w.WrfFile(_write(tmp_path, "no_t.nc", no_t))
    flat_t = writer.build([("x", 2), ("y", 3)], [("T", ["x", "y"], "f4", np.zeros((2, 3), "f4"))])
    with pytest.raises(OSError, match=r"^dimension mismatch: T has 2-D shape, expected 4-D \[Time, nz, ny, nx\]$"):
        w.WrfFile(_write(tmp_path, "flat_t.nc", flat_t))


def test_times_error_when_times_is_not_2d(tmp_path):
    dims, variables = tiny_wrf_vars()
    variables[0] = ("Times", ["DateStrLen"], "S1", np.zeros(19, "S1"))
    f = w.WrfFile(_write(tmp_path, "t.nc", ClassicWriter(1).build(dims, variables)))
    with pytest.raises(RuntimeError, match="^dimension mismatch: Times variable has unexpected shape$"):
        f.times()
