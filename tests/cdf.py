"""Test helpers: where the shared WRF data lives, and a byte-level classic NetCDF writer.

The writer lets tests place every header field and offset exactly, so damaged files can be
made by changing one number.
"""

import os
import struct
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parent.parent
SHARED_DATA = Path(os.environ.get("WRF_SHARED_DATA", REPO.parent / "shared" / "data"))


def shared_file(name):
    path = SHARED_DATA / name
    if not path.exists():
        pytest.skip(f"shared WRF data not available: {path} is missing")
    return str(path)


NC_TYPES = {"i1": 1, "S1": 2, "i2": 3, "i4": 4, "f4": 5, "f8": 6, "u1": 7, "u2": 8, "u4": 9, "i8": 10, "u8": 11}


def _pad(b):
    return b + b"\0" * (-len(b) % 4)


class ClassicWriter:
    """Writes a classic NetCDF file from dims, global attributes and variables.

    variables: list of (name, dim_names, numpy dtype str, data ndarray). The record dimension
    has length None. Returns the bytes and records each variable's begin offset in `begins`.
    """

    def __init__(self, version=1):
        self.version = version
        self.begins = {}
        self.header_len = 0

    def _nonneg(self, n):
        return struct.pack(">Q" if self.version == 5 else ">I", n)

    def _name(self, s):
        b = s.encode()
        return self._nonneg(len(b)) + _pad(b)

    def _attrs(self, attrs):
        if not attrs:
            return b"\0\0\0\0" + self._nonneg(0)
        out = struct.pack(">I", 0x0C) + self._nonneg(len(attrs))
        for name, value in attrs.items():
            if isinstance(value, str):
                data, t, n = value.encode(), 2, len(value.encode())
            else:
                arr = np.atleast_1d(np.asarray(value))
                data, t, n = arr.astype(arr.dtype.newbyteorder(">")).tobytes(), NC_TYPES[arr.dtype.str[1:]], arr.size
            out += self._name(name) + struct.pack(">I", t) + self._nonneg(n) + _pad(data)
        return out

    def build(self, dims, variables, gattrs=None, numrecs=None, begin_override=None):
        dim_names = [d for d, _ in dims]
        rec_dim = next((d for d, n in dims if n is None), None)
        if numrecs is None:
            numrecs = max((v[3].shape[0] for v in variables if v[1] and v[1][0] == rec_dim), default=0)

        def var_bytes(dtype, arr):
            return np.ascontiguousarray(arr).astype(np.dtype(dtype).newbyteorder(">")).tobytes()

        def header(begins):
            h = b"CDF" + bytes([self.version])
            h += struct.pack(">Q" if self.version == 5 else ">I", numrecs)
            if dims:
                h += struct.pack(">I", 0x0A) + self._nonneg(len(dims))
                for d, n in dims:
                    h += self._name(d) + self._nonneg(0 if n is None else n)
            else:
                h += b"\0\0\0\0" + self._nonneg(0)
            h += self._attrs(gattrs or {})
            h += struct.pack(">I", 0x0B) + self._nonneg(len(variables))
            for name, vdims, dtype, arr in variables:
                h += self._name(name) + self._nonneg(len(vdims))
                for d in vdims:
                    h += self._nonneg(dim_names.index(d))
                h += self._attrs({})
                h += struct.pack(">I", NC_TYPES[np.dtype(dtype).str[1:]])
                is_rec = bool(vdims) and vdims[0] == rec_dim
                slab = arr[0] if is_rec and arr.shape[0] else arr
                h += self._nonneg(len(_pad(var_bytes(dtype, slab))) if is_rec else len(var_bytes(dtype, arr)))
                h += struct.pack(">I" if self.version == 1 else ">Q", begins.get(name, 0))
            return h

        hdr_len = len(header({}))
        self.header_len = hdr_len
        begins, body, off = {}, b"", hdr_len
        fixed = [v for v in variables if not (v[1] and v[1][0] == rec_dim)]
        recs = [v for v in variables if v[1] and v[1][0] == rec_dim]
        for name, vdims, dtype, arr in fixed:
            begins[name] = off
            b = _pad(var_bytes(dtype, arr))
            body += b
            off += len(b)
        lone = len(recs) == 1
        slabs = {}
        for name, vdims, dtype, arr in recs:
            begins[name] = off
            sb = [var_bytes(dtype, arr[r]) for r in range(arr.shape[0])]
            slabs[name] = sb
            if sb:
                off += len(sb[0]) if lone else len(_pad(sb[0]))
        for r in range(numrecs):
            for name, vdims, dtype, arr in recs:
                if r < len(slabs[name]):
                    body += slabs[name][r] if lone else _pad(slabs[name][r])
        if begin_override:
            begins.update(begin_override)
        self.begins = begins
        return header(begins) + body


def tiny_wrf_vars(nt=2, nz=3, ny=4, nx=5, rec=True):
    """A minimal set of variables that lets WrfFile open a file: T and Times."""
    rng = np.random.default_rng(1)
    t = rng.normal(size=(nt, nz, ny, nx)).astype("f4")
    times = np.array([list(f"2024-05-20_{h:02d}:00:00") for h in range(nt)], dtype="S1")
    tdim = "Time"
    return (
        [(tdim, None if rec else nt), ("DateStrLen", 19), ("bottom_top", nz), ("south_north", ny), ("west_east", nx)],
        [("Times", [tdim, "DateStrLen"], "S1", times), ("T", [tdim, "bottom_top", "south_north", "west_east"], "f4", t)],
    )
