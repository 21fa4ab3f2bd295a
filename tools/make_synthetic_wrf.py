#!/usr/bin/env python3
"""Synthetic WRF history files for tests, demos and benchmarks.

The file looks like real ARW output: WRF's dimension names, float32 fields
with their units/description/MemoryOrder/stagger/FieldType attributes, a
Lambert conformal grid with the usual global attributes, an eta grid with a
50 hPa top and a base state (PB, PHB) plus small perturbations (P, PH).

The atmosphere is an idealised convective environment: a Weisman-Klemp like
moist, conditionally unstable sounding, a veering and strengthening wind
profile with a curved low-level hodograph, a smooth hill, a small lake
(LU_INDEX 21), a sea along the southern edge (LU_INDEX 17), small smooth
column-to-column variations and a few moving convective cells with cloud,
rain and updrafts.  Heights are integrated from the stored pressure,
temperature and moisture with the hypsometric equation, so the file is
hydrostatically consistent.

Only numpy and netCDF4 are needed.  Generation is vectorised over columns and
written one time at a time, so a ~1 GB file takes seconds plus disk time.

    python3 tools/make_synthetic_wrf.py out/wrfout_syn.nc --format classic
    python3 tools/make_synthetic_wrf.py big.nc --nx 400 --ny 400 --nz 50 --nt 3
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime as _dt
import os
import sys
import time
from pathlib import Path
from typing import Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

# Physical constants as WRF uses them.
RD = 287.0
CP = 7.0 * RD / 2.0
KAPPA = RD / CP
G = 9.81
EPS = 0.622
EARTH_RADIUS = 6370000.0
OMEGA = 7.2921e-5

# Base state constants (WRF defaults).
P00 = 100000.0
T00 = 290.0
TLP = 50.0
TISO = 200.0

# Sounding shape (Weisman and Klemp 1982).
Z_TROP = 12000.0
THETA_TROP = 343.0
T_TROP = 213.0

# Land use (MODIS/NOAH table).
LU_LAND = 2
LU_WATER = 17
LU_LAKE = 21

FORMATS = {
    "classic": "NETCDF3_64BIT_OFFSET",  # CDF-2, what WRF writes by default
    "cdf5": "NETCDF3_64BIT_DATA",
    "nc4": "NETCDF4",
}

PathLike = Union[str, "os.PathLike[str]"]


@dataclasses.dataclass(frozen=True)
class SyntheticConfig:
    """Every knob of the synthetic file; all defaults give the small test file."""

    nx: int = 40
    ny: int = 40
    nz: int = 30
    nt: int = 3
    dx: float = 3000.0
    dy: Optional[float] = None  # defaults to dx
    seed: int = 0
    start: str = "2024-05-20_18:00:00"
    interval_minutes: int = 60
    p_top: float = 5000.0
    theta_sfc: float = 300.0
    qv_bl: float = 0.0145  # boundary-layer mixing ratio cap, kg/kg
    hill_height: float = 400.0
    cen_lat: float = 30.5
    cen_lon: float = -95.5
    truelat1: float = 30.0
    truelat2: float = 60.0
    stand_lon: float = -97.0
    ice: bool = False  # also write QICE, QSNOW, QGRAUP

    def __post_init__(self) -> None:
        if self.nx < 10 or self.ny < 10:
            raise ValueError("nx and ny must be at least 10")
        if self.nz < 5:
            raise ValueError("nz must be at least 5")
        if self.nt < 1:
            raise ValueError("nt must be at least 1")
        if not self.dx > 0 or (self.dy is not None and not self.dy > 0):
            raise ValueError("dx and dy must be positive")
        _dt.datetime.strptime(self.start, "%Y-%m-%d_%H:%M:%S")

    @property
    def dy_m(self) -> float:
        return float(self.dx if self.dy is None else self.dy)

    @property
    def hydrometeors(self) -> Tuple[str, ...]:
        base = ("QCLOUD", "QRAIN")
        return base + ("QICE", "QSNOW", "QGRAUP") if self.ice else base

    def times(self) -> List[str]:
        t0 = _dt.datetime.strptime(self.start, "%Y-%m-%d_%H:%M:%S")
        step = _dt.timedelta(minutes=self.interval_minutes)
        return [(t0 + i * step).strftime("%Y-%m-%d_%H:%M:%S") for i in range(self.nt)]


# --------------------------------------------------------------------------
# Thermodynamics of the idealised sounding


def saturation_mixing_ratio(t_k: np.ndarray, p_pa: np.ndarray) -> np.ndarray:
    """Bolton (1980) saturation vapour pressure over water, as mixing ratio."""
    es = 611.2 * np.exp(17.67 * (t_k - 273.15) / (t_k - 29.65))
    es = np.minimum(es, 0.5 * p_pa)
    return EPS * es / (p_pa - es)


def sounding_theta(z_msl: np.ndarray, theta_sfc: np.ndarray) -> np.ndarray:
    """Potential temperature of the Weisman-Klemp profile (z above sea level)."""
    z = np.maximum(z_msl, 0.0)
    s = np.minimum(z / Z_TROP, 1.0) ** 1.25
    trop = theta_sfc + (THETA_TROP - theta_sfc) * s
    strat = THETA_TROP * np.exp(G / (CP * T_TROP) * np.maximum(z - Z_TROP, 0.0))
    return np.where(z <= Z_TROP, trop, strat)


def sounding_rh(z_msl: np.ndarray) -> np.ndarray:
    s = np.minimum(np.maximum(z_msl, 0.0) / Z_TROP, 1.0) ** 1.25
    return np.where(z_msl <= Z_TROP, 1.0 - 0.75 * s, 0.25)


def _ramp(x: np.ndarray, a: float, b: float) -> np.ndarray:
    """0 below a, 1 above b, linear between (float32 input stays float32)."""
    x = np.asarray(x)
    x = x if x.dtype.kind == "f" else x.astype(np.float64)
    t = x.dtype.type
    r = np.asarray((x - t(a)) * t(1.0 / (b - a)))
    return np.minimum(np.maximum(r, 0, out=r), 1, out=r)


def _arch(x: np.ndarray, a: float, b: float) -> np.ndarray:
    """Half sine from a to b, zero outside."""
    r = _ramp(x, a, b)
    r *= r.dtype.type(np.pi)
    np.sin(r, out=r)
    return np.maximum(r, 0, out=r)  # sin(pi) rounds to a tiny negative


def hodograph(z_agl: np.ndarray, scale: float = 1.0) -> Tuple[np.ndarray, np.ndarray]:
    """Earth-relative wind: quarter-circle hodograph to 2 km, then straight to 6 km.

    Surface wind from the south-east, veering through southerly to
    west-south-westerly and strengthening with height; constant above 6 km
    up to the tropopause and weakening in the stratosphere.
    """
    z = np.maximum(np.asarray(z_agl), 0.0)
    ang = _ramp(z, 0.0, 2000.0) * (0.5 * np.pi)
    u = 10.0 - 10.0 * np.cos(ang) + 20.0 * _ramp(z, 2000.0, 6000.0)
    v = 10.0 * np.sin(ang)
    aloft = 1.0 - 0.6 * _ramp(z, Z_TROP, Z_TROP + 6000.0)
    u = (u * scale - 5.0) * aloft
    v = (v * scale + 3.0) * aloft
    return u, v


def _reference_heights(cfg: SyntheticConfig) -> Tuple[np.ndarray, np.ndarray]:
    """Pressure against height for the undisturbed sounding, on a fine grid."""
    dz = 10.0
    z = np.arange(0.0, 30000.0 + dz, dz)
    p = np.empty_like(z)
    p[0] = 100000.0
    theta = sounding_theta(z, np.float64(cfg.theta_sfc))
    rh = sounding_rh(z)
    for k in range(1, z.size):
        t = theta[k - 1] * (p[k - 1] / P00) ** KAPPA
        qv = min(rh[k - 1] * float(saturation_mixing_ratio(t, p[k - 1])), cfg.qv_bl)
        tv = t * (1.0 + 0.608 * qv)
        p[k] = p[k - 1] * np.exp(-G * dz / (RD * tv))
    return z, p


def eta_levels(cfg: SyntheticConfig) -> np.ndarray:
    """Full (w) eta levels, 1 at the ground to 0 at the top.

    Heights stretch smoothly from a few tens of metres near the ground to
    about a kilometre aloft; eta follows from the reference sounding.
    """
    z_ref, p_ref = _reference_heights(cfg)
    # Height of the model top in the reference column.
    z_top = float(np.interp(-cfg.p_top, -p_ref, z_ref))
    s = np.linspace(0.0, 1.0, cfg.nz + 1)
    b = 3.0
    z_w = z_top * (np.exp(b * s) - 1.0) / (np.exp(b) - 1.0)
    p_w = np.exp(np.interp(z_w, z_ref, np.log(p_ref)))
    znw = (p_w - cfg.p_top) / (p_ref[0] - cfg.p_top)
    znw[0], znw[-1] = 1.0, 0.0
    return znw


# --------------------------------------------------------------------------
# Map projection


class LambertConformal:
    """Spherical Lambert conformal projection as WRF sets it up (MAP_PROJ 1)."""

    def __init__(self, truelat1: float, truelat2: float, stand_lon: float):
        p1, p2 = np.radians(truelat1), np.radians(truelat2)
        if abs(truelat1 - truelat2) < 1e-6:
            n = np.sin(p1)
        else:
            n = np.log(np.cos(p1) / np.cos(p2)) / np.log(
                np.tan(np.pi / 4 + p2 / 2) / np.tan(np.pi / 4 + p1 / 2))
        self.cone = float(n)
        self.f = float(np.cos(p1) * np.tan(np.pi / 4 + p1 / 2) ** n / n)
        self.lon0 = float(stand_lon)

    def _rho(self, lat_rad: np.ndarray) -> np.ndarray:
        return EARTH_RADIUS * self.f / np.tan(np.pi / 4 + lat_rad / 2) ** self.cone

    def forward(self, lat: np.ndarray, lon: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        rho = self._rho(np.radians(lat))
        th = self.cone * np.radians(np.asarray(lon) - self.lon0)
        return rho * np.sin(th), -rho * np.cos(th)

    def inverse(self, x: np.ndarray, y: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        rho = np.hypot(x, y)
        th = np.arctan2(x, -y)
        lat = 2.0 * np.arctan((EARTH_RADIUS * self.f / rho) ** (1.0 / self.cone)) - np.pi / 2
        return np.degrees(lat), self.lon0 + np.degrees(th / self.cone)

    def map_factor(self, lat: np.ndarray) -> np.ndarray:
        lr = np.radians(lat)
        return self.cone * self._rho(lr) / (EARTH_RADIUS * np.cos(lr))

    def rotation(self, lon: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        """COSALPHA, SINALPHA: grid north against true north."""
        dlon = (np.asarray(lon) - self.lon0 + 180.0) % 360.0 - 180.0
        alpha = np.radians(dlon) * self.cone
        return np.cos(alpha), np.sin(alpha)


# --------------------------------------------------------------------------
# Field generation


def _smooth_noise(rng: np.random.Generator, xs: np.ndarray, ys: np.ndarray,
                  modes: int = 6) -> np.ndarray:
    """A smooth random field of order one built from a few long Fourier modes."""
    out = np.zeros(np.broadcast_shapes(xs.shape, ys.shape))
    for _ in range(modes):
        kx, ky = rng.integers(1, 4, size=2)
        ph = rng.uniform(0.0, 2 * np.pi, size=2)
        amp = rng.uniform(0.5, 1.0)
        out += amp * np.sin(2 * np.pi * kx * xs + ph[0]) * np.cos(2 * np.pi * ky * ys + ph[1])
    return out / np.sqrt(modes / 2.0)


class SyntheticWrf:
    """Builds the static fields once and the time-dependent ones on request."""

    def __init__(self, cfg: SyntheticConfig):
        self.cfg = cfg
        nx, ny = cfg.nx, cfg.ny
        rng = np.random.default_rng(cfg.seed)
        self.znw = eta_levels(cfg)
        self.znu = 0.5 * (self.znw[:-1] + self.znw[1:])

        # Normalised coordinates in [0, 1] on the mass grid.
        self.xs = (np.arange(nx) / (nx - 1))[None, :]
        self.ys = (np.arange(ny) / (ny - 1))[:, None]

        self._grid(cfg)
        self._surface(cfg, rng)

        # Smooth horizontal variations so that columns differ.
        self.n_theta = _smooth_noise(rng, self.xs, self.ys)
        self.n_qv = _smooth_noise(rng, self.xs, self.ys)
        self.n_u = _smooth_noise(rng, self.xs, self.ys)
        self.n_v = _smooth_noise(rng, self.xs, self.ys)
        self.n_p = _smooth_noise(rng, self.xs, self.ys)

        # Convective cells: one on small grids, more on large ones.
        ncell = max(1, (nx * ny) // 6400)
        if ncell == 1:
            self.cells = np.array([[0.42, 0.5]])
        else:
            self.cells = rng.uniform(0.12, 0.75, size=(ncell, 2))
        self.cell_radius = max(2.5 * cfg.dx, 7500.0)
        self.cell_motion = (5.0, 2.5)  # m/s
        self.vortex_speed = 12.0  # m/s at the cell radius

        self._base_state(cfg)
        self.rainnc = np.zeros((ny, nx))

    # Static fields ---------------------------------------------------------

    def _grid(self, cfg: SyntheticConfig) -> None:
        nx, ny, dx, dy = cfg.nx, cfg.ny, cfg.dx, cfg.dy_m
        proj = LambertConformal(cfg.truelat1, cfg.truelat2, cfg.stand_lon)
        self.proj = proj
        xc, yc = proj.forward(np.float64(cfg.cen_lat), np.float64(cfg.cen_lon))
        xm = (np.arange(nx) - (nx - 1) / 2.0) * dx
        ym = (np.arange(ny) - (ny - 1) / 2.0) * dy
        xu = (np.arange(nx + 1) - nx / 2.0) * dx
        yv = (np.arange(ny + 1) - ny / 2.0) * dy
        self.lat, self.lon = proj.inverse(xc + xm[None, :], yc + ym[:, None])
        self.lat_u, self.lon_u = proj.inverse(xc + xu[None, :], yc + ym[:, None])
        self.lat_v, self.lon_v = proj.inverse(xc + xm[None, :], yc + yv[:, None])
        self.mapfac_m = proj.map_factor(self.lat)
        self.mapfac_u = proj.map_factor(self.lat_u)
        self.mapfac_v = proj.map_factor(self.lat_v)
        self.cosalpha, self.sinalpha = proj.rotation(self.lon)
        self.coriolis = 2.0 * OMEGA * np.sin(np.radians(self.lat))
        self.xm, self.ym = xm[None, :], ym[:, None]

    def _surface(self, cfg: SyntheticConfig, rng: np.random.Generator) -> None:
        nx, ny = cfg.nx, cfg.ny
        lu = np.full((ny, nx), LU_LAND, dtype=np.float64)
        sea_rows = max(2, ny // 12)
        lu[:sea_rows, :] = LU_WATER
        # A 2 x 2 lake: small enough that lake correction replaces it.
        li, lj = int(0.72 * nx), int(0.38 * ny)
        lu[lj:lj + 2, li:li + 2] = LU_LAKE
        self.lu = lu
        self.sea = lu == LU_WATER
        self.lake = lu == LU_LAKE
        self.water = self.sea | self.lake

        # A smooth hill plus gentle undulations, flat over water.
        lx, ly = (nx - 1) * cfg.dx, (ny - 1) * cfg.dy_m
        r2 = ((self.xs - 0.28) * lx) ** 2 + ((self.ys - 0.68) * ly) ** 2
        hill_r = 0.15 * min(lx, ly)
        hgt = cfg.hill_height * np.exp(-r2 / hill_r ** 2)
        hgt = hgt + 15.0 * (1.0 + _smooth_noise(rng, self.xs, self.ys, modes=4))
        self.hgt = np.where(self.water, 0.0, np.maximum(hgt, 1.0))

    def _base_state(self, cfg: SyntheticConfig) -> None:
        """WRF's dry base state: PB on half levels, PHB on full levels."""
        a = T00 / TLP
        pb_sfc = P00 * np.exp(-a + np.sqrt(a * a - 2.0 * G * self.hgt / (TLP * RD)))
        self.mub = pb_sfc - cfg.p_top
        znu, znw = self.znu[:, None, None], self.znw[:, None, None]
        self.pb = znu * self.mub + cfg.p_top
        pbw = znw * self.mub + cfg.p_top
        tb = np.maximum(TISO, T00 + TLP * np.log(self.pb / P00))
        dphi = RD * tb * np.log(pbw[:-1] / pbw[1:])
        phb = np.empty((cfg.nz + 1,) + self.hgt.shape)
        phb[0] = G * self.hgt
        np.cumsum(dphi, axis=0, out=phb[1:])
        phb[1:] += phb[0]
        self.phb = phb
        self.pb_sfc = pb_sfc

    # Time-dependent fields -------------------------------------------------

    def _cell_weight(self, hours: float) -> np.ndarray:
        cfg = self.cfg
        lx, ly = (cfg.nx - 1) * cfg.dx, (cfg.ny - 1) * cfg.dy_m
        w = np.zeros((cfg.ny, cfg.nx))
        sx = self.cell_motion[0] * hours * 3600.0
        sy = self.cell_motion[1] * hours * 3600.0
        for cx, cy in self.cells:
            x0 = cx * lx + sx - lx / 2.0
            y0 = cy * ly + sy - ly / 2.0
            r2 = (self.xm - x0) ** 2 + (self.ym - y0) ** 2
            w = np.maximum(w, np.exp(-r2 / self.cell_radius ** 2))
        return w

    def _cell_vortex(self, hours: float) -> Tuple[np.ndarray, np.ndarray]:
        """Unit-peak cyclonic rotation around each cell, strongest at the cell radius."""
        cfg = self.cfg
        lx, ly = (cfg.nx - 1) * cfg.dx, (cfg.ny - 1) * cfg.dy_m
        sx = self.cell_motion[0] * hours * 3600.0
        sy = self.cell_motion[1] * hours * 3600.0
        vx = np.zeros((cfg.ny, cfg.nx))
        vy = np.zeros((cfg.ny, cfg.nx))
        rr = self.cell_radius
        for cx, cy in self.cells:
            ddx = self.xm - (cx * lx + sx - lx / 2.0)
            ddy = self.ym - (cy * ly + sy - ly / 2.0)
            # Tangential speed (r/R) exp((1 - (r/R)^2) / 2), unit vector (-dy, dx) / r.
            g = np.exp(0.5 * (1.0 - (ddx ** 2 + ddy ** 2) / rr ** 2)) / rr
            vx -= ddy * g
            vy += ddx * g
        return vx, vy

    def fields(self, t: int) -> Dict[str, np.ndarray]:
        """All time-dependent variables at time index t, as float64 arrays."""
        cfg = self.cfg
        nz = cfg.nz
        hours = t * cfg.interval_minutes / 60.0
        shp = (cfg.ny, cfg.nx)

        theta_sfc = cfg.theta_sfc + 0.6 * self.n_theta + 0.4 * hours
        qv_bl = (cfg.qv_bl + 0.7e-3 * self.n_qv + 0.6e-3 * (0.5 - self.ys)
                 + 0.1e-3 * hours)
        qv_bl = np.broadcast_to(qv_bl, shp)
        cell = self._cell_weight(hours)

        # Surface pressure from a sea-level pressure field and the terrain.
        psl = 100800.0 + 150.0 * self.n_p - 40.0 * hours
        t_sfc = theta_sfc * (psl / P00) ** KAPPA
        tv_mean = (t_sfc - 0.0065 * self.hgt / 2.0) * (1.0 + 0.608 * qv_bl)
        psfc = psl * np.exp(-G * self.hgt / (RD * tv_mean))

        ptop = cfg.p_top
        pw = self.znw[:, None, None] * (psfc - ptop) + ptop
        pu = self.znu[:, None, None] * (psfc - ptop) + ptop

        theta = np.empty((nz,) + shp)
        qv = np.empty((nz,) + shp)
        z_w = np.empty((nz + 1,) + shp)
        z_w[0] = self.hgt
        tv = tv_mean
        for k in range(nz):
            lnw = np.log(pw[k] / pu[k])
            # The layer's virtual temperature from below is a close enough
            # guess of its mid-point height for evaluating the profile.
            zu = z_w[k] + RD * tv / G * lnw
            th_k, qv_k = self._thermo(zu, zu - self.hgt, pu[k], theta_sfc, qv_bl, cell)
            # Round to storage precision first, so that the stored fields
            # integrate exactly to the stored heights.
            theta[k] = (th_k - 300.0).astype(np.float32) + 300.0
            qv[k] = qv_k.astype(np.float32)
            p32 = pu[k].astype(np.float32)
            tv = theta[k] * (p32 / P00) ** KAPPA * (1.0 + 0.608 * qv[k])
            z_w[k + 1] = z_w[k] + RD * tv / G * np.log(pw[k] / pw[k + 1])

        # The rest is shaping only: float32 halves the memory traffic.
        f32 = np.float32
        zagl_w = (z_w - self.hgt).astype(f32)
        zagl_u = f32(0.5) * (zagl_w[:-1] + zagl_w[1:])
        cell = cell.astype(f32)

        # Winds: earth-relative profile plus smooth variations, rotated to the grid.
        scale = 1.0 + 0.05 * hours
        # The profile depends on height alone: tabulate it, then interpolate.
        z_tab = np.linspace(0.0, 40000.0, 4001)
        u_tab, v_tab = hodograph(z_tab, scale)
        ue = np.interp(zagl_u, z_tab, u_tab).astype(f32)
        ve = np.interp(zagl_u, z_tab, v_tab).astype(f32)
        ue += self.n_u.astype(f32)
        ve += self.n_v.astype(f32)
        ca, sa = self.cosalpha.astype(f32), self.sinalpha.astype(f32)
        ug = ue * ca + ve * sa
        vg = ve * ca - ue * sa
        # Each cell rotates cyclonically through its mid levels (a mesocyclone),
        # so that updraft helicity and vorticity have something to find.
        vx, vy = self._cell_vortex(hours)
        vshape = _arch(zagl_u, 500.0, 9500.0) * f32(self.vortex_speed)
        ug += vshape * vx.astype(f32)
        vg += vshape * vy.astype(f32)
        u = np.empty((nz, cfg.ny, cfg.nx + 1), dtype=f32)
        u[:, :, 1:-1] = 0.5 * (ug[:, :, :-1] + ug[:, :, 1:])
        u[:, :, 0], u[:, :, -1] = ug[:, :, 0], ug[:, :, -1]
        v = np.empty((nz, cfg.ny + 1, cfg.nx), dtype=f32)
        v[:, 1:-1, :] = 0.5 * (vg[:, :-1, :] + vg[:, 1:, :])
        v[:, 0, :], v[:, -1, :] = vg[:, 0, :], vg[:, -1, :]

        # Updrafts peak mid-troposphere, zero at the ground; a gentle
        # compensating subsidence around the cells.
        wshape = _arch(zagl_w, 0.0, 12000.0)
        w = wshape * (f32(22.15) * cell - f32(0.15))
        w[0] = 0.0

        # Hydrometeors in the cells: cloud above cloud base, rain below the
        # melting layer tapering off above it.
        cloud_shape = _arch(zagl_u, 1200.0, 11000.0)
        rain_shape = 1 - _ramp(zagl_u, 4000.0, 6500.0)
        hyd = {
            "QCLOUD": f32(1.6e-3) * cell * cloud_shape,
            "QRAIN": f32(3.0e-3) * cell ** 1.5 * rain_shape,
        }
        if cfg.ice:
            ice_shape = _ramp(zagl_u, 7000.0, 9000.0) * (zagl_u < 13000.0)
            hyd["QICE"] = f32(0.5e-3) * cell * ice_shape
            hyd["QSNOW"] = f32(1.0e-3) * cell * _arch(zagl_u, 4500.0, 11500.0)
            hyd["QGRAUP"] = f32(1.5e-3) * cell ** 2 * _arch(zagl_u, 3000.0, 8000.0)

        # Surface and 2-m/10-m fields.  The lake is warm and moist, the sea
        # slightly cool, so that lake correction has something to correct.
        t2 = sounding_theta(self.hgt + 2.0, theta_sfc) * (psfc / P00) ** KAPPA
        t2 = t2 - 1.0 * self.sea + 2.5 * self.lake - 1.5 * cell
        q2 = qv[0] + 0.5e-3 * self.sea + 1.5e-3 * self.lake
        tsk = np.where(self.sea, 299.0, np.where(self.lake, 303.0, t2 + 3.0 - 2.0 * cell))
        sst = np.where(self.lake, 303.0, 299.0)
        u10 = 0.85 * ug[0]
        v10 = 0.85 * vg[0]
        if t > 0:
            self.rainnc = self.rainnc + 12.0 * cell ** 1.5 * cfg.interval_minutes / 60.0

        out = {
            "U": u, "V": v, "W": w,
            "PH": G * z_w - self.phb, "PHB": self.phb,
            "T": theta - 300.0,
            "P": pu - self.pb, "PB": self.pb,
            "MU": (psfc - ptop) - self.mub, "MUB": self.mub,
            "QVAPOR": qv,
            "T2": t2, "Q2": q2, "PSFC": psfc, "U10": u10, "V10": v10,
            "TSK": tsk, "SST": sst,
            "RAINNC": self.rainnc, "RAINC": np.zeros(shp),
            "XTIME": np.float64(t * cfg.interval_minutes),
        }
        out.update(hyd)
        out.update(self.static())
        return out

    def _thermo(self, z: np.ndarray, zagl: np.ndarray, p: np.ndarray,
                theta_sfc: np.ndarray, qv_bl: np.ndarray, cell: np.ndarray
                ) -> Tuple[np.ndarray, np.ndarray]:
        """Potential temperature and vapour at height z (MSL) and pressure p."""
        th = sounding_theta(z, theta_sfc)
        rh = sounding_rh(z)
        # Cells are slightly warm and saturated through the cloud layer.
        shape = np.sin(np.pi * np.clip((zagl - 1200.0) / 9800.0, 0.0, 1.0))
        th = th + 1.5 * cell * shape
        rh = rh + (1.0 - rh) * np.minimum(1.0, 2.0 * shape) * cell
        t = th * (p / P00) ** KAPPA
        qv = np.minimum(rh * saturation_mixing_ratio(t, p), qv_bl)
        qv = np.where(z > Z_TROP, np.minimum(qv, 4.0e-6), qv)
        return th, qv

    def static(self) -> Dict[str, np.ndarray]:
        cfg = self.cfg
        nz = cfg.nz
        return {
            "XLAT": self.lat, "XLONG": self.lon,
            "XLAT_U": self.lat_u, "XLONG_U": self.lon_u,
            "XLAT_V": self.lat_v, "XLONG_V": self.lon_v,
            "LU_INDEX": self.lu,
            "ZNU": self.znu, "ZNW": self.znw,
            "P_TOP": np.float64(cfg.p_top),
            "LANDMASK": (~self.water).astype(np.float64),
            "LAKEMASK": self.lake.astype(np.float64),
            "XLAND": np.where(self.water, 2.0, 1.0),
            "MAPFAC_M": self.mapfac_m, "MAPFAC_U": self.mapfac_u,
            "MAPFAC_V": self.mapfac_v,
            "F": self.coriolis, "HGT": self.hgt,
            "COSALPHA": self.cosalpha, "SINALPHA": self.sinalpha,
            "P00": np.float64(P00), "T00": np.float64(T00),
            "TLP": np.float64(TLP), "TISO": np.float64(TISO),
        }


