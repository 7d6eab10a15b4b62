"""Result objects of the analysis steps.

Each analyser of ``tessel.analysis.evalcore`` returns one of these. They keep the raw tables as attributes
(nothing is recomputed from them behind the caller's back) and offer ``summary()``: the few figures an analyst
reads first.
"""

from __future__ import annotations

import html

import numpy as np
import pandas as pd

__all__ = ["ICAnalysisResult", "QuantileReturnAnalysisResult", "FactorReturnAnalysisResult"]


from tessel.analysis import metrics

# Trading days in a year: the documented tables annualise with the exponent 252 / n.
TRADING_DAYS = metrics.PERIODS_PER_YEAR["D"]


def _annualize(total_return, n_dates):
    """Compound a total return over ``n_dates`` trading days to a yearly rate, with the real exponent."""
    return metrics.annualize_total(total_return, n_dates, TRADING_DAYS)


def _with_notes(table: pd.DataFrame, notes) -> pd.DataFrame:
    table.attrs["notes"] = list(dict.fromkeys(notes))
    return table


class _Deferred:
    """A table the analysis need not build to finish (a large one only some callers read): made on first read,
    then kept. ``shape`` is known before, for the repr."""

    __slots__ = ("make", "shape")

    def __init__(self, make, shape):
        self.make, self.shape = make, shape


class _AnalysisResult:
    """Common behaviour: a name, a fixed set of tables, a readable repr."""

    _tables: tuple[str, ...] = ()

    def __init__(self, name=None, **tables):
        unknown = set(tables) - set(self._tables)
        if unknown:
            raise TypeError(
                "{}() got unexpected keyword arguments: {}".format(type(self).__name__, ", ".join(sorted(unknown)))
            )
        self.name = name
        self._deferred = {}
        for key in self._tables:
            value = tables.get(key)
            if isinstance(value, _Deferred):
                self._deferred[key] = value
            else:
                setattr(self, key, value)

    def __getattr__(self, key):
        # Only reached for a name the instance does not hold: a deferred table not read yet.
        deferred = self.__dict__.get("_deferred")
        if deferred and key in deferred:
            value = deferred.pop(key).make()
            setattr(self, key, value)
            return value
        raise AttributeError("{!r} object has no attribute {!r}".format(type(self).__name__, key))

    def __getstate__(self):
        for key in list(self.__dict__.get("_deferred", ())):
            getattr(self, key)  # a pickle holds the tables themselves
        return self.__dict__

    def summary(self) -> pd.DataFrame:
        raise NotImplementedError("{}.summary".format(type(self).__name__))

    def _describe_tables(self) -> list[str]:
        lines = []
        deferred = self.__dict__.get("_deferred", {})
        for key in self._tables:
            value = deferred[key] if key in deferred else getattr(self, key)
            if value is None:
                shape = "None"
            elif hasattr(value, "shape"):
                shape = "x".join(str(s) for s in value.shape)
            else:
                shape = type(value).__name__
            lines.append("  {}: {}".format(key, shape))
        return lines

    def __repr__(self) -> str:
        head = "{}(name={!r})".format(type(self).__name__, self.name)
        lines = [head, *self._describe_tables()]
        try:
            summary = self.summary()
        except NotImplementedError:
            summary = None
        if summary is not None:
            lines += ["", summary.to_string(), *summary.attrs.get("notes", [])]
        return "\n".join(lines)

    def _repr_html_(self) -> str:
        try:
            summary = self.summary()
        except NotImplementedError:
            summary = None
        head = "<b>{}</b> {}".format(type(self).__name__, "" if self.name is None else self.name)
        if summary is None:
            return head + "<pre>{}</pre>".format("\n".join(self._describe_tables()))
        notes = "".join("<p>{}</p>".format(html.escape(n)) for n in summary.attrs.get("notes", []))
        return head + summary.to_html(float_format=lambda v: "{:.4f}".format(v)) + notes


