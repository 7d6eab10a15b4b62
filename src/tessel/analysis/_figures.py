"""Figures of the factor analysis report: one function per chart kind, fed with tables already reduced.

The report (``tessel.analysis.report``) computes what a chart shows from the result tables; the functions here
only draw. Every chart has a title, axis labels with units and a legend outside the plot area (clickable where
lines can hide each other). A group has the same colour in every chart, and so has a holding period.

A chart is built as the bokeh document describes it (``Model``: a model's type and the properties set, the ones
bokeh writes for the same figure), not as bokeh objects: making a few hundred bokeh objects, and loading bokeh,
costs more than the analysis they show. ``document_json`` writes a page's document from them; ``to_bokeh`` makes
the bokeh objects where a caller wants them (notebooks, ``figures()``, layouts of bokeh objects).
"""

from __future__ import annotations

import base64
import gzip
import itertools
import math
import os
import sys

import numpy as np
import pandas as pd
# the palettes load without the rest of bokeh
from bokeh.palettes import Category10_10, RdBu11, Viridis256, linear_palette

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

# Line dash names as bokeh writes them
_DASHES = {"solid": [], "dashed": [6], "dotted": [2, 4], "dotdash": [2, 4, 6, 4], "dashdot": [6, 4, 2, 4]}


# ---- models -------------------------------------------------------------------------------------------------

_ids = itertools.count(1)


class Model:
    """A bokeh model as a document holds it: its type name and the properties set on it (the others keep
    bokeh's defaults, the same in the browser). ``attributes`` values are plain values, lists, dicts (maps),
    numpy arrays (column data), other models, ``field(...)`` or ``value(...)``."""

    def __init__(self, name: str, **attributes):
        self.name = name
        self.id = f"t{next(_ids)}"
        self.attributes = attributes
        self._bokeh = None

    def __getitem__(self, name):
        return self.attributes[name]

    def __setitem__(self, name, value):
        self.attributes[name] = value

    def get(self, name, default=None):
        return self.attributes.get(name, default)

    def append(self, name: str, *models) -> None:
        self.attributes.setdefault(name, []).extend(models)

    def __repr__(self) -> str:
        return f"Model({self.name}, id={self.id!r})"


class _Spec(dict):
    """A property given as a column of the data source (field) or a fixed value, as the document writes it."""


def field(name: str, transform: Model | None = None) -> _Spec:
    spec = _Spec(type="field", field=name)
    if transform is not None:
        spec["transform"] = transform
    return spec


def value(v) -> _Spec:
    return _Spec(type="value", value=v)


class _Writer:
    """Encodes models as bokeh's document JSON: a model in full where it first appears, by id afterwards; numpy
    columns as base64 binary arrays (int64 as int32 where they fit), other containers element by element."""

    def __init__(self, known: bool = False):
        self.seen: set[str] = set()
        self.models: list[Model] = []
        # with known=True, models already made into bokeh objects are written by id and listed here
        self.known = [] if known else None

    def encode(self, obj):
        if isinstance(obj, Model):
            if obj.id in self.seen:
                return {"id": obj.id}
            self.seen.add(obj.id)
            if self.known is not None and obj._bokeh is not None:
                self.known.append(obj._bokeh)
                return {"id": obj.id}
            self.models.append(obj)
            rep = {"type": "object", "name": obj.name, "id": obj.id}
            if obj.attributes:
                rep["attributes"] = {k: self.encode(v) for k, v in obj.attributes.items()}
            return rep
        if isinstance(obj, _Spec):
            return {k: self.encode(v) for k, v in obj.items()}
        if isinstance(obj, float):
            if math.isnan(obj):
                return {"type": "number", "value": "nan"}
            if math.isinf(obj):
                return {"type": "number", "value": "+inf" if obj > 0 else "-inf"}
            return obj
        if isinstance(obj, (str, bool, int)) or obj is None:
            return obj
        if isinstance(obj, dict):
            if not obj:
                return {"type": "map"}
            return {"type": "map", "entries": [[self.encode(k), self.encode(v)] for k, v in obj.items()]}
        if isinstance(obj, (list, tuple)):
            return [self.encode(v) for v in obj]
        if isinstance(obj, np.ndarray):
            return self._array(obj)
        if isinstance(obj, np.generic):
            return self.encode(obj.item())
        raise TypeError(f"cannot write {type(obj).__name__} into a chart")

    def _array(self, array: np.ndarray) -> dict:
        if array.dtype.kind in "iu" and array.dtype.itemsize == 8:
            info = np.iinfo(np.int32)
            if not array.size or (array.min() >= info.min and array.max() <= info.max):
                array = array.astype(np.int32)
        if array.dtype in _BINARY:
            # gzip as bokeh writes it (level 2 unless BOKEH_COMPRESSION_LEVEL says otherwise; a fixed mtime)
            packed = gzip.compress(np.ascontiguousarray(array).tobytes(), mtime=1, compresslevel=_compression())
            data = {"type": "bytes", "data": base64.b64encode(packed).decode("ascii")}
            dtype = array.dtype.name
        else:
            data = [self.encode(v) for v in array.ravel().tolist()]
            dtype = "object"
        return {"type": "ndarray", "array": data, "shape": list(array.shape), "dtype": dtype,
                "order": sys.byteorder}


