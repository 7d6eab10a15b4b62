"""Result objects of the analysis steps.

Each analyser of ``tessel.analysis.evalcore`` returns one of these. They keep the raw tables as attributes
(nothing is recomputed from them behind the caller's back) and offer ``summary()``: the few figures an analyst
reads first.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

__all__ = ["ICAnalysisResult", "QuantileReturnAnalysisResult", "FactorReturnAnalysisResult"]


# Trading days in a year, for annualising.
TRADING_DAYS = 252


def _annualize(total_return, n_dates):
    """Compound a total return over ``n_dates`` trading days to a yearly rate, with the real exponent."""
    return (1.0 + total_return) ** (TRADING_DAYS / n_dates) - 1.0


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
        for key in self._tables:
            setattr(self, key, tables.get(key))

    def summary(self) -> pd.DataFrame:
        raise NotImplementedError("{}.summary".format(type(self).__name__))

    def _describe_tables(self) -> list[str]:
        lines = []
        for key in self._tables:
            value = getattr(self, key)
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
            lines += ["", summary.to_string()]
        return "\n".join(lines)

    def _repr_html_(self) -> str:
        try:
            summary = self.summary()
        except NotImplementedError:
            summary = None
        head = "<b>{}</b> {}".format(type(self).__name__, "" if self.name is None else self.name)
        if summary is None:
            return head + "<pre>{}</pre>".format("\n".join(self._describe_tables()))
        return head + summary.to_html(float_format=lambda v: "{:.4f}".format(v))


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

    _tables = ("ic", "ic_p_value", "ic_decay", "ic_industry_distribute")

    def summary(self) -> pd.DataFrame:
        """IC 汇总统计

        每个持有期一列: IC 均值、标准差、IR (均值 / 标准差)、t 统计量、IC > 0 的比例、p < 0.05 的比例、有效日期数。
        没有 IC 的日期 (NaN) 不参与统计。

        Returns
        -------
        pd.DataFrame
            行为统计量, 列为持有期

        Examples
        --------
        >>> result.summary().loc['IC mean']
        """
        ic = self.ic
        valid = ic.notna()
        n = valid.sum()
        mean = ic.mean()
        std = ic.std()
        with np.errstate(divide="ignore", invalid="ignore"):
            ir = mean / std
            t_stat = ir * np.sqrt(n)
            positive = (ic > 0).sum() / n
            significant = (self.ic_p_value.where(valid) < 0.05).sum() / n
        table = pd.DataFrame(
            {
                "IC mean": mean,
                "IC std": std,
                "IR": ir,
                "t-stat": t_stat,
                "IC > 0": positive,
                "p < 0.05": significant,
                "dates": n.astype(float),
            }
        ).T
        table.columns.name = None
        return table


class QuantileReturnAnalysisResult(_AnalysisResult):
    """分位数组合收益分析结果

    保存各分位组合的换手率、累计收益、每个交易日的分组明细、基准累计收益、多空 (首组减末组) 累计收益、
    年化收益与年化超额收益。

    Parameters
    ----------
    quantile_turnover, quantile_returns, quantile_detail, benchmark_return, top_minus_bottom_returns,
    quantile_annualized_returns, quantile_excess_annulized_returns : pd.DataFrame / pd.Series or None
        分析步骤产生的各表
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
    )

    def summary(self) -> pd.DataFrame:
        """分位组合汇总

        每个持有期一列, 行索引为 (指标, 分组): 各组年化收益、各组年化超额收益 (有基准时)、各组平均换手率,
        以及首组减末组组合的年化收益。年化按 252 个交易日: (1 + 累计收益) ** (252 / 日期数) - 1。

        Returns
        -------
        pd.DataFrame
            行为 (指标, 分组), 列为持有期

        Examples
        --------
        >>> result.summary().loc['annualized return']
        """
        cumulative = self.quantile_returns
        tags = list(dict.fromkeys(cumulative.index.get_level_values("tag")))
        parts = {"annualized return": self.quantile_annualized_returns.reindex(tags)}
        if self.quantile_excess_annulized_returns is not None:
            parts["excess annualized return"] = self.quantile_excess_annulized_returns.reindex(tags)
        parts["mean turnover"] = self.quantile_turnover.groupby(level="tag").mean().reindex(tags)
        long_short = self.top_minus_bottom_returns
        parts["top minus bottom"] = pd.DataFrame(
            [_annualize(long_short.iloc[-1], len(long_short))], index=pd.Index([""], name="tag")
        )
        table = pd.concat(parts, names=["metric", "tag"])
        table.columns.name = None
        return table


class FactorReturnAnalysisResult(_AnalysisResult):
    """因子收益率分析结果

    保存因子加权多空组合在每个持有期下的累计收益。

    Parameters
    ----------
    factor_returns : pd.DataFrame
        行为交易日, 列为持有期 (P_1, P_5, ...) 的累计因子收益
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

    _tables = ("factor_returns",)

    def summary(self) -> pd.DataFrame:
        """因子收益汇总

        每个持有期一列: 年化收益 ((1 + 累计收益) ** (252 / 日期数) - 1)、年化波动率 (日收益标准差 × √252)、
        夏普比率 (年化收益 / 年化波动率, 无风险利率取 0) 与最大回撤。

        Returns
        -------
        pd.DataFrame
            行为指标, 列为持有期

        Examples
        --------
        >>> result.summary().loc['sharpe']
        """
        wealth = self.factor_returns.astype(float) + 1.0
        daily = wealth / wealth.shift(1) - 1.0
        daily.iloc[:1] = wealth.iloc[:1] - 1.0
        annual = _annualize(wealth.iloc[-1] - 1.0, len(wealth))
        volatility = daily.std() * np.sqrt(TRADING_DAYS)
        with np.errstate(divide="ignore", invalid="ignore"):
            sharpe = annual / volatility
        drawdown = (wealth / wealth.cummax() - 1.0).min()
        table = pd.DataFrame(
            {"annualized return": annual, "volatility": volatility, "sharpe": sharpe, "max drawdown": drawdown}
        ).T
        table.columns.name = None
        return table
