"""Quantile-group returns, turnover, benchmark series and the factor-weighted long-short portfolio."""

import re
import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import vantix
from tessel import _core
from tessel._panel import threads
from tessel.analysis.analysis_result import QuantileReturnAnalysisResult
from tessel.analysis.evalcore import FactorReturnAnalysis, QuantileReturnAnalysis
from tests.panels import layouts, random_panel
from tests.portfolio_reference import factor_return_reference, quantile_reference
from tests.widths import same_at_every_width

RESULT_FIELDS = QuantileReturnAnalysisResult._tables


def _returns_for(factor, seed, nan=0.0, extra_dates=3):
    """Daily returns over the factor's dates and a few more, with one extra instrument and shuffled columns."""
    rows, cols = factor.shape
    r = random_panel(rows + extra_dates, cols + 1, seed=seed, nan=nan, ties=False, awkward_rows=False) / 300
    r.columns = list(factor.columns) + ["999999.XSHE"]
    return r.iloc[:, ::-1]


def _equal_and_empty_rows(factor):
    factor = factor.copy()
    factor.iloc[4] = 2.5  # all values equal: no weights, everyone in rank order
    factor.iloc[7] = np.nan  # no factor at all: no labels on the next row
    return factor


# name, factor panel, returns NaN share, quantile
SCENARIOS = [
    ("nan_ties", lambda: random_panel(36, 23, seed=1, nan=0.15), 0.0, 5),
    ("suspensions", lambda: random_panel(36, 23, seed=2, nan=0.1), 0.3, 5),
    ("few_names", lambda: random_panel(30, 3, seed=3, nan=0.0), 0.1, 5),
    # Most instruments with a whole run of prices, some without: the group means take both kinds of member.
    ("rare_suspensions", lambda: random_panel(36, 23, seed=4, nan=0.05), 0.01, 5),
    ("infinities", lambda: random_panel(28, 17, seed=4, inf=6), 0.1, 3),
    ("ten_groups", lambda: random_panel(32, 41, seed=5), 0.05, 10),
    ("one_group", lambda: random_panel(20, 9, seed=6), 0.05, 1),
    ("equal_and_empty_rows", lambda: _equal_and_empty_rows(random_panel(25, 11, seed=7)), 0.1, 4),
]


def _assert_tables_equal(ours, ref):
    for key in RESULT_FIELDS:
        a, b = getattr(ours, key), ref.get(key)  # the tradable-only tables are None by default
        if b is None:
            assert a is None, key
        elif isinstance(b, pd.DataFrame):
            pd.testing.assert_frame_equal(a, b, rtol=1e-9, atol=1e-12, obj=key)
        else:
            pd.testing.assert_series_equal(a, b, rtol=1e-9, atol=1e-12, obj=key)


@pytest.mark.parametrize("ascending", [True, False], ids=["asc", "desc"])
@pytest.mark.parametrize("name, make_factor, returns_nan, quantile", SCENARIOS, ids=[s[0] for s in SCENARIOS])
def test_quantile_analysis_matches_plain_pandas(name, make_factor, returns_nan, quantile, ascending):
    factor = make_factor()
    returns = _returns_for(factor, seed=len(name), nan=returns_nan)
    before = factor.copy(), returns.copy()
    result = QuantileReturnAnalysis(quantile=quantile).analysis(factor, returns, [1, 3, 5], ascending=ascending)
    _assert_tables_equal(result, quantile_reference(factor, returns, [1, 3, 5], quantile, ascending))
    assert result.quantile_detail.dtypes.eq(object).all()
    pd.testing.assert_frame_equal(factor, before[0])
    pd.testing.assert_frame_equal(returns, before[1])