_BINARY = {np.dtype(t) for t in (np.bool_, np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32, np.float32,
                                 np.float64)}


def _compression() -> int:
    try:
        return min(9, max(0, int(os.environ.get("BOKEH_COMPRESSION_LEVEL", 2))))
    except ValueError:
        return 2


def bokeh_version() -> str:
    """The installed bokeh's version (its scripts read documents of that version), without loading it."""
    from importlib.metadata import version

    return version("bokeh")


def document_json(root: Model) -> tuple[dict, list[Model]]:
    """The standalone document of ``root`` as bokeh writes it (``Document.to_json(deferred=False)`` of a new
    document holding it), and the models written."""
    writer = _Writer()
    roots = [writer.encode(root)]
    config = {"type": "object", "name": "DocumentConfig", "id": f"t{next(_ids)}",
              "attributes": {"notifications": {"type": "object", "name": "Notifications", "id": f"t{next(_ids)}"}}}
    return {"version": bokeh_version(), "title": "Bokeh Application", "config": config, "roots": roots}, writer.models


def to_bokeh(*models: Model) -> list:
    """The bokeh objects of ``models`` (one pass: what they share stays shared; a model made into a bokeh object
    before is that same object)."""
    import bokeh.models  # noqa: F401 - registers the model types the reader resolves by name
    from bokeh.core.serialization import Deserializer

    writer = _Writer(known=True)
    reps = [writer.encode(m) for m in models]
    reader = Deserializer(references=writer.known)
    out = [reader.deserialize(rep) for rep in reps]
    made = {m.id: m for root in out for m in root.references()}
    for model in writer.models:
        model._bokeh = made[model.id]
        if model.name == "FactorRange":
            # nested factors come back from the document as lists; bokeh's own checks count them as tuples
            made[model.id].factors = [tuple(f) if isinstance(f, list) else f for f in made[model.id].factors]
    return out


def as_bokeh(build):
    """``build`` (a function returning a Model) returning the bokeh object instead."""

    def bokeh_figure(*args, **kwargs):
        return to_bokeh(build(*args, **kwargs))[0]

    bokeh_figure.__name__ = build.__name__.removesuffix("_model")
    bokeh_figure.__doc__ = f"{build.__doc__}\n\n    Returned as a bokeh object."
    return bokeh_figure


def group_colors(n: int) -> list[str]:
    """Colours of groups q1..qn: an ordered ramp (dark q1 to light qn, no near-white end)."""
    if n <= 1:
        return [Viridis256[0]]
    return list(linear_palette(Viridis256[:225], n))


def period_colors(periods) -> dict:
    """Colour of each holding period, by its position."""
    return {p: Category10_10[i % 10] for i, p in enumerate(periods)}


# ---- building blocks ---------------------------------------------------------------------------------------


