"""IC decay and industry IC: the lagged and pooled tables against the plain pandas computation."""

import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from tessel.analysis import ICAnalysis, evalcore
from tessel.analysis.evalcore import _get_ic_func


def _stacked(dates=10, instruments=8, seed=0, nan=0.15):
    rng = np.random.default_rng(seed)
    index = pd.MultiIndex.from_product(
        [pd.bdate_range("2021-03-01", periods=dates), ["{:06d}.XSHE".format(i) for i in range(instruments)]],
        names=["datetime", "order_book_id"],
    )
    n = len(index)
    table = pd.DataFrame(
        {
            "factor": np.round(rng.standard_normal(n), 1),  # ties
            "P_1": rng.standard_normal(n) * 0.02,
            "P_5": rng.standard_normal(n) * 0.05,
        },
        index=index,
    )
    table = table.mask(rng.random(table.shape) < nan)
    if nan:
        table.iloc[[3, 17], 0] = [np.inf, -np.inf]  # ranked as the extremes; a Pearson pair set with one is NaN
    return table


def _daily_ic(stacked, ic_func):
    fields = [c for c in stacked.columns if c.startswith("P_")]
    return stacked.groupby(level="datetime").apply(
        lambda g: pd.Series({f: ic_func(g[f].to_numpy(), g["factor"].to_numpy())[0] for f in fields})
    )


def pandas_decay(stacked, ic, max_decay, ic_func):
    fields = [c for c in stacked.columns if c.startswith("P_")]
    pieces = [ic.assign(decay=0).set_index("decay", append=True)]
    for d in range(1, max_decay):
        lagged = stacked[fields].unstack("order_book_id").shift(-d).stack("order_book_id")
        lagged["factor"] = stacked["factor"]
        lagged = lagged.dropna()
        table = _daily_ic(lagged, ic_func)
        table["decay"] = d
        pieces.append(table.set_index("decay", append=True))
    return pd.concat(pieces).sort_index()


def pandas_industry(stacked, industries, ic_func):
    fields = [c for c in stacked.columns if c.startswith("P_")]
    return stacked.groupby(industries).apply(
        lambda g: pd.Series({f: ic_func(g[f].to_numpy(), g["factor"].to_numpy())[0] for f in fields})
    )


@pytest.fixture(autouse=True)
def _quiet():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # scipy's constant-input warnings in the oracle
        yield


@pytest.mark.parametrize("rank_ic", [True, False])
@pytest.mark.parametrize("max_decay", [1, 3])
def test_decay_matches_pandas(rank_ic, max_decay):
    stacked = _stacked(seed=max_decay)
    ic_func = _get_ic_func(rank_ic)
    ic = _daily_ic(stacked, ic_func)
    ic.index.name = "datetime"
    analysis = ICAnalysis(rank_ic=rank_ic, max_decay=max_decay)
    ours = analysis._calc_ic_decay(stacked, ic)
    expected = pandas_decay(stacked, ic, max_decay, ic_func)
    pd.testing.assert_frame_equal(ours, expected, rtol=1e-10, check_names=True)
    assert sorted(set(ours.index.get_level_values("decay"))) == list(range(max_decay))


def test_decay_layout_and_sparse_dates():
    stacked = _stacked(dates=10, instruments=6, nan=0.0)
    dates = stacked.index.levels[0]
    # Date 4's returns: one instrument complete; date 6's: none. At lag 1 date 3 has one pair (a NaN row) and
    # date 5 no row; at lag 2 the same happens to dates 2 and 4.
    stacked.loc[(dates[4], stacked.index.levels[1][1:]), "P_1"] = np.nan
    stacked.loc[(dates[6], slice(None)), "P_5"] = np.nan
    ic = _daily_ic(stacked, _get_ic_func(True))
    table = ICAnalysis(max_decay=3)._calc_ic_decay(stacked, ic)
    assert list(table.index.names) == ["datetime", "decay"]
    assert list(table.columns) == ["P_1", "P_5"]
    counts = table.groupby(level="decay").size()
    assert counts.tolist() == [10, 8, 7]
    assert list(table.index[:4]) == [(dates[0], 0), (dates[0], 1), (dates[0], 2), (dates[1], 0)]
    assert table.loc[(dates[3], 1)].isna().all() and table.loc[(dates[2], 2)].isna().all()
    assert (dates[5], 1) not in table.index and (dates[4], 2) not in table.index
    assert (dates[9], 1) not in table.index and (dates[8], 2) not in table.index
    pd.testing.assert_frame_equal(table.xs(0, level="decay"), ic, check_freq=False)  # lag 0 is the ic table


