"""The read API of the market-data client, on the session's demo store."""

from __future__ import annotations

import datetime as dt

import duckdb
import numpy as np
import pandas as pd
import pytest

import vantix
from vantix.store import STYLE_FACTORS

INDEX = "000300.XSHG"


def _sql(path, query, params=None):
    with duckdb.connect(str(path), read_only=True) as con:
        return con.execute(query, params or {}).df()


@pytest.fixture(scope="module")
def stocks(demo_store):
    return vantix.all_instruments("CS")


# ------------------------------------------------------------------ calendar


@pytest.mark.parametrize(
    "start, end",
    [
        ("2017-01-01", "2017-01-10"),
        ("20170101", "20170110"),
        (dt.date(2017, 1, 1), dt.date(2017, 1, 10)),
        (dt.datetime(2017, 1, 1, 15, 30), dt.datetime(2017, 1, 10, 9, 0)),
        (pd.Timestamp("2017-01-01"), pd.Timestamp("2017-01-10 13:00")),
        (20170101, 20170110.0),
    ],
)
def test_trading_dates_accept_every_date_form(demo_store, start, end):
    dates = vantix.get_trading_dates(start, end)
    # 2017-01-01 is a Sunday and its holiday moves to Monday the 2nd.
    assert list(dates) == list(pd.to_datetime(["2017-01-03", "2017-01-04", "2017-01-05", "2017-01-06", "2017-01-09", "2017-01-10"]))
    assert all(d == d.normalize() for d in dates)


def test_calendar_skips_weekends_and_public_holidays(demo_store):
    dates = vantix.get_trading_dates("2017-01-01", "2018-12-31")
    assert (dates.day_of_week < 5).all()
    for holiday in ["2017-01-27", "2017-02-02", "2017-04-04", "2017-05-01", "2017-10-02", "2017-10-06", "2018-02-16", "2018-10-05"]:
        assert pd.Timestamp(holiday) not in dates
    assert 235 <= len(dates[dates.year == 2017]) <= 250
    assert len(vantix.get_trading_dates("2017-01-28", "2017-01-29")) == 0


@pytest.mark.parametrize(
    "func, date, n, expected",
    [
        (vantix.get_next_trading_date, "2017-01-06", 1, "2017-01-09"),
        (vantix.get_next_trading_date, "2017-01-07", 1, "2017-01-09"),  # from a Saturday
        (vantix.get_next_trading_date, "2017-01-06", 3, "2017-01-11"),
        (vantix.get_next_trading_date, "2017-09-29", 1, "2017-10-09"),  # over National Day
        (vantix.get_previous_trading_date, "2017-01-09", 1, "2017-01-06"),
        (vantix.get_previous_trading_date, "2017-01-08", 1, "2017-01-06"),
        (vantix.get_previous_trading_date, "2017-01-10", 2, "2017-01-06"),
    ],
)
def test_next_and_previous_trading_date(demo_store, func, date, n, expected):
    assert func(date, n) == pd.Timestamp(expected)


@pytest.mark.parametrize(
    "call, match",
    [
        (lambda: vantix.get_previous_trading_date("2017-01-03"), "outside the store's calendar"),
        (lambda: vantix.get_next_trading_date("2018-12-28", 5), "outside the store's calendar"),
        (lambda: vantix.get_next_trading_date("2017-01-03", 0), "positive int"),
        (lambda: vantix.get_trading_dates("2017-02-01", "2017-01-01"), "after end_date"),
        (lambda: vantix.get_trading_dates("2017-13-01", "2018-01-01"), "cannot read"),
    ],
)
def test_calendar_errors(demo_store, call, match):
    with pytest.raises(ValueError, match=match):
        call()


# ------------------------------------------------------------------ instruments


def test_instruments_records(demo_store, stocks):
    index = vantix.instruments(INDEX)
    assert (index.type, index.order_book_id, index.de_listed_date) == ("INDX", INDEX, "0000-00-00")
    stock = vantix.instruments(stocks.order_book_id[0])
    assert stock.type == "CS" and stock.listed_date == stocks.listed_date[0]
    assert vantix.instruments("999999.XSHE") is None
    listed = vantix.instruments([stocks.order_book_id[1], "999999.XSHE", INDEX])
    assert [r.order_book_id for r in listed] == [stocks.order_book_id[1], INDEX]