def _axis(kind: str, label: str, **attributes) -> Model:
    """An axis as the plotting API makes it: its ticker and formatter (shared across a page later), the
    report's label fonts."""
    if kind == "categorical":
        ticker, formatter = Model("CategoricalTicker"), Model("CategoricalTickFormatter")
        name = "CategoricalAxis"
    else:
        ticker, formatter = Model("BasicTicker", mantissas=[1, 2, 5]), Model("BasicTickFormatter")
        name = "LinearAxis"
    return _labelled(name, label, ticker=ticker, formatter=formatter, **attributes)


def _labelled(name: str, label: str, **attributes) -> Model:
    return Model(name, **attributes, axis_label=label, axis_label_text_font=FONT, axis_label_text_font_size="12px",
                 axis_label_text_font_style="normal", major_label_policy=Model("AllLabels"),
                 major_label_text_font=FONT)


def _range(spec):
    """A range and its scale from what the plotting API takes: None (fit the data), factors, or a FactorRange."""
    if spec is None:
        return Model("DataRange1d"), Model("LinearScale"), "linear"
    if isinstance(spec, Model):
        return spec, Model("CategoricalScale"), "categorical"
    return Model("FactorRange", factors=list(spec)), Model("CategoricalScale"), "categorical"


def _figure(title: str, x_label: str, y_label: str, *, width: int = WIDTH, height: int = HEIGHT, x_range=None,
            y_range=None, x_axis: bool = True, x_axis_location: str = "below") -> Model:
    """A plot with pan, wheel zoom, reset and save, a title, both axes labelled and their grids."""
    x_range, x_scale, x_kind = _range(x_range)
    y_range, y_scale, y_kind = _range(y_range)
    tools = [Model("PanTool"), Model("WheelZoomTool", renderers="auto"), Model("ResetTool"), Model("SaveTool")]
    fig = Model("Figure", width=width, height=height, x_range=x_range, y_range=y_range, x_scale=x_scale,
                y_scale=y_scale, title=Model("Title", text=title, text_font=FONT), toolbar=Model("Toolbar", tools=tools))
    if x_axis:
        axis = _axis(x_kind, x_label)
        fig.append(x_axis_location, axis)
        fig.append("center", Model("Grid", axis=axis))
    axis = _axis(y_kind, y_label)
    fig.append("left", axis)
    fig.append("center", Model("Grid", dimension=1, axis=axis))
    return fig


def _axes(fig: Model, dimension: int) -> list[Model]:
    """The plot's axes along x (0) or y (1), as ``fig.xaxis`` / ``fig.yaxis`` give them."""
    sides = ("below", "above") if dimension == 0 else ("left", "right")
    return [m for side in sides for m in fig.get(side, []) if m.name.endswith("Axis")]


def _grids(fig: Model, dimension: int | None = None) -> list[Model]:
    return [m for m in fig.get("center", []) if m.name == "Grid"
            and (dimension is None or m.get("dimension", 0) == dimension)]


def _source(data) -> Model:
    return Model("ColumnDataSource", selected=Model("Selection", indices=[], line_indices=[]),
                 selection_policy=Model("UnionRenderers"), data=data)


def _add(fig: Model, data, glyph: Model) -> Model:
    """A glyph renderer on ``data`` (a source, or columns for a new one); the glyphs of one source share one view
    of all its rows. Selection and muted looks are left to the browser."""
    source = data if isinstance(data, Model) else _source(data)
    view = getattr(source, "_view", None)
    if view is None:
        view = source._view = Model("CDSView", filter=Model("AllIndices"))
    renderer = Model("GlyphRenderer", data_source=source, view=view, glyph=glyph)
    fig.append("renderers", renderer)
    return renderer


def _span(location, dimension: str = "width", color: str = "#888888", dash: str = "solid") -> Model:
    span = Model("Span", location=location)
    if dimension != "width":
        span["dimension"] = dimension
    span["line_color"] = color
    if dash != "solid":
        span["line_dash"] = _DASHES[dash]
    return span


