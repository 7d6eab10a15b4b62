"""IC analysis: options, forward-return alignment, direction, sparse dates and the result object.

The per-date numbers against scipy on awkward random panels are in tests/oracles_ic.py.
"""

import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from scipy import stats

from tessel import _core
from tessel._panel import as_array, threads
from tessel.analysis import FactorAnalysisEngine, ICAnalysis
from tessel.analysis.analysis_result import ICAnalysisResult
from tessel.analysis.evalcore import _get_ic_func
from tests.panels import random_panel


def _market(rows=30, cols=12, seed=0):
    rng = np.random.default_rng(seed)
    index = pd.bdate_range("2021-01-04", periods=rows, name="datetime")
    columns = pd.Index(["{:06d}.XSHG".format(i) for i in range(cols)], name="order_book_id")
    returns = pd.DataFrame(rng.normal(0, 0.02, (rows, cols)), index=index, columns=columns)
    factor = pd.DataFrame(rng.standard_normal((rows, cols)), index=index, columns=columns)
    return factor, returns


def test_defaults():
    ic = ICAnalysis()
    assert ic.rank_ic is True and ic.industry is None and ic.max_decay is None
    factor, returns = _market()
    result = ic.analysis(factor, returns, [1])
    assert isinstance(result, ICAnalysisResult)
    assert result.ic_decay is None and result.ic_industry_distribute is None
    assert result.name == "FactorAnalysisStep"


@pytest.mark.parametrize(
    "industry, message",
    [
        ("SWS", "industry_classification: expect one of ('citics_2019', 'sws'), got SWS"),
        (3, "Unsupported industry_classification type, expect one of None/str/pd.Series/dict, got type=<class 'int'>"),
        (["sws"], "Unsupported industry_classification type, expect one of None/str/pd.Series/dict, got type="),
    ],
)
def test_constructor_rejects_industry(industry, message):
    with pytest.raises(ValueError) as err:
        ICAnalysis(industry_classification=industry)
    assert str(err.value).startswith(message)


@pytest.mark.parametrize("industry", ["sws", "citics_2019", {"000001.XSHE": "银行"}, pd.Series({"a": "b"})])
def test_constructor_accepts_industry(industry):
    assert ICAnalysis(industry_classification=industry).industry is industry


@pytest.mark.parametrize("rank_ic", [True, False])
def test_ic_func_wrapper(rank_ic):
    func = _get_ic_func(rank_ic)
    # fewer than two pairs: no correlation, not a significant 0
    for fs, rs in [([np.nan, 1.0], [2.0, np.nan]), ([1.0, np.nan], [2.0, 3.0]), ([], [])]:
        r, p = func(np.array(fs), np.array(rs))
        assert np.isnan(r) and np.isnan(p)
    fs = np.array([1.0, 2.0, np.nan, 4.0, 3.0, 7.0])
    rs = np.array([0.1, np.nan, 0.3, 0.5, 0.2, 0.1])
    expected = (stats.spearmanr if rank_ic else stats.pearsonr)(fs[[0, 3, 4, 5]], rs[[0, 3, 4, 5]])
    assert func(fs, rs) == pytest.approx(tuple(expected))


def test_tables_columns_and_tail_dates():
    factor, returns = _market(rows=12)
    result = ICAnalysis().analysis(factor, returns, (1, 5, 1), ascending=False)
    assert list(result.ic.columns) == ["P_1", "P_5"]
    assert result.ic.index.equals(factor.index) and result.ic.index.name == "datetime"
    assert result.ic_p_value.shape == result.ic.shape
    # the last p dates have no forward return over p rows
    assert result.ic["P_1"].iloc[-1:].isna().all() and result.ic["P_1"].iloc[:-1].notna().all()
    assert result.ic["P_5"].iloc[-5:].isna().all() and result.ic["P_5"].iloc[:-5].notna().all()
    assert result.ic_p_value["P_5"].iloc[-5:].isna().all()