# --------------------------------------------------------------------------
# File layout

_D3 = ("Time", "bottom_top", "south_north", "west_east")
_D2 = ("Time", "south_north", "west_east")
_MASS = "XLONG XLAT XTIME"

# name -> (dims, description, units, stagger, MemoryOrder, coordinates)
_VARS: Dict[str, Tuple[Tuple[str, ...], str, str, str, str, Optional[str]]] = {
    "XLAT": (_D2, "LATITUDE, SOUTH IS NEGATIVE", "degree_north", "", "XY ", "XLONG XLAT"),
    "XLONG": (_D2, "LONGITUDE, WEST IS NEGATIVE", "degree_east", "", "XY ", "XLONG XLAT"),
    "LU_INDEX": (_D2, "LAND USE CATEGORY", "", "", "XY ", _MASS),
    "ZNU": (("Time", "bottom_top"), "eta values on half (mass) levels", "", "", "Z  ", None),
    "ZNW": (("Time", "bottom_top_stag"), "eta values on full (w) levels", "", "Z", "Z  ", None),
    "U": (("Time", "bottom_top", "south_north", "west_east_stag"), "x-wind component",
          "m s-1", "X", "XYZ", "XLONG_U XLAT_U XTIME"),
    "V": (("Time", "bottom_top", "south_north_stag", "west_east"), "y-wind component",
          "m s-1", "Y", "XYZ", "XLONG_V XLAT_V XTIME"),
    "W": (("Time", "bottom_top_stag", "south_north", "west_east"), "z-wind component",
          "m s-1", "Z", "XYZ", _MASS),
    "PH": (("Time", "bottom_top_stag", "south_north", "west_east"),
           "perturbation geopotential", "m2 s-2", "Z", "XYZ", _MASS),
    "PHB": (("Time", "bottom_top_stag", "south_north", "west_east"),
            "base-state geopotential", "m2 s-2", "Z", "XYZ", _MASS),
    "T": (_D3, "perturbation potential temperature theta-t0", "K", "", "XYZ", _MASS),
    "XTIME": (("Time",), "minutes since {start}", "minutes since {start}", "", "0  ", None),
    "P_TOP": (("Time",), "PRESSURE TOP OF THE MODEL", "Pa", "", "0  ", None),
    "MU": (_D2, "perturbation dry air mass in column", "Pa", "", "XY ", _MASS),
    "MUB": (_D2, "base state dry air mass in column", "Pa", "", "XY ", _MASS),
    "P": (_D3, "perturbation pressure", "Pa", "", "XYZ", _MASS),
    "PB": (_D3, "BASE STATE PRESSURE", "Pa", "", "XYZ", _MASS),
    "Q2": (_D2, "QV at 2 M", "kg kg-1", "", "XY ", _MASS),
    "T2": (_D2, "TEMP at 2 M", "K", "", "XY ", _MASS),
    "PSFC": (_D2, "SFC PRESSURE", "Pa", "", "XY ", _MASS),
    "U10": (_D2, "U at 10 M", "m s-1", "", "XY ", _MASS),
    "V10": (_D2, "V at 10 M", "m s-1", "", "XY ", _MASS),
    "QVAPOR": (_D3, "Water vapor mixing ratio", "kg kg-1", "", "XYZ", _MASS),
    "QCLOUD": (_D3, "Cloud water mixing ratio", "kg kg-1", "", "XYZ", _MASS),
    "QRAIN": (_D3, "Rain water mixing ratio", "kg kg-1", "", "XYZ", _MASS),
    "QICE": (_D3, "Ice mixing ratio", "kg kg-1", "", "XYZ", _MASS),
    "QSNOW": (_D3, "Snow mixing ratio", "kg kg-1", "", "XYZ", _MASS),
    "QGRAUP": (_D3, "Graupel mixing ratio", "kg kg-1", "", "XYZ", _MASS),
    "LANDMASK": (_D2, "LAND MASK (1 FOR LAND, 0 FOR WATER)", "", "", "XY ", _MASS),
    "LAKEMASK": (_D2, "LAKE MASK (1 FOR LAKE, 0 FOR NON-LAKE)", "", "", "XY ", _MASS),
    "TSK": (_D2, "SURFACE SKIN TEMPERATURE", "K", "", "XY ", _MASS),
    "SST": (_D2, "SEA SURFACE TEMPERATURE", "K", "", "XY ", _MASS),
    "RAINC": (_D2, "ACCUMULATED TOTAL CUMULUS PRECIPITATION", "mm", "", "XY ", _MASS),
    "RAINNC": (_D2, "ACCUMULATED TOTAL GRID SCALE PRECIPITATION", "mm", "", "XY ", _MASS),
    "MAPFAC_M": (_D2, "Map scale factor on mass grid", "", "", "XY ", _MASS),
    "MAPFAC_U": (("Time", "south_north", "west_east_stag"), "Map scale factor on u-grid",
                 "", "X", "XY ", "XLONG_U XLAT_U XTIME"),
    "MAPFAC_V": (("Time", "south_north_stag", "west_east"), "Map scale factor on v-grid",
                 "", "Y", "XY ", "XLONG_V XLAT_V XTIME"),
    "F": (_D2, "Coriolis sine latitude term", "s-1", "", "XY ", _MASS),
    "HGT": (_D2, "Terrain Height", "m", "", "XY ", _MASS),
    "XLAND": (_D2, "LAND MASK (1 FOR LAND, 2 FOR WATER)", "", "", "XY ", _MASS),
    "COSALPHA": (_D2, "Local cosine of map rotation", "", "", "XY ", _MASS),
    "SINALPHA": (_D2, "Local sine of map rotation", "", "", "XY ", _MASS),
    "XLAT_U": (("Time", "south_north", "west_east_stag"), "LATITUDE, SOUTH IS NEGATIVE",
               "degree_north", "X", "XY ", "XLONG_U XLAT_U"),
    "XLONG_U": (("Time", "south_north", "west_east_stag"), "LONGITUDE, WEST IS NEGATIVE",
                "degree_east", "X", "XY ", "XLONG_U XLAT_U"),
    "XLAT_V": (("Time", "south_north_stag", "west_east"), "LATITUDE, SOUTH IS NEGATIVE",
               "degree_north", "Y", "XY ", "XLONG_V XLAT_V"),
    "XLONG_V": (("Time", "south_north_stag", "west_east"), "LONGITUDE, WEST IS NEGATIVE",
                "degree_east", "Y", "XY ", "XLONG_V XLAT_V"),
    "P00": (("Time",), "BASE STATE PRESSURE", "Pa", "", "0  ", None),
    "T00": (("Time",), "BASE STATE TEMPERATURE", "K", "", "0  ", None),
    "TLP": (("Time",), "BASE STATE LAPSE RATE", "", "", "0  ", None),
    "TISO": (("Time",), "TEMP AT WHICH THE BASE T TURNS CONST", "K", "", "0  ", None),
}


