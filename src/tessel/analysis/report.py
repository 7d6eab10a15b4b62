"""The combined result of a one-call factor analysis: summary table, bokeh figures, offline HTML report."""

from __future__ import annotations

import html
import math
import os
import tempfile
import webbrowser
from pathlib import Path
from typing import Any, Mapping

import numpy as np
import pandas as pd

from tessel.analysis.metrics import (DEFINITIONS, PERIODS_PER_YEAR, direction_text, groups_text, period_returns,
                                     periods_per_year, tags_of)

__all__ = ["FactorAnalysisResult"]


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
# Instruments per date behind the IC (min / median / max over the dates), when the IC step recorded them.
COUNT_COLUMNS = ["instruments min", "instruments median", "instruments max"]
SUMMARY_COLUMNS = IC_COLUMNS + list(_STEP_FIGURES) + COUNT_COLUMNS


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
        分析过程的说明（如被忽略的持有期、因行情库缺少数据而略去的行业 IC），显示在汇总表下方。
    coverage : pandas.DataFrame, optional
        各阶段的有效单元格数：行为阶段（input factor、after masks: ...、on rebalance dates、
        after winsorization、after normalization、after neutralization、with forward returns (P_p)、
        used by IC (P_p)、used by groups），列为 cells in、cells、dropped（cells in = cells + dropped）、
        clipped（去极值改动的单元格数）。
    coverage_by_date : pandas.DataFrame, optional
        每个分析日期各阶段的有效股票数及 IC、分组实际使用的股票数。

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
                 timings: Mapping[str, float] | None = None, notes=None, coverage: pd.DataFrame | None = None,
                 coverage_by_date: pd.DataFrame | None = None):
        self.results = dict(results or {})
        self.factor_name = factor_name or "factor"
        self.periods = list(periods) if periods is not None else None
        self.start_date = start_date
        self.end_date = end_date
        self.options = dict(options or {})
        self.timings = dict(timings or {})
        self.notes = list(notes or [])
        self.coverage = coverage
        self.coverage_by_date = coverage_by_date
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
        tags = tags_of(q.quantile_returns)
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
        - instruments min / median / max：每个日期计算 IC 所用股票数的最小值、中位数、最大值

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
            table[IC_COLUMNS + COUNT_COLUMNS] = ic_summary.T.reindex(index=fields, columns=IC_COLUMNS + COUNT_COLUMNS)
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
        return _header_html(self)

    def _summary_html(self) -> str:
        summary = self.summary()
        notes = "".join(f"<li>{html.escape(n)}</li>" for n in summary.attrs["notes"] if n != self.direction)
        return (self._header_html() + html_table(format_table(summary), "period")
                + (f"<ul class='notes'>{notes}</ul>" if notes else ""))

    def _repr_html_(self) -> str:
        return (f"<div style=\"font-family:{_figures_font()}\">{self._summary_html()}"
                "<p style='font-size:90%'>result.show() 绘图，result.save(path) 保存 HTML 报告</p></div>")

    def __repr__(self) -> str:
        summary = self.summary()
        return "\n".join([f"FactorAnalysisResult({self.factor_name})", text_table(format_table(summary), "period"),
                          *summary.attrs["notes"]])

    # ---- figures ------------------------------------------------------------------------------------

    def figures(self) -> dict:
        """
        生成全部 bokeh 图表。

        Returns
        -------
        dict
            图表名称到 bokeh 对象的映射（只包含有数据的图表；按持有期分页的图表为 Tabs）：
            ic_series IC 时间序列与移动平均、ic_cumulative 累计 IC、ic_histogram IC 分布与正态拟合、
            ic_qq IC 正态 QQ 图、ic_monthly 月度 IC 热力图、ic_decay IC 衰减、industry_ic 行业 IC、
            mean_quantile_returns 各组平均收益、quantile_returns 分组累计收益（含基准）、
            spread 首尾组合每期收益差与移动平均、top_minus_bottom 首尾组合累计收益、factor_return 因子收益、
            turnover 各组平均换手率、turnover_series 首尾组换手率序列、rank_autocorrelation 因子秩自相关、
            coverage 每日股票数（有覆盖统计时）。

        Examples
        --------
        >>> figs = result.figures()
        >>> figs['ic_cumulative']
        """
        from tessel.analysis._figures import to_bokeh

        figures = _Report(self).figures
        return dict(zip(figures, to_bokeh(*figures.values())))

    def draw(self):
        """
        生成报告版面（标题、汇总表与各节图表），不显示。

        Returns
        -------
        bokeh.models.LayoutDOM
            可用 ``bokeh.io.show`` 显示或 ``bokeh.io.save`` 保存的版面。

        Examples
        --------
        >>> layout = result.draw()
        """
        from tessel.analysis._figures import to_bokeh

        return to_bokeh(_Report(self).layout())[0]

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
        return _page(_Report(self).layout(), f"tessel: {self.factor_name}")

    def save(self, path) -> Path:
        """
        保存为单个自包含的 HTML 文件（脚本与样式内嵌，离线可打开）。

        Parameters
        ----------
        path : str or os.PathLike
            文件路径；目录不存在时自动创建；是已存在的目录时报 ValueError，不写任何文件。

        Returns
        -------
        pathlib.Path
            写入的文件路径。

        Examples
        --------
        >>> result.save('report.html')
        """
        return _write_page(path, self.to_html())


def check_report_path(path) -> Path:
    """The report file as a Path; a directory (or a path through a file) is refused before anything is written,
    so no temporary file is left beside an unrelated path."""
    path = Path(path)
    if path.is_dir():
        raise ValueError(f"the report path {path} is a directory; give a file name such as {path / 'report.html'}")
    for parent in path.parents:
        if parent.exists():
            if not parent.is_dir():
                raise ValueError(f"the report path {path} lies under {parent}, which is a file")
            break
    return path


