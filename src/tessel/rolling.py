"""时间序列（滚动窗口）因子：每只股票沿日期在最近 window 个交易日上计算。"""

from __future__ import annotations

import numpy as np
import pandas as pd

from .interface import AbstractFactor, _check_factor
from .utils import rolling_window

__all__ = ["RollingWindowFactor", "CombinedRollingWindowFactor"]


def _check_window(window):
    if isinstance(window, bool) or not isinstance(window, (int, np.integer)) or window < 1:
        raise ValueError("window must be a positive int, got {!r}".format(window))
    return int(window)


def _apply_windows(func, window, panels):
    """Call ``func`` once on the strided windows of every panel; the first window-1 dates have no full window."""
    template = panels[0]
    rows, cols = template.shape
    out = np.full((rows, cols), np.nan)
    if rows >= window:
        arrays = [np.ascontiguousarray(p.to_numpy(dtype=np.float64, na_value=np.nan)) for p in panels]
        values = np.asarray(func(*[rolling_window(a, window) for a in arrays]), dtype=np.float64)
        if values.shape != (rows - window + 1, cols):
            raise ValueError("{} returned shape {}, expected {} (one row per window, one column per "
                             "instrument)".format(getattr(func, "__name__", func), values.shape,
                                                  (rows - window + 1, cols)))
        out[window - 1:] = values
    return pd.DataFrame(out, index=template.index, columns=template.columns)


class RollingWindowFactor(AbstractFactor):
    """滚动窗口因子：对一个因子在每只股票最近 window 个交易日上计算。

    Parameters
    ----------
    func : callable
        ``func(windows)``，``windows`` 是形状为 (窗口数, window, 股票数) 的数组
        （见 ``tessel.utils.rolling_window``），返回形状为 (窗口数, 股票数) 的数组；
        第 i 行对应以第 ``i + window - 1`` 个日期结尾的窗口。前 window - 1 个日期的结果为 NaN。
        请用向量化的 numpy 运算（沿 axis=1 归约），缺失值的处理由 func 自行决定。
    window : int
        窗口长度（交易日数），正整数。
    factor : AbstractFactor
        子因子。

    Examples
    --------
    >>> import numpy as np
    >>> from tessel import Factor
    >>> def range_ratio(w):
    ...     return np.nanmax(w, axis=1) / np.nanmin(w, axis=1) - 1
    >>> f = RollingWindowFactor(range_ratio, 20, Factor('close'))
    >>> f
    RollingWindow(range_ratio, 20, Factor('close'))
    >>> f.shift
    19
    """

    def __init__(self, func, window, factor):
        _check_factor(factor)
        self._func = func
        self._window = _check_window(window)
        self._factor = factor

    @property
    def window(self):
        return self._window

    @property
    def shift(self):
        return self._factor.shift + self._window - 1

    @property
    def sub_factors(self):
        return [self._factor]

    def execute(self, *factors):
        return _apply_windows(self._func, self._window, factors)

    def __repr__(self):
        return "RollingWindow({}, {}, {!r})".format(getattr(self._func, "__name__", self._func), self._window,
                                                    self._factor)


class CombinedRollingWindowFactor(AbstractFactor):
    """多因子滚动窗口因子：对多个因子在每只股票最近 window 个交易日上共同计算。

    Parameters
    ----------
    func : callable
        ``func(*windows)``，按子因子顺序接收各自形状为 (窗口数, window, 股票数) 的窗口数组，
        返回形状为 (窗口数, 股票数) 的数组。前 window - 1 个日期的结果为 NaN。
    window : int
        窗口长度（交易日数），正整数。
    factors : AbstractFactor
        一个或多个子因子。

    Examples
    --------
    >>> import numpy as np
    >>> from tessel import Factor
    >>> def vwap(price, volume):
    ...     return (price * volume).sum(axis=1) / volume.sum(axis=1)
    >>> CombinedRollingWindowFactor(vwap, 5, Factor('close'), Factor('volume'))
    CombinedRollingWindow(vwap, 5, Factor('close'), Factor('volume'))
    """

    def __init__(self, func, window, *factors):
        if not factors:
            raise ValueError("CombinedRollingWindowFactor needs at least one factor")
        for f in factors:
            _check_factor(f)
        self._func = func
        self._window = _check_window(window)
        self._factors = tuple(factors)

    @property
    def window(self):
        return self._window

    @property
    def shift(self):
        return max(f.shift for f in self._factors) + self._window - 1

    @property
    def sub_factors(self):
        return list(self._factors)

    def execute(self, *factors):
        return _apply_windows(self._func, self._window, factors)

    def __repr__(self):
        return "CombinedRollingWindow({}, {}, {})".format(getattr(self._func, "__name__", self._func),
                                                          self._window,
                                                          ", ".join(repr(f) for f in self._factors))


