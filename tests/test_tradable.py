"""Tradable quantile portfolios: no buying at limit-up or while suspended, no selling at limit-down or while
suspended; the kernel against a plain loop, and the analyser on a hand-built store."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

import vantix
from tessel import _core
from tessel.analysis.evalcore import QuantileReturnAnalysis
from vantix.importer import import_files


def _held_by_loop(codes, flags, q, period):
    """The rule cell by cell: row s trades at the close of row s - 1 from what row s - period held."""
    T, N = codes.shape
    p = min(period, max(T, 1))
    held = np.full((T, N), -1, dtype=np.int32)
    entries, exits = np.zeros((q, T)), np.zeros((q, T))
    for s in range(1, T):
        for j in range(N):
            prev = held[s - p, j] if s - p >= 1 else -1
            want = codes[s, j]
            got = want
            if want != prev:
                if prev >= 0 and flags[s - 1, j] & 2:
                    got = prev
                    exits[prev, s] += 1
                elif want >= 0 and flags[s - 1, j] & 1:
                    got = -1
                    entries[want, s] += 1
            held[s, j] = got
    return held, entries, exits


@pytest.mark.parametrize("period", [1, 2, 3, 40])
@pytest.mark.parametrize("seed", [0, 1])
def test_held_codes_match_the_rule_cell_by_cell(period, seed):
    rng = np.random.default_rng(seed)
    T, N, q = 30, 17, 3
    factor = rng.normal(size=(T, N))
    factor[rng.random((T, N)) < 0.15] = np.nan
    codes = _core.quantile_group_codes(factor, q, True)
    flags = rng.choice(np.array([0, 0, 0, 1, 2, 3], dtype=np.uint8), size=(T, N))
    got = _core.tradable_group_codes(codes, flags, q, period)
    for a, b in zip(got, _held_by_loop(codes, flags, q, period)):
        np.testing.assert_array_equal(a, b)
    # No flag: the holdings are the groups as formed.
    held, entries, exits = _core.tradable_group_codes(codes, np.zeros_like(flags), q, period)
    np.testing.assert_array_equal(held, codes)
    assert not entries.any() and not exits.any()


def test_bad_arguments_are_refused():
    codes = np.zeros((3, 2), dtype=np.int32)
    with pytest.raises(ValueError, match="same shape"):
        _core.tradable_group_codes(codes, np.zeros((3, 3), dtype=np.uint8), 2, 1)
    with pytest.raises(ValueError, match="holding period"):
        _core.tradable_group_codes(codes, np.zeros((3, 2), dtype=np.uint8), 2, 0)
    with pytest.raises(ValueError, match="q must be"):
        _core.tradable_group_codes(codes, np.zeros((3, 2), dtype=np.uint8), 0, 1)


DATES = pd.bdate_range("2021-03-01", periods=8)
IDS = ["600001.XSHG", "600002.XSHG", "600003.XSHG", "600004.XSHG"]  # A, B, C, D
A, B, C, D = IDS

# Closes of each scenario (10.0 unless given): C at limit-up on the third date; B at limit-down on it; B
# suspended on the third and fourth dates (no bar).
SCENARIOS = {
    "limit-up": {(C, 2): 11.0, (C, 3): 12.0, (C, 4): 12.0, (C, 5): 12.0, (C, 6): 12.0, (C, 7): 12.0},
    "limit-down": {(B, 2): 9.0, (B, 3): 9.5, (B, 4): 9.5, (B, 5): 9.5, (B, 6): 9.5, (B, 7): 9.5},
    "suspended": {(B, 2): None, (B, 3): None, (B, 4): 10.5, (B, 5): 10.5, (B, 6): 10.5, (B, 7): 10.5},
}
# The top group (q2 of two, ascending) on rows 3 and 4: the factor moves B down and C up from its third row.
# row -> (members held, entries blocked, exits blocked) in q2.
EXPECTED = {
    "limit-up": {3: ({A}, 1, 0), 4: ({A, C}, 0, 0)},
    "limit-down": {3: ({A, B, C}, 0, 1), 4: ({A, C}, 0, 0)},
    "suspended": {3: ({A, B, C}, 0, 1), 4: ({A, B, C}, 0, 1), 5: ({A, C}, 0, 0)},
}


@pytest.fixture(scope="module", params=list(SCENARIOS))
def scenario(request, tmp_path_factory, demo_store):
    name = request.param
    d = tmp_path_factory.mktemp(name.replace(" ", "_"))
    pd.DataFrame({"date": DATES.strftime("%Y-%m-%d")}).to_csv(d / "calendar.csv", index=False)
    pd.DataFrame({"order_book_id": IDS, "type": "CS", "listed_date": "2010-01-04"}).to_csv(
        d / "instruments.csv", index=False)
    close = pd.DataFrame(10.0, index=DATES, columns=IDS)
    for (oid, row), value in SCENARIOS[name].items():
        close.iloc[row, IDS.index(oid)] = np.nan if value is None else value
    rows = close.stack().rename("close").reset_index().rename(columns={"level_0": "date", "level_1": "order_book_id"})
    rows = rows.dropna(subset=["close"])  # a suspension: no bar
    rows["date"] = rows["date"].dt.strftime("%Y-%m-%d")
    for field in ("open", "high", "low"):
        rows[field] = rows["close"]
    rows["volume"] = rows["total_turnover"] = 1.0
    rows.to_csv(d / "bars.csv", index=False)
    path = tmp_path_factory.mktemp("store") / f"{name}.duckdb"
    import_files(d, path)
    factor = pd.DataFrame([[4.0, 3.0, 2.0, 1.0]] * 2 + [[4.0, 2.0, 3.0, 1.0]] * 6, index=DATES, columns=IDS)
    returns = close.pct_change(fill_method=None)
    vantix.init(path)
    try:
        tradable = QuantileReturnAnalysis(quantile=2, tradable=True).analysis(factor, returns, [1], ascending=True)
    finally:
        vantix.init(demo_store)
    naive = QuantileReturnAnalysis(quantile=2).analysis(factor, returns, [1], ascending=True)
    return name, returns, tradable, naive


def _daily(result, tag):
    growth = result.quantile_returns["P_1"].xs(tag, level="tag") + 1.0
    return growth / growth.shift(1).fillna(1.0) - 1.0


def test_blocked_trades_are_held_or_left_out_until_the_next_rebalance(scenario):
    name, returns, tradable, naive = scenario
    entries = tradable.quantile_blocked_entries["P_1"].xs("q2", level="tag")
    exits = tradable.quantile_blocked_exits["P_1"].xs("q2", level="tag")
    top = _daily(tradable, "q2")
    for row, (members, blocked_in, blocked_out) in EXPECTED[name].items():
        assert (entries.iloc[row], exits.iloc[row]) == (blocked_in, blocked_out), row
        # The group's return is that of what it actually held.
        expected = np.nanmean(returns.iloc[row][sorted(members)].to_numpy())
        assert top.iloc[row] == pytest.approx(expected, abs=1e-12), row
    # Nothing is blocked outside the listed rows; the rest of the run trades as the naive one.
    assert entries.drop(entries.index[list(EXPECTED[name])]).eq(0).all()
    assert exits.drop(exits.index[list(EXPECTED[name])]).eq(0).all()
    assert tradable.quantile_blocked_entries["P_1"].xs("q1", level="tag").sum() == 0


def test_naive_figures_are_the_untouched_run(scenario):
    name, returns, tradable, naive = scenario
    pd.testing.assert_frame_equal(tradable.naive_top_minus_bottom_returns, naive.top_minus_bottom_returns)
    assert naive.quantile_blocked_entries is None and naive.naive_top_minus_bottom_returns is None
    if name != "suspended":  # the held stock's returns are missing while suspended: no change to see there
        assert not tradable.top_minus_bottom_returns.equals(naive.top_minus_bottom_returns)


def test_analyze_tradable_reports_both_curves(demo_store, tmp_path, capsys):
    from tessel.cli import main

    out = tmp_path / "r.html"
    argv = ["analyze", "--factor", "-PCT_CHANGE(Factor('close'), 20)", "--start", "2017-03-01",
            "--end", "2017-06-30", "--period", "1,5", "--benchmark", "none", "--tradable", "--out", str(out)]
    assert main(argv) == 0
    text = out.read_text()
    assert "tradable vs naive top minus bottom" in text and "blocked exits (count)" in text
