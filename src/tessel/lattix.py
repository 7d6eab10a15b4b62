"""横截面因子算子：每个交易日在全部股票之间计算（排序、缩放、去均值、分组、回归等）。"""

import numpy as np
import pandas as pd
from collections import defaultdict
from functools import partial

from .interface import AbstractFactor

__all__ = [
    "RANK",
    "SCALE",
    "DEMEAN",
    "CS_ZSCORE",
    "QUANTILE",
    "TOP",
    "BOTTOM",
    "INDUSTRY_NEUTRALIZE",
    "CS_REGRESSION_RESIDUAL",
    "CS_FILLNA",
    "SYMMETRIC_ORTH",
]


class CrossSectionalFactor(AbstractFactor):
    """基础横截面因子抽象类"""

    def __hash__(self):
        return id(self)

    def execute(self, *factors):
        raise NotImplementedError

    @property
    def sub_factors(self):
        raise NotImplementedError

    @property
    def expr(self):
        return self

    @property
    def dependencies(self):
        return [self]


class UnaryCrossSectionalFactor(CrossSectionalFactor):
    """单元横截面因子类

    Parameters
    ----------
    func : callable
        横截面计算函数，第一个参数为子因子的因子面板（行：日期，列：order_book_id），
        其后依次为 args 与 kwargs，返回同样形状的因子面板。
    factor : AbstractFactor
        子因子。
    args :
        位置参数，传给 func。
    kwargs :
        关键字参数，传给 func。

    Examples
    --------
    >>> from tessel import Factor
    >>> def cummin(df, **kwargs):
    ...     return df.cummin(axis=1, **kwargs)
    >>> f = UnaryCrossSectionalFactor(cummin, Factor('close'))
    >>> f
    CrossSectional(cummin, Factor('close'))
    """

    def __init__(self, func, factor, *args, **kwargs):
        self._func = func
        self._factor = factor
        self._args = args
        self._kwargs = kwargs

    def __repr__(self):
        return "CrossSectional({}, {!r})".format(self._func.__name__, self._factor)

    def execute(self, *factors):
        args = factors + self._args
        kwargs = dict(self._kwargs)
        return self._func(*args, **kwargs)

    @property
    def sub_factors(self):
        return [self._factor]

    @property
    def shift(self):
        return self._factor.shift


# ---------------------------------------------------------------------------------------------------------
# Ranking and scaling: rank, RANK, scale, SCALE, demean, DEMEAN, zscore, CS_ZSCORE
# ---------------------------------------------------------------------------------------------------------


# ---------------------------------------------------------------------------------------------------------
# Quantile bucketing and top/bottom selection: cut_wrapper, quantile, QUANTILE, top, bottom, TOP, BOTTOM
# ---------------------------------------------------------------------------------------------------------


# ---------------------------------------------------------------------------------------------------------
# Industry neutralization: industry_neutralize, INDUSTRY_NEUTRALIZE
# ---------------------------------------------------------------------------------------------------------


class CombinedCrossSectionalFactor(CrossSectionalFactor):
    """组合多个因子为新的横截面因子类

    Parameters
    ----------
    func : callable
        横截面计算函数，按子因子顺序接收每个子因子的因子面板，返回新的因子面板。
    factors : AbstractFactor
        一个或多个子因子。

    Examples
    --------
    >>> from functools import reduce
    >>> from tessel import Factor
    >>> def add(*dfs):
    ...     return reduce(lambda a, b: a + b, dfs)
    >>> f = CombinedCrossSectionalFactor(add, Factor('close'), Factor('open'))
    >>> f
    CrossSectional(<function add at 0x...>, (Factor('close'), Factor('open')))
    """

    def __init__(self, func, *factors):
        self._func = func
        self._factors = factors
        self._shift = max(f.shift for f in factors)

    @property
    def shift(self):
        return self._shift

    @property
    def sub_factors(self):
        return self._factors

    def execute(self, *args):
        return self._func(*args)

    def __repr__(self):
        return "CrossSectional({}, {})".format(str(self._func), str(self._factors))


# ---------------------------------------------------------------------------------------------------------
# Cross-sectional regression residual: regression, CS_REGRESSION_RESIDUAL
# ---------------------------------------------------------------------------------------------------------


# ---------------------------------------------------------------------------------------------------------
# Fill of missing values with the industry mean: fillna, CS_FILLNA
# ---------------------------------------------------------------------------------------------------------


# ---------------------------------------------------------------------------------------------------------
# Symmetric orthogonalization: _symmetric_orth, symmetric_orth, SYMMETRIC_ORTH
# ---------------------------------------------------------------------------------------------------------
