"""Window functions against pandas' own rolling/shift formulas (infinities count as missing in windows)."""

from __future__ import annotations

import numpy as np
import pandas as pd

from tessel import rolling
from tests.oracles import Case
from tests.panels import held_like


def _partner(panel):
    """A second panel on the same labels and in the same memory layout, partly correlated with the first, with its
    own gaps."""
    rng = np.random.default_rng(7)
    noise = rng.standard_normal(panel.shape) * 10.0
    other = panel.to_numpy() * 0.6 + noise
    other[rng.random(panel.shape) < 0.05] = np.nan
    return held_like(pd.DataFrame(other, index=panel.index, columns=panel.columns), panel)


def _window_cases(name, window, min_periods, tol):
    ours = getattr(rolling, "ts_" + name)
    return Case(
        f"ts_{name}_w{window}_mp{min_periods}",
        lambda df: ours(df, window, min_periods),
        lambda df: getattr(df.rolling(window, min_periods=min_periods), name)(),
        rtol=tol, atol=tol,
    )


CASES = [
    _window_cases(name, window, mp, 1e-9)
    for name in ("sum", "mean", "std", "min", "max")
    for window, mp in ((20, None), (7, 3))
] + [
    Case("ts_std_ddof0", lambda df: rolling.ts_std(df, 10, 4, ddof=0),
         lambda df: df.rolling(10, min_periods=4).std(ddof=0), rtol=1e-9, atol=1e-9),
    Case("ts_rank_pct_w20", lambda df: rolling.ts_rank(df, 20),
         lambda df: df.rolling(20).rank(pct=True), tags=frozenset({"slow_peer"})),
    Case("ts_rank_min_w6_mp2", lambda df: rolling.ts_rank(df, 6, 2, method="min", pct=False),
         lambda df: df.rolling(6, min_periods=2).rank(method="min", pct=False)),
    Case("ts_rank_max_w6_mp2", lambda df: rolling.ts_rank(df, 6, 2, method="max"),
         lambda df: df.rolling(6, min_periods=2).rank(method="max", pct=True)),
    Case("ts_corr_w20", lambda df, other: rolling.ts_corr(df, other, 20),
         lambda df, other: df.rolling(20).corr(other), make_args=lambda df: (df, _partner(df)),
         rtol=1e-8, atol=1e-9),
    Case("ts_corr_w5_mp3", lambda df, other: rolling.ts_corr(df, other, 5, 3),
         lambda df, other: df.rolling(5, min_periods=3).corr(other), make_args=lambda df: (df, _partner(df)),
         rtol=1e-8, atol=1e-9),
    Case("ts_ref_5", lambda df: rolling.ts_ref(df, 5), lambda df: df.shift(5)),
    Case("ts_delta_1", lambda df: rolling.ts_delta(df, 1), lambda df: df.diff(1)),
    Case("ts_pct_change_20", lambda df: rolling.ts_pct_change(df, 20),
         lambda df: df.pct_change(20, fill_method=None)),
]
