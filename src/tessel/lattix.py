"""横截面因子算子：每个交易日在全部股票之间计算（排序、缩放、去均值、分组、回归等）。"""

import numpy as np
import pandas as pd
from collections import defaultdict
from functools import partial

from .interface import AbstractFactor, _check_factor

import numbers
import operator

from . import _core
from ._panel import as_array, check_panel, like, values_of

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

_RANK_METHODS = ("average", "min", "max", "first", "dense")
_NA_OPTIONS = ("keep", "top", "bottom")


def _float_panel(df):
    """The panel's values as a float64 array in the memory pandas holds them (the bindings read any layout)."""
    check_panel(df)
    for dtype in set(df.dtypes):
        if not (pd.api.types.is_numeric_dtype(dtype) and not pd.api.types.is_complex_dtype(dtype)):
            raise TypeError("factor panel has non-numeric columns (dtype {})".format(dtype))
    return values_of(df)


def _ranks_natively(df, kwargs):
    """Whether the native ranking reproduces ``df.rank(axis=1, pct=True, **kwargs)`` exactly."""
    if not isinstance(df, pd.DataFrame) or not set(kwargs) <= {"method", "ascending", "na_option", "numeric_only"}:
        return False
    if kwargs.get("numeric_only", False) is not False:
        return False
    method, na_option = kwargs.get("method", "average"), kwargs.get("na_option", "keep")
    if not (isinstance(method, str) and method in _RANK_METHODS):
        return False
    if not (isinstance(na_option, str) and na_option in _NA_OPTIONS):
        return False
    if not isinstance(kwargs.get("ascending", True), (bool, np.bool_)):
        return False
    # float32 widens to float64 exactly; other dtypes keep pandas' own rules
    return all(isinstance(t, np.dtype) and t.kind == "f" for t in set(df.dtypes))


def rank(df, **kwargs):
    """横截面排名

    每个交易日在全部股票之间排名，结果为百分比排名（除以当日非缺失值个数），取值在 (0, 1]。
    缺失值保持缺失且不参与排名；正负无穷视为最大、最小的普通数值。

    Parameters
    ----------
    df : pandas.DataFrame
        因子面板，行：日期，列：order_book_id。
    **kwargs :
        传给 ``DataFrame.rank`` 的其他关键字参数，常用的是：

        method : {'average', 'min', 'max', 'first', 'dense'}, 默认 'average'
            相同数值的排名方式：

            * average: 该组的平均排名
            * min: 该组的最低排名
            * max: 该组的最高排名
            * first: 按数值在输入序列中出现的顺序排名
            * dense: 类似 min，但组与组之间的排名总是递增 1
        ascending : bool, 默认 True
            是否升序排名（True 时最小值排名为 1）。

    Returns
    -------
    pandas.DataFrame
        与输入形状、标签相同的百分比排名。

    Examples
    --------
    >>> df = pd.DataFrame([[1, 2, 2, np.nan]])
    >>> rank(df).round(4).values.tolist()
    [[0.3333, 0.8333, 0.8333, nan]]
    >>> rank(df, method='dense').values.tolist()
    [[0.5, 1.0, 1.0, nan]]
    """
    check_panel(df)
    if not _ranks_natively(df, kwargs):
        # keywords the native ranking does not cover (and any misuse, such as a second `axis`) go to pandas
        return df.rank(axis=1, pct=True, **kwargs)
    values = _core.rank(
        values_of(df),
        kwargs.get("method", "average"),
        bool(kwargs.get("ascending", True)),
        True,
        kwargs.get("na_option", "keep"),
    )
    return like(df, values)


def RANK(factor, method="average", ascending=True):
    """横截面排名

    每个交易日在全部股票之间计算因子的百分比排名，取值在 (0, 1]。

    Parameters
    ----------
    factor : tessel.interface.AbstractFactor
        因子。
    method : {'average', 'min', 'max', 'first', 'dense'}, 默认 'average'
        相同数值的排名方式：

        * average: 该组的平均排名
        * min: 该组的最低排名
        * max: 该组的最高排名
        * first: 按数值在输入序列中出现的顺序排名
        * dense: 类似 min，但组与组之间的排名总是递增 1
    ascending : bool, 默认 True
        是否升序排名。

    Returns
    -------
    tessel.lattix.UnaryCrossSectionalFactor

    Examples
    --------
    >>> from tessel import Factor
    >>> RANK(Factor('close'))
    CrossSectional(rank, Factor('close'))
    """
    if not any(method == m for m in _RANK_METHODS):
        raise ValueError("invalid method value({}), valid: {}".format(method, "first, min, max, average, dense"))
    if not isinstance(ascending, bool):
        raise ValueError("invalid ascending value({}), should be True/False".format(ascending))
    _check_factor(factor)
    return UnaryCrossSectionalFactor(rank, factor, method=method, ascending=ascending)


