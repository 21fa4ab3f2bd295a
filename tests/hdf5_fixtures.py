"""Writers of small HDF5 / NetCDF-4 files for the HDF5 reader's tests.

`write_all(outdir)` writes every fixture with h5py and netCDF4-python and a
manifest ``manifest.tsv`` with one line per dataset check:

    file  dataset  shape(comma-separated)  time_sliced(0/1)  storage  expected.bin

where ``expected.bin`` holds h5py's values of the whole dataset as
little-endian float64 and ``storage`` names the layout / chunk index the
dataset is expected to use.  The C++ tests run this file as a script
(``python3 tests/hdf5_fixtures.py OUTDIR``); pytest imports it.
"""
import os
import sys

import numpy as np

SHAPE3 = (7, 13, 10)      # chunk grid with partial edge chunks on every axis
CHUNK3 = (2, 5, 4)


def _vals(shape, dtype, seed=0):
    rng = np.random.default_rng(seed)
    dt = np.dtype(dtype)
    if dt.kind == "f":
        return (rng.standard_normal(shape) * 100).astype(dt)
    info = np.iinfo(dt)
    a = rng.integers(info.min, info.max, size=shape, dtype=dt.newbyteorder("="), endpoint=True).astype(dt)
    flat = a.reshape(-1)
    if flat.size >= 2:
        flat[0], flat[1] = info.min, info.max
    return a


def _compact(f, name, data):
    import h5py
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    dcpl.set_layout(h5py.h5d.COMPACT)
    space = h5py.h5s.create_simple(data.shape)
    tid = h5py.h5t.py_create(data.dtype)
    ds = h5py.h5d.create(f.id, name.encode(), tid, space, dcpl=dcpl)
    ds.write(h5py.h5s.ALL, h5py.h5s.ALL, np.ascontiguousarray(data))


def _implicit(f, name, data, chunks):
    import h5py
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    dcpl.set_chunk(chunks)
    dcpl.set_alloc_time(h5py.h5d.ALLOC_TIME_EARLY)
    space = h5py.h5s.create_simple(data.shape, data.shape)
    tid = h5py.h5t.py_create(data.dtype)
    ds = h5py.h5d.create(f.id, name.encode(), tid, space, dcpl=dcpl)
    ds.write(h5py.h5s.ALL, h5py.h5s.ALL, np.ascontiguousarray(data))


