"""The client's caches: the per-argument expiring cache the analysis wraps its industry loaders in, and the
store-keyed cache of query results (never serves another store's or an older file's data, never lets a caller
change what it keeps)."""

from __future__ import annotations

import threading

import duckdb
import numpy as np
import pandas as pd
import pytest

import vantix
from vantix import cache, store
from vantix.decorators import ttl_cache


@pytest.fixture
def clock(monkeypatch):
    now = [1000.0]
    monkeypatch.setattr(cache.time, "monotonic", lambda: now[0])
    return now


def _counted(seconds):
    calls = []

    @ttl_cache(seconds)
    def load(source="citics_2019", *, fail=False):
        calls.append(source)
        if fail:
            raise RuntimeError("query failed")
        return {"source": source}

    return load, calls


def test_same_object_per_argument_until_expiry(clock):
    load, calls = _counted(10800)
    first = load("sws")
    assert load("sws") is first and calls == ["sws"]
    assert load("citics_2019") is not first and calls == ["sws", "citics_2019"]
    assert load() is not load("citics_2019")  # keyed by the arguments as given, like functools caches
    clock[0] += 10799
    assert load("sws") is first
    clock[0] += 2
    again = load("sws")
    assert again is not first and again == first and calls.count("sws") == 2
    load.cache_clear()
    assert load("sws") is not again


def test_failures_are_not_cached_and_unhashable_arguments_pass_through(clock):
    load, calls = _counted(60)
    for _ in range(2):
        with pytest.raises(RuntimeError, match="query failed"):
            load("sws", fail=True)
    assert calls == ["sws", "sws"]
    assert load(["a"]) is not load(["a"])


@pytest.mark.parametrize("seconds", [0, -1, "10800", None, True])
def test_bad_lifetimes(seconds):
    with pytest.raises(ValueError, match="positive number"):
        ttl_cache(seconds)


# ---------------------------------------------------------------- keyed by the store

SMALL = {"n_stocks": 12, "start": "2018-01-01", "end": "2018-06-30"}


@pytest.fixture(scope="module")
def two_stores(demo_store, tmp_path_factory):
    """Two small markets that differ in every table (other seeds)."""
    from vantix.demo import build_demo_store

    base = tmp_path_factory.mktemp("two")
    a = build_demo_store(base / "a.duckdb", seed=1, **SMALL)
    b = build_demo_store(base / "b.duckdb", seed=2, **SMALL)
    yield a, b
    vantix.init(demo_store)


@pytest.fixture
def reads(monkeypatch):
    """Counts the client's trips to DuckDB."""
    count = [0]
    real = store.reading

    def counting():
        count[0] += 1
        return real()

    monkeypatch.setattr(store, "reading", counting)
    return count


def test_industry_tables_and_residuals_follow_the_store(two_stores):
    """Neutralize on A, switch to B, neutralize again: B's industries, not A's kept ones."""
    from tessel.analysis import evalcore

    a, b = two_stores
    vantix.init(a)
    ids = list(vantix.all_instruments("CS").order_book_id)
    dates = vantix.get_trading_dates("2018-02-01", "2018-05-31")
    panel = pd.DataFrame(np.random.default_rng(0).standard_normal((len(dates), len(ids))), index=dates, columns=ids)
    step = evalcore.Neutralization(industry="citics_2019", style_factors=None)
    on_a = step.process(panel)
    category_a = evalcore.get_all_industry_category("citics_2019")
    assert evalcore.get_all_industry_category("citics_2019") is category_a  # kept within a store
    vantix.init(b)
    on_b = step.process(panel)
    category_b = evalcore.get_all_industry_category("citics_2019")
    assert not category_b.equals(category_a)
    evalcore.get_all_industry_category.cache_clear()
    evalcore.get_all_industry_data.cache_clear()
    pd.testing.assert_frame_equal(evalcore.get_all_industry_category("citics_2019"), category_b)
    pd.testing.assert_frame_equal(step.process(panel), on_b)
    assert not np.allclose(on_a.to_numpy(), on_b.to_numpy(), equal_nan=True)
    industries = evalcore._load_industry_data(ids, dates)
    vantix.init(a)
    assert not evalcore._load_industry_data(ids, dates).equals(industries)


