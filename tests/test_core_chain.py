import numpy as np
import pandas as pd
import pytest

from tessel import _panel


def _random_panel(rng, rows, cols, nan=0.05):
    x = rng.standard_normal((rows, cols)) * 10
    x[rng.random((rows, cols)) < nan] = np.nan
    x[:, : cols // 4] = np.round(x[:, : cols // 4])  # ties
    if rows > 2:
        x[1] = np.nan  # an all-NaN date
        x[2, 1:] = np.nan  # a single-value date
    return pd.DataFrame(x)


@pytest.mark.parametrize("shape", [(1, 1), (7, 3), (64, 257), (0, 5), (5, 0)])
@pytest.mark.parametrize("ddof", [0, 1])
def test_row_mean_std_matches_pandas(shape, ddof):
    panel = _random_panel(np.random.default_rng(1), *shape)
    mean, std = _panel.row_mean_std(panel, ddof=ddof)
    pd.testing.assert_series_equal(mean, panel.mean(axis=1), rtol=1e-12, check_dtype=False)
    pd.testing.assert_series_equal(std, panel.std(axis=1, ddof=ddof), rtol=1e-12, check_dtype=False)


def test_thread_count_does_not_change_bits():
    panel = _random_panel(np.random.default_rng(2), 301, 113)
    with _panel.threads(1):
        one = _panel.row_mean_std(panel)
    with _panel.threads(2):
        two = _panel.row_mean_std(panel)
    for a, b in zip(one, two):
        assert a.to_numpy().tobytes() == b.to_numpy().tobytes()


def test_kernel_refuses_silent_conversion_and_reads_any_layout():
    from tessel import _core

    with pytest.raises(TypeError):
        _core.row_mean_std(np.ones((3, 3), dtype=np.float32))
    raw = np.arange(18.0).reshape(3, 6)
    expected = _core.row_mean_std(np.ascontiguousarray(raw[:, ::2]))
    for held in (raw[:, ::2], np.asfortranarray(raw[:, ::2])):
        for a, b in zip(_core.row_mean_std(held), expected):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize(
    "make",
    [
        lambda r: pd.DataFrame(r),  # column-major frame: native transpose
        lambda r: np.ascontiguousarray(r),
        lambda r: np.asfortranarray(r),
        lambda r: r[:, ::2].copy()[:, ::1][::1],
        lambda r: np.ascontiguousarray(r)[::2],  # strided rows
        lambda r: pd.DataFrame(r).astype("Float64"),  # nullable dtype with pd.NA
    ],
)
def test_as_array_is_row_major_float64_with_same_values(make):
    raw = np.random.default_rng(3).standard_normal((37, 23))
    raw[raw > 1.5] = np.nan
    src = make(raw)
    expected = np.asarray(pd.DataFrame(src).to_numpy(dtype=float, na_value=np.nan))
    out = _panel.as_array(src)
    assert out.flags.c_contiguous and out.dtype == np.float64
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("level", [0, 1, "order_book_id", "date"])
@pytest.mark.parametrize("shuffle", [False, True])
def test_unstack_float_equals_pandas_unstack(level, shuffle):
    from tessel._panel import unstack_float

    rng = np.random.default_rng(3)
    index = pd.MultiIndex.from_product([[f"{i:06d}.XSHE" for i in range(9)], pd.date_range("2020-01-01", periods=6)],
                                       names=["order_book_id", "date"])
    series = pd.Series(rng.standard_normal(len(index)), index=index).sample(frac=0.7, random_state=2)
    series.iloc[[1, 4]] = [np.nan, np.inf]
    if not shuffle:
        series = series.sort_index()
    pd.testing.assert_frame_equal(unstack_float(series, level), series.unstack(level))
    with pytest.raises(ValueError, match="duplicate"):
        unstack_float(pd.concat([series, series.iloc[:1]]), level)