def variable_names(cfg: SyntheticConfig) -> List[str]:
    """Variables written, in file order (hydrometeors only as configured)."""
    skip = {"QCLOUD", "QRAIN", "QICE", "QSNOW", "QGRAUP"} - set(cfg.hydrometeors)
    return [n for n in _VARS if n not in skip]


def chunk_shape(shape: Sequence[int], itemsize: int = 4,
                max_bytes: int = 4 * 1024 * 1024) -> Tuple[int, ...]:
    """WRF-style chunks: 1 along Time, whole vertical, horizontal halved until small."""
    chunk = [1] + list(shape[1:])
    while len(chunk) >= 3 and int(np.prod(chunk)) * itemsize > max_bytes:
        ax = len(chunk) - 1 if chunk[-1] >= chunk[-2] else len(chunk) - 2
        if chunk[ax] == 1:
            break
        chunk[ax] = (chunk[ax] + 1) // 2
    return tuple(chunk)


def global_attributes(cfg: SyntheticConfig) -> Dict[str, object]:
    start = cfg.start
    d0 = _dt.datetime.strptime(start, "%Y-%m-%d_%H:%M:%S")
    i4, f4 = np.int32, np.float32
    return {
        "TITLE": " OUTPUT FROM WRF V4.5.2 MODEL",
        "START_DATE": start,
        "SIMULATION_START_DATE": start,
        "WEST-EAST_GRID_DIMENSION": i4(cfg.nx + 1),
        "SOUTH-NORTH_GRID_DIMENSION": i4(cfg.ny + 1),
        "BOTTOM-TOP_GRID_DIMENSION": i4(cfg.nz + 1),
        "DX": f4(cfg.dx),
        "DY": f4(cfg.dy_m),
        "AERCU_OPT": i4(0),
        "GRIDTYPE": "C",
        "DIFF_OPT": i4(1),
        "KM_OPT": i4(4),
        "DAMP_OPT": i4(3),
        "DAMPCOEF": f4(0.2),
        "MP_PHYSICS": i4(8),
        "RA_LW_PHYSICS": i4(4),
        "RA_SW_PHYSICS": i4(4),
        "SF_SFCLAY_PHYSICS": i4(1),
        "SF_SURFACE_PHYSICS": i4(2),
        "BL_PBL_PHYSICS": i4(1),
        "CU_PHYSICS": i4(0),
        "SF_LAKE_PHYSICS": i4(0),
        "HYPSOMETRIC_OPT": i4(2),
        "USE_THETA_M": i4(0),
        "DT": f4(18.0),
        "SIMULATION_INITIALIZATION_TYPE": "REAL-DATA CASE",
        "WEST-EAST_PATCH_START_UNSTAG": i4(1),
        "WEST-EAST_PATCH_END_UNSTAG": i4(cfg.nx),
        "WEST-EAST_PATCH_START_STAG": i4(1),
        "WEST-EAST_PATCH_END_STAG": i4(cfg.nx + 1),
        "SOUTH-NORTH_PATCH_START_UNSTAG": i4(1),
        "SOUTH-NORTH_PATCH_END_UNSTAG": i4(cfg.ny),
        "SOUTH-NORTH_PATCH_START_STAG": i4(1),
        "SOUTH-NORTH_PATCH_END_STAG": i4(cfg.ny + 1),
        "BOTTOM-TOP_PATCH_START_UNSTAG": i4(1),
        "BOTTOM-TOP_PATCH_END_UNSTAG": i4(cfg.nz),
        "BOTTOM-TOP_PATCH_START_STAG": i4(1),
        "BOTTOM-TOP_PATCH_END_STAG": i4(cfg.nz + 1),
        "GRID_ID": i4(1),
        "PARENT_ID": i4(0),
        "I_PARENT_START": i4(1),
        "J_PARENT_START": i4(1),
        "PARENT_GRID_RATIO": i4(1),
        "CEN_LAT": f4(cfg.cen_lat),
        "CEN_LON": f4(cfg.cen_lon),
        "TRUELAT1": f4(cfg.truelat1),
        "TRUELAT2": f4(cfg.truelat2),
        "MOAD_CEN_LAT": f4(cfg.cen_lat),
        "STAND_LON": f4(cfg.stand_lon),
        "POLE_LAT": f4(90.0),
        "POLE_LON": f4(0.0),
        "GMT": f4(d0.hour + d0.minute / 60.0),
        "JULYR": i4(d0.year),
        "JULDAY": i4(d0.timetuple().tm_yday),
        "MAP_PROJ": i4(1),
        "MAP_PROJ_CHAR": "Lambert Conformal",
        "MMINLU": "MODIFIED_IGBP_MODIS_NOAH",
        "NUM_LAND_CAT": i4(21),
        "ISWATER": i4(LU_WATER),
        "ISLAKE": i4(LU_LAKE),
        "ISICE": i4(15),
        "ISURBAN": i4(13),
        "ISOILWATER": i4(14),
        "HYBRID_OPT": i4(0),
        "ETAC": f4(0.0),
    }


