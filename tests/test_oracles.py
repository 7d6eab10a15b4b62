"""Differential tests: every registered kernel against its plain pandas formula on awkward panels."""

import pytest

from tests.oracles import CASES, assert_same
from tests.panels import random_panel

SHAPES = [(1, 1), (3, 2), (40, 97), (0, 4)]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: f"{s[0]}x{s[1]}")
@pytest.mark.parametrize("inf", [0, 5], ids=["finite", "inf"])
def test_matches_oracle(case, shape, inf):
    panel = random_panel(*shape, seed=shape[0] * 31 + shape[1], inf=inf if shape[0] * shape[1] > 5 else 0)
    before = panel.copy()
    args = case.make_args(panel)
    assert_same(case.ours(*args), case.oracle(*args), case.rtol, case.atol)
    pd_testing_unchanged(panel, before)


def pd_testing_unchanged(panel, before):
    import pandas as pd

    pd.testing.assert_frame_equal(panel, before)
