"""Quantile-group and factor-return analysers against the plain pandas steps (tests/portfolio_reference.py).

Timed by bench/run.py with the other cases (periods 1, 5, 20; 5 groups; the quantile pair on the first 400
dates). Peak memory is measured here:

    python bench/bench_portfolio.py [--dates 2500] [--instruments 4000]

runs each analyser in a fresh process and reports the peak resident memory it added, as a multiple of the
factor panel's size in bytes.
"""

from __future__ import annotations

import argparse
import multiprocessing as mp
import sys
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from tests.oracles import Case  # noqa: E402
from tests.panels import random_panel  # noqa: E402
from tests.portfolio_reference import factor_return_reference, quantile_reference  # noqa: E402

PERIODS = [1, 5, 20]
QUANTILE = 5


def _args(panel):
    returns = random_panel(*panel.shape, seed=7, nan=0.02, ties=False, awkward_rows=False) / 100
    return panel, returns


# The plain quantile steps slow down sharply with the number of dates (hours at 2500 dates x 4000 instruments):
# that pair is timed on the panel's first QUANTILE_DATES dates, both sides on the same slice.
QUANTILE_DATES = 400


def _quantile_args(panel):
    return _args(panel.iloc[:QUANTILE_DATES])


def _ours_quantile(factor, returns):
    from tessel.analysis.evalcore import QuantileReturnAnalysis

    return QuantileReturnAnalysis(quantile=QUANTILE).analysis(factor, returns, PERIODS, ascending=False)


def _ours_factor(factor, returns):
    from tessel.analysis.evalcore import FactorReturnAnalysis

    return FactorReturnAnalysis().analysis(factor, returns, PERIODS, ascending=False)


def _plain_quantile(factor, returns):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return quantile_reference(factor, returns, PERIODS, QUANTILE, False)


def _plain_factor(factor, returns):
    return factor_return_reference(factor, returns, PERIODS, False)


CASES = [
    Case(f"quantile_return_analysis_{QUANTILE_DATES}_dates", _ours_quantile, _plain_quantile, _quantile_args,
         tags=frozenset({"slow_peer"})),
    Case("factor_return_analysis", _ours_factor, _plain_factor, _args, tags=frozenset({"slow_peer"})),
]


def _rss_kib(field):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field + " not found")


def _peak_added(which, dates, instruments, queue):
    factor, returns = _args(random_panel(dates, instruments, seed=42, nan=0.05, inf=20))
    run = {"quantile": _ours_quantile, "factor": _ours_factor}[which]
    run(factor.iloc[:50], returns.iloc[:50])  # load the modules and the native library first
    before = _rss_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")  # reset the peak to the current resident size
    result = run(factor, returns)
    peak = _rss_kib("VmHWM")
    del result
    queue.put(((peak - before) * 1024, factor.to_numpy().nbytes))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dates", type=int, default=2500)
    parser.add_argument("--instruments", type=int, default=4000)
    args = parser.parse_args(argv)
    ctx = mp.get_context("spawn")
    print(f"panel: {args.dates} dates x {args.instruments} instruments, periods {PERIODS}, {QUANTILE} groups")
    for which in ("quantile", "factor"):
        queue = ctx.Queue()
        proc = ctx.Process(target=_peak_added, args=(which, args.dates, args.instruments, queue))
        proc.start()
        added, panel_bytes = queue.get()
        proc.join()
        print(f"{which:10s} peak added {added / 2**20:8.1f} MiB = {added / panel_bytes:4.2f} x the factor panel "
              f"({panel_bytes / 2**20:.1f} MiB)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
