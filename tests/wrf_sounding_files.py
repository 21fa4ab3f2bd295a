"""Small WRF files for the sounding tests: a synthetic file rewritten with chosen changes."""

from pathlib import Path

import numpy as np

import make_synthetic_wrf as syn

# Small but with every variable a sounding reads; one time is enough for most cases.
SMALL = syn.SyntheticConfig(nx=12, ny=10, nz=12, nt=2, dx=3000.0, seed=1)


def write_small(path, fmt="classic", **overrides):
    return str(syn.write_synthetic_wrf(path, fmt, SMALL, **overrides))


def rewrite(src, dst, drop=(), change=None):
    """Copies the classic file src to dst without the variables in drop; change maps a variable
    name to a function of its (all-times) array returning the new array."""
    import netCDF4

    change = change or {}
    with netCDF4.Dataset(src) as a, netCDF4.Dataset(dst, "w", format=a.data_model) as b:
        b.set_fill_off()
        for name, dim in a.dimensions.items():
            b.createDimension(name, None if dim.isunlimited() else len(dim))
        b.setncatts({k: a.getncattr(k) for k in a.ncattrs()})
        for name, var in a.variables.items():
            if name in drop:
                continue
            v = b.createVariable(name, var.dtype, var.dimensions)
            v.setncatts({k: var.getncattr(k) for k in var.ncattrs()})
            data = var[:]
            if name in change:
                data = np.asarray(change[name](np.array(data)), dtype=var.dtype)
            v[:] = data
    return str(dst)


def regular_latlon(path, src, lat0=30.0, lon0=-100.0, step=0.5, wrap=False, **kw):
    """src with XLAT = lat0 + step*j and XLONG = lon0 + step*i (exact in single precision);
    wrap folds the longitudes into [-180, 180)."""
    def lat(a):
        out = a.copy()
        out[:] = lat0 + step * np.arange(a.shape[1])[:, None]
        return out

    def lon(a):
        out = a.copy()
        x = lon0 + step * np.arange(a.shape[2])[None, :]
        if wrap:
            x = (x + 180.0) % 360.0 - 180.0
        out[:] = x
        return out

    change = dict(kw.pop("change", {}))
    change.update({"XLAT": lat, "XLONG": lon})
    return rewrite(src, path, change=change, **kw)


def box_points(f, south, west, north, east):
    """(i, j) of the grid points inside the box, row-major, as the library collects them."""
    lat, lon = f.getvar("XLAT", 0), f.getvar("XLONG", 0)
    lo, hi = min(south, north), max(south, north)
    inlat = (lat >= lo) & (lat <= hi)
    inlon = (lon >= west) & (lon <= east) if west <= east else (lon >= west) | (lon <= east)
    jj, ii = np.nonzero(inlat & inlon)
    return list(zip(ii.tolist(), jj.tolist()))


def shortest(x):
    """A double as the library prints it in messages: shortest round-trip form, no '.0'."""
    s = repr(float(x))
    return s[:-2] if s.endswith(".0") else s


SOUNDING_FIELDS = [
    # (column key, getvar name, getvar options)
    ("pressure_hpa", "pressure", {}),
    ("height_m_msl", "height", {}),
    ("temperature_c", "temp", {"units": "degC"}),
    ("dewpoint_c", "td", {"units": "degC"}),
    ("omega_pa_s", "omega", {}),
]


def getvar_fields(w, f, t):
    """The sounding fields from getvar, with earth-relative winds."""
    out = {key: w.getvar(f, name, t, **opts) for key, name, opts in SOUNDING_FIELDS}
    uv = w.getvar(f, "uvmet", t)
    out["u_ms"], out["v_ms"] = uv[0], uv[1]
    return out


def expected_column(fields, pts, median=False):
    """The column a sounding over pts must hold: reduced per level, then dewpoint capped."""
    out = {k: reduce_points(v, pts, median) for k, v in fields.items()}
    out["dewpoint_c"] = np.minimum(out["dewpoint_c"], out["temperature_c"])
    return out


def reduce_points(field, pts, median=False):
    """Per-level mean (summed in list order) or median of a [nz, ny, nx] field over pts."""
    cols = np.stack([field[:, j, i] for i, j in pts], axis=1)
    if median:
        return np.median(cols, axis=1)
    s = np.zeros(field.shape[0])
    for p in range(cols.shape[1]):
        s = s + cols[:, p]
    return s / len(pts)


REPO = Path(__file__).resolve().parent.parent
