"""The analysis engine: module contract, input checks, step pipeline and derived daily returns."""

import datetime
import warnings

import numpy as np
import pandas as pd
import pytest

from tessel.analysis import evalcore
from tessel.analysis.evalcore import (
    FactorAnalyser,
    FactorAnalysisEngine,
    FactorPreprocessor,
    _get_datetime_freq,
    _get_return_fields,
    _is_date_frequency_index,
    _validate_data_frame,
)


def _panel(rows=6, cols=3, start="2020-01-02"):
    rng = np.random.default_rng(rows * 10 + cols)
    return pd.DataFrame(
        rng.standard_normal((rows, cols)),
        index=pd.bdate_range(start, periods=rows),
        columns=["{:06d}.XSHE".format(i) for i in range(cols)],
    )


class Recorder(FactorAnalyser):
    """An analyser that records what the engine hands it."""

    def __init__(self):
        self.calls = []

    def analysis(self, factor_data, returns, periods, ascending=True):
        self.calls.append((factor_data, returns, periods, ascending))
        return ("result", self.step_name)


class AddOne(FactorPreprocessor):
    def process(self, factor_data):
        return factor_data + 1


def test_module_contract():
    assert evalcore.__all__ == [
        "Winzorization", "Normalization", "Neutralization", "ICAnalysis",
        "QuantileReturnAnalysis", "FactorReturnAnalysis", "FactorAnalysisEngine",
    ]
    assert evalcore.VALID_INDUSTRY_SOURCE == ("citics_2019", "sws")
    assert evalcore.FIELD_MAPPING == {"citics_2019": "first_industry_name", "sws": "index_name"}
    assert evalcore.VALID_WINSORIZE_METHODS == set(evalcore.WINSORIZE_METHODS) | set(evalcore.BATCH_WINSORIZE_METHODS)
    docs = {
        "FactorPreprocessor": " 因子数据预处理基类 ",
        "Normalization": " 标准化方法 ",
        "FactorReturnAnalysis": " 分析器：因子收益率检验 ",
        "FactorAnalysisEngine": " 因子检验引擎 ",
    }
    for name, doc in docs.items():
        assert getattr(evalcore, name).__doc__ == doc
    for name in ("Winzorization", "Normalization", "Neutralization"):
        assert issubclass(getattr(evalcore, name), FactorPreprocessor)
    for name in ("ICAnalysis", "QuantileReturnAnalysis", "FactorReturnAnalysis"):
        assert issubclass(getattr(evalcore, name), FactorAnalyser)
    assert FactorAnalyser.step_name == "FactorAnalysisStep"
    from tessel.analysis import FactorAnalysisEngine as reexported, ICAnalysis, Winzorization  # noqa: F401

    assert reexported is FactorAnalysisEngine


def test_base_operations_raise():
    with pytest.raises(NotImplementedError, match=r"^Need implement FactorPreprocessor.process$"):
        FactorPreprocessor().process(None)
    with pytest.raises(NotImplementedError, match=r"^Need implement FactorAnalyser.analysis$"):
        FactorAnalyser().analysis(None, None, [1])


@pytest.mark.parametrize(
    "df, message",
    [
        (pd.Series([1.0]), "returns: expect pd.DataFrame, got <class 'pandas.Series'>"),
        ([1, 2], "returns: expect pd.DataFrame, got <class 'list'>"),
        (None, "returns: expect pd.DataFrame, got <class 'NoneType'>"),
        (pd.DataFrame({"a": [1.0]}), "returns: expect index type=pd.DatetimeIndex, got <class 'pandas.RangeIndex'>"),
        (pd.DataFrame({"a": [1.0]}, index=["x"]), "returns: expect index type=pd.DatetimeIndex, got"),
        (pd.DataFrame(index=pd.DatetimeIndex(["2020-01-02"])), "Empty factor data source!"),
        (pd.DataFrame({"a": []}, index=pd.DatetimeIndex([])), "Empty factor data source!"),
    ],
)
def test_validate_data_frame(df, message):
    with pytest.raises(ValueError) as err:
        _validate_data_frame(df, "returns")
    assert str(err.value).startswith(message)