@pytest.mark.parametrize("max_decay", [None, 0])
def test_decay_switched_off(max_decay):
    assert ICAnalysis(max_decay=max_decay)._calc_ic_decay(_stacked(), None) is None


@pytest.mark.parametrize("rank_ic", [True, False])
@pytest.mark.parametrize("kind", ["dict", "series"])
def test_industry_distribution_matches_pandas(rank_ic, kind):
    stacked = _stacked(dates=12, instruments=9, seed=5)
    ids = stacked.index.levels[1]
    # Two industries and instruments missing from the mapping ("Unknown"); one label for an absent id.
    mapping = {ids[0]: "银行", ids[1]: "银行", ids[2]: "电子", ids[3]: "电子", ids[4]: "电子", "999999.XSHG": "煤炭"}
    industry = mapping if kind == "dict" else pd.Series(mapping)
    analysis = ICAnalysis(rank_ic=rank_ic, industry_classification=industry)
    rows = analysis._get_industry_data(stacked)
    pd.testing.assert_index_equal(rows.index, stacked.index)
    assert set(rows) == {"银行", "电子", "Unknown"}
    ours = analysis._calc_ic_industry_distribute(stacked)
    expected = pandas_industry(stacked, rows.astype(str), _get_ic_func(rank_ic))  # plain labels to group by
    pd.testing.assert_frame_equal(ours, expected, rtol=1e-10)
    assert list(ours.index) == sorted(["银行", "电子", "Unknown"])


def test_industry_with_one_observation_has_no_ic():
    stacked = _stacked(dates=4, instruments=5, nan=0.0)
    ids = stacked.index.levels[1]
    stacked.loc[(stacked.index.levels[0][1:], ids[0]), "factor"] = np.nan
    ours = ICAnalysis(industry_classification={ids[0]: "A"})._calc_ic_industry_distribute(stacked)
    assert ours.loc["A"].isna().all() and ours.loc["Unknown"].notna().all()


def test_industry_switched_off_and_bad_type():
    assert ICAnalysis()._calc_ic_industry_distribute(_stacked()) is None
    analysis = ICAnalysis(industry_classification={"a": "b"})
    analysis.industry = 3
    with pytest.raises(RuntimeError, match=r"^Invalid industry type, expect str/dict/pd.Series, go <class 'int'> $"):
        analysis._calc_ic_industry_distribute(_stacked())


def test_analysis_reports_both_tables():
    rng = np.random.default_rng(3)
    index = pd.bdate_range("2021-01-04", periods=15, name="datetime")
    columns = pd.Index(["{:06d}.XSHE".format(i) for i in range(10)], name="order_book_id")
    returns = pd.DataFrame(rng.normal(0, 0.02, (15, 10)), index=index, columns=columns)
    factor = pd.DataFrame(rng.standard_normal((15, 10)), index=index, columns=columns)
    industry = pd.Series(["A", "B"] * 5, index=columns)
    result = ICAnalysis(max_decay=2, industry_classification=industry).analysis(factor, returns, (1, 5))
    assert list(result.ic_decay.columns) == ["P_1", "P_5"]
    assert result.ic_decay.xs(0, level="decay").equals(result.ic)
    assert list(result.ic_industry_distribute.index) == ["A", "B"]
    assert factor.index.name == "datetime" and result.ic_industry_distribute.notna().all().all()


def _plain_stacked(factor, returns, periods, ascending):
    """The stacked (date, instrument) table as plain pandas builds it: the signed factor, then the forward
    returns of each period, flattened date by date."""
    from tests.oracles_ic import _oracle_forward_returns

    table = _oracle_forward_returns(returns, factor.index, periods)
    data = {"factor": np.concatenate((-factor if ascending else factor).to_numpy())}
    data.update({field: np.concatenate(values.to_numpy()) for field, values in table.items()})
    index = pd.MultiIndex.from_product([factor.index, returns.columns], names=["datetime", "order_book_id"])
    return pd.DataFrame(data, index=index)


