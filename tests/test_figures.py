"""Every headline figure has one value wherever it is shown: step summaries, the one-call summary, the report
and the command line; the direction and the groups are stated with them."""

from __future__ import annotations

import math
import re

import pytest

from tessel import REF, Factor
from tessel.analysis.report import SUMMARY_COLUMNS, format_table
from tessel.notebook import factor_analysis

EXPRESSION = "-(Factor('close') / REF(Factor('close'), 20) - 1)"
OPTIONS = dict(start_date="2017-03-01", end_date="2018-06-29", universe="000300.XSHG", neutralization="industry",
               ascending=False)


@pytest.fixture(scope="module")
def analysed(demo_store):
    factor = -(Factor("close") / REF(Factor("close"), 20) - 1)
    return factor_analysis(factor, [1, 5, 20], **OPTIONS)


def _cli_table(text: str, periods: list[str]) -> dict:
    """{figure: [shown values per period]} from the table the command line prints (figures as rows, columns
    apart by two spaces or more)."""
    rows = {}
    for line in text.splitlines():
        cells = re.split(r"\s{2,}", line.strip())
        if len(cells) == len(periods) + 1:
            rows[cells[0]] = cells[1:]
    return rows


def _shown_value(text: str) -> tuple[float, float]:
    """A shown figure as (value, half of its last digit): "12.34%" is 0.1234 +/- 0.00005."""
    if text == "<0.001":
        return 0.0005, 0.0005
    if text == "-":
        return math.nan, 0.0
    number = text.rstrip("%").replace(",", "")
    half = 0.5 * 10.0 ** -len(number.partition(".")[2])
    return (float(number) / 100, half / 100) if text.endswith("%") else (float(number), half)


def test_each_figure_has_one_value_everywhere(analysed, demo_store, tmp_path, capsys):
    from tessel.cli import main

    summary = analysed.summary()
    periods = list(summary.index)
    q = analysed.quantile_analysis.summary()
    fr = analysed.factor_return_analysis.summary()
    ic = analysed.ic_analysis.summary()
    step_value = {
        "top-bottom annual return": q.loc[("annual return", "top minus bottom")],
        "top-bottom sharpe ratio": q.loc[("sharpe ratio", "top minus bottom")],
        "factor return annual return": fr.loc["annual return"],
        "factor return sharpe ratio": fr.loc["sharpe ratio"],
        "factor return max drawdown": fr.loc["max drawdown"],
        "top turnover per rebalance": q.loc[("turnover per rebalance", "q1")],
        "bottom turnover per rebalance": q.loc[("turnover per rebalance", "q5")],
        **{name: ic.loc[name] for name in ic.index if name != "dates"},
    }
    assert set(step_value) == set(SUMMARY_COLUMNS)
    for name, values in step_value.items():
        assert summary[name].tolist() == values.reindex(periods).tolist(), name
    assert summary.notna().all().all()

    argv = ["analyze", "--factor", EXPRESSION, "--start", OPTIONS["start_date"], "--end", OPTIONS["end_date"],
            "--period", "1,5,20", "--universe", OPTIONS["universe"], "--neutralization", "industry",
            "--descending", "--store", str(demo_store), "--out", str(tmp_path / "r.html")]
    assert main(argv) == 0
    out = capsys.readouterr().out
    printed = _cli_table(out, periods)
    formatted = format_table(summary.T, by="index")
    for name in SUMMARY_COLUMNS:
        assert printed[name] == formatted.loc[name].tolist(), name
        for value, text in zip(summary[name], printed[name]):
            shown, half = _shown_value(text)
            assert shown == pytest.approx(value, abs=half * 1.0001), name
    assert analysed.direction in out
    assert "note: top = q1, bottom = q5; top minus bottom = q1 - q5" in out

    html = analysed.to_html()
    assert analysed.direction in html
    for name in ("IC mean", "top turnover per rebalance", "factor return sharpe ratio"):
        for text in formatted.loc[name]:
            assert f"&lt;td&gt;{text}&lt;/td&gt;" in html, name  # the table as the page embeds it


def test_direction_is_stated_for_the_default(demo_store):
    factor = Factor("close") / REF(Factor("close"), 20) - 1
    result = factor_analysis(factor, 5, start_date="2017-03-01", end_date="2017-09-29")
    assert result.summary().attrs["notes"][0] == (
        "direction: ascending=True (smaller values rank first, q1 holds the smallest values; "
        "IC on the reversed factor)")


