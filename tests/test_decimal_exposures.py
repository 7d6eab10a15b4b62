"""Style exposures held as decimal codes (int32 codes of a column's few decimals): the client's read, the public
frame decoded from them, and the fit that reads the codes in place all give exactly the doubles the store holds,
whatever the columns hold (full-precision doubles, a value with more decimals in a late batch, missing values,
-0.0, infinities, magnitudes beyond the codes' range)."""

import pickle
import shutil

import duckdb
import numpy as np
import pandas as pd
import pytest
import vantix

from tessel import _core
from tessel._panel import threads
from tessel.analysis import Neutralization, evalcore

WINDOW = ("2017-06-01", "2018-12-28")

# Each column of the awkward store, what was written into it and how the client holds it then (None: float64).
AWKWARD = {
    "size": ("size / 3.0", None),  # full-precision doubles
    "liquidity": ("round(liquidity * 1e4) * 1e6", None),  # whole numbers beyond the codes' range
    "growth": ("CASE WHEN date < DATE '2017-08-01' THEN NULL WHEN date = DATE '2018-06-01' THEN CAST('-0.0' AS DOUBLE) "
               "ELSE CAST(CAST(growth / 7.0 AS DECIMAL(18, 6)) AS DOUBLE) END", 6),  # missing early, -0.0, 6 places
    "momentum": ("CASE WHEN order_book_id = {last} THEN momentum END", 4),  # missing but in the last instrument
    "leverage": ("CASE WHEN date = DATE '2018-01-02' THEN 'inf'::DOUBLE WHEN date = DATE '2018-01-03' THEN "
                 "'-inf'::DOUBLE ELSE leverage END", None),
    "residual_volatility": ("CASE WHEN date = DATE '2017-09-01' THEN 'NaN'::DOUBLE ELSE residual_volatility END", 4),
    # the last instrument's last rows moved off their four places: read in small batches, a late one turns the
    # column float64
    "beta": ("CASE WHEN order_book_id = {last} AND date >= DATE '2018-12-20' THEN beta + 0.000001 ELSE beta END",
             None),
}


@pytest.fixture(scope="module")
def awkward_store(demo_store, tmp_path_factory):
    path = tmp_path_factory.mktemp("awkward") / "market.duckdb"
    shutil.copy(demo_store, path)
    last = "(SELECT max(order_book_id) FROM instruments WHERE type = 'CS')"
    with duckdb.connect(str(path)) as con:
        for name, (expr, _) in AWKWARD.items():
            con.execute(f"UPDATE style_exposure SET {name} = {expr.format(last=last)}")
    return path


@pytest.fixture(params=["demo", "awkward"])
def store(request, demo_store, awkward_store, monkeypatch):
    path = demo_store if request.param == "demo" else awkward_store
    vantix.init(path)
    vantix.cache_clear()
    evalcore.get_all_industry_category.cache_clear()
    yield request.param, path
    vantix.init(demo_store)
    vantix.cache_clear()
    evalcore.get_all_industry_category.cache_clear()


def _stocks():
    return vantix.all_instruments(type="CS")["order_book_id"].tolist()


def _fewest_decimals(values):
    """numpy's answer: the fewest decimals k <= 9 with which every value is rint(x * 10**k) / 10**k bit for bit,
    missing values (the quiet NaN) and -0.0 aside; 0 when only those; None when no k does."""
    special = np.isnan(values) | ((values == 0) & np.signbit(values))
    if (values[np.isnan(values)].view(np.uint64) != np.array(np.nan).view(np.uint64)).any():
        return None
    rest = values[~special]
    for k in range(10):
        codes = np.rint(rest * 10.0 ** k)
        if (np.abs(codes) < 2**31 - 1).all() and (codes / 10.0 ** k).view(np.uint64).tolist() == rest.view(np.uint64).tolist():
            return k
    return None


