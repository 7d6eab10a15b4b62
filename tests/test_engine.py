"""The expression engine on the demo market: values against direct pandas computations on the raw prices,
loading each leaf once, evaluating each node once, look-back, alignment and the window cut."""

import pandas as pd
import pytest

import vantix
from tessel import MA, REF, Factor
from tessel.engine_v2 import execute_factor
from tessel.extension import CombinedFactor, UnaryCrossSectionalFactor, UserDefinedLeafFactor

START, END = "2017-06-01", "2017-08-31"


@pytest.fixture(scope="module")
def ids(demo_store):
    return list(vantix.all_instruments("CS")["order_book_id"][:25])


def raw(field, ids, start="2016-01-01", end=END):
    """Back-adjusted daily field on every trading date (suspensions as NaN), straight from the store."""
    df = vantix.get_price(order_book_ids=ids, start_date=start, end_date=end, fields=field, adjust_type="post",
                          expect_df=True)
    dates = vantix.get_trading_dates(start, end)
    return df[field].unstack(level=0).reindex(index=dates, columns=ids)


def test_momentum_matches_pandas_on_raw_prices(ids):
    got = execute_factor(Factor("close") / REF(Factor("close"), 20) - 1, ids, START, END)
    close = raw("close", ids)
    want = (close / close.shift(20) - 1).loc[START:END]
    assert list(got.index) == list(vantix.get_trading_dates(START, END))
    assert list(got.columns) == ids and got.index.name == "datetime" and got.columns.name == "order_book_id"
    pd.testing.assert_frame_equal(got, want, check_names=False, check_freq=False)
    assert got.iloc[0].notna().sum() > 10  # the look-back was loaded: the first date has values


def test_cross_sectional_help_example_runs_through_the_engine(ids):
    def cummin(df, **kwargs):
        return df.cummin(axis=1, **kwargs)

    got = execute_factor(UnaryCrossSectionalFactor(cummin, Factor("close")), ids, START, END)
    want = raw("close", ids).loc[START:END].cummin(axis=1)
    pd.testing.assert_frame_equal(got, want, check_names=False, check_freq=False)


def test_leaves_load_once_and_shared_nodes_run_once(ids, monkeypatch):
    calls, runs = [], []
    real = vantix.get_price_panels

    def counting(*args, **kwargs):
        calls.append(kwargs["fields"])
        return real(*args, **kwargs)

    def spread(a, b):
        runs.append(1)
        return a - b

    monkeypatch.setattr(vantix, "get_price_panels", counting)
    shared = CombinedFactor(spread, Factor("close"), Factor("open"))
    expr = shared / MA(shared, 5) + Factor("close") * 0
    got = execute_factor(expr, ids, START, END)
    assert calls == [["close", "open"]] and len(runs) == 1
    close, open_ = raw("close", ids), raw("open", ids)
    s = close - open_
    pd.testing.assert_frame_equal(got, (s / s.rolling(5).mean() + close * 0).loc[START:END],
                                  check_names=False, check_freq=False)


def _identity(a):
    return a


_close, _open = Factor("close"), Factor("open")
_ref = REF(_close, 1)


@pytest.mark.parametrize("expr", [
    _close / REF(_close, 20) - 1,                      # a chain: the operators write into REF's panel
    -abs(MA(_close, 5) - _open) * 2 + 1,
    _ref / _ref - _ref,                                 # a node read three times is never overwritten
    (_close - _open) * (_close - _open),                # two equal nodes, each read once
    1 - (MA(_open, 3) > _close) / 2,                    # comparisons make a new panel
    CombinedFactor(_identity, REF(_close, 2)) - 1,      # a user node's panel is never written into
    REF(_close, 0) + 1,
])
def test_operators_writing_into_operands_give_the_same_bits(ids, expr, monkeypatch):
    from tessel import engine_v2

    read = vantix.get_price_panels(ids, "2016-01-01", END, fields=["close", "open"], adjust_type="post")
    kept = {f: p.copy() for f, p in read.items()}
    got = execute_factor(expr, ids, START, END)

    class Plain(engine_v2._Evaluator):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **{**kwargs, "reuse": False})

    monkeypatch.setattr(engine_v2, "_Evaluator", Plain)
    want = execute_factor(expr, ids, START, END)
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    assert got.notna().sum().sum() > 0
    # The client's kept panels (the leaves' data) are untouched.
    for f, p in vantix.get_price_panels(ids, "2016-01-01", END, fields=["close", "open"], adjust_type="post").items():
        pd.testing.assert_frame_equal(p, kept[f], check_exact=True)


def test_look_back_before_the_calendar_start_leaves_short_windows(ids):
    first = vantix.get_trading_dates("2000-01-01", "2030-01-01")[0]
    got = execute_factor(MA(Factor("close"), 10), ids, first, vantix.get_next_trading_date(first, 15))
    assert got.iloc[:9].isna().all().all()
    want = raw("close", ids, first, got.index[-1]).rolling(10).mean()
    pd.testing.assert_frame_equal(got, want, check_names=False, check_freq=False)


def test_user_leaf_panels_are_aligned_before_use(ids):
    dates = vantix.get_trading_dates("2017-05-01", END)
    seen = []

    def loader(order_book_ids, start, end):
        seen.append((order_book_ids, start, end))
        # text dates, a missing date, columns reversed, one foreign column
        df = pd.DataFrame(1.0, index=[d.strftime("%Y-%m-%d") for d in dates.delete(30)],
                          columns=list(reversed(order_book_ids)) + ["999999.XSHE"])
        return df.cumsum()

    got = execute_factor(REF(UserDefinedLeafFactor("ones", loader), 2), ids, START, END)
    assert seen[0][0] == ids and seen[0][1] == vantix.get_previous_trading_date(START, 2)
    assert list(got.columns) == ids
    full = pd.DataFrame(1.0, index=dates.delete(30), columns=ids).cumsum().reindex(dates)
    pd.testing.assert_frame_equal(got, full.shift(2).loc[START:END], check_names=False, check_freq=False)


def test_universe_masks_non_members(ids):
    got = execute_factor(Factor("close"), ids, START, END, universe="000300.XSHG")
    members = vantix.index_components("000300.XSHG", start_date=START, end_date=END)
    close = raw("close", ids).loc[START:END]
    for day in (got.index[0], got.index[-1]):
        inside = [i for i in ids if i in set(members[day])]
        assert 0 < len(inside) < len(ids)
        pd.testing.assert_series_equal(got.loc[day, inside], close.loc[day, inside], check_names=False)
        assert got.loc[day, [i for i in ids if i not in inside]].isna().all()


@pytest.mark.parametrize("args, match", [
    (("close", ["000001.XSHE"], START, END), "AbstractFactor"),
    ((Factor("close"), [], START, END), "empty"),
    ((Factor("close"), ["a", "a"], START, END), "duplicates"),
    ((Factor("close"), ["000001.XSHE"], "2017-01-01", "2017-01-02"), "no trading date"),
    ((Factor("nonsense"), None, START, END), "nonsense"),
    ((CombinedFactor(lambda a: a.to_numpy(), Factor("close")), None, START, END), "DataFrame"),
])
def test_bad_calls_are_refused(ids, args, match):
    args = tuple(ids[:3] if a is None else a for a in args)
    with pytest.raises(ValueError, match=match):
        execute_factor(*args, universe=None)
