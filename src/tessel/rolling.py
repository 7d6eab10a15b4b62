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
    return pd.DataFrame(out, index=template.index, columns=template.columns, copy=False)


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


_PARAMS = {
    "df": "因子面板（行：日期，列：order_book_id）。",
    "df1, df2": "两个行列标签相同的因子面板（行：日期，列：order_book_id）。",
    "factor": "子因子。",
    "factor1, factor2": "两个子因子。",
    "window": "窗口长度（交易日数），正整数。",
    "min_periods": "窗口内至少需要的非缺失值个数，默认等于 window（窗口内有缺失即为 NaN）。",
    "ddof": "自由度修正，默认 1（样本标准差）。",
    "method": "并列值的排名方式：'average'（默认）、'min' 或 'max'。",
    "pct": "True（默认）时返回百分比排名：排名除以窗口内非缺失值个数，取值 (0, 1]。",
    "n": "回看的交易日数，非负整数（表达式不能使用未来数据）。",
}
_TYPES = {"df": "pandas.DataFrame", "df1, df2": "pandas.DataFrame", "factor": "AbstractFactor",
          "factor1, factor2": "AbstractFactor", "window": "int", "min_periods": "int, optional", "ddof": "int",
          "method": "str", "pct": "bool", "n": "int"}


def _doc(summary, params, returns, example):
    lines = [summary, "", "Parameters", "----------"]
    for name in params:
        lines += ["{} : {}".format(name, _TYPES[name]), "    " + _PARAMS[name]]
    lines += ["", "Returns", "-------"] + returns.splitlines() + ["", "Examples", "--------", ">>> " + example]
    return "\n".join(lines) + "\n"


def _min_periods(window, min_periods):
    if min_periods is None:
        return window
    if isinstance(min_periods, bool) or not isinstance(min_periods, (int, np.integer)) \
            or not 1 <= min_periods <= window:
        raise ValueError("min_periods must be an int between 1 and window ({}), got {!r}".format(
            window, min_periods))
    return int(min_periods)


def _check_ddof(ddof):
    if isinstance(ddof, bool) or not isinstance(ddof, (int, np.integer)) or ddof < 0:
        raise ValueError("ddof must be a non-negative int, got {!r}".format(ddof))
    return int(ddof)


def _check_rank_options(method, pct):
    if method not in ("average", "min", "max"):
        raise ValueError("method must be one of 'average', 'min', 'max', got {!r}".format(method))
    if not isinstance(pct, (bool, np.bool_)):
        raise ValueError("pct must be a bool, got {!r}".format(pct))


def _check_lag(n):
    if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 0:
        raise ValueError("n must be a non-negative int (a number of trading dates back), got {!r}".format(n))
    return int(n)


def _fit_to(df, *sizes):
    """Sizes capped at the panel's row count + 1: a window (or min_periods, ddof) longer than the panel gives what
    one just past its length gives, and the value then fits the kernels' 64-bit arguments."""
    cap = len(df) + 1 if isinstance(df, pd.DataFrame) else None
    return [size if cap is None else min(size, cap) for size in sizes]


def _native(kernel, df, *args):
    from ._panel import check_panel, like, values_of

    return like(check_panel(df), kernel(values_of(df), *args))


def _kernel(name):
    from . import _core

    return getattr(_core, name)


_WINDOW = ("df", "window", "min_periods")
_MISSING = "缺失值（NaN 与 ±inf）跳过"


def ts_sum(df, window, min_periods=None):
    window = _check_window(window)
    return _native(_kernel("rolling_sum"), df, *_fit_to(df, window, _min_periods(window, min_periods)))


def ts_mean(df, window, min_periods=None):
    window = _check_window(window)
    return _native(_kernel("rolling_mean"), df, *_fit_to(df, window, _min_periods(window, min_periods)))


def ts_min(df, window, min_periods=None):
    window = _check_window(window)
    return _native(_kernel("rolling_min"), df, *_fit_to(df, window, _min_periods(window, min_periods)))


def ts_max(df, window, min_periods=None):
    window = _check_window(window)
    return _native(_kernel("rolling_max"), df, *_fit_to(df, window, _min_periods(window, min_periods)))


def ts_std(df, window, min_periods=None, ddof=1):
    window = _check_window(window)
    sizes = _fit_to(df, window, _min_periods(window, min_periods), _check_ddof(ddof))
    return _native(_kernel("rolling_std"), df, *sizes)


def ts_rank(df, window, min_periods=None, method="average", pct=True):
    window = _check_window(window)
    _check_rank_options(method, pct)
    return _native(_kernel("rolling_rank"), df, *_fit_to(df, window, _min_periods(window, min_periods)), method,
                   bool(pct))


