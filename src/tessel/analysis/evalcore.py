"""因子检验引擎: 预处理步骤、分析步骤与按名称串联它们的流水线。

The numbers come from the native kernels (``tessel._core``): forward returns, per-date correlations, ...;
this module keeps the pandas-facing contract: labels, checks, messages, warnings and result objects.
"""

import datetime
import warnings
from collections import defaultdict, ChainMap
from typing import Dict, Sequence

import pandas as pd
import numpy as np
from scipy import stats

import vantix
from vantix.decorators import ttl_cache

from tessel.analysis.winsorize import WINSORIZE_METHODS, BATCH_WINSORIZE_METHODS
from tessel.analysis.analysis_result import *  # noqa: F401,F403 (the result classes)
from tessel.analysis.analysis_result import ICAnalysisResult, QuantileReturnAnalysisResult, FactorReturnAnalysisResult
from tessel.analysis.ols import calc_residuals
from tessel import _core
from tessel._panel import as_array

__all__ = [
    "Winzorization",
    "Normalization",
    "Neutralization",
    "ICAnalysis",
    "QuantileReturnAnalysis",
    "FactorReturnAnalysis",
    "FactorAnalysisEngine",
]

VALID_INDUSTRY_SOURCE = ("citics_2019", "sws")

VALID_WINSORIZE_METHODS = set(ChainMap(BATCH_WINSORIZE_METHODS, WINSORIZE_METHODS).keys())

FIELD_MAPPING = {
    "citics_2019": "first_industry_name",
    "sws": "index_name",
}

# Industry histories change rarely; three hours keeps a notebook session from re-querying them.
_INDUSTRY_CACHE_SECONDS = 10800


# ---------------------------------------------------------------------------------------------------------------
# Shared helpers: input validation, return fields, frequency detection
# ---------------------------------------------------------------------------------------------------------------


def _validate_data_frame(df, name):
    if not isinstance(df, pd.DataFrame):
        raise ValueError("{}: expect pd.DataFrame, got {}".format(name, type(df)))
    if not isinstance(df.index, pd.DatetimeIndex):
        raise ValueError("{}: expect index type=pd.DatetimeIndex, got {}".format(name, type(df.index)))
    if df.empty:
        raise ValueError("Empty factor data source!")


def _get_return_fields(columns):
    return [name for name in columns if name.startswith("P_")]


def _get_datetime_freq(index: pd.DatetimeIndex):
    if not (index.second == 0).all():
        return "tick"
    if not (index.minute == 0).all():
        return "1m"
    if (index.time == datetime.time(0, 0)).all():
        return "1d"
    raise ValueError("Unknown datetime index: {}".format(index))


def _is_date_frequency_index(index: pd.DatetimeIndex):
    return _get_datetime_freq(index) == "1d"


# ---------------------------------------------------------------------------------------------------------------
# Industry classification data
# ---------------------------------------------------------------------------------------------------------------


@ttl_cache(_INDUSTRY_CACHE_SECONDS)
def get_all_industry_data(source="citics_2019"):
    """获取行业分类的全部历史记录

    Parameters
    ----------
    source : str
        行业分类来源, 'citics_2019' 或 'sws'

    Returns
    -------
    pd.DataFrame
        列为 行业名称列, order_book_id, start_date

    Examples
    --------
    >>> get_all_industry_data('sws')
    """
    raise NotImplementedError("get_all_industry_data")


@ttl_cache(_INDUSTRY_CACHE_SECONDS)
def get_all_industry_category(source="citics_2019"):
    """获取按变更日期与股票排列的行业编码表

    Parameters
    ----------
    source : str
        行业分类来源, 'citics_2019' 或 'sws'

    Returns
    -------
    pd.DataFrame
        行为行业变更日期, 列为 order_book_id, 值为行业编码 (缺失为 -1)

    Examples
    --------
    >>> get_all_industry_category('citics_2019')
    """
    raise NotImplementedError("get_all_industry_category")


def _load_industry_data(order_book_ids, dates, source="citics_2019"):
    raise NotImplementedError("_load_industry_data")


# ---------------------------------------------------------------------------------------------------------------
# Step base classes
# ---------------------------------------------------------------------------------------------------------------


class FactorPreprocessor(object):
    """ 因子数据预处理基类 """

    def process(self, factor_data):
        raise NotImplementedError("Need implement FactorPreprocessor.process")