# ---------------------------------------------------------------------------------------------------------
# Common window functions on panels (C++ kernels) and their upper-case factories.
# ---------------------------------------------------------------------------------------------------------


def _min_periods(window, min_periods):
    if min_periods is None:
        return window
    if isinstance(min_periods, bool) or not isinstance(min_periods, (int, np.integer)) \
            or not 1 <= min_periods <= window:
        raise ValueError("min_periods must be an int between 1 and window ({}), got {!r}".format(
            window, min_periods))
    return int(min_periods)


def _native(kernel, df, *args):
    from ._panel import as_array, like

    if not isinstance(df, pd.DataFrame):
        raise ValueError("expected a factor panel (DataFrame of dates x order_book_id), got {}".format(
            type(df).__name__))
    return like(df, kernel(as_array(df), *args))


def _window_function(kernel_name):
    def run(df, window, min_periods=None):
        from . import _core

        window = _check_window(window)
        return _native(getattr(_core, kernel_name), df, window, _min_periods(window, min_periods))

    return run


ts_sum = _window_function("rolling_sum")
ts_sum.__name__ = "ts_sum"
ts_sum.__doc__ = """滚动窗口求和：每只股票最近 window 个交易日的和。

    Parameters
    ----------
    df : pandas.DataFrame
        因子面板（行：日期，列：order_book_id）。
    window : int
        窗口长度。
    min_periods : int, optional
        窗口内至少需要的非缺失值个数，默认等于 window（窗口内有缺失即为 NaN）。

    Returns
    -------
    pandas.DataFrame
        同形状的新面板。缺失值（NaN 与 ±inf）跳过；与 ``df.rolling(window, min_periods).sum()`` 一致。

    Examples
    --------
    >>> ts_sum(df, 5)
    """

ts_mean = _window_function("rolling_mean")
ts_mean.__name__ = "ts_mean"
ts_mean.__doc__ = """滚动窗口均值：每只股票最近 window 个交易日的平均值。

    Parameters
    ----------
    df : pandas.DataFrame
        因子面板（行：日期，列：order_book_id）。
    window : int
        窗口长度。
    min_periods : int, optional
        窗口内至少需要的非缺失值个数，默认等于 window。

    Returns
    -------
    pandas.DataFrame
        同形状的新面板，缺失值（NaN 与 ±inf）跳过；与 ``df.rolling(window, min_periods).mean()`` 一致。

    Examples
    --------
    >>> ts_mean(df, 20)
    """

ts_min = _window_function("rolling_min")
ts_min.__name__ = "ts_min"
ts_min.__doc__ = """滚动窗口最小值。

    Parameters
    ----------
    df : pandas.DataFrame
        因子面板（行：日期，列：order_book_id）。
    window : int
        窗口长度。
    min_periods : int, optional
        窗口内至少需要的非缺失值个数，默认等于 window。

    Returns
    -------
    pandas.DataFrame
        同形状的新面板，缺失值（NaN 与 ±inf）跳过；与 ``df.rolling(window, min_periods).min()`` 一致。

    Examples
    --------
    >>> ts_min(df, 20)
    """

ts_max = _window_function("rolling_max")
ts_max.__name__ = "ts_max"
ts_max.__doc__ = """滚动窗口最大值。

    Parameters
    ----------
    df : pandas.DataFrame
        因子面板（行：日期，列：order_book_id）。
    window : int
        窗口长度。
    min_periods : int, optional
        窗口内至少需要的非缺失值个数，默认等于 window。

    Returns
    -------
    pandas.DataFrame
        同形状的新面板，缺失值（NaN 与 ±inf）跳过；与 ``df.rolling(window, min_periods).max()`` 一致。

    Examples
    --------
    >>> ts_max(df, 20)
    """


def ts_std(df, window, min_periods=None, ddof=1):
    """滚动窗口标准差。

    Parameters
    ----------
    df : pandas.DataFrame
        因子面板（行：日期，列：order_book_id）。
    window : int
        窗口长度。
    min_periods : int, optional
        窗口内至少需要的非缺失值个数，默认等于 window。
    ddof : int
        自由度修正，默认 1（样本标准差）。

    Returns
    -------
    pandas.DataFrame
        同形状的新面板。缺失值（NaN 与 ±inf）跳过；非缺失值不超过 ddof 个时为 NaN；
        窗口内数值全部相同时恰为 0。与 ``df.rolling(window, min_periods).std(ddof)`` 一致。

    Examples
    --------
    >>> ts_std(df, 20)
    """
    from . import _core

    window = _check_window(window)
    if isinstance(ddof, bool) or not isinstance(ddof, (int, np.integer)) or ddof < 0:
        raise ValueError("ddof must be a non-negative int, got {!r}".format(ddof))
    return _native(_core.rolling_std, df, window, _min_periods(window, min_periods), int(ddof))


