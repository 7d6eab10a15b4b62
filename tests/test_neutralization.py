"""Neutralization: options, regressor assembly, and the residuals against a per-date least-squares fit of the
(dates, instruments, regressors) cube built as the step describes."""

import numpy as np
import pandas as pd
import pytest
import vantix

from tessel.analysis import Neutralization, evalcore
from tessel.analysis.ols import calc_residuals


def reference(df, style_df=None, category=None, others=()):
    """Build the regressor cube exactly as described (style unstack, dummies of codes 0..max, supplied panels)
    and fit every date with numpy's pseudo-inverse, intercept included."""
    index, ids = df.index, df.columns.tolist()
    blocks = []
    if style_df is not None:
        wide = style_df.unstack("order_book_id")
        if evalcore._is_date_frequency_index(index):
            wide = wide.reindex(index)
        else:
            wide = wide.reindex(index.normalize())
            wide.index = index
        blocks += [wide[name].reindex(columns=ids).to_numpy() for name in style_df.columns]
    if category is not None:
        codes = category.reindex(columns=ids, fill_value=-1).reindex(index, method="ffill").fillna(-1).to_numpy()
        blocks += [(codes == j).astype(float) for j in range(int(codes.max()) + 1)]
    blocks += [o.reindex(index=index, columns=ids).to_numpy() for o in others if o is not None and len(o.index)]
    cube = np.stack(blocks, axis=2) if blocks else np.empty(df.shape + (0,))
    y = df.to_numpy()
    out = np.full(y.shape, np.nan)
    for t in range(len(index)):
        ok = np.isfinite(y[t]) & np.isfinite(cube[t]).all(axis=1)
        x = np.column_stack([np.ones(ok.sum()), cube[t][ok]])
        out[t, ok] = y[t, ok] - x @ (np.linalg.pinv(x) @ y[t, ok])
    return pd.DataFrame(out, index=index, columns=ids), cube


# ---- options -------------------------------------------------------------------------------------------------


def test_defaults_and_stored_options():
    step = Neutralization()
    assert (step.industry, step.style_neutralize, step.style_factors, step.other_factors) == (
        "citics_2019", True, None, None)
    step = Neutralization(industry=None, style_factors=["size", "beta"])
    assert (step.industry, step.style_neutralize, step.style_factors) == (None, True, ["size", "beta"])
    step = Neutralization(industry="", style_factors=None)  # only None counts as "not given"
    assert step.style_neutralize is False and step.style_factors is None
    assert Neutralization(industry=None, style_factors=None, other_factors=[]).other_factors == []


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"industry": "citics"}, "industry: expect one of ('citics_2019', 'sws'), got citics"),
        ({"industry": "SWS", "style_factors": None}, "industry: expect one of ('citics_2019', 'sws'), got SWS"),
        ({"industry": None, "style_factors": None},
         "Expect at least one of [industry, style_factors, other_factors] not None, but get both None."),
        ({"other_factors": "size"}, "other_factors: expect None or a list of DataFrames (dates x order_book_id), "
                                    "got str"),
        ({"other_factors": [pd.DataFrame(), np.zeros((2, 2))]},
         "other_factors: expect None or a list of DataFrames (dates x order_book_id), got ['DataFrame', 'ndarray']"),
    ],
)
def test_constructor_errors(kwargs, message):
    with pytest.raises(ValueError) as err:
        Neutralization(**kwargs)
    assert str(err.value) == message


# ---- small hand-made markets -----------------------------------------------------------------------------------

IDS = ["000001.XSHE", "000002.XSHE", "000003.XSHE", "000004.XSHE", "000005.XSHE", "000006.XSHE", "000007.XSHE"]


def _panel(index, seed=0, nan=0.1):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((len(index), len(IDS)))
    x[rng.random(x.shape) < nan] = np.nan
    return pd.DataFrame(x, index=index, columns=IDS)


def _styles(days, seed=1):
    rng = np.random.default_rng(seed)
    ids = IDS[::-1][:-1]  # the client's own order; 000001 has no exposure at all
    index = pd.MultiIndex.from_product([ids, days], names=["order_book_id", "date"])
    table = pd.DataFrame(rng.standard_normal((len(index), 2)), index=index, columns=["size", "beta"])
    return table.drop(table.index[3])  # one missing (instrument, date)


# Change dates x instruments; 000006 and 000007 are unclassified; codes 0 and 2 only until 2020-01-08.
CATEGORY = pd.DataFrame(
    {"000001.XSHE": [0, 0], "000002.XSHE": [2, 2], "000003.XSHE": [0, 2], "000004.XSHE": [2, 0],
     "000005.XSHE": [2, 1]},
    index=pd.DatetimeIndex(["2020-01-06", "2020-01-08"]),
)


@pytest.fixture
def market(monkeypatch):
    calls = []

    def exposure(**kwargs):
        calls.append(kwargs)
        days = pd.bdate_range(pd.Timestamp(kwargs["start_date"]).normalize(), kwargs["end_date"])
        styles = _styles(days)
        return styles if kwargs["factors"] is None else styles[list(kwargs["factors"])]

    monkeypatch.setattr(vantix, "get_style_factor_exposure", exposure)
    monkeypatch.setattr(evalcore, "get_all_industry_category", lambda source: CATEGORY)
    return calls


