"""RANK, SCALE, DEMEAN, CS_ZSCORE, QUANTILE, TOP, BOTTOM: worked rows, factories, and the rows that need care."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tessel import Factor, lattix
from tessel._panel import threads
from tessel.lattix import UnaryCrossSectionalFactor
from tests.oracles import CASES  # noqa: F401  (loads the registry before its family modules)
from tests.oracles_xsection import _quantile
from tests.panels import random_panel

nan, inf = np.nan, np.inf


def _row(values):
    return pd.DataFrame([values], index=pd.DatetimeIndex(["2020-01-02"]), columns=[f"S{i}" for i in range(len(values))])


@pytest.mark.parametrize("func, kwargs, row, expected", [
    (lattix.rank, {}, [1, 2, 2, nan], [1 / 3, 2.5 / 3, 2.5 / 3, nan]),
    (lattix.rank, {"method": "first"}, [1, 2, 2, nan], [1 / 3, 2 / 3, 1, nan]),
    (lattix.rank, {"method": "dense"}, [1, 2, 2, nan], [0.5, 1, 1, nan]),
    (lattix.rank, {"ascending": False}, [-inf, 0, inf], [1, 2 / 3, 1 / 3]),
    (lattix.scale, {"to": 2}, [1, -3, nan], [0.5, -1.5, nan]),
    (lattix.scale, {}, [1, inf, -1], [0.5, inf, -0.5]),
    (lattix.scale, {"to": 0}, [1, 0, nan], [0, 0, nan]),
    (lattix.scale, {}, [0, -0.0, nan], [nan, nan, nan]),
    (lattix.demean, {}, [1, 2, inf], [-0.5, 0.5, inf]),
    (lattix.zscore, {}, [1, 2, 3, inf], [-1, 0, 1, inf]),
    (lattix.zscore, {}, [nan, 5, nan], [nan, nan, nan]),
    (lattix.zscore, {}, [7, 7, 7], [nan, nan, nan]),
    (lattix.quantile, {}, [10, 20, 30, 40, 50], [1, 2, 3, 4, 5]),
    (lattix.quantile, {"ascending": False}, [10, 20, 30, 40, 50], [5, 4, 3, 2, 1]),
    (lattix.quantile, {}, [10, nan, 30, 40, 50, 20], [1, nan, 3, 4, 5, 2]),
    (lattix.top, {"threshold": 2}, [3, 1, nan, 2], [1, 0, 0, 1]),
    (lattix.bottom, {"threshold": 1}, [3, 1, nan, 2], [0, 1, 0, 0]),
    (lattix.top, {"threshold": 1}, [5, 5, 1], [1, 0, 0]),
    (lattix.top, {"threshold": 50, "pct": True}, [4, 1, 3, 2], [1, 0, 1, 0]),
    (lattix.top, {"threshold": 10}, [4, nan, 3], [1, 0, 1]),
])
def test_worked_rows(func, kwargs, row, expected):
    df = _row(row)
    out = func(df, **kwargs)
    assert out.index.equals(df.index) and out.columns.equals(df.columns)
    np.testing.assert_allclose(out.to_numpy(dtype=float), [expected], rtol=1e-15, atol=1e-15)
    if func in (lattix.top, lattix.bottom):
        assert (out.dtypes == np.int64).all()


@pytest.mark.parametrize("row", [
    [7, 7, 7],                      # constant
    [nan, 3.5, nan, nan],           # one value
    [1, 1, 1, 1, 1, 1, 2, 3],       # ties leave two edges equal
    [nan, nan, nan],                # nothing to cut
], ids=["constant", "one value", "ties", "all missing"])
def test_quantile_rows_that_cannot_be_bucketed_are_missing_not_raw_values(row):
    assert lattix.quantile(_row(row)).isna().all(axis=None)
    assert lattix.cut_wrapper(pd.Series(row, dtype=float), 5, [1, 2, 3, 4, 5]).isna().all()


def test_quantile_places_infinities_as_qcut_does():
    # numpy's edge next to an infinity is inf or NaN: an infinity shares the last bucket, a NaN first edge
    # leaves the lowest values unplaced, values near the float range do not void the date
    out = lattix.quantile(pd.DataFrame([[1, 2, 3, 4, inf], [-inf, 1, 2, 3, 4], [1, 2, 3, 5e307, inf]]))
    expected = [[1, 2, 3, 4, 4], [nan, 2, 3, 4, 5], [1, 2, 3, 4, 4]]
    np.testing.assert_array_equal(out.to_numpy(), expected)


def test_constant_rows_scale_to_exact_results():
    # the mean of 0.1, 0.1, 0.1 is not 0.1 in floating point; a constant row must not z-score to +/-0.8
    df = _row([0.1, 0.1, 0.1, nan])
    assert lattix.zscore(df).isna().all(axis=None)
    assert lattix.demean(df).iloc[0, :3].tolist() == [0.0, 0.0, 0.0]


@settings(max_examples=150, deadline=None)
@given(st.lists(st.one_of(st.integers(-3, 3).map(float), st.sampled_from([nan, inf, -inf, 0.5, -0.0])),
                min_size=1, max_size=14),
       st.integers(1, 7), st.booleans())
def test_quantile_matches_qcut_per_row(values, bins, ascending):
    df = _row(values)
    pd.testing.assert_frame_equal(lattix.quantile(df, bins, ascending), _quantile(df, bins, ascending))


def test_cut_wrapper_labels_one_row():
    s = pd.Series([10.0, nan, 30, 40, 50, 20], index=list("abcdef"), name="2020-01-02")
    out = lattix.cut_wrapper(s, 5, ["lo", "b", "c", "d", "hi"])
    assert out.index.equals(s.index) and out.name == s.name
    assert out.tolist()[:1] + out.tolist()[2:] == ["lo", "c", "d", "hi", "b"] and pd.isna(out.iloc[1])
    with pytest.raises(ValueError, match="Bin labels"):
        lattix.cut_wrapper(s, 5, [1, 2, 3])


@pytest.mark.parametrize("factory, kwargs, func, stored", [
    (lattix.RANK, {}, lattix.rank, {"method": "average", "ascending": True}),
    (lattix.RANK, {"method": "dense", "ascending": False}, lattix.rank, {"method": "dense", "ascending": False}),
    (lattix.SCALE, {"to": 3}, lattix.scale, {"to": 3}),
    (lattix.DEMEAN, {}, lattix.demean, {}),
    (lattix.CS_ZSCORE, {}, lattix.zscore, {}),
    (lattix.QUANTILE, {"bins": 10}, lattix.quantile, {"bins": 10, "ascending": True}),
    (lattix.TOP, {}, lattix.top, {"threshold": 50, "pct": False}),
    (lattix.BOTTOM, {"threshold": 5, "pct": True}, lattix.bottom, {"threshold": 5, "pct": True}),
])
def test_factories_build_nodes(factory, kwargs, func, stored):
    child = Factor("close")
    node = factory(child, **kwargs)
    assert type(node) is UnaryCrossSectionalFactor
    assert node._func is func and node._factor is child and node._args == () and node._kwargs == stored
    assert repr(node) == "CrossSectional({}, Factor('close'))".format(func.__name__)
    panel = random_panel(6, 9, seed=1)
    pd.testing.assert_frame_equal(node.execute(panel), func(panel, **stored))
    assert factory.__doc__ and func.__doc__


@pytest.mark.parametrize("make, message", [
    (lambda f: lattix.RANK(f, method="median"),
     "invalid method value(median), valid: first, min, max, average, dense"),
    (lambda f: lattix.RANK(f, ascending=1), "invalid ascending value(1), should be True/False"),
    (lambda f: lattix.RANK(f, ascending=np.bool_(True)), "invalid ascending value(True), should be True/False"),
    (lambda f: lattix.SCALE(f, to=0), "scale target should be greater than 0"),
    (lambda f: lattix.SCALE(f, to=-1), "scale target should be greater than 0"),
    (lambda f: lattix.QUANTILE(f, bins=0), "bins should be greater than 0, got 0"),
])
def test_factory_messages(make, message):
    with pytest.raises(ValueError) as err:
        make(Factor("close"))
    assert str(err.value) == message


def test_rank_keywords_beyond_the_native_ones_go_to_pandas():
    df = random_panel(5, 7, seed=3)
    df["name"] = "x"
    pd.testing.assert_frame_equal(lattix.rank(df, numeric_only=True), df.rank(axis=1, pct=True, numeric_only=True))
    num = df.drop(columns="name")
    pd.testing.assert_frame_equal(lattix.rank(num, na_option="bottom", ascending=False),
                                  num.rank(axis=1, pct=True, na_option="bottom", ascending=False))
    for bad in ({"axis": 0}, {"pct": False}):
        with pytest.raises(TypeError):
            lattix.rank(num, **bad)


@pytest.mark.parametrize("func", [lattix.scale, lattix.demean, lattix.zscore, lattix.quantile, lattix.top])
def test_non_numeric_panels_are_refused(func):
    with pytest.raises(TypeError, match="non-numeric"):
        func(pd.DataFrame({"a": [1.0, 2.0], "b": ["x", "y"]}))


def test_quantile_bins_errors():
    df = random_panel(3, 5, seed=2)
    with pytest.raises(TypeError):
        lattix.quantile(df, bins=2.5)
    with pytest.raises(ValueError, match="at most"):
        lattix.quantile(df, bins=10**9)
    assert lattix.quantile(df, bins=0).isna().all(axis=None)


@pytest.mark.parametrize("call", [
    lambda df: lattix.rank(df, method="min"), lattix.scale, lattix.demean, lattix.zscore,
    lambda df: lattix.quantile(df, 7), lambda df: lattix.top(df, 10, pct=True),
], ids=["rank", "scale", "demean", "zscore", "quantile", "top"])
def test_same_bits_with_one_or_two_threads(call):
    df = random_panel(50, 1500, seed=9, inf=40)
    with threads(1):
        one = call(df)
    with threads(2):
        two = call(df)
    assert np.array_equal(one.to_numpy(), two.to_numpy(), equal_nan=True)


@pytest.mark.parametrize("func, constant_date", [
    (lambda df: lattix.scale(df, to=3), 3 / 130), (lattix.demean, 0.0), (lattix.zscore, nan),
], ids=["scale", "demean", "zscore"])
def test_row_major_and_column_major_panels_agree(func, constant_date):
    # pandas' own column-major frames go to the kernels untransposed; row-major ones take the row kernels
    df = random_panel(70, 130, seed=4, inf=20)
    df.iloc[5] = 0.1  # a constant date
    row_major = pd.DataFrame(np.ascontiguousarray(df.to_numpy()), index=df.index, columns=df.columns, copy=False)
    assert row_major.to_numpy().flags.c_contiguous and df.to_numpy().flags.f_contiguous
    a, b = func(df), func(row_major)
    pd.testing.assert_frame_equal(a, b, rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(a.iloc[5], constant_date, rtol=1e-13)
