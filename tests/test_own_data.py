"""A user's own market data through the analysis: a store with only the required tables, the store's first and
last dates, custom universes, no benchmark, and factor dates stamped with a time or a time zone."""

from __future__ import annotations

import shutil
import warnings

import duckdb
import numpy as np
import pandas as pd
import pytest

import vantix
from tessel import REF, Factor
from tessel.analysis import FactorAnalysisEngine, ICAnalysis
from tessel.analysis import factor_analysis as analyse
from tessel.analysis.analysis_data_source import AnalysisDataSource
from tessel.extension import UserDefinedLeafFactor
from tessel.lattix import CS_FILLNA, INDUSTRY_NEUTRALIZE
from tessel.notebook import execute_factor, factor_analysis

OPTIONAL_TABLES = ("st_periods", "industry_citics", "industry_sws", "style_exposure", "index_components")


def _reversal():
    return -(Factor("close") / REF(Factor("close"), 20) - 1)


@pytest.fixture(scope="module")
def bare_store_file(demo_store, tmp_path_factory):
    path = tmp_path_factory.mktemp("bare") / "market.duckdb"
    vantix.store.close()
    shutil.copy(demo_store, path)
    with duckdb.connect(str(path)) as con:
        for table in OPTIONAL_TABLES:
            con.execute(f"DELETE FROM {table}")
        con.execute("DELETE FROM bars WHERE order_book_id = '000300.XSHG'")
    return path


@pytest.fixture
def bare_store(bare_store_file, demo_store):
    """The demo market with only calendar, instruments and bars, and no bars of the index (the default
    benchmark); vantix points at it for the test."""
    from tessel.analysis import evalcore

    for cached in (evalcore.get_all_industry_data, evalcore.get_all_industry_category):
        cached.cache_clear()  # industry tables read from the demo store earlier in the session
    vantix.init(bare_store_file)
    yield bare_store_file
    vantix.init(demo_store)


def test_required_tables_alone_give_figures(bare_store):
    with pytest.warns(UserWarning, match=r"No price data for benchmark \[000300.XSHG\]"):
        result = factor_analysis(_reversal(), [1, 5], start_date="2017-03-01", end_date="2018-06-29")
    summary = result.summary()
    assert summary["IC mean"].notna().all() and summary["top-bottom annual return"].notna().all()
    assert result.ic_analysis.ic_industry_distribute is None
    note = "industry IC left out: the store has no industry_citics records (import industry_citics.csv to add it)"
    benchmark = "benchmark figures left out: '000300.XSHG' is not an index with prices over the window"
    assert result.notes == [note, benchmark]
    assert set(result.notes) <= set(summary.attrs["notes"])


_WINDOW = dict(start_date="2017-03-01", end_date="2017-06-30")


@pytest.mark.parametrize("run, table", [
    (lambda: factor_analysis(_reversal(), 1, neutralization="industry", **_WINDOW), "industry_citics"),
    (lambda: factor_analysis(_reversal(), 1, neutralization=("industry_style", "size"), **_WINDOW), "style_exposure"),
    (lambda: factor_analysis(_reversal(), 1, neutralization="style", **_WINDOW), "style_exposure"),
    (lambda: factor_analysis(_reversal(), 1, include_st=False, **_WINDOW), "st_periods"),
    (lambda: factor_analysis(_reversal(), 1, universe="000300.XSHG", **_WINDOW), "index_components"),
    (lambda: execute_factor(INDUSTRY_NEUTRALIZE(Factor("close")), ["000030.XSHE"], **_WINDOW), "industry_citics"),
    (lambda: execute_factor(CS_FILLNA(Factor("close")), ["000030.XSHE"], **_WINDOW), "industry_citics"),
    (lambda: _engine_with(ICAnalysis(industry_classification="sws")), "industry_sws"),
])
def test_steps_needing_an_optional_table_name_it(bare_store, run, table):
    with pytest.raises(ValueError) as info, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        run()
    message = str(info.value)
    assert f"the store's {table} table is empty" in message and f"{table}.csv" in message and "\n" not in message


def _engine_with(step):
    engine = FactorAnalysisEngine()
    engine.append(("step", step))
    factor = execute_factor(Factor("close"), ["000030.XSHE", "000081.XSHE", "000141.XSHE"], **_WINDOW)
    return engine.analysis(factor, "daily", periods=[1])