def _page(layout, title: str) -> str:
    """A layout (report models, or bokeh's) as one self-contained HTML page (BokehJS inline: opens offline) with
    the report's styles: bokeh's standalone file page."""
    from tessel.analysis._figures import Model, to_bokeh

    if isinstance(layout, Model):
        try:
            text = _model_page(layout, title)
        except OSError:
            # bokeh's scripts are not where its package keeps them (an unusual install): bokeh's own page
            text = _bokeh_page(to_bokeh(layout)[0], title)
    else:
        text = _bokeh_page(layout, title)
    # The page styles go first in the head: the inlined scripts after it contain tag names in strings.
    head, sep, rest = text.partition("<head>")
    return head + sep + f"\n<style>{_css()}</style>" + rest if sep else text


# The scripts of a page of report models, from the installed bokeh (the widget bundle draws the text blocks and tabs).
_SCRIPTS = ("bokeh.min.js", "bokeh-widgets.min.js")


def _model_page(root, title: str) -> str:
    """The page bokeh's ``file_html`` writes for the document of report model ``root``, written without loading
    bokeh: its scripts read from bokeh's package files, the document from the models (``document_json``)."""
    import importlib.util
    import json
    import uuid

    from tessel.analysis._figures import document_json

    doc_json, _ = document_json(root)
    docid, element, holder = str(uuid.uuid4()), _css_safe_id(), _css_safe_id()
    spec = importlib.util.find_spec("bokeh")
    if spec is None or not spec.submodule_search_locations:
        raise OSError("bokeh is not installed as a package directory")
    scripts = Path(spec.submodule_search_locations[0]) / "server" / "static" / "js"
    inline = []
    for name in _SCRIPTS:
        code = (scripts / name).read_text(encoding="utf-8")
        inline.append(f"<script>\n/* BEGIN {name} */\n{code}\n/* END {name} */\n</script>")
    inline.append('<script>\nBokeh.set_log_level("info");\n</script>')
    docs = html.escape(json.dumps({docid: doc_json}, allow_nan=False, separators=(",", ":")), quote=False)
    items = json.dumps([{"docid": docid, "roots": {root.id: element}, "root_ids": [root.id]}],
                       separators=(",", ":"))
    # bokeh's title escaping (quotes as &#34; and &#39;)
    shown = html.escape(title).replace("&quot;", "&#34;").replace("&#x27;", "&#39;")
    return _PAGE.format(title=shown, scripts="\n".join(inline), element=element, root=root.id, holder=holder,
                        docs=docs, items=items)


def _css_safe_id() -> str:
    import uuid

    while True:
        text = str(uuid.uuid4())
        if text[0].isalpha():
            return text


_PAGE = """<!DOCTYPE html>
<html lang="en">
  <head>
    <meta charset="utf-8">
    <title>{title}</title>
    <style>
      html, body {{
        box-sizing: border-box;
        display: flow-root;
        height: 100%;
        margin: 0;
        padding: 0;
      }}
    </style>
{scripts}
  </head>
  <body>
    <div id="{element}" data-root-id="{root}" style="display: contents;"></div>
  
    <script type="application/json" id="{holder}">
      {docs}
    </script>
    <script>
      (function() {{
        const fn = function() {{
          Bokeh.safely(function() {{
            (function(root) {{
              function embed_document(root) {{
              const docs_json = document.getElementById('{holder}').textContent;
              const render_items = {items};
              root.Bokeh.embed.embed_items(docs_json, render_items);
              }}
              if (root.Bokeh !== undefined) {{
                embed_document(root);
              }} else {{
                let attempts = 0;
                const timer = setInterval(function(root) {{
                  if (root.Bokeh !== undefined) {{
                    clearInterval(timer);
                    embed_document(root);
                  }} else {{
                    attempts++;
                    if (attempts > 100) {{
                      clearInterval(timer);
                      console.log("Bokeh: ERROR: Unable to run BokehJS code because BokehJS library is missing");
                    }}
                  }}
                }}, 10, root)
              }}
            }})(window);
          }});
        }};
        if (document.readyState != "loading") fn();
        else document.addEventListener("DOMContentLoaded", fn);
      }})();
    </script>
  </body>
</html>"""


def _bokeh_page(layout, title: str) -> str:
    """The page of a bokeh layout. Only the document is written by ``_document_json`` (the same JSON, in a
    fraction of the time); the document checks bokeh runs on the way are left to the tests."""
    from bokeh.resources import INLINE

    try:
        from bokeh.embed.bundle import bundle_for_objs_and_resources
        from bokeh.embed.elements import html_page_for_render_items
        from bokeh.embed.util import RenderItem
        from bokeh.util.serialization import make_globally_unique_css_safe_id, make_globally_unique_id

        doc_json, models = _document_json(layout)
        docid = make_globally_unique_id()
        item = RenderItem(docid=docid, roots={layout: make_globally_unique_css_safe_id()})
        # The scripts the page needs (the widget bundle for Div and Tabs, ...), chosen from the models written.
        bundle = bundle_for_objs_and_resources([_Written(models)], INLINE)
        return html_page_for_render_items(bundle, {docid: doc_json}, [item], title=title)
    except (ImportError, AttributeError, TypeError):
        # The writer reads bokeh's inner workings; a bokeh release that moved them gets bokeh's own, slower page.
        from bokeh.embed import file_html

        return file_html(layout, resources=INLINE, title=title)


class _Written:
    """The models of a written document, where bokeh's script bundling asks an object for its references."""

    def __init__(self, models):
        self._models = set(models)

    def references(self):
        return self._models


