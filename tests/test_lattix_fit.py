"""CS_REGRESSION_RESIDUAL and SYMMETRIC_ORTH: worked examples, degenerate dates, labels and factories."""

import numpy as np
import pandas as pd
import pytest

from tessel import Factor
from tessel._panel import threads
from tessel.lattix import (CS_REGRESSION_RESIDUAL, SYMMETRIC_ORTH, CombinedCrossSectionalFactor,
                           _symmetric_orth, regression, symmetric_orth, zscore)
from tests.panels import random_panel, regressor_panels

NAN, INF = np.nan, np.inf


def frame(rows, columns=("A", "B", "C", "D"), start="2020-01-02"):
    return pd.DataFrame(rows, index=pd.date_range(start, periods=len(rows)), columns=list(columns), dtype=float)


def test_regression_worked_examples():
    y = frame([[1, 2, 3, 4], [1, NAN, 3, 5], [7, 1, 2, 3]])
    x = frame([[11, 12, 13, 14], [2, 4, INF, 6], [NAN, NAN, NAN, 3]])
    got = regression(y, x)
    # Exact fit on date 0; on date 1 only A and D are usable (exact with an intercept); date 2 has one
    # usable instrument, whose residual is 0.
    pd.testing.assert_frame_equal(got, frame([[0, 0, 0, 0], [0, NAN, NAN, 0], [NAN, NAN, NAN, 0]]), atol=1e-12)
    through_origin = regression(y, x, add_const=False).iloc[0].to_numpy()
    xv, yv = x.iloc[0].to_numpy(), y.iloc[0].to_numpy()
    np.testing.assert_allclose(through_origin, yv - xv * (xv @ yv) / (xv @ xv), atol=1e-12)
    # The target as its own regressor; and a duplicated regressor changes nothing.
    pd.testing.assert_frame_equal(regression(y, y), y.where(np.isfinite(y)) * 0.0, atol=1e-12)
    p = random_panel(20, 30, seed=3)
    x1, x2 = regressor_panels(p, 2)
    pd.testing.assert_frame_equal(regression(p, x1, x1, x2), regression(p, x1, x2), atol=1e-9)


def test_regression_errors_and_threads():
    y = frame([[1, 2, 3, 4]])
    with pytest.raises(ValueError, match="shape"):
        regression(y, frame([[1, 2, 3]], columns="ABC"))
    with pytest.raises(ValueError, match="add_const"):
        regression(y, add_const=False)
    pd.testing.assert_frame_equal(regression(y), y - 2.5)  # the constant alone: demeaned target
    p = random_panel(300, 200, seed=5, inf=10)
    xs = regressor_panels(p)
    with threads(1):
        one = regression(p, *xs)
    with threads(2):
        two = regression(p, *xs)
    pd.testing.assert_frame_equal(one, two, rtol=0, atol=0)



@pytest.mark.parametrize("level", [1e4, 1e8])
def test_regression_with_intercept_ignores_the_regressors_level(level):
    # Moving a regressor by a constant leaves the fit with an intercept unchanged; large levels must not eat the
    # precision of the cross-products (they are formed around each date's level, not around zero).
    p = random_panel(60, 300, seed=11, inf=6)
    x1, x2 = regressor_panels(p, 2)
    pd.testing.assert_frame_equal(regression(p, x1 + level, x2 - 3 * level), regression(p, x1, x2), rtol=0,
                                  atol=1e-6)


def test_regression_factory():
    y, x1, x2 = Factor("close"), Factor("open"), Factor("high")
    with pytest.raises(ValueError, match="^CS_REGRESSION: at least one X required$"):
        CS_REGRESSION_RESIDUAL(y)
    node = CS_REGRESSION_RESIDUAL(y, x1, x2, add_const=False)
    assert isinstance(node, CombinedCrossSectionalFactor) and [id(f) for f in node.sub_factors] == [id(y), id(x1), id(x2)]
    assert node._func.func is regression and node._func.keywords == {"add_const": False}
    assert repr(node).startswith("CrossSectional(functools.partial(<function regression at ")
    assert repr(node).endswith(", add_const=False), (Factor('close'), Factor('open'), Factor('high')))")


