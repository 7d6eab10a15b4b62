"""Randomised differential tests: every kernel of the oracle registry (operators, window functions, the IC and
the other analysers' steps) against its plain pandas/scipy formula on panels with extreme magnitudes, in every
memory layout. Seeded, so a failure replays; small panels, so the whole table runs in seconds."""

import numpy as np
import pandas as pd
import pytest

from tests.oracles import CASES, assert_same
from tests.panels import extreme_panel, layouts

SEEDS = [11]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
@pytest.mark.parametrize("seed", SEEDS)
def test_extreme_magnitudes_in_every_layout(case, seed):
    panel = extreme_panel(26, 13, seed=seed)
    atol = case.atol
    if case.name.startswith("cs_regression"):
        # Residuals are exact only to rounding of the date's largest value (1e150 here), for any solver.
        atol = max(atol, 1e-12 * np.nanmax(np.abs(panel.to_numpy()[np.isfinite(panel.to_numpy())])))
    with np.errstate(all="ignore"):
        expected = case.oracle(*case.make_args(panel.copy()))
    for name, held in layouts(panel).items():
        before = held.copy()
        with np.errstate(all="ignore"):
            ours = case.ours(*case.make_args(held))
        try:
            assert_same(ours, expected, case.rtol, atol)
        except AssertionError as exc:
            raise AssertionError(f"{case.name} on the {name} panel: {exc}") from None
        pd.testing.assert_frame_equal(held, before)


@pytest.mark.parametrize("window", [3, 5])
def test_window_sums_of_equal_extreme_values(window):
    # A run of equal values is that value (times the count): no overflow in between, as pandas gives it.
    from tessel import rolling

    df = pd.DataFrame({"a": [-1e308] * 6, "b": [1e308] * 3 + [2.0] * 3, "c": [5e-324] * 6})
    for ours, theirs in ((rolling.ts_mean(df, window), df.rolling(window).mean()),
                         (rolling.ts_sum(df, window), df.rolling(window).sum())):
        pd.testing.assert_frame_equal(ours, theirs)


@pytest.mark.parametrize("row", [
    [1e-309, 1e-309, 0.0, 2e-309],          # the abs-sum is subnormal: to / total overflows
    [5e-324, -5e-324, 0.0, 0.0],
    [1e-300, np.inf, -2e-300, np.nan],
])
def test_scale_of_a_date_with_a_tiny_total(row):
    from tessel import lattix

    df = pd.DataFrame([row, [1.0, 2.0, 3.0, 4.0]])
    finite = df.where(np.isfinite(df))
    for held in layouts(df).values():
        pd.testing.assert_frame_equal(lattix.scale(held, to=2), df.div(finite.abs().sum(axis=1), axis=0) * 2)


@pytest.mark.parametrize("row", [
    [1, 2, 3, 4, np.inf],
    [1, 2, 3, 5e307, np.inf],
    [-np.inf, -1e308, 1, 2, 3, 8, 9, 10],
    [np.nan, -np.inf, 4.6e307, 1, 2, 3, 1e308, np.inf, 7],
    [-np.inf, 1, 2, 3, 5e307, np.inf],
    [1, 2, 3, 4, 5, 6, 7, 8, 9, 1.7e308],
])
@pytest.mark.parametrize("bins", [1, 3, 5])
def test_quantile_of_a_date_with_infinities_and_huge_values(row, bins):
    from tessel import lattix

    s = pd.Series(row, dtype=float)
    try:
        expected = pd.qcut(s, bins, labels=list(range(1, bins + 1))).astype(float).to_numpy()
    except ValueError:  # pandas refuses the cut (repeated edges): the date has no buckets
        expected = np.full(len(row), np.nan)
    got = lattix.quantile(pd.DataFrame([row]), bins).iloc[0].to_numpy()
    np.testing.assert_array_equal(got, expected)


def _lstsq_residuals(y, xs, add_const):
    """Per date, numpy's SVD least squares on the instruments where everything is finite."""
    out = np.full(y.shape, np.nan)
    for t in range(y.shape[0]):
        ok = np.isfinite(y[t]) & np.all([np.isfinite(x[t]) for x in xs], axis=0)
        design = np.column_stack([x[t][ok] for x in xs] + ([np.ones(ok.sum())] if add_const else []))
        coef = np.linalg.lstsq(design, y[t][ok], rcond=None)[0]
        out[t][ok] = y[t][ok] - design @ coef
    return out


@pytest.mark.parametrize("add_const", [False, True])
def test_regression_on_ill_conditioned_and_rank_deficient_dates(add_const):
    # Date 0: three usable instruments, three regressors of condition ~1e8 (the normal equations square it to
    # 1e16 and lose the fit); date 1: two identical regressors (rank deficient); date 2: well conditioned.
    from tessel import lattix

    rng = np.random.default_rng(5)
    base = np.array([[1.0, 1.0, 1.0], [1.0, 1.0 + 1e-8, 1.0], [1.0, 1.0, 1.0 + 1e-8], [np.nan] * 3, [np.nan] * 3])
    xs = [np.vstack([base[:, j], rng.standard_normal(5), rng.standard_normal(5)]) for j in range(3)]
    xs[1][1] = xs[0][1]
    y = rng.standard_normal((3, 5)) * 100
    y[0, 3:] = np.nan
    frames = [pd.DataFrame(a) for a in (y, *xs)]
    expected = _lstsq_residuals(y, xs, add_const)
    for name in ("row_major", "column_major", "strided"):
        held = [layouts(f)[name] for f in frames]
        got = lattix.regression(*held, add_const=add_const).to_numpy()
        np.testing.assert_allclose(got, expected, rtol=0, atol=1e-6 * np.nanmax(np.abs(y)), err_msg=name)
    assert np.nanmax(np.abs(got[0])) < 1e-4 * np.nanmax(np.abs(y[0]))  # the exact fit is found, not ~y