def _hover(tooltips, renderers="auto", **attributes) -> Model:
    return Model("HoverTool", renderers=renderers, tooltips=[list(t) for t in tooltips], **attributes, sort_by=None)


def share_stateless(plots) -> None:
    """Let the plots of one page share the helper models that hold no state of their own (default tickers,
    tick formatters and label policies of the axes): each would otherwise be written to the file once per axis."""
    labels = Model("AllLabels")
    shared = {}
    for plot in plots:
        for side in ("below", "left", "above", "right"):
            for axis in plot.get(side, []):
                if "major_label_policy" not in axis.attributes:
                    continue
                axis["major_label_policy"] = labels
                for name in ("ticker", "formatter"):
                    model = axis.get(name)
                    if isinstance(model, Model) and model.name in ("BasicTicker", "BasicTickFormatter",
                                                                     "CategoricalTicker", "CategoricalTickFormatter"):
                        # the same settings (the plotting API's) give the same model
                        key = (model.name, repr(sorted(model.attributes.items())))
                        axis[name] = shared.setdefault(key, model)


def _legend(fig: Model, items: list[tuple[str, list]], title: str | None = None, clickable: bool = True):
    """A legend beside the plot area (never over the data); clicking an entry hides its lines."""
    if not items:
        return
    rows = 14
    # A few short entries go in one line above the plot; longer lists beside it, in columns of ``rows``.
    above = len(items) <= 4 and sum(len(label) + 4 for label, _ in items) <= 64
    legend = Model("Legend", location="top_left")
    if above:
        legend["orientation"] = "horizontal"
        legend["ncols"] = len(items)
        if title:
            # as bokeh writes a title set and then taken away
            legend["title"] = None
            legend["title_text_font"] = FONT
            legend["title_text_font_size"] = "11px"
    else:
        legend["ncols"] = max(1, math.ceil(len(items) / rows))
        if title:
            legend["title"] = title
            legend["title_text_font"] = FONT
            legend["title_text_font_size"] = "11px"
    legend["border_line_alpha"] = 0
    if clickable:
        legend["click_policy"] = "hide"
    legend.attributes.update(label_text_font=FONT, label_text_font_size="11px", glyph_width=16, margin=4, padding=4,
                             spacing=2)
    legend["items"] = [Model("LegendItem", label=value(label), renderers=renderers) for label, renderers in items]
    fig.append("above" if above else "right", legend)


def _y_format(fig: Model, fmt: str | None):
    if fmt:
        for axis in _axes(fig, 1):
            axis["formatter"] = Model("NumeralTickFormatter", format=fmt)


def tabs(panels: list[tuple[str, object]]):
    """One tab per holding period (a single chart when there is one period)."""
    if len(panels) == 1:
        return panels[0][1]
    return Model("Tabs", tabs=[Model("TabPanel", title=title, child=child) for title, child in panels])


def _line(x: str, y: str, color: str, width: float = 1.0, dash: str = "solid", alpha: float = 1.0) -> Model:
    """A line glyph (its looks are plain values, not columns), with only what differs from bokeh's defaults."""
    line = Model("Line", x=field(x), y=field(y), line_color=color)
    if alpha != 1.0:
        line["line_alpha"] = alpha
    if width != 1.0:
        line["line_width"] = width
    if dash != "solid":
        line["line_dash"] = _DASHES[dash]
    return line


