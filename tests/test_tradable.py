"""Tradable quantile portfolios: no buying at limit-up or while suspended, no selling at limit-down or while
suspended; the kernel against a plain loop, and the analyser on a hand-built store."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

import vantix
from tessel import _core
from tessel.analysis import _portfolio
from tessel.analysis.evalcore import FactorReturnAnalysis, QuantileReturnAnalysis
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


def _factor_returns_by_loop(factor, returns, flags, periods, ascending):
    """The factor-weighted portfolio the plain way (as the untouched analysis computes it), with the held
    weights of each schedule stepped rebalance by rebalance: a buy (weight up) refused on a no-buy flag, a sale
    (weight down) on a no-sell flag, of the row before the rebalance; the refused keep their weight."""
    T, N = factor.shape
    f = factor.shift(1)
    demean = f.sub(f.mean(axis=1), axis=0)
    target = demean.div(demean.abs().sum(axis=1), axis=0).to_numpy() * (-1.0 if ascending else 1.0)
    cum = returns.add(1).cumprod().reindex(factor.index, columns=factor.columns)
    table, buys, sells = {}, np.zeros((T, len(periods))), np.zeros((T, len(periods)))
    for k, p in enumerate(periods):
        per_schedule = []
        for lv in range(1, p + 1):
            held = np.full(N, np.nan)
            weights = np.full((T, N), np.nan)
            for s in range(lv, T, p):
                for j in range(N):
                    h = 0.0 if np.isnan(held[j]) else held[j]
                    want = h if np.isnan(target[s, j]) else target[s, j]
                    if want > h and flags[s - 1, j] & 1:
                        buys[s, k] += 1
                    elif want < h and flags[s - 1, j] & 2:
                        sells[s, k] += 1
                    elif not np.isnan(target[s, j]):
                        held[j] = target[s, j]
                weights[s] = held
            weight = pd.DataFrame(weights, index=factor.index, columns=factor.columns).ffill()
            base = cum.shift(1, fill_value=1)[lv::p].reindex(cum.index).ffill()
            wr = (weight * (cum / base - 1)).sum(axis=1)
            res = wr.add(1).ffill().pct_change(fill_method=None)
            res.iloc[lv::p] = wr.iloc[lv::p]
            per_schedule.append(res)
        table[_portfolio.period_column(p)] = pd.concat(per_schedule, axis=1).mean(axis=1)
    return pd.DataFrame(table).fillna(0).add(1).cumprod().sub(1), buys, sells


@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("seed", [0, 1])
def test_tradable_factor_weights_match_the_rule_step_by_step(seed, ascending):
    rng = np.random.default_rng(seed)
    T, N, periods = 26, 13, [1, 2, 3, 40]
    dates = pd.bdate_range("2020-01-01", periods=T)
    factor = pd.DataFrame(rng.normal(size=(T, N)), index=dates)
    factor[rng.random((T, N)) < 0.15] = np.nan
    returns = pd.DataFrame(rng.normal(0, 0.02, size=(T, N)), index=dates)
    returns[rng.random((T, N)) < 0.1] = np.nan
    flags = rng.choice(np.array([0, 0, 0, 1, 2, 3], dtype=np.uint8), size=(T, N))
    got = _portfolio.factor_return_tables(factor, returns, periods, ascending, flags)
    expected, buys, sells = _factor_returns_by_loop(factor, returns, flags, periods, ascending)
    np.testing.assert_allclose(got["factor_returns"].to_numpy(), expected.to_numpy(), rtol=1e-10, atol=1e-12)
    np.testing.assert_array_equal(got["factor_blocked_buys"].to_numpy(), buys)
    np.testing.assert_array_equal(got["factor_blocked_sells"].to_numpy(), sells)
    assert buys.sum() > 0 and sells.sum() > 0
    # The naive figures are the untouched kernel's, bit for bit; no flag set trades exactly as it does.
    naive = _portfolio.factor_return_tables(factor, returns, periods, ascending)["factor_returns"]
    pd.testing.assert_frame_equal(got["naive_factor_returns"], naive, check_exact=True)
    unblocked = _portfolio.factor_return_tables(factor, returns, periods, ascending, np.zeros_like(flags))
    pd.testing.assert_frame_equal(unblocked["factor_returns"], naive, check_exact=True)
    assert not unblocked["factor_blocked_buys"].to_numpy().any()


def test_bad_arguments_are_refused():
    codes = np.zeros((3, 2), dtype=np.int32)
    with pytest.raises(ValueError, match="same shape"):
        _core.tradable_group_codes(codes, np.zeros((3, 3), dtype=np.uint8), 2, 1)
    with pytest.raises(ValueError, match="holding period"):
        _core.tradable_group_codes(codes, np.zeros((3, 2), dtype=np.uint8), 2, 0)
    with pytest.raises(ValueError, match="q must be"):
        _core.tradable_group_codes(codes, np.zeros((3, 2), dtype=np.uint8), 0, 1)
    x = np.ones((3, 2))
    with pytest.raises(ValueError, match="same shape"):
        _core.tradable_factor_period_returns(x, x, np.zeros((2, 2), dtype=np.uint8), np.array([1]), True)
    with pytest.raises(ValueError, match="holding period"):
        _core.tradable_factor_period_returns(x, x, np.zeros((3, 2), dtype=np.uint8), np.array([0]), True)
    with pytest.raises(ValueError, match="tradable"):
        FactorReturnAnalysis(tradable="yes")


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
# The factor weights (descending: largest factor longest) go from (3, 1, -1, -3) / 8 to (3, -1, 1, -3) / 8 on
# row 3: B is sold, C bought. row -> (weights held, buys refused, sales refused).
BEFORE, AFTER = np.array([3.0, 1.0, -1.0, -3.0]) / 8, np.array([3.0, -1.0, 1.0, -3.0]) / 8
EXPECTED_WEIGHTS = {
    "limit-up": {3: (np.array([3.0, -1.0, -1.0, -3.0]) / 8, 1, 0), 4: (AFTER, 0, 0)},
    "limit-down": {3: (BEFORE, 0, 1), 4: (AFTER, 0, 0)},
    "suspended": {3: (BEFORE, 0, 1), 4: (BEFORE, 0, 1), 5: (AFTER, 0, 0)},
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
        weighted = FactorReturnAnalysis(tradable=True).analysis(factor, returns, [1], ascending=False)
    finally:
        vantix.init(demo_store)
    naive = QuantileReturnAnalysis(quantile=2).analysis(factor, returns, [1], ascending=True)
    naive_weighted = FactorReturnAnalysis().analysis(factor, returns, [1], ascending=False)
    return name, returns, tradable, naive, weighted, naive_weighted


def _daily(result, tag):
    growth = result.quantile_returns["P_1"].xs(tag, level="tag") + 1.0
    return growth / growth.shift(1).fillna(1.0) - 1.0


def test_blocked_trades_are_held_or_left_out_until_the_next_rebalance(scenario):
    name, returns, tradable, naive, *_ = scenario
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
    name, returns, tradable, naive, *_ = scenario
    pd.testing.assert_frame_equal(tradable.naive_top_minus_bottom_returns, naive.top_minus_bottom_returns)
    assert naive.quantile_blocked_entries is None and naive.naive_top_minus_bottom_returns is None
    if name != "suspended":  # the held stock's returns are missing while suspended: no change to see there
        assert not tradable.top_minus_bottom_returns.equals(naive.top_minus_bottom_returns)


def test_factor_weights_refused_at_limits_and_held_while_suspended(scenario):
    name, returns, _, _, weighted, naive = scenario
    buys, sells = weighted.factor_blocked_buys["P_1"], weighted.factor_blocked_sells["P_1"]
    growth = weighted.factor_returns["P_1"] + 1.0
    daily = growth / growth.shift(1).fillna(1.0) - 1.0
    for row, (weights, refused_buys, refused_sales) in EXPECTED_WEIGHTS[name].items():
        assert (buys.iloc[row], sells.iloc[row]) == (refused_buys, refused_sales), row
        # The return of the weights actually held (one-row holding: the day's returns).
        assert daily.iloc[row] == pytest.approx(np.nansum(weights * returns.iloc[row].to_numpy()), abs=1e-12), row
    rows = list(EXPECTED_WEIGHTS[name])
    assert buys.drop(buys.index[rows]).eq(0).all() and sells.drop(sells.index[rows]).eq(0).all()
    pd.testing.assert_frame_equal(weighted.naive_factor_returns, naive.factor_returns)
    assert naive.naive_factor_returns is None and naive.factor_blocked_buys is None
    if name != "suspended":  # the held stock's returns are missing while suspended: no change to see there
        assert not weighted.factor_returns.equals(naive.factor_returns)


def test_analyze_tradable_reports_both_curves(demo_store, tmp_path, capsys):
    from tessel.cli import main

    out = tmp_path / "r.html"
    argv = ["analyze", "--factor", "-PCT_CHANGE(Factor('close'), 20)", "--start", "2017-03-01",
            "--end", "2017-06-30", "--period", "1,5", "--benchmark", "none", "--tradable", "--out", str(out)]
    assert main(argv) == 0
    text = out.read_text()
    assert "tradable vs naive top minus bottom" in text and "blocked exits (count)" in text
    assert "tradable vs naive factor return" in text and "blocked sells (count)" in text