def scale(df, to=1):
    """横截面缩放函数

    每个交易日把因子值除以当日有限值的绝对值之和，再乘以 ``to``，使当日有限值的绝对值之和等于 ``to``。
    缺失值与正负无穷不计入绝对值之和；无穷保持为无穷（保留符号）。当日没有非零有限值时结果为 NaN。

    Parameters
    ----------
    df : pandas.DataFrame
        因子面板，行：日期，列：order_book_id。
    to : int or float, 默认 1
        缩放系数。

    Returns
    -------
    pandas.DataFrame

    Examples
    --------
    >>> scale(pd.DataFrame([[1, -3, np.nan]]), to=2).values.tolist()
    [[0.5, -1.5, nan]]
    """
    return like(df, _core.scale(_float_panel(df), float(to)))


def SCALE(factor, to=1):
    """横截面缩放

    Parameters
    ----------
    factor : tessel.interface.AbstractFactor
        因子。
    to : int or float, 默认 1
        缩放系数，必须大于 0。

    Returns
    -------
    tessel.lattix.UnaryCrossSectionalFactor

    Examples
    --------
    >>> from tessel import Factor
    >>> SCALE(Factor('close'), to=2)
    CrossSectional(scale, Factor('close'))
    """
    if to <= 0:
        raise ValueError("scale target should be greater than 0")
    _check_factor(factor)
    return UnaryCrossSectionalFactor(scale, factor, to=to)


def demean(df):
    """横截面去平均函数

    每个交易日的因子值减去当日有限值的均值（缺失值与正负无穷不计入均值），缺失值保持缺失，无穷保持为无穷。

    Parameters
    ----------
    df : pandas.DataFrame
        因子面板，行：日期，列：order_book_id。

    Returns
    -------
    pandas.DataFrame

    Examples
    --------
    >>> demean(pd.DataFrame([[1, 2, np.inf]])).values.tolist()
    [[-0.5, 0.5, inf]]
    """
    return like(df, _core.demean(_float_panel(df)))


def DEMEAN(factor):
    """横截面去平均

    Parameters
    ----------
    factor : tessel.interface.AbstractFactor
        因子。

    Returns
    -------
    tessel.lattix.UnaryCrossSectionalFactor

    Examples
    --------
    >>> from tessel import Factor
    >>> DEMEAN(Factor('close'))
    CrossSectional(demean, Factor('close'))
    """
    _check_factor(factor)
    return UnaryCrossSectionalFactor(demean, factor)


def zscore(df):
    """横截面z-score函数

    每个交易日的因子值减去当日均值，再除以当日样本标准差（自由度 n-1）。均值与标准差只用当日的有限值
    计算；缺失值保持缺失，无穷保持为无穷。当日有限值少于 2 个或全部相等时，有限值的结果为 NaN。

    Parameters
    ----------
    df : pandas.DataFrame
        因子面板，行：日期，列：order_book_id。

    Returns
    -------
    pandas.DataFrame

    Examples
    --------
    >>> zscore(pd.DataFrame([[1, 2, 3, np.inf]])).values.tolist()
    [[-1.0, 0.0, 1.0, inf]]
    """
    return like(df, _core.zscore(_float_panel(df), 1))


def CS_ZSCORE(factor):
    """横截面z-score

    Parameters
    ----------
    factor : tessel.interface.AbstractFactor
        因子。

    Returns
    -------
    tessel.lattix.UnaryCrossSectionalFactor

    Examples
    --------
    >>> from tessel import Factor
    >>> CS_ZSCORE(Factor('close'))
    CrossSectional(zscore, Factor('close'))
    """
    _check_factor(factor)
    return UnaryCrossSectionalFactor(zscore, factor)