def _document_json(root) -> tuple[dict, list]:
    """The standalone document of bokeh model ``root`` as bokeh writes it (``Document.to_json(deferred=False)``
    of a new document holding it, default theme), and the models written.

    Bokeh reads every property of every model to write the few that were set, computing each default on the way;
    here only the set ones are read (``_figures.set_properties``).
    """
    from bokeh import __version__
    from bokeh.core.has_props import HasProps
    from bokeh.core.serialization import Serializer
    from bokeh.document import Document

    from tessel.analysis._figures import set_properties

    written = []

    class Writer(Serializer):
        def _encode(self, obj):
            if not isinstance(obj, HasProps) or not hasattr(obj, "ref"):
                return super()._encode(obj)
            self.add_ref(obj, obj.ref)
            written.append(obj)
            attributes = {name: self.encode(value) for name, value in set_properties(obj).items()}
            rep = {"type": "object", "name": obj.__qualified_model__, "id": obj.id}
            if attributes:
                rep["attributes"] = attributes
            return rep

    document = Document()  # its title and settings, as a page of bokeh's own has them
    writer = Writer(deferred=False)
    config = writer.encode(document.config)
    doc = {"version": __version__, "title": document.title, "config": config, "roots": [writer.encode(root)]}
    return doc, written


def _write_page(path, text: str) -> Path:
    """Write a report page whole or not at all (a temporary file renamed over the target)."""
    path = check_report_path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(text, encoding="utf-8")
    os.replace(tmp, path)
    return path


# ---- formatting of the tables ------------------------------------------------------------------------------

# How a figure reads: percent (returns, shares), bps (per-period returns where tear sheets use bps),
# two decimals (t-stats, ratios), four decimals (IC, factor values), integers (counts), seconds.
_KIND_BY_NAME = {
    "IC mean": "f4", "IC std": "f4", "IR": "f2", "t-stat": "f2", "p-value": "p", "IC skew": "f2",
    "IC kurtosis": "f2", "IC > 0": "pct", "p < 0.05": "pct", "share of dates p < 0.05": "pct", "dates": "int",
    "beta": "f2", "min": "f4", "max": "f4", "mean": "f4", "std": "f4", "count": "int", "seconds": "sec",
    "sharpe": "f2", "sharpe ratio": "f2",
}
_PERCENT_WORDS = ("ann.", "annual", "return", "turnover", "drawdown", "volatility", "alpha", "%", "share",
                  "IC > 0")
# Column headers that say what the figure is (a share of dates is not a p-value).
_DISPLAY_NAMES = {"p < 0.05": "share of dates p < 0.05"}


def _kind(name) -> str:
    text = str(name)
    if text in _KIND_BY_NAME:
        return _KIND_BY_NAME[text]
    if any(word in text for word in ("sharpe", "t-stat", "skew", "kurtosis", "beta")):
        return "f2"
    if "p-value" in text:
        return "p"
    if "(bps)" in text:
        return "bps"
    if ("count" in text and "%" not in text or text.endswith(" dates") or "instruments" in text
            or any(word in text for word in ("cells", "dropped", "clipped"))):
        return "int"
    if any(word in text for word in _PERCENT_WORDS):
        return "pct"
    return "f4"


def _format_values(values: np.ndarray, kind: str) -> list[str]:
    values = np.asarray(values, dtype=float)
    out = []
    for v in values.tolist():  # one row or column of a small table
        if not math.isfinite(v):
            out.append("-" if math.isnan(v) else ("inf" if v > 0 else "-inf"))
        elif kind == "pct":
            out.append(f"{v * 100:.2f}%")
        elif kind == "bps":
            out.append(f"{v * 1e4:.1f}")
        elif kind == "int":
            out.append(f"{int(round(v)):,}")
        elif kind == "f2":
            out.append(f"{v:.2f}")
        elif kind == "p":
            out.append("<0.001" if v < 0.001 else f"{v:.3f}")
        elif kind == "sec":
            out.append(f"{v:.2f}")
        else:
            out.append(f"{v:.4f}")
    # A figure that rounds to zero reads as zero, not as "-0.00".
    return [t[1:] if len(t) > 1 and t.startswith("-") and not t.strip("-0.,%") else t for t in out]


def format_table(table: pd.DataFrame, by: str = "columns") -> pd.DataFrame:
    """
    把数值表格式化为文本表：收益与比例为百分数，bps 列为基点，t 值等两位小数，计数为整数。

    Parameters
    ----------
    table : pandas.DataFrame
        数值表
    by : str
        'columns'（默认）按列名决定格式；'index' 按行名决定格式（如行为统计量、列为持有期的表）

    Returns
    -------
    pandas.DataFrame
        同形状的字符串表，表头为显示名称

    Examples
    --------
    >>> format_table(result.summary())
    """
    if by not in ("columns", "index"):
        raise ValueError(f"by: expect 'columns' or 'index', got {by!r}")
    names = table.columns if by == "columns" else table.index
    values = table.to_numpy(dtype=float, na_value=np.nan)
    # the cells filled in an array and the table made once (a cell set at a time is a pandas call each)
    cells = np.empty(table.shape, dtype=object)
    for position, name in enumerate(names):
        if by == "columns":
            cells[:, position] = _format_values(values[:, position], _kind(name))
        else:
            cells[position, :] = _format_values(values[position, :], _kind(name))
    out = pd.DataFrame(cells, index=table.index.astype(str), columns=table.columns.astype(str), dtype=object)
    rename = {str(k): v for k, v in _DISPLAY_NAMES.items()}
    return out.rename(columns=rename, index=rename if by == "index" else None)