def write_h5py_layouts(path, libver):
    """Every storage layout and chunk index, types, filters and fill values."""
    import h5py
    latest = libver == "latest"
    chunked = "btree1" if not latest else None
    checks = []  # (dataset, time_sliced, storage)
    with h5py.File(path, "w", libver=libver) as f:
        a = _vals(SHAPE3, "f4", 1)
        f.create_dataset("contiguous", data=a)
        checks.append(("contiguous", 1, "contiguous"))
        _compact(f, "compact", _vals((3, 4), "i2", 2))
        checks.append(("compact", 1, "compact"))
        f.create_dataset("scalar", data=np.float64(2.5))
        checks.append(("scalar", 0, "contiguous"))
        f.create_dataset("vector", data=_vals((11,), "f8", 3))
        checks.append(("vector", 0, "contiguous"))
        # Fixed-size chunked: single chunk, implicit, fixed array.
        f.create_dataset("single", data=a, chunks=SHAPE3)
        checks.append(("single", 1, chunked or "single"))
        f.create_dataset("single_deflate", data=a, chunks=SHAPE3, compression="gzip", shuffle=True)
        checks.append(("single_deflate", 1, chunked or "single"))
        _implicit(f, "implicit", a, CHUNK3)
        checks.append(("implicit", 1, chunked or "implicit"))
        f.create_dataset("farray", data=a, chunks=CHUNK3)
        checks.append(("farray", 1, chunked or "farray"))
        f.create_dataset("farray_deflate", data=a, chunks=CHUNK3, compression="gzip", compression_opts=4)
        checks.append(("farray_deflate", 1, chunked or "farray"))
        f.create_dataset("farray_shuffle", data=a, chunks=CHUNK3, compression="gzip", shuffle=True)
        checks.append(("farray_shuffle", 1, chunked or "farray"))
        f.create_dataset("fletcher", data=a, chunks=CHUNK3, fletcher32=True)
        checks.append(("fletcher", 1, chunked or "farray"))
        f.create_dataset("fletcher_deflate", data=a, chunks=CHUNK3, fletcher32=True, compression="gzip",
                         shuffle=True)
        checks.append(("fletcher_deflate", 1, chunked or "farray"))
        # Paged fixed array (> 1024 chunks), only some chunks written: fill elsewhere.
        p = f.create_dataset("farray_paged", shape=(40, 60), dtype="f4", chunks=(1, 2), fillvalue=-7.5)
        p[25:27, 10:20] = np.arange(20, dtype="f4").reshape(2, 10)
        p[39, 58:60] = [1.0, 2.0]
        checks.append(("farray_paged", 1, chunked or "farray"))
        # Unwritten chunks take the fill value.
        g = f.create_dataset("fill_partial", shape=SHAPE3, dtype="i4", chunks=CHUNK3, fillvalue=-99,
                             compression="gzip")
        g[2:4, 5:10, :] = 7
        checks.append(("fill_partial", 1, chunked or "farray"))
        f.create_dataset("never_written", shape=(3, 4), dtype="f8", fillvalue=3.25)
        checks.append(("never_written", 1, "contiguous"))
        # One unlimited dimension: extensible array (first and not-first axis).
        e = _vals((200, 13, 10), "f4", 4)
        f.create_dataset("earray", data=e, chunks=(1, 13, 10), maxshape=(None, 13, 10))
        checks.append(("earray", 1, chunked or "earray"))
        f.create_dataset("earray_deflate", data=e, chunks=(1, 5, 4), maxshape=(None, 13, 10),
                         compression="gzip", shuffle=True)
        checks.append(("earray_deflate", 1, chunked or "earray"))
        f.create_dataset("earray_lastaxis", data=_vals((7, 3000), "f8", 5), chunks=(2, 3),
                         maxshape=(7, None))
        checks.append(("earray_lastaxis", 1, chunked or "earray"))
        s = f.create_dataset("earray_sparse", shape=(5000, 2), dtype="i2", chunks=(1, 2), maxshape=(None, 2),
                             fillvalue=11)
        s[4000:4002] = [[1, 2], [3, 4]]
        s[7] = [5, 6]
        checks.append(("earray_sparse", 1, chunked or "earray"))
        # Two unlimited dimensions: version 2 B-tree.
        b = _vals((10, 11), "f4", 6)
        f.create_dataset("btree2", data=b, chunks=(3, 4), maxshape=(None, None))
        checks.append(("btree2", 1, chunked or "btree2"))
        f.create_dataset("btree2_deflate", data=b, chunks=(3, 4), maxshape=(None, None), compression="gzip",
                         shuffle=True)
        checks.append(("btree2_deflate", 1, chunked or "btree2"))
        big = _vals((60, 90), "f4", 7)
        f.create_dataset("btree2_deep", data=big, chunks=(1, 1), maxshape=(None, None))
        checks.append(("btree2_deep", 1, chunked or "btree2"))
        # Every numeric type, both byte orders.
        for t in ["i1", "u1", "<i2", "<u2", "<i4", "<u4", "<i8", "<u8", "<f2", "<f4", "<f8",
                  ">i2", ">u4", ">i8", ">f4", ">f8"]:
            name = "type_" + t.replace("<", "le_").replace(">", "be_")
            f.create_dataset(name, data=_vals((4, 6), t, 8), chunks=(3, 4), compression="gzip")
            checks.append((name, 1, chunked or "farray"))
        # A filter the reader does not decode.
        f.create_dataset("lzf", data=a, chunks=CHUNK3, compression="lzf")
        # WrfFile derives its grid from a 4-D T.
        f.create_dataset("T", data=np.zeros((6000, 1, 1, 1), dtype="f4"))
        # Long link name.
        f.create_dataset("n" * 300, data=np.arange(6, dtype="i4"))
        checks.append(("n" * 300, 0, "contiguous"))
        # Root attributes: many, long names, a large one (dense storage under latest).
        for i in range(30):
            f.attrs["attr_%02d_" % i + "x" * 100] = np.float32(i + 0.5)
        f.attrs["DX"] = np.float32(3000.0)
        f.attrs["I16"] = np.int16(-12)
        f.attrs["U64"] = np.uint64(2**40)
        f.attrs["TEXT"] = "hello"
        f.attrs["ARRAY"] = np.array([1.25, 2.5, 3.75])
        if latest:
            f.attrs["BIG"] = np.arange(20000, dtype="f8") + 0.5
    return checks


