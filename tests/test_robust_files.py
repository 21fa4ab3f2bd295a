"""Files as users have them (packed, renamed time, cut down) and files built to hurt
(damaged sizes, chunk shapes, checksums, truncation): never an abort, never an unbounded
allocation, never a silently wrong value."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

netCDF4 = pytest.importorskip("netCDF4")
h5py = pytest.importorskip("h5py")
w = pytest.importorskip("wrf._wrf")

import h5damage as hd  # noqa: E402
from cdf import ClassicWriter, tiny_wrf_vars  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tools"))
import make_synthetic_wrf as syn  # noqa: E402

NX, NY, NZ, NT = 12, 10, 8, 2
FORMATS = {"nc4": "NETCDF4", "classic": "NETCDF3_64BIT_OFFSET"}


@pytest.fixture(scope="module")
def syn_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("syn")
    paths = {"nc4": d / "wrf_nc4.nc", "classic": d / "wrf_classic.nc"}
    syn.write_files([(paths["nc4"], "nc4"), (paths["classic"], "classic")], nx=NX, ny=NY, nz=NZ, nt=NT)
    return paths


def rewrite(src, dst, fmt, var_hook=None, dim_rename=None, keep=None, dim_len=None):
    """Copies a WRF file with netCDF4, changing what the hooks say.

    var_hook(name, dims, data) -> (dims, dtype, data, attrs) or None to copy unchanged.
    dim_rename: {old: new}; keep: names of the variables to keep; dim_len: {name: length
    or None for unlimited}.
    """
    dim_rename = dim_rename or {}
    with netCDF4.Dataset(src) as s, netCDF4.Dataset(dst, "w", format=FORMATS[fmt]) as d:
        for name, dim in s.dimensions.items():
            n = None if dim.isunlimited() else len(dim)
            if dim_len and name in dim_len:
                n = dim_len[name]
            d.createDimension(dim_rename.get(name, name), n)
        for a in s.ncattrs():
            d.setncattr(a, s.getncattr(a))
        for name, v in s.variables.items():
            if keep is not None and name not in keep:
                continue
            v.set_auto_maskandscale(False)
            data = v[:]
            dims, dtype, attrs = v.dimensions, v.dtype, {}
            if var_hook:
                got = var_hook(name, dims, data)
                if got is not None:
                    dims, dtype, data, attrs = got
            fill = attrs.pop("_FillValue", None)
            nv = d.createVariable(name, dtype, tuple(dim_rename.get(x, x) for x in dims), fill_value=fill)
            nv.set_auto_maskandscale(False)
            for k, val in attrs.items():
                nv.setncattr(k, val)
            if data.size:
                nv[:] = data
    return dst


def nc4_reference(path, name, t):
    """netCDF4-python's default read (masked and scaled) of one time, masked values as NaN,
    and the same unpacked in double precision from the stored values."""
    with netCDF4.Dataset(path) as d:
        v = d[name]
        pick = (lambda a: a[t]) if v.dimensions and v.dimensions[0].lower() == "time" else (lambda a: a[:])
        nc4 = np.ma.filled(np.ma.masked_array(pick(v)).astype("f8"), np.nan)
        v.set_auto_maskandscale(False)
        raw = np.asarray(pick(v)).astype("f8")
        attrs = {a: v.getncattr(a) for a in v.ncattrs()}
    gone = np.zeros(raw.shape, bool)
    for key in ("_FillValue", "missing_value"):
        if key in attrs:
            gone |= np.isin(raw, np.atleast_1d(attrs[key]).astype("f8"))
    exact = raw * np.float64(attrs.get("scale_factor", 1.0)) + np.float64(attrs.get("add_offset", 0.0))
    exact[gone] = np.nan
    tol = 4 * np.finfo("f4").eps * (abs(float(attrs.get("add_offset", 0.0))) +
                                    abs(float(attrs.get("scale_factor", 1.0))) * np.nanmax(np.abs(raw)))
    return nc4, exact, tol


# ---- packed variables and missing values ----

def pack_hook(name, dims, data):
    if name in ("T", "U", "QVAPOR"):
        lo, hi = float(data.min()), float(data.max())
        scale = np.float32((hi - lo) / 60000.0 or 1.0)
        offset = np.float32((hi + lo) / 2)
        packed = np.round((data.astype("f8") - offset) / scale).astype("i2")
        return dims, "i2", packed, {"scale_factor": scale, "add_offset": offset}
    if name == "T2":
        # Unpacked, with both kinds of missing value.
        out = data.copy()
        out[..., 0, 0] = -999.0
        out[..., 1, 1] = 1e20
        return dims, data.dtype, out, {"_FillValue": np.float32(-999.0), "missing_value": np.float32(1e20)}
    if name == "HGT":
        # Packed with an offset only; the fill value is a stored (packed) value.
        raw = np.round(data).astype("i4")
        raw[..., 2, 3] = -1
        return dims, "i4", raw, {"add_offset": np.float32(0.5), "_FillValue": np.int32(-1)}
    return None


@pytest.fixture(scope="module")
def packed_files(syn_files, tmp_path_factory):
    d = tmp_path_factory.mktemp("packed")
    return {fmt: rewrite(syn_files["classic"], d / f"packed_{fmt}.nc", fmt, pack_hook) for fmt in FORMATS}


@pytest.mark.parametrize("fmt", sorted(FORMATS))
@pytest.mark.parametrize("name", ["T", "U", "QVAPOR", "T2", "HGT"])
def test_packed_and_missing_values_read_as_netcdf4_does(packed_files, fmt, name):
    path = packed_files[fmt]
    f = w.WrfFile(str(path))
    for t in range(NT):
        want, exact, tol = nc4_reference(path, name, t)
        got = np.asarray(w.getvar(f, name, t))
        assert np.array_equal(np.isnan(got), np.isnan(want)), name
        np.testing.assert_array_equal(got, exact, err_msg=name)
        # netCDF4 unpacks in single precision when the attributes are float32.
        np.testing.assert_allclose(got, want, rtol=0, atol=tol, equal_nan=True, err_msg=name)
    if name == "T2":
        assert np.isnan(got[0, 0]) and np.isnan(got[1, 1]) and np.isfinite(got[2, 2])
    if name == "HGT":
        assert np.isnan(got[2, 3])


@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_diagnostics_of_a_packed_file_match_the_unpacked_file(syn_files, packed_files, fmt):
    packed = w.WrfFile(str(packed_files[fmt]))
    plain = w.WrfFile(str(syn_files[fmt]))
    # Quantisation of T, U and QVAPOR to 16 bits moves these only slightly.
    np.testing.assert_allclose(w.getvar(packed, "slp", 1), w.getvar(plain, "slp", 1), atol=0.05)
    # Columns whose T2 is missing have no surface parcel; the others are unchanged.
    cape_packed, cape_plain = w.getvar(packed, "sbcape", 1), w.getvar(plain, "sbcape", 1)
    assert cape_packed[0, 0] == 0 and cape_packed[1, 1] == 0 and cape_plain[0, 0] > 0
    keep = np.ones(cape_plain.shape, bool)
    keep[0, 0] = keep[1, 1] = False
    np.testing.assert_allclose(cape_packed[keep], cape_plain[keep], atol=2.0, rtol=0.01)
    # A single-precision route (strict RIP helicity reads U as float32).
    # (HGT is missing at [2, 3].)
    srh_packed, srh_plain = w.getvar(packed, "srh_wrfpython", 1), w.getvar(plain, "srh_wrfpython", 1)
    keep = np.ones(srh_plain.shape, bool)
    keep[2, 3] = False
    np.testing.assert_allclose(srh_packed[keep], srh_plain[keep], atol=0.5)


# ---- the time dimension by name ----

@pytest.mark.parametrize("fmt", sorted(FORMATS))
@pytest.mark.parametrize("tdim,unlimited", [("time", True), ("time", False), ("TIME", False), ("ntimes", False)])
def test_time_dimension_found_by_name(syn_files, tmp_path, fmt, tdim, unlimited):
    if fmt == "nc4" and tdim == "ntimes" and unlimited:
        pytest.skip("covered by the record dimension")
    path = rewrite(syn_files[fmt], tmp_path / "renamed.nc", fmt, dim_rename={"Time": tdim},
                   dim_len={"Time": None if unlimited else NT})
    f = w.WrfFile(str(path))
    ref = w.WrfFile(str(syn_files[fmt]))
    assert f.times() == ref.times() and len(f.times()) == NT
    for t in range(NT):
        for name in ("T", "U10", "XLAT"):
            np.testing.assert_array_equal(w.getvar(f, name, t), w.getvar(ref, name, t), err_msg=f"{name}[{t}]")
        for name in ("slp", "height", "sbcape"):
            np.testing.assert_array_equal(w.getvar(f, name, t), w.getvar(ref, name, t), err_msg=f"{name}[{t}]")
    assert not np.array_equal(w.getvar(f, "slp", 0), w.getvar(f, "slp", 1))


@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_field_without_time_axis_is_refused_where_a_time_slice_is_needed(syn_files, tmp_path, fmt):
    # P's leading axis is a dimension that is not time: the whole array is not P at one time.
    path = tmp_path / "ens.nc"
    with netCDF4.Dataset(syn_files[fmt]) as s, netCDF4.Dataset(path, "w", format=FORMATS[fmt]) as d:
        for name, dim in s.dimensions.items():
            d.createDimension(name, None if dim.isunlimited() else len(dim))
        d.createDimension("ens", NT)
        for a in s.ncattrs():
            d.setncattr(a, s.getncattr(a))
        for name, v in s.variables.items():
            dims = ("ens",) + v.dimensions[1:] if name == "P" else v.dimensions
            d.createVariable(name, v.dtype, dims)[:] = v[:]
    f = w.WrfFile(str(path))
    with pytest.raises(RuntimeError) as e:
        w.getvar(f, "slp", 1)
    assert str(e.value) == f"dimension mismatch: P has shape [{NT}, {NZ}, {NY}, {NX}], expected [{NZ}, {NY}, {NX}]"


# ---- subset files ----

SURFACE = ["Times", "XLAT", "XLONG", "T2", "Q2", "U10", "V10", "PSFC", "HGT", "COSALPHA", "SINALPHA"]


@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_surface_only_file(syn_files, tmp_path, fmt):
    path = rewrite(syn_files[fmt], tmp_path / "sfc.nc", fmt, keep=set(SURFACE))
    f = w.WrfFile(str(path))
    ref = w.WrfFile(str(syn_files[fmt]))
    assert (f.nx, f.ny, f.nz, f.nt) == (NX, NY, NZ, NT)  # bottom_top is still declared
    for name in ("T2", "rh2", "td2", "uvmet10", "wspd10"):
        np.testing.assert_array_equal(w.getvar(f, name, 1), w.getvar(ref, name, 1), err_msg=name)
    with pytest.raises(RuntimeError) as e:
        w.getvar(f, "slp", 0)
    assert str(e.value) == "variable not found in WRF file: P"


def test_surface_only_file_without_vertical_dimension(syn_files, tmp_path):
    src = syn_files["classic"]
    path = tmp_path / "sfc2d.nc"
    with netCDF4.Dataset(src) as s, netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as d:
        for name in ("Time", "DateStrLen", "south_north", "west_east"):
            dim = s.dimensions[name]
            d.createDimension(name, None if dim.isunlimited() else len(dim))
        for name in ("Times", "T2", "U10", "V10"):
            v = s[name]
            d.createVariable(name, v.dtype, v.dimensions)[:] = v[:]
    f = w.WrfFile(str(path))
    assert (f.nx, f.ny, f.nz, f.nt) == (NX, NY, 0, NT)
    np.testing.assert_array_equal(w.getvar(f, "T2", 1), w.getvar(w.WrfFile(str(src)), "T2", 1))


# ---- names, paths and special files ----

def test_corrupt_classic_name_is_an_oserror(tmp_path):
    dims, variables = tiny_wrf_vars()
    data = bytearray(ClassicWriter(1).build(dims, variables))
    pos = data.index(b"Times")
    data[pos] = 0xFF
    p = tmp_path / "badname.nc"
    p.write_bytes(bytes(data))
    with pytest.raises(OSError) as e:
        w.WrfFile(str(p))
    assert str(e.value) == f"NetCDF error: corrupt header: variable name at byte {pos} is not valid UTF-8"


def test_path_with_nul_is_a_value_error(syn_files):
    with pytest.raises(ValueError) as e:
        w.WrfFile(str(syn_files["classic"]) + "\0.txt")
    assert str(e.value) == "embedded null character in path"


def test_fifo_is_refused_without_blocking(tmp_path):
    fifo = tmp_path / "pipe.nc"
    os.mkfifo(fifo)
    code = textwrap.dedent(f"""
        import wrf._wrf as w
        try:
            w.WrfFile({str(fifo)!r})
        except OSError as e:
            print(type(e).__name__ + ": " + str(e))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == f"OSError: NetCDF error: {fifo} is not a regular file"