# ---------------------------------------------------------------------------------------------------------
# Quantile bucketing and top/bottom selection: cut_wrapper, quantile, QUANTILE, top, bottom, TOP, BOTTOM
# ---------------------------------------------------------------------------------------------------------


def cut_wrapper(s, bins, labels):
    """单个截面的分位数分组

    按 ``pandas.qcut`` 的分界点（当日非缺失值的 0, 1/bins, ..., 1 分位数，线性插值，右闭区间，最小值
    归入第一组）把一行因子值分为 ``bins`` 组，返回每个值所在组的标签。无法分组的行（分界点重复，
    例如全部相等或只有一个值）整行缺失；缺失值的标签缺失。正负无穷视为最大、最小的数值。

    Parameters
    ----------
    s : pandas.Series
        一个交易日的因子值。
    bins : int
        分组数。
    labels : list
        各组的标签，按从低到高的顺序，个数等于 ``bins``。

    Returns
    -------
    pandas.Series
        有序分类（categorical）序列，索引与 ``s`` 相同。

    Examples
    --------
    >>> cut_wrapper(pd.Series([10, 20, 30, 40, 50]), 5, [1, 2, 3, 4, 5]).astype(float).tolist()
    [1.0, 2.0, 3.0, 4.0, 5.0]
    """
    labels = list(labels)
    if len(labels) != bins:
        raise ValueError("Bin labels must be one fewer than the number of bin edges")
    values = as_array(pd.Series(s).to_numpy(dtype=np.float64, na_value=np.nan)).reshape(1, -1)
    buckets = _core.qcut(values, operator.index(bins), True)[0]
    codes = np.where(np.isnan(buckets), 0, buckets).astype(np.int64) - 1
    cat = pd.Categorical.from_codes(codes, categories=labels, ordered=True)
    return pd.Series(cat, index=getattr(s, "index", None), name=getattr(s, "name", None))


def quantile(df, bins=5, ascending=True):
    """横截面分为数函数

    每个交易日把因子值按当日分位数分为 ``bins`` 组，返回组号（浮点数）。分界点与 ``pandas.qcut`` 相同
    （线性插值，右闭区间，最小值归入第一组）。缺失值保持缺失；无法分组的交易日（分界点重复，例如
    全部相等或只有一个值）整行为缺失值。

    Parameters
    ----------
    df : pandas.DataFrame
        因子面板，行：日期，列：order_book_id。
    bins : int, 默认 5
        分组数，10 表示分为十组，依此类推。
    ascending : boolean, 默认 True
        升序或降序。True 时第 1 组为最小的值；False 时按 [bins, bins-1, ..., 1] 排列，第 1 组为最大的值。

    Returns
    -------
    pandas.DataFrame
        组号（1.0 ... bins）。

    Examples
    --------
    >>> df = pd.DataFrame([[10, 20, 30, 40, 50]])
    >>> quantile(df).values.tolist()
    [[1.0, 2.0, 3.0, 4.0, 5.0]]
    >>> quantile(df, ascending=False).values.tolist()
    [[5.0, 4.0, 3.0, 2.0, 1.0]]
    """
    range(1, bins + 1)  # the bucket labels: a non-integer bins fails here
    values = _float_panel(df)
    # bins < 1 leaves every row unbucketed; the kernel refuses absurdly many buckets with a clear message
    bins = min(max(operator.index(bins), 0), 1 << 30)
    return like(df, _core.qcut(values, bins, bool(ascending)))


def QUANTILE(factor, bins=5, ascending=True):
    """横截面分位数

    Parameters
    ----------
    factor : tessel.interface.AbstractFactor
        因子。
    bins : int, 默认 5
        分组数，10 表示分为十组，依此类推。
    ascending : boolean, 默认 True
        升序或降序，降序时按 [bins, bins-1, ..., 1] 排列。

    Returns
    -------
    tessel.lattix.UnaryCrossSectionalFactor

    Examples
    --------
    >>> from tessel import Factor
    >>> QUANTILE(Factor('close'), bins=10)
    CrossSectional(quantile, Factor('close'))
    """
    if bins <= 0:
        raise ValueError("bins should be greater than 0, got {}".format(bins))
    if isinstance(bins, bool) or not isinstance(bins, numbers.Integral):
        # the node would only fail when it runs, far from the expression that built it
        raise ValueError("bins should be an integer, got {!r}".format(bins))
    _check_factor(factor)
    return UnaryCrossSectionalFactor(quantile, factor, bins=bins, ascending=ascending)