class ICAnalysisResult(_AnalysisResult):
    """IC 分析结果

    保存每个交易日、每个持有期的信息系数 (IC) 及其 p 值, 以及可选的 IC 衰减表和行业 IC 分布。

    Parameters
    ----------
    ic : pd.DataFrame
        IC 表, 行为交易日, 列为持有期 (P_1, P_5, ...)
    ic_p_value : pd.DataFrame
        与 ic 同形状的双侧 p 值
    ic_decay : pd.DataFrame or None
        IC 衰减表, 行索引为 (datetime, decay)
    ic_industry_distribute : pd.DataFrame or None
        各行业的 IC, 行为行业, 列为持有期
    ic_pairs : pd.DataFrame or None
        与 ic 同形状: 每个日期计算 IC 所用的 (因子, 远期收益) 对数, 即当日实际使用的股票数
    name : str
        分析步骤名称

    Returns
    -------
    ICAnalysisResult

    Examples
    --------
    >>> result = engine.analysis(factor, 'daily', periods=[1, 5])['ic']
    >>> result.summary()
    """

    _tables = ("ic", "ic_p_value", "ic_decay", "ic_industry_distribute", "ic_pairs")

    def summary(self) -> pd.DataFrame:
        """IC 汇总统计

        每个持有期一列 (定义见 ``tessel.analysis.metrics.DEFINITIONS``):

        - IC mean: 有 IC 的日期上 IC 的均值; IC std: 标准差 (ddof=1); IR: IC mean / IC std
        - t-stat: IC mean / IC std × √dates; p-value: 该 t 统计量在 dates - 1 自由度下的双侧 p 值 (均值是否为 0)
        - IC skew / IC kurtosis: IC 的偏度与超额峰度 (scipy.stats.skew / kurtosis 的默认定义)
        - IC > 0: IC 大于 0 的日期比例; share of dates p < 0.05: 当日 IC 的 p 值小于 0.05 的日期比例
        - dates: 有 IC 的日期数
        - instruments min / median / max: 每个日期计算 IC 所用股票数 (``ic_pairs``, 没有 IC 的日期为 0) 的
          最小值、中位数、最大值 (有 ``ic_pairs`` 时)

        没有 IC 的日期 (NaN) 不参与统计; 有效日期少于 20 个的持有期除 dates 外为 NaN, 原因见
        ``summary().attrs['notes']``。

        Returns
        -------
        pd.DataFrame
            行为统计量, 列为持有期

        Examples
        --------
        >>> result.summary().loc['IC mean']
        """
        table = metrics.ic_stats(self.ic, self.ic_p_value)
        if self.ic_pairs is not None:
            notes = table.attrs["notes"]
            # A date without an IC used no instrument.
            pairs = self.ic_pairs.reindex(columns=table.columns).where(self.ic.notna(), 0).astype(float)
            counts = pd.DataFrame({"instruments min": pairs.min(), "instruments median": pairs.median(),
                                   "instruments max": pairs.max()}).T
            table = _with_notes(pd.concat([table, counts]), notes)
        return table


