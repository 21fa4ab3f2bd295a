"""Shared fixtures: a small synthetic WRF file (classic and NetCDF-4) and the real data dir."""

import os
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tools"))

import make_synthetic_wrf as syn  # noqa: E402

# Small enough to write in well under a second, big enough for a lake, a hill,
# a sea edge and a convective cell.
SYNTHETIC_CONFIG = syn.SyntheticConfig(nx=40, ny=40, nz=30, nt=3, dx=3000.0, seed=0)


@pytest.fixture(scope="session")
def synthetic_files(tmp_path_factory):
    """{"classic": path, "nc4": path}: the same synthetic data in both storage forms."""
    d = tmp_path_factory.mktemp("synthetic")
    paths = syn.write_files([(d / "wrfout_syn_classic.nc", "classic"),
                             (d / "wrfout_syn_nc4.nc", "nc4")], SYNTHETIC_CONFIG)
    return {"classic": str(paths[0]), "nc4": str(paths[1])}


@pytest.fixture(scope="session")
def synthetic_classic(synthetic_files):
    """Path (str) of the small synthetic WRF file in classic CDF-2 form."""
    return synthetic_files["classic"]


@pytest.fixture(scope="session")
def synthetic_nc4(synthetic_files):
    """Path (str) of the same synthetic data as NetCDF-4 (chunked, shuffle + deflate)."""
    return synthetic_files["nc4"]


@pytest.fixture(scope="session")
def shared_data():
    """Path of the real WRF data dir (WRF_SHARED_DATA, default ../shared/data)."""
    path = Path(os.environ.get("WRF_SHARED_DATA", REPO.parent / "shared" / "data"))
    if not path.is_dir():
        pytest.skip(f"shared WRF data not available: {path} is not a directory "
                    "(set WRF_SHARED_DATA)")
    return path


# Three consecutive files of one run (two classic, one NetCDF-4), two times each.
SERIES_CONFIG = dict(nx=24, ny=20, nz=16, nt=2, dx=3000.0)
SERIES_STARTS = ["2024-05-20_18:00:00", "2024-05-20_20:00:00", "2024-05-20_22:00:00"]


@pytest.fixture(scope="session")
def synthetic_series(tmp_path_factory):
    """Paths (str) of three small synthetic files whose times follow each other."""
    d = tmp_path_factory.mktemp("series")
    paths = []
    for k, start in enumerate(SERIES_STARTS):
        cfg = syn.SyntheticConfig(seed=k, start=start, **SERIES_CONFIG)
        fmt = "nc4" if k == 1 else "classic"
        paths.append(str(syn.write_synthetic_wrf(d / f"wrfout_series_{k}.nc", fmt, cfg)))
    return paths
