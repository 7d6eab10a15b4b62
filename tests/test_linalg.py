"""Per-date least-squares residual kernel against plain numpy, date by date."""

import numpy as np
import pytest

from tessel import _core
from tessel._panel import threads


def _design(rows, cols, seed, styles=2, industries=0, nan=0.05, inf=3):
    rng = np.random.default_rng(seed)
    y = rng.standard_normal((rows, cols)) * 3 + 1
    cube = np.empty((rows, cols, styles + industries))
    cube[:, :, :styles] = rng.standard_normal((rows, cols, styles)) * [10.0 ** e for e in range(styles)]
    if industries:
        codes = rng.integers(-1, industries, size=cols)  # -1: unclassified, no dummy
        cube[:, :, styles:] = (codes[:, None] == np.arange(industries)).astype(float)
        y += (codes[None, :] + 1) * 2.0
    y[rng.random(y.shape) < nan] = np.nan
    cube[:, :, :styles][rng.random((rows, cols, styles)) < nan] = np.nan
    for a in (y, cube):
        a.flat[rng.integers(0, a.size, inf)] = np.inf
    y[1] = np.nan  # a date without usable instruments
    return y, cube


def _per_date(solve):
    """Residuals of the per-date fit whose coefficients ``solve(x, y)`` returns, on the finite instruments."""

    def oracle(y, cube, add_const):
        out = np.full_like(y, np.nan)
        for t in range(y.shape[0]):
            mask = np.isfinite(y[t]) & np.isfinite(cube[t]).all(axis=1)
            x = cube[t][mask]
            if add_const:
                x = np.column_stack([x, np.ones(mask.sum())])
            if mask.any():
                out[t][mask] = y[t][mask] - x @ solve(x, y[t][mask])
        return out

    return oracle


# The normal equations through numpy's pseudo-inverse, as the operator is defined; an SVD solve on the design
# itself is the reference when the design is rank deficient (the normal equations lose the rank there).
_pinv_oracle = _per_date(lambda x, v: np.linalg.pinv(x.T @ x) @ (x.T @ v))
_lstsq_oracle = _per_date(lambda x, v: np.linalg.lstsq(x, v, rcond=None)[0])


@pytest.mark.parametrize("add_const", [True, False])
@pytest.mark.parametrize(
    "styles,industries,oracle",
    [(1, 0, _pinv_oracle), (3, 0, _pinv_oracle), (2, 5, _lstsq_oracle), (0, 4, _lstsq_oracle)],
    ids=["one-style", "three-styles", "styles+dummies", "dummies"],
)
def test_residuals_match_numpy(styles, industries, oracle, add_const):
    y, cube = _design(30, 57, seed=styles * 10 + industries, styles=styles, industries=industries)
    got = _core.cross_section_residuals_cube(y, cube, add_const)
    np.testing.assert_allclose(got, oracle(y, cube, add_const), rtol=1e-7, atol=1e-8)
    panels = [np.ascontiguousarray(cube[:, :, j]) for j in range(cube.shape[2])]
    np.testing.assert_array_equal(_core.cross_section_residuals(y, panels, add_const), got)


def test_same_bits_for_any_thread_count_and_inputs_kept():
    y, cube = _design(64, 300, seed=7, styles=3, industries=6)
    before = y.copy(), cube.copy()
    with threads(1):
        one = _core.cross_section_residuals_cube(y, cube, True)
    with threads(2):
        two = _core.cross_section_residuals_cube(y, cube, True)
    np.testing.assert_array_equal(one, two)
    np.testing.assert_array_equal(y, before[0])
    np.testing.assert_array_equal(cube, before[1])


def test_rejects_mismatched_shapes():
    y = np.zeros((3, 4))
    with pytest.raises(ValueError, match="cube"):
        _core.cross_section_residuals_cube(y, np.zeros((3, 5, 2)), True)
    with pytest.raises(ValueError, match="shape"):
        _core.cross_section_residuals(y, [np.zeros((3, 5))], True)
    with pytest.raises(TypeError):  # no silent conversion of another dtype
        _core.cross_section_residuals(y, [np.zeros((3, 4), dtype=np.float32)], True)


def test_residuals_in_any_mix_of_layouts():
    # The binding reads pandas' column-major memory as is when every panel has it, else lays them out by rows:
    # the same numbers whatever the mix, with the output in y's layout where it was read as is.
    rng = np.random.default_rng(4)
    y, x1, x2 = (rng.standard_normal((30, 12)) for _ in range(3))
    want = _core.cross_section_residuals(y, [x1, x2], True)
    strided = np.repeat(x2, 2, axis=1)[:, ::2]
    for ys, xs in [(np.asfortranarray(y), [np.asfortranarray(x1), np.asfortranarray(x2)]),
                   (np.asfortranarray(y), [x1, np.asfortranarray(x2)]),
                   (y, [np.asfortranarray(x1), strided])]:
        got = _core.cross_section_residuals(ys, xs, True)
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)
