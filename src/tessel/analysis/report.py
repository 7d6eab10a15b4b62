"""The combined result of a one-call factor analysis: summary table, bokeh figures, offline HTML report."""

from __future__ import annotations

import html
import os
import tempfile
import webbrowser
from pathlib import Path
from typing import Any, Mapping

import numpy as np
import pandas as pd

from tessel.analysis.metrics import direction_text, groups_text

__all__ = ["FactorAnalysisResult"]

_WIDTH = 600
_HEIGHT = 320

# Columns of the summary table, in display order. Each figure is read from the step result that defines it
# (``ICAnalysisResult.summary()``, ``QuantileReturnAnalysisResult.summary()``,
# ``FactorReturnAnalysisResult.summary()``; definitions in ``tessel.analysis.metrics``), so it shows the same
# value here, in the report and on the command line.
IC_COLUMNS = ["IC mean", "IC std", "IR", "t-stat", "p-value", "IC skew", "IC kurtosis", "IC > 0",
              "share of dates p < 0.05"]
# summary column -> (step result, row of that result's summary(), group or None)
_STEP_FIGURES = {
    "top-bottom annual return": ("quantile_analysis", "annual return", "top minus bottom"),
    "top-bottom sharpe ratio": ("quantile_analysis", "sharpe ratio", "top minus bottom"),
    "factor return annual return": ("factor_return_analysis", "annual return", None),
    "factor return sharpe ratio": ("factor_return_analysis", "sharpe ratio", None),
    "factor return max drawdown": ("factor_return_analysis", "max drawdown", None),
    "top turnover per rebalance": ("quantile_analysis", "turnover per rebalance", "top"),
    "bottom turnover per rebalance": ("quantile_analysis", "turnover per rebalance", "bottom"),
}
SUMMARY_COLUMNS = IC_COLUMNS + list(_STEP_FIGURES)


def _find(results: Mapping[str, Any], attribute: str):
    """The first step result carrying ``attribute`` (results are told apart by their tables, not their names)."""
    for value in results.values():
        if not isinstance(value, pd.DataFrame) and getattr(value, attribute, None) is not None:
            return value
    return None


