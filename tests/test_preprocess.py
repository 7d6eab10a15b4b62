"""Winzorization and Normalization steps: options, dispatch between the method tables, z-score rules."""

import numpy as np
import pandas as pd
import pytest

from tessel.analysis import Normalization, Winzorization, evalcore
from tessel.analysis.winsorize import BATCH_WINSORIZE_METHODS, WINSORIZE_METHODS
from tests.panels import random_panel


def test_winzorization_options():
    assert Winzorization().method == "mad"
    assert evalcore.VALID_WINSORIZE_METHODS == {"mad", "percentile", "std"}
    with pytest.raises(ValueError) as err:
        Winzorization(method="none")
    assert str(err.value) == "method: expect one of {}, got none".format(evalcore.VALID_WINSORIZE_METHODS)
    with pytest.raises(TypeError):
        Winzorization(method=["mad"])


def test_winzorization_dispatch(monkeypatch):
    calls = []
    panel = random_panel(4, 5)
    monkeypatch.setitem(BATCH_WINSORIZE_METHODS, "both", lambda df: calls.append(("batch", df)) or df * 0)
    monkeypatch.setitem(WINSORIZE_METHODS, "both", lambda s: calls.append(("row", s)) or s)
    monkeypatch.setitem(WINSORIZE_METHODS, "row_only", lambda s: calls.append(("row", s.name)) or s * 2)
    monkeypatch.setattr(evalcore, "VALID_WINSORIZE_METHODS", {"both", "row_only", "mad"})
    # A name in both tables uses the batch function, once, with the whole panel.
    assert Winzorization("both").process(panel).equals(panel * 0)
    assert len(calls) == 1 and calls[0][1] is panel
    calls.clear()
    # A per-date function is called once per date and the rows are assembled with the panel's labels.
    out = Winzorization("row_only").process(panel)
    pd.testing.assert_frame_equal(out, panel * 2)
    assert calls == [("row", d) for d in panel.index]
    # A name that left both tables after construction fails on the second lookup.
    step = Winzorization("mad")
    step.method = "gone"
    with pytest.raises(KeyError, match="gone"):
        step.process(panel)


@pytest.mark.parametrize("method", ["mad", "percentile", "std"])
def test_winzorization_leaves_input_alone(method):
    panel = random_panel(20, 30, inf=4)
    before = panel.copy()
    out = Winzorization(method).process(panel)
    pd.testing.assert_frame_equal(panel, before)
    pd.testing.assert_frame_equal(out, BATCH_WINSORIZE_METHODS[method](panel))
    assert np.isfinite(out.to_numpy()[~np.isnan(out.to_numpy())]).all()


@pytest.mark.parametrize(
    "row, expected",
    [
        ([1.0, 2.0, 3.0], [-1.0, 0.0, 1.0]),
        ([np.nan, 5.0, np.nan], [np.nan] * 3),  # one value: no sample deviation
        ([2.0, 2.0, 2.0], [np.nan] * 3),  # constant: 0 / 0
        ([1.0, np.nan, 3.0], [-1 / np.sqrt(2), np.nan, 1 / np.sqrt(2)]),
        ([1.0, 2.0, 3.0, np.inf], [-1.0, 0.0, 1.0, 0.0]),  # statistics of the finite values; inf -> 0
        ([np.nan, np.nan, np.nan], [np.nan] * 3),
    ],
)
def test_normalization_rows(row, expected):
    panel = pd.DataFrame([row], index=pd.DatetimeIndex(["2020-01-02"]), columns=list("abcd")[: len(row)])
    out = Normalization().process(panel)
    pd.testing.assert_frame_equal(out, pd.DataFrame([expected], index=panel.index, columns=panel.columns),
                                  rtol=1e-15)


def test_normalization_empty_panel_and_labels():
    panel = random_panel(0, 3)
    out = Normalization().process(panel)
    assert out.shape == (0, 3) and out.columns.equals(panel.columns)