CALLS = {
    "get_price": lambda ids: vantix.get_price(ids, "2018-02-01", "2018-04-30", fields="close", adjust_type="post"),
    "get_price wide": lambda ids: vantix.get_price(ids, "2018-02-01", "2018-04-30", fields="close", expect_df=False),
    "get_price_panels": lambda ids: vantix.get_price_panels(ids, "2018-02-01", "2018-04-30", ["close", "volume"]),
    "exposure": lambda ids: vantix.get_style_factor_exposure(ids, "2018-02-01", "2018-04-30", factors=["size", "beta"]),
    "industry": lambda ids: vantix.get_instrument_industry(ids, source="sws", date="2018-03-01"),
    "trading dates": lambda ids: vantix.get_trading_dates("2018-02-01", "2018-04-30"),
    "next date": lambda ids: vantix.get_next_trading_date("2018-02-01", 3),
    "raw industry rows": lambda ids: vantix.client.get_client().execute("__internal__zx2019_industry"),
    "st": lambda ids: vantix.is_st_stock(ids, "2018-02-01", "2018-04-30"),
    "members": lambda ids: vantix.index_components("000300.XSHG", start_date="2018-02-01", end_date="2018-02-28"),
    "instruments": lambda ids: vantix.all_instruments("CS", date="2018-03-01"),
}


def _equal(x, y):
    if isinstance(x, dict):
        return x.keys() == y.keys() and all(_equal(x[k], y[k]) for k in x)
    if isinstance(x, (pd.DataFrame, pd.Series, pd.Index)):
        return x.equals(y) and type(x) is type(y)
    return x == y


def _scribble(value):
    """Change what a caller got in every way pandas and numpy allow."""
    if isinstance(value, dict):
        for v in value.values():
            _scribble(v)
    elif isinstance(value, list):
        value.clear()
    elif isinstance(value, pd.DataFrame) and len(value):
        numeric = value.select_dtypes("number").columns
        if len(numeric):
            for array in (value.to_numpy(), value[numeric[0]].to_numpy(), np.asarray(value)):
                try:
                    array[0] = -1.0  # a view of kept data is read-only; a fresh array may be written
                except ValueError as exc:
                    assert "read-only" in str(exc)
            value.iloc[0, value.columns.get_loc(numeric[0])] = -12345.0
            value[numeric[0]] *= 7
        del value[value.columns[0]]


@pytest.mark.parametrize("name", list(CALLS))
def test_results_are_kept_per_store_and_cannot_be_changed_by_callers(two_stores, reads, name):
    a, b = two_stores
    vantix.init(a)
    ids = sorted(vantix.all_instruments("CS").order_book_id)[:8]
    first = CALLS[name](ids)
    trips = reads[0]
    assert trips > 0
    _scribble(first)
    again = CALLS[name](ids)
    assert reads[0] == trips  # served without DuckDB
    vantix.cache_clear()
    assert _equal(again, CALLS[name](ids))  # ... and equal to a fresh read, whatever the first caller did
    assert reads[0] > trips
    vantix.init(b)
    trips = reads[0]
    on_b = CALLS[name](ids if name not in ("industry", "st", "get_price", "get_price wide", "get_price_panels",
                                           "exposure") else sorted(vantix.all_instruments("CS").order_book_id)[:8])
    assert reads[0] > trips  # another store is read, never served from A's results