def write_netcdf_pair(path_nc4, path_classic, nt=3, nz=4, ny=5, nx=6, unlimited=True, chunks=None):
    """A small WRF-like file in NetCDF-4 and classic form with the same content; chunks, when
    given, are those of the 3-D variables along (Time, bottom_top, south_north, west_east)."""
    import netCDF4
    rng = np.random.default_rng(42)
    T = (rng.standard_normal((nt, nz, ny, nx)) * 5 + 300).astype("f4")
    U = rng.standard_normal((nt, nz, ny, nx + 1)).astype("f4")
    HGT = (rng.random((ny, nx)) * 1000).astype("f4")           # static: no Time axis
    LU = rng.integers(0, 20, size=(nt, ny, nx)).astype("i4")
    XTIME = (np.arange(nt) * 60.0).astype("f4")
    ZNU = np.linspace(1, 0, nz).astype("f4")
    times = ["2005-08-28_%02d:00:00" % h for h in range(nt)]
    for path, fmt in ((path_nc4, "NETCDF4"), (path_classic, "NETCDF3_64BIT_OFFSET")):
        with netCDF4.Dataset(path, "w", format=fmt) as ds:
            ds.createDimension("Time", None if unlimited else nt)
            ds.createDimension("DateStrLen", 19)
            ds.createDimension("bottom_top", nz)
            ds.createDimension("south_north", ny)
            ds.createDimension("west_east", nx)
            ds.createDimension("west_east_stag", nx + 1)
            kw = dict(zlib=True, complevel=4, shuffle=True) if fmt == "NETCDF4" else {}
            v = ds.createVariable("Times", "S1", ("Time", "DateStrLen"))
            v[:] = netCDF4.stringtochar(np.array(times, dtype="S19"))
            k3 = dict(kw, chunksizes=chunks) if chunks and fmt == "NETCDF4" else kw
            ds.createVariable("T", "f4", ("Time", "bottom_top", "south_north", "west_east"), **k3)[:] = T
            ds.createVariable("U", "f4", ("Time", "bottom_top", "south_north", "west_east_stag"), **k3)[:] = U
            ds.createVariable("HGT", "f4", ("south_north", "west_east"), **kw)[:] = HGT
            ds.createVariable("LU_INDEX", "i4", ("Time", "south_north", "west_east"), **kw)[:] = LU
            ds.createVariable("XTIME", "f4", ("Time",), **kw)[:] = XTIME
            ds.createVariable("ZNU", "f4", ("bottom_top",), **kw)[:] = ZNU
            for i in range(12):
                ds.setncattr("ATTR_%d" % i, np.int32(i))
            ds.setncattr("DX", np.float32(3000.0))
            ds.setncattr("DY", np.float32(3000.0))
            ds.setncattr("TITLE", "OUTPUT FROM WRF")


def _expected(path, name):
    import h5py
    with h5py.File(path, "r") as f:
        return np.asarray(f[name][()]).astype("<f8")


def write_all(outdir):
    os.makedirs(outdir, exist_ok=True)
    lines = []
    for libver in ("earliest", "latest"):
        fname = "layouts_%s.h5" % libver
        path = os.path.join(outdir, fname)
        for name, sliced, storage in write_h5py_layouts(path, libver):
            exp = _expected(path, name)
            binname = "%s.%d.bin" % (fname, len(lines))
            exp.tofile(os.path.join(outdir, binname))
            shape = ",".join(str(d) for d in exp.shape)
            lines.append("\t".join([fname, name, shape, str(sliced), storage, binname]))
    write_netcdf_pair(os.path.join(outdir, "wrf_nc4.nc"), os.path.join(outdir, "wrf_classic.nc"))
    write_netcdf_pair(os.path.join(outdir, "wrf_nc4_fixed.nc"), os.path.join(outdir, "wrf_classic_fixed.nc"),
                      unlimited=False)
    # Row chunks that do not divide the rows, partial chunks along x.
    write_netcdf_pair(os.path.join(outdir, "wrf_nc4_rows.nc"), os.path.join(outdir, "wrf_classic_rows.nc"),
                      nz=3, ny=7, nx=9, chunks=(1, 2, 3, 4))
    with open(os.path.join(outdir, "manifest.tsv"), "w") as m:
        m.write("\n".join(lines) + "\n")
    return lines


if __name__ == "__main__":
    write_all(sys.argv[1])
