"""Interleaved timing of our code against a peer: ABAB... rounds, median ratio with its spread.

A shared VM is never quiet, so a single best run says little.  `compare` runs
the two callables alternately until the ratio's spread settles or the time
budget ends, and reports the median ratio (peer time / our time, so > 1 means
we are faster) with its min-max, plus the load average before and after.

    from interleave import compare, report
    r = compare(lambda: ours(), lambda: peer(), budget_s=60)
    print(report("sbcape", r))

Each callable may return None (its wall time is measured here) or a float:
the seconds of the work it timed itself (for peers run in a subprocess, whose
start-up is not part of the work).  Every benchmark takes `--busy` and
`--budget` (`add_args`) and wraps its run in `maybe_busy(args)`, which with
`--busy` keeps one core spinning, as users' machines do.
"""

from __future__ import annotations

import argparse
import contextlib
import multiprocessing as mp
import os
import statistics
import time


def _timed(fn):
    t0 = time.perf_counter()
    r = fn()
    dt = time.perf_counter() - t0
    return float(r) if isinstance(r, (int, float)) and not isinstance(r, bool) else dt


def _spread(xs) -> float:
    """Relative spread of the middle half (interquartile range / median)."""
    if len(xs) < 4:
        return max(xs) / min(xs) - 1.0 if min(xs) > 0 else float("inf")
    q = statistics.quantiles(xs, n=4)
    med = statistics.median(xs)
    return (q[2] - q[0]) / med if med > 0 else float("inf")


def compare(ours, peer, budget_s: float = 60.0, min_rounds: int = 3, max_rounds: int = 15,
            settle: float = 0.05) -> dict:
    """Alternate ours/peer until the ratio settles, max_rounds pass, or the budget ends.

    Settled: after min_rounds, the median ratio moved by at most `settle` (relative) in the
    last round and the middle half of the ratios lies within 4 * settle of it.
    """
    load0 = os.getloadavg()
    t_start = time.perf_counter()
    ours_t, peer_t, ratios = [], [], []
    prev_median = None
    settled = False
    for k in range(max_rounds):
        a = _timed(ours)
        b = _timed(peer)
        ours_t.append(a)
        peer_t.append(b)
        ratios.append(b / a if a > 0 else float("inf"))
        med = statistics.median(ratios)
        if k + 1 >= min_rounds:
            if (prev_median is not None and abs(med - prev_median) <= settle * prev_median
                    and _spread(ratios) <= 4 * settle):
                settled = True
                break
            if time.perf_counter() - t_start > budget_s:
                break
        prev_median = med
    return {
        "ours": ours_t, "peer": peer_t, "ratios": ratios,
        "median_ratio": statistics.median(ratios),
        "min_ratio": min(ratios), "max_ratio": max(ratios),
        "ours_median": statistics.median(ours_t), "peer_median": statistics.median(peer_t),
        "load_before": load0, "load_after": os.getloadavg(), "settled": settled,
    }


def report(label: str, r: dict) -> str:
    return (f"{label}: ours {r['ours_median'] * 1e3:.2f} ms, peer {r['peer_median'] * 1e3:.2f} ms, "
            f"ratio median {r['median_ratio']:.2f}x (min {r['min_ratio']:.2f}, max {r['max_ratio']:.2f}, "
            f"{len(r['ratios'])} rounds{'' if r.get('settled', True) else ', unsettled'}); load {r['load_before'][0]:.2f} -> {r['load_after'][0]:.2f}")


def _spin(stop):
    while not stop.is_set():
        pass


@contextlib.contextmanager
def busy_core():
    """Keep one core busy with a spinning process for the duration (how users really run us)."""
    stop = mp.Event()
    p = mp.Process(target=_spin, args=(stop,), daemon=True)
    p.start()
    try:
        yield
    finally:
        stop.set()
        p.join(timeout=5)
        if p.is_alive():
            p.terminate()


def add_args(ap: argparse.ArgumentParser, budget: float = 60.0) -> argparse.ArgumentParser:
    """The options every benchmark shares: --busy and --budget (seconds per comparison)."""
    ap.add_argument("--busy", action="store_true", help="keep one core busy with a spinning process meanwhile")
    ap.add_argument("--budget", type=float, default=budget, help="time budget of each comparison, seconds")
    return ap


def maybe_busy(args):
    """busy_core() when the command line asked for --busy, else nothing."""
    return busy_core() if getattr(args, "busy", False) else contextlib.nullcontext()


def banner(args) -> str:
    return ("one core kept busy (--busy)" if getattr(args, "busy", False) else "no extra load") + \
        f", load average {os.getloadavg()[0]:.2f}, {os.cpu_count()} CPUs, " \
        f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}"
