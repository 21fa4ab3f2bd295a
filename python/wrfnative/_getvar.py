"""getvar over a path, an open file or a list of files, with xarray metadata and dask."""

from __future__ import annotations

import os
from dataclasses import dataclass

import numpy as np

from ._names import COMPONENTS, canonical
from ._native import WrfFile, list_variables, native

# Every time of every file, in order (the same value as wrf-python's ALL_TIMES).
ALL_TIMES = None

_CHUNKS = ("file", "time")
# Numeric global attributes that describe the map projection.
_PROJ_ATTRS = ("MAP_PROJ", "CEN_LAT", "CEN_LON", "TRUELAT1", "TRUELAT2", "STAND_LON",
               "MOAD_CEN_LAT", "POLE_LAT", "POLE_LON", "DX", "DY")
_PROJ_NAMES = {1: "LambertConformal", 2: "PolarStereographic", 3: "Mercator", 6: "LatLon"}


@dataclass
class _Src:
    path: str
    file: WrfFile
    times: list  # the file's time strings
    owned: bool  # opened here, not given by the caller


def _open(source) -> list[_Src]:
    if isinstance(source, (str, os.PathLike, WrfFile)):
        items = [source]
    elif isinstance(source, (list, tuple)):
        items = list(source)
        if not items:
            raise ValueError("getvar() needs at least one file")
    else:
        raise TypeError("getvar() source must be a path, a WrfFile or a sequence of paths, "
                        f"not {type(source).__name__}")
    out = []
    for item in items:
        owned = not isinstance(item, WrfFile)
        if not owned:
            f = item
        elif isinstance(item, (str, os.PathLike)):
            f = WrfFile(os.fspath(item))
        else:
            raise TypeError(f"getvar() files must be paths or WrfFile objects, not {type(item).__name__}")
        # Tasks reopen the file by path, maybe in another directory or on another machine.
        out.append(_Src(os.path.abspath(f.path), f, f.times(), owned))
    first = out[0].file
    for s in out[1:]:
        if (s.file.nx, s.file.ny, s.file.nz) != (first.nx, first.ny, first.nz):
            raise ValueError(f"{s.path} has a {s.file.nx} x {s.file.ny} x {s.file.nz} grid, "
                             f"{out[0].path} {first.nx} x {first.ny} x {first.nz}: "
                             "files of one request must share their grid")
    return out


def _select(srcs: list[_Src], timeidx) -> tuple[list[tuple[int, int]], bool]:
    """(file number, time in file) of each selected time, and whether a Time axis is kept."""
    every = [(k, t) for k, s in enumerate(srcs) for t in range(len(s.times))]
    if timeidx is ALL_TIMES:
        picked, keep = every, True
    elif isinstance(timeidx, slice):
        picked, keep = every[timeidx], True
    elif isinstance(timeidx, (int, np.integer)) and not isinstance(timeidx, bool):
        i = int(timeidx)
        if not -len(every) <= i < len(every):
            raise IndexError(f"timeidx {i} is out of range for {len(every)} times")
        picked, keep = [every[i]], False
    else:
        raise TypeError("getvar() timeidx must be an int, a slice or ALL_TIMES, "
                        f"not {type(timeidx).__name__}")
    if not picked:
        raise IndexError(f"timeidx {timeidx} selects none of the {len(every)} times")
    return picked, keep


def _compute(f: WrfFile, name: str, times, options: dict) -> np.ndarray:
    return np.stack([native.getvar(f, name, t, **options) for t in times])


def _block(path: str, name: str, times: list, options: dict, head=None) -> np.ndarray:
    """One dask task: open the file here (in the worker) and compute its times."""
    parts = [] if head is None else [head[None]]
    if times:
        parts.append(_compute(WrfFile(path), name, times, options))
    return np.concatenate(parts) if len(parts) > 1 else parts[0]


def _lazy(srcs, picked, name, options, chunks):
    try:
        import dask
        import dask.array as da
    except ImportError as exc:
        raise ImportError("getvar() with chunks needs dask: pip install 'wrfnative[dask]'") from exc
    # The first time is computed here to learn the shape; its block reuses it.
    k0, t0 = picked[0]
    head = native.getvar(srcs[k0].file, name, t0, **options)
    groups = []  # (file number, [times])
    for k, t in picked:
        if chunks == "file" and groups and groups[-1][0] == k:
            groups[-1][1].append(t)
        else:
            groups.append((k, [t]))
    blocks = []
    for n, (k, ts) in enumerate(groups):
        rest, first = (ts[1:], head) if n == 0 else (ts, None)
        task = dask.delayed(_block, pure=True)(srcs[k].path, name, rest, options, first)
        blocks.append(da.from_delayed(task, shape=(len(ts),) + head.shape, dtype=np.float64))
    return da.concatenate(blocks, axis=0) if len(blocks) > 1 else blocks[0]