class TimeSource:
    """One column store for every date-indexed chart: each date is written once to the file, values as float32
    (a chart needs no more digits), thinned to ``MAX_POINTS`` rows when longer."""

    def __init__(self):
        self.source = _source({})
        self._columns: dict[str, pd.Series] = {}
        self.step = 1
        # One date ticker for every date axis of the report (each would otherwise bring a dozen sub-tickers).
        self.ticker = Model("DatetimeTicker", tickers=[
            Model("AdaptiveTicker", num_minor_ticks=0, mantissas=[1, 2, 5], max_interval=500.0),
            Model("AdaptiveTicker", num_minor_ticks=0, base=60, mantissas=[1, 2, 5, 10, 15, 20, 30],
                  min_interval=1000.0, max_interval=1800000.0),
            Model("AdaptiveTicker", num_minor_ticks=0, base=24, mantissas=[1, 2, 4, 6, 8, 12],
                  min_interval=3600000.0, max_interval=43200000.0),
            *[Model("DaysTicker", days=days) for days in (list(range(1, 32)), list(range(1, 29, 3)), [1, 8, 15, 22],
                                                          [1, 15])],
            *[Model("MonthsTicker", months=list(range(0, 12, step))) for step in (1, 2, 4, 6)],
            Model("YearsTicker")])
        self.formatter = Model("DatetimeTickFormatter", days="%Y-%m-%d", months="%Y-%m")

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
        self.source["data"] = data


def time_lines_model(title: str, source: TimeSource, lines: list[dict], y_label: str, y_format: str | None = None,
                     band: tuple[str, str, str] | None = None, zero: bool = False, legend_title: str | None = None):
    """Lines over dates from columns of ``source``; each line a dict(column, label, color[, dash, width]).

    ``band``: (low column, high column, colour) of a shaded area drawn under the lines.
    """
    fig = _figure(title, "date", y_label, x_axis=False)
    fig.append("below", _labelled("DatetimeAxis", "date", ticker=source.ticker, formatter=source.formatter))
    fig.append("center", Model("Grid", ticker=source.ticker))
    _y_format(fig, y_format)
    if band is not None:
        _add(fig, source.source, Model("VArea", x=field("x"), y1=field(band[0]), y2=field(band[1]),
                                       fill_color=band[2], fill_alpha=0.18))
    if zero:
        fig.append("center", _span(0))
    items = []
    for line in lines:
        renderer = _add(fig, source.source, _line("x", line["column"], line["color"], line.get("width", 1.6),
                                                  line.get("dash", "solid"), line.get("alpha", 1.0)))
        items.append((line["label"], [renderer]))
    fmt = "{0.00%}" if y_format and "%" in y_format else "{0.0000}"
    fig["toolbar"].append("tools", _hover(
        [("date", "@x{%F}")] + [(line["label"], f"@{{{line['column']}}}{fmt}") for line in lines],
        renderers=items[0][1] if items else [], formatters={"@x": "datetime"}, mode="vline"))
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
                    Model("Quad", left=field("left"), right=field("right"), bottom=value(0), top=field("top"),
                          line_color=value("white"), fill_color=value(color), fill_alpha=value(0.55)))
        items.append(("IC", [bars]))
        mean = float(values.mean())
        std = float(values.std(ddof=1)) if values.size > 1 else 0.0
        if std > 0:
            x = np.linspace(edges[0], edges[-1], 120)
            density = np.exp(-0.5 * ((x - mean) / std) ** 2) / (std * math.sqrt(2 * math.pi))
            fit = _add(fig, {"x": x, "y": density * values.size * (edges[1] - edges[0])},
                       _line("x", "y", "#333333", 1.6))
            items.append((f"normal fit (mean {mean:.3f}, std {std:.3f})", [fit]))
        fig.append("center", _span(mean, "height", "#c53030", "dashed"))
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
                      Model("Scatter", x=field("x"), y=field("y"), size=value(3), line_color=value(color),
                            line_alpha=value(0.5), fill_color=value(color), fill_alpha=value(0.5)))]
        if values.size > 1:
            mean, std = float(values.mean()), float(values.std(ddof=1))
            ends = np.array([z[0], z[-1]])
            shown.append(_add(fig, {"x": ends, "y": mean + std * ends}, _line("x", "y", color, dash="dashed")))
        items.append((f"{column} (dashed: normal)", shown))
    _legend(fig, items, "period")
    return fig