def ts_corr(df1, df2, window, min_periods=None):
    from ._panel import check_panel, values_of

    window = _check_window(window)
    check_panel(df1, "df1")
    check_panel(df2, "df2")
    if not (df1.index.equals(df2.index) and df1.columns.equals(df2.columns)):
        raise ValueError("ts_corr needs two panels with the same dates and order_book_ids")
    corr = _kernel("rolling_corr")
    return _native(lambda a, *args: corr(a, values_of(df2), *args), df1,
                   *_fit_to(df1, window, _min_periods(window, min_periods)))


def _lag(df, n, op):
    from ._panel import check_panel

    n, = _fit_to(check_panel(df), _check_lag(n))
    return _native(_kernel("lag"), df, n, op)


def ts_ref(df, n):
    return _lag(df, n, "ref")


def ts_delta(df, n):
    return _lag(df, n, "delta")


def ts_pct_change(df, n):
    return _lag(df, n, "pct_change")


_SHAPE = "pandas.DataFrame\n    同形状的新面板，"
ts_sum.__doc__ = _doc("滚动窗口求和：每只股票最近 window 个交易日的和。", _WINDOW,
                      _SHAPE + _MISSING + "；与 ``df.rolling(window, min_periods).sum()`` 一致。", "ts_sum(df, 5)")
ts_mean.__doc__ = _doc("滚动窗口均值：每只股票最近 window 个交易日的平均值。", _WINDOW,
                       _SHAPE + _MISSING + "；与 ``df.rolling(window, min_periods).mean()`` 一致。", "ts_mean(df, 20)")
ts_min.__doc__ = _doc("滚动窗口最小值。", _WINDOW,
                      _SHAPE + _MISSING + "；与 ``df.rolling(window, min_periods).min()`` 一致。", "ts_min(df, 20)")
ts_max.__doc__ = _doc("滚动窗口最大值。", _WINDOW,
                      _SHAPE + _MISSING + "；与 ``df.rolling(window, min_periods).max()`` 一致。", "ts_max(df, 20)")
ts_std.__doc__ = _doc("滚动窗口标准差。", _WINDOW + ("ddof",),
                      _SHAPE + _MISSING + "；非缺失值不超过 ddof 个时为 NaN；窗口内数值全部相同时恰为 0。\n"
                      "    与 ``df.rolling(window, min_periods).std(ddof)`` 一致。", "ts_std(df, 20)")
ts_rank.__doc__ = _doc("时间序列排名：当日值在该股票最近 window 个交易日中的升序排名。", _WINDOW + ("method", "pct"),
                       _SHAPE + "缺失值（NaN 与 ±inf）不参与排名，当日值缺失时为 NaN。\n"
                       "    与 ``df.rolling(window, min_periods).rank(method=method, pct=pct)`` 一致。",
                       "ts_rank(df, 20)")
ts_corr.__doc__ = _doc("滚动相关系数：每只股票两个因子在最近 window 个交易日上的 Pearson 相关系数。",
                       ("df1, df2", "window", "min_periods"),
                       _SHAPE + "只用两者都不缺失（非 NaN、非 ±inf）的日期，min_periods 按这些日期计数；\n"
                       "    少于 2 对或任一方在窗口内恒定时为 NaN。与 ``df1.rolling(window, min_periods).corr(df2)`` 一致。",
                       "ts_corr(close, volume, 20)")
ts_ref.__doc__ = _doc("取 n 个交易日前的值。", ("df", "n"), _SHAPE + "前 n 行为 NaN；与 ``df.shift(n)`` 一致。",
                      "ts_ref(df, 1)")
ts_delta.__doc__ = _doc("与 n 个交易日前的差值：``df - df.shift(n)``。", ("df", "n"),
                        _SHAPE + "前 n 行为 NaN；与 ``df.diff(n)`` 一致。", "ts_delta(df, 5)")
ts_pct_change.__doc__ = _doc("相对 n 个交易日前的变化率：``df / df.shift(n) - 1``。", ("df", "n"),
                             _SHAPE + "前 n 行为 NaN；缺失值不做填充（与 ``df.pct_change(n, fill_method=None)`` 一致），\n"
                             "    除以 0 按浮点规则得到 inf 或 NaN。", "ts_pct_change(df, 20)")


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


def _options(**kwargs):
    # Only options that differ from their defaults are stored, so a node prints the way it was written.
    return {k: v for k, (v, default) in kwargs.items() if v is not default and v != default}


def MA(factor, window, min_periods=None):
    _check_factor(factor)
    window = _check_window(window)
    _min_periods(window, min_periods)
    return _NativeRollingFactor("MA", ts_mean, window, factor, (window,), **_options(min_periods=(min_periods, None)))


def SUM(factor, window, min_periods=None):
    _check_factor(factor)
    window = _check_window(window)
    _min_periods(window, min_periods)
    return _NativeRollingFactor("SUM", ts_sum, window, factor, (window,), **_options(min_periods=(min_periods, None)))


def TS_MIN(factor, window, min_periods=None):
    _check_factor(factor)
    window = _check_window(window)
    _min_periods(window, min_periods)
    return _NativeRollingFactor("TS_MIN", ts_min, window, factor, (window,),
                                **_options(min_periods=(min_periods, None)))


