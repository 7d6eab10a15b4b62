"""Cross-sectional operators against the plain pandas expressions they replace.

The statistics of scale / demean / zscore treat infinities as missing (computed on a cleaned copy) while the
infinities stay in the output; quantile buckets are a per-row ``pd.qcut`` with infinities standing in as
huge finite values, and a row qcut refuses is all NaN.
"""

from __future__ import annotations

import sys

import numpy as np
import pandas as pd

from tessel import lattix
from tests.oracles import Case



def _finite(df):
    return df.where(np.isfinite(df))


def _scale(df, to=1):
    return df.divide(_finite(df).abs().sum(axis=1), axis="index") * to


def _demean(df):
    return df.subtract(_finite(df).mean(axis=1), axis="index")


def _zscore(df):
    clean = _finite(df)
    return df.subtract(clean.mean(axis=1), axis="index").divide(clean.std(axis=1), axis="index")


def _qcut_row(row, bins, labels):
    try:
        return pd.qcut(row, bins, labels)
    except ValueError:
        return pd.Series(np.nan, index=row.index)


def _quantile(df, bins=5, ascending=True):
    labels = list(range(1, bins + 1))
    if not ascending:
        labels.reverse()
    return df.apply(_qcut_row, axis="columns", args=(bins, labels)).astype(float)


def _top(df, threshold=50, pct=False, ascending=False):
    if pct:
        threshold = threshold / 100.0
    return (df.rank(axis=1, method="first", ascending=ascending, pct=pct) <= threshold).astype(np.int64)


CASES = [
    Case("rank", lattix.rank, lambda df: df.rank(axis=1, pct=True)),
    Case("rank_first_desc", lambda df: lattix.rank(df, method="first", ascending=False),
         lambda df: df.rank(axis=1, pct=True, method="first", ascending=False)),
    Case("scale", lambda df: lattix.scale(df, to=2), lambda df: _scale(df, to=2)),
    Case("demean", lattix.demean, _demean, atol=1e-12),
    Case("zscore", lattix.zscore, _zscore, atol=1e-12),
    Case("quantile", lattix.quantile, _quantile, tags=frozenset({"slow_peer"})),
    Case("quantile_10_desc", lambda df: lattix.quantile(df, bins=10, ascending=False),
         lambda df: _quantile(df, bins=10, ascending=False), tags=frozenset({"slow_peer"})),
    Case("top", lambda df: lattix.top(df, threshold=30), lambda df: _top(df, threshold=30)),
    Case("bottom_pct", lambda df: lattix.bottom(df, threshold=20, pct=True),
         lambda df: _top(df, threshold=20, pct=True, ascending=True)),
]
