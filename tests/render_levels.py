"""Level arrays of the renderer tests: the supercell of tests/cpp/skewt_render_fixtures.hpp."""

import math

PRES = [965, 950, 925, 900, 850, 800, 750, 700, 650, 600, 550, 500, 450, 400, 350, 300, 250, 200, 150, 100]
HGHT = [345, 480, 705, 935, 1420, 1940, 2490, 3080, 3710, 4380, 5100, 5880, 6730, 7660, 8690, 9850, 11170, 12720,
        14650, 17300]
TMPC = [29.0, 26.5, 24.0, 22.0, 19.5, 15.5, 11.5, 7.5, 3.2, -1.0, -6.0, -11.5, -17.5, -24.5, -32.5, -41.5, -51.0,
        -58.0, -62.0, -68.0]
DWPC = [20.0, 19.5, 18.5, 17.5, 13.5, 6.5, 0.5, -4.5, -8.0, -13.0, -19.0, -25.0, -30.0, -35.0, -42.0, -51.0, -61.0,
        -68.0, -73.0, -80.0]
WDIR = [150, 160, 170, 185, 200, 215, 225, 230, 235, 240, 245, 250, 250, 255, 255, 260, 260, 265, 265, 270]
WSPD = [15, 22, 28, 32, 35, 38, 40, 42, 45, 48, 52, 56, 62, 68, 75, 82, 90, 78, 60, 40]


def supercell():
    """(pres_hpa, hght_m, tmpc, dwpc, u_kt, v_kt) as lists."""
    u = [-s * math.sin(math.radians(d)) for d, s in zip(WDIR, WSPD)]
    v = [-s * math.cos(math.radians(d)) for d, s in zip(WDIR, WSPD)]
    return list(PRES), list(HGHT), list(TMPC), list(DWPC), u, v