@pytest.mark.parametrize("name, make_factor, returns_nan, quantile", SCENARIOS, ids=[s[0] for s in SCENARIOS])
def test_every_memory_layout_gives_the_same_bits(name, make_factor, returns_nan, quantile):
    # The frames' layout decides only how the kernels read them: row-major, column-major (pandas' own) and
    # strided panels give the tables above bit for bit.
    factor = make_factor()
    returns = _returns_for(factor, seed=len(name), nan=returns_nan)

    def tables(f, r):
        q = QuantileReturnAnalysis(quantile=quantile).analysis(f, r, [1, 3], ascending=False)
        out = {key: getattr(q, key) for key in RESULT_FIELDS if key != "quantile_detail"}
        out["factor_returns"] = FactorReturnAnalysis().analysis(f, r, [1, 3], ascending=False).factor_returns
        return out

    expected = tables(factor, returns)
    for held_name, held in layouts(factor).items():
        for key, table in tables(held, layouts(returns)[held_name]).items():
            if expected[key] is None:
                assert table is None, (held_name, key)
            else:
                assert table.to_numpy().tobytes() == expected[key].to_numpy().tobytes(), (held_name, key)


@pytest.mark.parametrize("name, make_factor, returns_nan, quantile", SCENARIOS, ids=[s[0] for s in SCENARIOS])
def test_ends_only_measures_the_first_and_last_group_as_among_all(name, make_factor, returns_nan, quantile):
    # A batch keeping the summary measures the first and the last group only: theirs bit for bit as in the full
    # run (and so the top minus bottom), the groups between them NaN.
    factor = make_factor()
    returns = _returns_for(factor, seed=len(name), nan=returns_nan)
    full = QuantileReturnAnalysis(quantile=quantile).analysis(factor, returns, [1, 3, 5], ascending=False)
    step = QuantileReturnAnalysis(quantile=quantile)
    step.middle_groups = False
    ends = step.analysis(factor, returns, [1, 3, 5], ascending=False)
    tags = sorted(set(full.quantile_returns.index.get_level_values("tag")), key=lambda t: int(t[1:]))
    middle = tags[1:-1]
    for key in ("quantile_returns", "quantile_turnover", "quantile_annualized_returns",
                "quantile_rebalance_turnover"):
        a, b = getattr(ends, key), getattr(full, key)
        at = a.index.get_level_values("tag")
        kept = ~at.isin(middle)
        assert a.to_numpy()[kept].tobytes() == b.to_numpy()[kept].tobytes(), key
        assert np.isnan(a.to_numpy()[~kept]).all(), key
    assert ends.top_minus_bottom_returns.to_numpy().tobytes() == full.top_minus_bottom_returns.to_numpy().tobytes()
    codes = _core.quantile_group_codes(np.ascontiguousarray(factor.to_numpy()), quantile, True)
    cum = np.ascontiguousarray(np.cumprod(1 + np.nan_to_num(returns.to_numpy()[: len(factor), : factor.shape[1]]), axis=0))
    for one, all_ in zip(_core.quantile_period_returns(codes, cum, quantile, 3, ends_only=True),
                         _core.quantile_period_returns(codes, cum, quantile, 3)):
        assert one[[0, -1]].tobytes() == all_[[0, -1]].tobytes() and np.isnan(one[1:-1]).all()

def test_quantile_detail_is_made_on_first_read_and_kept():
    # The label of every cell: built when a caller reads it, the same table whenever, and in a pickle.
    import pickle

    factor = random_panel(12, 7, seed=5)
    returns = _returns_for(factor, seed=6)
    result = QuantileReturnAnalysis(quantile=3).analysis(factor, returns, [1, 2], ascending=False)
    assert "quantile_detail" not in vars(result)
    assert "quantile_detail: 12x7" in repr(result) and "quantile_detail" not in vars(result)
    detail = result.quantile_detail
    assert result.quantile_detail is detail and detail.shape == (12, 7) and detail.dtypes.eq(object).all()
    assert detail.iloc[0].isna().all() and set(detail.iloc[1:].stack().dropna()) == {"q1", "q2", "q3"}
    fresh = QuantileReturnAnalysis(quantile=3).analysis(factor, returns, [1, 2], ascending=False)
    pd.testing.assert_frame_equal(pickle.loads(pickle.dumps(fresh)).quantile_detail, detail)
    with pytest.raises(AttributeError):
        result.no_such_table