class FactorAnalyser(object):
    step_name = "FactorAnalysisStep"

    def analysis(self, factor_data, returns, periods, ascending=True):
        raise NotImplementedError("Need implement FactorAnalyser.analysis")


# ---------------------------------------------------------------------------------------------------------------
# Preprocessing steps
# ---------------------------------------------------------------------------------------------------------------


class Winzorization(FactorPreprocessor):
    def __init__(self, method="mad"):
        raise NotImplementedError("Winzorization")

    def process(self, factor_data):
        raise NotImplementedError("Winzorization.process")


class Normalization(FactorPreprocessor):
    """ 标准化方法 """

    def process(self, factor_data):
        raise NotImplementedError("Normalization.process")


class Neutralization(FactorPreprocessor):
    def __init__(self, industry="citics_2019", style_factors="all", other_factors=None):
        raise NotImplementedError("Neutralization")

    def process(self, factor_data):
        raise NotImplementedError("Neutralization.process")


# ---------------------------------------------------------------------------------------------------------------
# IC analysis
# ---------------------------------------------------------------------------------------------------------------


def _get_ic_func(rank_ic=False):
    func = stats.spearmanr if rank_ic else stats.pearsonr

    def wrapper(fs, rs):
        mask = ~(np.isnan(fs) | np.isnan(rs))
        if mask.sum() > 1:
            return func(fs[mask], rs[mask])
        # Fewer than two pairs carry no information: not an IC of 0 with a p-value of 0.
        return np.nan, np.nan

    return wrapper


def _forward_returns(returns, dates, periods):
    """Forward holding-period returns of ``returns`` on ``dates`` for each period: {"P_p": (dates x cols) array}.

    Row t of field P_p is C[t+p] / C[t] - 1 with C the compounded value of the returns panel (missing returns
    count as 0 inside the window and give NaN at its ends); rows past the panel's end are NaN.
    """
    rows = returns.index.get_indexer(dates).astype(np.int64)
    distinct = list(dict.fromkeys(int(p) for p in periods))
    values = _core.forward_returns(as_array(returns), rows, np.asarray(distinct, dtype=np.int64))
    by_period = dict(zip(distinct, values))
    ret_table = {}
    for p in periods:
        ret_table["P_{}".format(p)] = by_period[int(p)]
    return ret_table


def _stack_table(factor, ret_table, dates, columns):
    data = {"factor": factor.reshape(-1)}
    for field, values in ret_table.items():
        data[field] = values.reshape(-1)
    index = pd.MultiIndex.from_product([dates, columns], names=["datetime", "order_book_id"])
    return pd.DataFrame(data, index=index)


def _correlation_p_values(ic, n, rank_ic):
    """Two-sided p-values of correlations ``ic`` from ``n`` pairs (Student's t with n - 2 degrees of freedom),
    as scipy's spearmanr / pearsonr give them."""
    ic = np.asarray(ic, dtype=np.float64)
    dof = np.asarray(n, dtype=np.float64) - 2.0
    with np.errstate(divide="ignore", invalid="ignore"):
        t = ic * np.sqrt(dof / ((1.0 - ic) * (1.0 + ic)))
        p = 2.0 * stats.t.sf(np.abs(t), dof)
    p = np.where(np.abs(ic) == 1.0, 0.0, p)
    # Two pairs always lie on a line: the correlation is +/-1 and says nothing. The Pearson convention is a
    # p-value of 1; the rank test has no degrees of freedom left and gives none.
    p = np.where((dof == 0) & ~np.isnan(ic), np.nan if rank_ic else 1.0, p)
    return np.where(np.isnan(ic), np.nan, p)


