"""The synthetic WRF generator: layout, physical consistency and storage forms."""

import netCDF4
import numpy as np
import pytest

import make_synthetic_wrf as syn
from conftest import SYNTHETIC_CONFIG

RD, CP, G, EPS, LV = 287.0, 1004.5, 9.81, 0.622, 2.501e6

D3 = ("Time", "bottom_top", "south_north", "west_east")
D2 = ("Time", "south_north", "west_east")
LAYOUT = [
    # name, dims, stagger, MemoryOrder, units
    ("P", D3, "", "XYZ", "Pa"),
    ("PB", D3, "", "XYZ", "Pa"),
    ("PH", ("Time", "bottom_top_stag", "south_north", "west_east"), "Z", "XYZ", "m2 s-2"),
    ("PHB", ("Time", "bottom_top_stag", "south_north", "west_east"), "Z", "XYZ", "m2 s-2"),
    ("T", D3, "", "XYZ", "K"),
    ("QVAPOR", D3, "", "XYZ", "kg kg-1"),
    ("QCLOUD", D3, "", "XYZ", "kg kg-1"),
    ("QRAIN", D3, "", "XYZ", "kg kg-1"),
    ("U", ("Time", "bottom_top", "south_north", "west_east_stag"), "X", "XYZ", "m s-1"),
    ("V", ("Time", "bottom_top", "south_north_stag", "west_east"), "Y", "XYZ", "m s-1"),
    ("W", ("Time", "bottom_top_stag", "south_north", "west_east"), "Z", "XYZ", "m s-1"),
    ("T2", D2, "", "XY ", "K"),
    ("Q2", D2, "", "XY ", "kg kg-1"),
    ("PSFC", D2, "", "XY ", "Pa"),
    ("U10", D2, "", "XY ", "m s-1"),
    ("V10", D2, "", "XY ", "m s-1"),
    ("HGT", D2, "", "XY ", "m"),
    ("XLAT", D2, "", "XY ", "degree_north"),
    ("XLONG", D2, "", "XY ", "degree_east"),
    ("COSALPHA", D2, "", "XY ", ""),
    ("SINALPHA", D2, "", "XY ", ""),
    ("LU_INDEX", D2, "", "XY ", ""),
    ("MAPFAC_M", D2, "", "XY ", ""),
    ("F", D2, "", "XY ", "s-1"),
    ("TSK", D2, "", "XY ", "K"),
    ("ZNU", ("Time", "bottom_top"), "", "Z  ", ""),
    ("ZNW", ("Time", "bottom_top_stag"), "Z", "Z  ", ""),
]


def read_all(path):
    with netCDF4.Dataset(path) as ds:
        ds.set_auto_mask(False)
        return {name: var[:] for name, var in ds.variables.items()}


@pytest.fixture(scope="module")
def data(synthetic_classic):
    return read_all(synthetic_classic)


# --------------------------------------------------------------------------
# Layout


def test_variables_have_wrf_dims_dtypes_and_attributes(synthetic_classic):
    with netCDF4.Dataset(synthetic_classic) as ds:
        assert ds.file_format == "NETCDF3_64BIT_OFFSET"
        assert ds.dimensions["Time"].isunlimited()
        for name, dims, stagger, order, units in LAYOUT:
            var = ds.variables[name]
            assert var.dimensions == dims, name
            assert var.dtype == np.float32, name
            assert var.stagger == stagger, name
            assert var.MemoryOrder == order, name
            assert var.units == units, name
            assert var.FieldType == 104, name
            assert var.description, name
        times = ds.variables["Times"]
        assert times.dimensions == ("Time", "DateStrLen") and times.dtype == "S1"
        assert times.shape == (3, 19)
        assert netCDF4.chartostring(times[:]).tolist() == [
            "2024-05-20_18:00:00", "2024-05-20_19:00:00", "2024-05-20_20:00:00"]


@pytest.mark.parametrize("fmt,magic", [("classic", b"CDF\x02"), ("cdf5", b"CDF\x05"),
                                       ("nc4", b"\x89HDF\r\n\x1a\n")])
