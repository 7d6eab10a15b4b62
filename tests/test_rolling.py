"""Window functions: long and awkward panels against pandas, thread-count determinism, argument checks,
and the factories' printed forms and look-back."""

import numpy as np
import pandas as pd
import pytest


from tessel import CORR, DELTA, MA, PCT_CHANGE, REF, STD, SUM, TS_MAX, TS_MIN, TS_RANK, Factor
from tessel import rolling
from tessel._panel import threads
from tests.oracles import assert_same
from tests.panels import random_panel
from tests.widths import same_at_every_width

FUNCS = {
    "sum": (lambda df: rolling.ts_sum(df, 60, 10), lambda df: df.rolling(60, min_periods=10).sum()),
    "mean": (lambda df: rolling.ts_mean(df, 60, 10), lambda df: df.rolling(60, min_periods=10).mean()),
    "std": (lambda df: rolling.ts_std(df, 60, 10), lambda df: df.rolling(60, min_periods=10).std()),
    "min": (lambda df: rolling.ts_min(df, 60, 10), lambda df: df.rolling(60, min_periods=10).min()),
    "max": (lambda df: rolling.ts_max(df, 60, 10), lambda df: df.rolling(60, min_periods=10).max()),
    "rank": (lambda df: rolling.ts_rank(df, 60, 10), lambda df: df.rolling(60, min_periods=10).rank(pct=True)),
    "corr": (lambda df: rolling.ts_corr(df, df.shift(3) + df.iloc[::-1].to_numpy(), 60, 10),
             lambda df: df.rolling(60, min_periods=10).corr(df.shift(3) + df.iloc[::-1].to_numpy())),
}


def price_like(rows, cols, seed):
    """Large level, small moves, long gaps (suspensions) and stretches of an unchanged price."""
    rng = np.random.default_rng(seed)
    x = 1000.0 * np.exp(np.cumsum(rng.standard_normal((rows, cols)) * 0.01, axis=0))
    x[rng.random((rows, cols)) < 0.03] = np.nan
    x[100:180, 0] = np.nan
    x[200:300, 1] = x[200, 1]
    x[50:60, 2] = np.inf
    return pd.DataFrame(x, index=pd.bdate_range("2018-01-02", periods=rows), columns=[f"s{i}" for i in range(cols)])


@pytest.mark.parametrize("name", FUNCS)
def test_long_price_panels_match_pandas(name):
    ours, oracle = FUNCS[name]
    panel = price_like(700, 40, seed=len(name))
    assert_same(ours(panel), oracle(panel), rtol=1e-8, atol=1e-9)


@pytest.mark.parametrize("window, min_periods", [(1, 1), (2, 1), (5, 5), (33, 4), (80, 80)])
@pytest.mark.parametrize("name", ["sum", "mean", "std", "min", "max", "rank", "corr"])
def test_window_and_min_periods_sweep(name, window, min_periods):
    panel = random_panel(75, 70, seed=window, nan=0.2, inf=40)
    other = random_panel(75, 70, seed=window + 1, nan=0.1)
    if name == "corr":
        ours, want = rolling.ts_corr(panel, other, window, min_periods), \
            panel.rolling(window, min_periods=min_periods).corr(other)
    else:
        ours = getattr(rolling, "ts_" + name)(panel, window, min_periods)
        roll = panel.rolling(window, min_periods=min_periods)
        want = roll.rank(pct=True) if name == "rank" else getattr(roll, name)()
    assert_same(ours, want, rtol=1e-9, atol=1e-9)


def test_constant_stretch_has_zero_std_and_no_correlation():
    panel = price_like(400, 3, seed=1)
    std = rolling.ts_std(panel, 20)
    assert (std.iloc[219:300, 1] == 0.0).all()
    corr = rolling.ts_corr(panel, panel * 2.0 + 1.0, 20, 10)
    assert corr.iloc[219:300, 1].isna().all()
    np.testing.assert_allclose(corr.iloc[320:, 1], 1.0)


@pytest.mark.parametrize("name", FUNCS)
def test_same_bits_for_any_thread_count(name):
    ours, _ = FUNCS[name]
    panel = random_panel(300, 333, seed=5, inf=30)
    with threads(1):
        one = ours(panel)
    with threads(2):
        two = ours(panel)
    np.testing.assert_array_equal(one.to_numpy(), two.to_numpy())


@pytest.mark.parametrize("call, match", [
    (lambda df: rolling.ts_mean(df, 0), "window"),
    (lambda df: rolling.ts_mean(df, 2.5), "window"),
    (lambda df: rolling.ts_sum(df, 5, 6), "min_periods"),
    (lambda df: rolling.ts_max(df, 5, 0), "min_periods"),
    (lambda df: rolling.ts_std(df, 5, ddof=-1), "ddof"),
    (lambda df: rolling.ts_rank(df, 5, method="dense"), "method"),
    (lambda df: rolling.ts_rank(df, 5, pct="yes"), "pct"),
    (lambda df: rolling.ts_ref(df, -1), "non-negative"),
    (lambda df: rolling.ts_corr(df, df.iloc[1:], 5), "same dates"),
    (lambda df: REF(Factor("close"), 1.5), "non-negative"),
    (lambda df: STD(Factor("close"), 5, ddof=True), "ddof"),
    (lambda df: TS_RANK(Factor("close"), 5, method="first"), "method"),
    (lambda df: CORR(Factor("close"), Factor("open"), 5, min_periods=9), "min_periods"),
])
def test_bad_arguments_are_refused(call, match):
    with pytest.raises(ValueError, match=match):
        call(random_panel(10, 3))