class ICAnalysis(FactorAnalyser):
    def __init__(self, rank_ic=True, industry_classification=None, max_decay=None):
        if industry_classification is not None:
            if not isinstance(industry_classification, (str, dict, pd.Series)):
                raise ValueError(
                    "Unsupported industry_classification type, expect one of None/str/pd.Series/dict, "
                    "got type={}".format(type(industry_classification))
                )
            if isinstance(industry_classification, str) and industry_classification not in VALID_INDUSTRY_SOURCE:
                raise ValueError(
                    "industry_classification: expect one of {}, got {}".format(
                        VALID_INDUSTRY_SOURCE, industry_classification
                    )
                )
        self.rank_ic = rank_ic
        self.ic_func = _get_ic_func(rank_ic)
        self.industry = industry_classification
        self.max_decay = max_decay

    def analysis(self, factor_data, returns, periods, ascending=True):
        dates = factor_data.index.intersection(returns.index)
        dates.name = "datetime"
        ret_table = _forward_returns(returns, dates, periods)

        factor = factor_data.reindex(dates, columns=returns.columns)
        factor_values = as_array(factor)
        if ascending:
            # Negate for both correlations so the Pearson IC keeps the same sign convention as the rank IC.
            factor_values = -factor_values

        # The stacked (date, instrument) table is only needed by the decay and industry breakdowns.
        stacked = None
        if self.max_decay or self.industry is not None:
            stacked = _stack_table(factor_values, ret_table, dates, returns.columns)

        ret_fields = list(ret_table.keys())
        ic_values, p_values = self._calc_ic(factor_values, ret_table, ret_fields)
        ic = pd.DataFrame(ic_values, index=dates, columns=ret_fields)
        ic_p_value = pd.DataFrame(p_values, index=dates, columns=ret_fields)

        ic_decay = self._calc_ic_decay(stacked, ic)
        ic_industry_distribute = self._calc_ic_industry_distribute(stacked)
        return ICAnalysisResult(
            ic=ic,
            ic_p_value=ic_p_value,
            ic_decay=ic_decay,
            ic_industry_distribute=ic_industry_distribute,
            name=self.step_name,
        )

    def _calc_ic(self, factor, ret_table, ret_fields):
        factor = as_array(factor)
        fields = [as_array(ret_table[field]) for field in ret_fields]
        for values in fields:
            if values.shape != factor.shape:
                raise ValueError(
                    "forward returns of shape {} do not match the factor's {}".format(values.shape, factor.shape)
                )
        ic, n = _core.correlation_by_row(factor, fields, bool(self.rank_ic))
        return ic, _correlation_p_values(ic, n, bool(self.rank_ic))

    def _calc_ic_decay(self, factor_data, ic):
        if not self.max_decay:
            return None
        raise NotImplementedError("ICAnalysis._calc_ic_decay")

    def _calc_ic_industry_distribute(self, factor_data):
        if self.industry is None:
            return None
        raise NotImplementedError("ICAnalysis._calc_ic_industry_distribute")

    def _get_industry_data(self, factor_data):
        raise NotImplementedError("ICAnalysis._get_industry_data")


# ---------------------------------------------------------------------------------------------------------------
# Quantile return analysis
# ---------------------------------------------------------------------------------------------------------------


class QuantileReturnAnalysis(FactorAnalyser):
    def __init__(self, quantile=5, benchmark=None):
        raise NotImplementedError("QuantileReturnAnalysis")

    def analysis(self, factor_data, returns, periods, ascending=True):
        raise NotImplementedError("QuantileReturnAnalysis.analysis")

    def _calc_turnover(self, x):
        raise NotImplementedError("QuantileReturnAnalysis._calc_turnover")

    def _load_benchmark_series(self, index):
        raise NotImplementedError("QuantileReturnAnalysis._load_benchmark_series")


# ---------------------------------------------------------------------------------------------------------------
# Factor return analysis
# ---------------------------------------------------------------------------------------------------------------


class FactorReturnAnalysis(FactorAnalyser):
    """ 分析器：因子收益率检验 """

    def analysis(self, factor_data, returns, periods, ascending=True):
        raise NotImplementedError("FactorReturnAnalysis.analysis")


# ---------------------------------------------------------------------------------------------------------------
# The engine
# ---------------------------------------------------------------------------------------------------------------


