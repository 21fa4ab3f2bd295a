"""Our HDF5 reader through the Python module, against h5py and the classic twin."""
import os

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")
pytest.importorskip("netCDF4")
w = pytest.importorskip("wrf._wrf")

import hdf5_fixtures  # noqa: E402


@pytest.fixture(scope="module")
def fx(tmp_path_factory):
    d = tmp_path_factory.mktemp("hdf5")
    lines = hdf5_fixtures.write_all(str(d))
    return d, [ln.split("\t") for ln in lines]


def _registry_names():
    return {row[0].lower() for row in w.list_variables()}


def test_every_dataset_equals_h5py(fx):
    d, checks = fx
    skip = _registry_names()
    opened = {}
    n = 0
    for fname, name, shape, sliced, _storage, _bin in checks:
        if name.lower() in skip:
            continue
        f = opened.setdefault(fname, w.WrfFile(str(d / fname)))
        with h5py.File(d / fname, "r") as h:
            want = np.asarray(h[name][()]).astype("f8")
        if sliced == "1":
            for t in range(want.shape[0]):
                got = np.asarray(w.getvar(f, name, t))
                np.testing.assert_array_equal(got.reshape(-1), want[t].reshape(-1), err_msg=f"{fname}:{name}[{t}]")
            with pytest.raises(RuntimeError, match="time_index %d out of range" % want.shape[0]):
                w.getvar(f, name, want.shape[0])
        else:
            got = np.asarray(w.getvar(f, name, 0))
            np.testing.assert_array_equal(got.reshape(-1), want.reshape(-1), err_msg=f"{fname}:{name}")
        n += 1
    assert n > 60


@pytest.mark.parametrize("pair", [("wrf_nc4.nc", "wrf_classic.nc"), ("wrf_nc4_fixed.nc", "wrf_classic_fixed.nc")])
def test_netcdf4_equals_classic_twin(fx, pair):
    d, _ = fx
    a = w.WrfFile(str(d / pair[0]))
    b = w.WrfFile(str(d / pair[1]))
    assert a.times() == b.times()
    for name in ["T", "U", "HGT", "LU_INDEX", "XTIME", "ZNU"]:
        for t in range(3):
            np.testing.assert_array_equal(w.getvar(a, name, t), w.getvar(b, name, t), err_msg=f"{name}[{t}]")


def test_static_field_ignores_time_index(fx):
    d, _ = fx
    f = w.WrfFile(str(d / "wrf_nc4.nc"))
    # HGT is [south_north, west_east]: no Time axis, the whole field at any time.
    np.testing.assert_array_equal(w.getvar(f, "HGT", 0), w.getvar(f, "HGT", 2))
    assert w.getvar(f, "HGT", 0).shape == (5, 6)


def test_unsupported_filter_is_named(fx):
    d, _ = fx
    f = w.WrfFile(str(d / "layouts_latest.h5"))
    with pytest.raises(RuntimeError, match=r"NetCDF error: .*filter 32000 \(lzf\) is not supported"):
        w.getvar(f, "lzf", 0)


def test_katrina_nc4_equals_classic():
    data = os.environ.get("WRF_SHARED_DATA", os.path.join(os.path.dirname(__file__), "..", "..", "shared", "data"))
    nc4 = os.path.join(data, "wrfout_katrina_nc4.nc")
    cls = os.path.join(data, "wrfout_katrina_classic.nc")
    if not (os.path.exists(nc4) and os.path.exists(cls)):
        pytest.skip("Katrina files not found under WRF_SHARED_DATA")
    a, b = w.WrfFile(nc4), w.WrfFile(cls)
    assert a.times() == b.times()
    for name in ["T", "U", "V", "PH", "PHB", "P", "PB", "QVAPOR", "HGT", "XLAT", "PSFC"]:
        for t in range(len(a.times())):
            np.testing.assert_array_equal(w.getvar(a, name, t), w.getvar(b, name, t), err_msg=f"{name}[{t}]")
