"""Time to build the HTML report of a full-size analysis, and the size of the file.

    python bench/report_build.py [--dates 2500] [--stocks 4000] [--repeat 5]

Runs the analysers once on a synthetic panel (a factor with a planted signal, random daily returns, 30
industries, a benchmark series; periods 1, 5, 20, IC decay lags 0-4), then times `FactorAnalysisResult.to_html()`
(every figure, the layout and the serialised document with BokehJS inline) and `save()`, and prints the file
size. It also times the first report of a fresh process, as `tessel analyze` writes it: loading the figure
module and each chart kind's first use included. The one-copy time of the panel (numpy copy) is printed beside,
for scale on this machine.
"""

from __future__ import annotations

import argparse
import pickle
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd


def _inputs(n_dates: int, n_stocks: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    dates = pd.bdate_range("2010-01-04", periods=n_dates + 25, name="datetime")
    ids = pd.Index([f"{i:06d}.XSHE" for i in range(n_stocks)], name="order_book_id")
    returns = pd.DataFrame(rng.normal(0.0003, 0.02, (len(dates), n_stocks)), index=dates, columns=ids)
    # The factor knows a little of the next day's return.
    signal = returns.shift(-1).fillna(0.0).to_numpy()
    factor = pd.DataFrame(0.05 * signal / 0.02 + rng.normal(0, 1, signal.shape), index=dates, columns=ids)
    factor = factor.iloc[:n_dates]
    factor[rng.random(factor.shape) < 0.05] = np.nan
    industries = pd.Series(rng.integers(0, 30, n_stocks), index=ids).map(lambda k: f"industry {k:02d}")
    benchmark = pd.Series(rng.normal(0.0002, 0.012, n_dates), index=factor.index, name="000300.XSHG")
    return factor, returns, industries.to_dict(), benchmark


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dates", type=int, default=2500)
    parser.add_argument("--stocks", type=int, default=4000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args(argv)

    from tessel.analysis import (FactorAnalysisEngine, FactorAnalysisResult, FactorReturnAnalysis, ICAnalysis,
                                 QuantileReturnAnalysis)

    factor, returns, industries, benchmark = _inputs(args.dates, args.stocks)
    engine = FactorAnalysisEngine()
    engine.append(("ic", ICAnalysis(industry_classification=industries, max_decay=5)))
    engine.append(("quantile", QuantileReturnAnalysis(quantile=5)))
    engine.append(("factor_return", FactorReturnAnalysis()))
    t0 = time.perf_counter()
    steps = engine.analysis(factor, returns, ascending=False, periods=[1, 5, 20])
    analysed = time.perf_counter() - t0
    steps["quantile"].benchmark_return = benchmark.add(1).cumprod().sub(1)
    result = FactorAnalysisResult(steps, factor_name="synthetic", periods=[1, 5, 20],
                                  start_date=factor.index[0], end_date=factor.index[-1],
                                  options=dict(frequency="D", quantile=5, ascending=False),
                                  timings={"analysis": analysed})

    copies = []
    panel = factor.to_numpy()
    for _ in range(5):
        t0 = time.perf_counter()
        panel.copy()
        copies.append(time.perf_counter() - t0)
    builds, cpu, saves = [], [], []
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "report.html"
        for _ in range(args.repeat):
            t0, c0 = time.perf_counter(), time.process_time()
            result.to_html()
            builds.append(time.perf_counter() - t0)
            cpu.append(time.process_time() - c0)
            t0 = time.perf_counter()
            result.save(path)
            saves.append(time.perf_counter() - t0)
        size = path.stat().st_size
        fresh = _fresh_build(result, Path(tmp))
    copy = min(copies)
    print(f"panel {args.dates} dates x {args.stocks} instruments, periods 1, 5, 20; analysers {analysed:.1f} s")
    print(f"one copy of the panel: {copy * 1e3:.1f} ms")
    # The build is one thread of Python: its CPU time is what a quiet machine takes; the wall time also holds
    # the waits for a core on a busy one.
    print(f"report built (to_html, best of {args.repeat}): {min(builds):.2f} s wall = {min(builds) / copy:.0f} copies, "
          f"{min(cpu):.2f} s CPU; saved (save): {min(saves):.2f} s wall")
    print(f"first report of a fresh process (the figure module's import {fresh['import']:.2f} s CPU included): "
          f"{fresh['total']:.2f} s CPU")
    print(f"file: {size / 1e6:.2f} MB")
    return 0


# Run in a new interpreter: the report's modules load as `tessel analyze` loads them, after the analysis.
_FRESH = """
import pickle, sys, time
import tessel.analysis
with open(sys.argv[1], "rb") as fh:
    result = pickle.load(fh)
c0 = time.process_time()
import tessel.analysis._figures
c1 = time.process_time()
result.save(sys.argv[2])
c2 = time.process_time()
print(c1 - c0, c2 - c0)
"""


def _fresh_build(result, tmp: Path) -> dict:
    """CPU seconds of the first save() in a new process: {'import': the figure module, 'total': all}."""
    state = tmp / "result.pickle"
    with open(state, "wb") as fh:
        pickle.dump(result, fh)
    run = subprocess.run([sys.executable, "-c", _FRESH, str(state), str(tmp / "fresh.html")], capture_output=True,
                         text=True, check=True)
    loaded, total = map(float, run.stdout.split())
    return {"import": loaded, "total": total}


if __name__ == "__main__":
    raise SystemExit(main())
