"""Forward returns and the IC against the plain pandas / scipy computation, date by date."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
from scipy import stats

from tests.oracles import Case
from tests.panels import random_panel

PERIODS = (1, 5, 20)


def _returns_like(panel):
    """A daily returns panel with the factor panel's labels: small moves, some missing, a few ties."""
    rows, cols = panel.shape
    r = random_panel(rows, cols, seed=rows * 7 + cols + 1, nan=0.03, ties=False, awkward_rows=False) / 500.0
    r.iloc[:, : cols // 5] = np.round(r.iloc[:, : cols // 5], 3)
    return r


def _args(panel):
    return panel, _returns_like(panel)


def _oracle_forward_returns(returns, dates, periods):
    mask = ~np.isnan(returns)
    compounded = returns.fillna(0).add(1).cumprod().ffill()
    compounded = compounded.where(mask, np.nan)
    return {
        "P_{}".format(p): (compounded.shift(-p) / compounded).reindex(dates) - 1 for p in periods
    }


def _ours_forward(factor, returns):
    from tessel.analysis.evalcore import _forward_returns

    dates = factor.index.intersection(returns.index)
    table = _forward_returns(returns, dates, PERIODS)
    return tuple(pd.DataFrame(v, index=dates, columns=returns.columns) for v in table.values())


def _oracle_forward(factor, returns):
    dates = factor.index.intersection(returns.index)
    return tuple(_oracle_forward_returns(returns, dates, PERIODS).values())


def _ours_ic(rank_ic):
    def run(factor, returns):
        from tessel.analysis.evalcore import ICAnalysis

        result = ICAnalysis(rank_ic=rank_ic).analysis(factor, returns, list(PERIODS), ascending=False)
        return result.ic, result.ic_p_value

    return run


def _oracle_ic(rank_ic):
    """The date-by-date loop: one scipy call per date and period on the valid pairs.

    A date with fewer than two valid pairs gets NaN (scipy's pearsonr would raise on one pair).
    """

    def run(factor, returns):
        func = stats.spearmanr if rank_ic else stats.pearsonr
        dates = factor.index.intersection(returns.index)
        table = _oracle_forward_returns(returns, dates, PERIODS)
        f = factor.reindex(dates, columns=returns.columns).to_numpy()
        ic = pd.DataFrame(np.nan, index=dates, columns=list(table))
        p = ic.copy()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for k, (field, fwd) in enumerate(table.items()):
                r = fwd.to_numpy()
                valid = ~(np.isnan(f) | np.isnan(r))
                for j in range(len(dates)):
                    m = valid[j]
                    if m.sum() < 2:
                        continue
                    res = func(f[j][m], r[j][m])
                    ic.iat[j, k], p.iat[j, k] = res[0], res[1]
        return ic, p

    return run


CASES = [
    Case("forward_returns", _ours_forward, _oracle_forward, _args, rtol=1e-12, atol=1e-15),
    Case("ic_rank", _ours_ic(True), _oracle_ic(True), _args, rtol=1e-8, atol=1e-12, tags=frozenset({"slow_peer"})),
    Case("ic_pearson", _ours_ic(False), _oracle_ic(False), _args, rtol=1e-8, atol=1e-12,
         tags=frozenset({"slow_peer"})),
]
