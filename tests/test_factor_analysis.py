"""tessel.analysis.factor_analysis: option checks, masks, rebalancing dates, and the data source on the demo store."""

from __future__ import annotations

import sys

import numpy as np
import pandas as pd
import pytest

from tessel.analysis import factor_analysis as analyse
from tessel.analysis.analysis_data_source import AnalysisDataSource

# The package attribute `factor_analysis` is the function; its module is reached through sys.modules.
fa = sys.modules["tessel.analysis.factor_analysis"]

DATES = pd.bdate_range("2017-01-03", periods=40)
PANEL = pd.DataFrame(np.arange(120.0).reshape(40, 3), index=DATES, columns=["A", "B", "C"])


def test_package_attribute_is_the_function():
    import tessel.analysis

    assert callable(tessel.analysis.factor_analysis) and tessel.analysis.factor_analysis is analyse
    assert analyse.__module__ == "tessel.analysis.factor_analysis"


@pytest.mark.parametrize("option, value, accepted", [
    ("period", 0, "positive integer"),
    ("period", [1, "5"], "positive integer"),
    ("period", [], "positive integer"),
    ("frequency", "Q", "'D', 'W', 'M'"),
    ("winzorization", "MAD", "'mad', 'percentile', 'std', 'none'"),
    ("neutralization", "sector", "'none', 'industry', 'style', 'industry_style'"),
    ("neutralization", ("industry", ["size"]), "('style', styles)"),
    ("neutralization", ("style", ["size", "value"]), "beta, book_to_price"),
    ("shift", -1, "integer >= 0"),
    ("shift", 1.5, "integer >= 0"),
    ("quantile", 0, "integer >= 1"),
    ("rank_ic", "yes", "True or False"),
    ("include_st", None, "True or False"),
    ("universe", 300, "index order_book_id"),
    ("benchmark", 300, "index order_book_id"),
    ("universe", ["000001.XSHE", 2], "list of order_book_ids"),
])
def test_bad_options_name_the_option_and_the_choices(option, value, accepted):
    kwargs = {"period": 5, option: value}
    with pytest.raises(ValueError) as info:
        analyse(PANEL, object(), **kwargs)
    assert str(info.value).startswith(option + ":") and accepted in str(info.value)


@pytest.mark.parametrize("value, expected", [
    ("none", (False, None)),
    ("industry", (True, None)),
    ("style", (False, "all")),
    ("industry_style", (True, "all")),
    (("style", None), (False, "all")),
    (("style", []), (False, "all")),
    (("style", "size"), (False, ["size"])),
    (("industry_style", ["size", "beta", "size"]), (True, ["size", "beta"])),
])
def test_neutralization_forms(value, expected):
    assert fa._check_neutralization(value) == expected


class MaskSource:
    def index_membership(self, universe, dates, ids):
        # B joins the index on the 5th date, C leaves after the 10th.
        out = pd.DataFrame(True, index=dates, columns=ids)
        out.iloc[:4, 1] = False
        out.iloc[10:, 2] = False
        return out

    def is_st_stock(self, ids, start, end):
        out = pd.DataFrame(False, index=DATES, columns=ids)
        out.iloc[20:25, 0] = True
        return out

    def listed_dates(self, ids):
        # A is new until 180 calendar days after 2016-07-20 (2017-01-16), B listed long ago, C unknown.
        return pd.to_datetime(pd.Series(["2016-07-20", "2001-01-01", None], index=ids))


@pytest.mark.parametrize("universe, include_st, include_new, masked", [
    (None, True, True, []),
    ("000300.XSHG", True, True, [(slice(0, 4), "B"), (slice(10, None), "C")]),
    (None, False, True, [(slice(20, 25), "A")]),
    (None, True, False, [(slice(0, 9), "A")]),  # 2017-01-03 .. 2017-01-13 are within 180 days
    ("000300.XSHG", False, False, [(slice(0, 4), "B"), (slice(10, None), "C"), (slice(20, 25), "A"),
                                   (slice(0, 9), "A")]),
])
def test_masks(universe, include_st, include_new, masked):
    out = fa._apply_masks(PANEL, MaskSource(), universe, include_st, include_new)
    expected = PANEL.copy()
    for rows, col in masked:
        expected.iloc[rows, expected.columns.get_loc(col)] = np.nan
    pd.testing.assert_frame_equal(out, expected)
    assert PANEL.notna().all().all()  # input untouched


