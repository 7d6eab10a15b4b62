"""Cross-sectional regression residuals and symmetric orthogonalisation against per-date numpy."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd

from tests.oracles import Case
from tests.panels import regressor_panels

RANK_TOLERANCE = 1e-11


def _oracle_regression(Y, *X, add_const=True):
    """Per date: the finite instruments, the normal equations through numpy's pseudo-inverse."""
    y_all = Y.to_numpy(dtype=float)
    xs = [x.to_numpy(dtype=float) for x in X]
    result = np.full(y_all.shape, np.nan)
    for i in range(y_all.shape[0]):
        mask = np.isfinite(y_all[i])
        for x in xs:
            mask &= np.isfinite(x[i])
        columns = [x[i][mask] for x in xs] + ([np.ones(mask.sum())] if add_const else [])
        x = np.vstack(columns).T
        y = y_all[i][mask]
        a = np.dot(np.linalg.pinv(np.dot(x.T, x)), np.dot(x.T, y))
        result[i][mask] = y - np.dot(x, a)
    return pd.DataFrame(result, index=Y.index, columns=Y.columns)


def _plain_zscore(df):
    finite = df.where(np.isfinite(df))
    return df.subtract(finite.mean(axis=1), axis="index").divide(finite.std(axis=1), axis="index")


def _orth_one_date(df):
    """One date's complete instruments: whitened with numpy.linalg.eig, summed; NaN where undefined."""
    df = df.droplevel(0)
    values = df.to_numpy(dtype=float)
    nan = pd.Series(np.nan, index=df.index)
    if len(values) < 2 or not np.isfinite(values).all():
        return nan
    m = (len(values) - 1) * np.cov(values.T.astype(float))
    d, u = np.linalg.eig(m)
    d, u = d.real, u.real
    if d.min() <= d.max() * RANK_TOLERANCE:
        return nan
    s = u @ np.diag(d ** -0.5) @ u.T
    return pd.Series((values @ s).sum(axis=1), index=df.index)


def _oracle_symmetric_orth(*dfs):
    """The pandas steps: z-score, stack into one table per date, whiten each date, back to the first labels."""
    index, columns = dfs[0].index, dfs[0].columns
    merged = pd.concat({i: _plain_zscore(df) for i, df in enumerate(dfs)}).stack().unstack(0)
    merged = merged.dropna()
    if merged.empty:
        return pd.DataFrame(np.nan, index=index, columns=columns)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        out = merged.groupby(level=0).apply(_orth_one_date)
    if isinstance(out, pd.Series):
        out = out.unstack(1)
    return out.reindex(index=index, columns=columns).astype(float)


def _ours_regression(Y, *X, add_const=True):
    from tessel.lattix import regression

    return regression(Y, *X, add_const=add_const)


def _ours_symmetric_orth(*dfs):
    from tessel.lattix import symmetric_orth

    return symmetric_orth(*dfs)


CASES = [
    Case("cs_regression_residual", _ours_regression, _oracle_regression, lambda p: (p, *regressor_panels(p)),
         rtol=1e-7, atol=1e-7),
    Case("cs_regression_residual_no_const", lambda *a: _ours_regression(*a, add_const=False),
         lambda *a: _oracle_regression(*a, add_const=False), lambda p: (p, *regressor_panels(p)), rtol=1e-7, atol=1e-7),
    Case("symmetric_orth", _ours_symmetric_orth, _oracle_symmetric_orth, lambda p: (p, *regressor_panels(p, 2)),
         rtol=1e-7, atol=1e-9, tags=frozenset({"slow_peer"})),
]