@pytest.mark.parametrize("rank_ic", [True, False])
@pytest.mark.parametrize("ascending", [True, False])
def test_analysis_breakdowns_equal_those_of_the_stacked_table(rank_ic, ascending):
    # analysis works on the panels and makes no stacked table; the methods given the table give the same
    # bits, and a subclass's own methods get that table, built for them.
    rng = np.random.default_rng(11)
    index = pd.bdate_range("2021-01-04", periods=30, name="datetime")
    columns = pd.Index(["{:06d}.XSHE".format(i) for i in range(12)], name="order_book_id")
    returns = pd.DataFrame(rng.normal(0, 0.02, (30, 12)), index=index, columns=columns)
    returns = returns.mask(rng.random(returns.shape) < 0.1)
    factor = pd.DataFrame(np.round(rng.standard_normal((30, 12)), 1), index=index, columns=columns)
    factor = factor.mask(rng.random(factor.shape) < 0.1)
    factor.iloc[4, 2], factor.iloc[9, 5] = np.inf, -np.inf
    industry = pd.Series(["A", "B", "C"] * 4, index=columns)
    analysis = ICAnalysis(rank_ic=rank_ic, max_decay=4, industry_classification=industry)
    result = analysis.analysis(factor, returns, (1, 3), ascending=ascending)

    # One IC path whatever the options: the decay's lag 0 is the IC of the plain step.
    plain = ICAnalysis(rank_ic=rank_ic).analysis(factor, returns, (1, 3), ascending=ascending)
    pd.testing.assert_frame_equal(result.ic, plain.ic, check_exact=True)
    pd.testing.assert_frame_equal(result.ic_p_value, plain.ic_p_value, check_exact=True)

    stacked = _plain_stacked(factor, returns, (1, 3), ascending)
    pd.testing.assert_frame_equal(result.ic_decay, analysis._calc_ic_decay(stacked, result.ic), check_exact=True)
    pd.testing.assert_frame_equal(
        result.ic_industry_distribute, analysis._calc_ic_industry_distribute(stacked), check_exact=True
    )

    seen = {}

    class Own(ICAnalysis):
        def _calc_ic_decay(self, factor_data, ic):
            seen["decay"] = factor_data
            return super()._calc_ic_decay(factor_data, ic)

        def _get_industry_data(self, factor_data):
            seen["industry"] = factor_data
            return super()._get_industry_data(factor_data)

    own = Own(rank_ic=rank_ic, max_decay=4, industry_classification=industry).analysis(
        factor, returns, (1, 3), ascending=ascending
    )
    pd.testing.assert_frame_equal(seen["decay"], stacked, check_exact=True, check_freq=False)
    assert seen["industry"] is seen["decay"]  # one table per call, built once
    pd.testing.assert_frame_equal(own.ic_decay, result.ic_decay, check_exact=True)
    pd.testing.assert_frame_equal(own.ic_industry_distribute, result.ic_industry_distribute, check_exact=True)


def test_full_pipeline_on_the_demo_store(demo_store):
    import vantix

    from tessel.analysis import FactorAnalysisEngine, Neutralization, Normalization, Winzorization

    ids = vantix.all_instruments(type="CS")["order_book_id"].tolist()
    days = vantix.get_trading_dates("2017-09-01", "2018-02-28")
    close = vantix.get_price(ids, start_date="2017-07-01", end_date=days[-1], fields="close", adjust_type="post",
                             expect_df=True)["close"].unstack(0)
    factor = -(close / close.shift(20) - 1).reindex(days)  # 20-day reversal
    engine = FactorAnalysisEngine()
    engine.append(("winzorize", Winzorization("mad")))
    engine.append(("normalize", Normalization()))
    engine.append(("neutralize", Neutralization(industry="sws", style_factors=["size", "beta"])))
    engine.append(("ic", ICAnalysis(max_decay=3, industry_classification="sws")))
    result = engine.analysis(factor, "daily", periods=[1, 5], keep_preprocess_result=True)
    assert list(result) == ["winzorize", "normalize", "neutralize", "ic"]
    ic = result["ic"]
    assert ic.ic_decay.groupby(level="decay").size().tolist()[0] == len(days)
    assert "Unknown" not in ic.ic_industry_distribute.index and len(ic.ic_industry_distribute) > 3
    # An industry of one stock is neutralised to a constant 0: no correlation there, a number elsewhere.
    assert ic.ic_industry_distribute.notna().all(axis=1).mean() > 0.5
    neutral = result["neutralize"]
    assert neutral.notna().to_numpy().mean() > 0.8
    np.testing.assert_allclose(neutral.sum(axis=1), 0, atol=1e-9)