def test_validate_accepts_all_nan_table():
    _validate_data_frame(_panel() * np.nan, "factor_data")


def test_return_fields_keep_order_and_exact_prefix():
    assert _get_return_fields(["factor", "P_1", "P_20", "p_5", "XP_1", "P_1"]) == ["P_1", "P_20", "P_1"]


@pytest.mark.parametrize(
    "stamps, expected",
    [
        (["2020-01-02", "2020-01-03"], "1d"),
        (["2020-01-02 09:31", "2020-01-02 09:32"], "1m"),
        (["2020-01-02", "2020-01-02 09:31:30"], "tick"),
        ([], "1d"),
        (["2020-01-02 10:00", "2020-01-02 11:00"], ValueError),
        (["2020-01-02 15:00", "2020-01-03 15:00"], ValueError),
        (["2020-01-02 00:00:00.5"], ValueError),
    ],
)
def test_datetime_freq(stamps, expected):
    index = pd.DatetimeIndex(stamps)
    if expected is ValueError:
        with pytest.raises(ValueError, match=r"^Unknown datetime index: DatetimeIndex"):
            _get_datetime_freq(index)
        with pytest.raises(ValueError):
            _is_date_frequency_index(index)
    else:
        assert _get_datetime_freq(index) == expected
        assert _is_date_frequency_index(index) is (expected == "1d")


def test_append_duplicate_and_unknown_names():
    engine = FactorAnalysisEngine()
    first = Recorder()
    engine.append(("a", first))
    with pytest.raises(RuntimeError, match=r"^pipeline step name=a already exists, please use another name.$"):
        engine.append(("a", AddOne()))
    assert list(engine.analysis_pipelines) == ["a"] and engine.preprocess_pipelines == []

    odd = object()
    with pytest.raises(ValueError, match=r"^Invalid step=x, unknown processor=<object object"):
        engine.append(("x", odd))
    with pytest.raises(RuntimeError, match="name=x already exists"):
        engine.append(("x", AddOne()))
    assert engine._FactorAnalysisEngine__exists_step_names == ["a", "x"]


@pytest.mark.parametrize(
    "step, error",
    [([("a", Recorder())][0:1], TypeError), (None, TypeError), (("a",), ValueError), (("a", Recorder(), 1), ValueError)],
)
def test_append_rejects_malformed_steps(step, error):
    engine = FactorAnalysisEngine()
    with pytest.raises(error):
        engine.append(step)
    assert engine._FactorAnalysisEngine__exists_step_names == []


def test_append_stores_pairs_and_step_names():
    engine = FactorAnalysisEngine()
    pre = ("plus", AddOne())
    shared = Recorder()
    engine.append(pre)
    engine.append(("first", shared))
    engine.append(("second", shared))
    assert engine.preprocess_pipelines[0] is pre
    assert engine.analysis_pipelines["first"] is shared and engine.analysis_pipelines["second"] is shared
    assert shared.step_name == "second"
    # a missing name yields a plain analyser rather than a KeyError
    assert type(engine.analysis_pipelines["missing"]) is FactorAnalyser


