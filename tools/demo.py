#!/usr/bin/env python3
"""The main job: make a synthetic WRF file, open it natively and show what it holds.

    python3 tools/demo.py --out out

Writes out/wrfout_demo_classic.nc and out/wrfout_demo_nc4.nc, prints a summary
of the classic file through wrf._wrf, a few computed fields, and renders three
sounding PNGs of the convective environment (a grid point, a latitude/longitude and
a box), printing where it wrote them.  Steps whose entry points this
build does not have yet are reported and skipped, never fatal.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import make_synthetic_wrf as syn  # noqa: E402

# Raw model variables every later step relies on.
KEY_VARS = ["P", "PB", "PH", "PHB", "T", "QVAPOR", "QCLOUD", "QRAIN", "U", "V", "W",
            "T2", "Q2", "PSFC", "U10", "V10", "HGT", "XLAT", "XLONG", "COSALPHA",
            "SINALPHA", "LU_INDEX", "MAPFAC_M", "F", "TSK", "ZNU", "ZNW"]
GLOBAL_ATTRS = ["DX", "DY", "CEN_LAT", "CEN_LON", "TRUELAT1", "TRUELAT2", "STAND_LON",
                "MAP_PROJ"]
# Computed fields shown when this build offers them: (name, keyword options).
FIELDS = [
    ("slp", {}), ("td2", {}), ("rh2m", {}),
    ("sbcape", {}), ("mlcape", {}), ("mucape", {}), ("sbcin", {}), ("lcl", {}),
    ("srh1", {}), ("srh3", {}), ("shear_0_6km", {}), ("stp", {}), ("scp", {}),
    ("maxdbz", {}), ("ctt", {}), ("uhel", {}), ("pw", {}),
    ("t2", {"lake_interp": 50.0}),
]


def write_inputs(out: Path, cfg: syn.SyntheticConfig) -> dict:
    t0 = time.perf_counter()
    classic, nc4 = syn.write_files([(out / "wrfout_demo_classic.nc", "classic"),
                                    (out / "wrfout_demo_nc4.nc", "nc4")], cfg)
    dt = time.perf_counter() - t0
    for p in (classic, nc4):
        print(f"  wrote {p} ({p.stat().st_size / 1e6:.1f} MB)")
    print(f"  {cfg.nx} x {cfg.ny} columns, {cfg.nz} levels, {cfg.nt} times, "
          f"dx = {cfg.dx:g} m, in {dt:.2f} s")
    return {"classic": classic, "nc4": nc4}


def summarize(w, f) -> None:
    print(f"  {f!r}")
    print(f"  grid: nx={f.nx} ny={f.ny} nz={f.nz} nt={f.nt}, dx={f.dx:g} m, dy={f.dy:g} m")
    times = f.times()
    print(f"  times: {times[0]} .. {times[-1]} ({len(times)})")
    missing = [v for v in KEY_VARS if not f._has_var(v)]
    print(f"  key variables: {len(KEY_VARS) - len(missing)}/{len(KEY_VARS)} present"
          + (f", missing {missing}" if missing else ""))
    attrs = []
    for name in GLOBAL_ATTRS:
        try:
            attrs.append(f"{name}={f._global_attr_f64(name):g}")
        except KeyError as exc:
            attrs.append(f"{name}=<{exc}>")
    print("  " + ", ".join(attrs))


def _stats(a: np.ndarray) -> str:
    if not np.isfinite(a).any():
        return "all NaN"
    return f"min {np.nanmin(a):9.2f}  mean {np.nanmean(a):9.2f}  max {np.nanmax(a):9.2f}"


def show_fields(w, f, timeidx: int) -> None:
    if not hasattr(w, "getvar"):
        print("  getvar is not in this build; skipped")
        return
    qv = w.getvar(f, "QVAPOR", timeidx)
    print(f"  {'QVAPOR':<14} {str(qv.shape):<16} {_stats(qv * 1000.0)}  g/kg (raw)")
    for name, opts in FIELDS:
        label = name + ("*" if opts else "")
        try:
            a = w.getvar(f, name, timeidx, **opts)
        except (RuntimeError, ValueError, TypeError) as exc:
            print(f"  {label:<14} not available: {exc}")
            continue
        print(f"  {label:<14} {str(a.shape):<16} {_stats(a)}")
    if any(opts for _, opts in FIELDS):
        print("  * with lake correction (lake_interp=50 km2)")


def render_sounding(w, f, out: Path, timeidx: int) -> None:
    if not hasattr(w, "render_sounding_ij"):
        print("  render_sounding_ij is not in this build; skipped")
        return
    lat, lon = f.getvar("XLAT", timeidx), f.getvar("XLONG", timeidx)
    # A column in the undisturbed warm sector, south-east of the storm; the storm itself by
    # latitude/longitude; and a half-degree box around it, as a mean profile.
    i, j = int(0.6 * f.nx), int(0.3 * f.ny)
    cj, ci = f.ny // 2, f.nx // 2
    clat, clon = float(lat[cj, ci]), float(lon[cj, ci])
    jobs = [
        ("sounding_point.png", f"grid point i={i}, j={j}",
         lambda png: w.render_sounding_ij(f, png, i, j, timeidx=timeidx)),
        ("sounding_latlon.png", f"nearest column to {clat:.3f}, {clon:.3f}",
         lambda png: w.render_sounding_latlon(f, png, clat, clon, timeidx=timeidx)),
        ("sounding_box.png", f"mean over {clat - 0.25:.2f}..{clat + 0.25:.2f} N, {clon - 0.25:.2f}..{clon + 0.25:.2f} E",
         lambda png: w.render_sounding_box(f, png, clat - 0.25, clon - 0.25, clat + 0.25, clon + 0.25,
                                           method="mean", timeidx=timeidx)),
    ]
    for name, what, job in jobs:
        png = out / name
        try:
            t0 = time.perf_counter()
            job(str(png))
            print(f"  wrote {png.resolve()} ({what}) in {time.perf_counter() - t0:.2f} s")
        except (RuntimeError, ValueError) as exc:
            print(f"  {name} not rendered: {exc}")
    if hasattr(w, "sounding_parameters_ij"):
        p = w.sounding_parameters_ij(f, i, j, timeidx=timeidx)
        sb, e = p["sb_parcel"], p["ecape_sb"]
        print(f"  point numbers: SB CAPE {sb['cape']:.0f} J/kg, SB ECAPE {e['ecape']:.0f} J/kg, "
              f"0-3 km SRH {p['srh_0_3km']:.0f} m2/s2, STP {p['stp_fixed']:.1f}, winds {p['metadata']['winds']}")


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="Synthetic WRF demo of the native module")
    ap.add_argument("--out", default="out", help="output directory")
    ap.add_argument("--nx", type=int, default=60)
    ap.add_argument("--ny", type=int, default=60)
    ap.add_argument("--nz", type=int, default=40)
    ap.add_argument("--nt", type=int, default=3)
    ap.add_argument("--time", type=int, default=1, help="time index for computed fields")
    args = ap.parse_args(argv)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    cfg = syn.SyntheticConfig(nx=args.nx, ny=args.ny, nz=args.nz, nt=args.nt)
    timeidx = min(max(args.time, 0), cfg.nt - 1)

    print("Synthetic WRF history files")
    paths = write_inputs(out, cfg)

    try:
        import wrf._wrf as w
    except ImportError as exc:
        print(f"wrf._wrf is not installed ({exc}); run `make build` first")
        return 1

    print("Native reader (classic file)")
    f = w.WrfFile(str(paths["classic"]))
    summarize(w, f)
    try:
        w.WrfFile(str(paths["nc4"]))
        print(f"  NetCDF-4 copy opens as well: {paths['nc4'].name}")
    except OSError as exc:
        print(f"  NetCDF-4 copy not readable by this build: {exc}")

    print(f"Computed fields at {f.times()[timeidx]}")
    show_fields(w, f, timeidx)

    print("Sounding")
    render_sounding(w, f, out, timeidx)

    print("wrfnative: the two copies as one list of files (their times repeat), as xarray")
    show_series([str(paths["classic"]), str(paths["nc4"])])
    return 0


def show_series(paths: list) -> None:
    try:
        import wrfnative as wn

        slp = wn.getvar(paths, "slp", timeidx=wn.ALL_TIMES)
    except ImportError as exc:
        print(f"  skipped: {exc}")
        return
    dims = ", ".join(f"{d}: {n}" for d, n in zip(slp.dims, slp.shape))
    print(f"  slp ({dims}), {slp.attrs.get('units')}, {slp.attrs.get('projection')}")
    print(f"  Time {str(slp['Time'].values[0])[:19]} .. {str(slp['Time'].values[-1])[:19]}, "
          f"XLAT {float(slp['XLAT'].min()):.2f} .. {float(slp['XLAT'].max()):.2f}")


if __name__ == "__main__":
    sys.exit(main())
