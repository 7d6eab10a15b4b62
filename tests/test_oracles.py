"""Differential tests: every registered kernel against its plain pandas formula on awkward panels."""

import pytest

from tests.oracles import CASES, assert_same
from tests.panels import LAYOUTS, random_panel

# Every kernel on each memory layout a frame can have (on the main shape; the degenerate shapes column-major).
SHAPES = [(1, 1, "column"), (3, 2, "column"), (0, 4, "column")] + [(40, 97, layout) for layout in LAYOUTS]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: f"{s[0]}x{s[1]}-{s[2]}")
@pytest.mark.parametrize("inf", [0, 5], ids=["finite", "inf"])
def test_matches_oracle(case, shape, inf):
    rows, cols, layout = shape
    panel = random_panel(rows, cols, seed=rows * 31 + cols, inf=inf if rows * cols > 5 else 0, layout=layout)
    before = panel.copy()
    args = case.make_args(panel)
    assert_same(case.ours(*args), case.oracle(*args), case.rtol, case.atol)
    pd_testing_unchanged(panel, before)


def pd_testing_unchanged(panel, before):
    import pandas as pd

    pd.testing.assert_frame_equal(panel, before)
