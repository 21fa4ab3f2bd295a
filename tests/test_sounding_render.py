"""_render_base_sounding: the base sounding PNG from level arrays, and its argument errors."""

import errno
import struct

import numpy as np
import pytest

import wrf._wrf as w
from render_levels import supercell

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(data):
    assert data[:8] == PNG_SIGNATURE
    assert data[12:16] == b"IHDR"
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    return width, height, depth, colour


def test_returns_png_bytes_or_writes_the_file(tmp_path):
    levels = supercell()
    data = w._render_base_sounding(*levels)
    assert isinstance(data, bytes)
    assert png_size(data) == (2400, 1800, 8, 6)  # 8-bit RGBA
    out = tmp_path / "sounding.png"
    assert w._render_base_sounding(*levels, path=str(out)) is None
    assert out.read_bytes() == data
    # NumPy arrays and tuples are sequences too; the image does not depend on the container.
    assert w._render_base_sounding(*(np.asarray(a) for a in levels)) == data
    assert w._render_base_sounding(*(tuple(a) for a in levels)) == data


def test_docstring_and_signature():
    assert w._render_base_sounding.__text_signature__ == "(pres_hpa, hght_m, tmpc, dwpc, u_kt, v_kt, path=None)"


def _with(i, value):
    levels = list(supercell())
    levels[i] = value
    return levels


@pytest.mark.parametrize("args, exc, message", [
    (_with(0, 5.0), TypeError, "_render_base_sounding() argument 'pres_hpa' must be a sequence of numbers, not float"),
    (_with(3, "20 19"), TypeError, "_render_base_sounding() argument 'dwpc' must be a sequence of numbers, not str"),
    (_with(4, [1.0, "x"] + [0.0] * 18), TypeError,
     "_render_base_sounding() argument 'u_kt' must be a sequence of numbers, not str at index 1"),
    (_with(1, [345.0, 480.0]), RuntimeError,
     "invalid array length: pres, hght, tmpc, and dwpc arrays must all have the same length"),
    (_with(5, [0.0] * 19), RuntimeError, "invalid array length: u and v arrays must match pres length"),
    (_with(0, [90.0 - i for i in range(20)]), RuntimeError, "all pressure values are below 100 hPa"),
    (_with(2, [float("nan")] * 20), RuntimeError, "no valid temperature data found"),
    ([[1000.0], [0.0], [20.0], [10.0], [0.0], [0.0]], RuntimeError,
     "invalid array length: pressure array must have at least 2 levels"),
])
def test_argument_errors(args, exc, message):
    with pytest.raises(exc) as e:
        w._render_base_sounding(*args)
    assert str(e.value) == message


def test_path_errors(tmp_path):
    levels = supercell()
    with pytest.raises(TypeError) as e:
        w._render_base_sounding(*levels, path=3)
    assert str(e.value) == "_render_base_sounding() argument 'path' must be str, not int"
    missing = tmp_path / "no_such_dir" / "s.png"
    with pytest.raises(OSError) as e:
        w._render_base_sounding(*levels, path=str(missing))
    assert e.value.errno == errno.ENOENT
    assert e.value.filename == str(missing)
    assert not missing.exists()


def test_missing_winds_still_render():
    p, z, t, td, u, v = supercell()
    nan = [float("nan")] * len(p)
    assert png_size(w._render_base_sounding(p, z, t, td, nan, nan))[:2] == (2400, 1800)
