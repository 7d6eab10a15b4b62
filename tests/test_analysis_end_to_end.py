"""The whole path on the demo market: expression -> notebook entry -> engine steps -> result, report, CLI."""

from __future__ import annotations

from contextlib import nullcontext

import pandas as pd
import pytest

from tessel import REF, Factor
from tessel.notebook import factor_analysis

WINDOW = dict(start_date="2017-03-01", end_date="2018-10-31")
FIGURES = {"ic_series", "ic_cumulative", "ic_histogram", "ic_qq", "ic_monthly", "ic_decay", "industry_ic",
           "mean_quantile_returns", "quantile_returns", "spread", "top_minus_bottom", "factor_return", "turnover",
           "turnover_series", "rank_autocorrelation", "coverage"}


def _reversal():
    # The demo market plants a short-term reversal: past losers outperform.
    return -(Factor("close") / REF(Factor("close"), 20) - 1)


def test_demo_factor_shows_the_planted_ic(demo_store, tmp_path):
    result = factor_analysis(_reversal(), [1, 5], neutralization="industry", ascending=False, **WINDOW)
    summary = result.summary()
    assert list(summary.index) == ["P_1", "P_5"]
    assert summary.loc["P_1", "IC mean"] > 0.01 and summary.loc["P_1", "t-stat"] > 2
    assert summary.loc["P_1", "top-bottom annual return"] > 0 and summary.loc["P_1", "factor return annual return"] > 0
    assert summary.notna().all().all()
    assert set(result.figures()) == FIGURES
    ic = result.ic_analysis.ic
    assert ic.index[0] == pd.Timestamp("2017-03-01") and ic.index[-1] == pd.Timestamp("2018-10-31")
    assert {"masks", "returns", "Winzorization", "Normalization", "Neutralization", "ICAnalysis",
            "QuantileReturnAnalysis", "FactorReturnAnalysis"} <= set(result.timings)
    assert result.factor_name.startswith("(-(")
    path = result.save(tmp_path / "report.html")
    assert path.stat().st_size > 100_000


@pytest.mark.parametrize("options", [
    dict(frequency="W", period=2),
    dict(frequency="M", period=1, quantile=3),
    dict(neutralization=("industry_style", ["size", "beta"])),
    dict(universe="000300.XSHG", include_st=False, include_new=False, shift=2),
    dict(winzorization="none", normalization=False, rank_ic=False, benchmark="000001.XSHE"),
])
def test_option_combinations_run(demo_store, options):
    options = dict(options)
    period = options.pop("period", 1)
    with pytest.warns(UserWarning) if options.get("benchmark") == "000001.XSHE" else nullcontext():
        result = factor_analysis(_reversal(), period, ascending=False, **WINDOW, **options)
    summary = result.summary()
    assert list(summary.index) == [f"P_{period}"]
    ic_dates = int(result.ic_analysis.ic.iloc[:, 0].notna().sum())
    if ic_dates >= 20:
        assert summary["IC mean"].notna().all()
    else:  # the monthly window: too few dates for a figure, and the note says so
        assert summary["IC mean"].isna().all()
        assert f"IC P_{period}: only {ic_dates} dates (fewer than 20)" in " ".join(summary.attrs["notes"])
    frequency = options.get("frequency", "D")
    dates = result.ic_analysis.ic.index
    if frequency != "D":
        # One row per week or month: the last trading date of each.
        code = "W" if frequency == "W" else "M"
        assert dates.to_period(code).is_unique and len(dates) < 100
    q = result.quantile_analysis
    assert list(dict.fromkeys(q.quantile_returns.index.get_level_values("tag"))) == [
        f"q{i}" for i in range(1, options.get("quantile", 5) + 1)]


def test_cli_demo_and_analyze(demo_store, tmp_path, capsys):
    from tessel.cli import main

    assert main(["demo", "--store", str(demo_store), "--out", str(tmp_path / "demo.html")]) == 0
    out = capsys.readouterr().out
    assert "IC mean" in out and "report written to" in out and (tmp_path / "demo.html").exists()
    argv = ["analyze", "--factor", "RANK(Factor('close') / REF(Factor('close'), 20))", "--start", "2017-06-01",
            "--end", "2017-12-29", "--period", "1,5", "--neutralization", "style", "--styles", "size",
            "--out", str(tmp_path / "a.html")]
    assert main(argv) == 0
    out = capsys.readouterr().out
    assert "P_5" in out and "time: expression" in out and (tmp_path / "a.html").exists()


def test_derived_daily_returns_are_in_date_order(demo_store):
    import vantix

    from tessel.analysis.evalcore import FactorAnalysisEngine

    ids = vantix.all_instruments("CS")["order_book_id"].tolist()
    dates = vantix.get_trading_dates("2017-03-01", "2017-06-30")
    returns = FactorAnalysisEngine._daily_returns(pd.DataFrame(1.0, index=dates, columns=ids), 5)
    assert returns.index.is_monotonic_increasing and returns.index.is_unique
    assert returns.index[0] == dates[0]
