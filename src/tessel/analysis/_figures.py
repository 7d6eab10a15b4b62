"""Bokeh figures of the factor analysis report: one function per chart kind, fed with tables already reduced.

The report (``tessel.analysis.report``) computes what a chart shows from the result tables; the functions here
only draw. Every chart has a title, axis labels with units and a legend outside the plot area (clickable where
lines can hide each other). A group has the same colour in every chart, and so has a holding period.
"""

from __future__ import annotations

import math

import numpy as np
import pandas as pd
from bokeh.models import (HBar, Line, Quad, Rect, Scatter, Text, VArea, VBar, AllLabels, BasicTicker,
                          BasicTickFormatter, CategoricalTicker, CategoricalTickFormatter, ColorBar,
                          ColumnDataSource, DatetimeAxis, DatetimeTicker, DatetimeTickFormatter, FactorRange, Grid,
                          HoverTool, Legend, LegendItem, LinearColorMapper, NumeralTickFormatter, PanTool, ResetTool,
                          SaveTool, Span, TabPanel, Tabs, WheelZoomTool)
from bokeh.palettes import Category10_10, RdBu11, Viridis256, linear_palette
from bokeh.core.properties import value
from bokeh.plotting import figure

WIDTH = 620
HEIGHT = 320
# Latin first, then any CJK face the machine has: Chinese titles and industry names never fall back to boxes.
FONT = ("'Helvetica Neue', Helvetica, Arial, 'Noto Sans CJK SC', 'Noto Sans SC', 'Source Han Sans SC', "
        "'Source Han Sans CN', 'WenQuanYi Micro Hei', 'WenQuanYi Zen Hei', 'Droid Sans Fallback', 'PingFang SC', "
        "'Hiragino Sans GB', 'Microsoft YaHei', 'SimHei', sans-serif")
BENCHMARK_COLOR = "#222222"
POSITIVE_COLOR = "#2b6cb0"
NEGATIVE_COLOR = "#c53030"
# Most series stay below this many points per line; longer ones are thinned for display (bounded file size).
MAX_POINTS = 5000

PERCENT = "0.0%"
PERCENT_FINE = "0.00%"


def group_colors(n: int) -> list[str]:
    """Colours of groups q1..qn: an ordered ramp (dark q1 to light qn, no near-white end)."""
    if n <= 1:
        return [Viridis256[0]]
    return list(linear_palette(Viridis256[:225], n))


def period_colors(periods) -> dict:
    """Colour of each holding period, by its position."""
    return {p: Category10_10[i % 10] for i, p in enumerate(periods)}


# ---- building blocks ---------------------------------------------------------------------------------------


def _figure(title: str, x_label: str, y_label: str, *, width: int = WIDTH, height: int = HEIGHT, **kwargs):
    # Pan, wheel zoom, reset and save, as models: bokeh's parsing of a tools text costs more than the plot.
    tools = [PanTool(), WheelZoomTool(), ResetTool(), SaveTool()]
    fig = figure(title=title, width=width, height=height, tools=tools, toolbar_location="right", **kwargs)
    fig.title.text_font = FONT
    fig.title.text_font_size = "13px"
    fig.xaxis.axis_label = x_label
    fig.yaxis.axis_label = y_label
    for axis in (fig.xaxis, fig.yaxis):
        axis.axis_label_text_font = FONT
        axis.axis_label_text_font_style = "normal"
        axis.axis_label_text_font_size = "12px"
        axis.major_label_text_font = FONT
    return fig


def _add(fig, data, glyph):
    """A glyph renderer on ``data`` (a source, or columns for a new one). Selection and muted looks are left
    to the browser: the plotting API would add two copies of every glyph to the file."""
    source = data if isinstance(data, ColumnDataSource) else ColumnDataSource(data)
    return fig.add_glyph(source, glyph)


