"""小工具函数。"""

from __future__ import annotations

import numpy as np
from numpy.lib.stride_tricks import as_strided

__all__ = ["rolling_window"]


def rolling_window(a, window):
    """沿第 0 轴（日期）生成滑动窗口的只读视图，不复制数据。

    Parameters
    ----------
    a : numpy.ndarray
        形状为 (日期数, ...) 的数组，例如 (日期数, 股票数) 的因子面板数值。
    window : int
        窗口长度，1 <= window <= 日期数。

    Returns
    -------
    numpy.ndarray
        形状为 (日期数 - window + 1, window, ...) 的只读视图；第 i 个窗口是 ``a[i:i + window]``，
        即以第 ``i + window - 1`` 个日期结尾的窗口。

    Examples
    --------
    >>> import numpy as np
    >>> rolling_window(np.arange(5.0), 3).sum(axis=1)
    array([3., 6., 9.])
    """
    a = np.asarray(a)
    if a.ndim < 1:
        raise ValueError("rolling_window needs an array with at least one dimension")
    if isinstance(window, bool) or not isinstance(window, (int, np.integer)) or not 1 <= window <= a.shape[0]:
        raise ValueError("window must be an int between 1 and {} (the length of axis 0), got {!r}".format(
            a.shape[0], window))
    shape = (a.shape[0] - window + 1, int(window)) + a.shape[1:]
    strides = (a.strides[0],) + a.strides
    return as_strided(a, shape=shape, strides=strides, writeable=False)