def monthly_heatmap(table: pd.DataFrame, title: str, value_label: str = "mean IC"):
    """Months x (period, year) of a monthly mean, values written in the cells; ``table`` rows (period, year),
    columns the months 1..12."""
    months = [str(m) for m in range(1, 13)]
    rows = [(str(p), str(y)) for p, y in table.index]
    fig = _figure(title, "month", "holding period / year", x_range=months,
                  y_range=Model("FactorRange", factors=[list(r) for r in rows[::-1]]),
                  height=max(180, 20 * len(rows) + 110), width=WIDTH)
    for grid in _grids(fig):
        grid["grid_line_color"] = None
    long = table.stack().rename("value").reset_index()
    long.columns = ["period", "year", "month", "value"]
    long["year"] = list(zip(long["period"].astype(str), long["year"].astype(str)))
    long = long[np.isfinite(long["value"].to_numpy(dtype=float))]
    size = np.abs(long["value"].to_numpy(dtype=float))
    limit = float(size.max()) if size.size and size.max() > 0 else 1.0
    mapper = Model("LinearColorMapper", palette=list(reversed(RdBu11)), low=-limit, high=limit)
    source = _source({"year": [list(y) for y in long["year"]], "month": long["month"].astype(str).to_numpy(),
                      "value": long["value"].to_numpy(dtype=float),
                      "text": [f"{v:.3f}" for v in long["value"].to_numpy(dtype=float)],
                      # white on the dark ends of the colour scale
                      "ink": np.where(size > 0.6 * limit, "white", "#1a202c")})
    _add(fig, source, Model("Rect", x=field("month"), y=field("year"), width=value(1), height=value(1),
                            line_color=value("white"), fill_color=field("value", mapper)))
    _add(fig, source, Model("Text", x=field("month"), y=field("year"), text=field("text"), text_color=field("ink"),
                            text_font=value(FONT), text_font_size=value("9px"), text_align=value("center"),
                            text_baseline=value("middle")))
    fig["toolbar"].append("tools", _hover([("month", "@month"), (value_label, "@value{0.0000}")]))
    fig.append("right", _color_bar(mapper, value_label))
    return fig


def _color_bar(mapper: Model, title: str) -> Model:
    return Model("ColorBar", width=10, title=title, title_text_font=FONT,
                 ticker=Model("BasicTicker", desired_num_ticks=5, mantissas=[1, 2, 5]),
                 major_label_policy=Model("AllLabels"), major_label_text_font=FONT, color_mapper=mapper)


def lines_by_x(table: pd.DataFrame, title: str, x_label: str, y_label: str, colors: dict,
               legend_title: str | None = None):
    """One line with points per column over a numeric index (e.g. IC decay: mean IC per lag)."""
    fig = _figure(title, x_label, y_label)
    x = table.index.to_numpy(dtype=float)
    items = []
    for column in table.columns:
        y = table[column].to_numpy(dtype=float)
        color = colors[column]
        source = _source({"x": x, "y": y})
        line = _add(fig, source, _line("x", "y", color, 1.6))
        dots = _add(fig, source, Model("Scatter", x=field("x"), y=field("y"), size=value(6), line_color=value(color),
                                       fill_color=value(color)))
        items.append((str(column), [line, dots]))
    if len(x) <= 30:
        for axis in _axes(fig, 0):
            axis["ticker"] = Model("FixedTicker", ticks=[int(v) for v in x.astype(int)], minor_ticks=[])
    fig.append("center", _span(0))
    _legend(fig, items, legend_title)
    return fig


def industry_ic(series: pd.Series, title: str):
    """Pooled IC per industry, horizontal bars sorted by IC (blue positive, red negative)."""
    series = series.astype(float).sort_values()
    names = [str(i) for i in series.index]
    values = series.to_numpy()
    fig = _figure(title, "pooled IC", "industry", y_range=names, height=max(HEIGHT, 17 * len(names) + 80))
    colors = [POSITIVE_COLOR if v >= 0 else NEGATIVE_COLOR for v in np.nan_to_num(values)]
    source = _source({"industry": names, "ic": values, "color": colors})
    _add(fig, source, Model("HBar", y=field("industry"), height=value(0.7), right=field("ic"),
                            line_color=field("color"), fill_color=field("color")))
    fig["toolbar"].append("tools", _hover([("industry", "@industry"), ("IC", "@ic{0.0000}")]))
    fig.append("center", _span(0, "height"))
    return fig


