"""The native row ranking against DataFrame.rank(axis=1, ...): the same bits, for every option."""

import numpy as np
import pytest

from tessel import _core
from tessel._panel import threads
from tests.panels import random_panel

METHODS = ["average", "min", "max", "first", "dense"]


def _same_bits(ours, ref):
    assert ours.shape == ref.shape
    assert np.array_equal(np.isnan(ours), np.isnan(ref))
    assert np.array_equal(np.nan_to_num(ours).view(np.int64), np.nan_to_num(ref).view(np.int64))


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("ascending", [True, False], ids=["asc", "desc"])
@pytest.mark.parametrize("na_option", ["keep", "top", "bottom"])
@pytest.mark.parametrize("shape", [(30, 9), (12, 3000), (0, 3), (2, 0)], ids=lambda s: f"{s[0]}x{s[1]}")
def test_rank_matches_pandas_bit_for_bit(method, ascending, na_option, shape):
    # ties, NaN, +/-inf, an all-NaN row and a one-value row; 3000 columns reach the widest radix digits
    panel = random_panel(*shape, seed=shape[1], inf=40 if shape[0] * shape[1] > 40 else 0)
    if shape[0] * shape[1]:
        panel.iloc[0, :2] = [-0.0, 0.0]
    x = panel.to_numpy()  # pandas' own layout: the kernel reads it as it is
    for pct in (False, True):
        ours = _core.rank(x, method, ascending, pct, na_option)
        ref = panel.rank(axis=1, method=method, ascending=ascending, pct=pct, na_option=na_option).to_numpy()
        _same_bits(ours, ref)


def test_rank_same_bits_for_one_and_two_threads():
    x = random_panel(64, 2500, seed=5, inf=30).to_numpy()
    with threads(1):
        one = _core.rank(x, "average", True, True, "keep")
    with threads(2):
        two = _core.rank(x, "average", True, True, "keep")
    _same_bits(one, two)


@pytest.mark.parametrize("kwargs, message", [
    ({"method": "median"}, "unknown rank method 'median'"),
    ({"na_option": "last"}, "unknown na_option 'last'"),
])
def test_rank_rejects_unknown_options(kwargs, message):
    with pytest.raises(ValueError, match=message):
        _core.rank(np.zeros((2, 2)), **kwargs)