def test_perfect_predictor_and_direction():
    factor, returns = _market(rows=20, cols=8)
    factor = returns.shift(-1)  # the next row's return: a perfect one-period forecast
    factor.iloc[3, :6] = np.nan  # a date with two valid pairs
    for rank_ic in (True, False):
        desc = ICAnalysis(rank_ic=rank_ic).analysis(factor, returns, [1], ascending=False)
        asc = ICAnalysis(rank_ic=rank_ic).analysis(factor, returns, [1], ascending=True)
        ic = desc.ic["P_1"].drop(factor.index[[3, -1]])
        np.testing.assert_allclose(ic, 1.0)
        np.testing.assert_allclose(desc.ic_p_value["P_1"].drop(factor.index[[3, -1]]), 0.0, atol=1e-12)
        # ascending reverses the sign for both correlations
        pd.testing.assert_frame_equal(asc.ic, -desc.ic)
        pd.testing.assert_frame_equal(asc.ic_p_value, desc.ic_p_value)
        # two pairs always correlate perfectly and carry no evidence
        assert abs(desc.ic["P_1"].iloc[3]) == pytest.approx(1.0)
        p_two = desc.ic_p_value["P_1"].iloc[3]
        assert np.isnan(p_two) if rank_ic else p_two == 1.0


@pytest.mark.parametrize("max_decay", [None, 3])
@pytest.mark.parametrize("ascending", [False, True])
def test_own_calc_ic_of_a_subclass_is_used(max_decay, ascending):
    factor, returns = _market(rows=15, cols=9)
    seen = []

    class Scaled(ICAnalysis):
        def _calc_ic(self, factor, ret_table, ret_fields):
            seen.append((factor.copy(), list(ret_fields), sorted(ret_table)))
            ic, p = super()._calc_ic(factor, ret_table, ret_fields)
            return 2 * ic, p

    plain = ICAnalysis(max_decay=max_decay).analysis(factor, returns, [1, 5], ascending=ascending)
    ours = Scaled(max_decay=max_decay).analysis(factor, returns, [1, 5], ascending=ascending)
    pd.testing.assert_frame_equal(ours.ic, 2 * plain.ic)
    pd.testing.assert_frame_equal(ours.ic_p_value, plain.ic_p_value)
    (values, fields, table), = seen
    assert fields == ["P_1", "P_5"] and table == ["P_1", "P_5"]
    np.testing.assert_array_equal(values, (-1 if ascending else 1) * factor.to_numpy())


@pytest.mark.parametrize("rank_ic", [True, False])
def test_sparse_and_constant_dates_give_nan(rank_ic):
    factor, returns = _market(rows=8, cols=6)
    factor.iloc[1, 1:] = np.nan  # one valid pair
    factor.iloc[2] = np.nan  # no valid pair
    factor.iloc[3] = 0.25  # constant factor
    returns.iloc[5] = 0.01  # constant forward return for date 4
    result = ICAnalysis(rank_ic=rank_ic).analysis(factor, returns, [1], ascending=False)
    assert result.ic["P_1"].iloc[1:5].isna().all()
    assert result.ic_p_value["P_1"].iloc[1:5].isna().all()
    assert result.ic["P_1"].iloc[[0, 5, 6]].notna().all()


def test_alignment_with_wider_returns_and_missing_values():
    factor, returns = _market(rows=25, cols=10, seed=3)
    # returns cover more dates and instruments; the factor has an instrument the returns lack
    extra = pd.DataFrame(0.01, index=returns.index, columns=["999999.XSHE"])
    wide = pd.concat([returns, extra], axis=1)
    factor = factor.iloc[5:].copy()
    factor["888888.XSHE"] = 1.0
    returns_gappy = wide.copy()
    returns_gappy.iloc[8, 2] = np.nan
    before_f, before_r = factor.copy(), returns_gappy.copy()
    result = ICAnalysis().analysis(factor, returns_gappy, [np.int64(2)], ascending=False)
    pd.testing.assert_frame_equal(factor, before_f)
    pd.testing.assert_frame_equal(returns_gappy, before_r)
    assert result.ic.index.equals(factor.index)
    # date-by-date scipy on the aligned panels
    comp = returns_gappy.fillna(0).add(1).cumprod().where(returns_gappy.notna())
    fwd = comp.shift(-2) / comp - 1
    aligned = factor.reindex(columns=returns_gappy.columns)
    for date in factor.index[:-2]:
        f, r = aligned.loc[date].to_numpy(), fwd.loc[date].to_numpy()
        m = ~(np.isnan(f) | np.isnan(r))
        expected = stats.spearmanr(f[m], r[m])
        assert result.ic.loc[date, "P_2"] == pytest.approx(expected[0], rel=1e-10)
        assert result.ic_p_value.loc[date, "P_2"] == pytest.approx(expected[1], rel=1e-8)


