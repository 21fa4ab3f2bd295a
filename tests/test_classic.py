"""The classic NetCDF reader: values against netCDF4-python, record layout, and damaged files."""

import struct

import netCDF4
import numpy as np
import pytest

import wrf._wrf as w
from cdf import ClassicWriter, shared_file, tiny_wrf_vars

FORMATS = {"cdf1": "NETCDF3_CLASSIC", "cdf2": "NETCDF3_64BIT_OFFSET", "cdf5": "NETCDF3_64BIT_DATA"}
BASE_TYPES = ["i1", "i2", "i4", "f4", "f8"]
CDF5_TYPES = ["u1", "u2", "u4", "i8", "u8"]


def _values(dtype, shape, rng):
    info = np.iinfo(dtype) if np.dtype(dtype).kind in "iu" else None
    if info is None:
        return rng.normal(scale=1e3, size=shape).astype(dtype)
    # Extremes included: they must survive the conversion to f64 exactly where f64 can hold them.
    v = rng.integers(info.min, info.max, size=shape, dtype=dtype, endpoint=True)
    v.flat[0], v.flat[-1] = info.min, info.max
    return v


def write_fixture(path, fmt):
    rng = np.random.default_rng(7)
    nt, nz, ny, nx = 3, 2, 3, 4
    types = BASE_TYPES + (CDF5_TYPES if fmt == "NETCDF3_64BIT_DATA" else [])
    expected = {}
    with netCDF4.Dataset(path, "w", format=fmt) as d:
        d.createDimension("Time", None)
        d.createDimension("DateStrLen", 19)
        d.createDimension("bottom_top", nz)
        d.createDimension("south_north", ny)
        d.createDimension("west_east", nx)
        d.createDimension("fixed_time", 2)
        d.DX = np.float32(3000.0)
        d.DY = np.float64(2500.5)
        d.NUM = np.int16(-7)
        d.TITLE = "fixture"
        t = d.createVariable("T", "f4", ("Time", "bottom_top", "south_north", "west_east"))
        t[:] = expected["T"] = rng.normal(size=(nt, nz, ny, nx)).astype("f4")
        times = d.createVariable("Times", "S1", ("Time", "DateStrLen"))
        times[:] = netCDF4.stringtochar(np.array(["2024-05-20_18:00:00", "short", "2024-05-20_20:00:00"], "S19"))
        for ty in types:
            rec = d.createVariable(f"REC_{ty}", ty, ("Time", "south_north", "west_east"))
            rec[:] = expected[f"REC_{ty}"] = _values(ty, (nt, ny, nx), rng)
            fix = d.createVariable(f"FIX_{ty}", ty, ("south_north", "west_east"))
            fix[:] = expected[f"FIX_{ty}"] = _values(ty, (ny, nx), rng)
        one = d.createVariable("REC1D", "f8", ("Time",))
        one[:] = expected["REC1D"] = np.array([1.5, -2.5, 3.25])
        ft = d.createVariable("FIXT", "f4", ("fixed_time", "west_east"))
        ft[:] = expected["FIXT"] = rng.normal(size=(2, nx)).astype("f4")
        ft2 = d.createVariable("TIMEFIX", "f4", ("fixed_time", "south_north"))
        ft2[:] = expected["TIMEFIX"] = rng.normal(size=(2, ny)).astype("f4")
    return expected


@pytest.fixture(scope="module", params=list(FORMATS))
def fixture_file(request, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("classic") / f"{request.param}.nc")
    expected = write_fixture(path, FORMATS[request.param])
    return path, expected