def test_industry_ic_pooled_from_panels_with_more_labels_than_instruments(monkeypatch):
    # The IC kernel plans each date's cells per industry; labels beyond the instruments (a source naming more
    # industries than the panel holds) send the industry IC through the forward-return panels: same table.
    rng = np.random.default_rng(2)
    index = pd.bdate_range("2021-01-04", periods=20, name="datetime")
    columns = pd.Index(["{:06d}.XSHE".format(i) for i in range(6)], name="order_book_id")
    returns = pd.DataFrame(rng.normal(0, 0.02, (20, 6)), index=index, columns=columns)
    factor = pd.DataFrame(np.round(rng.standard_normal((20, 6)), 1), index=index, columns=columns)
    industry = pd.Series(["A", "B", "A", "B", "C", "C"], index=columns)
    analysis = ICAnalysis(max_decay=3, industry_classification=industry)
    expected = analysis.analysis(factor, returns, (1, 2), ascending=True)
    labels, codes = analysis._industry_code_panel(factor.index, columns)
    many = labels.append(pd.Index(["unused {}".format(i) for i in range(80)]))
    monkeypatch.setattr(ICAnalysis, "_industry_code_panel", lambda self, dates, ids: (many, codes))
    got = analysis.analysis(factor, returns, (1, 2), ascending=True)
    pd.testing.assert_frame_equal(got.ic_industry_distribute, expected.ic_industry_distribute, check_exact=True)
    pd.testing.assert_frame_equal(got.ic_decay, expected.ic_decay, check_exact=True)


def test_industry_ic_of_large_pooled_samples_matches_scipy():
    # Pooled samples of industries of a few hundred thousand cells sort on their whole float digest and order
    # the cells sharing one by their values: a block of factor values a float does not tell apart, ties, NaN and
    # infinities, against one scipy call per industry and period.
    from tests.oracles_ic import PERIODS, _oracle_forward_returns, _returns_like
    from tests.panels import random_panel

    panel = random_panel(400, 1400, seed=9, nan=0.05, inf=40)
    values = panel.to_numpy().copy()
    values[:, 7:400:3] = 1.0 + np.ldexp(np.arange(400 * 131).reshape(400, 131) % 977, -42)
    values[::3, 1201:1300] = 2.5  # one long tie group
    factor = pd.DataFrame(values, index=panel.index, columns=panel.columns)
    returns = _returns_like(factor)
    industry = pd.Series(np.where(np.arange(1400) < 900, "A", np.where(np.arange(1400) < 1200, "B", "C")),
                         index=factor.columns)
    ours = ICAnalysis(industry_classification=industry).analysis(factor, returns, list(PERIODS), ascending=False)
    forward = _oracle_forward_returns(returns, factor.index, PERIODS)
    expected = pd.DataFrame(index=pd.Index(["A", "B", "C"], dtype="str"), columns=list(forward), dtype=float)
    for name in expected.index:
        x = values[:, (industry == name).to_numpy()].ravel()
        for field, fwd in forward.items():
            y = fwd.to_numpy()[:, (industry == name).to_numpy()].ravel()
            m = ~(np.isnan(x) | np.isnan(y))
            expected.loc[name, field] = stats.spearmanr(x[m], y[m])[0]
    pd.testing.assert_frame_equal(ours.ic_industry_distribute, expected, rtol=1e-10, atol=1e-13)


@pytest.mark.parametrize("layout", ["row", "column"])
@pytest.mark.parametrize("seed", [3, 4])
def test_decay_and_industry_ic_with_heavily_tied_returns_match_scipy(seed, layout):
    # Tick-sized daily returns (many exact zeros, long tie groups in every forward-return row) with missing ones
    # inside tie groups, against a factor with NaN, infinities and ties: each lag's pairs drop entries from the
    # middle of the returns' tie groups, and each industry pools tied cells from many dates.
    from tests.oracles_ic import _oracle_decay, _oracle_industry, _ours_decay, _ours_industry
    from tests.panels import random_panel

    factor = random_panel(70, 90, seed=seed, nan=0.15, inf=6, layout=layout)
    rng = np.random.default_rng(seed)
    daily = np.round(rng.normal(0, 0.01, factor.shape) * (rng.random(factor.shape) < 0.6), 2)
    daily[rng.random(factor.shape) < 0.1] = np.nan
    returns = pd.DataFrame(daily, index=factor.index, columns=factor.columns)
    if layout == "row":
        returns = pd.DataFrame(np.ascontiguousarray(daily), index=factor.index, columns=factor.columns, copy=False)
    pd.testing.assert_frame_equal(_ours_decay(factor, returns), _oracle_decay(factor, returns), rtol=1e-10,
                                  atol=1e-13)
    pd.testing.assert_frame_equal(_ours_industry(factor, returns), _oracle_industry(factor, returns), rtol=1e-10,
                                  atol=1e-13)