@pytest.mark.parametrize("periods", [[1.5], [2.0], [-1], [0], ["5"], [1, np.float64(3)], [2 ** 64]])
def test_rejects_periods_that_are_not_holding_periods(periods):
    factor, returns = _market(rows=10)
    with pytest.raises(ValueError, match="^Invalid period: "):
        ICAnalysis().analysis(factor, returns, periods)


def test_leaves_callers_axis_names_alone():
    factor, returns = _market(rows=10)
    factor = factor.rename_axis(index=None, columns=None)
    result = ICAnalysis().analysis(factor, factor * 0.01, [1])
    assert factor.index.name is None and factor.columns.name is None
    assert result.ic.index.name == "datetime"


def test_no_common_dates_gives_empty_tables():
    factor, returns = _market(rows=10)
    later = returns.set_axis(returns.index + pd.Timedelta(days=400))
    result = ICAnalysis().analysis(factor, later, [1, 2])
    assert result.ic.shape == (0, 2) and list(result.ic.columns) == ["P_1", "P_2"]
    assert result.ic_p_value.shape == (0, 2)


def test_thread_count_does_not_change_bits():
    factor = random_panel(150, 300, seed=5)
    returns = random_panel(150, 300, seed=6, awkward_rows=False) / 300
    out = []
    for n in (1, 2):
        with threads(n):
            res = ICAnalysis().analysis(factor, returns, [1, 5], ascending=False)
            fwd = _core.forward_returns(as_array(returns), np.arange(150, dtype=np.int64),
                                        np.array([1, 5], dtype=np.int64))
        out.append((res.ic.to_numpy().tobytes(), res.ic_p_value.to_numpy().tobytes(), fwd.tobytes()))
    assert out[0] == out[1]


@pytest.mark.parametrize("rank_ic", [True, False])
def test_memory_order_does_not_change_bits(rank_ic):
    # pandas may hold a frame's values either way round; the IC reads both as they are.
    factor = random_panel(90, 211, seed=7)
    returns = random_panel(95, 211, seed=8, awkward_rows=False) / 300
    results = []
    for order in ("F", "C"):
        f, r = (
            pd.DataFrame(np.asarray(x.to_numpy(), order=order), index=x.index, columns=x.columns, copy=False)
            for x in (factor, returns)
        )
        assert f.to_numpy().flags[order + "_CONTIGUOUS"] and r.to_numpy().flags[order + "_CONTIGUOUS"]
        res = ICAnalysis(rank_ic=rank_ic).analysis(f, r, [1, 5])
        results.append((res.ic.to_numpy().tobytes(), res.ic_p_value.to_numpy().tobytes()))
    assert results[0] == results[1]


def test_engine_runs_ic_step():
    factor, returns = _market()
    engine = FactorAnalysisEngine()
    engine.append(("ic", ICAnalysis(rank_ic=False)))
    result = engine.analysis(factor, returns, periods=[1, 3])
    assert result["ic"].name == "ic"
    assert list(result["ic"].ic.columns) == ["P_1", "P_3"]


def _moment_columns(seed=0):
    """Columns that trouble a moment formula: NaN gaps, no spread, one or no value, extreme magnitudes, a spread
    far below the mean."""
    rng = np.random.default_rng(seed)
    n = 40
    noisy = rng.standard_normal(n) ** 3
    noisy[rng.random(n) < 0.3] = np.nan
    one = np.full(n, np.nan)
    one[7] = 0.2
    pair = np.full(n, np.nan)
    pair[[3, 9]] = [0.1, -0.3]
    return np.column_stack([noisy, np.full(n, 0.05), one, pair, np.full(n, np.nan), rng.standard_normal(n) * 1e150,
                            rng.standard_normal(n) * 1e-150, 1e8 + rng.standard_normal(n) * 1e-9,
                            rng.exponential(1.0, n)])


def test_moments_and_t_tail_match_scipy():
    from tessel.analysis.metrics import skew_kurtosis, student_t_sf

    values = _moment_columns()
    skew, kurtosis = skew_kurtosis(values)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = (stats.skew(values, axis=0, nan_policy="omit"), stats.kurtosis(values, axis=0, nan_policy="omit"))
    for got, want in zip((skew, kurtosis), expected):
        np.testing.assert_allclose(got, np.asarray(want, dtype=float), rtol=1e-10, atol=0, equal_nan=True)
    t = np.array([-50.0, -2.5, -1e-3, 0.0, 0.7, 3.0, 40.0, np.inf, -np.inf, np.nan])
    dof = np.array([-1.0, 0.0, 0.5, 1.0, 2.0, 3.0, 7.5, 30.0, 1e6, np.inf, np.nan])
    grid_t, grid_dof = np.meshgrid(t, dof)
    np.testing.assert_allclose(student_t_sf(grid_t, grid_dof), stats.t.sf(grid_t, grid_dof), rtol=1e-12, atol=0,
                               equal_nan=True)


