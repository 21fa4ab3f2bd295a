"""ECAPE grid rows: options and their errors, strict mode, thread independence, and
agreement with the PyPI ecape-parcel package on model columns."""

import os
import shutil
import subprocess
import sys
from multiprocessing import Pool

import numpy as np
import pytest

import wrf._wrf as w

sys.path.insert(0, os.path.dirname(__file__))
from ecape_peer import ColumnReader, peer_ecape  # noqa: E402

LAKE_KM2 = 1000.0
ROWS = ("ecape", "ncape", "ecape_cape", "ecape_cin", "ecape_lfc", "ecape_el")


def six(f, **kw):
    return np.stack([np.asarray(w.getvar(f, name, 0, **kw)) for name in ROWS])


@pytest.fixture(scope="module")
def syn(synthetic_classic):
    return w.WrfFile(synthetic_classic)


CUSTOM = ('invalid parameter: ecape variables do not support custom parcel thermodynamics; '
          'use parcel_type="sb", "ml", or "mu"')
LAYER = ("invalid parameter: ecape variables do not support CAPE/SRH layer-bound options like "
         "top_m, bottom_m, depth_m, bottom_p, or top_p")
METHOD = ('invalid parameter: ecape variables do not use storm_motion_method; use storm_motion for an '
          'explicit vector or storm_motion_type="bunkers_rm"|"bunkers_lm"|"mean_wind"')


@pytest.mark.parametrize("kw, exc, msg", [
    (dict(parcel_pressure=850.0), RuntimeError, CUSTOM),
    (dict(parcel_dewpoint=10.0, top_m=3000.0), RuntimeError, CUSTOM),  # checked first
    (dict(parcel_type="user"), RuntimeError, CUSTOM),
    (dict(parcel_type=" User-Defined "), RuntimeError, CUSTOM),
    (dict(storm_motion_method="classic"), RuntimeError, METHOD),
    (dict(storm_motion_method="weighted", top_m=1000.0), RuntimeError, METHOD),
    (dict(top_m=3000.0), RuntimeError, LAYER),
    (dict(bottom_m=0.0), RuntimeError, LAYER),
    (dict(depth_m=500.0), RuntimeError, LAYER),
    (dict(bottom_p=1000.0), RuntimeError, LAYER),
    (dict(top_p=500.0), RuntimeError, LAYER),
    (dict(parcel_type="Bunkers--ML", top_p=1.0), RuntimeError, LAYER),
    (dict(parcel_type="mixed--layer"), RuntimeError,
     "invalid parameter: unsupported ECAPE parcel_type 'mixed--layer'; expected 'sb', 'ml', or 'mu'"),
    (dict(parcel_type=""), RuntimeError,
     "invalid parameter: unsupported ECAPE parcel_type ''; expected 'sb', 'ml', or 'mu'"),
    (dict(entrainment_rate=float("nan")), RuntimeError,
     "invalid parameter: entrainment_rate must be finite, got NaN"),
    (dict(entrainment_rate=float("-inf")), RuntimeError,
     "invalid parameter: entrainment_rate must be finite, got -inf"),
    (dict(storm_motion_type="bunkers"), ValueError,
     "storm_motion_type must be one of 'bunkers_rm', 'bunkers_lm', or 'mean_wind'"),
    (dict(entrainment_rate="fast"), TypeError, "getvar() argument 'entrainment_rate' must be float, not str"),
    (dict(ecape_strict=1), TypeError, "getvar() argument 'ecape_strict' must be bool, not int"),
])
def test_option_errors(syn, kw, exc, msg):
    for name in ("ecape", "ecape_el"):
        with pytest.raises(exc) as e:
            w.getvar(syn, name, 0, **kw)
        assert str(e.value) == msg


def test_rows_and_accepted_spellings(syn):
    base = six(syn)
    assert base.shape == (6, 40, 40)
    ecape, ncape, cape, cin, lfc, el = base
    assert (ecape > 0).mean() > 0.5 and np.all(np.isfinite(base))
    assert np.all(cin <= 0) and np.all(ncape >= 0)
    rising = cape > 0
    assert np.all(el[rising] > lfc[rising]) and np.all(lfc[~rising] == 0)
    # Case, blanks and hyphens do not matter; the undilute parcel has more CAPE.
    np.testing.assert_array_equal(six(syn, parcel_type=" Mixed-Layer "), six(syn, parcel_type="ml"))
    np.testing.assert_array_equal(six(syn, parcel_type="SB"), base)
    undilute = np.asarray(w.getvar(syn, "ecape_cape", 0, entrainment_rate=0.0))
    assert np.all(undilute >= cape) and np.any(undilute > cape)
    # Right, left, mean: three different motions and results.
    left = np.asarray(w.getvar(syn, "ecape", 0, storm_motion_type="left-moving"))
    mean = np.asarray(w.getvar(syn, "ecape", 0, storm_motion_type="MW"))
    assert not np.array_equal(left, ecape) and not np.array_equal(mean, ecape)


