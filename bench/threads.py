"""1 thread against 2 for the heavy steps: per-date rank, IC, quantile group returns, neutralization.

    python bench/threads.py [--dates 2500] [--instruments 4000] [--repeat 3]

Each step is timed as a user calls it (the pandas around the kernel included; for the neutralization, the fit
on exposures read beforehand), best of --repeat, with the kernels limited to 1 and then 2 threads in the same
process, and the two results compared bit for bit.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))

from _harness import inputs  # noqa: E402

PERIODS = [1, 5, 20]


def _neutralization_kernel(factor):
    """The neutralization's fit on inputs prepared once: reading the ten style exposures from the store (DuckDB,
    which runs its own threads) is not the kernel's work, so it is left out of this row."""
    from tessel._panel import as_array
    from tessel.analysis.evalcore import Neutralization, _fit_residuals

    regressors, codes = Neutralization()._regressors(factor)
    endog = as_array(factor)
    return lambda f, r: _fit_residuals(endog, regressors, codes)


def _steps(factor):
    from tessel import lattix
    from tessel.analysis.evalcore import ICAnalysis, QuantileReturnAnalysis

    return {
        "rank": lambda f, r: lattix.rank(f),
        "IC (periods 1, 5, 20)": lambda f, r: ICAnalysis().analysis(f, r, PERIODS, ascending=False).ic,
        "quantile returns (5 groups, periods 1, 5, 20)":
            lambda f, r: QuantileReturnAnalysis(5).analysis(f, r, PERIODS, ascending=False).quantile_returns,
        "neutralization fit (industry + 10 styles, inputs prepared)": _neutralization_kernel(factor),
    }


def _same(a, b) -> bool:
    a = a.to_numpy() if isinstance(a, (pd.DataFrame, pd.Series)) else np.asarray(a)
    b = b.to_numpy() if isinstance(b, (pd.DataFrame, pd.Series)) else np.asarray(b)
    return a.shape == b.shape and a.tobytes() == b.tobytes()


def run(dates: int, instruments: int, repeat: int = 3) -> str:
    from tessel._panel import threads

    factor, returns = inputs(dates, instruments)
    factor = factor.where(np.isfinite(factor))  # the analysers see preprocessed (finite) factors
    lines = [f"## Threads: 1 vs 2 ({dates} dates x {instruments} instruments, {os.cpu_count()} cores)", "",
             "| step | 1 thread ms | 2 threads ms | speed-up | identical |", "|---|---:|---:|---:|---|"]
    for name, fn in _steps(factor).items():
        best, results = {}, {}
        try:
            fn(factor, returns)  # warm caches (industry tables, style exposures)
            for n in (1, 2, 1, 2):  # interleaved, so a burst of load elsewhere hits both
                with threads(n):
                    for _ in range(max(2, repeat)):  # single timings of ~100 ms swing with memory state
                        t0 = time.perf_counter()
                        results[n] = fn(factor, returns)
                        best[n] = min(best.get(n, np.inf), time.perf_counter() - t0)
        except NotImplementedError:
            lines.append(f"| {name} | not built | | | |")
            continue
        lines.append(f"| {name} | {best[1] * 1e3:.0f} | {best[2] * 1e3:.0f} | {best[1] / best[2]:.2f}x | "
                     f"{'yes' if _same(results[1], results[2]) else '**NO**'} |")
        print(lines[-1], flush=True)
    return "\n".join(lines) + "\n"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dates", type=int, default=2500)
    parser.add_argument("--instruments", type=int, default=4000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)
    print(run(args.dates, args.instruments, args.repeat))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
