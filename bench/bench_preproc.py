"""Neutralization against the same per-date regression written with numpy.linalg.pinv in Python.

The market data (ten style exposures as the client returns them, a CITICS-like category table with thirty
industries and some reclassifications) is synthetic and handed to the step through the two functions it calls,
so the timing covers the whole step: aligning the exposures, the industry codes and the regression.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from tests.oracles import Case

STYLES = ["beta", "book_to_price", "earnings_yield", "growth", "leverage", "liquidity", "momentum",
          "non_linear_size", "residual_volatility", "size"]
INDUSTRIES = 30


def _market(panel):
    rng = np.random.default_rng(5)
    dates, ids = panel.index, panel.columns
    rows, cols = panel.shape
    exposures = rng.standard_normal((cols, rows, len(STYLES)))
    exposures[rng.random((cols, rows)) < 0.02] = np.nan
    index = pd.MultiIndex.from_product([ids, dates], names=["order_book_id", "date"])
    style_df = pd.DataFrame(exposures.reshape(-1, len(STYLES)), index=index, columns=STYLES)
    first = rng.integers(0, INDUSTRIES, cols)
    change_dates = dates[[0, rows // 3, 2 * rows // 3]]
    codes = np.stack([first, first, first])
    movers = rng.random(cols) < 0.05
    codes[1:, movers] = (codes[1:, movers] + 1) % INDUSTRIES
    category = pd.DataFrame(codes, index=change_dates, columns=ids)
    return style_df, category


def _ours(panel, style_df, category):
    import vantix

    from tessel.analysis import Neutralization, evalcore

    saved = vantix.get_style_factor_exposure, evalcore.get_all_industry_category
    vantix.get_style_factor_exposure = lambda **kwargs: style_df
    evalcore.get_all_industry_category = lambda source: category
    try:
        return Neutralization(industry="citics_2019", style_factors="all").process(panel)
    finally:
        vantix.get_style_factor_exposure, evalcore.get_all_industry_category = saved


def _peer(panel, style_df, category):
    """Regressors assembled with pandas, then one numpy pseudo-inverse per date."""
    dates, ids = panel.index, panel.columns.tolist()
    wide = style_df.unstack("order_book_id").reindex(dates)
    styles = np.stack([wide[name].reindex(columns=ids).to_numpy() for name in style_df.columns], axis=2)
    codes = category.reindex(columns=ids, fill_value=-1).reindex(dates, method="ffill").fillna(-1).to_numpy()
    n_codes = int(codes.max()) + 1
    y = panel.to_numpy()
    out = np.full(y.shape, np.nan)
    for t in range(len(dates)):
        dummies = (codes[t][:, None] == np.arange(n_codes)[None, :]).astype(float)
        x = np.column_stack([np.ones(len(ids)), styles[t], dummies])
        ok = np.isfinite(y[t]) & np.isfinite(x).all(axis=1)
        xt = x[ok]
        out[t, ok] = y[t, ok] - xt @ (np.linalg.pinv(xt) @ y[t, ok])
    return pd.DataFrame(out, index=dates, columns=ids)


def _args(panel):
    return (panel, *_market(panel))


CASES = [
    Case("neutralization_citics_all_styles", _ours, _peer, _args, rtol=1e-8, atol=1e-9,
         tags=frozenset({"slow_peer"})),
]