def ts_rank(df, window, min_periods=None, method="average", pct=True):
    """时间序列排名：当日值在该股票最近 window 个交易日中的排名。

    Parameters
    ----------
    df : pandas.DataFrame
        因子面板（行：日期，列：order_book_id）。
    window : int
        窗口长度。
    min_periods : int, optional
        窗口内至少需要的非缺失值个数，默认等于 window。
    method : str
        并列值的排名方式：'average'（默认）、'min' 或 'max'。
    pct : bool
        True（默认）时返回百分比排名（排名除以窗口内非缺失值个数，取值 (0, 1]）。

    Returns
    -------
    pandas.DataFrame
        同形状的新面板，升序排名，缺失值（NaN 与 ±inf）不参与排名；当日值缺失时为 NaN。
        与 ``df.rolling(window, min_periods).rank(method=method, pct=pct)`` 一致。

    Examples
    --------
    >>> ts_rank(df, 20)
    """
    from . import _core

    window = _check_window(window)
    if method not in ("average", "min", "max"):
        raise ValueError("method must be one of 'average', 'min', 'max', got {!r}".format(method))
    if not isinstance(pct, (bool, np.bool_)):
        raise ValueError("pct must be a bool, got {!r}".format(pct))
    return _native(_core.rolling_rank, df, window, _min_periods(window, min_periods), method, bool(pct))


def ts_corr(df1, df2, window, min_periods=None):
    """滚动相关系数：每只股票两个因子在最近 window 个交易日上的 Pearson 相关系数。

    Parameters
    ----------
    df1, df2 : pandas.DataFrame
        两个行列标签相同的因子面板（行：日期，列：order_book_id）。
    window : int
        窗口长度。
    min_periods : int, optional
        窗口内两者都不缺失的日期至少需要的个数，默认等于 window。

    Returns
    -------
    pandas.DataFrame
        同形状的新面板。只用两者都不缺失（非 NaN、非 ±inf）的日期；少于 2 对或任一方在窗口内恒定时为 NaN。
        与 ``df1.rolling(window, min_periods).corr(df2)`` 一致。

    Examples
    --------
    >>> ts_corr(close, volume, 20)
    """
    from ._panel import as_array
    from . import _core

    window = _check_window(window)
    for df in (df1, df2):
        if not isinstance(df, pd.DataFrame):
            raise ValueError("expected factor panels (DataFrames of dates x order_book_id), got {}".format(
                type(df).__name__))
    if not (df1.index.equals(df2.index) and df1.columns.equals(df2.columns)):
        raise ValueError("ts_corr needs two panels with the same dates and order_book_ids")
    return _native(lambda a, *args: _core.rolling_corr(a, as_array(df2), *args), df1, window,
                   _min_periods(window, min_periods))


def _check_lag(n):
    if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 0:
        raise ValueError("n must be a non-negative int (a number of trading dates back), got {!r}".format(n))
    return int(n)


def ts_ref(df, n):
    """取 n 个交易日前的值（REF）。

    Parameters
    ----------
    df : pandas.DataFrame
        因子面板（行：日期，列：order_book_id）。
    n : int
        回看的交易日数，非负整数（不允许使用未来数据）。

    Returns
    -------
    pandas.DataFrame
        同形状的新面板，前 n 行为 NaN；与 ``df.shift(n)`` 一致。

    Examples
    --------
    >>> ts_ref(df, 1)
    """
    from . import _core

    return _native(_core.lag, df, _check_lag(n), "ref")


def ts_delta(df, n):
    """与 n 个交易日前的差值：``df - df.shift(n)``。

    Parameters
    ----------
    df : pandas.DataFrame
        因子面板（行：日期，列：order_book_id）。
    n : int
        回看的交易日数，非负整数。

    Returns
    -------
    pandas.DataFrame
        同形状的新面板，前 n 行为 NaN。

    Examples
    --------
    >>> ts_delta(df, 5)
    """
    from . import _core

    return _native(_core.lag, df, _check_lag(n), "delta")