class _Writer:
    """One open output file: defines the layout, then takes one time at a time."""

    def __init__(self, path: PathLike, fmt: str, cfg: SyntheticConfig,
                 deflate_level: int, shuffle: bool, max_chunk_bytes: int):
        import netCDF4

        if fmt not in FORMATS:
            raise ValueError(f"unknown format {fmt!r}; choose one of {sorted(FORMATS)}")
        self.path = Path(path)
        self.path.parent.mkdir(parents=True, exist_ok=True)
        self.ds = netCDF4.Dataset(str(self.path), "w", format=FORMATS[fmt])
        ds = self.ds
        ds.set_fill_off()
        dims = {
            "Time": None, "DateStrLen": 19,
            "west_east": cfg.nx, "south_north": cfg.ny, "bottom_top": cfg.nz,
            "bottom_top_stag": cfg.nz + 1, "west_east_stag": cfg.nx + 1,
            "south_north_stag": cfg.ny + 1,
        }
        for name, size in dims.items():
            ds.createDimension(name, size)
        sizes = {k: (cfg.nt if v is None else v) for k, v in dims.items()}
        nc4 = fmt == "nc4"

        def opts(dimnames: Sequence[str], itemsize: int) -> dict:
            if not nc4:
                return {}
            shape = [sizes[d] for d in dimnames]
            return dict(zlib=deflate_level > 0, complevel=max(deflate_level, 1),
                        shuffle=shuffle and deflate_level > 0,
                        chunksizes=chunk_shape(shape, itemsize, max_chunk_bytes))

        self.times = ds.createVariable("Times", "S1", ("Time", "DateStrLen"),
                                       **opts(("Time", "DateStrLen"), 1))
        self.vars = {}
        for name in variable_names(cfg):
            dimnames, desc, units, stagger, order, coords = _VARS[name]
            var = ds.createVariable(name, "f4", dimnames, **opts(dimnames, 4))
            var.setncattr("FieldType", np.int32(104))
            var.setncattr("MemoryOrder", order)
            var.setncattr("description", desc.format(start=cfg.start.replace("_", " ")))
            var.setncattr("units", units.format(start=cfg.start.replace("_", " ")))
            var.setncattr("stagger", stagger)
            if coords is not None:
                var.setncattr("coordinates", coords)
            self.vars[name] = var
        ds.setncatts(global_attributes(cfg))

    def write_time(self, t: int, stamp: str, fields: Mapping[str, np.ndarray]) -> None:
        self.times[t, :] = np.frombuffer(stamp.encode("ascii"), dtype="S1")
        for name, var in self.vars.items():
            var[t] = np.asarray(fields[name], dtype=np.float32)

    def close(self) -> None:
        self.ds.close()


