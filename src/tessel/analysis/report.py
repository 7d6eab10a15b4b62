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

__all__ = ["FactorAnalysisResult"]

_DAYS_PER_YEAR = 365.25
_WIDTH = 600
_HEIGHT = 320

# Headings of the summary table, in display order; the IC figures are those of ICAnalysisResult.summary().
IC_COLUMNS = ["IC mean", "IC std", "IR", "t-stat", "IC > 0", "p < 0.05"]
SUMMARY_COLUMNS = IC_COLUMNS + [
    "top-bottom ann.",
    "factor return ann.",
    "top turnover",
    "bottom turnover",
]


def _find(results: Mapping[str, Any], attribute: str):
    """The first step result carrying ``attribute`` (results are told apart by their tables, not their names)."""
    for value in results.values():
        if not isinstance(value, pd.DataFrame) and getattr(value, attribute, None) is not None:
            return value
    return None


def _annualize(cumulative: pd.DataFrame) -> pd.Series:
    """Geometric annualisation of the last row of a cumulative return table.

    Time is measured on the calendar, so daily, weekly and monthly rows annualise alike: n rows span
    n - 1 intervals between the first and last date, plus the interval that the first row's return covers.
    """
    n = len(cumulative)
    if n < 2:
        return pd.Series(np.nan, index=cumulative.columns)
    index = pd.DatetimeIndex(cumulative.index)
    years = (index[-1] - index[0]).days / _DAYS_PER_YEAR * n / (n - 1)
    return (1.0 + cumulative.iloc[-1].astype(float)) ** (1.0 / years) - 1.0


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
                 timings: Mapping[str, float] | None = None):
        self.results = dict(results or {})
        self.factor_name = factor_name or "factor"
        self.periods = list(periods) if periods is not None else None
        self.start_date = start_date
        self.end_date = end_date
        self.options = dict(options or {})
        self.timings = dict(timings or {})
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

    def summary(self) -> pd.DataFrame:
        """
        汇总表：每个持有期一行，给出 IC 统计、多空收益与换手率。

        Returns
        -------
        pandas.DataFrame
            行为持有期（P_1、P_5 ...），列为 IC 均值、IC 标准差、ICIR、IC t 值、IC>0 比例、
            p<0.05 比例、首尾组合年化收益、因子收益年化、首组与末组平均换手率。

        Examples
        --------
        >>> result.summary()
        """
        fields = self._fields()
        table = pd.DataFrame(np.nan, index=pd.Index(fields, name="period"), columns=SUMMARY_COLUMNS)
        ic_res = self.ic_analysis
        if ic_res is not None:
            ic_summary = ic_res.summary().T
            table[IC_COLUMNS] = ic_summary.reindex(index=fields, columns=IC_COLUMNS)
        q = self.quantile_analysis
        if q is not None:
            tmb = q.top_minus_bottom_returns
            table["top-bottom ann."] = _annualize(tmb)
            turnover = getattr(q, "quantile_turnover", None)
            if turnover is not None and len(turnover):
                by_tag = turnover.groupby(level="tag", sort=False).mean()
                table["top turnover"] = by_tag.iloc[0]
                table["bottom turnover"] = by_tag.iloc[-1]
        fr = self.factor_return_analysis
        if fr is not None:
            table["factor return ann."] = _annualize(fr.factor_returns)
        return table.astype(float)

    def _header_html(self) -> str:
        window = ""
        if self.start_date is not None and self.end_date is not None:
            window = f"{_date_text(self.start_date)} ~ {_date_text(self.end_date)}"
        options = ", ".join(f"{k}={v!r}" for k, v in self.options.items())
        parts = [f"<h2>因子分析报告：{html.escape(self.factor_name)}</h2>"]
        if window:
            parts.append(f"<p>区间 {html.escape(window)}</p>")
        if options:
            parts.append(f"<p style='font-size:90%'>{html.escape(options)}</p>")
        return "\n".join(parts)

    def _summary_html(self) -> str:
        return self._header_html() + self.summary().to_html(float_format=lambda v: f"{v:.4f}", na_rep="-")

    def _repr_html_(self) -> str:
        return self._summary_html() + "<p style='font-size:90%'>result.show() 绘图，result.save(path) 保存 HTML 报告</p>"

    def __repr__(self) -> str:
        with pd.option_context("display.width", 160, "display.max_columns", 20):
            return f"FactorAnalysisResult({self.factor_name})\n{self.summary().round(4)}"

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