def test_sizes_and_global_attributes_as_requested(tmp_path, fmt, magic):
    cfg = syn.SyntheticConfig(nx=12, ny=15, nz=8, nt=2, dx=1500.0, dy=2000.0,
                              start="2023-07-01_06:30:00", interval_minutes=15)
    path = syn.write_synthetic_wrf(tmp_path / "f.nc", fmt, cfg)
    assert path.read_bytes()[:len(magic)] == magic
    with netCDF4.Dataset(path) as ds:
        sizes = {k: len(v) for k, v in ds.dimensions.items()}
        assert sizes == {"Time": 2, "DateStrLen": 19, "west_east": 12, "south_north": 15,
                         "bottom_top": 8, "bottom_top_stag": 9, "west_east_stag": 13,
                         "south_north_stag": 16}
        attrs = {k: ds.getncattr(k) for k in ds.ncattrs()}
        assert attrs["DX"] == 1500.0 and attrs["DY"] == 2000.0
        assert attrs["DX"].dtype == np.float32
        assert attrs["WEST-EAST_GRID_DIMENSION"] == 13
        assert attrs["SOUTH-NORTH_GRID_DIMENSION"] == 16
        assert attrs["BOTTOM-TOP_GRID_DIMENSION"] == 9
        assert attrs["MAP_PROJ"] == 1
        assert attrs["SIMULATION_START_DATE"] == "2023-07-01_06:30:00"
        for key in ("CEN_LAT", "CEN_LON", "TRUELAT1", "TRUELAT2", "STAND_LON", "MOAD_CEN_LAT",
                    "TITLE"):
            assert key in attrs
        assert netCDF4.chartostring(ds["Times"][:]).tolist() == [
            "2023-07-01_06:30:00", "2023-07-01_06:45:00"]
        assert ds["XTIME"][:].tolist() == [0.0, 15.0]