DAYS = pd.bdate_range("2020-01-02", periods=8)  # two dates before the first change date


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"style_factors": None},
        {"industry": None},
        {"industry": None, "style_factors": ["beta"]},
        {"industry": None, "style_factors": None, "other_factors": []},
        {"style_factors": None, "other_factors": [None, pd.DataFrame(), "other"]},
    ],
    ids=["all", "industry", "styles", "one-style", "intercept-only", "industry+other"],
)
def test_matches_reference_fit(market, kwargs):
    df = _panel(DAYS)
    others = kwargs.get("other_factors")
    if others and any(isinstance(o, str) for o in others):
        others = kwargs["other_factors"] = [o if not isinstance(o, str) else _panel(DAYS[1:], seed=9, nan=0.2)
                                            for o in others]
    before = df.copy()
    ours = Neutralization(**kwargs).process(df)
    pd.testing.assert_frame_equal(df, before)
    step = Neutralization(**kwargs)
    styles = None
    if step.style_neutralize:
        styles = vantix.get_style_factor_exposure(order_book_ids=IDS, start_date=DAYS[0], end_date=DAYS[-1],
                                                  factors=step.style_factors)
    expected, cube = reference(df, styles, CATEGORY if step.industry else None, others or ())
    pd.testing.assert_frame_equal(ours, expected, rtol=1e-9, atol=1e-12)
    # The public regression function on the very cube gives the same residuals.
    np.testing.assert_allclose(calc_residuals(df.to_numpy(), cube), expected.to_numpy(), rtol=1e-9, atol=1e-12)


def test_one_other_factor_without_its_list(market):
    # A single panel is one regressor: the same fit as the panel in a list.
    df, other = _panel(DAYS), _panel(DAYS, seed=9, nan=0.2)
    step = Neutralization(industry=None, style_factors=None, other_factors=other)
    assert isinstance(step.other_factors, list) and step.other_factors[0] is other
    pd.testing.assert_frame_equal(
        step.process(df), Neutralization(industry=None, style_factors=None, other_factors=[other]).process(df))


def test_client_call_form_and_labels(market):
    df = _panel(DAYS)
    out = Neutralization(industry=None, style_factors=["beta", "size"]).process(df)
    assert market == [{"order_book_ids": IDS, "start_date": DAYS[0], "end_date": DAYS[-1],
                       "factors": ["beta", "size"]}]
    assert out.index.equals(df.index) and out.columns.tolist() == IDS
    assert out["000001.XSHE"].isna().all()  # no exposure: never in the fit


@pytest.mark.parametrize("arrange", ["by date", "with an instrument outside the panel"])
def test_client_row_order_does_not_matter(monkeypatch, arrange):
    # Exposures are laid out per instrument run; a client that groups its rows otherwise, or answers for
    # instruments the panel lacks, gives the same residuals.
    grouped = _styles(DAYS)
    if arrange == "by date":
        table = grouped.sort_index(level="date", sort_remaining=False)
    else:
        extra = pd.DataFrame(7.0, columns=grouped.columns,
                             index=pd.MultiIndex.from_product([["000009.XSHE"], DAYS], names=grouped.index.names))
        table = pd.concat([grouped.iloc[:15], extra, grouped.iloc[15:]])  # between two instruments
    step = Neutralization(industry=None)
    monkeypatch.setattr(vantix, "get_style_factor_exposure", lambda **kwargs: grouped.copy())
    expected = step.process(_panel(DAYS))
    monkeypatch.setattr(vantix, "get_style_factor_exposure", lambda **kwargs: table)
    pd.testing.assert_frame_equal(step.process(_panel(DAYS)), expected)


@pytest.mark.parametrize("rows", ["every date", "every other date", "dates beyond the table", "a long panel"])
def test_exposures_read_in_place_equal_the_laid_out_panels(monkeypatch, rows):
    # The fit reads the client's rows where they lie (gaps, late listings, instruments outside the panel, panel
    # dates the table lacks, blocks of dates and a walk across them): the same bits as laid-out panels.
    days = pd.bdate_range("2020-01-02", periods=90 if rows == "a long panel" else 12)
    index = {"every other date": days[::2], "dates beyond the table": days.append(
        pd.bdate_range(days[-1] + pd.Timedelta(days=1), periods=3))}.get(rows, days)
    rng = np.random.default_rng(5)
    ids = IDS[::-1][:-1] + ["000009.XSHE"]  # 000009 is outside the panel
    table = pd.DataFrame(rng.standard_normal((len(ids) * len(days), 3)), columns=["size", "beta", "growth"],
                         index=pd.MultiIndex.from_product([ids, days], names=["order_book_id", "date"]))
    table = table.drop(table.index[[3, 4, len(days) + 7]])  # gaps
    table = table.iloc[5:]  # 000007 listed late
    table.iloc[::17, 1] = np.nan
    monkeypatch.setattr(vantix, "get_style_factor_exposure", lambda **kwargs: table)
    monkeypatch.setattr(evalcore, "get_all_industry_category", lambda source: CATEGORY)
    df, other = _panel(index, seed=2), _panel(index, seed=3, nan=0.05)
    assert evalcore._long_exposures(table, index, IDS) is not None
    ours = Neutralization(other_factors=[other]).process(df)
    monkeypatch.setattr(evalcore, "_long_exposures", lambda *args: None)
    laid_out = Neutralization(other_factors=[other]).process(df)
    np.testing.assert_array_equal(ours.to_numpy(), laid_out.to_numpy())
    assert ours.notna().to_numpy().mean() > 0.3


