"""FactorAnalysisResult: summary figures from hand-made step tables, and the saved report in a real browser."""

from __future__ import annotations

import html
import json
import re
import shutil
import subprocess
import warnings
from pathlib import Path
from html.parser import HTMLParser

import numpy as np
import pandas as pd
import pytest

from tessel.analysis.analysis_result import (FactorReturnAnalysisResult, ICAnalysisResult,
                                             QuantileReturnAnalysisResult)
from tessel.analysis.report import FactorAnalysisResult

P = ["P_1", "P_5"]
TAGS = ["q1", "q2", "q3"]


def _step_results(n_dates: int = 126, seed: int = 0):
    """Step results shaped like the analysers' documented tables."""
    rng = np.random.default_rng(seed)
    dates = pd.bdate_range("2021-01-04", periods=n_dates, name="datetime")
    ic = pd.DataFrame(rng.normal(0.04, 0.1, (n_dates, 2)), index=dates, columns=P)
    ic.iloc[-5:, 1] = np.nan  # tail dates without a forward return
    pvalue = pd.DataFrame(rng.uniform(0, 0.2, (n_dates, 2)), index=dates, columns=P)
    pvalue[ic.isna()] = np.nan
    decay = pd.concat({d: ic * 0.7**d for d in range(3)}, names=["decay"]).swaplevel().sort_index()
    industry = pd.DataFrame([[0.05, 0.02], [-0.01, 0.03]], index=["银行", "电子"], columns=P)
    index = pd.MultiIndex.from_product([TAGS, dates], names=["tag", "datetime"])
    daily = pd.DataFrame(rng.normal(0, 0.01, (len(index), 2)), index=index, columns=P)
    cumulative = daily.groupby(level="tag", group_keys=False).apply(lambda s: s.add(1).cumprod().sub(1))
    turnover = pd.DataFrame(rng.uniform(0, 1, (len(index), 2)), index=index, columns=P)
    rebalance_turnover = pd.DataFrame(rng.uniform(0, 1, (len(TAGS), 2)), index=pd.Index(TAGS, name="tag"), columns=P)
    top_minus_bottom = (daily.loc["q1"] - daily.loc["q3"]).add(1).cumprod().sub(1)
    benchmark = pd.Series(rng.normal(0, 0.01, n_dates), index=dates, name="000300.XSHG").add(1).cumprod().sub(1)
    factor_returns = pd.DataFrame(rng.normal(0, 0.01, (n_dates, 2)), index=dates, columns=P).add(1).cumprod().sub(1)
    statistics = pd.DataFrame({"min": [-3.0, -0.4, 0.5], "max": [-0.5, 0.4, 3.1], "mean": [-1.2, 0.0, 1.2],
                               "std": [0.5, 0.2, 0.5], "count": [400.0, 398.0, 402.0]}, index=pd.Index(TAGS, name="tag"))
    statistics["count %"] = statistics["count"] / statistics["count"].sum()
    autocorrelation = pd.DataFrame(rng.uniform(0.6, 0.95, (n_dates, 2)), index=dates, columns=P)
    return {
        "ic": ICAnalysisResult(ic=ic, ic_p_value=pvalue, ic_decay=decay, ic_industry_distribute=industry, name="ic"),
        "quantile": QuantileReturnAnalysisResult(quantile_returns=cumulative, quantile_turnover=turnover,
                                                 top_minus_bottom_returns=top_minus_bottom,
                                                 quantile_rebalance_turnover=rebalance_turnover,
                                                 benchmark_return=benchmark, quantile_statistics=statistics,
                                                 factor_rank_autocorrelation=autocorrelation, name="quantile"),
        "factor_return": FactorReturnAnalysisResult(factor_returns=factor_returns, name="factor_return"),
    }