def test_all_instruments_stock_list(demo_store, stocks):
    assert {"order_book_id", "listed_date", "de_listed_date"} <= set(stocks.columns)
    assert len(stocks) == 60 and (stocks.type == "CS").all() and stocks.order_book_id.is_unique
    for col in ["listed_date", "de_listed_date"]:
        assert stocks[col].str.fullmatch(r"\d{4}-\d{2}-\d{2}").all()
    # Listings and delistings happen inside the range, and most stocks predate it.
    assert (stocks.de_listed_date == "0000-00-00").sum() < len(stocks)
    assert ((stocks.de_listed_date > "2017-01-01") & (stocks.de_listed_date != "0000-00-00")).any()
    assert (stocks.listed_date > "2017-01-03").any() and (stocks.listed_date < "2017-01-01").mean() > 0.6
    assert list(vantix.all_instruments("INDX").order_book_id) == [INDEX]
    assert len(vantix.all_instruments()) == 61
    on_day = vantix.all_instruments("CS", date="2017-06-30")
    assert (on_day.listed_date <= "2017-06-30").all()
    with pytest.raises(ValueError, match="unknown instrument type"):
        vantix.all_instruments("ETF")


# ------------------------------------------------------------------ prices


def test_get_price_post_adjusted_closes(demo_store, stocks):
    ids = list(stocks.order_book_id[:8])
    px = vantix.get_price(order_book_ids=pd.Index(ids), start_date="2017-01-01", end_date="2017-12-31",
                          fields="close", adjust_type="post", expect_df=True)
    assert px.index.names == ["order_book_id", "date"] and list(px.columns) == ["close"]
    assert px.index.is_unique and px.index.is_monotonic_increasing
    assert px.index.get_level_values("date").isin(vantix.get_trading_dates("2017-01-01", "2017-12-31")).all()
    raw = _sql(demo_store, "SELECT order_book_id, date, close, adj_factor FROM bars WHERE order_book_id IN "
               "(SELECT unnest($ids)) AND year(date) = 2017 ORDER BY 1, 2", {"ids": ids})
    np.testing.assert_allclose(px["close"].to_numpy(), (raw.close * raw.adj_factor).to_numpy(), rtol=1e-12)
    # The close panel the engine builds from it.
    panel = px["close"].unstack("order_book_id")
    assert list(panel.columns) == sorted(ids)


def test_adjustments_agree_and_volume_is_not_adjusted(demo_store):
    # A stock with an ex-date inside 2017 shows the difference between the three adjustments.
    sid = _sql(demo_store, "SELECT order_book_id FROM bars WHERE year(date) = 2017 GROUP BY 1 "
               "HAVING min(adj_factor) < max(adj_factor) ORDER BY 1 LIMIT 1").order_book_id[0]
    get = lambda adj: vantix.get_price(sid, "2017-01-01", "2017-12-31", fields=["close", "volume"], adjust_type=adj)
    none, pre, post = get("none"), get("pre"), get("post")
    latest = _sql(demo_store, "SELECT arg_max(adj_factor, date) AS f FROM bars WHERE order_book_id = $s", {"s": sid}).f[0]
    ratio = post["close"] / none["close"]
    assert ratio.nunique() > 1
    np.testing.assert_allclose(pre["close"], post["close"] / latest, rtol=1e-12)
    pd.testing.assert_series_equal(none["volume"], post["volume"])
    # Back-adjusted day-to-day returns carry no ex-date jump: they stay inside the 10% limit.
    calendar = vantix.get_trading_dates("2017-01-01", "2017-12-31")
    daily = lambda frame: frame["close"].droplevel(0).reindex(calendar).pct_change(fill_method=None).abs().max()
    assert daily(post) <= 0.1 + 1e-3


def test_suspended_and_unlisted_days_have_no_bar(demo_store, stocks):
    dates = vantix.get_trading_dates("2017-01-01", "2018-12-31")
    px = vantix.get_price(list(stocks.order_book_id), "2017-01-01", "2018-12-31", fields="close", adjust_type="post")
    counts = px.groupby(level="order_book_id").size()
    assert (counts < len(dates)).sum() > len(stocks) // 3  # suspensions are common
    late = stocks[stocks.listed_date > "2017-03-01"].iloc[0]
    first_bar = px.loc[late.order_book_id].index[0]
    assert first_bar == pd.Timestamp(late.listed_date)
    gone = stocks[stocks.de_listed_date != "0000-00-00"].iloc[0]
    assert px.loc[gone.order_book_id].index[-1] < pd.Timestamp(gone.de_listed_date)