def TS_MAX(factor, window, min_periods=None):
    _check_factor(factor)
    window = _check_window(window)
    _min_periods(window, min_periods)
    return _NativeRollingFactor("TS_MAX", ts_max, window, factor, (window,),
                                **_options(min_periods=(min_periods, None)))


def STD(factor, window, min_periods=None, ddof=1):
    _check_factor(factor)
    window = _check_window(window)
    _min_periods(window, min_periods)
    _check_ddof(ddof)
    return _NativeRollingFactor("STD", ts_std, window, factor, (window,),
                                **_options(min_periods=(min_periods, None), ddof=(ddof, 1)))


def TS_RANK(factor, window, min_periods=None, method="average", pct=True):
    _check_factor(factor)
    window = _check_window(window)
    _min_periods(window, min_periods)
    _check_rank_options(method, pct)
    return _NativeRollingFactor("TS_RANK", ts_rank, window, factor, (window,),
                                **_options(min_periods=(min_periods, None), method=(method, "average"),
                                           pct=(pct, True)))


def CORR(factor1, factor2, window, min_periods=None):
    window = _check_window(window)
    _min_periods(window, min_periods)
    return _NativeCombinedRollingFactor("CORR", ts_corr, window, (factor1, factor2),
                                        **_options(min_periods=(min_periods, None)))


def REF(factor, n):
    _check_factor(factor)
    n = _check_lag(n)
    return _NativeRollingFactor("REF", ts_ref, n + 1, factor, (n,))


def DELTA(factor, n):
    _check_factor(factor)
    n = _check_lag(n)
    return _NativeRollingFactor("DELTA", ts_delta, n + 1, factor, (n,))


def PCT_CHANGE(factor, n):
    _check_factor(factor)
    n = _check_lag(n)
    return _NativeRollingFactor("PCT_CHANGE", ts_pct_change, n + 1, factor, (n,))


_NODE = "RollingWindowFactor"
_FWINDOW = ("factor", "window", "min_periods")
MA.__doc__ = _doc("滚动均值因子：每只股票最近 window 个交易日的均值（见 ``ts_mean``）。", _FWINDOW, _NODE,
                  "MA(Factor('close'), 20)\nMA(Factor('close'), 20)")
SUM.__doc__ = _doc("滚动求和因子（见 ``ts_sum``）。", _FWINDOW, _NODE, "SUM(Factor('volume'), 5)\nSUM(Factor('volume'), 5)")
TS_MIN.__doc__ = _doc("滚动最小值因子（见 ``ts_min``）。", _FWINDOW, _NODE, "TS_MIN(Factor('low'), 20)\nTS_MIN(Factor('low'), 20)")
TS_MAX.__doc__ = _doc("滚动最大值因子（见 ``ts_max``）。", _FWINDOW, _NODE,
                      "TS_MAX(Factor('high'), 20)\nTS_MAX(Factor('high'), 20)")
STD.__doc__ = _doc("滚动标准差因子（见 ``ts_std``）。", _FWINDOW + ("ddof",), _NODE,
                   "STD(Factor('close') / REF(Factor('close'), 1) - 1, 20)\n"
                   "STD(((Factor('close') / REF(Factor('close'), 1)) - 1), 20)")
TS_RANK.__doc__ = _doc("时间序列排名因子：当日值在最近 window 个交易日中的（百分比）排名（见 ``ts_rank``）。",
                       _FWINDOW + ("method", "pct"), _NODE, "TS_RANK(Factor('volume'), 10)\nTS_RANK(Factor('volume'), 10)")
CORR.__doc__ = _doc("滚动相关系数因子：两个因子在最近 window 个交易日上的相关系数（见 ``ts_corr``）。",
                    ("factor1, factor2", "window", "min_periods"), "CombinedRollingWindowFactor",
                    "CORR(Factor('close'), Factor('volume'), 20)\nCORR(Factor('close'), Factor('volume'), 20)")
REF.__doc__ = _doc("n 个交易日前的值（见 ``ts_ref``）。", ("factor", "n"), _NODE,
                   "REF(Factor('close'), 20)\nREF(Factor('close'), 20)")
DELTA.__doc__ = _doc("与 n 个交易日前的差值（见 ``ts_delta``）。", ("factor", "n"), _NODE,
                     "DELTA(Factor('close'), 5)\nDELTA(Factor('close'), 5)")
PCT_CHANGE.__doc__ = _doc("相对 n 个交易日前的变化率（见 ``ts_pct_change``）。", ("factor", "n"), _NODE,
                          "PCT_CHANGE(Factor('close'), 20)\nPCT_CHANGE(Factor('close'), 20)")

__all__ += ["MA", "STD", "SUM", "TS_MIN", "TS_MAX", "REF", "DELTA", "PCT_CHANGE", "TS_RANK", "CORR"]