def _select(df, threshold, pct, largest):
    if pct:
        threshold = threshold / 100.0
    return like(df, _core.select_extremes(_float_panel(df), float(threshold), bool(pct), largest))


_SELECT_FUNCTION_DOC = """横截面截取排名{which}（{where}）函数

    按照横截面rank之后截取排名{which}的若干并设置为1，其他设置为0

    相同数值按列的先后排名（靠左者优先）；缺失值不参与排名，结果为 0。

    Parameters
    ----------
    df : pandas.DataFrame
        因子面板，行：日期，列：order_book_id。
    threshold : int or float, 默认 50(%)
        截取的个数；``pct`` 为 True 时为百分比（占当日非缺失值个数）。
    pct : boolean, 默认 False
        是否按百分比截取。

    Returns
    -------
    pandas.DataFrame
        整数 1（选中）或 0。

    Examples
    --------
    >>> {name}(pd.DataFrame([[3, 1, np.nan, 2]]), threshold={example}).values.tolist()
    [{result}]
    """

_SELECT_FACTORY_DOC = """横截面截取排名{which}（{where}）

    按照横截面rank之后截取排名{which}的若干并设置为1，其他设置为0

    Parameters
    ----------
    factor : tessel.interface.AbstractFactor
        因子。
    threshold : int or float, 默认 50(%)
        截取的个数；``pct`` 为 True 时为百分比。
    pct : boolean, 默认 False
        是否按百分比截取。

    Returns
    -------
    tessel.lattix.UnaryCrossSectionalFactor

    See also
    --------
    {other}

    Examples
    --------
    >>> from tessel import Factor
    >>> {name}(Factor('close'), threshold=10, pct=True)
    CrossSectional({func}, Factor('close'))
    """


def top(df, threshold=50, pct=False):
    return _select(df, threshold, pct, largest=True)


def bottom(df, threshold=50, pct=False):
    return _select(df, threshold, pct, largest=False)


def _check_threshold(factor, threshold):
    if isinstance(threshold, bool) or not isinstance(threshold, numbers.Real):
        raise ValueError("threshold should be a number, got {!r}".format(threshold))
    _check_factor(factor)


def TOP(factor, threshold=50, pct=False):
    _check_threshold(factor, threshold)
    return UnaryCrossSectionalFactor(top, factor, threshold=threshold, pct=pct)


def BOTTOM(factor, threshold=50, pct=False):
    _check_threshold(factor, threshold)
    return UnaryCrossSectionalFactor(bottom, factor, threshold=threshold, pct=pct)


top.__doc__ = _SELECT_FUNCTION_DOC.format(which="最高", where="顶部", name="top", example=2, result="[1, 0, 0, 1]")
bottom.__doc__ = _SELECT_FUNCTION_DOC.format(which="最低", where="底部", name="bottom", example=1,
                                             result="[0, 1, 0, 0]")
TOP.__doc__ = _SELECT_FACTORY_DOC.format(which="最高", where="顶部", name="TOP", func="top", other="BOTTOM")
BOTTOM.__doc__ = _SELECT_FACTORY_DOC.format(which="最低", where="底部", name="BOTTOM", func="bottom", other="TOP")


# ---------------------------------------------------------------------------------------------------------
# Industry neutralization: industry_neutralize, INDUSTRY_NEUTRALIZE
# ---------------------------------------------------------------------------------------------------------


_INDUSTRY_SOURCES = ("sws", "citics", "citics_2019", "jy")

# industry_neutralize and fillna share their help texts, as their factories do.
_INDUSTRY_FUNCTION_DOC = """{summary}

    {detail}行业分类取因子面板最后一个日期的一级行业，并用于所有日期；未分类的股票归为同一组。

    Parameters
    ----------
    df : pandas.DataFrame
        因子面板，行：日期，列：order_book_id。
    source : str, default 'citics_2019'
        行业分类，可选 'sws', 'citics', 'citics_2019', 'gildata'：
        sws 使用申万行业分类，citics 使用中信行业分类，gildata 使用聚源行业分类；
        其他分类请参考 vantix.get_instrument_industry 的帮助。

    Returns
    -------
    pandas.DataFrame
        {result}，行列与 df 相同。

    Examples
    --------
    >>> {name}(df, source='citics_2019')  # doctest: +SKIP
    """

