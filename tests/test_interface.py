"""Expression nodes of the framework: leaves, combined factors, operators, rolling-window classes."""

import operator

import numpy as np
import pandas as pd
import pytest

import tessel
from tessel.interface import CombinedFactor, Factor, UserDefinedLeafFactor
from tessel.rolling import CombinedRollingWindowFactor, RollingWindowFactor
from tessel.utils import rolling_window
from tests.panels import random_panel

close, open_ = Factor("close"), Factor("open")


def test_factor_is_exported_and_prints_like_its_constructor():
    assert tessel.Factor is Factor
    assert repr(close) == "Factor('close')" and close.shift == 0
    assert close.sub_factors == [] and close.dependencies == [close] and close.expr is close
    with pytest.raises(ValueError):
        Factor("")


@pytest.mark.parametrize("expr, text", [
    (close / open_ - 1, "((Factor('close') / Factor('open')) - 1)"),
    (2 * close + open_ ** 0.5, "((2 * Factor('close')) + (Factor('open') ** 0.5))"),
    (-close, "(-Factor('close'))"),
    (abs(close - open_), "abs((Factor('close') - Factor('open')))"),
    (1 / close, "(1 / Factor('close'))"),
    (np.float64(3.0) - close, "(3.0 - Factor('close'))"),
    (close >= open_, "(Factor('close') >= Factor('open'))"),
    (close == 1, "(Factor('close') == 1)"),
])
def test_operators_print_readably(expr, text):
    assert repr(expr) == text
    assert isinstance(expr, CombinedFactor)


A = pd.DataFrame([[1.0, np.nan, 4.0, 0.0], [2.0, 2.0, -np.inf, 5.0]])
B = pd.DataFrame([[2.0, 1.0, np.nan, 0.0], [2.0, 3.0, 1.0, -1.0]])


@pytest.mark.parametrize("op", [operator.add, operator.sub, operator.mul, operator.truediv, operator.pow])
def test_arithmetic_matches_pandas(op):
    node = op(close, open_)
    with np.errstate(all="ignore"):
        pd.testing.assert_frame_equal(node.execute(A, B), op(A, B))
    scalar_left = op(2.5, open_)
    with np.errstate(all="ignore"):
        pd.testing.assert_frame_equal(scalar_left.execute(B), op(2.5, B))


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge, operator.eq, operator.ne])
def test_comparisons_give_one_zero_and_keep_missing_values_missing(op):
    got = op(close, open_).execute(A, B)
    want = op(A, B).astype(float).where(A.notna() & B.notna())
    pd.testing.assert_frame_equal(got, want)
    assert got.iloc[0, 1] != got.iloc[0, 1]  # NaN on one side stays NaN


def test_unary_operators_and_inputs_untouched():
    before = A.copy()
    pd.testing.assert_frame_equal((-close).execute(A), -A)
    pd.testing.assert_frame_equal(abs(close).execute(A), A.abs())
    pd.testing.assert_frame_equal(A, before)


def test_nodes_hash_by_identity_and_refuse_truth_tests():
    a, b = close + 1, close + 1
    assert len({a, b}) == 2 and {a: 1}[a] == 1
    with pytest.raises(TypeError, match="ambiguous"):
        bool(a == b)
    with pytest.raises(TypeError):
        close + "x"


def test_dependencies_are_distinct_leaves_in_order():
    expr = (close / open_) - close
    assert expr.dependencies == [close, open_]


@pytest.mark.parametrize("build, shift", [
    (lambda: close, 0),
    (lambda: RollingWindowFactor(np.nanmean, 20, close) - open_, 19),
    (lambda: RollingWindowFactor(np.nanmean, 5, RollingWindowFactor(np.nanmean, 3, close)), 6),
    (lambda: CombinedRollingWindowFactor(np.nanmean, 10, close, RollingWindowFactor(np.nanmean, 4, open_)), 12),
    (lambda: CombinedFactor(np.add, close, RollingWindowFactor(np.nanmean, 7, open_)), 6),
])
def test_shift_is_the_look_back_in_trading_dates(build, shift):
    assert build().shift == shift


def test_combined_factor_calls_its_function_with_panels_in_order():
    def spread(a, b):
        return a - b

    node = CombinedFactor(spread, close, open_)
    assert repr(node) == "Combined(spread, Factor('close'), Factor('open'))"
    assert node.sub_factors == [close, open_]
    pd.testing.assert_frame_equal(node.execute(A, B), A - B)
    with pytest.raises(ValueError):
        CombinedFactor(spread)
    with pytest.raises(TypeError, match="AbstractFactor"):
        CombinedFactor(spread, 1.0)


def test_user_defined_leaf_loads_through_its_function():
    seen = []

    def data(ids, start, end):
        seen.append((ids, start, end))
        return pd.DataFrame({i: [1.0] for i in ids})

    leaf = UserDefinedLeafFactor("mine", data)
    assert repr(leaf) == "UserDefinedLeafFactor('mine')" and leaf.shift == 0 and leaf.sub_factors == []
    assert list(leaf.load(("a", "b"), "2020-01-01", "2020-02-01").columns) == ["a", "b"]
    assert seen == [(["a", "b"], "2020-01-01", "2020-02-01")]
    with pytest.raises(ValueError, match="DataFrame"):
        UserDefinedLeafFactor("bad", lambda *a: 1.0).load(["a"], None, None)


def test_rolling_window_view():
    a = np.arange(12.0).reshape(6, 2)
    w = rolling_window(a, 3)
    assert w.shape == (4, 3, 2) and not w.flags.writeable
    np.testing.assert_array_equal(w[1], a[1:4])
    for bad in [0, 7, 2.0, True]:
        with pytest.raises(ValueError, match="window"):
            rolling_window(a, bad)


def test_rolling_window_factor_runs_user_functions_on_strided_windows():
    panel = random_panel(30, 7, seed=3, nan=0.1)

    def wmax(w):
        return np.max(w, axis=1)  # a missing value in the window gives NaN, as pandas' default min_periods

    node = RollingWindowFactor(wmax, 5, close)
    assert repr(node) == "RollingWindow(wmax, 5, Factor('close'))"
    pd.testing.assert_frame_equal(node.execute(panel), panel.rolling(5).max())
    pd.testing.assert_frame_equal(node.execute(panel.iloc[:3]), panel.iloc[:3] * np.nan)

    def cov(x, y):
        return ((x - x.mean(axis=1, keepdims=True)) * (y - y.mean(axis=1, keepdims=True))).sum(axis=1) / 3

    pair = CombinedRollingWindowFactor(cov, 4, close, open_)
    other = random_panel(30, 7, seed=4, nan=0.1)
    pd.testing.assert_frame_equal(pair.execute(panel, other), panel.rolling(4).cov(other), rtol=1e-9)
    with pytest.raises(ValueError, match="shape"):
        RollingWindowFactor(lambda w: w, 3, close).execute(panel)