@pytest.mark.parametrize("ascending", [True, False], ids=["asc", "desc"])
@pytest.mark.parametrize("name, make_factor, returns_nan, quantile", SCENARIOS, ids=[s[0] for s in SCENARIOS])
def test_factor_return_analysis_matches_plain_pandas(name, make_factor, returns_nan, quantile, ascending):
    factor = make_factor()
    returns = _returns_for(factor, seed=len(name) + 50, nan=returns_nan)
    periods = [1, 3, 5, len(factor) + 4]  # the last never rebalances: it adds zeros to no one
    result = FactorReturnAnalysis().analysis(factor, returns, periods, ascending=ascending)
    expected = factor_return_reference(factor, returns, periods, ascending)
    pd.testing.assert_frame_equal(result.factor_returns, expected, rtol=1e-9, atol=1e-12)
    assert (result.factor_returns.iloc[0] == 0).all()


def test_labels_worked_examples_and_layout():
    # Five groups: 10 names fill them in pairs, 3 names take q1/q3/q5, 2 names q1/q5, one name q1.
    n_names = [10, 3, 2, 1]
    values = np.full((len(n_names) + 1, 10), np.nan)
    for row, n in enumerate(n_names):
        values[row, :n] = np.arange(n, 0, -1)  # descending values, so ascending ranks run right to left
    dates = pd.bdate_range("2020-01-01", periods=len(values), name="datetime")
    factor = pd.DataFrame(values, index=dates, columns=[f"{i:06d}.XSHE" for i in range(10)])
    returns = pd.DataFrame(0.0, index=dates, columns=factor.columns)
    result = QuantileReturnAnalysis().analysis(factor, returns, [1], ascending=False)
    detail = result.quantile_detail
    assert detail.iloc[0].isna().all()
    expected = [
        ["q1", "q1", "q2", "q2", "q3", "q3", "q4", "q4", "q5", "q5"],
        ["q1", "q3", "q5"],
        ["q1", "q5"],
        ["q1"],
    ]
    for row, labels in enumerate(expected, start=1):
        assert list(detail.iloc[row, : len(labels)]) == labels
        assert detail.iloc[row, len(labels):].isna().all()
    # q = 3 with 7 names: ranks 1-3, 4-5, 6-7.
    seven = factor.iloc[:2, :7].copy()
    seven.iloc[0] = np.arange(7.0)
    detail = QuantileReturnAnalysis(quantile=3).analysis(seven, returns, [1], ascending=True).quantile_detail
    assert list(detail.iloc[1]) == ["q1"] * 3 + ["q2"] * 2 + ["q3"] * 2

    assert list(result.quantile_returns.index.names) == ["tag", "datetime"]
    assert list(result.quantile_returns.index.get_level_values("tag").unique()) == ["q1", "q2", "q3", "q4", "q5"]
    assert list(result.quantile_returns.columns) == ["P_1"]


def test_annualising_uses_the_real_exponent():
    # One name earning 0.1% a day for 300 dates: a year-plus of steady gains must not annualise to 0.
    dates = pd.bdate_range("2019-01-01", periods=300, name="datetime")
    factor = pd.DataFrame(1.0, index=dates, columns=["000001.XSHE"])
    returns = pd.DataFrame(0.001, index=dates, columns=factor.columns)
    index = SimpleNamespace(type="INDX")
    bench = pd.DataFrame({"close": 100.0 * 1.0005 ** np.arange(300)},
                         index=pd.MultiIndex.from_product([["000300.XSHG"], dates], names=["order_book_id", "date"]))
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(vantix, "instruments", lambda oid: index)
        mp.setattr(vantix, "get_price", lambda *a, **k: bench)
        result = QuantileReturnAnalysis(quantile=1, benchmark="000300.XSHG").analysis(factor, returns, [1])
    total = 1.001 ** 299
    assert result.quantile_annualized_returns.loc["q1", "P_1"] == pytest.approx(total ** (252 / 300) - 1, rel=1e-12)
    excess = (1.0005 ** 299) ** (252 / 300) - 1  # 0.1% minus the benchmark's 0.05% each day
    assert result.quantile_excess_annulized_returns.loc["q1", "P_1"] == pytest.approx(excess, rel=1e-9)
    summary = result.summary()
    assert summary.loc[("annual return", "q1"), "P_1"] == pytest.approx(total ** (252 / 300) - 1, rel=1e-12)
    assert summary.loc[("excess annual return", "q1"), "P_1"] == pytest.approx(excess, rel=1e-9)
    assert summary.loc[("annual return", "top minus bottom"), "P_1"] == 0.0
    assert summary.loc[("turnover per rebalance", "q1"), "P_1"] == 0.0
    assert summary.loc[("mean turnover per date", "q1"), "P_1"] == 0.0


