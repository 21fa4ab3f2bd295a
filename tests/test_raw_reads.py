"""Raw variable reads and element-wise rows of multi-megabyte slabs: the memory of a dropped result
is filled again by the next read or row while the file is open, and never the memory of a result
still held."""

import netCDF4
import numpy as np
import pytest

import wrf._wrf as w

NT, NZ, NY, NX = 4, 45, 101, 137  # 5 MB of doubles a slab: kept for reuse when dropped


@pytest.fixture(scope="module", params=["NETCDF3_64BIT_OFFSET", "NETCDF4"])
def big_file(request, tmp_path_factory):
    rng = np.random.default_rng(11)
    path = str(tmp_path_factory.mktemp("raw") / "big.nc")
    want = rng.normal(size=(NT, NZ, NY, NX)).astype("f4")
    with netCDF4.Dataset(path, "w", format=request.param) as d:
        for name, n in (("Time", None), ("bottom_top", NZ), ("south_north", NY), ("west_east", NX)):
            d.createDimension(name, n)
        kw = {}
        if request.param == "NETCDF4":  # as WRF writes: several deflated, shuffled chunks a slab
            kw = dict(zlib=True, complevel=1, shuffle=True, chunksizes=(1, NZ, 51, 69))
        for name in ("T", "BIG"):
            v = d.createVariable(name, "f4", ("Time", "bottom_top", "south_north", "west_east"), **kw)
            v[:] = want
    return path, want


def test_dropped_result_memory_is_reused_never_a_held_one(big_file):
    path, want = big_file
    f = w.WrfFile(path)
    a = w.getvar(f, "BIG", 0)
    b = w.getvar(f, "BIG", 1)
    assert a.ctypes.data != b.ctypes.data
    dropped = a.ctypes.data
    del a
    c = w.getvar(f, "BIG", 2)
    assert c.ctypes.data == dropped
    # Another variable of the same size, then a held result dropped while the next read runs.
    del b
    d = w.getvar(f, "T", 3)
    e = w.getvar(f, "BIG", 0)
    held = {c.ctypes.data, d.ctypes.data, e.ctypes.data}
    assert len(held) == 3
    for got, t in ((c, 2), (d, 3), (e, 0)):
        assert got.dtype == np.float64 and got.shape == (NZ, NY, NX)
        np.testing.assert_array_equal(got, want[t].astype("f8"))
    del f  # the kept block goes with the last open file; results held stay valid
    np.testing.assert_array_equal(e, want[0].astype("f8"))


ROWS = ("td", "rh", "tv", "theta_e", "twb", "omega")


@pytest.fixture(scope="module")
def row_file(tmp_path_factory):
    import make_synthetic_wrf as syn
    path = tmp_path_factory.mktemp("rows") / "wrfout_rows.nc"
    # 110 x 110 x 45 doubles: 4.4 MB a field, kept for reuse when dropped.
    syn.write_files([(path, "classic")], syn.SyntheticConfig(nx=110, ny=110, nz=45, nt=3, seed=3))
    return str(path)


@pytest.mark.parametrize("row", ROWS)
def test_dropped_row_result_memory_is_reused_never_a_held_one(row_file, row):
    want = [w.getvar(w.WrfFile(row_file), row, t) for t in range(3)]
    f = w.WrfFile(row_file)
    a = w.getvar(f, row, 0)
    b = w.getvar(f, row, 1)
    dropped = a.ctypes.data
    del a
    c = w.getvar(f, row, 2)
    assert c.ctypes.data == dropped
    # Time 0 into the memory time 1 left: every value written, none left over.
    del b
    d = w.getvar(f, row, 0)
    e = w.getvar(f, row, 1)
    assert len({c.ctypes.data, d.ctypes.data, e.ctypes.data}) == 3
    for got, t in ((c, 2), (d, 0), (e, 1)):
        np.testing.assert_array_equal(got, want[t])
    del f
    np.testing.assert_array_equal(e, want[1])