class QuantileReturnAnalysisResult(_AnalysisResult):
    """分位数组合收益分析结果

    保存各分位组合的换手率、累计收益、每个交易日的分组明细、基准累计收益、多空 (首组减末组) 累计收益、
    年化收益与年化超额收益, 以及各组每次调仓的平均换手率。

    Parameters
    ----------
    quantile_turnover, quantile_returns, quantile_detail, benchmark_return, top_minus_bottom_returns,
    quantile_annualized_returns, quantile_excess_annulized_returns : pd.DataFrame / pd.Series or None
        分析步骤产生的各表
    quantile_rebalance_turnover : pd.DataFrame or None
        各组 (行, q1 ...) 各持有期 (列) 每次调仓被替换成员的平均比例 (各调仓序列的首次调仓不计)
    quantile_members : pd.Series or None
        每个日期有分组的股票数 (即 ``quantile_detail`` 每行非空的个数)
    quantile_statistics : pd.DataFrame or None
        各组因子值统计 (全部日期合并): 行为分组, 列为 min、max、mean、std、count、count %
    factor_rank_autocorrelation : pd.DataFrame or None
        因子秩自相关: 每个日期的因子截面排名与 period 期之前排名的相关系数, 行为日期, 列为持有期
    quantile_blocked_entries, quantile_blocked_exits : pd.DataFrame or None
        仅 tradable=True: 各组 (行 (tag, datetime), 列为持有期) 每次调仓因停牌或涨停未能买入、因停牌或跌停
        未能卖出 (继续持有) 的股票数
    naive_top_minus_bottom_returns : pd.DataFrame or None
        仅 tradable=True: 不考虑可交易性时的多空累计收益, 与 top_minus_bottom_returns 对照
    name : str
        分析步骤名称

    Returns
    -------
    QuantileReturnAnalysisResult

    Examples
    --------
    >>> result = engine.analysis(factor, 'daily', periods=[1, 5])['quantile']
    >>> result.quantile_returns
    """

    _tables = (
        "quantile_turnover",
        "quantile_returns",
        "quantile_detail",
        "benchmark_return",
        "top_minus_bottom_returns",
        "quantile_annualized_returns",
        "quantile_excess_annulized_returns",
        "quantile_rebalance_turnover",
        "quantile_members",
        "quantile_statistics",
        "factor_rank_autocorrelation",
        "quantile_blocked_entries",
        "quantile_blocked_exits",
        "naive_top_minus_bottom_returns",
    )

    def _tags(self) -> list:
        return metrics.tags_of(self.quantile_returns)

    def summary(self, periods_per_year=None) -> pd.DataFrame:
        """分位组合汇总

        每个持有期一列, 行索引为 (指标, 分组), 定义见 ``tessel.analysis.metrics.DEFINITIONS``; r 为每期
        (每个交易日、周或月) 收益, P 为每年期数 (252 / 52 / 12), n 为期数:

        - annual return: 各组与 top minus bottom (首组减末组) 的年化收益 (prod(1 + r)) ** (P / n) - 1;
          日频时等于 ``quantile_annualized_returns``
        - excess annual return: 各组相对基准的年化超额收益 (每期收益减基准收益后复利); 日频时等于
          ``quantile_excess_annulized_returns``
        - annual volatility / sharpe ratio / max drawdown: top minus bottom 的年化波动率 std(r) × √P、
          夏普比率 mean(r) / std(r) × √P (无风险利率 0) 与最大回撤
        - turnover per rebalance: 每次调仓时组内新成员的平均比例 (各调仓序列的首次调仓不计)
        - mean turnover per date: 每日换手率表 ``quantile_turnover`` 的均值 (按调仓序列平均, 持有期内为 0)

        日期少于 20 个时为 NaN, 原因见 ``summary().attrs['notes']``。

        Parameters
        ----------
        periods_per_year : int, optional
            每年期数; 缺省按日期间隔判断 (252 / 52 / 12)

        Returns
        -------
        pd.DataFrame
            行为 (指标, 分组), 列为持有期

        Examples
        --------
        >>> result.summary().loc['turnover per rebalance']
        """
        cumulative = self.quantile_returns
        tags = self._tags()
        ppy = periods_per_year or metrics.periods_per_year(cumulative.index)
        daily = metrics.period_returns_by_tag(cumulative)
        columns = cumulative.columns
        first, last = tags[0], tags[-1]
        long_short = metrics.period_returns(self.top_minus_bottom_returns)
        ls_stats = metrics.return_stats(long_short, ppy, "top minus bottom")
        ls_name = "top minus bottom"
        annual = [metrics.annual_return_of(daily[tag], ppy) for tag in tags]
        annual.append(ls_stats.loc["annual return"].to_numpy(dtype=float))
        parts = {"annual return": pd.DataFrame(np.vstack(annual), index=list(tags) + [ls_name], columns=columns)}
        if self.benchmark_return is not None:
            bench = metrics.period_returns_of(self.benchmark_return.to_numpy(dtype=float)[:, None])
            parts["excess annual return"] = pd.DataFrame(
                np.vstack([metrics.annual_return_of(daily[tag] - bench, ppy) for tag in tags]), index=tags,
                columns=columns)
        for name in ("annual volatility", "sharpe ratio", "max drawdown"):
            parts[name] = ls_stats.loc[[name]].set_axis([ls_name])
        if self.quantile_rebalance_turnover is not None:
            parts["turnover per rebalance"] = self.quantile_rebalance_turnover.reindex(index=tags, columns=columns)
        else:
            parts["turnover per rebalance"] = pd.DataFrame(np.nan, index=tags, columns=columns)
        parts["mean turnover per date"] = self.quantile_turnover.groupby(level="tag").mean().reindex(tags)
        table = pd.concat(parts, names=["metric", "tag"]).astype(float)
        table.columns.name = None
        notes = [metrics.groups_text(first, last)]
        n_dates = len(cumulative) // max(len(tags), 1)
        if metrics.too_few_dates(n_dates):
            table.loc[:, :] = np.nan
            notes += ls_stats.attrs["notes"]
        elif self.quantile_rebalance_turnover is None:
            notes.append("turnover per rebalance: not recorded by this result")
        return _with_notes(table, notes)