@pytest.mark.parametrize("period, expected", [(1, 1.0), (2, 0.0), (3, 1.0)])
def test_turnover_per_rebalance_by_hand(period, expected):
    # Two names whose order flips every date: a schedule that rebalances every odd number of dates swaps its
    # groups' members each time (turnover 1), an even one keeps them (0). The per-date table spreads the same
    # swaps over the held dates and the first rebalances, so its mean is smaller.
    dates = pd.bdate_range("2020-01-01", periods=40, name="datetime")
    flip = np.arange(40) % 2
    factor = pd.DataFrame({"A": flip, "B": 1 - flip}, index=dates, dtype=float)
    returns = pd.DataFrame(0.0, index=dates, columns=factor.columns)
    result = QuantileReturnAnalysis(quantile=2).analysis(factor, returns, [period])
    per_rebalance = result.quantile_rebalance_turnover
    assert list(per_rebalance.index) == ["q1", "q2"] and list(per_rebalance.columns) == [f"P_{period}"]
    assert (per_rebalance == expected).all().all()
    summary = result.summary()
    assert (summary.loc["turnover per rebalance"].to_numpy() == expected).all()
    per_date = summary.loc["mean turnover per date"].to_numpy()
    assert (per_date == result.quantile_turnover.groupby(level="tag").mean().to_numpy()).all()
    if expected:
        assert (per_date < expected).all()


def test_period_check():
    factor = random_panel(25, 6, seed=11)
    returns = _returns_for(factor, seed=12)
    with pytest.warns(UserWarning, match=r"^Invalid periods found: \[30, 25\], will ignore\.$"):
        result = QuantileReturnAnalysis().analysis(factor, returns, [3, 30, 25])
    assert list(result.quantile_returns.columns) == ["P_3"]
    with pytest.raises(ValueError, match=r"^Invalid periods, must be less than 25$"):
        QuantileReturnAnalysis().analysis(factor, returns, [30])


@pytest.mark.parametrize("bad", [0, -2, 2.5, "5"])
def test_bad_period_and_quantile_are_refused(bad):
    factor = random_panel(10, 4, seed=13)
    returns = _returns_for(factor, seed=14)
    for analyser in (QuantileReturnAnalysis(), FactorReturnAnalysis()):
        with pytest.raises(ValueError, match=re.escape("Invalid period: {!r}".format(bad))):
            analyser.analysis(factor, returns, [1, bad])
    with pytest.raises(ValueError, match="Invalid quantile"):
        QuantileReturnAnalysis(quantile=bad)


@pytest.mark.parametrize(
    "record, accepted",
    [(SimpleNamespace(type="INDX"), True), (SimpleNamespace(type="CS"), False), (None, False)],
    ids=["index", "stock", "unknown"],
)
def test_benchmark_check(monkeypatch, record, accepted):
    monkeypatch.setattr(vantix, "instruments", lambda oid: record)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        step = QuantileReturnAnalysis(benchmark="000001.XSHE")
    assert step.benchmark == ("000001.XSHE" if accepted else None)
    messages = [str(w.message) for w in caught]
    assert messages == ([] if accepted else ["Invalid benchmark: 000001.XSHE is not INDX order_book_id."])


@pytest.mark.parametrize(
    "stamps, freq, field",
    [
        (pd.bdate_range("2020-01-01", periods=5), "1d", "close"),
        (pd.date_range("2020-01-02 09:31", periods=5, freq="min"), "1m", "close"),
        (pd.date_range("2020-01-02 09:31:03", periods=5, freq="3s"), "tick", "last"),
    ],
    ids=["daily", "minute", "tick"],
)
def test_benchmark_series_call_form_and_missing_price(monkeypatch, stamps, freq, field):
    calls = []
    # The price of the third stamp is missing: return 0 there, the whole move on the fourth.
    prices = pd.DataFrame({field: [10.0, 11.0, 12.1, 12.1 * 1.05]},
                          index=pd.MultiIndex.from_product([["000300.XSHG"], stamps[[0, 1, 3, 4]]],
                                                           names=["order_book_id", "datetime"]))

    def get_price(*args, **kwargs):
        calls.append((args, kwargs))
        return prices

    monkeypatch.setattr(vantix, "get_price", get_price)
    step = QuantileReturnAnalysis()
    assert step._load_benchmark_series(stamps) is None and calls == []
    step.benchmark = "000300.XSHG"
    series = step._load_benchmark_series(stamps)
    assert calls == [(("000300.XSHG",), dict(start_date=stamps[0].date(), end_date=stamps[-1].date(),
                                              frequency=freq, fields=[field], expect_df=True))]
    assert series.name == "000300.XSHG"
    assert series.index.equals(stamps)
    np.testing.assert_allclose(series.to_numpy(), [0.0, 0.1, 0.0, 0.1, 0.05], rtol=1e-12)