@pytest.mark.parametrize("frequency, code", [("W", "W"), ("M", "M")])
def test_rebalance_dates_and_compounded_returns(frequency, code):
    rng = np.random.default_rng(1)
    days = pd.bdate_range("2017-01-03", "2017-09-29").delete([3, 30, 31])  # holidays inside weeks
    daily = pd.DataFrame(rng.normal(0, 0.02, (len(days), 2)), index=days, columns=["A", "B"])
    daily.iloc[:7, 1] = np.nan  # B has no price yet
    factor = pd.DataFrame(1.0, index=days[days <= "2017-07-31"], columns=["A", "B"])
    f, r = fa._rebalance(factor, daily, frequency)
    last = pd.Series(days, index=days).groupby(days.to_period(code)).max()
    assert list(f.index) == [d for d in last if d <= pd.Timestamp("2017-07-31")]
    assert list(r.index) == list(last)
    growth = daily.add(1).cumprod()
    direct = growth.reindex(last.values) / growth.reindex(last.values).shift(1) - 1
    np.testing.assert_allclose(r.to_numpy(), direct.to_numpy(), rtol=1e-12)
    # A period's return is the product of its daily returns.
    second = daily.loc[(days > last.iloc[0]) & (days <= last.iloc[1]), "A"]
    assert r["A"].iloc[1] == pytest.approx(np.prod(1 + second) - 1)


def test_too_few_rebalance_dates():
    daily = pd.DataFrame(0.01, index=DATES, columns=["A"])
    with pytest.raises(ValueError, match="frequency: the window holds 0 rebalance date"):
        fa._rebalance(PANEL[["A"]].iloc[:5], daily, "M")


# ---- the data source on the demo store ----------------------------------------------------------------------


def test_index_membership_is_point_in_time(demo_store):
    import vantix

    source = AnalysisDataSource()
    dates = source.get_trading_dates("2017-03-01", "2018-06-29")
    ids = source.all_instruments("CS")["order_book_id"].tolist()
    held = source.index_membership("000300.XSHG", dates, ids)
    assert held.shape == (len(dates), len(ids)) and held.to_numpy().dtype == bool
    for day in dates[::37]:
        members = set(vantix.index_components("000300.XSHG", date=day))
        assert set(held.columns[held.loc[day].to_numpy()]) == members & set(ids)
    assert held.any(axis=1).all()


def test_listed_dates_follow_the_instrument_records(demo_store):
    source = AnalysisDataSource()
    stocks = source.all_instruments("CS")
    ids = stocks["order_book_id"].tolist()[:7] + ["999999.XSHE"]
    listed = source.listed_dates(ids)
    assert list(listed.index) == ids and pd.isna(listed.iloc[-1])
    assert (listed.iloc[:-1].dt.strftime("%Y-%m-%d") == stocks["listed_date"].iloc[:7].to_numpy()).all()


