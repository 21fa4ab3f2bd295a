"""Small soundings for the sounding-analysis tests: pressure (hPa), height (m
MSL), temperature and dewpoint (C), wind direction (deg) and speed (kt)."""

import math

import numpy as np

MISSING = -9999.0


def _heights(p, t, td, z0):
    """Hypsometric heights from virtual temperatures, so the fixtures stay consistent."""
    z = [z0]
    for i in range(1, len(p)):
        tv = []
        for k in (i - 1, i):
            e = 6.112 * math.exp(17.67 * td[k] / (td[k] + 243.5))
            w = 0.622 * e / (p[k] - e)
            tv.append((t[k] + 273.15) * (1 + w / 0.622) / (1 + w))
        z.append(z[-1] + 287.04 * 0.5 * (tv[0] + tv[1]) / 9.80665 * math.log(p[i - 1] / p[i]))
    return [round(x, 1) for x in z]


def _sounding(p, t, td, wd, ws, z0):
    return {"pres": np.array(p, float), "hght": np.array(_heights(p, t, td, z0)), "tmpc": np.array(t, float),
            "dwpc": np.array(td, float), "wdir": np.array(wd, float), "wspd": np.array(ws, float)}


# A textbook warm-sector supercell sounding: moist boundary layer, steep lapse
# rates aloft, veering and strengthening winds.
SUPERCELL = {
    "pres": np.array([1000, 975, 950, 925, 900, 850, 800, 750, 700, 650, 600, 550, 500, 450, 400, 350, 300, 250,
                      200, 150, 100], float),
    "hght": np.array([100, 330, 560, 800, 1040, 1530, 2040, 2570, 3130, 3720, 4350, 5020, 5750, 6540, 7410, 8370,
                      9460, 10730, 12250, 14150, 16800], float),
    "tmpc": np.array([30, 27.5, 25, 23, 21, 17.5, 14, 10.5, 7, 3, -1, -5.5, -10.5, -16, -22.5, -30, -38, -47, -55,
                      -60, -65], float),
    "dwpc": np.array([22, 21, 20, 19, 17, 13, 8, 2, -3, -10, -15, -20, -25, -30, -35, -40, -48, -55, -65, -75, -85],
                     float),
    "wdir": np.array([160, 170, 180, 190, 200, 210, 220, 230, 235, 240, 245, 250, 250, 255, 255, 260, 260, 260, 265,
                      270, 270], float),
    "wspd": np.array([10, 15, 20, 25, 28, 30, 32, 35, 38, 40, 45, 50, 55, 60, 65, 70, 75, 80, 75, 60, 50], float),
}

# A dry, cold winter sounding over elevated ground with a low inversion: no
# positive area for any parcel.
WINTER = _sounding(
    p=[980, 950, 925, 900, 850, 800, 750, 700, 650, 600, 550, 500, 450, 400, 350, 300, 250, 200, 150, 100],
    t=[-8, -6, -4, -5, -8, -11, -14, -17, -21, -25, -29, -33, -38, -44, -50, -55, -56, -56, -57, -60],
    td=[-15, -16, -18, -22, -25, -28, -30, -32, -35, -38, -40, -44, -48, -52, -58, -63, -68, -72, -78, -85],
    wd=[280, 285, 290, 290, 295, 295, 300, 300, 300, 295, 295, 290, 290, 285, 285, 280, 280, 280, 275, 275],
    ws=[12, 18, 22, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 80, 90, 100, 110, 100, 80, 60],
    z0=300.0)

# A saturated tropical column: T = Td up to 500 hPa, close to the moist
# adiabat, a cold tropopause near 100 hPa; weak easterlies.
TROPICAL = _sounding(
    p=[1010, 1000, 950, 900, 850, 800, 750, 700, 650, 600, 550, 500, 450, 400, 350, 300, 250, 200, 150, 100],
    t=[27, 26.3, 23.8, 21.2, 18.5, 15.7, 12.7, 9.4, 5.9, 2.0, -2.3, -7.1, -12.6, -18.9, -26.2, -34.8, -45, -55,
       -66, -76],
    td=[27, 26.3, 23.8, 21.2, 18.5, 15.7, 12.7, 9.4, 5.9, 2.0, -2.3, -7.1, -15, -22, -31, -41, -53, -64, -76, -86],
    wd=[90, 95, 100, 100, 105, 110, 110, 115, 120, 120, 125, 130, 130, 135, 140, 140, 145, 150, 150, 150],
    ws=[8, 10, 12, 14, 15, 15, 16, 16, 17, 18, 18, 20, 22, 24, 26, 28, 30, 30, 28, 25],
    z0=10.0)


def _with_missing():
    s = {k: v.copy() for k, v in SUPERCELL.items()}
    s["tmpc"][[6, 14]] = MISSING  # 800 and 400 hPa
    s["dwpc"][[6, 14]] = MISSING
    s["dwpc"][16:] = MISSING  # no moisture above 300 hPa
    s["wdir"][[3, 9]] = MISSING
    s["wspd"][[3, 9, 17]] = MISSING
    return s


# The supercell sounding as an old radiosonde reports it: missing levels and
# no dewpoints above 300 hPa.
MISSING_LEVELS = _with_missing()

SOUNDINGS = {"supercell": SUPERCELL, "winter": WINTER, "tropical": TROPICAL, "missing_levels": MISSING_LEVELS}


def uv(s):
    """(u, v) in knots with MISSING where the wind is missing."""
    wd, ws = s["wdir"], s["wspd"]
    bad = (wd == MISSING) | (ws == MISSING)
    rad = np.radians(wd)
    u = np.where(bad, MISSING, -ws * np.sin(rad))
    v = np.where(bad, MISSING, -ws * np.cos(rad))
    return u, v