def test_benchmark_without_prices_warns_and_analysis_goes_on(monkeypatch):
    factor = random_panel(12, 5, seed=15)
    returns = _returns_for(factor, seed=16)
    monkeypatch.setattr(vantix, "instruments", lambda oid: SimpleNamespace(type="INDX"))
    monkeypatch.setattr(vantix, "get_price", lambda *a, **k: None)
    step = QuantileReturnAnalysis(benchmark="000905.XSHG")
    with pytest.warns(UserWarning) as caught:
        result = step.analysis(factor, returns, [2])
    message = str(caught[0].message)
    assert "[000905.XSHG]" in message and str(factor.index[0]) in message and str(factor.index[-1]) in message
    assert result.benchmark_return is None and result.quantile_excess_annulized_returns is None
    assert result.quantile_annualized_returns is not None


def test_benchmark_figures_match_plain_pandas(monkeypatch):
    factor = random_panel(40, 15, seed=17)
    returns = _returns_for(factor, seed=18, nan=0.05)
    rng = np.random.default_rng(19)
    close = pd.Series(3000 * np.cumprod(1 + rng.normal(0, 0.01, len(factor))), index=factor.index)
    close = close.drop(factor.index[[5, 6]])
    prices = close.to_frame("close").set_index(
        pd.MultiIndex.from_product([["000300.XSHG"], close.index], names=["order_book_id", "datetime"]))
    monkeypatch.setattr(vantix, "instruments", lambda oid: SimpleNamespace(type="INDX"))
    monkeypatch.setattr(vantix, "get_price", lambda *a, **k: prices)
    result = QuantileReturnAnalysis(benchmark="000300.XSHG").analysis(factor, returns, [1, 4], ascending=False)
    daily = close.reindex(factor.index).ffill().pct_change().fillna(0).rename("000300.XSHG")
    _assert_tables_equal(result, quantile_reference(factor, returns, [1, 4], 5, False, benchmark_daily=daily))
    assert result.summary().loc["excess annual return"].shape == (5, 2)


@pytest.mark.parametrize(
    "members, expected",
    [
        ({"d1": ["A", "B"]}, [0.0]),
        ({"d1": ["A", "B"], "d2": ["B", "C"]}, [0.0, 0.5]),
        ({"d1": ["A"], "d2": ["A", "B", "C"]}, [0.0, 2 / 3]),
        ({"d1": ["A", "B"], "d3": ["A", "B"], "d4": ["C"]}, [0.0, 0.0, 1.0]),
    ],
    ids=["one_date", "one_joins_one_leaves", "two_join", "all_new"],
)
def test_calc_turnover(members, expected):
    dates = {"d1": "2020-01-02", "d2": "2020-01-03", "d3": "2020-01-06", "d4": "2020-01-07"}
    pairs = [(pd.Timestamp(dates[d]), oid) for d, ids in reversed(members.items()) for oid in ids]
    x = pd.Series("q1", index=pd.MultiIndex.from_tuples(pairs, names=["datetime", "order_book_id"]), name="lv1")
    turnover = QuantileReturnAnalysis._calc_turnover(x)
    assert list(turnover.index) == sorted(pd.Timestamp(dates[d]) for d in members)
    np.testing.assert_allclose(turnover.to_numpy(), expected)