def set_properties(model) -> dict:
    """The properties of bokeh ``model`` that its document JSON holds, by name, in bokeh's order: those given to
    it, the defaults that are models or containers of their own (bokeh fills those in when a model is made;
    containers still at their default are left out) and theme values. Bokeh's own ``properties_with_values``
    gives the same but computes every default of the model on the way."""
    from bokeh.core.property.wrappers import PropertyValueContainer

    unstable = model._unstable_default_values
    themed = model.themed_values() or {}
    chosen = model._property_values.keys() | unstable.keys() | themed.keys()
    out = {}
    for name in model.properties(_with_props=True):
        if name not in chosen:
            continue
        descriptor = model.lookup(name)
        if not descriptor.serialized:
            continue
        value = descriptor.get_value(model)
        if name not in themed and name in unstable and isinstance(value, PropertyValueContainer):
            continue
        out[name] = value
    return out


def share_stateless(plots) -> None:
    """Let the plots of one page share the helper models that hold no state of their own (default tickers,
    tick formatters and label policies of the axes; one view of all rows per data source): each would
    otherwise be written to the file once per axis or glyph."""
    labels = AllLabels()
    shared = {}
    views = {}
    for plot in plots:
        for axis in plot.below + plot.left + plot.above + plot.right:
            if not hasattr(axis, "major_label_policy"):
                continue
            axis.major_label_policy = labels
            for name in ("ticker", "formatter"):
                model = getattr(axis, name)
                if type(model) in (BasicTicker, BasicTickFormatter, CategoricalTicker, CategoricalTickFormatter):
                    # the same settings (the plotting API's) give the same model
                    key = (type(model), repr(sorted(set_properties(model).items())))
                    setattr(axis, name, shared.setdefault(key, model))
        for renderer in plot.renderers:
            source = getattr(renderer, "data_source", None)
            if source is not None:
                renderer.view = views.setdefault(source.id, renderer.view)


def _legend(fig, items: list[tuple[str, list]], title: str | None = None, clickable: bool = True):
    """A legend beside the plot area (never over the data); clicking an entry hides its lines."""
    if not items:
        return
    rows = 14
    # A few short entries go in one line above the plot; longer lists beside it, in columns of ``rows``.
    above = len(items) <= 4 and sum(len(label) + 4 for label, _ in items) <= 64
    legend = Legend(items=[LegendItem(label=label, renderers=renderers) for label, renderers in items],
                    location="top_left", ncols=max(1, math.ceil(len(items) / rows)), label_text_font=FONT,
                    label_text_font_size="11px", glyph_width=16, spacing=2, padding=4, margin=4,
                    border_line_alpha=0)
    if title:
        legend.title = title
        legend.title_text_font = FONT
        legend.title_text_font_size = "11px"
    if clickable:
        legend.click_policy = "hide"
    if above:
        legend.orientation = "horizontal"
        legend.ncols = len(items)
        legend.title = None
        fig.add_layout(legend, "above")
    else:
        fig.add_layout(legend, "right")


def _y_format(fig, fmt: str | None):
    if fmt:
        fig.yaxis.formatter = NumeralTickFormatter(format=fmt)


def tabs(panels: list[tuple[str, object]]):
    """One tab per holding period (a single chart when there is one period)."""
    if len(panels) == 1:
        return panels[0][1]
    return Tabs(tabs=[TabPanel(child=child, title=title) for title, child in panels])


class TimeSource:
    """One column store for every date-indexed chart: each date is written once to the file, values as float32
    (a chart needs no more digits), thinned to ``MAX_POINTS`` rows when longer."""

    def __init__(self):
        self.source = ColumnDataSource()
        self._columns: dict[str, pd.Series] = {}
        self.step = 1
        # One date ticker for every date axis of the report (each would otherwise bring a dozen sub-tickers).
        self.ticker = DatetimeTicker(desired_num_ticks=6)
        self.formatter = DatetimeTickFormatter(days="%Y-%m-%d", months="%Y-%m", years="%Y")

    def add(self, name: str, series: pd.Series) -> str:
        self._columns[name] = series
        return name

    def finish(self) -> None:
        if not self._columns:
            return
        index = None
        for series in self._columns.values():
            index = series.index if index is None else index.union(series.index)
        index = pd.DatetimeIndex(index)
        self.step = max(1, math.ceil(len(index) / MAX_POINTS))
        rows = np.arange(0, len(index), self.step)
        data = {"x": index[rows].to_numpy(dtype="datetime64[ms]").astype(np.float64)}
        for name, series in self._columns.items():
            values = series.reindex(index).to_numpy(dtype=np.float64, na_value=np.nan)[rows]
            data[name] = values.astype(np.float32)
        self.source.data = data


