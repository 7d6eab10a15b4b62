"""去极值方法：按日期对横截面做截断（缩尾）。

两张方法表，键为方法名：

- ``BATCH_WINSORIZE_METHODS``：整块因子面板进、整块面板出（每个日期一行，一次调用 C++ 内核）；
- ``WINSORIZE_METHODS``：单个日期的横截面（以 ``order_book_id`` 为索引的 Series）进、同索引的 Series 出。

两张表的方法相同，单日版本在一行上调用同一个内核。边界只用该日期的有限值估计（NaN 为缺失，±inf
不参与估计，否则一个无穷值会让当天的均值、标准差或分位数失效）；随后所有非缺失值（包括 ±inf）都截断到
边界内，NaN 保持 NaN。无法估计的边界（当天没有有限值；"std" 少于两个有限值）不做截断。
"""

from __future__ import annotations

import pandas as pd

from tessel import _core
from tessel._panel import like, values_of

__all__ = [
    "MAD_SCALE",
    "WINSORIZE_METHODS",
    "BATCH_WINSORIZE_METHODS",
    "winsorize_mad",
    "winsorize_percentile",
    "winsorize_std",
    "batch_winsorize_mad",
    "batch_winsorize_percentile",
    "batch_winsorize_std",
]

#: MAD 到正态标准差的换算系数：对正态分布，1.4826 × MAD 是标准差的一致估计。
MAD_SCALE = 1.4826


def _batch(method: str, factor_data: pd.DataFrame) -> pd.DataFrame:
    return like(factor_data, _core.winsorize(values_of(factor_data), method))


def _row(method: str, series: pd.Series) -> pd.Series:
    values = values_of(series).reshape(1, -1)
    return pd.Series(_core.winsorize(values, method)[0], index=series.index, name=series.name)


def batch_winsorize_mad(factor_data: pd.DataFrame) -> pd.DataFrame:
    """MAD 去极值：每个日期截断到 [中位数 − 3 × 1.4826 × MAD, 中位数 + 3 × 1.4826 × MAD]。

    MAD 为绝对偏差 |x − 中位数| 的中位数；1.4826 是 MAD 到正态标准差的换算系数，故边界约为 ±3 倍标准差。
    中位数和 MAD 只用当天的有限值估计；±inf 被截断到边界；NaN 保持不变。

    Parameters
    ----------
    factor_data : pandas.DataFrame
        因子面板，行为日期，列为 order_book_id，float64。

    Returns
    -------
    pandas.DataFrame
        去极值后的新面板，行列标签与输入相同；输入不被修改。

    Examples
    --------
    >>> from tessel.analysis.winsorize import batch_winsorize_mad
    >>> clipped = batch_winsorize_mad(factor_data)
    """
    return _batch("mad", factor_data)


def batch_winsorize_percentile(factor_data: pd.DataFrame) -> pd.DataFrame:
    """分位数去极值：每个日期截断到 [2.5% 分位数, 97.5% 分位数]。

    分位数按有限值排序后的线性插值计算（与 numpy/pandas 默认的 "linear" 插值相同）；±inf 被截断到边界；
    NaN 保持不变。

    Parameters
    ----------
    factor_data : pandas.DataFrame
        因子面板，行为日期，列为 order_book_id，float64。

    Returns
    -------
    pandas.DataFrame
        去极值后的新面板，行列标签与输入相同；输入不被修改。

    Examples
    --------
    >>> from tessel.analysis.winsorize import batch_winsorize_percentile
    >>> clipped = batch_winsorize_percentile(factor_data)
    """
    return _batch("percentile", factor_data)


def batch_winsorize_std(factor_data: pd.DataFrame) -> pd.DataFrame:
    """标准差去极值：每个日期截断到 [均值 − 3 × 标准差, 均值 + 3 × 标准差]。

    均值与样本标准差（自由度 n − 1）只用当天的有限值估计；少于两个有限值的日期不截断；±inf 被截断到
    边界；NaN 保持不变。

    Parameters
    ----------
    factor_data : pandas.DataFrame
        因子面板，行为日期，列为 order_book_id，float64。

    Returns
    -------
    pandas.DataFrame
        去极值后的新面板，行列标签与输入相同；输入不被修改。

    Examples
    --------
    >>> from tessel.analysis.winsorize import batch_winsorize_std
    >>> clipped = batch_winsorize_std(factor_data)
    """
    return _batch("std", factor_data)


def winsorize_mad(series: pd.Series) -> pd.Series:
    """单个日期的 MAD 去极值：截断到 [中位数 − 3 × 1.4826 × MAD, 中位数 + 3 × 1.4826 × MAD]。

    规则与 ``batch_winsorize_mad`` 相同（1.4826 为 MAD 到正态标准差的换算系数）。

    Parameters
    ----------
    series : pandas.Series
        一个日期的横截面，以 order_book_id 为索引，可含 NaN。

    Returns
    -------
    pandas.Series
        去极值后的新 Series，索引与名称与输入相同。

    Examples
    --------
    >>> from tessel.analysis.winsorize import winsorize_mad
    >>> factor_data.apply(winsorize_mad, axis=1)
    """
    return _row("mad", series)


def winsorize_percentile(series: pd.Series) -> pd.Series:
    """单个日期的分位数去极值：截断到 [2.5% 分位数, 97.5% 分位数]（线性插值）。

    规则与 ``batch_winsorize_percentile`` 相同。

    Parameters
    ----------
    series : pandas.Series
        一个日期的横截面，以 order_book_id 为索引，可含 NaN。

    Returns
    -------
    pandas.Series
        去极值后的新 Series，索引与名称与输入相同。

    Examples
    --------
    >>> from tessel.analysis.winsorize import winsorize_percentile
    >>> factor_data.apply(winsorize_percentile, axis=1)
    """
    return _row("percentile", series)


def winsorize_std(series: pd.Series) -> pd.Series:
    """单个日期的标准差去极值：截断到 [均值 − 3 × 标准差, 均值 + 3 × 标准差]。

    规则与 ``batch_winsorize_std`` 相同。

    Parameters
    ----------
    series : pandas.Series
        一个日期的横截面，以 order_book_id 为索引，可含 NaN。

    Returns
    -------
    pandas.Series
        去极值后的新 Series，索引与名称与输入相同。

    Examples
    --------
    >>> from tessel.analysis.winsorize import winsorize_std
    >>> factor_data.apply(winsorize_std, axis=1)
    """
    return _row("std", series)


#: 单日方法表：方法名 -> 函数（Series 进，Series 出）。
WINSORIZE_METHODS = {
    "mad": winsorize_mad,
    "percentile": winsorize_percentile,
    "std": winsorize_std,
}

#: 整块方法表：方法名 -> 函数（面板进，面板出）；同名时优先于单日方法。
BATCH_WINSORIZE_METHODS = {
    "mad": batch_winsorize_mad,
    "percentile": batch_winsorize_percentile,
    "std": batch_winsorize_std,
}