def test_summary_reads_every_figure_from_its_step():
    steps = _step_results()
    result = FactorAnalysisResult(steps, options=dict(ascending=True))
    summary = result.summary()
    ic, q, fr = (steps[k].summary() for k in ("ic", "quantile", "factor_return"))
    assert list(summary.index) == P
    for col in P:
        row = summary.loc[col]
        for name in ("IC mean", "IC std", "IR", "t-stat", "p-value", "IC skew", "IC kurtosis", "IC > 0",
                     "share of dates p < 0.05"):
            assert row[name] == ic.loc[name, col], name
        assert row["top-bottom annual return"] == q.loc[("annual return", "top minus bottom"), col]
        assert row["top-bottom sharpe ratio"] == q.loc[("sharpe ratio", "top minus bottom"), col]
        assert row["factor return annual return"] == fr.loc["annual return", col]
        assert row["factor return sharpe ratio"] == fr.loc["sharpe ratio", col]
        assert row["factor return max drawdown"] == fr.loc["max drawdown", col]
        assert row["top turnover per rebalance"] == q.loc[("turnover per rebalance", "q1"), col]
        assert row["bottom turnover per rebalance"] == q.loc[("turnover per rebalance", "q3"), col]
    # 126 business days annualise on 252 periods a year, not on the calendar.
    top_bottom = steps["quantile"].top_minus_bottom_returns["P_1"].iloc[-1]
    assert summary.loc["P_1", "top-bottom annual return"] == pytest.approx((1 + top_bottom) ** (252 / 126) - 1)
    assert summary.attrs["notes"][:2] == [
        "direction: ascending=True (smaller values rank first, q1 holds the smallest values; IC on the reversed "
        "factor)", "top = q1, bottom = q3; top minus bottom = q1 - q3"]
    for text in (repr(result), result._repr_html_()):
        assert "direction: ascending=True" in text and "top minus bottom = q1 - q3" in text


IC_FIGURES = {"ic_series", "ic_cumulative", "ic_histogram", "ic_qq", "ic_monthly", "ic_decay", "industry_ic"}
QUANTILE_FIGURES = {"mean_quantile_returns", "quantile_returns", "spread", "top_minus_bottom", "turnover",
                    "turnover_series", "rank_autocorrelation"}
ALL_FIGURES = IC_FIGURES | QUANTILE_FIGURES | {"factor_return"}


@pytest.mark.parametrize("keep, figures, filled", [
    (("ic", "quantile", "factor_return"), ALL_FIGURES, 16),
    (("ic",), IC_FIGURES, 9),
    (("quantile",), QUANTILE_FIGURES, 4),
    (("factor_return",), {"factor_return"}, 3),
])
def test_partial_results_give_what_they_can(keep, figures, filled):
    steps = {k: v for k, v in _step_results().items() if k in keep}
    result = FactorAnalysisResult(steps)
    assert set(result.figures()) == figures
    summary = result.summary()
    assert list(summary.index) == P
    assert summary.notna().all().sum() == filled
    assert "<table" in result._repr_html_()


def test_optional_tables_absent():
    steps = _step_results()
    steps["ic"].ic_decay = None
    steps["ic"].ic_industry_distribute = None
    steps["quantile"].benchmark_return = None
    assert set(FactorAnalysisResult(steps).figures()) == ALL_FIGURES - {"ic_decay", "industry_ic"}


class _ExternalRefs(HTMLParser):
    def __init__(self):
        super().__init__()
        self.refs = []

    def handle_starttag(self, tag, attrs):
        for key, value in attrs:
            if key in ("src", "href") and value and re.match(r"(https?:)?//", value):
                self.refs.append((tag, value))


def _browser():
    return shutil.which("chromium") or shutil.which("chromium-browser")