@pytest.mark.parametrize("read, batch", [("laid out", None), ("laid out", 997), ("general", None)])
def test_the_public_frame_is_the_stored_doubles_bit_for_bit(store, monkeypatch, read, batch):
    # Laid out, the columns are coded as each batch is placed (in many small batches, a late one turns beta
    # float64); read the general way, each column is coded after the read.
    name, path = store
    if batch:
        monkeypatch.setattr(vantix.api, "_PLACED_BATCH", batch)
    if read == "general":
        monkeypatch.setattr(vantix.api, "_ordered_tables", frozenset)
    ids = _stocks()
    held = vantix.api.style_exposure_columns(ids, *WINDOW)
    got = vantix.get_style_factor_exposure(ids, *WINDOW)
    with duckdb.connect(str(path), read_only=True) as con:
        stored = con.execute(
            f"SELECT order_book_id, date, {', '.join(got.columns)} FROM style_exposure WHERE date BETWEEN $s AND $e "
            "ORDER BY 1, 2", {"s": WINDOW[0], "e": WINDOW[1]}).df().set_index(["order_book_id", "date"])
    expected = {n: _fewest_decimals(stored[n].to_numpy()) for n in stored.columns}
    assert expected == {n: AWKWARD[n][1] if name == "awkward" and n in AWKWARD else 4 for n in expected}
    assert held.decimals == expected
    assert all(held.table[n].dtype == (np.float64 if k is None else np.int32) for n, k in held.decimals.items())
    pd.testing.assert_frame_equal(got, stored, check_index_type=False, check_names=False)
    assert all(dtype == np.float64 for dtype in got.dtypes)
    np.testing.assert_array_equal(got.to_numpy().view(np.uint64), stored.to_numpy(dtype=np.float64).view(np.uint64))
    # A caller's change stays its own: the kept columns (codes or float64) are untouched.
    got.iloc[:, :] = 0.0
    again = vantix.get_style_factor_exposure(ids, *WINDOW)
    np.testing.assert_array_equal(again.to_numpy().view(np.uint64), stored.to_numpy(dtype=np.float64).view(np.uint64))


@pytest.mark.parametrize("industry", ["citics_2019", None])
def test_residuals_from_the_codes_equal_those_from_the_doubles(store, monkeypatch, industry):
    # The fit reads the client's codes in place (the industry fit) or panels decoded from them (styles only):
    # the same bits as the fit on the float64 frame, on one thread and two.
    ids = _stocks()
    days = vantix.get_trading_dates(*WINDOW)
    rng = np.random.default_rng(3)
    factor = rng.standard_normal((len(days), len(ids)))
    factor[rng.random(factor.shape) < 0.05] = np.nan
    df = pd.DataFrame(factor, index=days, columns=ids)
    # Every style but the one missing outside one instrument (it would leave no date to fit).
    step = Neutralization(industry=industry, style_factors=[f for f in vantix.store.STYLE_FACTORS if f != "momentum"])
    got = {}
    for n in (1, 2):
        with threads(n):
            got[n] = step.process(df).to_numpy()
    held = vantix.api.style_exposure_columns(ids, days[0], days[-1], step.style_factors)
    assert evalcore._long_exposures(held, days, ids) is not None
    frame = vantix.get_style_factor_exposure(ids, days[0], days[-1], step.style_factors)
    monkeypatch.setattr(vantix, "get_style_factor_exposure", lambda **kwargs: frame)  # the float64 path
    with threads(2):
        expected = step.process(df).to_numpy()
    for n in (1, 2):
        np.testing.assert_array_equal(got[n].view(np.uint64), expected.view(np.uint64))
    assert np.isfinite(expected).mean() > 0.3
    if industry:
        # Sent to a screen's worker, the regressors carry the codes alone (not the client's table beside them).
        shipped = pickle.loads(pickle.dumps(evalcore._long_exposures(held, days, ids)))
        assert shipped.source is None and {v.dtype for v in shipped.values} >= {np.dtype(np.int32)}
        industries = evalcore._industry_code_panel(evalcore.get_all_industry_category(industry), days, ids)
        np.testing.assert_array_equal(evalcore._fit_residuals(np.ascontiguousarray(factor), [shipped], industries)
                                      .view(np.uint64), expected.view(np.uint64))