class FactorAnalysisEngine(object):
    """ 因子检验引擎 """

    def __init__(self):
        self.preprocess_pipelines = []
        self.analysis_pipelines = defaultdict(FactorAnalyser)
        self.__exists_step_names = []

    def append(self, step: tuple):
        """添加一个命名的预处理或分析步骤

        Parameters
        ----------
        step : tuple(name, Processor)
            步骤名称与处理器, 例如 ('winzorize', Winzorization(method='mad'))。可选的处理器:

            - 预处理: Winzorization (去极值), Neutralization (中性化), Normalization (标准化)
            - 分析: ICAnalysis (IC 分析), QuantileReturnAnalysis (分位数收益分析),
              FactorReturnAnalysis (因子收益率分析)

        Returns
        -------
        None

        Examples
        --------
        >>> engine = FactorAnalysisEngine()
        >>> engine.append(('winzorize', Winzorization(method='mad')))
        >>> engine.append(('ic', ICAnalysis(rank_ic=True)))
        """
        if step is not None and not isinstance(step, tuple):
            raise TypeError(
                "append() argument 'step' must be tuple, not {}".format(type(step).__name__)
            )
        name, processor = step
        if name in self.__exists_step_names:
            raise RuntimeError("pipeline step name={} already exists, please use another name.".format(name))
        self.__exists_step_names.append(name)
        if isinstance(processor, FactorPreprocessor):
            self.preprocess_pipelines.append(step)
        elif isinstance(processor, FactorAnalyser):
            processor.step_name = name
            self.analysis_pipelines[name] = processor
        else:
            raise ValueError("Invalid step={}, unknown processor={}".format(name, processor))

    def analysis(self, factor_data, returns, ascending=False, periods=1, keep_preprocess_result=False):
        """运行因子检验: 依次执行预处理步骤, 再把处理后的因子交给每个分析步骤

        Parameters
        ----------
        factor_data : pd.DataFrame
            因子数据, 行索引为交易日 (pd.DatetimeIndex), 列为 order_book_id
        returns : pd.DataFrame or str
            'daily' 表示由行情数据计算日收益率 (后复权收盘价); 或传入与 factor_data 索引和列一致的日收益率表
        ascending : bool
            因子排序方向, 默认 False 表示降序 (因子值越大排名越靠前)
        periods : int or list or tuple
            持有期 (按行计), 默认 1
        keep_preprocess_result : bool
            是否在结果中保留每个预处理步骤之后的因子数据副本

        Returns
        -------
        dict or None
            按步骤名称排列的有序字典: 先是预处理结果 (若保留), 再是各分析步骤的结果对象; 没有任何步骤时返回 None

        Examples
        --------
        >>> engine = FactorAnalysisEngine()
        >>> engine.append(('ic', ICAnalysis()))
        >>> result = engine.analysis(factor, 'daily', periods=[1, 5, 20])
        >>> result['ic'].summary()
        """
        if not self.preprocess_pipelines and not self.analysis_pipelines:
            warnings.warn("no pipelines to execute.")
            return None

        assert isinstance(periods, (tuple, list, int)), "periods must be tuple/list/int, but got {}".format(
            type(periods)
        )
        _validate_data_frame(df=factor_data, name="factor_data")

        if isinstance(returns, str):
            if returns == "daily":
                returns = self._daily_returns(factor_data, periods)
            else:
                raise ValueError('returns: expect pd.DataFrame or "daily", got {}'.format(returns))
        else:
            _validate_data_frame(df=returns, name="returns")

        if not isinstance(periods, (list, tuple)):
            periods = [periods]

        for table in (factor_data, returns):
            table.index.name = "datetime"
            table.columns.name = "order_book_id"

        result = {}
        for name, preprocessor in self.preprocess_pipelines:
            factor_data = preprocessor.process(factor_data)
            if keep_preprocess_result:
                result[name] = factor_data.copy()

        for name, analyser in self.analysis_pipelines.items():
            result[name] = analyser.analysis(factor_data, returns, periods, ascending=ascending)
        return result

    @staticmethod
    def _daily_returns(factor_data, periods):
        """Close-to-close returns of the back-adjusted prices, from the first factor date to the longest period
        after the last one."""
        max_period = max(periods) if isinstance(periods, (list, tuple)) else periods
        end_date = vantix.get_next_trading_date(factor_data.index[-1], max_period)
        start_date = vantix.get_previous_trading_date(factor_data.index[0])
        prices = vantix.get_price(
            order_book_ids=factor_data.columns,
            start_date=start_date,
            end_date=end_date,
            fields="close",
            adjust_type="post",
            expect_df=True,
        )
        close = prices["close"].unstack(0)
        return _pct_change(close).iloc[1:]


def _pct_change(close):
    """``close.pct_change()`` with pandas' former default: gaps are bridged from the last available close."""
    return close.ffill().pct_change(fill_method=None)
