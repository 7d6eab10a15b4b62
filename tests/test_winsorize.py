import numpy as np
import pandas as pd
import pytest

from tessel import _core
from tessel._panel import threads
from tessel.analysis.winsorize import BATCH_WINSORIZE_METHODS, MAD_SCALE, WINSORIZE_METHODS
from tests.oracles_winsorize import pandas_winsorize
from tests.panels import random_panel

METHODS = ["mad", "percentile", "std"]
inf = np.inf


def test_both_tables_offer_the_same_methods():
    assert set(WINSORIZE_METHODS) == set(BATCH_WINSORIZE_METHODS) == set(METHODS)


# One hand-checked row per method: an outlier and +/-inf are clipped, NaN kept, bounds from finite values only.
@pytest.mark.parametrize(
    "method, row, expected",
    [
        # median 3, MAD 1: bounds 3 -/+ 3 * 1.4826
        ("mad", [1, 2, 3, 4, 100, np.nan, inf, -inf],
         [1, 2, 3, 4, 3 + 3 * MAD_SCALE, np.nan, 3 + 3 * MAD_SCALE, 3 - 3 * MAD_SCALE]),
        # 2.5% / 97.5% of 0..40 interpolate to 1.0 and 39.0
        ("percentile", list(range(41)) + [np.nan, inf], [1.0] + list(range(1, 40)) + [39.0, np.nan, 39.0]),
        # mean 0, sample std 1 for [-1, 0, 1] -> inf clipped to 3, NaN kept
        ("std", [-1, 0, 1, np.nan, inf, -inf], [-1, 0, 1, np.nan, 3, -3]),
    ],
)
def test_hand_checked_row(method, row, expected):
    s = pd.Series(row, dtype=float, index=[f"{i:06d}.XSHE" for i in range(len(row))], name=pd.Timestamp("2020-01-02"))
    out = WINSORIZE_METHODS[method](s)
    pd.testing.assert_series_equal(out, pd.Series(expected, index=s.index, name=s.name, dtype=float), rtol=1e-14)
    pd.testing.assert_frame_equal(BATCH_WINSORIZE_METHODS[method](s.to_frame().T), out.to_frame().T, rtol=1e-14)


@pytest.mark.parametrize(
    "row",
    [[np.nan, np.nan], [inf, -inf, np.nan], [5.0, np.nan], [2.0, 2.0, 2.0]],
    ids=["all-nan", "no-finite", "one-value", "constant"],
)
@pytest.mark.parametrize("method", METHODS)
def test_rows_without_usable_spread_are_left_alone(method, row):
    # No finite value means no bound: infinities survive. One value or a constant row clips to itself.
    s = pd.Series(row)
    out = WINSORIZE_METHODS[method](s)
    expected = s if not np.isfinite(s).any() else s.clip(*((s[np.isfinite(s)].iloc[0],) * 2))
    pd.testing.assert_series_equal(out, expected)


@pytest.mark.parametrize("method", METHODS)
def test_per_date_function_equals_batch_row_by_row(method):
    panel = random_panel(30, 57, seed=3, inf=6)
    pd.testing.assert_frame_equal(panel.apply(WINSORIZE_METHODS[method], axis=1), BATCH_WINSORIZE_METHODS[method](panel))


@pytest.mark.parametrize("method", METHODS)
def test_heavy_tails_and_thread_count(method):
    rng = np.random.default_rng(7)
    x = rng.standard_t(2, size=(200, 301)) * 5
    x[rng.random(x.shape) < 0.1] = np.nan
    panel = pd.DataFrame(x)
    with threads(1):
        one = BATCH_WINSORIZE_METHODS[method](panel)
    with threads(2):
        two = BATCH_WINSORIZE_METHODS[method](panel)
    assert one.to_numpy().tobytes() == two.to_numpy().tobytes()
    pd.testing.assert_frame_equal(one, pandas_winsorize(panel, method), rtol=1e-12)


def _orders(n, rng):
    """Rows of n values whose order or ties steer a selection: the medians' search must not depend on them."""
    base = rng.standard_normal(n)
    return {
        "sorted": np.sort(base),
        "reversed": np.sort(base)[::-1].copy(),
        "organ-pipe": np.concatenate([np.sort(base[: n // 2]), np.sort(base[n // 2:])[::-1]]),
        "few-levels": rng.integers(0, 4, n).astype(float),
        "one-outlier-among-equal": np.r_[np.full(n - 1, 2.0), 1e300],
        "half-equal-to-median": np.r_[np.full(n // 2 + 1, 0.5), rng.standard_normal(n - n // 2 - 1)],
        "signed-zeros": np.where(np.arange(n) % 3 == 0, -0.0, np.where(np.arange(n) % 3 == 1, 0.0, 1.0)),
        "wide-magnitudes": base * 10.0 ** rng.integers(-300, 300, n),
        # Long rows first look for their middle between two values of an evenly spaced sample: here the sample
        # holds only the largest values, so the middle lies outside and the whole row is searched.
        "misleading-sample": np.where(np.isin(np.arange(n), np.arange(128) * n // 128), 1e6 + np.arange(n), base),
    }


@pytest.mark.parametrize("n", [25, 26, 200, 3091, 3092])
def test_mad_bounds_on_rows_that_steer_the_median_search(n):
    # Rows long enough for the partitioning search, of odd and even length: the same bounds as pandas' medians.
    rng = np.random.default_rng(n)
    rows = _orders(n, rng)
    panel = pd.DataFrame(np.vstack(list(rows.values())), index=list(rows))
    ours = BATCH_WINSORIZE_METHODS["mad"](panel)
    pd.testing.assert_frame_equal(ours, pandas_winsorize(panel, "mad"), rtol=1e-12)


def test_kernel_rejects_bad_options():
    x = np.zeros((2, 3))
    with pytest.raises(ValueError, match="unknown method"):
        _core.winsorize(x, "median")
    with pytest.raises(ValueError, match="quantiles"):
        _core.winsorize(x, "percentile", lower_q=0.9, upper_q=0.1)
    with pytest.raises(TypeError):
        _core.winsorize(np.zeros((2, 3), dtype=np.float32), "mad")
