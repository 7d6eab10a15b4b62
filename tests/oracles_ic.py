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
    """The factor and daily returns held in the factor's memory layout (row-major, column-major or strided), so
    the kernels reading both as they come see each layout."""
    returns = _returns_like(panel)
    values = panel.to_numpy()
    if values.flags.f_contiguous:
        return panel, returns
    held = np.ascontiguousarray(returns.to_numpy())
    if not values.flags.c_contiguous:
        block = np.full((held.shape[0], 2 * held.shape[1]), 7.0)
        block[:, ::2] = held
        held = block[:, ::2]
    return panel, pd.DataFrame(held, index=returns.index, columns=returns.columns, copy=False)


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


DECAY = 4  # lags 0..3


def _ours_decay(factor, returns):
    from tessel.analysis.evalcore import ICAnalysis

    return ICAnalysis(max_decay=DECAY).analysis(factor, returns, list(PERIODS), ascending=False).ic_decay


def _oracle_decay(factor, returns):
    """Lag 0 is the IC; at lag d the factor of date t against the forward returns of date t + d, over the
    instruments with the factor and every period present, one scipy call per date, lag and period. Dates where
    no instrument is complete have no row."""
    dates = factor.index.intersection(returns.index)
    table = _oracle_forward_returns(returns, dates, PERIODS)
    f = factor.reindex(dates, columns=returns.columns).to_numpy()
    fwd = [v.to_numpy() for v in table.values()]
    complete = np.logical_and.reduce([~np.isnan(v) for v in fwd])
    ic, _ = _oracle_ic(True)(factor, returns)
    pieces = [ic.assign(decay=0).set_index("decay", append=True)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for d in range(1, min(DECAY, len(dates))):
            kept, values = [], []
            for t in range(len(dates) - d):
                m = ~np.isnan(f[t]) & complete[t + d]
                if m.any():
                    kept.append(dates[t])
                    values.append([stats.spearmanr(f[t][m], v[t + d][m])[0] if m.sum() > 1 else np.nan for v in fwd])
            lagged = pd.DataFrame(np.reshape(values, (len(kept), len(fwd))), columns=list(table),
                                  index=pd.DatetimeIndex(kept, name="datetime"))
            pieces.append(lagged.assign(decay=d).set_index("decay", append=True))
    return pd.concat(pieces).sort_index()


def _industries(columns):
    return pd.Series(["industry {}".format(i % 7) for i in range(len(columns))], index=columns)


def _ours_industry(factor, returns):
    from tessel.analysis.evalcore import ICAnalysis

    analysis = ICAnalysis(industry_classification=_industries(returns.columns))
    return analysis.analysis(factor, returns, list(PERIODS), ascending=False).ic_industry_distribute


def _oracle_industry(factor, returns):
    """One scipy call per industry and period over the valid pairs of all its dates pooled."""
    dates = factor.index.intersection(returns.index)
    table = _oracle_forward_returns(returns, dates, PERIODS)
    f = factor.reindex(dates, columns=returns.columns).to_numpy()
    industries = _industries(returns.columns).to_numpy()
    names = sorted(set(industries)) if len(dates) else []
    values = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name in names:
            x = f[:, industries == name].ravel()
            row = []
            for fwd in table.values():
                y = fwd.to_numpy()[:, industries == name].ravel()
                m = ~(np.isnan(x) | np.isnan(y))
                row.append(stats.spearmanr(x[m], y[m])[0] if m.sum() > 1 else np.nan)
            values.append(row)
    return pd.DataFrame(np.reshape(values, (len(names), len(table))), index=pd.Index(names, dtype="str"),
                        columns=list(table))


CASES = [
    Case("forward_returns", _ours_forward, _oracle_forward, _args, rtol=1e-12, atol=1e-15),
    Case("ic_rank", _ours_ic(True), _oracle_ic(True), _args, rtol=1e-8, atol=1e-12, tags=frozenset({"slow_peer"})),
    Case("ic_pearson", _ours_ic(False), _oracle_ic(False), _args, rtol=1e-8, atol=1e-12,
         tags=frozenset({"slow_peer"})),
    Case("ic_decay_rank", _ours_decay, _oracle_decay, _args, rtol=1e-8, atol=1e-12, tags=frozenset({"slow_peer"})),
    Case("ic_industry_rank", _ours_industry, _oracle_industry, _args, rtol=1e-8, atol=1e-12,
         tags=frozenset({"slow_peer"})),
]