def test_a_table_the_client_keeps_is_left_intact(monkeypatch):
    # A client that caches its answer hands the same table to every call: the step must not eat its columns.
    cached = _styles(DAYS)
    before = cached.copy()
    monkeypatch.setattr(vantix, "get_style_factor_exposure", lambda **kwargs: cached)
    step = Neutralization(industry=None)
    first = step.process(_panel(DAYS))
    pd.testing.assert_frame_equal(cached, before)
    pd.testing.assert_frame_equal(step.process(_panel(DAYS)), first)


def test_dates_before_first_change_date_are_unclassified(market):
    # Before 2020-01-06 no instrument has a code: one group, so the residual is the date's demeaned factor.
    df = _panel(DAYS, nan=0.0)
    out = Neutralization(style_factors=None).process(df)
    early = df.iloc[:2]
    pd.testing.assert_frame_equal(out.iloc[:2], early.sub(early.mean(axis=1), axis=0), rtol=1e-12)


def test_intraday_bars_take_their_days_exposure(market):
    bars = pd.DatetimeIndex([d + pd.Timedelta(minutes=m) for d in DAYS[2:5] for m in (570, 571, 900)])
    df = _panel(bars, seed=4)
    out = Neutralization(industry=None).process(df)
    styles = _styles(pd.bdate_range(DAYS[2], DAYS[4]))
    expected, _ = reference(df, styles)
    pd.testing.assert_frame_equal(out, expected, rtol=1e-9, atol=1e-12)
    hourly = _panel(pd.DatetimeIndex(["2020-01-06 10:00", "2020-01-06 11:00"]))
    with pytest.raises(ValueError, match="Unknown datetime index"):
        Neutralization(industry=None).process(hourly)
    # Without style regressors the frequency does not matter.
    assert Neutralization(style_factors=None).process(hourly).shape == hourly.shape


# ---- the demo market -------------------------------------------------------------------------------------------


def test_demo_store_residuals_are_orthogonal_to_every_regressor(demo_store):
    evalcore.get_all_industry_category.cache_clear()
    ids = vantix.all_instruments(type="CS")["order_book_id"].tolist()
    days = vantix.get_trading_dates("2017-06-01", "2018-03-30")
    rng = np.random.default_rng(11)
    df = pd.DataFrame(rng.standard_normal((len(days), len(ids))), index=days, columns=ids)
    out = Neutralization().process(df)
    styles = vantix.get_style_factor_exposure(order_book_ids=ids, start_date=days[0], end_date=days[-1])
    expected, cube = reference(df, styles, evalcore.get_all_industry_category("citics_2019"))
    pd.testing.assert_frame_equal(out, expected, rtol=1e-8, atol=1e-10)
    assert out.notna().to_numpy().mean() > 0.5
    r = np.nan_to_num(out.to_numpy())
    design = np.where(np.isnan(out.to_numpy())[:, :, None], 0.0, np.nan_to_num(cube))
    # Residuals sum to zero on each date and are orthogonal to every style and industry dummy.
    assert np.abs(r.sum(axis=1)).max() < 1e-9
    assert np.abs(np.einsum("tn,tnk->tk", r, design)).max() < 1e-8


@pytest.mark.parametrize("dates", [
    pd.bdate_range("2019-12-20", periods=40),  # before the first change date, on change dates, after the last
    pd.date_range("2020-01-06 09:30", periods=30, freq="4h"),  # intraday stamps take their day's row
    pd.DatetimeIndex([]),
])
@pytest.mark.parametrize("ids", [["B", "A", "C"], ["A", "Z", "A"], []])  # unknown and repeated instruments
def test_industry_code_panel_equals_the_reindexed_table(dates, ids):
    category = pd.DataFrame({"A": [0, 3, 3, 1], "B": [2, 2, 0, 0], "C": [1, 1, 1, 4]},
                            index=pd.to_datetime(["2020-01-02", "2020-01-10", "2020-01-13", "2020-01-31"]))
    expected = category.reindex(columns=ids, fill_value=-1).reindex(dates, method="ffill").fillna(-1)
    got = evalcore._industry_code_panel(category, dates, ids)
    assert got.dtype == np.int32 and got.flags.c_contiguous and got.shape == (len(dates), len(ids))
    np.testing.assert_array_equal(got, expected.to_numpy(dtype=np.int32))