def html_table(table: pd.DataFrame, corner: str = "") -> str:
    """A formatted text table as HTML: one header row (``corner`` over the row labels), numbers right-aligned."""
    head = "".join(f"<th>{html.escape(str(c))}</th>" for c in table.columns)
    rows = "".join(
        f"<tr><th class='row'>{html.escape(str(label))}</th>"
        + "".join(f"<td>{html.escape(str(v))}</td>" for v in values) + "</tr>"
        for label, values in zip(table.index, table.to_numpy().tolist()))
    return (f"<table class='tessel'><thead><tr><th class='row'>{html.escape(corner)}</th>{head}</tr></thead>"
            f"<tbody>{rows}</tbody></table>")


def text_table(table: pd.DataFrame, corner: str = "") -> str:
    """A formatted text table for a terminal: every column right-aligned under its header."""
    labels = [str(corner)] + [str(i) for i in table.index]
    columns = [[str(c)] + [str(v) for v in table[c].tolist()] for c in table.columns]
    label_width = max(_width(t) for t in labels)
    widths = [max(_width(t) for t in col) for col in columns]
    lines = []
    for r, label in enumerate(labels):
        cells = [_pad(col[r], w) for col, w in zip(columns, widths)]
        lines.append("  ".join([label + " " * (label_width - _width(label))] + cells).rstrip())
    return "\n".join(lines)


def _width(text: str) -> int:
    # CJK characters take two cells of a terminal.
    return sum(2 if ord(ch) > 0x2E7F else 1 for ch in text)


def _pad(text: str, width: int) -> str:
    return " " * (width - _width(text)) + text


def _figures_font() -> str:
    from tessel.analysis._figures import FONT

    return FONT.replace('"', "'")


# Page and table styles; the font stack picks any installed CJK face for the Chinese labels.
def _css() -> str:
    return f"""
:host, body {{ font-family: {_figures_font()}; color: #1a202c; }}
h1 {{ font-size: 22px; margin: 6px 0 4px 0; }}
h2 {{ font-size: 18px; margin: 18px 0 4px 0; border-bottom: 2px solid #cbd5e0; padding-bottom: 2px; }}
h3 {{ font-size: 14px; margin: 10px 0 4px 0; }}
p {{ margin: 2px 0; font-size: 13px; }}
p.note {{ color: #744210; background: #fefcbf; padding: 3px 6px; border-radius: 3px; }}
p.meta {{ color: #4a5568; }}
div.tables {{ display: flex; flex-wrap: wrap; gap: 8px 36px; align-items: flex-start; }}
table.tessel {{ border-collapse: collapse; font-size: 12.5px; margin: 4px 0 8px 0; }}
div.wide {{ overflow-x: auto; max-width: 100%; }}
table.tessel th, table.tessel td {{ padding: 3px 8px; border-bottom: 1px solid #e2e8f0; }}
table.tessel td {{ text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }}
table.tessel thead th {{ text-align: right; background: #edf2f7; border-bottom: 2px solid #a0aec0; }}
table.tessel th.row {{ text-align: left; font-weight: 600; background: none; }}
table.tessel thead th.row {{ background: #edf2f7; }}
"""


# ---- the report --------------------------------------------------------------------------------------------

_FREQUENCY_TEXT = {"D": "daily (every trading date)", "W": "weekly (last trading date of each week)",
                   "M": "monthly (last trading date of each month)"}
_INTERVAL = {"D": "trading day", "W": "week", "M": "month"}
# Rows in the moving average of a per-date series: about a month of daily or weekly rows, a quarter of months.
_MOVING_WINDOW = {"D": (21, "21-day (1-month) mean"), "W": (4, "4-week (1-month) mean"),
                  "M": (3, "3-month mean")}

SECTIONS = {
    "summary": "汇总 (summary)",
    "ic": "IC 分析 (information coefficient)",
    "returns": "收益分析 (returns)",
    "turnover": "换手率 (turnover)",
    "quantile_statistics": "分组因子统计 (quantile statistics)",
    "coverage": "数据覆盖 (coverage)",
    "timings": "耗时 (timings)",
}


def _frequency(result) -> str:
    frequency = result.options.get("frequency")
    if frequency in _INTERVAL:
        return frequency
    for table in (getattr(result.ic_analysis, "ic", None),
                  getattr(result.factor_return_analysis, "factor_returns", None),
                  getattr(result.quantile_analysis, "top_minus_bottom_returns", None)):
        if table is not None:
            by_count = {n: k for k, n in PERIODS_PER_YEAR.items()}
            return by_count[periods_per_year(table.index)]
    return "D"


def _header_html(result) -> str:
    options = result.options
    frequency = _frequency(result)
    lines = [f"<h1>因子分析报告 (factor analysis report): {html.escape(result.factor_name)}</h1>"]
    window = ""
    if result.start_date is not None and result.end_date is not None:
        window = f"{_date_text(result.start_date)} ~ {_date_text(result.end_date)}"
    ic = getattr(result.ic_analysis, "ic", None)
    dates = f", {len(ic):,} dates" if ic is not None else ""
    if window:
        lines.append(f"<p class='meta'>区间 (window): {html.escape(window)}{dates}; rebalancing "
                     f"{html.escape(_FREQUENCY_TEXT[frequency])}</p>")
    universe = options.get("universe") if "universe" in options else None
    lines.append(f"<p class='meta'>股票池 (universe): "
                 f"{html.escape(str(universe)) if universe else 'every listed stock'}</p>")
    shown = {k: v for k, v in options.items() if k not in ("universe", "ascending", "frequency")}
    if shown:
        text = ", ".join(f"{k}={v!r}" for k, v in shown.items())
        lines.append(f"<p class='meta'>选项 (options): {html.escape(text)}</p>")
    if result.direction:
        groups = result._group_names()
        text = result.direction + (f"; {groups_text(*groups)}" if groups else "")
        lines.append(f"<p class='meta'>方向 {html.escape(text)}</p>")
    coverage = _coverage_line(result)
    if coverage:
        lines.append(f"<p class='meta'>覆盖 (coverage): {html.escape(coverage)}</p>")
    return "\n".join(lines)