def test_cli_on_required_tables_alone(bare_store, tmp_path, capsys):
    from tessel.cli import main

    out = tmp_path / "r.html"
    # No window: the store's whole calendar; --store before the command, as vantix takes it.
    assert main(["--store", str(bare_store), "analyze", "--factor", "-Factor('close')", "--benchmark", "none",
                 "--period", "1,5", "--out", str(out)]) == 0
    captured = capsys.readouterr()
    assert "from 2017-01-03 to 2018-12-31" in captured.err and "P_5" in captured.out and out.exists()
    assert "note: industry IC left out" in captured.out and "warning" not in captured.err
    assert main(["analyze", "--factor", "-Factor('close')", "--neutralization", "industry", "--out",
                 str(tmp_path / "n.html"), "--store", str(bare_store)]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert err[-1].startswith("tessel: error: industry classification 'citics_2019': the store's "
                              "industry_citics table is empty") and "Traceback" not in "".join(err)
    assert not (tmp_path / "n.html").exists()


def test_imported_market_of_required_files(own_market_store, demo_store, tmp_path, capsys):
    from tessel.cli import main

    factor = "-(Factor('close') / REF(Factor('close'), 5) - 1)"
    try:
        vantix.init(own_market_store)
        result = factor_analysis(-(Factor("close") / REF(Factor("close"), 5) - 1), [1, 5], start_date="2024-01-02",
                                 end_date="2024-04-30")
        assert result.summary()["IC mean"].notna().all() and result.ic_analysis.ic.index[-1] == pd.Timestamp(
            "2024-04-30")
        assert main(["analyze", "--store", str(own_market_store), "--factor", factor, "--period", "1,5", "--out",
                     str(tmp_path / "r.html")]) == 0
        assert "IC mean" in capsys.readouterr().out
        assert main(["analyze", "--store", str(own_market_store), "--factor", factor, "--neutralization",
                     "industry", "--out", str(tmp_path / "n.html")]) == 2
        err = capsys.readouterr().err.strip().splitlines()
        assert "industry_citics table is empty" in err[-1] and "industry_citics.csv" in err[-1]
    finally:
        vantix.init(demo_store)


# ---- the store's first and last dates ------------------------------------------------------------------------


@pytest.mark.parametrize("start, end", [("2017-01-03", "2017-06-30"), ("2018-06-01", "2018-12-31")])
def test_windows_on_the_stores_first_and_last_dates(demo_store, start, end):
    calendar = vantix.get_trading_dates("2000-01-01", "2030-12-31")
    assert (calendar[0], calendar[-1]) == (pd.Timestamp("2017-01-03"), pd.Timestamp("2018-12-31"))
    result = factor_analysis(_reversal(), [1, 5], start_date=start, end_date=end)
    ic = result.ic_analysis.ic
    assert ic.index[-1] == pd.Timestamp(end) and result.summary()["IC mean"].notna().all()
    if end == "2018-12-31":
        # The last p dates have no p-day forward return: beyond the store, as beyond any panel.
        assert ic["P_5"].iloc[-5:].isna().all() and ic["P_5"].iloc[-6:-5].notna().all()
        assert ic["P_1"].iloc[-1:].isna().all() and ic["P_1"].iloc[-2:-1].notna().all()


def test_panel_ending_on_the_last_date_and_repeated_labels(demo_store):
    ids = list(vantix.all_instruments("CS")["order_book_id"][:30])
    panel = execute_factor(_reversal(), ids, "2018-09-03", "2018-12-31")
    ic = factor_analysis(panel, [1, 5]).ic_analysis.ic
    assert ic.index[-1] == pd.Timestamp("2018-12-31") and ic["P_1"].iloc[-2:-1].notna().all()
    for bad, message in ((pd.concat([panel.iloc[:3], panel.iloc[2:]]), "f: repeated date(s) 2018-09-05"),
                         (panel.iloc[:, [0, 1, 0, 2]], f"f: repeated order_book_id(s) {ids[0]}")):
        with pytest.raises(ValueError) as info:
            factor_analysis(bad, 1)
        assert str(info.value) == message


def test_edge_returns_match_those_inside_the_store(demo_store):
    ids = list(vantix.all_instruments("CS")["order_book_id"][:30])
    factor = execute_factor(_reversal(), ids, "2018-10-01", "2018-12-31")
    engine = FactorAnalysisEngine()
    engine.append(("ic", ICAnalysis()))
    at_edge = engine.analysis(factor, "daily", periods=[1, 5])["ic"].ic
    inside = engine.analysis(factor.loc[:"2018-12-17"], "daily", periods=[1, 5])["ic"].ic
    pd.testing.assert_frame_equal(at_edge.loc[:"2018-12-17"], inside, check_freq=False)
    # A factor on the store's first date has no return before it: its own return is missing, later ones not.
    first = execute_factor(Factor("close"), ids, "2017-01-03", "2017-02-28")
    returns = FactorAnalysisEngine._daily_returns(first, [1])
    assert returns.index[0] == pd.Timestamp("2017-01-03") and returns.iloc[0].isna().all()
    assert returns.iloc[1].notna().any()


# ---- universes and the benchmark -----------------------------------------------------------------------------


def test_a_list_of_ids_is_a_fixed_pool(demo_store):
    stocks = list(vantix.all_instruments("CS")["order_book_id"])
    pool = stocks[5:25]
    # The same as analysing a panel of the pool's columns alone, on the notebook path and the package path.
    result = factor_analysis(_reversal(), 1, universe=pool, **_WINDOW)
    panel = execute_factor(_reversal(), pool, "2017-02-28", "2017-06-30")
    listed = [c for c in pool if c in result.quantile_analysis.quantile_detail.index.get_level_values(-1)] or pool
    alone = factor_analysis(panel[[c for c in panel.columns if c in listed]], 1)
    pd.testing.assert_frame_equal(result.ic_analysis.ic, alone.ic_analysis.ic)
    every = execute_factor(_reversal(), stocks, "2017-02-28", "2017-06-30")
    pd.testing.assert_frame_equal(analyse(every, AnalysisDataSource(), 1, universe=pool).ic_analysis.ic,
                                  analyse(every[pool], AnalysisDataSource(), 1).ic_analysis.ic)


@pytest.mark.parametrize("universe, message", [
    (["000030.XSHE", "NOPE.XSHE", "ALSO.XSHG"], "universe: unknown order_book_id(s) NOPE.XSHE, ALSO.XSHG"),
    ("NOPE.XSHG", "universe: unknown order_book_id NOPE.XSHG"),
    ("000030.XSHE", "universe: 000030.XSHE is not an index"),
    ([], "universe: expect None, an index order_book_id"),
])
def test_unknown_universes_are_named(demo_store, universe, message):
    with pytest.raises(ValueError) as info:
        factor_analysis(_reversal(), 1, universe=universe, **_WINDOW)
    assert str(info.value).startswith(message)


def test_running_without_a_benchmark(demo_store):
    with pytest.raises(ValueError, match="^Benchmark required!$"):
        factor_analysis(_reversal(), 1, benchmark=None, **_WINDOW)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = factor_analysis(_reversal(), 1, benchmark=False, **_WINDOW)
        panel = execute_factor(_reversal(), ["000030.XSHE", "000081.XSHE", "000141.XSHE"], "2017-02-28",
                               "2017-06-30")
        package = analyse(panel, AnalysisDataSource(), 1, benchmark=None)
    for res in (result, package):
        assert res.quantile_analysis.benchmark_return is None and res.summary()["IC mean"].notna().all()


# ---- dates with a time of day or a time zone -----------------------------------------------------------------


def _stamped(panel, how):
    if how == "close":
        return panel.set_axis(panel.index + pd.Timedelta(hours=15), axis=0)
    if how == "shanghai":
        return panel.set_axis(panel.index.tz_localize("Asia/Shanghai"), axis=0)
    return panel.set_axis(panel.index.tz_localize("Asia/Shanghai").tz_convert("UTC"), axis=0)  # 16:00 the day before


@pytest.mark.parametrize("how", ["close", "shanghai", "utc"])
def test_stamped_dates_are_read_as_trading_days(demo_store, how):
    ids = list(vantix.all_instruments("CS")["order_book_id"][:20])
    factor = execute_factor(_reversal(), ids, "2017-03-01", "2017-06-30")
    engine = FactorAnalysisEngine()
    engine.append(("ic", ICAnalysis()))
    want = engine.analysis(factor, "daily", periods=[1, 5])["ic"].ic
    pd.testing.assert_frame_equal(engine.analysis(_stamped(factor, how), "daily", periods=[1, 5])["ic"].ic, want)
    returns = FactorAnalysisEngine._daily_returns(factor, [5])
    got = engine.analysis(factor, _stamped(returns, how), periods=[1, 5])["ic"].ic
    pd.testing.assert_frame_equal(got, want)
    leaf = UserDefinedLeafFactor("close", lambda ids, start, end: _stamped(
        execute_factor(Factor("close"), ids, start, end), how))
    pd.testing.assert_frame_equal(execute_factor(leaf, ids, "2017-03-01", "2017-06-30"),
                                  execute_factor(Factor("close"), ids, "2017-03-01", "2017-06-30"))


def test_intraday_times_are_not_dates(demo_store):
    ids = list(vantix.all_instruments("CS")["order_book_id"][:20])
    factor = execute_factor(Factor("close"), ids, "2017-03-01", "2017-03-31")
    # Different times on different rows are bars, not days: nothing to match the daily returns.
    bars = factor.set_axis(factor.index + pd.to_timedelta(np.arange(len(factor)) % 2 * 30 + 600, unit="m"), axis=0)
    engine = FactorAnalysisEngine()
    engine.append(("ic", ICAnalysis()))
    returns = FactorAnalysisEngine._daily_returns(factor, [1])
    with pytest.raises(ValueError, match="^factor and returns share no date$"):
        engine.analysis(bars, returns, periods=[1])


def test_instruments_without_prices(bare_store):
    engine = FactorAnalysisEngine()
    engine.append(("ic", ICAnalysis()))
    factor = pd.DataFrame(1.0, index=pd.DatetimeIndex(["2017-03-01", "2017-03-02"]), columns=["000300.XSHG"])
    with pytest.raises(ValueError, match="^factor and returns share no instrument: the store has no prices"):
        engine.analysis(factor, "daily", periods=[1])