def test_explicit_storm_motion(syn):
    uniform = six(syn, storm_motion=(12.0, 3.0))
    # With a vector, a method is accepted and changes nothing.
    np.testing.assert_array_equal(six(syn, storm_motion=(12.0, 3.0), storm_motion_method="classic"), uniform)
    grid = np.stack([np.full((40, 40), 12.0), np.full((40, 40), 3.0)])
    np.testing.assert_array_equal(six(syn, storm_motion=grid), uniform)
    assert not np.array_equal(uniform, six(syn))
    # Per-column vectors are used column by column.
    grid[0, :, 20:] = -5.0
    mixed = np.asarray(w.getvar(syn, "ecape", 0, storm_motion=grid))
    np.testing.assert_array_equal(mixed[:, :20], uniform[0, :, :20])
    assert not np.array_equal(mixed[:, 20:], uniform[0, :, 20:])


def test_lake_interp_changes_only_lake_columns(syn):
    plain = np.asarray(w.getvar(syn, "ecape_cape", 0))
    lake = np.asarray(w.getvar(syn, "ecape_cape", 0, lake_interp=LAKE_KM2))
    moved = np.asarray(w.getvar(syn, "t2", 0)) != np.asarray(w.getvar(syn, "t2", 0, lake_interp=LAKE_KM2))
    assert moved.any()
    np.testing.assert_array_equal(lake[~moved], plain[~moved])
    assert not np.array_equal(lake[moved], plain[moved])


@pytest.fixture(scope="module")
def broken(synthetic_classic, tmp_path_factory):
    """The synthetic file with two columns that have no usable level at the first time."""
    netCDF4 = pytest.importorskip("netCDF4")
    path = tmp_path_factory.mktemp("ecape") / "broken.nc"
    shutil.copy(synthetic_classic, path)
    with netCDF4.Dataset(path, "a") as d:
        for j, i in ((3, 4), (30, 17)):
            d["T"][0, :, j, i] = np.nan
            d["T2"][0, j, i] = np.nan
    return str(path)


def test_strict_mode_counts_failed_columns(syn, broken):
    f = w.WrfFile(broken)
    silent = six(f)
    assert np.all(silent[:, 3, 4] == 0) and np.all(silent[:, 30, 17] == 0)
    good = np.ones((40, 40), bool)
    good[3, 4] = good[30, 17] = False
    np.testing.assert_array_equal(silent[:, good], six(syn)[:, good])
    for name in ("ecape", "ncape"):
        with pytest.raises(RuntimeError) as e:
            w.getvar(f, name, 0, ecape_strict=True)
        assert str(e.value) == ("computation error: ECAPE strict mode found 2 failed columns (2 insufficient-column, "
                                "0 solver-error); default mode silently zero-fills these columns")
    # Later times are whole.
    assert np.asarray(w.getvar(f, "ecape", 1, ecape_strict=True)).shape == (40, 40)


_THREAD_SCRIPT = """
import sys, numpy as np, wrf._wrf as w
f = w.WrfFile(sys.argv[1])
a = np.stack([np.asarray(w.getvar(f, n, 0, parcel_type=p)) for p in ("sb", "mu")
              for n in ("ecape", "ncape", "ecape_cape", "ecape_cin", "ecape_lfc", "ecape_el")])
sys.stdout.buffer.write(a.tobytes())
"""


def test_results_do_not_depend_on_thread_count(synthetic_classic):
    out = []
    for n in ("1", "2", "3"):
        env = dict(os.environ, OMP_NUM_THREADS=n)
        r = subprocess.run([sys.executable, "-c", _THREAD_SCRIPT, synthetic_classic], env=env,
                           capture_output=True, check=True)
        out.append(r.stdout)
    assert len(out[0]) == 12 * 40 * 40 * 8
    assert out[0] == out[1] == out[2]


# ---- the peer: ecape-parcel on the same columns ----

def _peer(case):
    return peer_ecape(*case)


@pytest.fixture(scope="module")
def shared_katrina():
    from pathlib import Path
    root = Path(os.environ.get("WRF_SHARED_DATA", Path(__file__).resolve().parent.parent.parent / "shared" / "data"))
    path = root / "wrfout_katrina_classic.nc"
    return str(path) if path.is_file() else None