_INDUSTRY_FACTORY_DOC = """{summary}

    Parameters
    ----------
    factor : tessel.interface.AbstractFactor
        因子。
    source : str, default 'citics_2019'
        行业分类，可选 'sws', 'citics', 'citics_2019', 'jy'：
        sws 为申万行业分类，citics 与 citics_2019 为中信行业分类，jy 为聚源行业分类。

    Returns
    -------
    tessel.lattix.UnaryCrossSectionalFactor

    Examples
    --------
    >>> {name}(Factor('pe_ratio'), source='sws')  # doctest: +SKIP
    """


def _industry_of(df, source):
    """The first-level industry of every column of ``df`` on its last date, aligned to the columns."""
    import vantix

    latest_date = df.index[-1]
    industry = vantix.get_instrument_industry(df.columns.tolist(), source=source, date=latest_date)
    return industry["first_industry_name"].reindex(df.columns)


def _group_codes(industry):
    """One int32 code per column; all unclassified columns share one group of their own."""
    codes, names = pd.factorize(np.asarray(industry, dtype=object), use_na_sentinel=True)
    codes = codes.astype(np.int32)
    n_groups = len(names)
    if (codes < 0).any():
        codes[codes < 0] = n_groups
        n_groups += 1
    return codes, n_groups


def _industry_demean(df, industry):
    codes, n_groups = _group_codes(industry)
    return like(df, _core.group_demean(_float_panel(df), codes, n_groups))


def industry_neutralize(df, source="citics_2019"):
    check_panel(df)
    return _industry_demean(df, _industry_of(df, source))


def INDUSTRY_NEUTRALIZE(factor, source="citics_2019"):
    print(">>> industry nuetralize with source = {}".format(source))
    assert source in _INDUSTRY_SOURCES
    _check_factor(factor)
    return UnaryCrossSectionalFactor(industry_neutralize, factor, source)


industry_neutralize.__doc__ = _INDUSTRY_FUNCTION_DOC.format(
    summary="横截面行业中心化函数", name="industry_neutralize", result="行业中心化后的因子面板",
    detail="每个交易日，每只股票的因子值减去其所属行业当日有限值的均值，使各行业的因子值均值为 0。"
    "缺失值保持缺失，正负无穷视为缺失。")
INDUSTRY_NEUTRALIZE.__doc__ = _INDUSTRY_FACTORY_DOC.format(summary="横截面行业中心化", name="INDUSTRY_NEUTRALIZE")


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


def regression(Y, *X, add_const=True):
    """横截面拟合回归函数

    每个交易日，用当日所有回归变量（及可选的常数项）对拟合目标做最小二乘回归，返回残差。只有当日目标与全部
    回归变量都为有限值的股票参与当日回归，其余位置为 NaN。使用伪逆求解，回归变量共线、为常数或股票数少于
    系数个数时同样给出最小二乘残差。

    Parameters
    ----------
    Y : pandas.DataFrame
        拟合目标，行：日期，列：order_book_id。
    X : pandas.DataFrame
        回归变量 Xi，与 Y 形状相同，行列按位置与 Y 对应。
    add_const : boolean, 默认 True
        是否包含常数部分。

    Returns
    -------
    pandas.DataFrame
        残差，行列标签与 Y 相同。

    Examples
    --------
    >>> regression(Y, X1, X2, add_const=True)  # doctest: +SKIP
    """
    if not X and not add_const:
        raise ValueError("regression: at least one X is required when add_const is False")
    y, *xs = (_float_panel(p) for p in (Y, *X))
    for i, x in enumerate(xs):
        if x.shape != y.shape:
            raise ValueError("regression: X[{}] has shape {}, Y has shape {}".format(i, x.shape, y.shape))
    if not all(a.flags.f_contiguous for a in (y, *xs)):
        # the kernel reads one layout at a time: pandas' own when every panel has it, row-major otherwise
        y, *xs = (as_array(a) for a in (y, *xs))
    return pd.DataFrame(_core.cross_section_residuals(y, xs, bool(add_const)), index=Y.index, columns=Y.columns)