@pytest.mark.parametrize("window", ["inside", "from the first store date", "past the last store date"])
def test_daily_returns_from_the_cache_equal_the_engines(demo_store, monkeypatch, window):
    # The one-call analysis derives its daily returns from the client's close panels, once per store state:
    # the engine's table, and a second derivation reads nothing.
    import vantix
    from tessel.analysis import evalcore
    from vantix import store

    vantix.cache_clear()
    calendar = vantix.get_trading_dates("2000-01-01", "2100-01-01")
    index = {"inside": calendar[30:200], "from the first store date": calendar[:100],
             "past the last store date": calendar[-60:]}[window]
    ids = pd.Index(sorted(vantix.all_instruments("CS").order_book_id)[::-1][:40] + ["000300.XSHG"])
    frame = type("Labels", (), {"index": index, "columns": ids})
    vantix.get_price_panels(list(ids), calendar[max(0, 30 - 25)], index[-1], "close", "post")  # the expression's
    got = evalcore.daily_returns_of_store(index, ids, 20)
    pd.testing.assert_frame_equal(got, evalcore.FactorAnalysisEngine._daily_returns(frame, 20))
    got.index.name = "datetime"  # as the engine renames its tables
    reads = []
    real = store.reading
    monkeypatch.setattr(store, "reading", lambda: reads.append(1) or real())
    again = evalcore.daily_returns_of_store(index, ids, 20)
    assert not reads and again.index.name == "date"
    pd.testing.assert_frame_equal(again, evalcore.FactorAnalysisEngine._daily_returns(frame, 20))


def test_industry_code_panel_kept_for_exactly_its_dates(demo_store):
    # The shared inputs keep the industry IC's code panel: the engine's panel for the same dates and
    # instruments, and other dates of the same length, first and last date (between them dates before any
    # industry record) get a panel of their own.
    import vantix
    from tessel.analysis import evalcore
    from tessel.analysis.factor_analysis import _SharedInputs

    calendar = pd.DatetimeIndex(vantix.get_trading_dates("2000-01-01", "2100-01-01"), name="datetime")
    ids = pd.Index(sorted(vantix.all_instruments("CS").order_book_id)[:25] + ["NOT.LISTED"])
    dates = calendar[10:70]
    other = dates[:1].append(pd.bdate_range("1990-01-01", periods=58)).append(dates[-1:]).rename("datetime")
    inputs = _SharedInputs(None, dates, ids, [1])
    engine = evalcore.ICAnalysis(industry_classification="citics_2019")
    for days in (dates, other, dates):
        labels, codes = inputs.industries("citics_2019", days, ids)
        want_labels, want = engine._industry_code_panel(days, ids)
        pd.testing.assert_index_equal(labels, want_labels)
        np.testing.assert_array_equal(codes, want)
    assert (codes[:, -1] == -1).all() and (codes[:, :-1] >= 0).any()
    assert (engine._industry_code_panel(other, ids)[1][1:-1] == -1).all()


@pytest.mark.parametrize("layout", ["row-major", "column-major", "columns", "int"])
@pytest.mark.parametrize("shift, start, end", [
    (0, None, None), (1, None, None), (3, "2017-01-05", "2017-02-01"), (1, "2016-01-01", "2030-01-01"),
    (2, "2017-01-03", "2017-01-20"), (1, DATES[1], DATES[-2]),
])
def test_window_is_the_delayed_panel_on_the_dates_and_leaves_the_input_alone(layout, shift, start, end):
    # A run of the panel's rows is taken without a copy; the result equals the plain delay-then-select, and a
    # write into it never reaches the caller's frame.
    values = np.random.default_rng(5).normal(size=(len(DATES), 4)) * 10
    values[3, 1] = np.nan
    f = {"row-major": lambda: pd.DataFrame(values, index=DATES),
         "column-major": lambda: pd.DataFrame(np.asfortranarray(values), index=DATES),
         "columns": lambda: pd.DataFrame({k: values[:, k] for k in range(4)}, index=DATES),
         "int": lambda: pd.DataFrame(np.nan_to_num(values).astype(np.int64), index=DATES)}[layout]()
    before = f.copy()
    expected = f.astype(float).shift(shift)
    lo = pd.Timestamp(start) if start is not None else DATES[0]
    hi = pd.Timestamp(end) if end is not None else DATES[-1]
    expected = expected.loc[(expected.index >= lo) & (expected.index <= hi)]
    out = fa._window(f, shift, start, end)
    pd.testing.assert_frame_equal(out, expected, check_exact=True)
    assert out.index.freq == expected.index.freq
    out.iloc[:, 0] = -1.0
    pd.testing.assert_frame_equal(f, before, check_exact=True)