def _coverage_line(result) -> str:
    coverage = getattr(result, "coverage", None)
    line = getattr(coverage, "attrs", {}).get("line") if coverage is not None else None
    return str(line) if line else ""


class _Report:
    """Builds the figures and the layout of one result, section by section, each figure once."""

    def __init__(self, result: FactorAnalysisResult):
        from tessel.analysis import _figures as f

        self.f = f
        self.result = result
        self.frequency = _frequency(result)
        self.interval = _INTERVAL[self.frequency]
        self.window, self.window_label = _MOVING_WINDOW[self.frequency]
        self.periods = result._fields()
        self.period_color = f.period_colors(self.periods)
        self.source = f.TimeSource()
        self.figures: dict = {}
        self.sections: list[tuple[str, list]] = []
        self._build()
        self.source.finish()
        plots = []
        for item in self.figures.values():
            plots += [tab["child"] for tab in item["tabs"]] if item.name == "Tabs" else [item]
        f.share_stateless(plots)

    # -- helpers --

    def _name(self, *parts) -> str:
        return "|".join(str(p) for p in parts)

    def _moving(self, table: pd.DataFrame):
        w = self.window
        rolling = table.rolling(w, min_periods=max(1, w // 2))
        return rolling.mean(), rolling.std()

    def _add(self, section: str, blocks: list):
        self.sections.append((section, blocks))

    # -- sections --

    def _build(self):
        result = self.result
        summary = result.summary()
        notes = [n for n in summary.attrs.get("notes", []) if n != result.direction]
        # A wide summary scrolls inside the page rather than running past the charts' width.
        table = f"<div class='wide'>{html_table(format_table(summary), 'period')}</div>"
        self._add("summary", [("html", table)] + self._notes(notes))
        self._ic_section()
        self._returns_section()
        self._turnover_section()
        self._quantile_statistics_section()
        self._coverage_section()
        self._timings_section()

    def _notes(self, notes) -> list:
        return [("note", str(n)) for n in notes or []]

    def _missing(self, section: str, why: str):
        self._add(section, [("note", why)])

    def _ic_section(self):
        f, ic_res = self.f, self.result.ic_analysis
        if ic_res is None or getattr(ic_res, "ic", None) is None or not len(ic_res.ic.columns):
            return self._missing("ic", "没有 IC 结果 (no IC results): the analysis ran without an ICAnalysis step.")
        ic = ic_res.ic.astype(float)
        method = "rank IC (Spearman)" if self.result.options.get("rank_ic", True) else "IC (Pearson)"
        blocks = []
        summary = ic_res.summary()
        blocks.append(("table", ("IC 统计 (IC statistics)", html_table(format_table(summary, by="index"), "statistic"))))
        blocks += self._notes(getattr(summary, "attrs", {}).get("notes", []))

        mean, _ = self._moving(ic)
        cumulative = ic.fillna(0.0).cumsum()
        series_tabs, hist_tabs = [], []
        for p in self.periods:
            color = self.period_color[p]
            col = self.source.add(self._name("ic", p), ic[p])
            ma = self.source.add(self._name("ic_ma", p), mean[p])
            series_tabs.append((p, f.time_lines_model(
                f"IC 时间序列 (IC by date) {p}", self.source,
                [dict(column=col, label=f"IC {p}", color=color, width=1.0, alpha=0.55),
                 dict(column=ma, label=self.window_label, color="#1a202c", width=2.0)],
                f"{method}", zero=True)))
            values = ic[p].to_numpy(dtype=float)
            hist_tabs.append((p, f.ic_histogram(values, f"IC 分布 (IC histogram) {p}", color)))

            self.source.add(self._name("cum_ic", p), cumulative[p])
        self.figures["ic_series"] = f.tabs(series_tabs)
        self.figures["ic_cumulative"] = f.time_lines_model(
            "累计 IC (cumulative IC)", self.source,
            [dict(column=self._name("cum_ic", p), label=p, color=self.period_color[p]) for p in self.periods],
            f"sum of daily {method}" if self.frequency == "D" else f"sum of {method} per {self.interval}",
            zero=True, legend_title="period")
        self.figures["ic_histogram"] = f.tabs(hist_tabs)
        self.figures["ic_qq"] = f.ic_qq(ic[self.periods], "IC 正态 QQ 图 (IC normal QQ)", self.period_color)
        months = ic[self.periods].groupby([ic.index.year.rename("year"), ic.index.month.rename("month")]).mean()
        months = months.stack().rename("ic").reorder_levels([2, 0, 1]).unstack("month")
        months.index.names = ["period", "year"]
        months = months.reindex(index=pd.MultiIndex.from_product([self.periods, months.index.levels[1]]),
                                columns=range(1, 13))
        self.figures["ic_monthly"] = f.monthly_heatmap(months.dropna(how="all"), "月度 IC 均值 (monthly mean IC)")
        names = ["ic_series", "ic_cumulative", "ic_histogram", "ic_qq", "ic_monthly"]

        decay = getattr(ic_res, "ic_decay", None)
        if decay is not None and len(decay):
            lag_mean = decay.astype(float).groupby(level="decay").mean().reindex(columns=self.periods)
            unit = {"D": "trading days", "W": "rebalancing intervals of a week",
                    "M": "rebalancing intervals of a month"}[self.frequency]
            self.figures["ic_decay"] = f.lines_by_x(lag_mean, "IC 衰减 (IC decay)", f"lag ({unit})",
                                                    f"mean {method}", self.period_color, legend_title="period")
            names.append("ic_decay")
        else:
            blocks += [("note", "没有 IC 衰减 (no IC decay): the IC step ran without max_decay.")]
        industry = getattr(ic_res, "ic_industry_distribute", None)
        if industry is not None and len(industry):
            industry = industry.astype(float)
            self.figures["industry_ic"] = f.tabs([(p, f.industry_ic(industry[p].dropna(),
                                                                    f"行业 IC (industry IC) {p}"))
                                                  for p in self.periods if p in industry.columns])
            names.append("industry_ic")
            missing = industry.index[industry.isna().all(axis=1)]
            if len(missing):
                blocks.append(("note", "行业 IC 缺失 (industries without an IC, fewer than two pairs): "
                                       + ", ".join(str(i) for i in missing)))
        else:
            blocks += [("note", self._why_no_industry())]
        blocks += [("figures", [self.figures[n] for n in names])]
        self._add("ic", blocks)

    def _why_no_industry(self) -> str:
        notes = [n for n in _result_notes(self.result) if "industr" in n.lower()]
        if notes:
            return "没有行业 IC (no industry IC): " + "; ".join(notes)
        return ("没有行业 IC (no industry IC): the IC step had no industry classification, or the store holds no "
                "industry table for these instruments.")

    def _returns_section(self):
        f, q, fr = self.f, self.result.quantile_analysis, self.result.factor_return_analysis
        blocks, names = [], []
        if q is None or getattr(q, "quantile_returns", None) is None:
            blocks.append(("note", "没有分组收益 (no quantile returns): the analysis ran without a "
                                   "QuantileReturnAnalysis step."))
        else:
            cumulative = q.quantile_returns.astype(float)
            tags = list(dict.fromkeys(cumulative.index.get_level_values("tag")))
            colors = f.group_colors(len(tags))
            wide = {p: cumulative[p].unstack("tag").reindex(columns=tags) for p in self.periods}
            per_row = {p: period_returns(wide[p]) for p in self.periods}
            mean_by_group = pd.DataFrame({p: per_row[p].mean() for p in self.periods}).reindex(tags)
            benchmark = getattr(q, "benchmark_return", None)
            bench_name = None
            if benchmark is not None and len(benchmark):
                bench_name = str(benchmark.name or "benchmark")
                self.source.add("benchmark", benchmark.astype(float))
            tmb = q.top_minus_bottom_returns.astype(float)
            spread = period_returns(tmb)
            spread_mean, spread_std = self._moving(spread)

            returns_table = self._returns_table(per_row, spread, benchmark, tags)
            blocks.append(("table", ("收益表 (returns table)", html_table(format_table(returns_table, by="index"),
                                                                         "figure"))))
            self.figures["mean_quantile_returns"] = f.grouped_bars(
                mean_by_group * 1e4, "各组平均收益 (mean return by group)", f"mean return per {self.interval} (bps)",
                colors, hover_format="{0.0}")
            quantile_tabs, spread_tabs = [], []
            for p in self.periods:
                lines = []
                for tag, color in zip(tags, colors):
                    column = self.source.add(self._name("cq", p, tag), wide[p][tag])
                    lines.append(dict(column=column, label=str(tag), color=color))
                if bench_name:
                    lines.append(dict(column="benchmark", label=bench_name, color=f.BENCHMARK_COLOR, dash="dashed"))
                quantile_tabs.append((p, f.time_lines_model(f"分组累计收益 (cumulative return by group) {p}", self.source,
                                                      lines, "cumulative return (%)", y_format=f.PERCENT,
                                                      legend_title="group")))
                s = self.source.add(self._name("spread", p), spread[p] * 1e4)
                m = self.source.add(self._name("spread_ma", p), spread_mean[p] * 1e4)
                lo = self.source.add(self._name("spread_lo", p), (spread_mean[p] - spread_std[p]) * 1e4)
                hi = self.source.add(self._name("spread_hi", p), (spread_mean[p] + spread_std[p]) * 1e4)
                spread_tabs.append((p, f.time_lines_model(
                    f"首尾组合收益差 (top minus bottom, per {self.interval}) {p}", self.source,
                    [dict(column=s, label="top minus bottom", color=self.period_color[p], width=0.8, alpha=0.5),
                     dict(column=m, label=self.window_label, color="#1a202c", width=2.0)],
                    f"return per {self.interval} (bps)", band=(lo, hi, "#718096"), zero=True)))
                self.source.add(self._name("tmb", p), tmb[p])
            self.figures["quantile_returns"] = f.tabs(quantile_tabs)
            self.figures["spread"] = f.tabs(spread_tabs)
            tmb_lines = [dict(column=self._name("tmb", p), label=p, color=self.period_color[p]) for p in self.periods]
            naive = getattr(q, "naive_top_minus_bottom_returns", None)
            if naive is not None:
                blocks.append(self._beside_naive(
                    "可交易与不考虑可交易性的多空收益 (tradable vs naive top minus bottom)", "top minus bottom return",
                    q.top_minus_bottom_returns, naive, {"blocked entries (count)": q.quantile_blocked_entries,
                                                        "blocked exits (count)": q.quantile_blocked_exits},
                    "tmb_naive", tmb_lines))
            self.figures["top_minus_bottom"] = f.time_lines_model(
                "首尾组合累计收益 (cumulative top minus bottom)", self.source, tmb_lines,
                "cumulative return (%)", y_format=f.PERCENT, zero=True, legend_title="period")
            names += ["mean_quantile_returns", "quantile_returns", "spread", "top_minus_bottom"]
            if not bench_name:
                blocks.append(("note", "没有基准 (no benchmark): " + self._why_no_benchmark()))
        if fr is None or getattr(fr, "factor_returns", None) is None:
            blocks.append(("note", "没有因子收益 (no factor return): the analysis ran without a FactorReturnAnalysis "
                                   "step."))
        else:
            factor_returns = fr.factor_returns.astype(float)
            stats = fr.summary()
            blocks.append(("table", ("因子收益统计 (factor return statistics)",
                                     html_table(format_table(stats, by="index"), "statistic"))))
            blocks += self._notes(getattr(stats, "attrs", {}).get("notes", []))
            for p in self.periods:
                self.source.add(self._name("fr", p), factor_returns[p])
            fr_lines = [dict(column=self._name("fr", p), label=p, color=self.period_color[p]) for p in self.periods]
            naive = getattr(fr, "naive_factor_returns", None)
            if naive is not None:
                blocks.append(self._beside_naive(
                    "可交易与不考虑可交易性的因子收益 (tradable vs naive factor return)", "factor return",
                    factor_returns, naive, {"blocked buys (count)": fr.factor_blocked_buys,
                                            "blocked sells (count)": fr.factor_blocked_sells},
                    "fr_naive", fr_lines))
            self.figures["factor_return"] = f.time_lines_model(
                "因子收益 (factor-weighted long-short, cumulative)", self.source, fr_lines,
                "cumulative return (%)", y_format=f.PERCENT, zero=True, legend_title="period")
            names.append("factor_return")
        if names:
            blocks.append(("figures", [self.figures[n] for n in names]))
        self._add("returns", blocks)

    def _beside_naive(self, title, label, tradable, naive, counts, column, lines):
        """The tradable-vs-naive table block, and the naive curves (dashed) added to `lines`."""
        for p in self.periods:
            lines.append(dict(column=self.source.add(self._name(column, p), naive[p].astype(float)),
                              label=f"{p} naive", color=self.period_color[p], dash="dashed"))
        table = tradable_table(self.periods, label, tradable, naive, counts)
        return ("table", (title, html_table(format_table(table, by="index"), "figure")))

    def _why_no_benchmark(self) -> str:
        notes = [n for n in _result_notes(self.result) if "benchmark" in n.lower()]
        if notes:
            return "; ".join(notes)
        benchmark = self.result.options.get("benchmark")
        if benchmark:
            return (f"{benchmark} has no prices in the window or is not an index; alpha, beta and the benchmark "
                    "line are left out.")
        return "the analysis ran without a benchmark; alpha, beta and the benchmark line are left out."

    def _returns_table(self, per_row: dict, spread: pd.DataFrame, benchmark, tags) -> pd.DataFrame:
        """Mean per-row return of the top and bottom groups and of their spread (bps); alpha and beta of the
        spread against the benchmark (ordinary least squares on the per-row returns, alpha annualised)."""
        unit = self.interval
        rows = {
            f"mean return of {tags[0]} (top) per {unit} (bps)": {p: per_row[p][tags[0]].mean() for p in self.periods},
            f"mean return of {tags[-1]} (bottom) per {unit} (bps)":
                {p: per_row[p][tags[-1]].mean() for p in self.periods},
            f"mean spread per {unit} (bps)": spread.mean(),
        }
        if benchmark is not None and len(benchmark):
            bench = period_returns(benchmark.astype(float).to_frame()).iloc[:, 0].reindex(spread.index)
            ppy = PERIODS_PER_YEAR[self.frequency]
            alpha, beta = {}, {}
            for p in self.periods:  # one regression per holding period
                both = pd.concat([spread[p], bench], axis=1).dropna().to_numpy()
                if len(both) > 2 and np.var(both[:, 1]) > 0:
                    b = np.cov(both[:, 0], both[:, 1])[0, 1] / np.var(both[:, 1], ddof=1)
                    a = both[:, 0].mean() - b * both[:, 1].mean()
                    alpha[p], beta[p] = (1.0 + a) ** ppy - 1.0, b
                else:
                    alpha[p], beta[p] = np.nan, np.nan
            rows["ann. alpha of the spread"] = alpha
            rows["beta"] = beta
        return pd.DataFrame(rows).T.reindex(columns=self.periods).astype(float)

    def _turnover_section(self):
        f, q = self.f, self.result.quantile_analysis
        blocks, names = [], []
        turnover = getattr(q, "quantile_turnover", None) if q is not None else None
        if turnover is None or not len(turnover):
            blocks.append(("note", "没有换手率 (no turnover): the analysis ran without a QuantileReturnAnalysis step."))
        else:
            tags = list(dict.fromkeys(turnover.index.get_level_values("tag")))
            colors = f.group_colors(len(tags))
            per_rebalance = getattr(q, "quantile_rebalance_turnover", None)
            if per_rebalance is not None and len(per_rebalance):
                mean, label = per_rebalance.astype(float).reindex(tags), "turnover per rebalance"
            else:
                mean = turnover.astype(float).groupby(level="tag", sort=False).mean().reindex(tags)
                label = "mean turnover per date"
            blocks.append(("note", f"{label}: {DEFINITIONS[label]}"))
            self.figures["turnover"] = f.grouped_bars(mean[self.periods], f"各组平均换手率 (turnover by group)",
                                                      f"{label} (%)", colors, y_format="0%", hover_format="{0.0%}")
            series_tabs = []
            for p in self.periods:
                wide = turnover[p].astype(float).unstack("tag")
                lines = []
                for tag, color in ((tags[0], colors[0]), (tags[-1], colors[-1])):
                    column = self.source.add(self._name("to", p, tag), wide[tag])
                    lines.append(dict(column=column, label=str(tag), color=color, width=1.2))
                series_tabs.append((p, f.time_lines_model(f"首尾组换手率 (top and bottom turnover) {p}", self.source, lines,
                                                    "share of the group replaced (%)", y_format="0%",
                                                    legend_title="group")))
            self.figures["turnover_series"] = f.tabs(series_tabs)
            names += ["turnover", "turnover_series"]
        autocorrelation = getattr(q, "factor_rank_autocorrelation", None) if q is not None else None
        if autocorrelation is not None and len(autocorrelation):
            for p in self.periods:
                if p in autocorrelation.columns:
                    self.source.add(self._name("ac", p), autocorrelation[p].astype(float))
            self.figures["rank_autocorrelation"] = f.time_lines_model(
                "因子秩自相关 (factor rank autocorrelation)", self.source,
                [dict(column=self._name("ac", p), label=f"{p}: lag {p.split('_')[-1]} {self.interval}(s)",
                      color=self.period_color[p]) for p in self.periods if p in autocorrelation.columns],
                "rank autocorrelation", legend_title="period")
            names.append("rank_autocorrelation")
        elif q is not None:
            blocks.append(("note", "没有因子秩自相关 (no rank autocorrelation): this result does not hold it."))
        if names:
            blocks.append(("figures", [self.figures[n] for n in names]))
        self._add("turnover", blocks)

    def _quantile_statistics_section(self):
        q = self.result.quantile_analysis
        table = getattr(q, "quantile_statistics", None) if q is not None else None
        if table is None or not len(table):
            return self._missing("quantile_statistics", "没有分组因子统计 (no quantile statistics): this result does "
                                                        "not hold them.")
        self._add("quantile_statistics", [("html", html_table(format_table(table), "group"))])

    def _coverage_section(self):
        coverage = getattr(self.result, "coverage", None)
        if coverage is None or not len(coverage):
            return self._missing("coverage", "没有覆盖统计 (no coverage table): this result does not record how "
                                             "many cells each stage used.")
        blocks = [("html", html_table(format_table(coverage), str(coverage.index.name or "stage")))]
        blocks += self._notes(getattr(coverage, "attrs", {}).get("notes", []))
        by_date = getattr(self.result, "coverage_by_date", None)
        if by_date is not None and len(by_date) and len(by_date.columns):
            f = self.f
            shown = [by_date.columns[0]] + [c for c in by_date.columns[1:] if str(c).startswith("used by")]
            colors = f.period_colors(range(len(shown)))
            lines = [dict(column=self.source.add(self._name("coverage", k), by_date[c].astype(float)), label=str(c),
                          color=colors[k], width=1.2) for k, c in enumerate(shown)]
            self.figures["coverage"] = f.time_lines_model("每日股票数 (instruments per date)", self.source, lines,
                                                    "instruments (count)", legend_title="stage")
            blocks.append(("figures", [self.figures["coverage"]]))
        self._add("coverage", blocks)

    def _timings_section(self):
        timings = self.result.timings
        if not timings:
            return self._missing("timings", "没有耗时记录 (no timings): the steps were not timed.")
        table = pd.DataFrame({"seconds": pd.Series(timings, dtype=float)})
        total = table["seconds"].sum()
        table["share"] = table["seconds"] / total if total > 0 else np.nan
        table.loc["total"] = [total, 1.0 if total > 0 else np.nan]
        self._add("timings", [("html", html_table(format_table(table), "stage"))])

    # -- layout --

    def layout(self):
        """The page as one column of models (text blocks and rows of up to two charts)."""
        Model = self.f.Model
        sheet = Model("InlineStyleSheet", css=_css())

        def div(text):
            return Model("Div", stylesheets=[sheet], width=2 * self.f.WIDTH + 20, text=text)

        def row(*children):
            return Model("Row", children=list(children))

        children = [div(_header_html(self.result))]
        for key, blocks in self.sections:
            parts = [f"<h2 id='section-{key}'>{html.escape(SECTIONS[key])}</h2>"]
            items = []
            for kind, value in blocks:
                if kind == "figures":
                    if parts:
                        items.append(div("\n".join(parts)))
                        parts = []
                    for k in range(0, len(value), 2):
                        items.append(row(*value[k:k + 2]))
                elif kind == "html":
                    parts.append(value)
                elif kind == "table":
                    # Tables that follow each other sit side by side.
                    table = f"<div class='cell'><h3>{html.escape(value[0])}</h3>{value[1]}</div>"
                    if parts and parts[-1].startswith("<div class='tables'>"):
                        parts[-1] = parts[-1][:-len("</div>")] + table + "</div>"
                    else:
                        parts.append(f"<div class='tables'>{table}</div>")
                else:
                    parts.append(f"<p class='note'>{html.escape(value)}</p>")
            if parts:
                items.append(div("\n".join(parts)))
            # One flat column for the page: a Tabs inside a nested column gets its plot laid out at zero width.
            children += items
        if self.source.step > 1:
            children.append(div(f"<p class='note'>The date charts show every {self.source.step}th date to keep "
                                "the file small; every figure and moving average is computed on all dates.</p>"))
        return Model("Column", children=children)


def tradable_table(periods, what: str, tradable: pd.DataFrame, naive: pd.DataFrame, blocked: dict) -> pd.DataFrame:
    """Per period (columns): the final cumulative return ``what`` of the tradable run and of the naive one, and
    each table of ``blocked`` (label -> trades blocked per row) summed over all rows."""
    rows = {f"{what} (tradable)": tradable[periods].astype(float).iloc[-1],
            f"{what} (naive)": naive[periods].astype(float).iloc[-1]}
    rows.update({label: table[periods].sum() for label, table in blocked.items()})
    return pd.DataFrame(rows).T


def _result_notes(result) -> list[str]:
    notes = getattr(result, "notes", None)
    if not notes:
        return []
    if isinstance(notes, dict):
        return [str(v) for v in notes.values()]
    return [str(n) for n in notes]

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