def test_get_price_benchmark_call_form(demo_store):
    day = vantix.get_price(INDEX, start_date=dt.date(2017, 1, 3), end_date=dt.date(2017, 6, 30),
                           frequency="1d", fields=["close"], expect_df=True)
    assert list(day.columns) == ["close"]
    series = day.droplevel("order_book_id")["close"]
    assert series.index.equals(vantix.get_trading_dates("2017-01-03", "2017-06-30"))
    assert (series > 0).all()
    for freq, field in [("1m", "close"), ("tick", "last")]:
        assert vantix.get_price(INDEX, start_date=dt.date(2017, 1, 3), end_date=dt.date(2017, 6, 30),
                                frequency=freq, fields=[field], expect_df=True) is None


@pytest.mark.parametrize(
    "kwargs, shape",
    [
        ({"order_book_ids": "S0", "fields": "close"}, ("Series", None)),
        ({"order_book_ids": "S0", "fields": ["open", "close"]}, ("DataFrame", ["open", "close"])),
        ({"order_book_ids": ["S0", "S1"], "fields": "close"}, ("DataFrame", ["S0", "S1"])),
    ],
)
def test_get_price_without_expect_df(demo_store, stocks, kwargs, shape):
    names = {"S0": stocks.order_book_id[0], "S1": stocks.order_book_id[1]}
    ids = kwargs["order_book_ids"]
    kwargs = dict(kwargs, order_book_ids=names[ids] if isinstance(ids, str) else [names[i] for i in ids])
    out = vantix.get_price(start_date="2017-03-01", end_date="2017-03-31", expect_df=False, **kwargs)
    assert type(out).__name__ == shape[0]
    assert out.index.name == "date"
    if shape[1]:
        assert list(out.columns) == [names.get(c, c) for c in shape[1]]


def test_get_price_all_fields_and_errors(demo_store, stocks):
    sid = stocks.order_book_id[0]
    bars = vantix.get_price(sid, "2017-03-01", "2017-03-31", adjust_type="none")
    assert list(bars.columns) == ["open", "high", "low", "close", "volume", "total_turnover"]
    assert (bars.high >= bars[["open", "close"]].max(axis=1)).all() and (bars.low <= bars[["open", "close"]].min(axis=1)).all()
    assert vantix.get_price(sid, "2017-01-28", "2017-01-29") is None  # a weekend: no data
    for kwargs, match in [
        ({"order_book_ids": ["999999.XSHE", sid]}, "unknown order_book_id.*999999.XSHE"),
        ({"order_book_ids": sid, "fields": "vwap"}, "unknown daily bar field"),
        ({"order_book_ids": sid, "frequency": "5d"}, "frequency"),
        ({"order_book_ids": sid, "adjust_type": "both"}, "adjust_type"),
        ({"order_book_ids": []}, "at least one"),
    ]:
        with pytest.raises(ValueError, match=match):
            vantix.get_price(start_date="2017-03-01", end_date="2017-03-31", **kwargs)


# ------------------------------------------------------------------ style exposures


def test_style_factor_exposure_shape(demo_store, stocks):
    ids = list(stocks.order_book_id[:5])
    expo = vantix.get_style_factor_exposure(order_book_ids=ids, start_date="2017-03-01", end_date="2017-03-31", factors=None)
    assert list(expo.columns) == list(STYLE_FACTORS) and len(STYLE_FACTORS) == 10
    assert expo.index.names == ["order_book_id", "date"]
    assert set(expo.index.get_level_values("order_book_id")) <= set(ids)
    assert expo.notna().all().all()
    # Cross-sectionally standardised-looking exposures.
    assert expo["size"].abs().max() < 6
    some = vantix.get_style_factor_exposure(ids, "2017-03-01", "2017-03-31", factors=["size", "beta"])
    assert list(some.columns) == ["size", "beta"]
    pd.testing.assert_series_equal(some["size"], expo["size"])
    with pytest.raises(ValueError, match="unknown style factor"):
        vantix.get_style_factor_exposure(ids, "2017-03-01", "2017-03-31", factors=["value"])
    with pytest.raises(ValueError, match="unknown order_book_id"):
        vantix.get_style_factor_exposure(["999999.XSHE"], "2017-03-01", "2017-03-31")