# Appended to a copy of the report: waits until BokehJS has drawn, then writes what it sees into the DOM: the
# section headings and notes (walking the shadow roots bokeh renders into), and for every plot of the bokeh
# document its title, axis labels and the number of finite values its glyphs hold.
PROBE = """<script>
(function () {
  function walk(root, found) {
    root.querySelectorAll('*').forEach(function (el) {
      if (el.tagName === 'CANVAS') found.canvases++;
      if (el.tagName === 'H2') found.headings.push(el.textContent);
      if (el.tagName === 'P' && el.className === 'note') found.notes.push(el.textContent);
      if (el.shadowRoot) walk(el.shadowRoot, found);
    });
    return found;
  }
  function finite(data) {
    var n = 0;
    var columns = data instanceof Map ? Array.from(data.values()) : Object.values(data);
    columns.forEach(function (column) {
      for (var i = 0; i < column.length; i++)
        if (typeof column[i] === 'number' && isFinite(column[i])) n++;
    });
    return n;
  }
  function labels(axes) {
    return axes.filter(function (a) { return 'axis_label' in a; }).map(function (a) { return a.axis_label || ''; });
  }
  var tries = 0;
  function check() {
    tries++;
    var found = walk(document, {canvases: 0, headings: [], notes: []});
    if ((found.canvases > 0 && tries > 20) || tries > 300) {
      var plots = [];
      if (window.Bokeh && Bokeh.documents.length)
        Bokeh.documents[0].all_models.forEach(function (m) {
          if (!('renderers' in m && 'below' in m && 'left' in m)) return;
          var values = 0;
          m.renderers.forEach(function (r) { if (r.data_source) values += finite(r.data_source.data); });
          plots.push({title: m.title ? m.title.text : '', x: labels(m.below.concat(m.above)),
                      y: labels(m.left.concat(m.right)), values: values});
        });
      found.bokeh = !!window.Bokeh;
      found.plots = plots;
      var pre = document.createElement('pre');
      pre.id = 'probe';
      pre.textContent = JSON.stringify(found);
      document.body.appendChild(pre);
    } else setTimeout(check, 50);
  }
  window.addEventListener('load', function () { setTimeout(check, 50); });
})();
</script>"""


def _open_in_browser(path: Path, tmp_path: Path) -> dict:
    """What headless Chromium shows of a saved report (no name resolves: a fetch from the network would fail)."""
    browser = _browser()
    if browser is None:
        pytest.skip("chromium is not installed (scripts/system-deps.sh installs it)")
    head, tail = path.read_text(encoding="utf-8").rsplit("</body>", 1)
    probe = tmp_path / (path.stem + "-probe.html")
    probe.write_text(head + PROBE + "</body>" + tail, encoding="utf-8")
    run = subprocess.run(
        [browser, "--headless", "--no-sandbox", "--disable-gpu", "--enable-logging=stderr", "--v=0",
         f"--user-data-dir={tmp_path / 'chromium'}", "--host-resolver-rules=MAP * ~NOTFOUND",
         "--virtual-time-budget=30000", "--dump-dom", probe.as_uri()],
        capture_output=True, text=True, timeout=180)
    found = re.search(r'<pre id="probe">(.*?)</pre>', run.stdout, re.S)
    assert found, run.stderr[-2000:]
    seen = json.loads(html.unescape(found.group(1)))
    errors = [line for line in run.stderr.splitlines() if "CONSOLE" in line and "Uncaught" in line]
    assert errors == []
    assert seen["bokeh"] and seen["canvases"] > 0
    return seen


def _check_rendered(result, seen: dict):
    """Every section in order, every plot of the report in the browser's document, each titled, with both axes
    labelled and data to draw."""
    from bokeh.models import Plot

    from tessel.analysis.report import SECTIONS

    assert seen["headings"] == list(SECTIONS.values())
    titles = sorted(p.title.text for p in result.draw().select({"type": Plot}))
    assert sorted(p["title"] for p in seen["plots"]) == titles
    for plot in seen["plots"]:
        assert plot["title"] and plot["values"] > 0, plot
        assert plot["x"] and all(plot["x"]) and plot["y"] and all(plot["y"]), plot