def test_engine_without_steps_warns_and_returns_none():
    with pytest.warns(UserWarning, match=r"^no pipelines to execute.$") as record:
        assert FactorAnalysisEngine().analysis("not a frame", 42, periods=object()) is None
    assert len(record) == 1


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"periods": np.int64(5)}, AssertionError, "periods must be tuple/list/int, but got <class 'numpy.int64'>"),
        ({"periods": 1.0}, AssertionError, "periods must be tuple/list/int, but got <class 'float'>"),
        ({"returns": "weekly"}, ValueError, 'returns: expect pd.DataFrame or "daily", got weekly'),
        ({"returns": pd.Series([0.0])}, ValueError, "returns: expect pd.DataFrame, got"),
        ({"factor_data": pd.DataFrame({"a": [1.0]})}, ValueError, "factor_data: expect index type=pd.DatetimeIndex"),
        # rows out of order or repeated would compound into wrong forward returns
        ({"returns": _panel().iloc[::-1]}, ValueError, "returns: expect unique dates in ascending order"),
        ({"factor_data": _panel().iloc[[0, 0, 1]]}, ValueError, "factor_data: repeated date(s) 2020-01-02"),
        # a repeated instrument would fail to align, or be counted twice
        ({"returns": _panel().iloc[:, [0, 2, 0, 2, 1]]}, ValueError,
         "returns: repeated order_book_id(s) 000000.XSHE, 000002.XSHE"),
        ({"periods": True}, ValueError, "Invalid period: True"),
        ({"periods": [1, np.True_]}, ValueError, "Invalid period: "),
        ({"ascending": "no"}, ValueError, "ascending: expect True or False, got 'no'"),
        ({"ascending": 1}, ValueError, "ascending: expect True or False, got 1"),
        # nothing in common would give empty tables and flat returns, as if the factor did nothing
        ({"returns": _panel(start="2021-01-04")}, ValueError, "factor and returns share no date"),
        ({"returns": _panel().add_prefix("X")}, ValueError, "factor and returns share no instrument"),
    ],
)
def test_engine_input_errors(kwargs, error, message):
    engine = FactorAnalysisEngine()
    engine.append(("ic", Recorder()))
    args = {"factor_data": _panel(), "returns": _panel(), **kwargs}
    with pytest.raises(error) as err:
        engine.analysis(**args)
    assert str(err.value).startswith(message)


@pytest.mark.parametrize("periods, seen", [(5, [5]), ((1, 5), (1, 5)), ([2], [2]), ([5, 1, 5], [5, 1]),
                                           ((1, 1), (1,))])
def test_engine_hands_periods_and_direction(periods, seen):
    engine = FactorAnalysisEngine()
    rec = Recorder()
    engine.append(("ic", rec))
    factor, returns = _panel(), _panel()
    out = engine.analysis(factor, returns, periods=periods)
    (f, r, p, asc), = rec.calls
    assert p == seen and type(p) is type(seen)
    assert asc is False  # the engine's default direction is descending
    assert f is factor and r is returns
    assert out == {"ic": ("result", "ic")}


def test_engine_renames_axes_of_callers_tables():
    engine = FactorAnalysisEngine()
    engine.append(("ic", Recorder()))
    factor, returns = _panel(), _panel()
    engine.analysis(factor, returns, ascending=True)
    for table in (factor, returns):
        assert table.index.name == "datetime" and table.columns.name == "order_book_id"


def test_engine_keeps_copies_of_preprocessed_panels_in_order():
    engine = FactorAnalysisEngine()
    rec = Recorder()
    engine.append(("one", AddOne()))
    engine.append(("ic", rec))
    engine.append(("two", AddOne()))
    factor = _panel()
    out = engine.analysis(factor, _panel(), keep_preprocess_result=True)
    assert list(out) == ["one", "two", "ic"]
    pd.testing.assert_frame_equal(out["one"], factor + 1)
    pd.testing.assert_frame_equal(out["two"], factor + 2)
    handed = rec.calls[0][0]
    out["two"].iloc[0, 0] = 1e9
    assert handed.iloc[0, 0] != 1e9
    assert list(engine.analysis(factor, _panel())) == ["ic"]


def test_engine_propagates_step_errors():
    class Broken(FactorAnalyser):
        def analysis(self, factor_data, returns, periods, ascending=True):
            raise KeyError("boom")

    engine = FactorAnalysisEngine()
    engine.append(("bad", Broken()))
    with pytest.raises(KeyError, match="boom"):
        engine.analysis(_panel(), _panel())


class FakeMarket:
    """Stands in for the market-data client: records the calls, serves prices from a table."""

    def __init__(self, close, calendar):
        self.close = close  # dates x ids
        self.calendar = pd.DatetimeIndex(calendar)
        self.calls = []

    def get_next_trading_date(self, date, n):
        self.calls.append(("next", date, n))
        return self.calendar[self.calendar.get_loc(date) + n]

    def get_previous_trading_date(self, date):
        self.calls.append(("previous", date))
        return self.calendar[self.calendar.get_loc(date) - 1]

    def get_price(self, **kwargs):
        self.calls.append(("price", kwargs))
        rows = self.close.loc[kwargs["start_date"]: kwargs["end_date"], list(kwargs["order_book_ids"])]
        long = rows.stack(future_stack=True).swaplevel().sort_index()
        long.index.names = ["order_book_id", "date"]
        return long.to_frame("close")