def write_files(targets: Iterable[Tuple[PathLike, str]],
                config: Optional[SyntheticConfig] = None, *,
                deflate_level: int = 2, shuffle: bool = True,
                max_chunk_bytes: int = 4 * 1024 * 1024,
                **overrides) -> List[Path]:
    """Write the same synthetic data to several files, generating it once.

    targets: (path, format) pairs, format one of "classic", "cdf5", "nc4".
    overrides: SyntheticConfig fields (nx=..., nt=...) applied on top of config.
    """
    cfg = dataclasses.replace(config or SyntheticConfig(), **overrides)
    targets = list(targets)
    gen = SyntheticWrf(cfg)
    writers = [_Writer(p, f, cfg, deflate_level, shuffle, max_chunk_bytes)
               for p, f in targets]
    try:
        for t, stamp in enumerate(cfg.times()):
            fields = gen.fields(t)
            for w in writers:
                w.write_time(t, stamp, fields)
    finally:
        for w in writers:
            w.close()
    return [w.path for w in writers]


def write_synthetic_wrf(path: PathLike, fmt: str = "classic",
                        config: Optional[SyntheticConfig] = None, **kwargs) -> Path:
    """Write one synthetic WRF history file and return its path.

    kwargs: deflate_level, shuffle, max_chunk_bytes (NetCDF-4 only) and any
    SyntheticConfig field.
    """
    return write_files([(path, fmt)], config, **kwargs)[0]


