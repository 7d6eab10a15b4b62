"""FactorAnalysisResult: summary figures from hand-made step tables, and the saved report in a real browser."""

from __future__ import annotations

import json
import re
import shutil
import subprocess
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
    return {
        "ic": ICAnalysisResult(ic=ic, ic_p_value=pvalue, ic_decay=decay, ic_industry_distribute=industry, name="ic"),
        "quantile": QuantileReturnAnalysisResult(quantile_returns=cumulative, quantile_turnover=turnover,
                                                 top_minus_bottom_returns=top_minus_bottom,
                                                 quantile_rebalance_turnover=rebalance_turnover,
                                                 benchmark_return=benchmark, name="quantile"),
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


ALL_FIGURES = {"ic_cumulative", "ic_histogram", "ic_decay", "industry_ic", "quantile_returns", "top_minus_bottom",
               "turnover", "factor_return"}


@pytest.mark.parametrize("keep, figures, filled", [
    (("ic", "quantile", "factor_return"), ALL_FIGURES, 16),
    (("ic",), {"ic_cumulative", "ic_histogram", "ic_decay", "industry_ic"}, 9),
    (("quantile",), {"quantile_returns", "top_minus_bottom", "turnover"}, 4),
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


# Appended to a copy of the report: waits until BokehJS has drawn, then writes what it sees into the DOM,
# walking the shadow roots in which bokeh renders its canvases.
PROBE = """<script>
(function () {
  function canvases(root) {
    var n = 0;
    root.querySelectorAll('*').forEach(function (el) {
      if (el.tagName === 'CANVAS') n++;
      if (el.shadowRoot) n += canvases(el.shadowRoot);
    });
    return n;
  }
  var tries = 0;
  function check() {
    tries++;
    var n = canvases(document);
    if ((n > 0 && tries > 20) || tries > 300) {
      var titles = [];
      if (window.Bokeh && Bokeh.documents.length)
        Bokeh.documents[0].all_models.forEach(function (m) {
          if (m.constructor.__name__ === 'Title' && m.text) titles.push(m.text);
        });
      var pre = document.createElement('pre');
      pre.id = 'probe';
      pre.textContent = JSON.stringify({bokeh: !!window.Bokeh, canvases: n, titles: titles});
      document.body.appendChild(pre);
    } else setTimeout(check, 50);
  }
  window.addEventListener('load', function () { setTimeout(check, 50); });
})();
</script>"""


def test_saved_report_is_one_offline_file_that_renders(tmp_path):
    result = FactorAnalysisResult(_step_results(), factor_name="Factor('close')", periods=[1, 5],
                                  start_date="2021-01-04", end_date="2021-06-28", options={"quantile": 3})
    path = result.save(tmp_path / "sub" / "report.html")
    assert path == tmp_path / "sub" / "report.html" and list(path.parent.iterdir()) == [path]
    text = path.read_text(encoding="utf-8")
    parser = _ExternalRefs()
    parser.feed(text)
    assert parser.refs == []
    assert "<title>tessel: Factor(&#39;close&#39;)</title>" in text

    browser = _browser()
    if browser is None:
        pytest.skip("chromium is not installed (scripts/system-deps.sh installs it)")
    head, tail = text.rsplit("</body>", 1)
    probe = tmp_path / "probe.html"
    probe.write_text(head + PROBE + "</body>" + tail, encoding="utf-8")
    # No name resolves: anything the page tried to fetch from the network would fail.
    run = subprocess.run(
        [browser, "--headless", "--no-sandbox", "--disable-gpu", "--enable-logging=stderr", "--v=0",
         "--host-resolver-rules=MAP * ~NOTFOUND", "--virtual-time-budget=30000", "--dump-dom", probe.as_uri()],
        capture_output=True, text=True, timeout=120)
    found = re.search(r'<pre id="probe">(.*?)</pre>', run.stdout)
    assert found, run.stderr[-2000:]
    seen = json.loads(found.group(1).replace("&quot;", '"'))
    errors = [line for line in run.stderr.splitlines() if "CONSOLE" in line and "Uncaught" in line]
    assert errors == []
    assert seen["bokeh"] and seen["canvases"] > 0
    expected = {"累计 IC (cumulative IC)", "IC 衰减 (IC decay)", "首尾组合累计收益 (top minus bottom)",
                "分组平均换手率 (turnover)", "因子收益 (factor return)"}
    expected |= {f"{name} {p}" for p in P for name in
                 ("IC 分布 (IC histogram)", "行业 IC (industry IC)", "分组累计收益 (cumulative quantile returns)")}
    assert set(seen["titles"]) == expected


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