@pytest.fixture(scope="module")
def shuffled_store(demo_store, tmp_path_factory):
    """The demo store with its (instrument, date) tables in no particular order (as an old or imported store
    may hold them)."""
    import shutil

    path = tmp_path_factory.mktemp("shuffled") / "market.duckdb"
    shutil.copy(demo_store, path)
    with duckdb.connect(str(path)) as con:
        for table in ("bars", "style_exposure"):
            con.execute(f"CREATE TABLE _rows AS SELECT * FROM {table} ORDER BY hash(order_book_id, date)")
            con.execute(f"DELETE FROM {table}")
            con.execute(f"INSERT INTO {table} SELECT * FROM _rows")
            con.execute("DROP TABLE _rows")
    return path


@pytest.fixture(scope="module")
def disturbed_stores(demo_store, tmp_path_factory):
    """The laid-out demo store, still marked so, after writes that break its order: two days of the first stock
    swapped in place ("days swapped"), or a row of the last stock deleted and written again, which puts it at the
    end of the table ("row rewritten")."""
    import shutil

    first = "(SELECT min(order_book_id) FROM instruments WHERE type = 'CS')"
    last = "(SELECT max(order_book_id) FROM instruments WHERE type = 'CS')"
    writes = {
        "days swapped": ["UPDATE {t} SET date = CASE WHEN date = DATE '2017-06-01' THEN DATE '2017-06-02' ELSE "
                         f"DATE '2017-06-01' END WHERE order_book_id = {first} AND date IN "
                         "(DATE '2017-06-01', DATE '2017-06-02')"],
        "row rewritten": [f"CREATE TABLE _row AS SELECT * FROM {{t}} WHERE order_book_id = {last} AND date = "
                          "DATE '2017-06-01'",
                          f"DELETE FROM {{t}} WHERE order_book_id = {last} AND date = DATE '2017-06-01'",
                          "INSERT INTO {t} SELECT * FROM _row", "DROP TABLE _row"],
    }
    paths = {}
    for name, statements in writes.items():
        path = paths[name] = tmp_path_factory.mktemp("disturbed") / "market.duckdb"
        shutil.copy(demo_store, path)
        with duckdb.connect(str(path)) as con:
            for table in ("bars", "style_exposure"):
                for sql in statements:
                    con.execute(sql.format(t=table))
    return paths


# Rows of a laid-out store are placed by their row ids, else through a dense (instrument, date) grid, or sorted
# when the grid would be too large.
PLACEMENTS = {"ordered": {}, "grid": {"_ordered_tables": frozenset}, "sorted": {"_ordered_tables": frozenset,
                                                                              "_GRID_CELLS": 0}}
# Windows: over the store's start, inside it (an instrument delisted and others listed in it), all of it.
WINDOWS = {"over the start": ("2016-06-01", "2017-06-30"), "inside": ("2017-05-10", "2018-09-28"),
           "whole store": ("2017-01-01", "2018-12-31")}
# Stocks listed late in the store (no rows in the first window) or delisted in it.
LATE, DELISTED = "600052.XSHG", "000519.XSHE"