def test_daily_returns_call_form_and_gap_filling(monkeypatch):
    calendar = pd.bdate_range("2020-01-01", periods=12)
    close = pd.DataFrame(
        {
            "000002.XSHE": [10, 11, np.nan, 12.1, 12.1, 13, 13, 14, 15, 15, 16, 17],
            "000001.XSHE": [np.nan, np.nan, 5, 5.5, 5, 5, np.nan, np.nan, 6, 6.6, 6.6, 7],
        },
        index=calendar,
    )
    market = FakeMarket(close, calendar)
    for name in ("get_next_trading_date", "get_previous_trading_date", "get_price"):
        monkeypatch.setattr(evalcore.vantix, name, getattr(market, name), raising=False)

    factor = pd.DataFrame(1.0, index=calendar[2:6], columns=["000002.XSHE", "000001.XSHE"])
    engine = FactorAnalysisEngine()
    rec = Recorder()
    engine.append(("ic", rec))
    engine.analysis(factor, "daily", periods=[1, 3])

    assert market.calls[0] == ("next", calendar[5], 3)
    assert market.calls[1] == ("previous", calendar[2])
    kind, kwargs = market.calls[2]
    assert kind == "price"
    assert kwargs.pop("order_book_ids") is factor.columns
    assert kwargs == {
        "start_date": calendar[1],
        "end_date": calendar[8],
        "fields": "close",
        "adjust_type": "post",
        "expect_df": True,
    }
    returns = rec.calls[0][1]
    window = close.loc[calendar[1]: calendar[8]].sort_index(axis=1)
    # a day without a price is a 0 return, the next priced day the return since the last price
    assert returns.loc[calendar[2], "000002.XSHE"] == 0.0
    assert returns.loc[calendar[3], "000002.XSHE"] == pytest.approx(12.1 / 11 - 1)
    assert np.isnan(returns.loc[calendar[2], "000001.XSHE"])
    assert list(returns.columns) == ["000001.XSHE", "000002.XSHE"]
    assert returns.index[0] == calendar[2] and returns.index[-1] == calendar[8]
    pd.testing.assert_frame_equal(
        returns, window.ffill().pct_change(fill_method=None).iloc[1:], check_names=False, check_freq=False
    )


def test_daily_returns_with_empty_periods_fail_before_any_request(monkeypatch):
    monkeypatch.setattr(evalcore.vantix, "get_price", lambda **kw: pytest.fail("no request expected"), raising=False)
    engine = FactorAnalysisEngine()
    engine.append(("ic", Recorder()))
    with pytest.raises(ValueError):
        engine.analysis(_panel(), "daily", periods=[])


def test_daily_returns_from_demo_store(demo_store):
    import vantix

    calendar = vantix.get_trading_dates("2017-03-01", "2017-06-30")
    ids = list(vantix.all_instruments(type="CS")["order_book_id"][:25])[::-1]
    factor = pd.DataFrame(1.0, index=calendar[5:40], columns=ids)
    engine = FactorAnalysisEngine()
    rec = Recorder()
    engine.append(("ic", rec))
    engine.analysis(factor, "daily", periods=(1, 10))
    returns = rec.calls[0][1]

    # the plain computation: back-adjusted closes, one trading date before to ten after, gaps bridged
    start, end = calendar[4], calendar[49]
    close = vantix.get_price(ids, start_date=start, end_date=end, fields="close", adjust_type="post",
                             expect_df=True)["close"].unstack(0)
    expected = close.ffill().pct_change(fill_method=None).iloc[1:]
    assert returns.index[0] == calendar[5] and returns.index[-1] == end
    # instruments with prices in the window, in ascending order (not the factor's order)
    assert list(returns.columns) == sorted(returns.columns) and set(returns.columns) <= set(ids)
    pd.testing.assert_frame_equal(returns, expected, check_names=False, check_freq=False)
    assert returns.index.name == "datetime" and returns.columns.name == "order_book_id"
