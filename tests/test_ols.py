"""calc_residuals and the industry-grouped residual kernel against per-date numpy least squares."""

import numpy as np
import pytest

from tessel import _core
from tessel._panel import threads
from tessel.analysis.ols import calc_residuals


def lstsq_residuals(y, cube):
    """Per date: intercept plus the cube's regressors on the instruments where everything is finite."""
    out = np.full_like(y, np.nan)
    for t in range(y.shape[0]):
        ok = np.isfinite(y[t]) & np.isfinite(cube[t]).all(axis=1)
        x = np.column_stack([np.ones(ok.sum()), cube[t][ok]])
        if ok.any():
            out[t, ok] = y[t, ok] - x @ np.linalg.lstsq(x, y[t, ok], rcond=None)[0]
    return out


def _market(rows=25, cols=40, styles=3, industries=6, seed=0):
    rng = np.random.default_rng(seed)
    y = rng.standard_normal((rows, cols))
    x = rng.standard_normal((rows, cols, styles)) * [1.0, 10.0, 0.1][:styles]
    x[rng.random(x.shape) < 0.03] = np.nan
    y[rng.random(y.shape) < 0.05] = np.nan
    y.flat[rng.integers(0, y.size, 3)] = np.inf
    codes = rng.integers(-1, industries, size=(rows, cols)).astype(np.int32)
    codes[:, 0] = industries + 2  # a code above the others: its dummy exists, the codes between do not occur
    dummies = (codes[:, :, None] == np.arange(codes.max() + 1)).astype(float)
    return y, x, codes, dummies


def test_calc_residuals_on_awkward_designs():
    y, x, codes, dummies = _market()
    cube = np.concatenate([x, dummies], axis=2)
    cube[3, :, 1] = 2 * cube[3, :, 0] - 1  # collinear styles on date 3
    cube[4, :, :3] = 7.0  # constant styles on date 4
    y[5, 4:] = np.nan  # date 5: four instruments for many more regressors
    expected = lstsq_residuals(y, cube)
    got = calc_residuals(y, cube)
    np.testing.assert_allclose(got, expected, rtol=1e-7, atol=1e-9)
    assert np.isnan(got[5, 4:]).all() and np.allclose(got[5, :4], 0, atol=1e-9)


@pytest.mark.parametrize("styles", [0, 1, 3])
def test_grouped_kernel_equals_the_dummy_cube(styles):
    y, x, codes, dummies = _market(styles=max(styles, 1), seed=styles)
    x = x[:, :, :styles]
    panels = [np.ascontiguousarray(x[:, :, j]) for j in range(styles)]
    expected = calc_residuals(y, np.concatenate([x, dummies], axis=2))
    with threads(1):
        one = _core.cross_section_residuals_grouped(y, panels, codes)
    with threads(2):
        two = _core.cross_section_residuals_grouped(y, panels, codes)
    np.testing.assert_array_equal(one, two)
    np.testing.assert_allclose(one, expected, rtol=1e-8, atol=1e-10)
    # All unclassified: the intercept alone, like the plain kernel.
    none = np.full_like(codes, -1)
    np.testing.assert_allclose(_core.cross_section_residuals_grouped(y, panels, none),
                               _core.cross_section_residuals(y, panels, True), rtol=1e-10, atol=1e-12)


def test_grouped_kernel_on_awkward_regressors():
    # Regressors far from zero or tiny, collinear, nearly collinear (the normal equations lose too many digits)
    # and constant within every industry (the dummies span them): numpy's least squares on the dummy cube.
    y, x, codes, dummies = _market(rows=8, cols=60, styles=3, seed=4)
    rng = np.random.default_rng(7)
    x[:, :, 0] = 1e6 + x[:, :, 0]  # a large mean over a unit spread
    x[:, :, 2] *= 1e-7
    x[1, :, 1] = 2 * x[1, :, 0] - 1  # collinear
    x[2, :, 0] -= 1e6
    x[2, :, 1] = 3 * x[2, :, 0] + 1e-6 * rng.standard_normal(60)  # nearly collinear
    x[3, :, 2] = 5.0 * codes[3] + 1.0  # constant within each industry
    y[4] = 1e5 + y[4]  # a target far from zero
    panels = [np.ascontiguousarray(x[:, :, j]) for j in range(3)]
    cube = np.concatenate([x, dummies], axis=2)
    # Columns brought to one size per date first: lstsq's own accuracy on a 1e6 and a 1e-7 column would be the limit.
    expected = lstsq_residuals(y, cube / np.sqrt(np.nanmean(cube**2, axis=1, keepdims=True)).clip(1e-300))
    with threads(1):
        one = _core.cross_section_residuals_grouped(y, panels, codes)
    with threads(2):
        two = _core.cross_section_residuals_grouped(y, panels, codes)
    np.testing.assert_array_equal(one, two)
    scale = np.nanmax(np.abs(np.where(np.isfinite(expected), expected, np.nan)), axis=1, keepdims=True)
    np.testing.assert_allclose(one / scale, expected / scale, rtol=0, atol=1e-9)


def test_shape_errors():
    with pytest.raises(ValueError, match="endog"):
        calc_residuals(np.zeros(4), np.zeros((1, 4, 1)))
    with pytest.raises(ValueError, match="exog"):
        calc_residuals(np.zeros((2, 4)), np.zeros((2, 3, 1)))
    with pytest.raises(ValueError, match="exog"):
        calc_residuals(np.zeros((2, 4)), np.zeros((2, 4)))
    with pytest.raises(ValueError, match="codes"):
        _core.cross_section_residuals_grouped(np.zeros((2, 4)), [], np.zeros((2, 3), dtype=np.int32))
    assert calc_residuals(np.zeros((0, 3)), np.zeros((0, 3, 2))).shape == (0, 3)