@pytest.fixture(scope="module")
def dry_aloft(synthetic_classic, tmp_path_factory):
    """The synthetic file with 70 % of the vapour taken out between 2 and 7 km at the first
    time: entrained dry air gives every column NCAPE."""
    netCDF4 = pytest.importorskip("netCDF4")
    path = tmp_path_factory.mktemp("ecape") / "dry_aloft.nc"
    shutil.copy(synthetic_classic, path)
    with netCDF4.Dataset(path, "a") as d:
        zs = (d["PH"][0] + d["PHB"][0]) / 9.81
        z = 0.5 * (zs[1:] + zs[:-1]) - d["HGT"][0]
        q = d["QVAPOR"][0]
        q[(z > 2000) & (z < 7000)] *= 0.3
        d["QVAPOR"][0] = q
    return str(path)


@pytest.fixture(scope="module")
def peer_cases(dry_aloft, shared_katrina):
    """(label, ours, peer) for surface-based, mixed-layer and most-unstable parcels, pseudoadiabatic and
    not: on the dried synthetic file (Bunkers right mover) at its largest mixed-layer CAPE, and on the
    Katrina file (its top is near 5.6 km, too shallow for a 0-6 km Bunkers motion: an explicit vector)
    at its largest mixed-layer NCAPE."""
    pytest.importorskip("ecape_parcel")
    pytest.importorskip("metpy")
    # The synthetic columns reach 20 km (about a minute of the package's time on a busy
    # machine), Katrina's 5.6 km: most combinations go to Katrina. The synthetic most-unstable
    # parcel starts above the ground.
    sources = [("synthetic", dry_aloft, None, "ecape_cape", ((False, "ml"), (True, "mu")))]
    if shared_katrina is not None:
        sources.append(("katrina", shared_katrina, (8.0, 4.0), "ncape",
                        ((True, "sb"), (False, "sb"), (True, "ml"), (False, "mu"))))
    labels, ours, work = [], [], []
    for tag, path, storm, pick, combos in sources:
        f = w.WrfFile(path)
        kw = {} if storm is None else {"storm_motion": storm}
        score = np.asarray(w.getvar(f, pick, 0, parcel_type="ml", **kw))
        j, i = np.unravel_index(np.argmax(score), score.shape)
        column = ColumnReader(w, f).column(j, i)
        for pseudo, parcel in combos:
            labels.append(f"{tag}[{j},{i}] {parcel} pseudo={pseudo}")
            ours.append(tuple(float(np.asarray(w.getvar(f, n, 0, parcel_type=parcel, pseudoadiabatic=pseudo,
                                                        **kw))[j, i]) for n in ROWS))
            work.append((column, parcel, pseudo, storm))
    # ecape-parcel takes seconds to tens of seconds a column: two at a time.
    with Pool(2) as pool:
        peer = pool.map(_peer, work)
    for label, a, b in zip(labels, ours, peer):
        print(label, "ours", np.round(a, 3).tolist(), "peer", np.round(np.array(b, dtype=float), 3).tolist())
    return list(zip(labels, ours, peer))


def test_agrees_with_ecape_parcel(peer_cases):
    # Both lift in the same 20 m steps from the same start; they differ in the order of
    # floating-point operations (the package works through pint quantities and MetPy's
    # helpers), in the environment humidity (MetPy's saturation formula against our
    # constants) and in NCAPE (the package's own saturation and sums; not traced further).
    # Measured on these columns: LFC and EL identical, CAPE within 0.13 J/kg, ECAPE within
    # 0.03 J/kg, CIN within 0.005 J/kg, NCAPE within 1.9 J/kg (0.17 %). The bounds are a few
    # times that (0.1 % of CAPE and ECAPE, 0.5 % of NCAPE), LFC and EL one step.
    for label, ours, peer in peer_cases:
        ecape, ncape, cape, cin, lfc, el = ours
        p_ecape, p_ncape, p_cape, p_cin, p_lfc, p_el = peer
        assert cape > 0, label
        assert cape == pytest.approx(p_cape, rel=0.001, abs=1.0), label
        assert cin == pytest.approx(p_cin, rel=0.01, abs=0.05), label
        assert ecape == pytest.approx(p_ecape, rel=0.001, abs=1.0), label
        assert ncape == pytest.approx(p_ncape, rel=0.005, abs=2.0), label
        assert el == pytest.approx(p_el, abs=20.0), label
        assert lfc == pytest.approx(p_lfc, abs=20.0), label