def test_inputs_are_not_modified_and_labels_kept():
    panel = random_panel(50, 8, seed=2, inf=4)
    before = panel.copy()
    out = rolling.ts_mean(panel, 5)
    pd.testing.assert_frame_equal(panel, before)
    assert out.index is panel.index and out.columns is panel.columns


close, volume = Factor("close"), Factor("volume")


@pytest.mark.parametrize("node, text, shift", [
    (MA(close, 20), "MA(Factor('close'), 20)", 19),
    (SUM(volume, 5, min_periods=3), "SUM(Factor('volume'), 5, min_periods=3)", 4),
    (STD(close, 10, ddof=0), "STD(Factor('close'), 10, ddof=0)", 9),
    (TS_MIN(close, 3), "TS_MIN(Factor('close'), 3)", 2),
    (TS_MAX(MA(close, 5), 3), "TS_MAX(MA(Factor('close'), 5), 3)", 6),
    (TS_RANK(volume, 10, pct=False), "TS_RANK(Factor('volume'), 10, pct=False)", 9),
    (REF(close, 20), "REF(Factor('close'), 20)", 20),
    (REF(close, 0), "REF(Factor('close'), 0)", 0),
    (DELTA(REF(close, 2), 3), "DELTA(REF(Factor('close'), 2), 3)", 5),
    (PCT_CHANGE(close, 1), "PCT_CHANGE(Factor('close'), 1)", 1),
    (CORR(close, REF(volume, 4), 10), "CORR(Factor('close'), REF(Factor('volume'), 4), 10)", 13),
])
def test_factories_print_and_report_their_look_back(node, text, shift):
    assert repr(node) == text
    assert node.shift == shift
    assert isinstance(node, (rolling.RollingWindowFactor, rolling.CombinedRollingWindowFactor))


def test_factories_execute_their_panel_function():
    a, b = random_panel(60, 6, seed=8), random_panel(60, 6, seed=9)
    pd.testing.assert_frame_equal(STD(close, 10, 4, ddof=0).execute(a), rolling.ts_std(a, 10, 4, ddof=0))
    pd.testing.assert_frame_equal(TS_RANK(close, 7, method="max").execute(a), rolling.ts_rank(a, 7, method="max"))
    pd.testing.assert_frame_equal(PCT_CHANGE(close, 3).execute(a), a.pct_change(3, fill_method=None))
    pd.testing.assert_frame_equal(CORR(close, volume, 9).execute(a, b), rolling.ts_corr(a, b, 9))


@pytest.mark.parametrize("layout", ["column_major", "row_major"])
def test_lags_match_pandas_in_either_memory_layout(layout):
    panel = random_panel(30, 70, seed=3, inf=10)
    if layout == "row_major":  # as the engine and the kernels hand panels on
        panel = pd.DataFrame(np.ascontiguousarray(panel.to_numpy()), index=panel.index, columns=panel.columns)
    for n in (0, 1, 29, 31):
        assert_same(rolling.ts_ref(panel, n), panel.shift(n))
        assert_same(rolling.ts_delta(panel, n), panel.diff(n))
        assert_same(rolling.ts_pct_change(panel, n), panel.pct_change(n, fill_method=None))


# Every window kernel on awkward columns (NaN, infinities, huge values, runs of equal values, a short last
# block of columns), as bytes.
_WIDTH_PROBE = """
import sys
import numpy as np
from tessel import _core
rng = np.random.default_rng(5)
out = []
for rows, cols in ((90, 133), (30, 5)):
    x = rng.standard_normal((rows, cols)) * 10.0 ** rng.integers(-5, 5, (rows, cols))
    x[rng.random(x.shape) < 0.1] = np.nan
    x[rng.random(x.shape) < 0.02] = np.inf
    x[rng.random(x.shape) < 0.02] = -np.inf
    x[rng.random(x.shape) < 0.02] = 1e300
    x[10:30, :3] = 2.5
    y = np.roll(x, 1, axis=1) * 0.5 + 1.0
    for threads in (1, 2):
        _core.set_num_threads(threads)
        for window, least in ((5, 1), (20, 10), (200, 3)):
            out += [_core.rolling_sum(x, window, least), _core.rolling_mean(x, window, least),
                    _core.rolling_min(x, window, least), _core.rolling_max(x, window, least),
                    _core.rolling_std(x, window, least, 1), _core.rolling_corr(x, y, window, least),
                    _core.rolling_rank(x, min(window, 60), least, "average", True)]
sys.stdout.write("".join(a.tobytes().hex() for a in out))
"""


def test_every_vector_width_gives_the_same_bits():
    # The window kernels run a version compiled for the widest vectors the CPU has (TESSEL_VECTOR_WIDTH caps
    # it); each column's steps are the same in every version: the same bits.
    assert same_at_every_width(_WIDTH_PROBE)