def test_a_changed_file_is_read_again(two_stores, tmp_path, reads):
    """Another process rewrites the store (as an import would): the next call sees the new rows."""
    import shutil
    import subprocess
    import sys

    path = tmp_path / "changing.duckdb"
    shutil.copy(two_stores[0], path)
    vantix.init(path)
    ids = sorted(vantix.all_instruments("CS").order_book_id)[:3]
    before = vantix.get_price(ids, "2018-03-01", "2018-03-30", fields="close", adjust_type="none")
    store.close()
    subprocess.run([sys.executable, "-c", "import duckdb, sys; c = duckdb.connect(sys.argv[1]); "
                    "c.execute('UPDATE bars SET close = close * 2'); c.close()", str(path)], check=True)
    after = vantix.get_price(ids, "2018-03-01", "2018-03-30", fields="close", adjust_type="none")
    np.testing.assert_allclose(after["close"].to_numpy(), 2 * before["close"].to_numpy())


def test_bounded_in_bytes(two_stores, reads):
    vantix.init(two_stores[0])
    ids = sorted(vantix.all_instruments("CS").order_book_id)
    vantix.get_trading_dates("2018-01-01", "2018-06-30")
    try:
        vantix.set_cache_limit(0)
        assert vantix.cache_info()["entries"] == 0
        trips = reads[0]
        for _ in range(2):
            vantix.get_price(ids, "2018-02-01", "2018-04-30", fields="close")
        assert reads[0] >= trips + 2  # nothing is kept
        vantix.set_cache_limit(40_000)
        for field in ("open", "high", "low", "close"):
            vantix.get_price(ids, "2018-01-01", "2018-06-30", fields=field)
            info = vantix.cache_info()
            assert 0 < info["bytes"] <= info["limit"] == 40_000
        trips = reads[0]
        vantix.get_price(ids, "2018-01-01", "2018-06-30", fields="open")  # the oldest went first
        assert reads[0] > trips
    finally:
        vantix.set_cache_limit(1 << 30)
    for bad in (-1, 1.5, "1GB", True):
        with pytest.raises(ValueError, match="non-negative int"):
            vantix.set_cache_limit(bad)


def test_threads_share_the_cache(two_stores):
    vantix.init(two_stores[1])
    vantix.cache_clear()
    ids = sorted(vantix.all_instruments("CS").order_book_id)
    expected = vantix.get_style_factor_exposure(ids, "2018-01-01", "2018-06-30")
    vantix.cache_clear()
    results, errors = [], []

    def work():
        try:
            for _ in range(5):
                results.append(vantix.get_style_factor_exposure(ids, "2018-01-01", "2018-06-30"))
                vantix.get_price_panels(ids, "2018-01-01", "2018-06-30")
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(results) == 20
    for r in results:
        pd.testing.assert_frame_equal(r, expected)


def test_second_analysis_reads_nothing_from_the_store(demo_store, reads):
    from tessel import MA, REF, Factor
    from tessel.notebook import factor_analysis

    vantix.init(demo_store)
    window = dict(start_date="2017-06-01", end_date="2018-06-29")
    options = dict(neutralization="industry_style", universe="000300.XSHG", **window)
    factor_analysis(Factor("close") / REF(Factor("close"), 20) - 1, [1, 5], **options)
    assert reads[0] > 0
    reads[0] = 0
    factor_analysis(MA(Factor("close"), 10) / Factor("close"), [1, 5], **options)  # a shorter look-back
    assert reads[0] == 0


def test_a_window_inside_a_read_one_is_a_slice_of_it(two_stores, reads):
    vantix.init(two_stores[0])
    ids = sorted(vantix.all_instruments("CS").order_book_id)[::-1]
    wide = vantix.get_price_panels(ids, "2018-01-01", "2018-06-30", ["close", "volume"], adjust_type="pre")
    trips = reads[0]
    narrow = vantix.get_price_panels(ids, "2018-02-03", "2018-05-31", "volume", adjust_type="pre")
    assert reads[0] == trips and list(narrow) == ["volume"]
    served = narrow["volume"].copy()
    narrow["volume"].iloc[0, 0] = -1.0
    assert wide["volume"].loc[served.index[0]].iloc[0] == served.iloc[0, 0]
    vantix.cache_clear()
    fresh = vantix.get_price_panels(ids, "2018-02-03", "2018-05-31", "volume", adjust_type="pre")
    assert reads[0] > trips
    pd.testing.assert_frame_equal(served, fresh["volume"])
    # Another adjustment, other instruments or a wider window are read.
    for call in (lambda: vantix.get_price_panels(ids, "2018-02-03", "2018-05-31", "volume", adjust_type="post"),
                 lambda: vantix.get_price_panels(ids[1:], "2018-02-03", "2018-05-31", "volume", adjust_type="pre"),
                 lambda: vantix.get_price_panels(ids, "2018-01-02", "2018-05-31", "volume", adjust_type="pre")):
        trips = reads[0]
        call()
        assert reads[0] > trips