def test_same_bits_for_any_thread_count():
    factor = random_panel(60, 700, seed=21, nan=0.1)
    returns = _returns_for(factor, seed=22, nan=0.05)
    results = []
    for n in (1, 2):
        with threads(n):
            q = QuantileReturnAnalysis().analysis(factor, returns, [1, 5])
            f = FactorReturnAnalysis().analysis(factor, returns, [1, 5])
        results.append((q.quantile_returns, q.quantile_turnover, f.factor_returns))
    for a, b in zip(*results):
        assert np.array_equal(a.to_numpy(), b.to_numpy(), equal_nan=True)


# The kernels' results on awkward panels (NaN, infinities, zero and huge prices, rows wider than one column chunk
# of the factor-return walk, periods whose schedules come in runs of four and not), as bytes: run once per
# vector width in a fresh process (the width is fixed per process).
_WIDTH_PROBE = """
import sys
import numpy as np
from tessel import _core
rng = np.random.default_rng(3)
out = []
for rows, cols in ((70, 1100), (30, 9), (25, 515)):
    x = rng.standard_normal((rows, cols))
    x[rng.random(x.shape) < 0.1] = np.nan
    x[rng.random(x.shape) < 0.02] = 1e200
    x[:, :3] = np.round(x[:, :3])
    r = rng.standard_normal((rows, cols)) * 0.02
    cum = np.cumprod(1 + r, axis=0)
    cum[rng.random(x.shape) < 0.05] = np.nan
    cum[rng.random(x.shape) < 0.01] = 0.0
    cum[rng.random(x.shape) < 0.01] = np.inf
    flags = rng.integers(0, 4, x.shape).astype(np.uint8) * (rng.random(x.shape) < 0.2)
    periods = np.array([1, 5, 20, 3, 7], dtype=np.int64)
    codes = _core.quantile_group_codes(x, 5, True)
    for threads in (1, 2):
        _core.set_num_threads(threads)
        out += [_core.factor_period_returns(x, cum, periods, asc) for asc in (True, False)]
        out += list(_core.tradable_factor_period_returns(x, cum, flags.astype(np.uint8), periods, True))
        out += list(_core.quantile_period_returns(codes, cum, 5, periods))
        out += list(_core.quantile_period_returns(_core.quantile_group_codes(x, 20, False), cum, 20, periods))
sys.stdout.write("".join(np.ascontiguousarray(a).tobytes().hex() for a in out))
"""


def test_every_vector_width_gives_the_same_bits():
    # The portfolio kernels run a version compiled for the widest vectors the CPU has; TESSEL_VECTOR_WIDTH caps
    # it. Every version adds the same numbers in the same order: the same bits as the plain one.
    assert same_at_every_width(_WIDTH_PROBE)


# A first-period loss (the drawdown counts from the starting wealth 1), then a repeated 4-period pattern.
HAND_RETURNS = [-0.1] + [0.1, -0.05, 0.02, 0.0] * 5


@pytest.mark.parametrize("freq, ppy", [("B", 252), ("W-FRI", 52), ("ME", 12)], ids=["daily", "weekly", "monthly"])
def test_factor_return_summary_by_hand(freq, ppy):
    import statistics

    from tessel.analysis.analysis_result import FactorReturnAnalysisResult

    dates = pd.date_range("2015-01-01", periods=len(HAND_RETURNS), freq=freq, name="datetime")
    wealth = np.cumprod([1 + r for r in HAND_RETURNS])
    cumulative = pd.DataFrame({"P_1": wealth - 1, "P_5": wealth - 1}, index=dates)
    summary = FactorReturnAnalysisResult(factor_returns=cumulative, name="fr").summary()
    assert list(summary.index) == ["annual return", "annual volatility", "sharpe ratio", "max drawdown"]
    mean, std, n = statistics.mean(HAND_RETURNS), statistics.stdev(HAND_RETURNS), len(HAND_RETURNS)
    total = 0.9 * (1.1 * 0.95 * 1.02) ** 5
    expected = {"annual return": total ** (ppy / n) - 1, "annual volatility": std * ppy ** 0.5,
                "sharpe ratio": mean / std * ppy ** 0.5, "max drawdown": -0.1}
    for name, value in expected.items():
        assert summary.loc[name, "P_1"] == pytest.approx(value, rel=1e-12), name
    # Too few dates: NaN with the reason, not a number.
    short = FactorReturnAnalysisResult(factor_returns=cumulative.iloc[:19], name="fr").summary()
    assert short.isna().all().all()
    assert "19 dates" in short.attrs["notes"][0]