def test_saved_report_is_one_offline_file_that_renders(tmp_path):
    result = FactorAnalysisResult(_step_results(), factor_name="Factor('close')", periods=[1, 5],
                                  start_date="2021-01-04", end_date="2021-06-28",
                                  options={"quantile": 3, "ascending": True}, timings={"ICAnalysis": 0.5})
    path = result.save(tmp_path / "sub" / "report.html")
    assert path == tmp_path / "sub" / "report.html" and list(path.parent.iterdir()) == [path]
    text = path.read_text(encoding="utf-8")
    parser = _ExternalRefs()
    parser.feed(text)
    assert parser.refs == []
    assert "<title>tessel: Factor(&#39;close&#39;)</title>" in text
    assert "Noto Sans CJK SC" in text  # the CJK font stack of the page and the charts

    seen = _open_in_browser(path, tmp_path)
    _check_rendered(result, seen)
    titles = {p["title"] for p in seen["plots"]}
    # one chart per period where the chart is per period, one chart with a line per period otherwise
    for name in ("IC 时间序列 (IC by date)", "IC 分布 (IC histogram)", "行业 IC (industry IC)",
                 "分组累计收益 (cumulative return by group)", "首尾组换手率 (top and bottom turnover)"):
        assert {f"{name} {p}" for p in P} <= titles
    assert {"累计 IC (cumulative IC)", "IC 正态 QQ 图 (IC normal QQ)", "月度 IC 均值 (monthly mean IC)",
            "IC 衰减 (IC decay)", "各组平均收益 (mean return by group)",
            "因子秩自相关 (factor rank autocorrelation)"} <= titles
    # coverage is the one section this result has no data for: it says so
    assert [n for n in seen["notes"] if "coverage" in n]


def _without_ids(node, ids):
    """A document JSON with each model id replaced by the order in which it first appears."""
    if isinstance(node, dict):
        return {k: (ids.setdefault(v, len(ids)) if k == "id" else _without_ids(v, ids)) for k, v in node.items()}
    if isinstance(node, list):
        return [_without_ids(v, ids) for v in node]
    return node


def _models(doc: dict) -> dict:
    """Every model of a document JSON by id: its type and attributes, the models inside as references."""
    found = {}

    def visit(node):
        if isinstance(node, dict):
            if node.get("type") == "object":
                found[node["id"]] = (node["name"], {k: visit(v) for k, v in node.get("attributes", {}).items()})
                return {"id": node["id"]}
            return {k: visit(v) for k, v in node.items()}
        if isinstance(node, list):
            return [visit(v) for v in node]
        return node

    for root in doc["roots"]:
        visit(root)
    return found


def _assert_same_models(ours: dict, theirs: dict, document) -> None:
    """The same models with the same ids, attributes and data; an attribute only ours writes holds bokeh's
    default (bokeh leaves out a value read back from a document that equals the default)."""
    from bokeh.core.serialization import Serializer

    mine, bokehs = _models(ours), _models(theirs)
    assert mine.keys() == bokehs.keys()
    made = {m.id: m for m in document.models}
    for key, (name, attributes) in mine.items():
        assert name == bokehs[key][0]
        assert set(bokehs[key][1]) <= set(attributes), key
        for attribute, value in attributes.items():
            if attribute in bokehs[key][1]:
                assert value == bokehs[key][1][attribute], (key, attribute)
            else:
                model = made[key]
                default = model.lookup(attribute).class_default(type(model))
                assert json.loads(json.dumps(Serializer(deferred=False).encode(default))) == value, (key, attribute)


def _bokeh_document(layout):
    from bokeh.document import Document

    document = Document()
    document.add_root(layout)
    return document


@pytest.mark.parametrize("keep", [("ic", "quantile", "factor_return"), ("quantile",)])
def test_the_page_holds_the_document_bokeh_would_write(keep):
    """The page's document is written from the report's models without bokeh: it must be the document bokeh
    writes for the same charts made as bokeh objects, and pass bokeh's checks."""
    from bokeh.core.validation import check_integrity

    from tessel.analysis._figures import document_json, to_bokeh
    from tessel.analysis.report import _Report

    steps = {k: v for k, v in _step_results().items() if k in keep}
    layout = _Report(FactorAnalysisResult(steps, timings={"ICAnalysis": 0.5})).layout()
    ours, written = document_json(layout)
    document = _bokeh_document(to_bokeh(layout)[0])
    theirs = json.loads(json.dumps(document.to_json(deferred=False)))  # as the page holds it
    assert set(ours) == set(theirs) and ours["version"] == theirs["version"] and ours["title"] == theirs["title"]
    _assert_same_models(ours, theirs, document)
    assert _without_ids(ours["config"], {}) == _without_ids(theirs["config"], {})
    assert {m.id for m in written} == {m.id for m in document.models}
    # the page skips bokeh's document checks: the report must pass them
    issues = check_integrity(document.models)
    assert issues.error == []