def time_lines(title: str, source: TimeSource, lines: list[dict], y_label: str, y_format: str | None = None,
               band: tuple[str, str, str] | None = None, zero: bool = False, legend_title: str | None = None):
    """Lines over dates from columns of ``source``; each line a dict(column, label, color[, dash, width]).

    ``band``: (low column, high column, colour) of a shaded area drawn under the lines.
    """
    fig = _figure(title, "date", y_label, x_axis_type=None)
    axis = DatetimeAxis(ticker=source.ticker, formatter=source.formatter, axis_label="date",
                        axis_label_text_font=FONT, axis_label_text_font_style="normal",
                        axis_label_text_font_size="12px", major_label_text_font=FONT)
    fig.add_layout(axis, "below")
    fig.add_layout(Grid(dimension=0, ticker=source.ticker))
    _y_format(fig, y_format)
    if band is not None:
        _add(fig, source.source, VArea(x="x", y1=band[0], y2=band[1], fill_color=band[2], fill_alpha=0.18))
    if zero:
        fig.add_layout(Span(location=0, dimension="width", line_color="#888888", line_width=1))
    items = []
    for line in lines:
        renderer = _add(fig, source.source, Line(x="x", y=line["column"], line_color=line["color"],
                                                 line_width=line.get("width", 1.6), line_dash=line.get("dash", "solid"),
                                                 line_alpha=line.get("alpha", 1.0)))
        items.append((line["label"], [renderer]))
    fmt = "{0.00%}" if y_format and "%" in y_format else "{0.0000}"
    fig.add_tools(HoverTool(tooltips=[("date", "@x{%F}")] + [(line["label"], f"@{{{line['column']}}}{fmt}")
                                                             for line in lines],
                            formatters={"@x": "datetime"}, mode="vline", renderers=items[0][1] if items else []))
    _legend(fig, items, legend_title)
    return fig