def ts_pct_change(df, n):
    """相对 n 个交易日前的变化率：``df / df.shift(n) - 1``。

    Parameters
    ----------
    df : pandas.DataFrame
        因子面板（行：日期，列：order_book_id）。
    n : int
        回看的交易日数，非负整数。

    Returns
    -------
    pandas.DataFrame
        同形状的新面板，前 n 行为 NaN；缺失值不做填充（与 ``df.pct_change(n, fill_method=None)`` 一致），
        除以 0 按浮点规则得到 inf 或 NaN。

    Examples
    --------
    >>> ts_pct_change(df, 20)
    """
    from . import _core

    return _native(_core.lag, df, _check_lag(n), "pct_change")


class _NativeRollingFactor(RollingWindowFactor):
    """A built-in window function: the whole panel goes to one C++ kernel instead of a Python ``func``."""

    def __init__(self, label, func, window, factor, shown, **kwargs):
        RollingWindowFactor.__init__(self, func, window, factor)
        self._label = label
        self._shown = shown
        self._kwargs = kwargs

    def execute(self, *factors):
        return self._func(*factors, *self._shown, **self._kwargs)

    def __repr__(self):
        extra = "".join(", {}={!r}".format(k, v) for k, v in self._kwargs.items())
        return "{}({!r}, {}{})".format(self._label, self._factor, ", ".join(map(repr, self._shown)), extra)


def _options(**kwargs):
    # Only options that differ from their defaults are stored, so a node prints the way it was written.
    return {k: v for k, (v, default) in kwargs.items() if v is not default and v != default}


def _factory(label, func, doc):
    def make(factor, window, min_periods=None):
        window = _check_window(window)
        _check_factor(factor)
        _min_periods(window, min_periods)
        return _NativeRollingFactor(label, func, window, factor, (window,),
                                    **_options(min_periods=(min_periods, None)))

    make.__name__ = make.__qualname__ = label
    make.__doc__ = doc
    return make


MA = _factory("MA", ts_mean, """滚动均值因子：每只股票最近 window 个交易日的均值（见 ``ts_mean``）。

    Parameters
    ----------
    factor : AbstractFactor
        子因子。
    window : int
        窗口长度。
    min_periods : int, optional
        窗口内至少需要的非缺失值个数，默认等于 window。

    Returns
    -------
    RollingWindowFactor

    Examples
    --------
    >>> MA(Factor('close'), 20)
    MA(Factor('close'), 20)
    """)

SUM = _factory("SUM", ts_sum, """滚动求和因子（见 ``ts_sum``）。

    Parameters
    ----------
    factor : AbstractFactor
        子因子。
    window : int
        窗口长度。
    min_periods : int, optional
        窗口内至少需要的非缺失值个数，默认等于 window。

    Returns
    -------
    RollingWindowFactor

    Examples
    --------
    >>> SUM(Factor('volume'), 5)
    SUM(Factor('volume'), 5)
    """)

TS_MIN = _factory("TS_MIN", ts_min, """滚动最小值因子（见 ``ts_min``）。

    Parameters
    ----------
    factor : AbstractFactor
        子因子。
    window : int
        窗口长度。
    min_periods : int, optional
        窗口内至少需要的非缺失值个数，默认等于 window。

    Returns
    -------
    RollingWindowFactor

    Examples
    --------
    >>> TS_MIN(Factor('low'), 20)
    TS_MIN(Factor('low'), 20)
    """)

TS_MAX = _factory("TS_MAX", ts_max, """滚动最大值因子（见 ``ts_max``）。

    Parameters
    ----------
    factor : AbstractFactor
        子因子。
    window : int
        窗口长度。
    min_periods : int, optional
        窗口内至少需要的非缺失值个数，默认等于 window。

    Returns
    -------
    RollingWindowFactor

    Examples
    --------
    >>> TS_MAX(Factor('high'), 20)
    TS_MAX(Factor('high'), 20)
    """)


def STD(factor, window, min_periods=None, ddof=1):
    """滚动标准差因子（见 ``ts_std``）。

    Parameters
    ----------
    factor : AbstractFactor
        子因子。
    window : int
        窗口长度。
    min_periods : int, optional
        窗口内至少需要的非缺失值个数，默认等于 window。
    ddof : int
        自由度修正，默认 1。

    Returns
    -------
    RollingWindowFactor

    Examples
    --------
    >>> STD(Factor('close') / REF(Factor('close'), 1) - 1, 20)
    STD(((Factor('close') / REF(Factor('close'), 1)) - 1), 20)
    """
    window = _check_window(window)
    _check_factor(factor)
    _min_periods(window, min_periods)
    if isinstance(ddof, bool) or not isinstance(ddof, (int, np.integer)) or ddof < 0:
        raise ValueError("ddof must be a non-negative int, got {!r}".format(ddof))
    return _NativeRollingFactor("STD", ts_std, window, factor, (window,),
                                **_options(min_periods=(min_periods, None), ddof=(ddof, 1)))


