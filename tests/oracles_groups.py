"""Industry demeaning and industry-mean fill against the plain numpy steps, one industry at a time."""

from __future__ import annotations

import warnings
from collections import defaultdict

import numpy as np
import pandas as pd

from tests.oracles import Case


def _industries(panel):
    """30 industries (fewer on narrow panels) and ~5% unclassified instruments, fixed per width."""
    rng = np.random.default_rng(panel.shape[1])
    names = np.array([f"行业{k:02d}" for k in range(30)], dtype=object)[rng.integers(0, 30, panel.shape[1])]
    names[rng.random(panel.shape[1]) < 0.05] = None
    return pd.Series(names, index=panel.columns)


def _groups(industry):
    groups = defaultdict(list)
    for position, name in enumerate(industry.tolist()):
        groups[None if pd.isna(name) else name].append(position)
    return groups


def _oracle_demean(df, industry):
    values = df.to_numpy(dtype=float, copy=True)
    values[np.isinf(values)] = np.nan
    for columns in _groups(industry).values():
        block = values[:, columns]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN slices
            values[:, columns] = block - np.nanmean(block, axis=1).reshape(-1, 1)
    return pd.DataFrame(values, index=df.index, columns=df.columns)


def _oracle_fill(df, industry):
    values = df.to_numpy(dtype=float, copy=True)
    values[np.isinf(values)] = np.nan
    for columns in _groups(industry).values():
        arr = values[:, columns].T
        missing = np.isnan(arr)
        # An industry with no value on a date has no mean: those cells stay NaN.
        mean = np.ma.array(arr, mask=missing).mean(axis=0).filled(np.nan)
        values[:, columns] = np.where(missing, mean, arr).T
    return pd.DataFrame(values, index=df.index, columns=df.columns)


def _ours_demean(df, industry):
    from tessel.lattix import _industry_demean

    return _industry_demean(df, industry)


def _ours_fill(df, industry):
    from tessel.lattix import _industry_mean_fill

    return _industry_mean_fill(df, industry)


CASES = [
    Case("industry_neutralize", _ours_demean, _oracle_demean, lambda p: (p, _industries(p)), rtol=1e-12,
         atol=1e-12),
    Case("industry_fillna", _ours_fill, _oracle_fill, lambda p: (p, _industries(p)), rtol=1e-12, atol=1e-12),
]