@pytest.mark.parametrize("window", list(WINDOWS))
@pytest.mark.parametrize("selection", ["a few ids", "most ids"])
@pytest.mark.parametrize("layout", ["laid out", "shuffled", "days swapped", "row rewritten"])
@pytest.mark.parametrize("placement", list(PLACEMENTS))
def test_exposure_rows_match_the_store_by_every_placement(demo_store, shuffled_store, disturbed_stores, stocks,
                                                          monkeypatch, layout, placement, selection, window):
    # Every way gives the store's rows, sorted by instrument then date, with the right values. A few ids are
    # read through a join on them; most of the store's through a plain scan, the other instruments' rows
    # dropped, and (unadjusted or back-adjusted bars) the same way.
    for name, value in PLACEMENTS[placement].items():
        monkeypatch.setattr(f"vantix.api.{name}", value)
    path = {"laid out": demo_store, "shuffled": shuffled_store, **disturbed_stores}[layout]
    first, last = WINDOWS[window]
    vantix.init(path)
    vantix.cache_clear()
    taken = {"_ordered_rows": [], "_placed_panels": []}

    def spy(name, real):
        def placed(*args, **kwargs):
            got = real(*args, **kwargs)
            taken[name].append(got is not None)
            return got
        return placed

    for name in taken:
        monkeypatch.setattr(f"vantix.api.{name}", spy(name, getattr(vantix.api, name)))
    try:
        every = list(stocks.order_book_id)
        ids = every[::7][:40][::-1] if selection == "a few ids" else [i for i in every if i not in every[::7]][::-1]
        ids = list(dict.fromkeys([LATE, *ids, DELISTED, every[0], every[-1]]))
        adjust = "pre" if selection == "a few ids" else "post"
        expo = vantix.get_style_factor_exposure(ids, first, last, factors=["size", "beta"])
        stored = _sql(path, "SELECT order_book_id, date, size, beta FROM style_exposure WHERE order_book_id IN "
                      "(SELECT unnest($ids)) AND date BETWEEN $s AND $e ORDER BY 1, 2",
                      {"ids": ids, "s": first, "e": last})
        stored = stored.set_index(["order_book_id", "date"])
        assert expo.index.is_monotonic_increasing and expo.index.is_unique
        pd.testing.assert_frame_equal(expo, stored, check_index_type=False, check_names=False)
        # Bit for bit, whether the client held a column as decimal codes or as float64.
        np.testing.assert_array_equal(expo.to_numpy().view(np.uint64), stored.to_numpy(dtype=np.float64).view(np.uint64))
        # The index's levels hold only labels with rows, as remove_unused_levels would leave them.
        assert expo.index.equals(expo.index.remove_unused_levels())
        assert [len(v) for v in expo.index.levels] == [len(v) for v in expo.index.remove_unused_levels().levels]
        panels = vantix.get_price_panels(ids, first, last, fields=["close", "volume"], adjust_type=adjust)
        long = _sql(path, "SELECT order_book_id, date, volume FROM bars WHERE order_book_id IN (SELECT unnest($ids)) "
                    "AND date BETWEEN $s AND $e", {"ids": ids, "s": first, "e": last})
        expected = long.pivot(index="date", columns="order_book_id", values="volume").reindex(
            index=vantix.get_trading_dates(first, last), columns=ids)
        pd.testing.assert_frame_equal(panels["volume"], expected, check_names=False, check_index_type=False,
                                      check_column_type=False)
        # A laid-out store is read by row ids; any other order is found out and read the general way. Panels
        # place each row by its date: a run's dates need not rise, only each cell be written once.
        laid_out = placement == "ordered" and layout in ("laid out", "days swapped")
        assert set(taken["_ordered_rows"]) == {laid_out and layout == "laid out"}
        assert taken["_placed_panels"] == [laid_out]
    finally:
        vantix.init(demo_store)


# ------------------------------------------------------------------ industries


def _citics_rows():
    return pd.DataFrame(vantix.client.get_client().execute("__internal__zx2019_industry"),
                        columns=["first_industry_name", "order_book_id", "start_date"])


def test_raw_industry_queries_make_tables(demo_store, stocks):
    citics = _citics_rows()
    assert citics.start_date.dtype.kind == "M"
    assert (citics.start_date >= pd.Timestamp("2000-01-01")).all()  # comparable with Timestamps
    assert set(citics.order_book_id) == set(stocks.order_book_id)
    assert citics.first_industry_name.nunique() > 10
    assert not citics.duplicated(["order_book_id", "start_date"]).any()
    sws = pd.DataFrame(vantix.client.get_client().execute("__internal__shenwan_industry"),
                       columns=["index_name", "order_book_id", "start_date", "version"])
    assert set(sws.version) <= {1, 2, 3} and sws.index_name.nunique() > 10
    with pytest.raises(ValueError, match="unknown query"):
        vantix.client.get_client().execute("__internal__other")