@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_file_truncated_after_open_is_an_error(syn_files, tmp_path, fmt):
    path = tmp_path / f"cut_{fmt}.nc"
    path.write_bytes(syn_files[fmt].read_bytes())
    size = path.stat().st_size
    f = w.WrfFile(str(path))
    w.getvar(f, "T", 0)  # descriptions cached, pages mapped
    os.truncate(path, size // 3)
    want = f"NetCDF error: file truncated after it was opened: it now has {size // 3} bytes, {size} were mapped"
    for call in (lambda: w.getvar(f, "T", 1), lambda: w.getvar(f, "QVAPOR", 1), f.times):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == want
    os.truncate(path, 0)
    with pytest.raises(RuntimeError) as e:
        w.getvar(f, "slp", 0)
    assert str(e.value) == f"NetCDF error: file truncated after it was opened: it now has 0 bytes, {size} were mapped"


# ---- the table of damaged files ----
#
# Each row builds a damaged copy of a small valid file, opens it and makes one request.
# Damage is structure-aware: sizes, chunk shapes and flipped bytes, with the checksums
# re-sealed where the damage is meant to reach the checks behind them.

def _h5_structures(path, kind):
    """A small h5py file whose dataset "cs" uses the structure `kind`."""
    with h5py.File(path, "w", libver="latest") as f:
        f.create_dataset("T", data=np.zeros((6000, 1, 1, 1), "f4"))  # a grid WrfFile accepts
        if kind == "btree2":
            f.create_dataset("cs", data=np.arange(1600, dtype="f4").reshape(40, 40), chunks=(1, 1),
                             maxshape=(None, None))
        elif kind == "earray":
            f.create_dataset("cs", data=np.arange(300, dtype="f4"), chunks=(1,), maxshape=(None,))
        elif kind == "farray":
            f.create_dataset("cs", data=np.arange(1200, dtype="f4").reshape(40, 30), chunks=(4, 3))
        elif kind == "farray_paged":
            f.create_dataset("cs", data=np.arange(2100, dtype="f4"), chunks=(1,))
        elif kind == "heap":
            d = f.create_dataset("cs", data=np.arange(12, dtype="f4"))
            for i in range(30):  # dense attributes, a fractal heap with an indirect root block
                d.attrs["attribute_%02d" % i] = np.arange(60, dtype="f8") + i
        elif kind == "continuation":
            d = f.create_dataset("cs", data=np.arange(12, dtype="f4"))
            f.create_dataset("after", data=np.zeros(3, "f4"))  # chunk 0 of cs cannot grow in place
            for i in range(6):
                d.attrs["a%d" % i] = np.arange(20, dtype="f8") + i
    return bytearray(Path(path).read_bytes())


# (label, file kind, signature of the structure, offset of the flipped byte in it, structure name)
CHECKSUMS = [
    ("superblock", "farray", None, 20, "superblock"),
    ("object header", "farray", "OHDR", None, "object header"),
    ("continuation block", "continuation", "OCHK", 6, "object header continuation block"),
    ("v2 B-tree header", "btree2", "BTHD", 6, "v2 B-tree header"),
    ("v2 B-tree internal node", "btree2", "BTIN", 6, "v2 B-tree internal node"),
    ("v2 B-tree leaf node", "btree2", "BTLF", 6, "v2 B-tree leaf node"),
    ("fractal heap header", "heap", "FRHP", 6, "fractal heap header"),
    ("fractal heap indirect block", "heap", "FHIB", 6, "fractal heap indirect block"),
    ("fractal heap direct block", "heap", "FHDB", 40, "fractal heap direct block"),
    ("fixed array header", "farray", "FAHD", 6, "fixed array header"),
    ("fixed array data block", "farray", "FADB", 20, "fixed array data block"),
    ("fixed array data block page", "farray_paged", "FADB", 14 + 1 + 4 + 8, "fixed array data block page"),
    ("extensible array header", "earray", "EAHD", 6, "extensible array header"),
    ("extensible array index block", "earray", "EAIB", 6, "extensible array index block"),
    ("extensible array super block", "earray", "EASB", 6, "extensible array super block"),
    ("extensible array data block", "earray", "EADB", 6, "extensible array data block"),
]


@pytest.mark.parametrize("label,kind,sig,at,what", CHECKSUMS, ids=[c[0] for c in CHECKSUMS])
def test_metadata_checksum_damage_is_named(tmp_path, label, kind, sig, at, what):
    path = tmp_path / "good.h5"
    buf = _h5_structures(path, kind)
    f_good = w.WrfFile(str(path))
    want_values = np.asarray(w.getvar(f_good, "cs", 0))
    if sig is None:
        start = 0
    elif sig == "OHDR":
        start = hd.object_address(path, "cs")
        at = hd.message(buf, start, hd.DATASPACE)[0] + 4 - start
    else:
        start = bytes(buf).index(sig.encode())
    where = start + at
    if sig == "FADB" and what.endswith("page"):
        start = where - 8  # the page begins after the block's prefix, bitmap and checksum
    buf[where] ^= 0x01
    bad = tmp_path / "bad.h5"
    bad.write_bytes(bytes(buf))
    msg = f"metadata checksum mismatch in the {what} at 0x{start:x}"
    if label == "superblock":
        with pytest.raises(OSError) as e:
            w.WrfFile(str(bad))
        assert str(e.value) == "NetCDF error: " + msg
        return
    f = w.WrfFile(str(bad))
    with pytest.raises(RuntimeError) as e:
        w.getvar(f, "cs", 0)
    assert str(e.value) == "NetCDF error: dataset 'cs': " + msg
    assert want_values.size > 1


def _grown(var, axis):
    def damage(buf, path):
        addr = hd.object_address(path, var)
        with h5py.File(path, "r") as h:
            n = h[var].shape[axis]
        hd.set_dim(buf, addr, axis, n + 1)
    return damage


def _chunk_dim(var, axis, value):
    def damage(buf, path):
        hd.set_chunk_dim(buf, hd.object_address(path, var), axis, value)
    return damage


def _dim(var, axis, value):
    def damage(buf, path):
        hd.set_dim(buf, hd.object_address(path, var), axis, value)
    return damage


# (label, damage of the NetCDF-4 file, requests ("open" for the constructor, "name@time"),
#  expected message)
DAMAGED_NC4 = [
    ("chunk dimension 12 -> 4294967294", _chunk_dim("T", 3, 4294967294), ("open",),
     "NetCDF error: dataset 'T': Chunk dimension 3 of 4294967294 exceeds the dataset's dimension of 12"),
    ("QVAPOR chunk dimension 12 -> 4294967294", _chunk_dim("QVAPOR", 3, 4294967294), ("rh", "QVAPOR"),
     "NetCDF error: dataset 'QVAPOR': Chunk dimension 3 of 4294967294 exceeds the dataset's dimension of 12"),
    ("Times chunk dimension 19 -> 4294967294", _chunk_dim("Times", 1, 4294967294), ("times",),
     "NetCDF error: dataset 'Times': Chunk dimension 1 of 4294967294 exceeds the dataset's dimension of 19"),
    ("T2 chunk along Time 1 -> 1000000", _chunk_dim("T2", 0, 1000000), ("T2@0", "rh2@0"),
     "NetCDF error: dataset 'T2': chunk record at offset 1 on axis 0 does not fit the dataset"),
    ("dimension 12 -> 6077864", _dim("QVAPOR", 3, 6077864), ("sbcape", "QVAPOR"),
     "dimension mismatch: variable 'QVAPOR' has 6077864 values along west_east, the grid has 12"),
    ("dimension 8 -> 1", _dim("T", 1, 1), ("open",),
     "NetCDF error: dataset 'T': Chunk dimension 1 of 8 exceeds the dataset's dimension of 1"),
    ("P grown by one cell", _grown("P", 3), ("slp", "sbcape"),
     "dimension mismatch: variable 'P' has 13 values along west_east, the grid has 12"),
    ("PH grown by one cell", _grown("PH", 2), ("slp", "height"),
     "dimension mismatch: variable 'PH' has 11 values along south_north, the grid has 10"),
    ("QVAPOR grown by one cell", _grown("QVAPOR", 1), ("rh", "pw"),
     "dimension mismatch: variable 'QVAPOR' has 9 values along bottom_top, the grid has 8"),
    ("U grown by one cell", _grown("U", 3), ("uvmet", "U"),
     "dimension mismatch: variable 'U' has 14 values along west_east_stag, the grid has 13"),
    ("HGT grown by one cell", _grown("HGT", 2), ("height_agl", "sbcape"),
     "dimension mismatch: variable 'HGT' has 13 values along west_east, the grid has 12"),
    ("PSFC grown by one cell", _grown("PSFC", 2), ("rh2", "PSFC"),
     "dimension mismatch: variable 'PSFC' has 13 values along west_east, the grid has 12"),
    ("T2 grown by one cell", _grown("T2", 2), ("rh2", "T2"),
     "dimension mismatch: variable 'T2' has 13 values along west_east, the grid has 12"),
]


@pytest.mark.parametrize("label,damage,requests,message", DAMAGED_NC4, ids=[c[0] for c in DAMAGED_NC4])
def test_damaged_netcdf4_file(syn_files, tmp_path, label, damage, requests, message):
    src = syn_files["nc4"]
    buf = bytearray(src.read_bytes())
    damage(buf, src)
    bad = tmp_path / "bad.nc"
    bad.write_bytes(bytes(buf))
    if callable(message):
        message = message(src)
    if requests == ("open",):
        with pytest.raises(OSError) as e:
            w.WrfFile(str(bad))
        assert str(e.value) == message
        return
    f = w.WrfFile(str(bad))
    for req in requests:
        with pytest.raises(RuntimeError) as e:
            name, _, t = req.partition("@")
            f.times() if req == "times" else w.getvar(f, name, int(t or 1))
        assert str(e.value) == message, req


@pytest.mark.parametrize("fmt", sorted(FORMATS))
@pytest.mark.parametrize("var,dims,request_name,shape", [
    ("P", ("Time", "bottom_top", "south_north", "west_east_stag"), "slp", [NZ, NY, NX + 1]),
    ("QVAPOR", ("Time", "bottom_top_stag", "south_north", "west_east"), "rh", [NZ + 1, NY, NX]),
    ("PSFC", ("Time", "south_north_stag", "west_east"), "rh2", [NY + 1, NX]),
])
def test_variable_on_the_wrong_grid_is_refused(syn_files, tmp_path, fmt, var, dims, request_name, shape):
    # Every dimension is one the file declares: only the variable's shape is wrong.
    def hook(name, old_dims, data):
        if name != var:
            return None
        grown = np.zeros(data.shape[:1] + tuple(shape), data.dtype)
        return dims, data.dtype, grown, {}

    path = rewrite(syn_files[fmt], tmp_path / "wrong_grid.nc", fmt, hook)
    f = w.WrfFile(str(path))
    with pytest.raises(RuntimeError) as e:
        w.getvar(f, request_name, 0)
    want = [NZ, NY, NX] if len(shape) == 3 else [NY, NX]
    assert str(e.value) == f"dimension mismatch: {var} has shape {shape}, expected {want}"


def test_chunk_longer_than_its_stored_bytes_can_inflate(tmp_path):
    # Along an unlimited axis a chunk may be longer than the data; 3,000,000 floats cannot come
    # from the few hundred bytes stored, so no buffer is sized for them.
    path = tmp_path / "long_chunk.h5"
    with h5py.File(path, "w", libver="earliest") as h:
        h.create_dataset("T", data=np.zeros((6000, 1, 1, 1), "f4"))
        h.create_dataset("cs", data=np.arange(40, dtype="f4")[None], chunks=(1, 40), maxshape=(None, 40),
                         compression="gzip")
        info = h["cs"].id.get_chunk_info(0)
    buf = bytearray(path.read_bytes())
    hd.set_chunk_dim(buf, hd.object_address(path, "cs"), 0, 75000)
    path.write_bytes(bytes(buf))
    f = w.WrfFile(str(path))
    with pytest.raises(RuntimeError) as e:
        w.getvar(f, "cs", 0)
    assert str(e.value) == (f"NetCDF error: dataset 'cs': chunk at 0x{info.byte_offset:x}: {info.size} compressed "
                            f"bytes cannot inflate to {75000 * 40 * 4} bytes")


# ---- southern hemisphere wind rotation ----

def _grid_rotation(lat, lon):
    """COSALPHA, SINALPHA from the grid's own coordinates: the direction of the grid's x axis
    in (east, north) components, as WRF's geogrid derives them."""
    la, lo = np.radians(lat), np.radians(lon)
    east = np.gradient(lo, axis=-1, edge_order=2) * np.cos(la)
    north = np.gradient(la, axis=-1, edge_order=2)
    a = np.arctan2(north, east)
    return np.cos(a), np.sin(a)


def _mirrored_south(src, dst):
    """The Lambert grid mirrored across the equator (true latitudes -30 and -60): latitudes
    negated and rows reversed, so the grid keeps its handedness; rotation from the grid."""
    dst.write_bytes(Path(src).read_bytes())
    with netCDF4.Dataset(dst, "a") as d:
        for name in ("XLAT", "XLONG", "XLAT_U", "XLONG_U", "XLAT_V", "XLONG_V"):
            if name in d.variables:
                a = d[name][:][:, ::-1, :]
                d[name][:] = -a if name.startswith("XLAT") else a
        c, s = _grid_rotation(d["XLAT"][:], d["XLONG"][:])
        d["COSALPHA"][:], d["SINALPHA"][:] = c, s
        for a in ("TRUELAT1", "TRUELAT2", "CEN_LAT", "MOAD_CEN_LAT"):
            d.setncattr(a, np.float32(-float(d.getncattr(a))))
    return dst


def _peer():
    sys.path.insert(0, str(REPO / "bench"))
    import peer
    if peer.read_info() is None or not peer.read_info().get("wrf_python"):
        pytest.skip("wrf-python peer venv unavailable (python3 bench/peer.py --check builds it)")
    return peer


def test_southern_hemisphere_winds_agree_with_wrf_python(syn_files, tmp_path):
    peer = _peer()
    path = _mirrored_south(syn_files["classic"], tmp_path / "south.nc")
    f = w.WrfFile(str(path))
    assert np.asarray(w.getvar(f, "XLAT", 0)).max() < -29
    pairs = [("uvmet", "uvmet", None), ("uvmet10", "uvmet10", None),
             ("wdir", "uvmet_wspd_wdir", 1), ("wdir10", "uvmet10_wspd_wdir", 1)]
    for ours_name, theirs_name, component in pairs:
        theirs = peer.run("getvar:" + theirs_name, path, times=[1], arrays=True)["arrays"][1]
        if component is not None:
            theirs = theirs[component]
        ours = np.asarray(w.getvar(f, ours_name, 1))
        # wrf-python rotates by the projection's constants, the file by its finite-difference
        # SINALPHA: they agree to about 1 cm/s (0.1 degree).
        if ours_name.startswith("wdir"):
            diff = np.abs((ours - theirs + 180.0) % 360.0 - 180.0)
            assert diff.max() < 0.1, ours_name
        else:
            assert np.abs(ours - theirs).max() < 0.02, ours_name
    # The rotation negated south of the equator is a quarter of a metre per second off.
    with netCDF4.Dataset(path) as d:
        u, v = d["U10"][1].astype("f8"), d["V10"][1].astype("f8")
        c, s = d["COSALPHA"][1].astype("f8"), -d["SINALPHA"][1].astype("f8")
    theirs = peer.run("getvar:uvmet10", path, times=[1], arrays=True)["arrays"][1]
    assert np.abs(u * c - v * s - theirs[0]).max() > 0.2


def test_structured_fuzz_smoke():
    # A short fixed-seed run of the structure-aware fuzzer: every mutant is read under an
    # address-space limit and reports back (no abort, no runaway allocation, no hang).
    sys.path.insert(0, str(REPO / "tests" / "fuzz"))
    import structured_fuzz
    lines = []
    found = structured_fuzz.fuzz(16, seed=11, out_dir=None, limit_mb=3072, batch=16, timeout=300, log=lines.append)
    assert found == [], lines