def test_every_type_and_layout_equals_netcdf4(fixture_file):
    path, expected = fixture_file
    f = w.WrfFile(path)
    assert (f.nt, f.nz, f.ny, f.nx) == (3, 2, 3, 4)
    with netCDF4.Dataset(path) as d:
        for name, values in expected.items():
            ref = np.asarray(d[name][:], dtype="f8")
            assert np.array_equal(ref, values.astype("f8"))
            var = d[name]
            if var.dimensions[0] == "Time" and var.ndim >= 2:
                for t in range(3):
                    got = w.getvar(f, name, t)
                    assert got.dtype == np.float64 and got.flags.c_contiguous
                    np.testing.assert_array_equal(got, ref[t])
            else:
                # Not time-sliced: whole variable for any time index (1-D record variables too).
                for t in (0, 2):
                    np.testing.assert_array_equal(w.getvar(f, name, t), ref)
    assert f.times() == ["2024-05-20_18:00:00", "short", "2024-05-20_20:00:00"]
    assert f.dx == 3000.0 and f.dy == 2500.5
    assert f._global_attr_f64("NUM") == -7.0


@pytest.mark.parametrize("dtype", ["f4", "f8"])
def test_slabs_of_many_megabytes_equal_netcdf4(tmp_path, dtype):
    # Larger slabs are converted in pieces on several threads; sizes that are no multiple of a
    # piece or a page, record and fixed variables.
    rng = np.random.default_rng(3)
    nt, nz, ny, nx = 2, 45, 101, 237
    path = str(tmp_path / "big.nc")
    with netCDF4.Dataset(path, "w", format="NETCDF3_64BIT_OFFSET") as d:
        for name, n in (("Time", None), ("DateStrLen", 19), ("bottom_top", nz), ("south_north", ny),
                        ("west_east", nx)):
            d.createDimension(name, n)
        times = d.createVariable("Times", "S1", ("Time", "DateStrLen"))
        times[:] = netCDF4.stringtochar(np.array(["2024-05-20_18:00:00", "2024-05-20_19:00:00"], "S19"))
        rec = d.createVariable("BIG", dtype, ("Time", "bottom_top", "south_north", "west_east"))
        rec[:] = want = rng.normal(size=(nt, nz, ny, nx)).astype(dtype)
        fix = d.createVariable("FIXBIG", dtype, ("bottom_top", "south_north", "west_east"))
        fix[:] = want_fix = rng.normal(size=(nz, ny, nx)).astype(dtype)
    f = w.WrfFile(path)
    for t in range(nt):
        np.testing.assert_array_equal(w.getvar(f, "BIG", t).ravel(), want[t].astype("f8").ravel())
    np.testing.assert_array_equal(w.getvar(f, "FIXBIG", 0).ravel(), want_fix.astype("f8").ravel())


def test_time_dimension_named_time_without_being_unlimited(tmp_path):
    dims, variables = tiny_wrf_vars(nt=2, rec=False)
    q = np.arange(2 * 4 * 5, dtype="f4").reshape(2, 4, 5)
    variables.append(("Q2D", ["Time", "south_north", "west_east"], "f4", q))
    p = tmp_path / "fixed.nc"
    p.write_bytes(ClassicWriter(1).build(dims, variables))
    f = w.WrfFile(str(p))
    np.testing.assert_array_equal(w.getvar(f, "Q2D", 1), q[1])
    np.testing.assert_array_equal(w.getvar(f, "T", 1), variables[1][3][1])


def test_streaming_record_count(tmp_path):
    dims, variables = tiny_wrf_vars(nt=3)
    data = bytearray(ClassicWriter(1).build(dims, variables))
    data[4:8] = b"\xff\xff\xff\xff"  # record count left for the reader to derive from the file size
    p = tmp_path / "stream.nc"
    p.write_bytes(bytes(data))
    f = w.WrfFile(str(p))
    assert f.nt == 3
    np.testing.assert_array_equal(w.getvar(f, "T", 2), variables[1][3][2])


def test_katrina_raw_variables_equal_netcdf4():
    path = shared_file("wrfout_katrina_classic.nc")
    f = w.WrfFile(path)
    checked = 0
    with netCDF4.Dataset(path) as d:
        d.set_auto_mask(False)
        for name, var in d.variables.items():
            if var.dtype.kind not in "fiu" or var.ndim not in (3, 4) or var.dimensions[0] != "Time":
                continue
            if not _raw_name(name):
                continue
            data = var[:]
            for t in range(f.nt):
                got = f.getvar(name, t)
                np.testing.assert_array_equal(got, data[t].astype("f8"), err_msg=f"{name} t={t}")
                checked += 1
    assert checked >= 4 * 20


