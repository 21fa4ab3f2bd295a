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