def test_ignored_periods_are_absent_everywhere(demo_store):
    with pytest.warns(UserWarning, match=re.escape("Invalid periods found: [5, 20], will ignore.")):
        result = factor_analysis(Factor("close"), [1, 5, 20], start_date="2017-03-01", end_date="2017-03-06")
    assert list(result.ic_analysis.ic.columns) == ["P_1"]
    assert list(result.quantile_analysis.quantile_returns.columns) == ["P_1"]
    assert list(result.factor_return_analysis.factor_returns.columns) == ["P_1"]
    summary = result.summary()
    assert list(summary.index) == ["P_1"]
    # Four dates: no figure is trusted, and the notes say why; the counts of instruments stay counts.
    figures = summary.loc["P_1"].drop(["instruments min", "instruments median", "instruments max"])
    assert all(math.isnan(v) for v in figures)
    notes = " ".join(summary.attrs["notes"])
    assert "periods [5, 20] ignored" in notes and "only 4 dates (fewer than 20)" in notes


def test_coverage_adds_up_on_the_demo_store(demo_store, capsys):
    from tessel.analysis.coverage import loss_lines
    from tessel.cli import print_summary

    factor = -(Factor("close") / REF(Factor("close"), 20) - 1)
    result = factor_analysis(factor, [1, 5], start_date="2017-03-01", end_date="2018-06-29", include_st=False,
                             include_new=False, neutralization="industry", universe="000300.XSHG")
    table, per_date = result.coverage, result.coverage_by_date
    preprocessing = ["input factor", "after masks: universe 000300.XSHG", "after masks: ST",
                     "after masks: new listings", "after winsorization", "after normalization",
                     "after neutralization"]
    analysis = ["with forward returns (P_1)", "used by IC (P_1)", "with forward returns (P_5)", "used by IC (P_5)",
                "used by groups"]
    assert list(table.index) == preprocessing + analysis
    assert (table["cells in"] == table["cells"] + table["dropped"]).all()
    assert (table["dropped"] >= 0).all()
    # The preprocessing stages form a chain; the analysers each start from its end.
    chain = table.loc[preprocessing]
    assert (chain["cells in"].iloc[1:].to_numpy() == chain["cells"].iloc[:-1].to_numpy()).all()
    final = chain["cells"].iloc[-1]
    for period in ("P_1", "P_5"):
        assert table.loc[f"with forward returns ({period})", "cells in"] == final
        assert table.loc[f"used by IC ({period})", "cells in"] == table.loc[f"with forward returns ({period})",
                                                                             "cells"]
    assert table.loc["used by groups", "cells in"] == final
    # Each stage's cells are its per-date counts, and the analysers' own tables agree.
    for stage in preprocessing + ["used by IC (P_1)", "used by IC (P_5)", "used by groups"]:
        assert per_date[stage].sum() == table.loc[stage, "cells"], stage
    assert table.loc["used by groups", "cells"] == result.quantile_analysis.quantile_detail.notna().sum().sum()
    assert table.loc["with forward returns (P_5)", "cells"] == result.ic_analysis.ic_pairs["P_5"].sum()
    assert table.loc["after masks: ST", "dropped"] > 0 and table.loc["after winsorization", "clipped"] > 0
    # The summary's instruments per date are those the IC used.
    summary = result.summary()
    used = per_date["used by IC (P_5)"]
    assert summary.loc["P_5", ["instruments min", "instruments median", "instruments max"]].tolist() == [
        used.min(), used.median(), used.max()]
    # The command line prints one line per stage that dropped or clipped anything.
    print_summary(result)
    out = capsys.readouterr().out
    printed = [line for line in out.splitlines() if line.startswith("coverage: ")]
    lossy = table[(table["dropped"] > 0) | (table["clipped"] > 0)]
    assert printed == [f"coverage: {line}" for line in loss_lines(table)] and len(printed) == len(lossy)
    assert "coverage: after masks: ST: dropped" in out
    # The report's header line and notes come with the table.
    assert table.attrs["notes"] == loss_lines(table)
    assert table.attrs["line"].startswith(f"{final:,} of {table['cells'].iloc[0]:,} factor cells left")


@pytest.mark.parametrize("frequency, ppy", [("W", 52), ("M", 12)])
def test_weekly_and_monthly_annualise_on_their_periods(demo_store, frequency, ppy):
    factor = -(Factor("close") / REF(Factor("close"), 20) - 1)
    result = factor_analysis(factor, 1, start_date="2017-02-06", end_date="2018-10-31", frequency=frequency)
    cumulative = result.factor_return_analysis.factor_returns["P_1"]
    n = len(cumulative)
    assert n >= 20
    summary = result.summary()
    expected = (1 + cumulative.iloc[-1]) ** (ppy / n) - 1
    assert summary.loc["P_1", "factor return annual return"] == pytest.approx(expected, rel=1e-12)