def ic_histogram(values: np.ndarray, title: str, color: str, bins: int = 40):
    """Histogram of one period's IC with the normal density of the same mean and std, scaled to the counts."""
    fig = _figure(title, "IC", "dates (count)")
    values = values[np.isfinite(values)]
    items = []
    if values.size:
        counts, edges = np.histogram(values, bins=min(bins, max(values.size // 3, 5)))
        bars = _add(fig, {"top": counts, "left": edges[:-1], "right": edges[1:]},
                    Quad(top="top", bottom=0, left="left", right="right", fill_color=color, fill_alpha=0.55,
                         line_color="white"))
        items.append(("IC", [bars]))
        mean = float(values.mean())
        std = float(values.std(ddof=1)) if values.size > 1 else 0.0
        if std > 0:
            x = np.linspace(edges[0], edges[-1], 120)
            density = np.exp(-0.5 * ((x - mean) / std) ** 2) / (std * math.sqrt(2 * math.pi))
            fit = _add(fig, {"x": x, "y": density * values.size * (edges[1] - edges[0])},
                       Line(x="x", y="y", line_color="#333333", line_width=1.6))
            items.append((f"normal fit (mean {mean:.3f}, std {std:.3f})", [fit]))
        fig.add_layout(Span(location=mean, dimension="height", line_color="#c53030", line_dash="dashed"))
    _legend(fig, items, clickable=True)
    return fig


def ic_qq(ic: pd.DataFrame, title: str, colors: dict):
    """Each period's sorted IC against the normal quantiles, with the line mean + std * z on which a normal IC
    would lie; one legend entry per period hides both."""
    from scipy.special import ndtri  # the normal quantile function

    fig = _figure(title, "normal quantile (z)", "IC quantile")
    items = []
    for column in ic.columns:
        values = ic[column].to_numpy(dtype=float)
        values = np.sort(values[np.isfinite(values)])
        if not values.size:
            continue
        color = colors[column]
        z = ndtri((np.arange(1, values.size + 1) - 0.5) / values.size)
        shown = [_add(fig, {"x": z.astype(np.float32), "y": values.astype(np.float32)},
                      Scatter(x="x", y="y", size=3, fill_color=color, line_color=color, fill_alpha=0.5,
                              line_alpha=0.5))]
        if values.size > 1:
            mean, std = float(values.mean()), float(values.std(ddof=1))
            ends = np.array([z[0], z[-1]])
            shown.append(_add(fig, {"x": ends, "y": mean + std * ends},
                              Line(x="x", y="y", line_color=color, line_dash="dashed")))
        items.append((f"{column} (dashed: normal)", shown))
    _legend(fig, items, "period")
    return fig


def monthly_heatmap(table: pd.DataFrame, title: str, value_label: str = "mean IC"):
    """Months x (period, year) of a monthly mean, values written in the cells; ``table`` rows (period, year),
    columns the months 1..12."""
    months = [str(m) for m in range(1, 13)]
    rows = [(str(p), str(y)) for p, y in table.index]
    fig = _figure(title, "month", "holding period / year", x_range=months, y_range=FactorRange(*rows[::-1]),
                  height=max(180, 20 * len(rows) + 110), width=WIDTH)
    fig.grid.grid_line_color = None
    long = table.stack().rename("value").reset_index()
    long.columns = ["period", "year", "month", "value"]
    long["year"] = list(zip(long["period"].astype(str), long["year"].astype(str)))
    long = long[np.isfinite(long["value"].to_numpy(dtype=float))]
    size = np.abs(long["value"].to_numpy(dtype=float))
    limit = float(size.max()) if size.size and size.max() > 0 else 1.0
    mapper = LinearColorMapper(palette=list(reversed(RdBu11)), low=-limit, high=limit)
    source = ColumnDataSource({"year": list(long["year"]), "month": long["month"].astype(str).to_numpy(),
                               "value": long["value"].to_numpy(dtype=float),
                               "text": [f"{v:.3f}" for v in long["value"].to_numpy(dtype=float)],
                               # white on the dark ends of the colour scale
                               "ink": np.where(size > 0.6 * limit, "white", "#1a202c")})
    _add(fig, source, Rect(x="month", y="year", width=1, height=1,
                           fill_color={"field": "value", "transform": mapper}, line_color="white"))
    _add(fig, source, Text(x="month", y="year", text="text", text_align="center", text_baseline="middle",
                           text_color="ink", text_font_size="9px", text_font=value(FONT)))
    fig.add_tools(HoverTool(tooltips=[("month", "@month"), (value_label, "@value{0.0000}")]))
    bar = ColorBar(color_mapper=mapper, ticker=BasicTicker(desired_num_ticks=5), title=value_label, width=10,
                   title_text_font=FONT, major_label_text_font=FONT)
    fig.add_layout(bar, "right")
    return fig


def lines_by_x(table: pd.DataFrame, title: str, x_label: str, y_label: str, colors: dict,
               legend_title: str | None = None):
    """One line with points per column over a numeric index (e.g. IC decay: mean IC per lag)."""
    fig = _figure(title, x_label, y_label)
    x = table.index.to_numpy(dtype=float)
    items = []
    for column in table.columns:
        y = table[column].to_numpy(dtype=float)
        color = colors[column]
        source = ColumnDataSource({"x": x, "y": y})
        line = _add(fig, source, Line(x="x", y="y", line_color=color, line_width=1.6))
        dots = _add(fig, source, Scatter(x="x", y="y", fill_color=color, line_color=color, size=6))
        items.append((str(column), [line, dots]))
    fig.xaxis.ticker = list(x.astype(int)) if len(x) <= 30 else fig.xaxis.ticker
    fig.add_layout(Span(location=0, dimension="width", line_color="#888888", line_width=1))
    _legend(fig, items, legend_title)
    return fig


def industry_ic(series: pd.Series, title: str):
    """Pooled IC per industry, horizontal bars sorted by IC (blue positive, red negative)."""
    series = series.astype(float).sort_values()
    names = [str(i) for i in series.index]
    values = series.to_numpy()
    fig = _figure(title, "pooled IC", "industry", y_range=names, height=max(HEIGHT, 17 * len(names) + 80))
    colors = [POSITIVE_COLOR if v >= 0 else NEGATIVE_COLOR for v in np.nan_to_num(values)]
    source = ColumnDataSource({"industry": names, "ic": values, "color": colors})
    _add(fig, source, HBar(y="industry", right="ic", height=0.7, fill_color="color", line_color="color"))
    fig.add_tools(HoverTool(tooltips=[("industry", "@industry"), ("IC", "@ic{0.0000}")]))
    fig.add_layout(Span(location=0, dimension="height", line_color="#888888", line_width=1))
    return fig


def grouped_bars(table: pd.DataFrame, title: str, y_label: str, colors: list[str], y_format: str | None = None,
                 hover_format: str = "{0.00}"):
    """Bars of a (group x period) table: one cluster per period, one bar per group in the group's colour."""
    periods = [str(c) for c in table.columns]
    groups = [str(g) for g in table.index]
    factors = [(p, g) for p in periods for g in groups]
    values = table.to_numpy(dtype=float).T.reshape(-1)
    fig = _figure(title, "holding period / group", y_label, x_range=FactorRange(*factors, group_padding=0.8))
    _y_format(fig, y_format)
    source = ColumnDataSource({"x": factors, "value": values, "color": colors * len(periods),
                               "group": groups * len(periods)})
    _add(fig, source, VBar(x="x", top="value", width=0.85, fill_color="color", line_color="color"))
    fig.xaxis.major_label_orientation = 0.0
    fig.xgrid.grid_line_color = None
    fig.add_layout(Span(location=0, dimension="width", line_color="#888888", line_width=1))
    fig.add_tools(HoverTool(tooltips=[("group", "@group"), (y_label, f"@value{hover_format}")]))
    return fig


def correlation_heatmap(table: pd.DataFrame, title: str):
    """A square table of correlations between named series (factors), coloured from -1 to 1."""
    names = [str(c) for c in table.columns]
    size = max(HEIGHT, min(1200, 14 * len(names) + 160))
    fig = _figure(title, "factor", "factor", x_range=names, y_range=list(reversed(names)), width=size + 80,
                  height=size, x_axis_location="above")
    values = table.to_numpy(dtype=float)
    rows, cols = np.meshgrid(np.arange(len(names)), np.arange(len(names)), indexing="ij")
    source = ColumnDataSource({"x": [names[j] for j in cols.ravel()], "y": [names[i] for i in rows.ravel()],
                               "value": values.ravel()})
    mapper = LinearColorMapper(palette=list(reversed(RdBu11)), low=-1.0, high=1.0, nan_color="#eeeeee")
    fig.rect(x="x", y="y", width=1, height=1, source=source, line_color=None,
             fill_color={"field": "value", "transform": mapper})
    fig.xaxis.major_label_orientation = 1.0
    fig.grid.grid_line_color = None
    fig.add_tools(HoverTool(tooltips=[("factors", "@y / @x"), ("correlation", "@value{0.000}")]))
    fig.add_layout(ColorBar(color_mapper=mapper, ticker=BasicTicker(desired_num_ticks=5), title="correlation",
                            width=10, title_text_font=FONT, major_label_text_font=FONT), "right")
    return fig


def coverage_bars(share: pd.Series, title: str):
    """Mean share of the instruments with a factor value, one horizontal bar per factor."""
    names = [str(i) for i in share.index]
    fig = _figure(title, "instruments with a value (mean share over dates)", "factor",
                  y_range=list(reversed(names)), height=max(HEIGHT, 16 * len(names) + 80))
    fig.xaxis.formatter = NumeralTickFormatter(format=PERCENT)
    source = ColumnDataSource({"factor": names, "share": share.to_numpy(dtype=float)})
    fig.hbar(y="factor", right="share", height=0.7, color=POSITIVE_COLOR, source=source)
    fig.add_tools(HoverTool(tooltips=[("factor", "@factor"), ("coverage", "@share{0.0%}")]))
    return fig