def test_summary_figures():
    # 24 dates: P_1 has an IC on 22 of them, P_5 on 12 (too few: NaN with a note), P_20 on none.
    index = pd.bdate_range("2021-01-04", periods=24, name="datetime")
    rng = np.random.default_rng(3)
    ic = pd.DataFrame({"P_1": rng.normal(0.03, 0.1, 24), "P_5": rng.normal(0, 0.1, 24), "P_20": np.nan},
                      index=index)
    ic.iloc[[3, 17], 0] = np.nan
    ic.iloc[12:, 1] = np.nan
    p = pd.DataFrame(rng.uniform(0, 0.1, (24, 3)), index=index, columns=ic.columns).where(ic.notna())
    result = ICAnalysisResult(ic=ic, ic_p_value=p, ic_decay=None, ic_industry_distribute=None, name="ic")
    s = result.summary()
    values = ic["P_1"].dropna()
    test = stats.ttest_1samp(values, 0.0)
    expected = {
        "IC mean": values.mean(), "IC std": values.std(ddof=1), "IR": values.mean() / values.std(ddof=1),
        "t-stat": test.statistic, "p-value": test.pvalue, "IC skew": stats.skew(values),
        "IC kurtosis": stats.kurtosis(values), "IC > 0": (values > 0).mean(),
        "share of dates p < 0.05": (p["P_1"].dropna() < 0.05).mean(), "dates": 22,
    }
    assert list(s.index) == list(expected)
    for name, value in expected.items():
        assert s.loc[name, "P_1"] == pytest.approx(value, rel=1e-12), name
    for column, dates in (("P_5", 12), ("P_20", 0)):
        assert s[column].drop("dates").isna().all() and s.loc["dates", column] == dates
    assert s.attrs["notes"] == [
        "IC P_5: only 12 dates (fewer than 20); its figures are NaN rather than numbers that cannot be trusted",
        "IC P_20: only 0 dates (fewer than 20); its figures are NaN rather than numbers that cannot be trusted"]
    text = repr(result)
    assert "ICAnalysisResult(name='ic')" in text and "IC mean" in text and "IC P_5: only 12 dates" in text
    assert "<table" in result._repr_html_()
    with pytest.raises(TypeError):
        ICAnalysisResult(ic=ic, bogus=1)


@st.composite
def _short_rows(draw):
    """A few dates of a handful of instruments, values from a small set: ties, constants, one or two pairs."""
    n = draw(st.integers(0, 9))
    rows = draw(st.integers(1, 4))
    values = st.sampled_from([np.nan, -2.0, -0.5, 0.0, 0.5, 1.0, 3.0, np.inf])
    grid = st.lists(st.lists(values, min_size=n, max_size=n), min_size=rows, max_size=rows)
    return np.array(draw(grid), dtype=float).reshape(rows, n), np.array(draw(grid), dtype=float).reshape(rows, n)


@settings(max_examples=150, deadline=None)
@given(_short_rows(), st.booleans())
def test_calc_ic_matches_scipy_on_short_rows(rows, rank_ic):
    factor, fwd = rows
    ic, p = ICAnalysis(rank_ic=rank_ic)._calc_ic(factor, {"P_1": fwd}, ["P_1"])
    func = stats.spearmanr if rank_ic else stats.pearsonr
    for j in range(factor.shape[0]):
        m = ~(np.isnan(factor[j]) | np.isnan(fwd[j]))
        if m.sum() < 2:
            expected = (np.nan, np.nan)
        else:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                expected = tuple(func(factor[j][m], fwd[j][m]))
        np.testing.assert_allclose(ic[j, 0], expected[0], rtol=1e-9, atol=1e-12, equal_nan=True)
        # On an exact line our r is exactly +/-1 and p exactly 0; scipy's r carries rounding there (p ~ 1e-8).
        p_atol = 1e-6 if abs(expected[0]) > 1 - 1e-9 else 1e-12
        np.testing.assert_allclose(p[j, 0], expected[1], rtol=1e-9, atol=p_atol, equal_nan=True)
