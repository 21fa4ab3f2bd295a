"""Model columns as the ECAPE rows see them, and the PyPI ecape-parcel package on them.

Shared by tests/test_ecape.py and bench/bench_ecape.py.
"""

import math
import warnings

import numpy as np

PARCELS = {"sb": "surface_based", "ml": "mixed_layer", "mu": "most_unstable"}


def dewpoint_k(p_pa, q, t_k):
    """Dewpoint (K) from pressure and humidity, capped at the temperature."""
    qp = max(q, 0.0)
    e = (p_pa / 100.0) * qp / (qp + 0.622)
    lg = math.log(max(e, 0.001))
    return min((243.5 * lg - 440.8) / (19.48 - lg) + 273.15, t_k)


class ColumnReader:
    """Reads the grids once; column(j, i) gives z, p, T, Td, u, v as the grid rows build them."""

    def __init__(self, w, f, t=0):
        g = lambda name: np.asarray(w.getvar(f, name, t))  # noqa: E731
        self.p, self.z, self.t, self.q = g("pres"), g("height_agl"), g("temp"), g("QVAPOR")
        self.uv, self.uv10 = g("uvmet"), g("uvmet10")
        self.psfc, self.t2, self.q2 = g("PSFC"), g("T2"), g("Q2")

    def column(self, j, i):
        rows = [(0.0, self.psfc[j, i], self.t2[j, i],
                 dewpoint_k(self.psfc[j, i], self.q2[j, i], self.t2[j, i]),
                 self.uv10[0, j, i], self.uv10[1, j, i])]
        for k in range(self.p.shape[0]):
            p, tk = self.p[k, j, i], self.t[k, j, i]
            rows.append((self.z[k, j, i], p, tk, dewpoint_k(p, self.q[k, j, i], tk),
                         self.uv[0, k, j, i], self.uv[1, k, j, i]))
        kept = []
        for r in rows:
            if not all(math.isfinite(x) for x in r):
                continue
            if kept and not (r[1] < kept[-1][1] and r[0] > kept[-1][0]):
                continue
            kept.append(r)
        return tuple(np.array(c, dtype=float) for c in zip(*kept))


def _tolerate_shallow_columns():
    """The package derives Bunkers motions even when it is given a storm motion and then
    ignores them; MetPy cannot for columns shallower than 6 km. Let that unused step
    yield NaN so such columns (the Katrina file's top is near 5.6 km) can be compared."""
    import metpy.calc as mpcalc
    from metpy.units import units

    real = mpcalc.bunkers_storm_motion
    if getattr(real, "_tolerant", False):
        return

    def tolerant(pressure, u, v, height):
        try:
            return real(pressure, u, v, height)
        except ValueError:
            nan = np.full(2, np.nan) * units("m/s")
            return nan, nan, nan

    tolerant._tolerant = True
    mpcalc.bunkers_storm_motion = tolerant


def peer_ecape(column, parcel, pseudo, storm=None):
    """(ECAPE, NCAPE, CAPE, CIN, LFC, EL) of ecape-parcel's entraining parcel; LFC and EL None when absent.

    storm: an explicit (u, v) storm motion instead of the Bunkers right mover."""
    warnings.filterwarnings("ignore")
    import metpy.calc as mpcalc
    from metpy.units import units
    from ecape_parcel.calc import calc_ecape_parcel, custom_cape_cin_lfc_el
    from ecape_parcel.ecape_calc import calc_ecape_ncape

    z, p, t, td, u, v = column
    Z, P, T, TD = z * units.m, p * units.Pa, t * units.K, td * units.K
    U, V = u * units("m/s"), v * units("m/s")
    kind = PARCELS[parcel]
    motion, su, sv = "right_moving", None, None
    if storm is not None:
        motion, su, sv = "user_defined", storm[0] * units("m/s"), storm[1] * units("m/s")
        _tolerate_shallow_columns()
    prof = calc_ecape_parcel(P, Z, T, TD, U, V, False, True, pseudo, kind, 100 * units.hPa, None,
                             motion, 0 * units.m, 1000 * units.m, storm_motion_u=su, storm_motion_v=sv)
    if prof[1][0] is None:  # no undilute CAPE: the package returns no parcel
        return (0.0, 0.0, 0.0, 0.0, None, None)
    q = mpcalc.specific_humidity_from_dewpoint(P, TD)
    cape, cin, lfc, el = custom_cape_cin_lfc_el(prof[1], prof[2], prof[3], prof[4], Z, T, q)
    ecape, ncape = calc_ecape_ncape(Z, P, T, q, U, V, kind, cape, 0 * units.m, 1000 * units.m,
                                    motion, lfc=lfc, el=el, u_sm=su, v_sm=sv)
    mag = lambda x, unit: None if x is None else float(x.to(unit).magnitude)  # noqa: E731
    return (mag(ecape, "J/kg"), mag(ncape, "J/kg"), mag(cape, "J/kg"), mag(cin, "J/kg"),
            mag(lfc, "m"), mag(el, "m"))