def main(argv: Optional[Sequence[str]] = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("path", help="output file")
    ap.add_argument("--format", default="classic", choices=sorted(FORMATS),
                    help="classic (CDF-2, default), cdf5 or nc4 (NetCDF-4/HDF5)")
    defaults = SyntheticConfig()
    for f in dataclasses.fields(SyntheticConfig):
        if f.name == "ice":
            continue
        ftype = {"int": int, "float": float, "str": str}.get(str(f.type))
        if f.name == "dy":
            ftype = float
        ap.add_argument("--" + f.name.replace("_", "-"), dest=f.name, type=ftype,
                        default=getattr(defaults, f.name))
    ap.add_argument("--ice", action="store_true", help="also write QICE, QSNOW, QGRAUP")
    ap.add_argument("--deflate", type=int, default=2, help="NetCDF-4 deflate level (0 = off)")
    ap.add_argument("--no-shuffle", action="store_true", help="NetCDF-4: no shuffle filter")
    ap.add_argument("--max-chunk-mb", type=float, default=4.0,
                    help="NetCDF-4: largest chunk size in MiB")
    args = ap.parse_args(argv)
    cfg_kwargs = {f.name: getattr(args, f.name) for f in dataclasses.fields(SyntheticConfig)}
    try:
        cfg = SyntheticConfig(**cfg_kwargs)
    except ValueError as exc:
        ap.error(str(exc))
    t0 = time.perf_counter()
    path = write_synthetic_wrf(args.path, args.format, cfg, deflate_level=args.deflate,
                               shuffle=not args.no_shuffle,
                               max_chunk_bytes=int(args.max_chunk_mb * 1024 * 1024))
    size = path.stat().st_size
    print(f"wrote {path} ({args.format}, {cfg.nx}x{cfg.ny}x{cfg.nz}, {cfg.nt} times, "
          f"{size / 1e6:.1f} MB) in {time.perf_counter() - t0:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