def _raw_name(name):
    """P is shadowed by the registry row `pres` (P + PB); the other registry names a WRF file
    shares (QVAPOR, HGT, XLAT, XLONG, T2) are copies of the raw field."""
    return name != "P"


# ---- damaged files ----

def _valid(version=1):
    dims, variables = tiny_wrf_vars(nt=2)
    writer = ClassicWriter(version)
    return writer, bytearray(writer.build(dims, variables, gattrs={"DX": np.float32(3000.0)}))


def _damaged_cases():
    cases = []
    writer, good = _valid(1)
    hl = writer.header_len
    for cut in (3, 5, 9, 17, 30, hl // 2, hl - 3):
        cases.append((f"header cut at {cut}", bytes(good[:cut]) if cut > 3 else b"CDF\x01"[:cut] + b"", None))
    cases.append(("data cut short", bytes(good[:-7]), "records of variable `T`"))
    cases.append(("bad version", b"CDF\x03" + bytes(good[4:]), "unsupported classic NetCDF version 3"))
    # Dimension length made absurd: the first (Time) stays record, DateStrLen = 2^31 - 1.
    i = bytes(good).index(b"DateStrLen") + 12
    bad = bytearray(good)
    bad[i:i + 4] = struct.pack(">I", 0x7FFFFFFF)
    cases.append(("absurd dimension length", bytes(bad), "do not fit in the file"))
    # A fixed variable that starts beyond the end of the file.
    dims, variables = tiny_wrf_vars(nt=2)
    variables.append(("HGT", ["south_north", "west_east"], "f4", np.zeros((4, 5), "f4")))
    w1 = ClassicWriter(1)
    far = w1.build(dims, variables, begin_override={"HGT": 10**9})
    cases.append(("variable beyond the end", far, "data of variable `HGT`"))
    # CDF-5 sizes whose product overflows 64 bits.
    dims5 = [("Time", None), ("a", 2**40), ("b", 2**40), ("south_north", 1), ("west_east", 1)]
    w5 = ClassicWriter(5)
    hdr = w5.build(dims5, [("T", ["Time", "a", "b", "south_north"], "f4", np.zeros((0, 1, 1, 1), "f4"))], numrecs=0)
    cases.append(("size overflow", hdr, "overflows"))
    # Counts far beyond what the header could hold.
    bad = bytearray(good)
    bad[12:16] = struct.pack(">I", 0x7FFFFFF0)
    cases.append(("absurd dimension count", bytes(bad), "cannot fit"))
    bad = bytearray(good)
    bad[8:12] = b"\0\0\0\x0d"
    cases.append(("unknown list tag", bytes(bad), "expected dimension list"))
    return cases


@pytest.mark.parametrize("label,data,fragment", _damaged_cases(), ids=lambda x: x if isinstance(x, str) else "")
def test_damaged_classic_files_fail_cleanly(tmp_path, label, data, fragment):
    p = tmp_path / "bad.nc"
    p.write_bytes(data)
    with pytest.raises(OSError) as e:
        w.WrfFile(str(p))
    msg = str(e.value)
    assert msg.startswith("NetCDF error: ")
    if fragment:
        assert fragment in msg
    elif len(data) >= 4:
        assert "header truncated" in msg or "corrupt header" in msg


def test_truncation_at_every_offset_never_crashes(tmp_path):
    _, good = _valid(2)
    p = tmp_path / "cut.nc"
    for cut in range(4, len(good)):
        p.write_bytes(bytes(good[:cut]))
        try:
            f = w.WrfFile(str(p))
        except OSError as e:
            assert str(e).startswith("NetCDF error: ")
        else:  # only possible once the whole header and every record is there
            assert cut == len(good)
            f.times()
