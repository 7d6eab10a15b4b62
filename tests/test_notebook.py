"""tessel.notebook.exposure: checks and their order, the calendar window, instrument selection, the exact call."""

from __future__ import annotations

import sys
from types import SimpleNamespace

import pandas as pd
import pytest

import tessel.analysis
from tessel.interface import AbstractFactor
from tessel.notebook import exposure

# Trading calendar of the fake source: weekdays without New Year, the Spring Festival week and 2017-04-04.
CALENDAR = pd.bdate_range("2016-12-30", "2017-06-30").difference(
    pd.to_datetime(["2017-01-02", "2017-01-27", "2017-01-30", "2017-01-31", "2017-02-01", "2017-02-02", "2017-04-04"]))
WINDOW = CALENDAR[1:]  # 2017-01-03 to 2017-06-30


class FakeSource:
    def __init__(self, stocks=None, members=()):
        self.stocks = stocks
        self.members = list(members)
        self.calls = []

    def get_trading_dates(self, start, end):
        self.calls.append(("get_trading_dates", start, end))
        return CALENDAR[(CALENDAR >= pd.Timestamp(start)) & (CALENDAR <= pd.Timestamp(end))]

    def get_previous_trading_date(self, date):
        self.calls.append(("get_previous_trading_date", date))
        return CALENDAR[CALENDAR < date][-1]

    def all_instruments(self, type):  # noqa: A002
        self.calls.append(("all_instruments", type))
        return self.stocks

    def get_combined_index_components(self, universe, start, end):
        self.calls.append(("get_combined_index_components", universe, start, end))
        return iter(self.members)

    def instruments(self, ids):
        self.calls.append(("instruments", ids))
        rows = self.stocks.set_index("order_book_id")
        return [SimpleNamespace(order_book_id=i, **rows.loc[i].to_dict()) for i in ids]


class ConstantFactor(AbstractFactor):
    def __repr__(self):
        return "ConstantFactor()"


# Listed on the window's first date or delisted on its last are out; still listed or delisted later are in.
STOCKS = pd.DataFrame({
    "order_book_id": ["A", "B", "C", "D", "E", "F"],
    "listed_date": ["2010-01-04", "2017-01-03", "2016-12-30", "2010-01-04", "2010-01-04", "2017-03-01"],
    "de_listed_date": ["0000-00-00", "0000-00-00", "2017-06-30", "2017-07-03", "2017-03-01", "0000-00-00"],
})


@pytest.fixture
def calls(monkeypatch):
    """Replaces the analysis function and the expression engine; records how they are called."""
    recorded = {}

    def analyse(*args, **kwargs):
        recorded["analysis"] = (args, kwargs)
        return "the result"

    def execute(factor, ids, start_date, end_date, universe=None):
        recorded["execute"] = (factor, list(ids), start_date, end_date, universe)
        dates = CALENDAR[(CALENDAR >= start_date) & (CALENDAR <= end_date)]
        return pd.DataFrame(1.0, index=dates, columns=ids)

    monkeypatch.setattr(tessel.analysis, "factor_analysis", analyse)
    monkeypatch.setattr(exposure, "execute_factor", execute)
    source = FakeSource(STOCKS, members=["E", "D", "A", "B"])
    monkeypatch.setattr(exposure, "_analysis_data_source", source)
    recorded["source"] = source
    return recorded


def _panel(index):
    return pd.DataFrame({"A": range(len(index))}, index=index, dtype=float)


SKIP_ONE = WINDOW.delete(10)
ONE_OFF = SKIP_ONE.append(pd.DatetimeIndex(["2017-01-21"])).sort_values()  # a Saturday instead


