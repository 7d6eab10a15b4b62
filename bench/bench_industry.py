"""The industry operators against their steps written plainly with pandas, as an analyst would: a copy of the
frame, infinities replaced by NaN, then per industry (columns grouped by name in a dict of lists, in order of
first appearance) the block read, its per-date mean taken and the block written back; for the neutralization
the result reindexed on the columns at the end. The registry's rows `industry_neutralize` / `industry_fillna`
time the same operators against a hand-vectorised numpy version of the arithmetic (no frame copy, no
reindex): both peers are reported.

The pooled industry IC (every date of an industry in one sample, one rank correlation per industry and
period) on prepared forward returns, against the loop an analyst would write: per industry and period the
valid pairs selected with numpy and one scipy spearmanr call.
"""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd

from tests.oracles import Case
from tests.oracles_groups import _groups, _industries, _ours_demean, _ours_fill
from tests.oracles_ic import PERIODS, _args, _oracle_forward_returns


def _steps_demean(df, industry):
    result = df.copy().replace([np.inf, -np.inf], np.nan)
    height = len(result)
    for columns in _groups(industry).values():
        block = result.iloc[:, columns].to_numpy()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN slices
            result.iloc[:, columns] = block - np.nanmean(block, axis=1).reshape(height, 1)
    return result.reindex(columns=df.columns)


def _steps_fill(df, industry):
    result = df.copy().replace([np.inf, -np.inf], np.nan)
    for columns in _groups(industry).values():
        arr = result.iloc[:, columns].to_numpy().T
        missing = np.isnan(arr)
        mean = np.ma.array(arr, mask=missing).mean(axis=0).filled(np.nan)  # no mean: stays NaN
        result.iloc[:, columns] = np.where(missing, mean, arr).T
    return result


def _pooled_args(panel):
    """The factor, its forward returns (formed with pandas, outside the timing) and the industries (unclassified
    instruments pooled as "Unknown", as the IC step labels them)."""
    factor, returns = _args(panel)
    forward = _oracle_forward_returns(returns, factor.index, PERIODS)
    return factor, forward, _industries(panel).fillna("Unknown")


def _ours_pooled(factor, forward, industry):
    from tessel.analysis import ICAnalysis

    analysis = ICAnalysis(industry_classification=industry)
    codes, labels = analysis._industry_of_ids(factor.columns)
    codes = np.ascontiguousarray(np.broadcast_to(codes.astype(np.int32), factor.shape))
    return analysis._industry_ic_of_panels(pd.Index(labels), codes, factor.to_numpy(),
                                           {field: fwd.to_numpy() for field, fwd in forward.items()})


def _loop_pooled(factor, forward, industry):
    from scipy import stats

    x_all, names = factor.to_numpy(), industry.to_numpy()
    labels = sorted(set(names))
    values = np.full((len(labels), len(forward)), np.nan)
    for g, name in enumerate(labels):
        members = names == name
        x = x_all[:, members].ravel()
        for f, fwd in enumerate(forward.values()):
            y = fwd.to_numpy()[:, members].ravel()
            valid = ~(np.isnan(x) | np.isnan(y))
            if valid.sum() > 1:
                values[g, f] = stats.spearmanr(x[valid], y[valid])[0]
    return pd.DataFrame(values, index=pd.Index(labels, dtype="str"), columns=list(forward))


CASES = [
    Case("industry_neutralize_vs_pandas_steps", _ours_demean, _steps_demean, lambda p: (p, _industries(p)),
         rtol=1e-12, atol=1e-12),
    Case("industry_fillna_vs_pandas_steps", _ours_fill, _steps_fill, lambda p: (p, _industries(p)),
         rtol=1e-12, atol=1e-12),
    Case("industry_ic_pooled_vs_loop", _ours_pooled, _loop_pooled, _pooled_args, rtol=1e-10, atol=1e-13,
         tags=frozenset({"slow_peer"})),
]