def TS_RANK(factor, window, min_periods=None, method="average", pct=True):
    """时间序列排名因子：当日值在最近 window 个交易日中的（百分比）排名（见 ``ts_rank``）。

    Parameters
    ----------
    factor : AbstractFactor
        子因子。
    window : int
        窗口长度。
    min_periods : int, optional
        窗口内至少需要的非缺失值个数，默认等于 window。
    method : str
        并列值的排名方式：'average'（默认）、'min' 或 'max'。
    pct : bool
        是否返回百分比排名，默认 True。

    Returns
    -------
    RollingWindowFactor

    Examples
    --------
    >>> TS_RANK(Factor('volume'), 10)
    TS_RANK(Factor('volume'), 10)
    """
    window = _check_window(window)
    _check_factor(factor)
    _min_periods(window, min_periods)
    if method not in ("average", "min", "max"):
        raise ValueError("method must be one of 'average', 'min', 'max', got {!r}".format(method))
    if not isinstance(pct, (bool, np.bool_)):
        raise ValueError("pct must be a bool, got {!r}".format(pct))
    return _NativeRollingFactor("TS_RANK", ts_rank, window, factor, (window,),
                                **_options(min_periods=(min_periods, None), method=(method, "average"),
                                           pct=(pct, True)))


def _lag_factory(label, func, doc):
    def make(factor, n):
        n = _check_lag(n)
        _check_factor(factor)
        return _NativeRollingFactor(label, func, n + 1, factor, (n,))

    make.__name__ = make.__qualname__ = label
    make.__doc__ = doc
    return make


REF = _lag_factory("REF", ts_ref, """n 个交易日前的值（见 ``ts_ref``）。

    Parameters
    ----------
    factor : AbstractFactor
        子因子。
    n : int
        回看的交易日数，非负整数。

    Returns
    -------
    RollingWindowFactor

    Examples
    --------
    >>> REF(Factor('close'), 20)
    REF(Factor('close'), 20)
    """)

DELTA = _lag_factory("DELTA", ts_delta, """与 n 个交易日前的差值（见 ``ts_delta``）。

    Parameters
    ----------
    factor : AbstractFactor
        子因子。
    n : int
        回看的交易日数，非负整数。

    Returns
    -------
    RollingWindowFactor

    Examples
    --------
    >>> DELTA(Factor('close'), 5)
    DELTA(Factor('close'), 5)
    """)

PCT_CHANGE = _lag_factory("PCT_CHANGE", ts_pct_change, """相对 n 个交易日前的变化率（见 ``ts_pct_change``）。

    Parameters
    ----------
    factor : AbstractFactor
        子因子。
    n : int
        回看的交易日数，非负整数。

    Returns
    -------
    RollingWindowFactor

    Examples
    --------
    >>> PCT_CHANGE(Factor('close'), 20)
    PCT_CHANGE(Factor('close'), 20)
    """)


class _NativeCombinedRollingFactor(CombinedRollingWindowFactor):
    def __init__(self, label, func, window, factors, **kwargs):
        CombinedRollingWindowFactor.__init__(self, func, window, *factors)
        self._label = label
        self._kwargs = kwargs

    def execute(self, *factors):
        return self._func(*factors, self._window, **self._kwargs)

    def __repr__(self):
        extra = "".join(", {}={!r}".format(k, v) for k, v in self._kwargs.items())
        return "{}({}, {}{})".format(self._label, ", ".join(map(repr, self._factors)), self._window, extra)


def CORR(factor1, factor2, window, min_periods=None):
    """滚动相关系数因子：两个因子在最近 window 个交易日上的相关系数（见 ``ts_corr``）。

    Parameters
    ----------
    factor1, factor2 : AbstractFactor
        两个子因子。
    window : int
        窗口长度。
    min_periods : int, optional
        两者都不缺失的日期至少需要的个数，默认等于 window。

    Returns
    -------
    CombinedRollingWindowFactor

    Examples
    --------
    >>> CORR(Factor('close'), Factor('volume'), 20)
    CORR(Factor('close'), Factor('volume'), 20)
    """
    window = _check_window(window)
    _min_periods(window, min_periods)
    return _NativeCombinedRollingFactor("CORR", ts_corr, window, (factor1, factor2),
                                        **_options(min_periods=(min_periods, None)))


__all__ += ["MA", "STD", "SUM", "TS_MIN", "TS_MAX", "REF", "DELTA", "PCT_CHANGE", "TS_RANK", "CORR"]
