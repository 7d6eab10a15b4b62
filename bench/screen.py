"""Screening many factors: tessel.batch.screen on a local Dask cluster against a Python loop of one-call analyses.

    python bench/screen.py [--dates 2500] [--instruments 4000] [--factors 100] [--loop 3] [--scaling 20]

Factors: window and neutralization variants of ten base factors (five windows x none/industry for 100). The
loop runs ``tessel.notebook.factor_analysis`` on the first ``--loop`` factors and is extrapolated to all of
them (each call reads its inputs again: that is what the screen saves). The 1- and 2-worker screens of
``--scaling`` factors give the worker speed-up; each factor's task time on its worker is the cost of one more
factor. Peak memory per worker is the resident-set high-water mark of the worker processes. Everything runs on
the bench market store's first ``--dates`` x ``--instruments`` (the analysis window starts after 60 dates of
look-back and ends 25 dates before the store's end).
"""

from __future__ import annotations

import argparse
import os
import resource
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE))

import _harness  # noqa: E402

BASES = {
    "rev": "-(Factor('close') / REF(Factor('close'), {w}) - 1)",
    "mom": "Factor('close') / REF(Factor('close'), {w}) - 1",
    "vol": "STD(Factor('close') / REF(Factor('close'), 1) - 1, {w})",
    "gap": "Factor('close') / MA(Factor('close'), {w}) - 1",
    "hl": "MA(Factor('high') / Factor('low') - 1, {w})",
    "turn": "MA(Factor('volume'), {w}) / MA(Factor('volume'), 60)",
    "amt": "-MA(Factor('total_turnover'), {w})",
    "tsr": "TS_RANK(Factor('close'), {w})",
    "pv": "CORR(Factor('close'), Factor('volume'), {w})",
    "max": "TS_MAX(Factor('close') / REF(Factor('close'), 1) - 1, {w})",
}
WINDOWS = (5, 10, 20, 40, 60)
NEUTRALIZATIONS = ("none", "industry")
PERIODS = [1, 5, 20]


def factors(n):
    out = {}
    for neutralization in NEUTRALIZATIONS:
        for w in WINDOWS:
            for base, text in BASES.items():
                out[f"{base}{w}_{neutralization}"] = (text.format(w=w), {"neutralization": neutralization})
    if n > len(out):
        raise SystemExit(f"--factors: at most {len(out)}")
    # Spread the first n over every base, window and neutralization.
    names = list(out)
    order = [names[i] for i in np.argsort([i % len(BASES) * 1000 + i for i in range(len(names))], kind="stable")]
    chosen = sorted(order[:n], key=names.index) if n < len(out) else names
    return {k: out[k] for k in chosen}


def _window(args):
    import vantix

    dates = vantix.get_trading_dates("2000-01-01", "2100-01-01")[:args.dates]
    return dates[60].strftime("%Y-%m-%d"), dates[-25].strftime("%Y-%m-%d")


def _peak_rss(client):
    def peak():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

    return max(client.run(peak).values())


def _screen(selection, start, end, n_workers, args):
    import distributed

    from tessel.batch import screen
    from tessel.batch._screen import LOCAL_CLUSTER

    with distributed.LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                                  **LOCAL_CLUSTER) as cluster, distributed.Client(cluster) as client:
        # As screen() sets up its own local cluster: cores / workers kernel threads each. Worker start-up and
        # imports are left out of the timing.
        threads = max(1, (os.cpu_count() or 1) // n_workers)
        client.run(_set_threads, threads)
        t0 = time.perf_counter()
        result = screen(selection, start, end, period=PERIODS, client=client, progress=False)
        seconds = time.perf_counter() - t0
        return result, seconds, _peak_rss(client), threads


def _set_threads(n):
    from tessel import _core

    _core.set_num_threads(n)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dates", type=int, default=_harness.STORE_DATES)
    parser.add_argument("--instruments", type=int, default=_harness.STORE_STOCKS)
    parser.add_argument("--factors", type=int, default=100)
    parser.add_argument("--loop", type=int, default=3, help="one-call analyses timed (then extrapolated)")
    parser.add_argument("--scaling", type=int, default=20, help="factors of the 1- vs 2-worker screens")
    args = parser.parse_args()

    import vantix
    from tessel.cli import parse_expression

    _harness.store_path()
    if args.instruments < _harness.STORE_STOCKS or args.dates < _harness.STORE_DATES:
        raise SystemExit("this benchmark reads the whole bench store (its universe is every listed stock); "
                         "use a smaller store through VANTIX_STORE for a smaller run")
    start, end = _window(args)
    panel = np.random.default_rng(0).standard_normal((args.dates, args.instruments))
    copy = min(_time(lambda: np.array(panel, copy=True)) for _ in range(5))
    print(f"store: {vantix.store_path()}; window {start} ~ {end}; periods {PERIODS}; cores {os.cpu_count()}")
    print(f"one copy of a {args.dates} x {args.instruments} float64 panel: {copy * 1e3:.1f} ms")
    selection = factors(args.factors)

    result, t2, peak2, threads = _screen(selection, start, end, 2, args)
    assert not len(result.errors), result.errors
    per_factor = result.seconds
    print(f"screen, {len(selection)} factors, 2 workers x {threads} thread(s): {t2:.1f} s "
          f"(inputs {result.timings['inputs']:.1f} s, factors {result.timings['factors']:.1f} s); "
          f"peak memory per worker {_harness.mb(peak2)}")
    print(f"one more factor on one worker: median {per_factor.median():.2f} s, mean {per_factor.mean():.2f} s "
          f"(IC decay and industry IC off)")

    from tessel.notebook import factor_analysis

    loop_names = list(selection)[:args.loop]
    t0 = time.perf_counter()
    for name in loop_names:
        text, options = selection[name]
        factor_analysis(parse_expression(text), PERIODS, start_date=start, end_date=end, **options)
    loop_each = (time.perf_counter() - t0) / len(loop_names)
    loop_all = loop_each * len(selection)
    print(f"loop of factor_analysis: {loop_each:.1f} s per factor, {loop_all:.0f} s for {len(selection)} "
          f"(extrapolated from {len(loop_names)}); screen speed-up {loop_all / t2:.1f}x")

    few = dict(list(selection.items())[:args.scaling])
    r1, t1, peak1, _ = _screen(few, start, end, 1, args)
    r2, t2s, _, _ = _screen(few, start, end, 2, args)
    print(f"{len(few)} factors: 1 worker {t1:.1f} s (factors {r1.timings['factors']:.1f} s), 2 workers {t2s:.1f} s "
          f"(factors {r2.timings['factors']:.1f} s): {t1 / t2s:.2f}x whole, "
          f"{r1.timings['factors'] / r2.timings['factors']:.2f}x factor phase; 1-worker peak {_harness.mb(peak1)}")
    print(f"load average at the end: {os.getloadavg()}")


def _time(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


if __name__ == "__main__":
    main()