def test_the_page_is_the_one_bokeh_writes():
    """The page written without bokeh against bokeh's page of the same charts: the same text once the random
    element ids are set aside, and the same document."""
    from tessel.analysis._figures import to_bokeh
    from tessel.analysis.report import _page, _Report

    layout = _Report(FactorAnalysisResult(_step_results(n_dates=40), factor_name="Factor('close') <\"x\">")).layout()
    made = to_bokeh(layout)[0]
    pages = [_page(layout, "tessel: Factor('close') <\"x\">"), _page(made, "tessel: Factor('close') <\"x\">")]
    ids = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
    documents = [re.search(r'<script type="application/json" id="[^"]+">\s*(.*?)\s*</script>', p, re.S).group(1)
                 for p in pages]
    assert [ids.sub("ID", p.replace(d, "")) for p, d in zip(pages, documents)] == [
        ids.sub("ID", pages[1].replace(documents[1], ""))] * 2
    ours, theirs = (next(iter(json.loads(html.unescape(d)).values())) for d in documents)
    _assert_same_models(ours, theirs, _bokeh_document(made))


def test_charts_made_into_bokeh_objects_one_by_one_share_what_they_share():
    # The screen report lays out bokeh objects of charts made one at a time over one date source.
    from bokeh.layouts import column

    from tessel.analysis import _figures as f

    source = f.TimeSource()
    dates = pd.bdate_range("2021-01-04", periods=30)
    lines = [dict(column=source.add(f"c{i}", pd.Series(np.arange(30.0) * i, index=dates)), label=f"c{i}",
                  color="#1f77b4") for i in range(2)]
    source.finish()
    first, second = (f.time_lines(f"chart {i}", source, lines[i:i + 1], "value") for i in range(2))
    assert first.renderers[0].data_source is second.renderers[0].data_source
    assert first.below[0].ticker is second.below[0].ticker
    _bokeh_document(column(first, second))  # one bokeh object per model: the document takes both


def test_saving_a_report_does_not_load_bokeh_models():
    # `tessel analyze` writes its report without loading bokeh's model classes (a third of a second of CPU).
    code = ("import pickle, sys; from tessel.analysis.report import FactorAnalysisResult; "
            "result = pickle.load(sys.stdin.buffer); result.save(sys.argv[1]); "
            "print(sorted(m for m in ('bokeh.models', 'bokeh.plotting', 'bokeh.document') if m in sys.modules))")
    import pickle
    import sys
    import tempfile

    result = FactorAnalysisResult(_step_results(n_dates=40))
    with tempfile.TemporaryDirectory() as tmp:
        run = subprocess.run([sys.executable, "-c", code, str(Path(tmp) / "r.html")], input=pickle.dumps(result),
                             capture_output=True, check=True)
    assert run.stdout.decode().strip() == "[]"


@pytest.mark.parametrize("what", ["bokeh objects, bokeh's internals moved", "report models, bokeh's scripts moved"])
def test_the_page_falls_back_to_bokehs_writer(monkeypatch, what):
    from tessel.analysis import report

    def moved(layout):
        raise AttributeError("'Model' object has no attribute '_unstable_default_values'")

    monkeypatch.setattr(report, "_document_json", moved)
    monkeypatch.setattr(report, "_SCRIPTS", ("no-such-bokeh.min.js",))
    result = FactorAnalysisResult(_step_results(n_dates=30))
    layout = result.draw() if what.startswith("bokeh") else report._Report(result).layout()
    text = report._page(layout, "tessel: x")
    assert "Bokeh.embed.embed_items" in text and "<style>" in text.split("</head>")[0]
    assert "/* BEGIN bokeh.min.js */" in text and "no-such" not in text