def CS_REGRESSION_RESIDUAL(Y, *X, add_const=True):
    """横截面拟合回归

    每个交易日把 Y 对 X1, X2, ... 做横截面回归，取残差作为新的因子值。

    Parameters
    ----------
    Y : tessel.interface.AbstractFactor
        拟合目标。
    X : tessel.interface.AbstractFactor
        回归变量 Xi，至少一个。
    add_const : boolean, 默认 True
        是否包含常数部分：False 时求解 X*theta=Y，True 时求解 X*theta+C=Y。

    Returns
    -------
    tessel.lattix.CombinedCrossSectionalFactor

    Examples
    --------
    >>> CS_REGRESSION_RESIDUAL(Factor('close'), Factor('open'))  # doctest: +SKIP
    """
    if not X:
        raise ValueError("CS_REGRESSION: at least one X required")
    for f in (Y, *X):
        _check_factor(f)
    return CombinedCrossSectionalFactor(partial(regression, add_const=add_const), Y, *X)


# ---------------------------------------------------------------------------------------------------------
# Fill of missing values with the industry mean: fillna, CS_FILLNA
# ---------------------------------------------------------------------------------------------------------


def _industry_mean_fill(df, industry):
    codes, n_groups = _group_codes(industry)
    return like(df, _core.group_mean_fill(_float_panel(df), codes, n_groups))


def fillna(df, source="citics_2019"):
    check_panel(df)
    return _industry_mean_fill(df, _industry_of(df, source))


def CS_FILLNA(factor, source="citics_2019"):
    assert source in _INDUSTRY_SOURCES
    _check_factor(factor)
    return UnaryCrossSectionalFactor(fillna, factor, source)


fillna.__doc__ = _INDUSTRY_FUNCTION_DOC.format(
    summary="横截面nan值填充，行业分组均值", name="fillna", result="填充后的因子面板",
    detail="把每个缺失值（以及正负无穷）填充为其所属行业当日有限值的均值，有限值保持不变；某行业当日全部缺失时，"
    "这些位置保持 NaN。")
CS_FILLNA.__doc__ = _INDUSTRY_FACTORY_DOC.format(summary="横截面nan填充，使用行业分组均值进行填充", name="CS_FILLNA")


# ---------------------------------------------------------------------------------------------------------
# Symmetric orthogonalization: _symmetric_orth, symmetric_orth, SYMMETRIC_ORTH
# ---------------------------------------------------------------------------------------------------------


def _symmetric_orth(df):
    # One date's table: rows (date, order_book_id), one column per factor, no missing value.
    df = df.droplevel(0)
    values = np.asarray(df.values, dtype=np.float64)
    columns = [np.ascontiguousarray(values[:, j]).reshape(1, -1) for j in range(values.shape[1])]
    return pd.Series(_core.symmetric_orth_sum(columns)[0], index=df.index)


def symmetric_orth(*dfs):
    for df in dfs:
        check_panel(df)
    index, columns = dfs[0].index, dfs[0].columns
    zs = []
    for df in dfs:
        z = zscore(df)
        if not (z.index.equals(index) and z.columns.equals(columns)):
            z = z.reindex(index=index, columns=columns)
        zs.append(as_array(z))
    return pd.DataFrame(_core.symmetric_orth_sum(zs), index=index, columns=columns)


def SYMMETRIC_ORTH(X1, X2, *X):
    """对称正交化 等权相加

    每个交易日先对每个因子做横截面 z-score，再对各因子做对称（Löwdin）正交化，最后等权相加。只有当日全部
    因子都有值的股票参与计算，其余位置为 NaN；某日只有一只完整的股票、含无穷值或因子共线时，当日结果为 NaN。

    Parameters
    ----------
    X1 : tessel.interface.AbstractFactor
        因子1
    X2 : tessel.interface.AbstractFactor
        因子2
    X : tessel.interface.AbstractFactor
        其他因子

    Returns
    -------
    tessel.lattix.CombinedCrossSectionalFactor

    Examples
    --------
    >>> SYMMETRIC_ORTH(Factor('pe_ratio'), Factor('pb_ratio'))  # doctest: +SKIP
    """
    for f in (X1, X2, *X):
        _check_factor(f)
    return CombinedCrossSectionalFactor(symmetric_orth, X1, X2, *X)