class FactorAnalysisResult:
    """
    因子分析结果：汇总表、bokeh 图表与离线 HTML 报告。

    Parameters
    ----------
    results : dict
        分析引擎按步骤名返回的结果（``ICAnalysisResult``、``QuantileReturnAnalysisResult``、
        ``FactorReturnAnalysisResult``，以及可选的预处理后因子截面）。
    factor_name : str, optional
        因子名称或表达式，用于标题。
    periods : list of int, optional
        持有期（交易日）。
    start_date, end_date : date-like, optional
        分析区间。
    options : dict, optional
        分析选项（去极值、标准化、中性化、分组数等），展示在报告中。
    timings : dict, optional
        各阶段耗时（秒）。
    notes : list of str, optional
        分析过程的说明（如被忽略的持有期），显示在汇总表下方。

    Returns
    -------
    FactorAnalysisResult

    Examples
    --------
    >>> result = factor_analysis(factor, period=5, start_date='20170101', end_date='20170601')
    >>> result.summary()
    >>> result.show()                 # 在 Jupyter notebook 中绘图
    >>> result.show(notebook=False)   # 在浏览器中打开
    >>> result.save('report.html')    # 单个离线可用的 HTML 文件
    """

    def __init__(self, results: Mapping[str, Any], factor_name: str | None = None, periods=None,
                 start_date=None, end_date=None, options: Mapping[str, Any] | None = None,
                 timings: Mapping[str, float] | None = None, notes=None):
        self.results = dict(results or {})
        self.factor_name = factor_name or "factor"
        self.periods = list(periods) if periods is not None else None
        self.start_date = start_date
        self.end_date = end_date
        self.options = dict(options or {})
        self.timings = dict(timings or {})
        self.notes = list(notes or [])
        self.ic_analysis = _find(self.results, "ic")
        self.quantile_analysis = _find(self.results, "quantile_returns")
        self.factor_return_analysis = _find(self.results, "factor_returns")

    def __getitem__(self, name: str):
        return self.results[name]

    # ---- tables -------------------------------------------------------------------------------------

    def _fields(self) -> list[str]:
        for table in (getattr(self.ic_analysis, "ic", None),
                      getattr(self.quantile_analysis, "top_minus_bottom_returns", None),
                      getattr(self.factor_return_analysis, "factor_returns", None)):
            if table is not None:
                return [str(c) for c in table.columns]
        return []

    @property
    def direction(self) -> str | None:
        """分析方向的说明（来自 ``options['ascending']``），如 "direction: ascending=True (smaller values rank
        first, q1 holds the smallest values; IC on the reversed factor)"；不知道方向时为 None。"""
        ascending = self.options.get("ascending")
        return None if ascending is None else direction_text(bool(ascending))

    def _group_names(self) -> tuple[str, str] | None:
        q = self.quantile_analysis
        if q is None:
            return None
        tags = list(dict.fromkeys(q.quantile_returns.index.get_level_values("tag")))
        return tags[0], tags[-1]

    def summary(self) -> pd.DataFrame:
        """
        汇总表：每个持有期一行，各数值取自对应分析结果的 ``summary()``，定义相同、数值相同。

        列（定义见 ``tessel.analysis.metrics.DEFINITIONS``；r 为每期收益，P 为每年期数 252 / 52 / 12）：

        - IC mean、IC std、IR、t-stat、p-value（IC 均值为 0 的双侧 p 值）、IC skew、IC kurtosis、
          IC > 0（IC 为正的日期比例）、share of dates p < 0.05（当日 IC 的 p 值小于 0.05 的日期比例）
        - top-bottom annual return / sharpe ratio：首组减末组组合的年化收益 (prod(1 + r)) ** (P / n) - 1
          与夏普比率 mean(r) / std(r) × √P
        - factor return annual return / sharpe ratio / max drawdown：因子收益的同名指标
        - top / bottom turnover per rebalance：首组 / 末组每次调仓被替换成员的平均比例（首次调仓不计）

        ``summary().attrs['notes']`` 给出分析方向（首组 q1 是哪一端）、NaN 的原因等说明。

        Returns
        -------
        pandas.DataFrame
            行为持有期（P_1、P_5 ...），列如上。

        Examples
        --------
        >>> result.summary()
        >>> result.summary().attrs['notes']
        """
        fields = self._fields()
        table = pd.DataFrame(np.nan, index=pd.Index(fields, name="period"), columns=SUMMARY_COLUMNS)
        notes = [] if self.direction is None else [self.direction]
        groups = self._group_names()
        if groups is not None:
            notes.append(groups_text(*groups))
        if self.ic_analysis is not None:
            ic_summary = self.ic_analysis.summary()
            table[IC_COLUMNS] = ic_summary.T.reindex(index=fields, columns=IC_COLUMNS)
            notes += ic_summary.attrs.get("notes", [])
        step_summaries = {}
        for column, (step, row, group) in _STEP_FIGURES.items():
            result = getattr(self, step)
            if result is None:
                continue
            if step not in step_summaries:
                step_summaries[step] = result.summary()
                notes += step_summaries[step].attrs.get("notes", [])
            figures = step_summaries[step]
            if group is not None:
                group = {"top": groups[0], "bottom": groups[1]}.get(group, group)
                row = (row, group)
            table[column] = figures.loc[row].reindex(fields)
        table = table.astype(float)
        table.attrs["notes"] = list(dict.fromkeys(notes + self.notes))
        return table

    def _header_html(self) -> str:
        window = ""
        if self.start_date is not None and self.end_date is not None:
            window = f"{_date_text(self.start_date)} ~ {_date_text(self.end_date)}"
        options = ", ".join(f"{k}={v!r}" for k, v in self.options.items())
        parts = [f"<h2>因子分析报告：{html.escape(self.factor_name)}</h2>"]
        if window:
            parts.append(f"<p>区间 {html.escape(window)}</p>")
        if self.direction:
            parts.append(f"<p>{html.escape(self.direction)}</p>")
        if options:
            parts.append(f"<p style='font-size:90%'>{html.escape(options)}</p>")
        return "\n".join(parts)

    def _summary_html(self) -> str:
        summary = self.summary()
        notes = "".join(f"<li>{html.escape(n)}</li>" for n in summary.attrs["notes"] if n != self.direction)
        return (self._header_html() + summary.to_html(float_format=lambda v: f"{v:.4f}", na_rep="-")
                + (f"<ul style='font-size:90%'>{notes}</ul>" if notes else ""))

    def _repr_html_(self) -> str:
        return self._summary_html() + "<p style='font-size:90%'>result.show() 绘图，result.save(path) 保存 HTML 报告</p>"

    def __repr__(self) -> str:
        with pd.option_context("display.width", 160, "display.max_columns", 20):
            summary = self.summary()
            return "\n".join([f"FactorAnalysisResult({self.factor_name})", str(summary.round(4)),
                              *summary.attrs["notes"]])

    # ---- figures ------------------------------------------------------------------------------------

    def figures(self) -> dict:
        """
        生成全部 bokeh 图表。

        Returns
        -------
        dict
            图表名称到 bokeh 对象的映射（只包含有数据的图表）：ic_cumulative 累计 IC、ic_histogram IC 分布、
            ic_decay IC 衰减、industry_ic 行业 IC、quantile_returns 分组累计收益、top_minus_bottom 首尾组合收益、
            turnover 分组换手率、factor_return 因子收益。

        Examples
        --------
        >>> figs = result.figures()
        >>> figs['ic_cumulative']
        """
        from tessel.analysis import _figures as f

        out = {}
        ic_res = self.ic_analysis
        if ic_res is not None:
            out["ic_cumulative"] = f.cumulative_ic(ic_res.ic)
            out["ic_histogram"] = f.ic_histogram(ic_res.ic)
            decay = getattr(ic_res, "ic_decay", None)
            if decay is not None and len(decay):
                out["ic_decay"] = f.ic_decay(decay)
            industry = getattr(ic_res, "ic_industry_distribute", None)
            if industry is not None and len(industry):
                out["industry_ic"] = f.industry_ic(industry)
        q = self.quantile_analysis
        if q is not None:
            out["quantile_returns"] = f.quantile_returns(q.quantile_returns, getattr(q, "benchmark_return", None))
            out["top_minus_bottom"] = f.lines(q.top_minus_bottom_returns, "首尾组合累计收益 (top minus bottom)",
                                              y_format="0.0%")
            turnover = getattr(q, "quantile_turnover", None)
            if turnover is not None and len(turnover):
                out["turnover"] = f.turnover(turnover)
        fr = self.factor_return_analysis
        if fr is not None:
            out["factor_return"] = f.lines(fr.factor_returns.astype(float), "因子收益 (factor return)",
                                           y_format="0.0%")
        return out

    def draw(self):
        """
        生成报告版面（标题、汇总表与全部图表），不显示。

        Returns
        -------
        bokeh.models.LayoutDOM
            可用 ``bokeh.io.show`` 显示或 ``bokeh.io.save`` 保存的版面。

        Examples
        --------
        >>> layout = result.draw()
        """
        from bokeh.layouts import column, gridplot
        from bokeh.models import Div

        figures = list(self.figures().values())
        header = Div(text=self._summary_html(), width=2 * _WIDTH)
        grid = gridplot(figures, ncols=2, toolbar_location="right", merge_tools=False) if figures else Div(
            text="<p>没有可绘制的结果</p>")
        return column(header, grid)

    def show(self, notebook: bool = True):
        """
        显示报告。

        Parameters
        ----------
        notebook : bool
            True（默认）在 Jupyter notebook 中显示；False 写入临时 HTML 文件并在浏览器中打开。
            不在 notebook 中运行时自动改用浏览器。

        Returns
        -------
        None

        Examples
        --------
        >>> result.show()
        >>> result.show(False)
        """
        if notebook and _in_notebook():
            from bokeh.io import output_notebook, show

            output_notebook(hide_banner=True)
            show(self.draw())
            return None
        fd, path = tempfile.mkstemp(prefix="tessel-report-", suffix=".html")
        os.close(fd)
        self.save(path)
        if not webbrowser.open(Path(path).as_uri()):
            print(f"no web browser available; the report is at {path}")
        return None

    def to_html(self) -> str:
        """
        报告的完整 HTML 文本（BokehJS 内嵌，离线可用）。

        Returns
        -------
        str
        """
        from bokeh.embed import file_html
        from bokeh.resources import INLINE

        return file_html(self.draw(), resources=INLINE, title=f"tessel: {self.factor_name}")

    def save(self, path) -> Path:
        """
        保存为单个自包含的 HTML 文件（脚本与样式内嵌，离线可打开）。

        Parameters
        ----------
        path : str or os.PathLike
            文件路径；目录不存在时自动创建。

        Returns
        -------
        pathlib.Path
            写入的文件路径。

        Examples
        --------
        >>> result.save('report.html')
        """
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        text = self.to_html()
        tmp = path.with_name(path.name + ".tmp")
        tmp.write_text(text, encoding="utf-8")
        os.replace(tmp, path)
        return path


def _date_text(value) -> str:
    try:
        return pd.Timestamp(value).strftime("%Y-%m-%d")
    except (TypeError, ValueError):
        return str(value)


def _in_notebook() -> bool:
    try:
        from IPython import get_ipython
    except ImportError:
        return False
    shell = get_ipython()
    return shell is not None and getattr(shell, "kernel", None) is not None