def test_symmetric_orth_uncorrelated_factors_are_summed_and_scaled():
    # Two centred, uncorrelated factors of equal spread: the result is their z-score sum over sqrt(n - 1).
    a = frame([[1, -1, 1, -1]])
    b = frame([[1, 1, -1, -1]])
    za, zb = (a - a.mean(axis=1).iloc[0]) / a.std(axis=1).iloc[0], (b - b.mean(axis=1).iloc[0]) / b.std(axis=1).iloc[0]
    pd.testing.assert_frame_equal(symmetric_orth(a, b), (za + zb) / np.sqrt(3), atol=1e-12)


def test_symmetric_orth_keeps_the_first_panels_labels():
    # Every date has the same complete instruments, and the first panel is wider and longer than the rest.
    rng = np.random.default_rng(1)
    a = frame(rng.standard_normal((4, 5)), columns="ABCDE")
    b = frame(rng.standard_normal((3, 3)), columns="ACE")
    got = symmetric_orth(a, b)
    assert got.index.equals(a.index) and got.columns.equals(a.columns)
    assert got[["B", "D"]].isna().all().all() and got.iloc[3].isna().all()
    assert got.iloc[:3][["A", "C", "E"]].notna().all().all()
    # Nothing complete anywhere: a NaN table with the first panel's labels.
    empty = symmetric_orth(a, b * NAN)
    assert empty.shape == a.shape and empty.isna().all().all()


def test_symmetric_orth_degenerate_dates_are_nan():
    a = frame([[1, 2, 3, 4], [1, NAN, NAN, NAN], [1, 2, INF, 4], [1, 2, 3, 4], [4, 1, 3, 2]])
    b = frame([[2, 1, 4, 3], [5, 6, 7, 8], [2, 1, 4, 3], [2, 4, 6, 8], [1, 3, 2, 5]])
    got = symmetric_orth(a, b)
    # dates: fine; one complete instrument; an infinity; collinear factors; fine
    assert got.iloc[[1, 2, 3]].isna().all().all()
    assert got.iloc[[0, 4]].notna().all().all()
    # The per-date helper agrees with the panel function on a good date.
    merged = pd.concat({0: zscore(a.iloc[[4]]), 1: zscore(b.iloc[[4]])}).stack().unstack(0)
    one = _symmetric_orth(merged)
    assert one.index.tolist() == list("ABCD")
    np.testing.assert_allclose(one.to_numpy(), symmetric_orth(a.iloc[[4]], b.iloc[[4]]).iloc[0].to_numpy())


def test_symmetric_orth_factory():
    x1, x2, x3 = Factor("close"), Factor("open"), Factor("high")
    node = SYMMETRIC_ORTH(x1, x2, x3)
    assert isinstance(node, CombinedCrossSectionalFactor) and node._func is symmetric_orth
    assert [id(f) for f in node.sub_factors] == [id(x1), id(x2), id(x3)]
    assert repr(node).startswith("CrossSectional(<function symmetric_orth at ")
    with pytest.raises(TypeError):
        SYMMETRIC_ORTH(x1)


def test_regression_same_bits_in_either_memory_layout():
    p = random_panel(50, 40, seed=9, inf=4)
    xs = regressor_panels(p)
    f_ordered = regression(p, *xs)
    assert all(x.to_numpy().flags.f_contiguous for x in (p, *xs))
    c_ordered = [pd.DataFrame(np.ascontiguousarray(x.to_numpy()), index=x.index, columns=x.columns, copy=False)
                 for x in xs]
    assert c_ordered[0].to_numpy().flags.c_contiguous
    pd.testing.assert_frame_equal(regression(p, *c_ordered), f_ordered, rtol=0, atol=0)
    pd.testing.assert_frame_equal(regression(p, c_ordered[0], *xs[1:]), f_ordered, rtol=0, atol=0)
