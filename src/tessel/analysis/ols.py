"""按日期的横截面最小二乘回归残差。"""

from __future__ import annotations

import numpy as np

from tessel import _core

__all__ = ["calc_residuals"]


def calc_residuals(endog, exog):
    """按日期做横截面最小二乘回归（带截距），返回残差。

    对每个日期 t，用 endog[t, :] 对 exog[t, :, :] 的 K 个回归变量加截距做最小二乘回归。只有目标值与全部
    回归变量都是有限值的股票参与当天的回归，其余位置的残差为 NaN。回归通过伪逆求解：回归变量共线、
    行业哑变量与截距线性相关、当天股票数少于回归变量个数等秩亏情形都返回最小二乘残差（y 在回归变量张成
    空间的正交补上的投影，对所有最小二乘解都相同），不会报错。特征值低于最大特征值 1e-11 倍的方向
    （各回归变量先缩放到单位范数）视为完全共线。

    Parameters
    ----------
    endog : numpy.ndarray
        (日期数 T, 股票数 N) 的因变量数组，float64。
    exog : numpy.ndarray
        (T, N, K) 的回归变量数组；K 可以为 0，此时残差为去均值后的 endog。

    Returns
    -------
    numpy.ndarray
        (T, N) 的残差数组，[t, i] 对应日期 t、股票 i。

    Examples
    --------
    >>> import numpy as np
    >>> from tessel.analysis.ols import calc_residuals
    >>> y = np.array([[1.0, 2.0, 4.0, np.nan]])
    >>> x = np.array([[[0.0], [1.0], [2.0], [3.0]]])
    >>> calc_residuals(y, x).round(4)
    array([[ 0.1667, -0.3333,  0.1667,     nan]])
    """
    endog = np.ascontiguousarray(endog, dtype=np.float64)
    exog = np.ascontiguousarray(exog, dtype=np.float64)
    if endog.ndim != 2:
        raise ValueError("endog: expect a 2-d (dates, instruments) array, got shape {}".format(endog.shape))
    if exog.ndim != 3 or exog.shape[:2] != endog.shape:
        raise ValueError(
            "exog: expect a 3-d (dates, instruments, regressors) array matching endog {}, got shape {}".format(
                endog.shape, exog.shape
            )
        )
    return _core.cross_section_residuals_cube(endog, exog, True)