def grouped_bars(table: pd.DataFrame, title: str, y_label: str, colors: list[str], y_format: str | None = None,
                 hover_format: str = "{0.00}"):
    """Bars of a (group x period) table: one cluster per period, one bar per group in the group's colour."""
    periods = [str(c) for c in table.columns]
    groups = [str(g) for g in table.index]
    factors = [[p, g] for p in periods for g in groups]
    values = table.to_numpy(dtype=float).T.reshape(-1)
    fig = _figure(title, "holding period / group", y_label,
                  x_range=Model("FactorRange", factors=factors, group_padding=0.8))
    _y_format(fig, y_format)
    source = _source({"x": factors, "value": values, "color": colors * len(periods), "group": groups * len(periods)})
    _add(fig, source, Model("VBar", x=field("x"), width=value(0.85), top=field("value"), line_color=field("color"),
                            fill_color=field("color")))
    for axis in _axes(fig, 0):
        axis["major_label_orientation"] = 0.0
    for grid in _grids(fig, 0):
        grid["grid_line_color"] = None
    fig.append("center", _span(0))
    fig["toolbar"].append("tools", _hover([("group", "@group"), (y_label, f"@value{hover_format}")]))
    return fig


def correlation_heatmap_model(table: pd.DataFrame, title: str):
    """A square table of correlations between named series (factors), coloured from -1 to 1."""
    names = [str(c) for c in table.columns]
    size = max(HEIGHT, min(1200, 14 * len(names) + 160))
    fig = _figure(title, "factor", "factor", x_range=names, y_range=list(reversed(names)), width=size + 80,
                  height=size, x_axis_location="above")
    values = table.to_numpy(dtype=float)
    rows, cols = np.meshgrid(np.arange(len(names)), np.arange(len(names)), indexing="ij")
    source = _source({"x": [names[j] for j in cols.ravel()], "y": [names[i] for i in rows.ravel()],
                      "value": values.ravel()})
    mapper = Model("LinearColorMapper", palette=list(reversed(RdBu11)), low=-1.0, high=1.0, nan_color="#eeeeee")
    _add(fig, source, Model("Rect", x=field("x"), y=field("y"), width=value(1), height=value(1),
                            line_color=value(None), fill_color=field("value", mapper)))
    for axis in _axes(fig, 0):
        axis["major_label_orientation"] = 1.0
    for grid in _grids(fig):
        grid["grid_line_color"] = None
    fig["toolbar"].append("tools", _hover([("factors", "@y / @x"), ("correlation", "@value{0.000}")]))
    fig.append("right", _color_bar(mapper, "correlation"))
    return fig


def coverage_bars_model(share: pd.Series, title: str):
    """Mean share of the instruments with a factor value, one horizontal bar per factor."""
    names = [str(i) for i in share.index]
    fig = _figure(title, "instruments with a value (mean share over dates)", "factor",
                  y_range=list(reversed(names)), height=max(HEIGHT, 16 * len(names) + 80))
    for axis in _axes(fig, 0):
        axis["formatter"] = Model("NumeralTickFormatter", format=PERCENT)
    source = _source({"factor": names, "share": share.to_numpy(dtype=float)})
    _add(fig, source, Model("HBar", y=field("factor"), height=value(0.7), right=field("share"),
                            line_color=value(POSITIVE_COLOR), fill_color=value(POSITIVE_COLOR),
                            hatch_color=value(POSITIVE_COLOR)))
    fig["toolbar"].append("tools", _hover([("factor", "@factor"), ("coverage", "@share{0.0%}")]))
    return fig


# Bokeh objects, for callers that lay out bokeh objects themselves (the screen report).
time_lines = as_bokeh(time_lines_model)
correlation_heatmap = as_bokeh(correlation_heatmap_model)
coverage_bars = as_bokeh(coverage_bars_model)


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
        held = descriptor.get_value(model)
        if name not in themed and name in unstable and isinstance(held, PropertyValueContainer):
            continue
        out[name] = held
    return out