@pytest.mark.parametrize("opens", [True, False])
def test_show_outside_a_notebook_opens_the_saved_report(monkeypatch, capsys, opens):
    import webbrowser

    opened = []
    monkeypatch.setattr(webbrowser, "open", lambda uri: opened.append(uri) or opens)
    FactorAnalysisResult(_step_results(n_dates=30)).show(notebook=True)  # no kernel here: falls back
    assert len(opened) == 1 and opened[0].startswith("file://") and opened[0].endswith(".html")
    path = Path(opened[0][len("file://"):])
    assert path.stat().st_size > 0
    assert ("no web browser available" in capsys.readouterr().out) is not opens
    path.unlink()


@pytest.mark.parametrize("options, decay_unit", [
    (dict(frequency="W", period=[1, 4]), "week"),
    # an index the store does not hold: the report has no benchmark line, no alpha / beta, and says why
    (dict(frequency="M", period=[1, 2], quantile=3, benchmark="000905.XSHG"), "month"),
])
def test_store_reports_render_for_each_frequency(demo_store, tmp_path, options, decay_unit):
    from tessel import REF, Factor
    from tessel.notebook import factor_analysis

    options = dict(options)
    period = options.pop("period")
    factor = -(Factor("close") / REF(Factor("close"), 20) - 1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the missing benchmark's warning; its note is checked below
        result = factor_analysis(factor, period, start_date="2017-03-01", end_date="2018-08-31",
                                 neutralization="industry", ascending=False, **options)
    seen = _open_in_browser(result.save(tmp_path / "report.html"), tmp_path)
    _check_rendered(result, seen)
    decay = [p for p in seen["plots"] if p["title"] == "IC 衰减 (IC decay)"]
    assert len(decay) == 1 and decay_unit in decay[0]["x"][0]
    if "benchmark" in options:
        assert [n for n in seen["notes"] if n.startswith("没有基准 (no benchmark)")]
        assert not any("000905" in p["title"] for p in seen["plots"])
    else:
        assert not [n for n in seen["notes"] if "benchmark" in n]


@pytest.mark.parametrize("name, value, shown", [
    ("IC mean", 0.025612, "0.0256"),
    ("t-stat", 7.8712, "7.87"),
    ("IC skew", -0.0004, "0.00"),  # rounds to zero: no "-0.00"
    ("p-value", 0.0002, "<0.001"),
    ("p-value", 0.0312, "0.031"),
    ("IC > 0", 0.58471, "58.47%"),
    ("share of dates p < 0.05", 0.0562, "5.62%"),
    ("top turnover per rebalance", 0.2174, "21.74%"),
    ("factor return sharpe ratio", 2.2149, "2.21"),  # a ratio, though its name holds "return"
    ("factor return max drawdown", -0.1088, "-10.88%"),
    ("mean spread per trading day (bps)", 0.00218, "21.8"),
    ("dates", 1139.0, "1,139"),
    ("count", 20157.0, "20,157"),
    ("IC mean", np.nan, "-"),
])
def test_figures_are_formatted_as_analysts_read_them(name, value, shown):
    from tessel.analysis.report import format_table

    by_column = format_table(pd.DataFrame({name: [value]}, index=["P_1"]))
    by_row = format_table(pd.DataFrame({"P_1": [value]}, index=[name]), by="index")
    assert by_column.iloc[0, 0] == by_row.iloc[0, 0] == shown


def test_text_table_aligns_every_column_right():
    from tessel.analysis.report import format_table, text_table

    table = pd.DataFrame({"IC mean": [0.0256, -0.1], "IC > 0": [0.5847, 1.0]}, index=["P_1", "P_20"])
    lines = text_table(format_table(table), "period").splitlines()
    assert lines == ["period  IC mean   IC > 0",
                     "P_1      0.0256   58.47%",
                     "P_20    -0.1000  100.00%"]
    # the old name of the share of dates is shown as what it is
    assert list(format_table(pd.DataFrame({"p < 0.05": [0.1]})).columns) == ["share of dates p < 0.05"]