def _dims(f: WrfFile, cname: str, shape: tuple) -> list[str]:
    ny, nx, nz = f.ny, f.nx, f.nz
    horiz = {(ny, nx): ["south_north", "west_east"], (ny, nx + 1): ["south_north", "west_east_stag"],
             (ny + 1, nx): ["south_north_stag", "west_east"]}
    dims = []
    rest = list(shape)
    if len(rest) >= 2 and tuple(rest[-2:]) in horiz:
        dims = horiz[tuple(rest[-2:])]
        rest = rest[:-2]
    elif rest:
        dims = [f"dim_{len(rest) - 1}"]
        rest = rest[:-1]
    lead = []
    if rest and cname in COMPONENTS and (len(rest) == 2 or rest[0] == len(COMPONENTS[cname][1])):
        lead = [COMPONENTS[cname][0]]
        rest = rest[1:]
    for n in rest:
        lead.append({nz: "bottom_top", nz + 1: "bottom_top_stag"}.get(n, f"{cname}_levels"))
    return lead + dims


def _attrs(f: WrfFile, cname: str, options: dict) -> dict:
    rows = {n: (d, u) for n, d, u in list_variables()}
    attrs = {}
    if cname in rows:
        attrs["description"], attrs["units"] = rows[cname]
    if options.get("units") is not None:
        attrs["units"] = str(options["units"])
    for key in _PROJ_ATTRS:
        try:
            attrs[key] = f._global_attr_f64(key)
        except KeyError:
            pass
    if "MAP_PROJ" in attrs:
        code = int(attrs["MAP_PROJ"])
        attrs["MAP_PROJ"] = code
        attrs["projection"] = _PROJ_NAMES.get(code, f"MAP_PROJ {code}")
    return attrs


def _to_datetime(text: str) -> np.datetime64:
    try:
        return np.datetime64(text.strip().replace("_", "T"), "ns")
    except ValueError:
        return np.datetime64("NaT", "ns")


def _wrap(data, dims, srcs, picked, keep_time, name, options):
    try:
        import xarray as xr
    except ImportError as exc:
        raise ImportError("getvar() with meta=True needs xarray: pip install 'wrfnative[xarray]' "
                          "(or pass meta=False)") from exc
    f = srcs[0].file
    cname = canonical(name)
    times = np.array([_to_datetime(srcs[k].times[t]) for k, t in picked], dtype="datetime64[ns]")
    coords = {}
    if dims[-2:] == ["south_north", "west_east"]:
        horiz = ("south_north", "west_east")
        coords["XLAT"] = (horiz, native.getvar(f, "lat", 0))
        coords["XLONG"] = (horiz, native.getvar(f, "lon", 0))
    if cname in COMPONENTS and COMPONENTS[cname][0] in dims:
        cdim, labels = COMPONENTS[cname]
        coords[cdim] = (cdim, labels)
    if keep_time:
        coords["Time"] = ("Time", times)
    else:
        coords["Time"] = times[0]
    return xr.DataArray(data, dims=dims, coords=coords, name=name.lower(),
                        attrs=_attrs(f, cname, options))


def getvar(source, name, timeidx=0, meta=True, chunks=None, client=None, **options):
    """Compute variable `name` from one WRF file or several.

    source: a path, a WrfFile, or a sequence of paths (or WrfFile objects) whose
    times are concatenated in order.  timeidx: an int (negative counts from the
    end), a slice, or ALL_TIMES; an int drops the Time axis; a
    component axis (u_v, mcape_mcin_lcl_lfc, ...) comes before Time.  meta=True returns
    an xarray.DataArray with WRF dimension names, XLAT/XLONG and Time
    coordinates and the variable's and projection's attributes; meta=False the
    bare array.  chunks="file" or "time" returns a lazy dask-backed result, one
    task per file or per time, each opening its file where it runs (its first
    time is computed here, to learn the shape); with `client` (a
    dask.distributed Client) the tasks start on that cluster at once.  Other
    keywords are the options of wrf._wrf.getvar (units, parcel_type, ...).
    """
    if chunks is not None and chunks not in _CHUNKS:
        raise ValueError(f"getvar() chunks must be None, 'file' or 'time', not {chunks!r}")
    if client is not None and chunks is None:
        raise ValueError("getvar() client needs chunks='file' or chunks='time'")
    srcs = _open(source)
    picked, keep_time = _select(srcs, timeidx)
    if chunks is None:
        parts = []
        for n, (k, t) in enumerate(picked):
            parts.append(native.getvar(srcs[k].file, name, t, **options))
            last_of_file = n + 1 == len(picked) or picked[n + 1][0] != k
            if last_of_file and k > 0 and srcs[k].owned:
                # Let its field cache go: memory grows with the result, not with the files.
                srcs[k].file = None
        data = np.stack(parts)
    else:
        data = _lazy(srcs, picked, name, options, chunks)
        if client is not None:
            data = client.persist(data)
    cname = canonical(name)
    dims = _dims(srcs[0].file, cname, tuple(data.shape[1:]))
    if not keep_time:
        data = data[0]
    elif cname in COMPONENTS and dims[0] == COMPONENTS[cname][0]:
        # The component axis leads, before Time, as in wrf-python.
        data = data.transpose((1, 0) + tuple(range(2, data.ndim)))
        dims = [dims[0], "Time"] + dims[1:]
    else:
        dims = ["Time"] + dims
    if meta:
        return _wrap(data, dims, srcs, picked, keep_time, name, options)
    return data