def test_overlapping_windows_are_kept_as_one_panel_of_both(two_stores, reads):
    # An expression's look-back window, then the returns' window (a day before the factor dates to past its
    # end): the dates after the first are read, and one panel of both windows replaces the first; each window
    # is then a slice of it, equal to a read of its own.
    vantix.init(two_stores[0])
    vantix.cache_clear()
    ids = sorted(vantix.all_instruments("CS").order_book_id)
    first = vantix.get_price_panels(ids, "2018-01-02", "2018-04-30", ["close", "volume"], adjust_type="post")
    second = vantix.get_price_panels(ids, "2018-02-01", "2018-06-15", "close", adjust_type="post")
    trips, held = reads[0], vantix.cache_info()["bytes"]
    again = [vantix.get_price_panels(ids, "2018-01-02", "2018-04-30", "volume", adjust_type="post"),
             vantix.get_price_panels(ids, "2018-02-01", "2018-06-15", "close", adjust_type="post")]
    assert reads[0] == trips and vantix.cache_info()["bytes"] == held
    kept = [k[2] for k in vantix.cache._cache.entries if k[1] == "price_panels"]
    assert [(k[1], k[2]) for k in kept] == [(pd.Timestamp("2018-01-02"), pd.Timestamp("2018-06-15"))]
    vantix.cache_clear()
    for got, start, end, field in [(first, "2018-01-02", "2018-04-30", "volume"), (again[0], "2018-01-02", "2018-04-30",
                                   "volume"), (second, "2018-02-01", "2018-06-15", "close"),
                                   (again[1], "2018-02-01", "2018-06-15", "close")]:
        fresh = vantix.get_price_panels(ids, start, end, field, adjust_type="post")[field]
        pd.testing.assert_frame_equal(got[field], fresh)


@pytest.mark.parametrize("fields", [["close", "volume"], ["close", "limit_up"]])
def test_a_window_overlapping_a_read_one_reads_only_the_other_dates(two_stores, reads, monkeypatch, fields):
    from vantix import api

    vantix.init(two_stores[0])
    vantix.cache_clear()
    ids = sorted(vantix.all_instruments("CS").order_book_id)[::-1]
    vantix.get_price_panels(ids, "2018-02-01", "2018-04-30", fields, adjust_type="post")
    asked = []
    real = api._read_panels

    def recording(cur, columns, latest, ids_, dates, *args):
        asked.append((dates[0], dates[-1]))
        return real(cur, columns, latest, ids_, dates, *args)

    monkeypatch.setattr(api, "_read_panels", recording)
    trips = reads[0]
    got = vantix.get_price_panels(ids, "2018-01-15", "2018-06-15", fields, adjust_type="post")
    assert reads[0] == trips + 1
    dates = vantix.get_trading_dates("2018-01-15", "2018-06-15")
    kept = vantix.get_trading_dates("2018-02-01", "2018-04-30")
    assert asked == [(dates[0], dates[dates < kept[0]][-1]), (dates[dates > kept[-1]][0], dates[-1])]
    # Served from the cache again, and equal to a read of the whole window.
    assert vantix.get_price_panels(ids, "2018-01-15", "2018-06-15", fields, adjust_type="post")["close"].equals(
        got["close"]) and reads[0] == trips + 1
    vantix.cache_clear()
    fresh = vantix.get_price_panels(ids, "2018-01-15", "2018-06-15", fields, adjust_type="post")
    for f in fields:
        pd.testing.assert_frame_equal(got[f], fresh[f])