class FactorReturnAnalysisResult(_AnalysisResult):
    """因子收益率分析结果

    保存因子加权多空组合在每个持有期下的累计收益。

    Parameters
    ----------
    factor_returns : pd.DataFrame
        行为交易日, 列为持有期 (P_1, P_5, ...) 的累计因子收益
    naive_factor_returns : pd.DataFrame or None
        仅 tradable=True: 不考虑可交易性时的累计因子收益, 与 factor_returns 对照
    factor_blocked_buys, factor_blocked_sells : pd.DataFrame or None
        仅 tradable=True: 每个调仓日 (行, 列为持有期) 因停牌或涨停未能买入、因停牌或跌停未能卖出 (保持原权重)
        的股票数
    name : str
        分析步骤名称

    Returns
    -------
    FactorReturnAnalysisResult

    Examples
    --------
    >>> result = engine.analysis(factor, 'daily', periods=[1, 5])['factor_return']
    >>> result.factor_returns
    """

    _tables = ("factor_returns", "naive_factor_returns", "factor_blocked_buys", "factor_blocked_sells")

    def summary(self, periods_per_year=None) -> pd.DataFrame:
        """因子收益汇总

        每个持有期一列, r 为每期 (每个交易日、周或月) 收益, P 为每年期数 (252 / 52 / 12), n 为期数,
        无风险利率取 0:

        - annual return: 年化收益 (prod(1 + r)) ** (P / n) - 1
        - annual volatility: 年化波动率 std(r, ddof=1) × √P
        - sharpe ratio: 夏普比率 mean(r) / std(r, ddof=1) × √P
        - max drawdown: 最大回撤, 财富 (起点 1) 相对历史最高点的最大跌幅

        日期少于 20 个时为 NaN, 原因见 ``summary().attrs['notes']``。

        Parameters
        ----------
        periods_per_year : int, optional
            每年期数; 缺省按日期间隔判断 (252 / 52 / 12)

        Returns
        -------
        pd.DataFrame
            行为指标, 列为持有期

        Examples
        --------
        >>> result.summary().loc['sharpe ratio']
        """
        returns = metrics.period_returns(self.factor_returns)
        ppy = periods_per_year or metrics.periods_per_year(returns.index)
        return metrics.return_stats(returns, ppy, "factor return")