def test_grid_is_centred_lambert_conformal(data):
    lat, lon = data["XLAT"][0], data["XLONG"][0]
    ny, nx = lat.shape
    # The centre of the mass grid is the domain centre.
    clat = lat[ny // 2 - 1:ny // 2 + 1, nx // 2 - 1:nx // 2 + 1].mean()
    clon = lon[ny // 2 - 1:ny // 2 + 1, nx // 2 - 1:nx // 2 + 1].mean()
    assert clat == pytest.approx(SYNTHETIC_CONFIG.cen_lat, abs=0.01)
    assert clon == pytest.approx(SYNTHETIC_CONFIG.cen_lon, abs=0.01)
    # Grid spacing on the ground is dx / map factor.
    dist = np.radians(lat[1:, 20] - lat[:-1, 20]) * syn.EARTH_RADIUS
    assert np.allclose(dist * data["MAPFAC_M"][0, 1:, 20], 3000.0, rtol=2e-3)
    # Grid north leans east of true north east of the standard longitude.
    east = lon[0] > SYNTHETIC_CONFIG.stand_lon
    assert np.all(data["SINALPHA"][0, 0][east] > 0) and np.all(data["SINALPHA"][0, 0][~east] < 0)
    assert np.allclose(data["COSALPHA"] ** 2 + data["SINALPHA"] ** 2, 1.0, atol=1e-6)
    assert np.allclose(data["F"], 2 * 7.2921e-5 * np.sin(np.radians(data["XLAT"])), rtol=1e-5)


def test_surface_has_hill_lake_and_sea(data):
    lu, hgt = data["LU_INDEX"][0], data["HGT"][0]
    assert set(np.unique(lu)) == {2.0, 17.0, 21.0}
    assert (lu == 21).sum() == 4                   # small lake: replaced by lake correction
    assert np.all(lu[0] == 17) and (lu == 17).sum() >= 2 * lu.shape[1]   # sea edge
    assert np.all(hgt[lu != 2] == 0)
    assert 300 < hgt.max() < 500
    assert np.array_equal(data["LANDMASK"][0], (lu == 2).astype(np.float32))


# --------------------------------------------------------------------------
# Physical consistency


def test_hydrostatic_and_monotonic(data):
    p = data["P"].astype(np.float64) + data["PB"]
    phi = data["PH"].astype(np.float64) + data["PHB"]
    z = phi / G
    assert np.all(np.diff(z, axis=1) > 10.0)
    assert np.all(np.diff(p, axis=1) < 0)
    assert np.allclose(z[:, 0], data["HGT"], atol=0.05)
    ptop = data["P_TOP"][:, None, None, None]
    psfc = data["PSFC"][:, None]
    # Pressure sits on the eta surfaces between the surface and the 50 hPa top.
    assert np.allclose(p, data["ZNU"][:, :, None, None] * (psfc - ptop) + ptop, rtol=1e-6)
    assert np.all(p[:, -1] > 5000.0) and np.all(p[:, -1] < 8000.0)
    # Hypsometric thickness of every layer from the stored T, QVAPOR and pressure.
    pw = data["ZNW"][:, :, None, None] * (psfc - ptop) + ptop
    t = (data["T"] + 300.0) * (p / 1e5) ** (RD / CP)
    tv = t * (1.0 + 0.608 * data["QVAPOR"])
    thickness = RD * tv / G * np.log(pw[:, :-1] / pw[:, 1:])
    assert np.allclose(np.diff(z, axis=1), thickness, rtol=1e-4)
    # Base state and perturbations: P and PH are small next to PB and PHB.
    assert np.abs(data["P"]).max() < 0.05 * data["PB"].min() + 2000.0
    assert np.abs(data["PH"]).max() < 0.1 * data["PHB"].max()


def moist_lapse(t, p):
    """dT/dp along the pseudoadiabat, for a saturated parcel at (t K, p Pa)."""
    es = 611.2 * np.exp(17.67 * (t - 273.15) / (t - 29.65))
    rs = EPS * es / (p - es)
    return (RD * t + LV * rs) / p / (CP + LV * LV * rs * EPS / (RD * t * t))


def lift_parcel(t0, q0, p0, p_end):
    """Temperature of a parcel lifted from (t0, q0, p0) to p_end; numpy only."""
    # Dry adiabat to saturation, then pseudoadiabat, in 1 hPa steps.
    e = q0 * p0 / (EPS + q0)
    td = 243.5 / (17.67 / np.log(e / 611.2) - 1.0) + 273.15
    t_lcl = 1.0 / (1.0 / (td - 56.0) + np.log(t0 / td) / 800.0) + 56.0
    p_lcl = p0 * (t_lcl / t0) ** (CP / RD)
    assert p_lcl > p_end
    t, p = t_lcl, p_lcl
    while p > p_end:
        dp = -min(100.0, p - p_end)
        k1 = moist_lapse(t, p)
        k2 = moist_lapse(t + k1 * dp, p + dp)
        t, p = t + 0.5 * (k1 + k2) * dp, p + dp
    return t, p_lcl


def column(data, t, j, i):
    p = data["P"][t, :, j, i].astype(np.float64) + data["PB"][t, :, j, i]
    temp = (data["T"][t, :, j, i] + 300.0) * (p / 1e5) ** (RD / CP)
    z = (data["PH"][t, :, j, i].astype(np.float64) + data["PHB"][t, :, j, i]) / G
    return p, temp, data["QVAPOR"][t, :, j, i].astype(np.float64), 0.5 * (z[:-1] + z[1:])


@pytest.mark.parametrize("t,j,i", [(0, 20, 10), (2, 30, 11), (1, 5, 30)])
def test_sounding_is_moist_and_conditionally_unstable(data, t, j, i):
    p, temp, qv, z = column(data, t, j, i)
    assert 12e-3 < qv[0] < 17e-3
    assert 295.0 < temp[0] < 303.0
    # Lifted index of the lowest-level parcel at 500 hPa.
    t_parcel, p_lcl = lift_parcel(temp[0], qv[0], p[0], 50000.0)
    t_env = np.interp(np.log(50000.0), np.log(p[::-1]), temp[::-1])
    assert t_env - t_parcel < -3.0
    assert 85000.0 < p_lcl < 95000.0
    # 700-500 hPa lapse rate between the moist and the dry adiabat.
    z7, z5 = (np.interp(np.log(pp), np.log(p[::-1]), z[::-1]) for pp in (70000.0, 50000.0))
    t7, t5 = (np.interp(np.log(pp), np.log(p[::-1]), temp[::-1]) for pp in (70000.0, 50000.0))
    assert 6.0 < (t7 - t5) / (z5 - z7) * 1000.0 < 9.8
    # Tropopause (coldest level) near 12 km above sea level.
    assert 11000.0 < z[np.argmin(temp)] < 14000.0


def test_wind_veers_and_strengthens(data):
    j, i = 20, 10
    _, _, _, z = column(data, 0, j, i)
    u = 0.5 * (data["U"][0, :, j, i] + data["U"][0, :, j, i + 1])
    v = 0.5 * (data["V"][0, :, j, i] + data["V"][0, :, j + 1, i])
    ca, sa = data["COSALPHA"][0, j, i], data["SINALPHA"][0, j, i]
    ue, ve = u * ca - v * sa, v * ca + u * sa
    zagl = z - data["HGT"][0, j, i]
    heights = [50.0, 1000.0, 2000.0, 3000.0, 6000.0]
    ue_h, ve_h = np.interp(heights, zagl, ue), np.interp(heights, zagl, ve)
    direction = np.degrees(np.arctan2(-ue_h, -ve_h)) % 360.0   # meteorological, from
    speed = np.hypot(ue_h, ve_h)
    assert 100.0 < direction[0] < 150.0                          # south-easterly at the ground
    assert np.all(np.diff(direction) > 0)                        # veering
    assert np.all(np.diff(speed) > 0)                            # strengthening
    assert speed[-1] > 20.0


def test_convective_cell_has_updraft_cloud_and_rain(data):
    assert data["W"].max() > 10.0
    assert np.all(data["W"][:, 0] == 0.0)
    assert 1e-3 < data["QRAIN"].max() < 5e-3
    assert 5e-4 < data["QCLOUD"].max() < 3e-3
    assert data["QRAIN"].min() >= 0 and data["QCLOUD"].min() >= 0
    # The cell's updraft rotates cyclonically at mid levels.
    k = int(np.argmax(data["W"][0].max(axis=(1, 2))))
    um = 0.5 * (data["U"][0, k, :, :-1] + data["U"][0, k, :, 1:])
    vm = 0.5 * (data["V"][0, k, :-1, :] + data["V"][0, k, 1:, :])
    dx = SYNTHETIC_CONFIG.dx
    zeta = np.gradient(vm, dx, axis=1) - np.gradient(um, dx, axis=0)
    j, i = np.unravel_index(np.argmax(data["W"][0, k]), zeta.shape)
    assert zeta[j, i] > 2e-3
    # Cloud and rain cover only part of the domain.
    assert 0.005 < (data["QRAIN"][0].max(axis=0) > 1e-4).mean() < 0.3


def test_fields_evolve_slowly_and_static_fields_repeat(data):
    for name in ("HGT", "XLAT", "LU_INDEX", "PHB", "PB", "ZNW", "MAPFAC_M"):
        assert np.array_equal(data[name][0], data[name][-1]), name
    for name in ("T", "QVAPOR", "W", "T2", "PSFC", "U"):
        assert not np.array_equal(data[name][0], data[name][1]), name
    dt2 = np.abs(np.diff(data["T2"], axis=0))
    assert 0.1 < dt2.mean() < 2.0
    # Columns differ from each other.
    assert data["T2"][0].std() > 0.2 and data["Q2"][0].std() > 2e-4


def test_lake_differs_from_its_shore(data):
    lu, t2 = data["LU_INDEX"][0], data["T2"][0]
    j, i = np.argwhere(lu == 21)[0]
    shore = t2[j - 1:j + 3, i - 1:i + 3][lu[j - 1:j + 3, i - 1:i + 3] == 2]
    assert t2[j, i] - shore.mean() > 1.5


# --------------------------------------------------------------------------
# Storage forms


def test_netcdf4_holds_the_same_values_chunked_as_wrf(synthetic_classic, synthetic_nc4):
    classic, nc4 = read_all(synthetic_classic), read_all(synthetic_nc4)
    assert classic.keys() == nc4.keys()
    for name in classic:
        assert np.array_equal(classic[name], nc4[name]), name
    with netCDF4.Dataset(synthetic_nc4) as ds, netCDF4.Dataset(synthetic_classic) as dc:
        assert ds.file_format == "NETCDF4"
        assert {k: str(ds.getncattr(k)) for k in ds.ncattrs()} == \
            {k: str(dc.getncattr(k)) for k in dc.ncattrs()}
        for name in ("T", "U", "PH", "T2", "ZNW"):
            var = ds.variables[name]
            assert var.chunking() == [1] + list(var.shape[1:]), name
            f = var.filters()
            assert f["zlib"] and f["shuffle"] and f["complevel"] == 2, name
            assert {k: var.getncattr(k) for k in var.ncattrs()} == \
                {k: dc[name].getncattr(k) for k in dc[name].ncattrs()}


@pytest.mark.parametrize("shape,itemsize,limit,expected", [
    ((3, 50, 400, 400), 4, 4 << 20, (1, 50, 200, 100)),
    ((3, 51, 400, 401), 4, 4 << 20, (1, 51, 200, 101)),
    ((3, 30, 40, 40), 4, 4 << 20, (1, 30, 40, 40)),
    ((3, 400, 400), 4, 100_000, (1, 200, 100)),
    ((3, 19), 1, 10, (1, 19)),
    ((3,), 4, 4, (1,)),
])
def test_chunk_shape(shape, itemsize, limit, expected):
    assert syn.chunk_shape(shape, itemsize, limit) == expected


def test_deflate_level_and_shuffle_are_configurable(tmp_path):
    cfg = syn.SyntheticConfig(nx=12, ny=12, nz=6, nt=1)
    path = syn.write_synthetic_wrf(tmp_path / "a.nc", "nc4", cfg, deflate_level=6,
                                   shuffle=False, max_chunk_bytes=1024)
    with netCDF4.Dataset(path) as ds:
        var = ds["QVAPOR"]
        f = var.filters()
        assert f["zlib"] and f["complevel"] == 6 and not f["shuffle"]
        assert np.prod(var.chunking()) * 4 <= 1024
    path = syn.write_synthetic_wrf(tmp_path / "b.nc", "nc4", cfg, deflate_level=0)
    with netCDF4.Dataset(path) as ds:
        assert not ds["QVAPOR"].filters()["zlib"]


def test_same_seed_same_file_other_seed_other_columns(tmp_path):
    small = dict(nx=12, ny=12, nz=6, nt=1)
    a = read_all(syn.write_synthetic_wrf(tmp_path / "a.nc", seed=5, **small))
    b = read_all(syn.write_synthetic_wrf(tmp_path / "b.nc", seed=5, **small))
    c = read_all(syn.write_synthetic_wrf(tmp_path / "c.nc", seed=6, **small))
    assert all(np.array_equal(a[k], b[k]) for k in a)
    assert not np.array_equal(a["T2"], c["T2"])


def test_ice_option_adds_frozen_hydrometeors(tmp_path):
    path = syn.write_synthetic_wrf(tmp_path / "ice.nc", nx=20, ny=20, nz=20, nt=1, ice=True)
    d = read_all(path)
    for name in ("QICE", "QSNOW", "QGRAUP"):
        assert d[name].max() > 1e-4, name
    assert "QICE" not in read_all(syn.write_synthetic_wrf(tmp_path / "w.nc", nx=12, ny=12,
                                                          nz=6, nt=1))


@pytest.mark.parametrize("kwargs,message", [
    (dict(nx=5), "nx and ny must be at least 10"),
    (dict(nz=3), "nz must be at least 5"),
    (dict(nt=0), "nt must be at least 1"),
    (dict(dx=0.0), "dx and dy must be positive"),
    (dict(start="2024-05-20 18:00"), "does not match format"),
])
def test_invalid_config_is_rejected(kwargs, message):
    with pytest.raises(ValueError, match=message):
        syn.SyntheticConfig(**kwargs)


def test_unknown_format_is_rejected(tmp_path):
    with pytest.raises(ValueError, match="unknown format 'hdf'"):
        syn.write_synthetic_wrf(tmp_path / "x.nc", "hdf", nx=12, ny=12, nz=6, nt=1)


def test_cli_writes_requested_file(tmp_path, capsys):
    out = tmp_path / "cli.nc"
    assert syn.main([str(out), "--format", "cdf5", "--nx", "14", "--ny", "11", "--nz", "7",
                     "--nt", "2", "--dx", "1000", "--seed", "3"]) == 0
    assert "wrote" in capsys.readouterr().out
    with netCDF4.Dataset(out) as ds:
        assert ds.file_format == "NETCDF3_64BIT_DATA"
        assert ds["T"].shape == (2, 7, 11, 14) and ds.DX == 1000.0


# --------------------------------------------------------------------------
# The native reader


@pytest.mark.parametrize("form", ["classic", "nc4"])
def test_opens_with_wrffile(synthetic_files, form):
    w = pytest.importorskip("wrf._wrf")
    path = synthetic_files[form]
    try:
        f = w.WrfFile(path)
    except OSError as exc:
        if "not supported by this build" in str(exc):
            pytest.skip(f"this build has no NetCDF-4 reader: {exc}")
        raise
    assert repr(f) == f"WrfFile('{path}', nx=40, ny=40, nz=30, nt=3)"
    assert (f.dx, f.dy) == (3000.0, 3000.0)
    assert f.times() == ["2024-05-20_18:00:00", "2024-05-20_19:00:00", "2024-05-20_20:00:00"]
    for name, *_ in LAYOUT:
        assert f._has_var(name), name
    assert f._global_attr_f64("CEN_LAT") == pytest.approx(SYNTHETIC_CONFIG.cen_lat)
    assert f._global_attr_f64("MAP_PROJ") == 1.0
    with netCDF4.Dataset(synthetic_files["classic"]) as ds:
        expected = ds["QVAPOR"][2].astype(np.float64)
    assert np.array_equal(w.getvar(f, "QVAPOR", 2), expected)