def test_reclassifications_include_a_non_trading_start(demo_store):
    citics = _citics_rows()
    moves = citics[citics.duplicated("order_book_id", keep="first")]
    calendar = vantix.get_trading_dates("2017-01-01", "2018-12-31")
    assert len(moves) >= 2
    assert (~moves.start_date.isin(calendar)).sum() >= 1 and moves.start_date.isin(calendar).sum() >= 1
    # On and after a reclassification the current industry is the new one; before, the old one.
    for _, move in moves.iterrows():
        history = citics[citics.order_book_id == move.order_book_id]
        before = history.first_industry_name.iloc[0]
        day_before = move.start_date - pd.Timedelta(days=1)
        got = lambda day: vantix.get_instrument_industry([move.order_book_id], source="citics_2019", date=day)
        assert got(day_before).first_industry_name.iloc[0] == before
        assert got(move.start_date).first_industry_name.iloc[0] == move.first_industry_name


def test_get_instrument_industry(demo_store, stocks):
    ids = list(stocks.order_book_id[:10]) + ["999999.XSHE"]
    for source in ["citics_2019", "citics", "sws"]:
        got = vantix.get_instrument_industry(ids, source=source, date="2018-06-29")
        names = got["first_industry_name"]
        assert isinstance(names, pd.Series) and names.index.name == "order_book_id"
        assert "999999.XSHE" not in names.index
        first10 = stocks.iloc[:10]
        assert set(names.index) == set(first10[first10.listed_date <= "2018-06-29"].order_book_id)
        assert names.map(type).eq(str).all()
    # The Shenwan names of 2018 come from the 2014 edition (e.g. 非银金融, not the 2021 edition's names).
    sws = vantix.get_instrument_industry(list(stocks.order_book_id), source="sws", date="2018-06-29").first_industry_name
    from vantix.demo import SWS_NAMES

    assert set(sws) <= set(SWS_NAMES[2])
    for source, match in [("jy", "holds no 'jy'"), ("SWS", "invalid source"), ("citics_2020", "invalid source")]:
        with pytest.raises(ValueError, match=match):
            vantix.get_instrument_industry(ids, source=source, date="2018-06-29")


# ------------------------------------------------------------------ index members, ST


def test_index_components_and_price(demo_store, stocks):
    members = vantix.index_components(INDEX, "2017-06-30")
    assert len(members) == 20 and set(members) <= set(stocks.order_book_id)
    by_day = vantix.index_components(INDEX, start_date="2017-01-01", end_date="2017-12-31")
    assert list(by_day) == list(vantix.get_trading_dates("2017-01-01", "2017-12-31"))
    assert by_day[pd.Timestamp("2017-06-30")] == members
    combined = vantix.get_combined_index_components(INDEX, "2017-01-01", "2018-12-31")
    assert set(members) < set(combined)  # the index rebalances twice a year
    assert combined == sorted(combined)
    # Members exclude ST stocks on rebalance days and have bars on most days.
    assert len(vantix.get_combined_index_components(INDEX, "2017-06-30", "2017-06-30")) == 20


def test_is_st_stock(demo_store, stocks):
    ids = list(stocks.order_book_id)
    st = vantix.is_st_stock(ids, "2017-01-01", "2018-12-31")
    assert st.shape == (len(vantix.get_trading_dates("2017-01-01", "2018-12-31")), len(ids))
    assert st.dtypes.eq(bool).all() and st.any().any() and not st.all().any()
    periods = _sql(demo_store, "SELECT * FROM st_periods")
    first = periods.iloc[0]
    flags = st[first.order_book_id]
    start = pd.Timestamp(first.start_date)
    assert flags[flags.index >= start].iloc[0] and not flags[flags.index < start].any()
    if not pd.isna(first.end_date):
        assert not flags[flags.index > pd.Timestamp(first.end_date)].any()
    # ST stocks move at most 5% a day (plus rounding to the fen on low prices); others reach 10%.
    calendar = st.index
    close = vantix.get_price(ids, "2017-01-01", "2018-12-31", fields="close", adjust_type="post")["close"]
    moves = close.unstack("order_book_id").reindex(calendar).pct_change(fill_method=None).abs()
    assert moves.where(st).max().max() <= 0.06
    assert moves.where(~st).max().max() > 0.07


# ------------------------------------------------------------------ the planted signal


def test_demo_factor_has_a_realistic_rank_ic(demo_store, stocks):
    px = vantix.get_price(list(stocks.order_book_id), "2017-01-01", "2018-12-31", fields="close", adjust_type="post")
    close = px["close"].unstack("order_book_id")
    factor = -(close / close.shift(20) - 1)
    forward = close.pct_change(fill_method=None).shift(-1)
    ic = factor.rank(axis=1).corrwith(forward.rank(axis=1), axis=1).dropna()
    # Positive on average, but as noisy by date as a real factor's: no date-after-date certainty.
    assert 0.015 < ic.mean() < 0.05
    assert 0.5 < (ic > 0).mean() < 0.7


