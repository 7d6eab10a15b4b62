"""INDUSTRY_NEUTRALIZE and CS_FILLNA: worked examples on a stubbed classification, the factories, and the
operators on the demo market through the expression engine."""

import sys

import numpy as np
import pandas as pd
import pytest

import vantix
from tessel import Factor, lattix
from tessel.engine_v2 import execute_factor
from tessel.lattix import CS_FILLNA, INDUSTRY_NEUTRALIZE, UnaryCrossSectionalFactor, fillna, industry_neutralize

NAN, INF = np.nan, np.inf
IDS = ["A", "B", "C", "D"]


@pytest.fixture
def classify(monkeypatch):
    """Stub the client: A, B in industry X, C in Y, D unclassified; records every call."""
    calls = []

    def get_instrument_industry(order_book_ids, source="citics_2019", level=1, date=None):
        calls.append((list(order_book_ids), source, date))
        names = {"A": "X", "B": "X", "C": "Y"}
        ids = [i for i in order_book_ids if i in names]
        return pd.DataFrame({"first_industry_name": [names[i] for i in ids]}, index=pd.Index(ids, name="order_book_id"))

    monkeypatch.setattr(vantix, "get_instrument_industry", get_instrument_industry)
    return calls


def panel(*rows):
    return pd.DataFrame(rows, index=pd.date_range("2020-01-02", periods=len(rows), name="datetime"),
                        columns=pd.Index(IDS, name="order_book_id"), dtype=float)


# Columns A, B (X), C (Y), D (unclassified, its own group).
@pytest.mark.parametrize(
    "func,rows,want",
    [
        (industry_neutralize, [[1, 3, 5, 7]], [[-1, 1, 0, 0]]),
        (industry_neutralize, [[1, NAN, 5, 7]], [[0, NAN, 0, 0]]),
        (industry_neutralize, [[1, INF, 5, -INF]], [[0, NAN, 0, NAN]]),
        (industry_neutralize, [[1, 3, 5, 7], [NAN, NAN, 2, 4]], [[-1, 1, 0, 0], [NAN, NAN, 0, 0]]),
        (fillna, [[1, NAN, 3, 7]], [[1, 1, 3, 7]]),
        (fillna, [[1, INF, 5, NAN]], [[1, 1, 5, NAN]]),
        (fillna, [[2, 4, 5, 7], [NAN, NAN, 2, 4]], [[2, 4, 5, 7], [NAN, NAN, 2, 4]]),
        (fillna, [[2, NAN, NAN, 7], [NAN, 6, 2, NAN]], [[2, 2, NAN, 7], [6, 6, 2, NAN]]),
    ],
)
def test_worked_examples(classify, func, rows, want):
    df = panel(*rows)
    before = df.copy()
    got = func(df, "sws")
    pd.testing.assert_frame_equal(got, panel(*want), check_freq=False)
    pd.testing.assert_frame_equal(df, before)
    # One call per evaluation, for every column, on the last date, with the source unchanged.
    assert classify == [(IDS, "sws", df.index[-1])]


def test_unclassified_instruments_form_one_group(classify):
    df = pd.DataFrame([[1.0, 3.0, 4.0, 10.0, NAN]], columns=["A", "Q1", "C", "Q2", "Q3"],
                      index=pd.DatetimeIndex(["2020-01-02"]))
    pd.testing.assert_frame_equal(industry_neutralize(df), pd.DataFrame([[0.0, -3.5, 0.0, 3.5, NAN]],
                                                                        columns=df.columns, index=df.index))
    pd.testing.assert_frame_equal(fillna(df), pd.DataFrame([[1.0, 3.0, 4.0, 10.0, 6.5]], columns=df.columns,
                                                           index=df.index))


def test_client_is_imported_at_call_time(classify, monkeypatch):
    assert "vantix" not in vars(lattix)
    df = panel([1, 2, 3, 4])
    for func in (industry_neutralize, fillna):
        with pytest.raises(IndexError):  # an empty panel has no last date
            func(df.iloc[:0])
    monkeypatch.setitem(sys.modules, "vantix", None)  # the client cannot be imported
    for func in (industry_neutralize, fillna):
        with pytest.raises(ImportError):
            func(df)


@pytest.mark.parametrize("factory,func,prints,helps", [
    (INDUSTRY_NEUTRALIZE, industry_neutralize, True, ("横截面行业中心化\n", "横截面行业中心化函数\n")),
    (CS_FILLNA, fillna, False, ("横截面nan填充，使用行业分组均值进行填充\n", "横截面nan值填充，行业分组均值\n")),
])
def test_factories(factory, func, prints, helps, capsys):
    assert factory.__doc__.startswith(helps[0]) and func.__doc__.startswith(helps[1])
    assert "'jy'" in factory.__doc__ and "'gildata'" in func.__doc__
    node = factory(Factor("close"), "sws")
    assert isinstance(node, UnaryCrossSectionalFactor)
    assert node._func is func and node._args == ("sws",) and node._kwargs == {}
    assert repr(node) == "CrossSectional({}, Factor('close'))".format(func.__name__)
    factory(Factor("close"))
    with pytest.raises(AssertionError):
        factory(Factor("close"), "xyz")
    out = capsys.readouterr().out
    if prints:
        assert out == "".join(">>> industry nuetralize with source = {}\n".format(s)
                              for s in ("sws", "citics_2019", "xyz"))
    else:
        assert out == ""


@pytest.fixture(scope="module")
def demo(demo_store):
    ids = list(vantix.all_instruments("CS")["order_book_id"][:40])
    return ids, "2018-03-01", "2018-04-30"


def test_on_the_demo_market_through_the_engine(demo, capsys):
    ids, start, end = demo
    close = execute_factor(Factor("close"), ids, start, end)
    industry = vantix.get_instrument_industry(ids, source="citics_2019", date=close.index[-1])["first_industry_name"]
    assert industry.nunique() > 3
    by_industry = close.T.groupby(industry.reindex(close.columns).fillna("?"))

    neutral = execute_factor(INDUSTRY_NEUTRALIZE(Factor("close")), ids, start, end)
    want = (close.T - by_industry.transform("mean")).T
    pd.testing.assert_frame_equal(neutral, want, check_freq=False, check_names=False, atol=1e-9)
    assert capsys.readouterr().out == ">>> industry nuetralize with source = citics_2019\n"

    sparse = close.mask(np.random.default_rng(0).random(close.shape) < 0.2)
    filled = CS_FILLNA(Factor("close")).execute(sparse)
    by_industry = sparse.T.groupby(industry.reindex(close.columns).fillna("?"))
    want = sparse.fillna(by_industry.transform("mean").T)
    pd.testing.assert_frame_equal(filled, want, check_freq=False, atol=1e-9)
