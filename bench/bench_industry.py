"""The industry operators against their steps written plainly with pandas, as an analyst would: a copy of the
frame, infinities replaced by NaN, then per industry (columns grouped by name in a dict of lists, in order of
first appearance) the block read, its per-date mean taken and the block written back; for the neutralization
the result reindexed on the columns at the end. The registry's rows `industry_neutralize` / `industry_fillna`
time the same operators against a hand-vectorised numpy version of the arithmetic (no frame copy, no
reindex): both peers are reported.
"""

from __future__ import annotations

import warnings

import numpy as np

from tests.oracles import Case
from tests.oracles_groups import _groups, _industries, _ours_demean, _ours_fill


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


CASES = [
    Case("industry_neutralize_vs_pandas_steps", _ours_demean, _steps_demean, lambda p: (p, _industries(p)),
         rtol=1e-12, atol=1e-12),
    Case("industry_fillna_vs_pandas_steps", _ours_fill, _steps_fill, lambda p: (p, _industries(p)),
         rtol=1e-12, atol=1e-12),
]