@pytest.mark.parametrize("args, kwargs, message", [
    ((pd.DataFrame(), 5), {"benchmark": None}, "Benchmark required!"),
    ((None, 5), {}, "non-empty dataframe or AbstractFactor object is required!"),
    ((pd.DataFrame(), 5), {}, "non-empty dataframe or AbstractFactor object is required!"),
    (([1, 2], 5), {}, "non-empty dataframe or AbstractFactor object is required!"),
    ((ConstantFactor(), 5), {"end_date": "2017-06-30"}, "both start_date and end_date must not be None!"),
    ((pd.DataFrame({"A": [1.0, 2.0]}, index=["1", "x"]), 5), {}, "index must be datetime likely object"),
    ((_panel(SKIP_ONE), 5), {}, "not enough trading dates!"),
    ((_panel(ONE_OFF), 5), {},
     "Ambiguous index! dates [Timestamp('{}')] is outside the index!".format(WINDOW[10])),
])
def test_checks_and_messages(calls, args, kwargs, message):
    with pytest.raises(ValueError) as info:
        exposure.factor_analysis(*args, **kwargs)
    assert str(info.value) == message
    assert "analysis" not in calls


OPTIONS = dict(frequency="W", universe=None, shift=2, rank_ic=False, quantile=10, ascending=False,
               winzorization="std", normalization=False, neutralization=("style", ["size"]), include_st=False,
               include_new=False, benchmark="000905.XSHG")


def test_panel_path_window_and_exact_call(calls):
    # Every trading date plus a Sunday: the Sunday row is dropped, the window starts on the second row.
    index = WINDOW.append(pd.DatetimeIndex(["2017-01-08"])).sort_values()
    df = pd.DataFrame({"A": range(len(index))}, index=index.strftime("%Y-%m-%d"), dtype=float)
    out = exposure.factor_analysis(df, 5, start_date="2000-01-01", end_date="2030-01-01", **OPTIONS)
    assert out == "the result"
    args, kwargs = calls["analysis"]
    assert len(args) == 3 and args[1] is calls["source"] and args[2] == 5
    assert list(args[0].index) == list(WINDOW)
    assert args[0]["A"].tolist() == [v for d, v in zip(index, range(len(index))) if d != pd.Timestamp("2017-01-08")]
    assert kwargs == dict(OPTIONS, start_date=pd.Timestamp("2017-01-04"), end_date=pd.Timestamp("2017-06-30"),
                          update_class=None)
    assert list(kwargs) == ["frequency", "universe", "shift", "start_date", "end_date", "rank_ic", "quantile",
                            "ascending", "winzorization", "normalization", "neutralization", "include_st",
                            "include_new", "benchmark", "update_class"]
    # The caller's own table gets the converted index.
    assert isinstance(df.index, pd.DatetimeIndex)


def test_expression_path_window_and_instruments(calls):
    factor = ConstantFactor()
    exposure.factor_analysis(factor, 5, start_date="2017-01-01", end_date="2017-07-02")
    executed, ids, start, end, universe = calls["execute"]
    assert executed is factor and universe is None
    assert ids == ["A", "D"]
    assert start == pd.Timestamp("2016-12-30") and end == pd.Timestamp("2017-06-30")
    args, kwargs = calls["analysis"]
    assert list(args[0].index) == list(CALENDAR)
    assert kwargs["start_date"] == WINDOW[0] and kwargs["end_date"] == WINDOW[-1]
    assert args[0].attrs["factor_name"] == "ConstantFactor()"


def test_universe_members_queried_to_the_last_thinned_date(calls):
    exposure.factor_analysis(ConstantFactor(), 5, start_date="2017-01-03", end_date="2017-06-30",
                             universe="000300.XSHG")
    source = calls["source"]
    query = [c for c in source.calls if c[0] == "get_combined_index_components"]
    assert query == [("get_combined_index_components", "000300.XSHG", WINDOW[0], WINDOW[::5][-1])]
    assert WINDOW[::5][-1] != WINDOW[-1]
    assert ("instruments", ["E", "D", "A", "B"]) in source.calls
    assert calls["execute"][1] == ["D", "A"] and calls["execute"][4] == "000300.XSHG"