def test_engine_runs_both_steps_on_daily_returns(demo_store):
    from tessel.analysis import FactorAnalysisEngine

    dates = vantix.get_trading_dates("2017-03-01", "2017-06-30")
    ids = sorted(vantix.all_instruments(type="CS")["order_book_id"])[:40]
    close = vantix.get_price(ids, start_date=dates[0], end_date=dates[-1], fields="close", adjust_type="post",
                             expect_df=True)["close"].unstack(0)
    factor = -close.pct_change(5, fill_method=None).reindex(dates)
    engine = FactorAnalysisEngine()
    engine.append(("quantile", QuantileReturnAnalysis(quantile=5, benchmark="000300.XSHG")))
    engine.append(("factor_return", FactorReturnAnalysis()))
    out = engine.analysis(factor, "daily", periods=[1, 5])
    quantile, factor_return = out["quantile"], out["factor_return"]
    assert quantile.name == "quantile" and factor_return.name == "factor_return"
    assert list(quantile.top_minus_bottom_returns.columns) == ["P_1", "P_5"]
    assert quantile.benchmark_return is not None and quantile.benchmark_return.index.equals(factor.index)
    assert np.isfinite(factor_return.factor_returns.to_numpy()).all()
    assert np.isfinite(quantile.quantile_returns.to_numpy()).all()


def test_suspension_on_a_rebalance_row_stays_inside_its_holding_block():
    # One name per group, period 2. A's return is missing on row 3, where schedule 1 rebalances: its value
    # since that rebalance is unknown on row 3 and 1.05 on row 4, so row 4's daily return is 5%, not the
    # ratio to a value measured from the previous rebalance. Schedule 2 has no base for A on row 4 (its
    # compounded value on row 3 is missing) and adds nothing there or on row 5.
    dates = pd.bdate_range("2020-01-01", periods=6, name="datetime")
    factor = pd.DataFrame({"A": 1.0, "B": 2.0}, index=dates)
    returns = pd.DataFrame({"A": [0.0, 0.01, 0.02, np.nan, 0.05, 0.01], "B": 0.0}, index=dates)
    result = QuantileReturnAnalysis(quantile=2).analysis(factor, returns, [2])
    wealth = result.quantile_returns.loc["q1", "P_2"] + 1
    daily = (wealth / wealth.shift(1) - 1).fillna(wealth.iloc[0] - 1)
    np.testing.assert_allclose(daily.to_numpy(), [0.0, 0.01, 0.02, 0.0, 0.05, 0.01], rtol=1e-12, atol=1e-15)
    assert (result.quantile_returns.loc["q2", "P_2"] == 0).all()


@pytest.mark.parametrize("panel", [dict(nan=0.1), dict(nan=0.0, inf=5), dict(nan=0.6)], ids=["nan", "inf", "sparse"])
@pytest.mark.parametrize("ascending", [True, False], ids=["asc", "desc"])
def test_groups_cut_from_the_rank_ics_sorted_rows(panel, ascending):
    # A screen's rank IC sorts every date's factor once; the quantile groups cut from those rows are the groups of
    # the factor itself (ties, signed zeros, infinities, NaN, rows without a value, any group count).
    factor = np.ascontiguousarray(random_panel(41, 37, seed=7, **panel).to_numpy())
    factor[3, :5], factor[3, 5:9], factor[5] = -0.0, 0.0, np.nan
    returns = np.ascontiguousarray(random_panel(46, 37, seed=8, nan=0.05).to_numpy()) / 100
    packed, counts = _core.sort_forward_returns(returns, np.arange(41), np.array([1, 5]))
    ic, pairs, rows, sorted_counts = _core.ic_from_sorted_returns(factor, packed, counts, keep_sorted=True)
    alone = _core.ic_from_sorted_returns(factor, packed, counts)
    np.testing.assert_array_equal(ic, alone[0])
    np.testing.assert_array_equal(pairs, alone[1])
    np.testing.assert_array_equal(sorted_counts, (~np.isnan(factor)).sum(axis=1))
    for q in (1, 3, 5, 10):
        np.testing.assert_array_equal(_core.quantile_codes_from_sorted(rows, sorted_counts, q, ascending),
                                      _core.quantile_group_codes(factor, q, ascending))
