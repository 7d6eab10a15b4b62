"""Bokeh figures of the factor analysis report, one function per chart, each from a documented result table."""

from __future__ import annotations

import numpy as np
import pandas as pd
from bokeh.models import ColumnDataSource, HoverTool, NumeralTickFormatter, TabPanel, Tabs
from bokeh.palettes import Category10_10, Category20_20
from bokeh.plotting import figure
from bokeh.transform import dodge

WIDTH = 600
HEIGHT = 320
TOOLS = "pan,wheel_zoom,box_zoom,reset,save"


def _palette(n: int) -> list[str]:
    base = Category10_10 if n <= 10 else Category20_20
    return [base[i % len(base)] for i in range(n)]


def _time_figure(title: str, y_format: str | None = None):
    fig = figure(title=title, width=WIDTH, height=HEIGHT, x_axis_type="datetime", tools=TOOLS)
    if y_format:
        fig.yaxis.formatter = NumeralTickFormatter(format=y_format)
    return fig


def _finish(fig):
    if fig.legend:
        fig.legend.location = "top_left"
        fig.legend.click_policy = "hide"
        fig.legend.background_fill_alpha = 0.6
    return fig


def lines(table: pd.DataFrame, title: str, y_format: str | None = None, dashed: pd.Series | None = None):
    """One line per column of a date-indexed table (e.g. cumulative returns per holding period)."""
    fig = _time_figure(title, y_format)
    x = pd.DatetimeIndex(table.index)
    for color, column in zip(_palette(len(table.columns)), table.columns):
        y = table[column].to_numpy(dtype=float)
        fig.line(x, y, legend_label=str(column), color=color, line_width=1.6)
    if dashed is not None:
        fig.line(pd.DatetimeIndex(dashed.index), dashed.to_numpy(dtype=float), legend_label=str(dashed.name),
                 color="black", line_dash="dashed", line_width=1.4)
    fig.add_tools(HoverTool(tooltips=[("date", "@x{%F}"), ("value", "@y{0.0000}")],
                            formatters={"@x": "datetime"}))
    return _finish(fig)


def cumulative_ic(ic: pd.DataFrame):
    # A date without an IC adds nothing to the running sum.
    return lines(ic.astype(float).fillna(0.0).cumsum(), "累计 IC (cumulative IC)")


def _tabs(panels: list[tuple[str, object]]):
    if len(panels) == 1:
        return panels[0][1]
    return Tabs(tabs=[TabPanel(child=child, title=title) for title, child in panels])


def ic_histogram(ic: pd.DataFrame, bins: int = 40):
    panels = []
    for column in ic.columns:
        values = ic[column].to_numpy(dtype=float)
        values = values[np.isfinite(values)]
        fig = figure(title=f"IC 分布 (IC histogram) {column}", width=WIDTH, height=HEIGHT, tools=TOOLS)
        if values.size:
            counts, edges = np.histogram(values, bins=bins)
            fig.quad(top=counts, bottom=0, left=edges[:-1], right=edges[1:], fill_alpha=0.7,
                     line_color="white", color=Category10_10[0])
            mean = float(values.mean())
            fig.line([mean, mean], [0, int(counts.max())], color="red", line_dash="dashed",
                     legend_label=f"mean {mean:.4f}")
        panels.append((str(column), _finish(fig)))
    return _tabs(panels)


def ic_decay(decay: pd.DataFrame):
    """Mean IC over dates at each lag, one line per holding period."""
    mean = decay.astype(float).groupby(level="decay").mean()
    fig = figure(title="IC 衰减 (IC decay)", width=WIDTH, height=HEIGHT, tools=TOOLS,
                 x_axis_label="lag (trading days)")
    lags = mean.index.to_numpy(dtype=float)
    for color, column in zip(_palette(len(mean.columns)), mean.columns):
        y = mean[column].to_numpy(dtype=float)
        fig.line(lags, y, color=color, legend_label=str(column), line_width=1.6)
        fig.scatter(lags, y, color=color, size=5)
    return _finish(fig)


def industry_ic(table: pd.DataFrame):
    """Pooled IC per industry: one horizontal bar chart per holding period, sorted by IC."""
    panels = []
    for column in table.columns:
        series = table[column].astype(float).sort_values()
        names = [str(i) for i in series.index]
        fig = figure(title=f"行业 IC (industry IC) {column}", width=WIDTH,
                     height=max(HEIGHT, 18 * len(names) + 60), y_range=names, tools=TOOLS)
        values = series.to_numpy()
        colors = [Category10_10[0] if v >= 0 else Category10_10[3] for v in np.nan_to_num(values)]
        source = ColumnDataSource({"industry": names, "ic": values, "color": colors})
        fig.hbar(y="industry", right="ic", height=0.7, color="color", source=source)
        fig.add_tools(HoverTool(tooltips=[("industry", "@industry"), ("IC", "@ic{0.0000}")]))
        panels.append((str(column), fig))
    return _tabs(panels)


def quantile_returns(table: pd.DataFrame, benchmark: pd.Series | None = None):
    """Cumulative return of each group per holding period; table indexed by (tag, datetime)."""
    tags = list(dict.fromkeys(table.index.get_level_values("tag")))
    panels = []
    for column in table.columns:
        wide = table[column].astype(float).unstack("tag").reindex(columns=tags)
        fig = lines(wide, f"分组累计收益 (cumulative quantile returns) {column}", y_format="0.0%",
                    dashed=benchmark)
        panels.append((str(column), fig))
    return _tabs(panels)


def turnover(table: pd.DataFrame):
    """Mean turnover of each group, bars grouped by holding period."""
    mean = table.astype(float).groupby(level="tag", sort=False).mean()
    tags = [str(t) for t in mean.index]
    periods = [str(c) for c in mean.columns]
    fig = figure(title="分组平均换手率 (turnover)", width=WIDTH, height=HEIGHT, tools=TOOLS,
                 x_range=tags)
    fig.yaxis.formatter = NumeralTickFormatter(format="0%")
    width = 0.8 / max(len(periods), 1)
    for k, (color, column) in enumerate(zip(_palette(len(periods)), mean.columns)):
        offset = -0.4 + width * (k + 0.5)
        source = ColumnDataSource({"tag": tags, "turnover": mean[column].to_numpy(dtype=float)})
        fig.vbar(x=dodge("tag", offset, range=fig.x_range), top="turnover", width=width * 0.9,
                 source=source, color=color, legend_label=str(column))
    return _finish(fig)