def test_empty_window_is_a_clear_error(calls):
    with pytest.raises(ValueError, match="no trading dates between"):
        exposure.factor_analysis(ConstantFactor(), 5, start_date="2017-01-28", end_date="2017-01-29")


def test_data_source_created_once(monkeypatch, calls):
    import tessel.analysis.analysis_data_source as ads

    made = []

    class Counting(FakeSource):
        def __init__(self):
            super().__init__(STOCKS)
            made.append(self)

    monkeypatch.setattr(ads, "AnalysisDataSource", Counting)
    monkeypatch.setattr(exposure, "_analysis_data_source", None)
    for _ in range(2):
        exposure.factor_analysis(_panel(WINDOW), 1)
    assert len(made) == 1 and exposure._analysis_data_source is made[0]
    assert calls["analysis"][0][1] is made[0]
    # A failing call after the first keeps the same source.
    with pytest.raises(ValueError):
        exposure.factor_analysis(None, 1)
    assert exposure._analysis_data_source is made[0]


def test_execute_factor_passes_through(monkeypatch):
    seen = {}

    def fake(factor, ids, start, end, universe=None):
        seen["args"] = (factor, ids, start, end, universe)
        return "panel"

    # Looked up in the expression engine at each call.
    monkeypatch.setitem(sys.modules, "tessel.engine_v2", SimpleNamespace(execute_factor=fake))
    assert exposure.execute_factor("f", ["A"], "2017-01-03", "2017-01-31", universe="U") == "panel"
    assert seen["args"] == ("f", ["A"], "2017-01-03", "2017-01-31", "U")


# ---- on the demo store, with the real data source --------------------------------------------------------------


@pytest.fixture
def demo_calls(demo_store, monkeypatch):
    from tessel.analysis.analysis_data_source import AnalysisDataSource

    recorded = {}

    def analyse(*args, **kwargs):
        recorded["analysis"] = (args, kwargs)

    def execute(factor, ids, start_date, end_date, universe=None):
        recorded["execute"] = (list(ids), start_date, end_date)
        return None

    monkeypatch.setattr(tessel.analysis, "factor_analysis", analyse)
    monkeypatch.setattr(exposure, "execute_factor", execute)
    monkeypatch.setattr(exposure, "_analysis_data_source", AnalysisDataSource())
    return recorded


def test_demo_store_panel_window(demo_calls):
    import vantix

    dates = vantix.get_trading_dates("2017-01-01", "2017-06-30")
    assert dates[0] == pd.Timestamp("2017-01-03")
    exposure.factor_analysis(pd.DataFrame({"X": 1.0}, index=dates), 5)
    args, kwargs = demo_calls["analysis"]
    assert (kwargs["start_date"], kwargs["end_date"]) == (pd.Timestamp("2017-01-04"), pd.Timestamp("2017-06-30"))
    assert list(args[0].index) == list(dates)


def test_demo_store_instrument_selection(demo_calls):
    import vantix

    start, end = "2017-06-01", "2018-05-31"
    exposure.factor_analysis(ConstantFactor(), 5, start_date=start, end_date=end)
    ids, prev, last = demo_calls["execute"]
    stocks = vantix.all_instruments("CS").set_index("order_book_id")
    listed, delisted = stocks["listed_date"], stocks["de_listed_date"]
    # The demo market lists and delists stocks inside the window: those are the ones left out.
    inside = stocks.index[(listed >= start) | ((delisted != "0000-00-00") & (delisted <= end))]
    assert len(inside) > 0 and not set(inside) & set(ids)
    assert set(ids) | set(inside) == set(stocks.index)
    assert prev == pd.Timestamp("2017-05-31") and last == pd.Timestamp("2018-05-31")
    # execute_factor gave no panel: the caller's start date and the last trading date are handed on.
    kwargs = demo_calls["analysis"][1]
    assert kwargs["start_date"] == start and kwargs["end_date"] == pd.Timestamp("2018-05-31")
