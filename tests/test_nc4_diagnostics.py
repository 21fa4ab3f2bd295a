"""Every variable computes identically from the classic and the NetCDF-4 form of the same data."""

import numpy as np
import pytest

import wrf._wrf as w
from cdf import shared_file

NAMES = [row[0] for row in w.list_variables()]
NOT_BUILT = "is not available yet in this build"


def _outcome(f, name, t):
    try:
        return w.getvar(f, name, t)
    except RuntimeError as e:
        return str(e)


def _compare(classic, nc4, t, allowed_nc4_errors=()):
    compared = 0
    for name in NAMES:
        a, b = _outcome(classic, name, t), _outcome(nc4, name, t)
        if isinstance(a, str) and NOT_BUILT in a:
            continue
        if isinstance(b, str) and any(e in b for e in allowed_nc4_errors):
            continue
        assert type(a) is type(b), (name, a if isinstance(a, str) else b)
        if isinstance(a, str):
            assert a == b, name
        else:
            np.testing.assert_array_equal(a, b, err_msg=name)
            compared += 1
    return compared


def test_synthetic_every_variable_identical(synthetic_classic, synthetic_nc4):
    classic, nc4 = w.WrfFile(synthetic_classic), w.WrfFile(synthetic_nc4)
    assert (classic.nx, classic.ny, classic.nz, classic.nt) == (nc4.nx, nc4.ny, nc4.nz, nc4.nt)
    assert classic.times() == nc4.times() and classic.dx == nc4.dx
    assert _compare(classic, nc4, classic.nt - 1) >= 40


def test_katrina_every_variable_identical():
    classic = w.WrfFile(shared_file("wrfout_katrina_classic.nc"))
    nc4 = w.WrfFile(shared_file("wrfout_katrina_nc4.nc"))
    assert repr(nc4).endswith("nx=48, ny=48, nz=14, nt=4)")
    # The NetCDF-4 file lacks COSALPHA/SINALPHA (the classic copy adds them): rows that rotate
    # winds to earth coordinates fail there, and say why.
    missing = ("variable not found in WRF file: COSALPHA", "variable not found in WRF file: SINALPHA")
    assert _compare(classic, nc4, 0, missing) >= 30
    with pytest.raises(RuntimeError, match="^variable not found in WRF file: COSALPHA$"):
        w.getvar(nc4, "uvmet")
