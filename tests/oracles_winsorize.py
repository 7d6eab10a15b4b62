"""Winsorizing kernels against the plain per-date pandas formulas (bounds from the finite values, then clip)."""

from __future__ import annotations

import numpy as np
import pandas as pd

from tests.oracles import Case

MAD_SCALE = 1.4826


def pandas_bounds(row: pd.Series, method: str) -> tuple[float, float]:
    f = row[np.isfinite(row)]
    if method == "mad":
        med = f.median()
        mad = (f - med).abs().median()
        return med - 3 * MAD_SCALE * mad, med + 3 * MAD_SCALE * mad
    if method == "percentile":
        return f.quantile(0.025), f.quantile(0.975)
    mean, sd = f.mean(), f.std()
    return mean - 3 * sd, mean + 3 * sd


def pandas_winsorize(panel: pd.DataFrame, method: str) -> pd.DataFrame:
    if panel.empty:
        return panel.copy()
    return panel.apply(lambda row: row.clip(*pandas_bounds(row, method)), axis=1)


def _ours(method):
    def run(panel):
        from tessel.analysis.winsorize import BATCH_WINSORIZE_METHODS

        return BATCH_WINSORIZE_METHODS[method](panel)

    return run


def _oracle(method):
    return lambda panel: pandas_winsorize(panel, method)


CASES = [
    Case(f"winsorize_{m}", _ours(m), _oracle(m), rtol=1e-12, tags=frozenset({"slow_peer"}))
    for m in ("mad", "percentile", "std")
]
