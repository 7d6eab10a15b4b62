"""Screening many factors: tessel.batch.screen on a local Dask cluster against a Python loop of one-call analyses.

    python bench/screen.py [--factors 100] [--loop 3] [--no-threads]

Factors: window and neutralization variants of ten base factors (five windows x none/industry for 100), on the
bench market store (2500 dates x 4000 instruments; the analysis window starts after 60 dates of look-back and
ends 25 dates before the store's end; the instruments are those listed over the whole window).

Reported, each with the load average at the time:
- the host's one-copy time of a dates x instruments float64 panel (the yardstick of every figure);
- the screen on a local cluster of 2 workers (1 kernel thread each), of 1 worker with 1 kernel thread (the same
  resources per worker: the scaling figure) and, unless --no-threads, of 1 worker with 2 kernel threads (what
  ``screen(workers=1)`` gives on 2 cores); the shared inputs read on the host, the factor phase on the cluster,
  and what that phase spends besides the factors' own work (scatter, scheduling, results);
- the marginal cost of one more factor: its CPU seconds on its worker (time.process_time inside the task,
  which a busy machine inflates far less than wall time), IC decay and industry IC off (the screen's default);
  a factor sharing its expression with another (its neutralization variant) counts only what it adds;
- peak memory per worker (resident-set high-water mark of each worker process, imports and shared inputs
  included) and the bytes of shared inputs each worker receives once;
- the loop of ``tessel.notebook.factor_analysis`` over the first ``--loop`` factors (each call reads its inputs
  again and computes everything, IC decay and industry IC included), extrapolated to all of them.
Worker start-up and imports are left out of the screen timings. Run it on a quiet machine: in about 5 minutes
on 2 idle cores.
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
    # Spread the first n over every base, window and neutralization: rounds of every base, each round on a
    # (neutralization, window) variant taken in a spread order (golden-ratio steps), not the first ones.
    names = list(out)
    bases, variants = len(BASES), len(names) // len(BASES)
    spread = sorted(range(variants), key=lambda v: (v * 0.6180339887) % 1.0)
    order = [names[v * bases + b] for v in spread for b in range(bases)]
    chosen = sorted(order[:n], key=names.index) if n < len(out) else names
    return {k: out[k] for k in chosen}


def _window():
    import vantix

    dates = vantix.get_trading_dates("2000-01-01", "2100-01-01")[:_harness.STORE_DATES]
    return dates[60].strftime("%Y-%m-%d"), dates[-25].strftime("%Y-%m-%d")


def _load():
    return "load {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())


def _peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def _threads():
    from tessel import _core

    return _core.num_threads()


def _screen(selection, start, end, n_workers, threads):
    """(result, seconds, [peak bytes per worker]) of a screen on a fresh local cluster."""
    import distributed

    from tessel.batch import screen
    from tessel.batch._screen import local_cluster

    # The kernels' thread count of each worker process from its start (the OpenMP setting of a thread does not
    # reach the worker's task thread); screen() sets it in every task of the local cluster it starts itself.
    with local_cluster(n_workers, env={"OMP_NUM_THREADS": str(threads)}) as cluster, \
            distributed.Client(cluster) as client:
        assert set(client.run(_threads).values()) == {threads}
        t0 = time.perf_counter()
        result = screen(selection, start, end, period=PERIODS, client=client, progress=False)
        seconds = time.perf_counter() - t0
        peaks = sorted(client.run(_peak_rss).values())
    assert not len(result.errors), result.errors
    return result, seconds, peaks


def _report(label, result, seconds, peaks, n_workers):
    cpu, wall = result.cpu_seconds, result.seconds
    phase = result.timings["factors"]
    overhead = phase - wall.sum() / n_workers
    print(f"{label}: {seconds:.1f} s = shared inputs on the host {result.timings['inputs']:.1f} s + factor phase "
          f"{phase:.1f} s (of which {overhead:.1f} s besides the factors' own work); "
          f"factor CPU {cpu.sum():.0f} s in all, per factor mean {cpu.mean():.2f} s, median {cpu.median():.2f} s, "
          f"max {cpu.max():.2f} s; peak memory per worker {', '.join(_harness.mb(p) for p in peaks)}; {_load()}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--factors", type=int, default=100)
    parser.add_argument("--loop", type=int, default=3, help="one-call analyses timed (then extrapolated)")
    parser.add_argument("--no-threads", action="store_true", help="skip the 1-worker, 2-thread screen")
    args = parser.parse_args()

    import pickle

    import vantix
    from tessel.batch import _screen as plan
    from tessel.cli import parse_expression

    _harness.store_path()
    start, end = _window()
    selection = factors(args.factors)
    copy = _harness.copy_ms(np.random.default_rng(0).standard_normal((_harness.STORE_DATES, _harness.STORE_STOCKS)))
    print(f"store: {vantix.store_path()}; window {start} ~ {end}; periods {PERIODS}; cores {os.cpu_count()}; "
          f"{len(selection)} factors")
    print(f"one copy of a {_harness.STORE_DATES} x {_harness.STORE_STOCKS} float64 panel: {copy:.1f} ms; "
          f"{_load()}")

    settings = plan._settings(PERIODS, None, {})
    entries, errors = plan._entries(dict(selection), settings)
    context = plan._context(entries, errors, start, end, settings, ic_decay=False, industry_ic=False)
    sent = pickle.dumps(vars(context) | {"panels": {}}, protocol=5)
    print(f"panel {len(context.inputs.index)} dates x {len(context.columns)} instruments; shared inputs sent to "
          f"each worker once: {_harness.mb(len(sent))} ({len(context.leaves)} fields, "
          f"{len(context.shared)} shared sub-expressions, computed on the workers)")
    del sent, context, entries

    runs = {}
    for label, n_workers, threads in (("2 workers x 1 thread", 2, 1), ("1 worker x 1 thread", 1, 1),
                                      ("1 worker x 2 threads", 1, 2)):
        if args.no_threads and threads == 2:
            continue
        result, seconds, peaks = _screen(selection, start, end, n_workers, threads)
        runs[label] = seconds
        _report(f"screen, {label}", result, seconds, peaks, n_workers)
    two = runs["2 workers x 1 thread"]
    print(f"2 workers vs 1 worker x 1 thread: {runs['1 worker x 1 thread'] / two:.2f}x"
          + (f"; vs 1 worker x 2 threads: {runs['1 worker x 2 threads'] / two:.2f}x"
             if "1 worker x 2 threads" in runs else ""))

    from tessel.notebook import factor_analysis

    loop_names = list(selection)[:args.loop]
    t0 = time.perf_counter()
    for name in loop_names:
        text, options = selection[name]
        factor_analysis(parse_expression(text), PERIODS, start_date=start, end_date=end, **options)
    loop_each = (time.perf_counter() - t0) / len(loop_names)
    loop_all = loop_each * len(selection)
    print(f"loop of factor_analysis (kernels on 2 threads): {loop_each:.1f} s per factor, {loop_all:.0f} s for "
          f"{len(selection)} (extrapolated from {len(loop_names)}); screen on 2 workers {loop_all / two:.1f}x "
          f"faster; {_load()}")



if __name__ == "__main__":
    main()
