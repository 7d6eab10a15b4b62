"""The result of a screen: the factors side by side, each one's full analysis on demand, one HTML comparison."""

from __future__ import annotations

import html

import numpy as np
import pandas as pd

# Factors drawn in the cumulative IC chart of the report, and rows of the ranked table shown by default.
TOP_FACTORS = 10
RANKED_ROWS = 50


class ScreenResult:
    """
    批量因子检验结果：各因子的汇总、逐日 IC、因子间秩相关、覆盖率与出错的因子。

    Attributes
    ----------
    summary : pandas.DataFrame
        每个因子、每个持有期一行（索引为 (factor, period)），列同单因子检验的 ``summary()``，可排序
    ic : pandas.DataFrame
        逐日 IC，行为交易日，列为 (factor, period)
    correlation : pandas.DataFrame
        因子间逐日截面秩相关系数的均值（在区间内均匀抽取的至多 120 个交易日上计算；某因子缺失的
        股票按该日平均秩计）
    coverage : pandas.DataFrame
        每个交易日有因子值（经过股票池与预处理后）的股票数，列为因子
    errors : pandas.Series
        出错的因子及一行错误信息；出错的因子不影响其他因子
    seconds : pandas.Series
        每个因子在工作进程上的计算耗时（秒）；同一表达式的多个因子在一个任务中共享相同的步骤，
        共享部分计入其中第一个因子
    cpu_seconds : pandas.Series
        每个因子在工作进程上的 CPU 时间（秒，该进程全部线程之和，计法同 ``seconds``）：不受机器上其他
        负载的影响，是多检验一个因子的成本
    timings : dict
        共享输入读取与全部因子计算的耗时（秒）

    Examples
    --------
    >>> result = screen(factors, '2018-01-02', '2019-12-31')
    >>> result.ranked().head(10)
    >>> result.result('rev20').summary()
    >>> result.save('screen.html')
    """

    def __init__(self, summary, ic, correlation, coverage, errors, seconds=None, timings=None, ic_decay=None,
                 industry_ic=None, context=None, entries=None, cpu_seconds=None):
        self.summary = summary
        self.ic = ic
        self.correlation = correlation
        self.coverage = coverage
        self.errors = errors
        self.seconds = seconds if seconds is not None else pd.Series(dtype=float, name="seconds")
        self.cpu_seconds = cpu_seconds if cpu_seconds is not None else pd.Series(dtype=float, name="cpu_seconds")
        self.timings = dict(timings or {})
        self.ic_decay = ic_decay
        self.industry_ic = industry_ic
        self._context = context
        self._entries = dict(entries or {})

    @classmethod
    def _build(cls, names, outcomes, errors, context, timings, entries=None):
        done = [n for n in names if n in outcomes and "error" not in outcomes[n]]
        from tessel.analysis.report import SUMMARY_COLUMNS

        if done:
            summary = pd.concat({n: outcomes[n]["summary"] for n in done}, names=["factor", "period"])
            ic = pd.concat({n: outcomes[n]["ic"] for n in done}, axis=1, names=["factor", "period"])
            coverage = pd.DataFrame({n: outcomes[n]["coverage"] for n in done})
            correlation = _correlation(done, [outcomes[n]["ranks"] for n in done])
        else:
            summary = pd.DataFrame(columns=SUMMARY_COLUMNS, dtype=float,
                                   index=pd.MultiIndex.from_arrays([[], []], names=["factor", "period"]))
            ic = pd.DataFrame(columns=pd.MultiIndex.from_arrays([[], []], names=["factor", "period"]), dtype=float)
            coverage = pd.DataFrame(dtype=float)
            correlation = pd.DataFrame(dtype=float)
        coverage.columns.name = "factor"
        failed = [n for n in names if n in errors]
        errors = pd.Series([errors[n] for n in failed], index=pd.Index(failed, name="factor"), name="error",
                           dtype=object)
        seconds = pd.Series({n: outcomes[n]["seconds"] for n in done}, name="seconds", dtype=float)
        cpu = pd.Series({n: outcomes[n]["cpu"] for n in done}, name="cpu_seconds", dtype=float)
        decay = [n for n in done if "ic_decay" in outcomes[n]]
        ic_decay = pd.concat({n: outcomes[n]["ic_decay"] for n in decay}, names=["factor", "decay"]) if decay else None
        industry = [n for n in done if "industry_ic" in outcomes[n]]
        industry_ic = (pd.concat({n: outcomes[n]["industry_ic"] for n in industry}, names=["factor", "industry"])
                       if industry else None)
        return cls(summary, ic, correlation, coverage, errors, seconds=seconds, timings=timings, ic_decay=ic_decay,
                   industry_ic=industry_ic, context=context, entries=entries, cpu_seconds=cpu)

    # ---- tables ------------------------------------------------------------------------------------------

    @property
    def factors(self) -> list[str]:
        """The factors analysed (without the failed ones), in the order given."""
        return list(dict.fromkeys(self.summary.index.get_level_values("factor")))

    def ranked(self, period=None, by="IR"):
        """
        按某一持有期排序的因子表：按 ``by`` 列的绝对值从大到小。

        Parameters
        ----------
        period : str or int, optional
            持有期，如 'P_5' 或 5；默认第一个持有期
        by : str
            排序列，默认 'IR'

        Returns
        -------
        pandas.DataFrame
            行为因子，列同 ``summary``
        """
        periods = list(dict.fromkeys(self.summary.index.get_level_values("period")))
        if period is None:
            period = periods[0] if periods else None
        elif not isinstance(period, str):
            period = f"P_{period}"
        if periods and period not in periods:
            raise ValueError(f"period: expect one of {', '.join(periods)}, got {period!r}")
        if by not in self.summary.columns:
            raise ValueError(f"by: expect one of {', '.join(self.summary.columns)}, got {by!r}")
        if not periods:
            return self.summary.droplevel("period")
        table = self.summary.xs(period, level="period")
        order = table[by].abs().sort_values(ascending=False, na_position="last", kind="stable").index
        return table.loc[order]

    def result(self, name):
        """
        某个因子的完整检验结果（含 IC 衰减与行业 IC），由共享输入按需计算，与单因子检验一致。

        Parameters
        ----------
        name : str
            因子名称

        Returns
        -------
        tessel.analysis.FactorAnalysisResult
        """
        from tessel.batch._screen import _full_result

        if name in self.errors.index:
            raise ValueError(f"{name}: the factor failed in the screen: {self.errors[name]}")
        if name not in self._entries or self._context is None:
            raise KeyError(f"{name!r} is not a factor of this screen")
        return _full_result(self._context, self._entries[name])

    # ---- display -------------------------------------------------------------------------------------------

    def _header_html(self) -> str:
        inputs = getattr(self._context, "inputs", None)
        parts = [f"<h2>因子批量检验 (screen): {len(self.factors)} 个因子</h2>"]
        if inputs is not None and len(inputs.index):
            parts.append(f"<p>区间 {inputs.index[0]:%Y-%m-%d} ~ {inputs.index[-1]:%Y-%m-%d}, "
                         f"{len(inputs.columns)} 只股票</p>")
        settings = getattr(self._context, "settings", None)
        if settings:
            text = ", ".join(f"{k}={v!r}" for k, v in settings.items())
            parts.append(f"<p style='font-size:90%'>{html.escape(text)}</p>")
        if self.timings:
            text = ", ".join(f"{k} {v:.1f}s" for k, v in self.timings.items())
            parts.append(f"<p style='font-size:90%'>耗时 (time): {html.escape(text)}</p>")
        return "\n".join(parts)

    def _tables_html(self, rows=RANKED_ROWS) -> str:
        from tessel.analysis.report import format_table, html_table

        if not self.factors:
            out = ["<p>没有检验成功的因子 (no factor was analysed)</p>"]
        else:
            ranked = self.ranked()
            period = self.summary.index.get_level_values("period")[0]
            out = [f"<h3>按 |IR| 排序 (ranked by |IR|), {html.escape(period)}</h3>",
                   html_table(format_table(ranked.head(rows)), corner="factor")]
            if len(ranked) > rows:
                out.append(f"<p>... {len(ranked) - rows} more</p>")
        if len(self.errors):
            out.append("<h3>出错的因子 (errors)</h3>")
            out.append(html_table(self.errors.to_frame(), corner="factor"))
        return "\n".join(out)

    def _repr_html_(self) -> str:
        return (self._header_html() + self._tables_html(rows=20)
                + "<p style='font-size:90%'>result.ranked() 排序表，result.result(name) 单因子完整结果，"
                  "result.save(path) 保存 HTML 报告</p>")

    def __repr__(self) -> str:
        with pd.option_context("display.width", 160, "display.max_columns", 20):
            head = f"ScreenResult({len(self.factors)} factors, {len(self.errors)} errors)"
            return f"{head}\n{self.ranked().head(20).round(4)}" if self.factors else head

    def figures(self) -> dict:
        """
        比较图表：cumulative_ic 排名靠前因子的累计 IC，correlation 因子间秩相关热力图，coverage 各因子覆盖率。

        Returns
        -------
        dict
            图表名称到 bokeh 对象的映射（只包含有数据的图表）
        """
        from bokeh.palettes import Category10_10

        from tessel.analysis import _figures as f

        out = {}
        if not self.factors:
            return out
        ranked = self.ranked()
        period = self.summary.index.get_level_values("period")[0]
        best = list(ranked.index[:TOP_FACTORS])
        source = f.TimeSource()
        lines = []
        for i, name in enumerate(best):
            # A date without an IC adds nothing to the running sum.
            cumulative = self.ic[(name, period)].astype(float).fillna(0.0).cumsum()
            lines.append(dict(column=source.add(f"ic{i}", cumulative), label=name, color=Category10_10[i % 10]))
        source.finish()
        out["cumulative_ic"] = f.time_lines(f"累计 IC (cumulative IC), top {len(best)} by |IR|, {period}", source,
                                            lines, "cumulative IC", zero=True, legend_title="factor")
        if len(self.correlation) > 1:
            out["correlation"] = f.correlation_heatmap(self.correlation, "因子秩相关 (mean per-date rank correlation)")
        n = max(len(self._context.columns), 1) if self._context is not None else 1
        out["coverage"] = f.coverage_bars(self.coverage.mean() / n, "覆盖率 (coverage per factor)")
        return out

    def draw(self):
        """报告版面：标题、排序表与比较图表（bokeh 版面，不显示）。"""
        from bokeh.layouts import column
        from bokeh.models import Div

        header = Div(text=self._header_html() + self._tables_html(), width=1200)
        return column(header, *self.figures().values())

    def to_html(self) -> str:
        """报告的完整 HTML 文本（BokehJS 内嵌，离线可用）。"""
        from tessel.analysis.report import _page

        return _page(self.draw(), f"tessel screen: {len(self.factors)} factors")

    def save(self, path):
        """
        保存为单个自包含的离线 HTML 比较报告：排序表、排名靠前因子的累计 IC、秩相关热力图、覆盖率。

        Parameters
        ----------
        path : str or os.PathLike
            文件路径；目录不存在时自动创建

        Returns
        -------
        pathlib.Path
            写入的文件路径
        """
        from tessel.analysis.report import _write_page

        return _write_page(path, self.to_html())


def _correlation(names, ranks):
    """Mean over the sampled dates of the rank correlation of every pair of factors (one batched product)."""
    # Factors x dates x instruments, one block per factor copied whole; read by date through a view.
    by_date = np.stack(ranks).transpose(1, 0, 2)
    products = np.matmul(by_date, by_date.transpose(0, 2, 1)).astype(np.float64)
    # A date where the factor has two distinct ranks at least (dates x factors), from each factor's own block:
    # no panel of flags the size of all of them.
    valid = np.stack([(r != 0).any(axis=1) for r in ranks], axis=1)
    pairs = (valid[:, :, None] & valid[:, None, :])
    counts = pairs.sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(counts > 0, (products * pairs).sum(axis=0) / counts, np.nan)
    np.fill_diagonal(mean, np.where(np.diag(counts) > 0, 1.0, np.nan))
    index = pd.Index(names, name="factor")
    return pd.DataFrame(np.clip(mean, -1.0, 1.0), index=index, columns=index.rename(None))