def test_the_fit_kernel_decodes_codes_as_the_doubles_they_stand_for():
    # Random long tables of codes (missing and -0.0 codes among them) against their decoded doubles.
    rng = np.random.default_rng(7)
    rows, cols, n_dates = 40, 30, 45
    date = np.concatenate([np.sort(rng.choice(n_dates, rows, replace=False)) for _ in range(cols)]).astype(np.int32)
    start = np.arange(cols, dtype=np.int64) * rows
    stop = start + rows
    row_date = np.arange(n_dates, dtype=np.int32)
    codes = [rng.integers(-10**6, 10**6, rows * cols, dtype=np.int32) for _ in range(3)]
    codes[0][::11] = np.iinfo(np.int32).min
    codes[1][::13] = np.iinfo(np.int32).min + 1
    decimals = [4, 0, 9]
    floats = [_core.decode_decimals(c, k) for c, k in zip(codes, decimals)]
    assert np.isnan(floats[0][::11]).all() and np.signbit(floats[1][::13]).all()
    y = rng.standard_normal((n_dates, cols))
    industry = rng.integers(-1, 4, (n_dates, cols), dtype=np.int32)
    other = [rng.standard_normal((n_dates, cols))]
    mixed = [codes[0], floats[1], codes[2]]
    for n in (1, 2):
        with threads(n):
            expected = _core.cross_section_residuals_grouped_long(y, floats, date, start, stop, row_date, other,
                                                                  industry)
            got = _core.cross_section_residuals_grouped_long(y, codes, date, start, stop, row_date, other, industry,
                                                             decimals)
            part = _core.cross_section_residuals_grouped_long(y, mixed, date, start, stop, row_date, other, industry,
                                                              [4, -1, 9])
        np.testing.assert_array_equal(got.view(np.uint64), expected.view(np.uint64))
        np.testing.assert_array_equal(part.view(np.uint64), expected.view(np.uint64))
    assert np.isfinite(expected).mean() > 0.5
    with pytest.raises(ValueError, match="int32"):
        _core.cross_section_residuals_grouped_long(y, floats, date, start, stop, row_date, other, industry, decimals)
    with pytest.raises(ValueError, match="decimals must be 0..9"):
        _core.cross_section_residuals_grouped_long(y, codes, date, start, stop, row_date, other, industry, [4, 0, 10])


@pytest.mark.parametrize("values, k", [
    ([0.5, -1.25, 0.1234, np.nan, -0.0], 4),
    ([1.0, 2.0, -3.0], 0),
    ([0.123456789], 9),
    ([0.1 + 0.2], -1),  # no decimal of 9 places or fewer
    ([np.inf, 1.0], -1),
    ([3e9], -1),  # beyond the codes' range
    ([np.nan, -0.0], -2),  # any places would do
])
def test_decimal_places_and_their_codes_round_trip(values, k):
    values = np.array(values)
    assert _core.decimal_places(values) == k
    if k >= 0:
        codes = np.rint(values * 10.0 ** k)
        codes = np.where(np.isnan(values), np.iinfo(np.int32).min,
                         np.where((values == 0) & np.signbit(values), np.iinfo(np.int32).min + 1, codes))
        decoded = _core.decode_decimals(codes.astype(np.int32), k)
        np.testing.assert_array_equal(decoded.view(np.uint64), values.view(np.uint64))
    found = _core.decimal_codes(values)
    assert (found is None) == (k == -1)
    if found is not None:
        np.testing.assert_array_equal(_core.decode_decimals(*found).view(np.uint64), values.view(np.uint64))


def test_decimal_codes_of_a_column_whose_later_values_need_more_places():
    # The first values have two places, a later one seven: the column is coded with seven.
    values = np.concatenate([np.round(np.linspace(-3, 3, 10000), 2), [np.nan, -0.0, 0.1234567], np.arange(5.0)])
    codes, k = _core.decimal_codes(values)
    assert k == 7 and _core.decimal_places(values) == 7
    np.testing.assert_array_equal(_core.decode_decimals(codes, k).view(np.uint64), values.view(np.uint64))
    assert _core.decimal_codes(np.append(values, 1e-12)) is None