def test_demo_market_years_alternate_up_and_down():
    from vantix.calendar import trading_calendar
    from vantix.demo import _Generator

    gen = _Generator.__new__(_Generator)
    gen.cal = trading_calendar("2010-01-01", "2019-12-31")
    gen.T, gen.rng = len(gen.cal), np.random.default_rng(0)
    market = pd.Series(gen._market(), index=gen.cal)
    yearly = market.add(1).groupby(market.index.year).prod().sub(1)
    assert (yearly.iloc[::2] > 0.1).all() and (yearly.iloc[1::2] < -0.04).all()
    assert 0.0 < yearly.add(1).prod() - 1 < 2.0


def test_demo_bars_close_at_their_limits_some_days(demo_store, stocks):
    ids = list(stocks.order_book_id)
    panels = vantix.get_price_panels(ids, "2017-01-01", "2018-12-31", adjust_type="none",
                                     fields=["open", "high", "low", "close", "limit_up", "limit_down"])
    o, h, low, c, up, down = (panels[f] for f in ("open", "high", "low", "close", "limit_up", "limit_down"))
    bars = c.notna()
    limited = bars & up.notna()
    # Every price of a bar inside the limits derived from the previous close, the range holding open and close.
    for price in (o, h, low, c):
        assert not (price[limited] > up[limited]).any().any() and not (price[limited] < down[limited]).any().any()
    assert not ((h < np.maximum(o, c)) & bars).any().any() and not ((low > np.minimum(o, c)) & bars).any().any()
    at_up, at_down = (c == up) & limited, (c == down) & limited
    share = (at_up | at_down).sum().sum() / limited.sum().sum()
    assert 0.005 < share < 0.05 and at_up.any().any() and at_down.any().any()
    one_price = (o == c) & (h == c) & (low == c) & (at_up | at_down)
    assert 0 < one_price.sum().sum() < (at_up | at_down).sum().sum()
    # Suspensions: runs of missing bars while listed, some long enough to span a weekly rebalance.
    listed = c.ffill().notna() & c.bfill().notna()
    gaps = (listed & ~bars).astype(int)
    count = gaps.cumsum()
    runs = count - count.where(gaps == 0).ffill().fillna(0)  # length of the gap so far
    assert runs.max().max() >= 5


def test_price_panels_match_the_long_table(demo_store, stocks):
    ids = list(stocks.order_book_id[::-1][:12]) + [INDEX]
    long = vantix.get_price(ids, "2017-01-01", "2017-12-31", fields=["close", "volume"], adjust_type="post")
    panels = vantix.get_price_panels(ids, "2017-01-01", "2017-12-31", fields=["close", "volume"])
    calendar = vantix.get_trading_dates("2017-01-01", "2017-12-31")
    for field in ["close", "volume"]:
        expected = long[field].unstack("order_book_id").reindex(index=calendar, columns=ids)
        pd.testing.assert_frame_equal(panels[field], expected, check_names=False, check_index_type=False,
                                      check_column_type=False)
        assert list(panels[field].columns) == ids and panels[field].index.equals(calendar)
    wide = vantix.get_price(ids, "2017-01-01", "2017-12-31", fields="close", adjust_type="post", expect_df=False)
    pd.testing.assert_frame_equal(wide, long["close"].unstack("order_book_id"), check_names=False)
    empty = vantix.get_price_panels(ids[:2], "2017-01-28", "2017-01-29")["close"]
    assert empty.shape == (0, 2)


def test_concurrent_reads_share_the_store_safely(demo_store, stocks):
    from concurrent.futures import ThreadPoolExecutor

    ids = list(stocks.order_book_id)
    read = lambda k: vantix.get_price(ids[k::4], "2017-01-01", "2018-12-31", fields="close", adjust_type="post")
    alone = [read(k) for k in range(4)]
    with ThreadPoolExecutor(4) as pool:
        together = list(pool.map(read, list(range(4)) * 3))
    for k, frame in enumerate(together):
        pd.testing.assert_frame_equal(frame, alone[k % 4])
