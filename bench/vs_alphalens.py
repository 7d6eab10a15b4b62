"""tessel's analysers against alphalens-reloaded on identical inputs: the figures both compute (forward returns
and the clean factor, IC by date, mean return by quantile, quantile turnover, factor returns), each side in a
fresh process (time and peak memory), then a check that the rank IC by date agrees where the two
definitions coincide.

    python bench/vs_alphalens.py [--dates 2500] [--instruments 4000]

Inputs: a random-walk price panel on the bench store's dates and stocks with a price on every date, as prices
for alphalens and as daily returns (close / previous close - 1) for tessel; the factor panel with ~5% NaN,
ties and a few infinities, starting on the second date (the first has no daily return).

Where the definitions coincide: alphalens drops a (date, instrument) row when any period's forward return is
missing or the factor is not finite, and uses it for every period; tessel uses, per period, every pair whose
factor is not NaN and whose forward return exists (infinite factor values rank last or first). The IC of a
date and period is compared when both sides used the same instruments there.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))

from _harness import OUT, STORE_DATES, inputs, mb, measured, run_worker  # noqa: E402

PERIODS = (1, 5, 20)


def shared_inputs(dates: int, instruments: int):
    """(factor, prices, returns) on identical data for both sides."""
    # One extra leading date gives the first factor date its daily return; the bench store caps the total.
    factor, store_returns = inputs(min(dates + 1, STORE_DATES), instruments)
    rng = np.random.default_rng(11)
    # Prices with a move every day: a flat stretch would give forward returns that tie exactly under one
    # side's arithmetic and differ in the last bit under the other's, and ties change ranks.
    steps = rng.standard_normal(store_returns.shape) * 0.02
    prices = pd.DataFrame(10.0 * np.exp(np.cumsum(steps, axis=0)), index=store_returns.index,
                          columns=store_returns.columns)
    returns = prices / prices.shift(1) - 1
    return factor.iloc[1:], prices, returns


def _alphalens(factor, prices):
    import alphalens as al

    stacked = factor.stack()  # NaN dropped, as alphalens expects
    stacked.index.names = ["date", "asset"]
    times = {}
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):  # its progress prints
        clean = al.utils.get_clean_factor_and_forward_returns(stacked, prices, quantiles=5, periods=PERIODS,
                                                               filter_zscore=None, max_loss=1.0)
    times["forward returns + clean factor"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    ic = al.performance.factor_information_coefficient(clean)
    times["IC by date"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    al.performance.mean_return_by_quantile(clean, by_date=True, demeaned=False)
    times["mean return by quantile"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    quantiles = clean["factor_quantile"]
    for p in PERIODS:
        for q in range(1, 6):
            al.performance.quantile_turnover(quantiles, q, p)
    times["quantile turnover"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    al.performance.factor_returns(clean)
    times["factor returns"] = time.perf_counter() - t0
    present = pd.Series(True, index=clean.index).unstack().reindex(index=factor.index, columns=factor.columns)
    return times, ic, present.fillna(False).astype(bool)


def _tessel(factor, returns):
    from tessel.analysis.evalcore import FactorReturnAnalysis, ICAnalysis, QuantileReturnAnalysis

    times = {}
    t0 = time.perf_counter()
    ic = ICAnalysis().analysis(factor, returns, list(PERIODS), ascending=False).ic
    times["IC by date"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    try:
        QuantileReturnAnalysis(5).analysis(factor, returns, list(PERIODS), ascending=False)
        times["quantile returns + turnover"] = time.perf_counter() - t0
    except NotImplementedError:
        times["quantile returns + turnover"] = None
    t0 = time.perf_counter()
    try:
        FactorReturnAnalysis().analysis(factor, returns, list(PERIODS), ascending=False)
        times["factor returns"] = time.perf_counter() - t0
    except NotImplementedError:
        times["factor returns"] = None
    return times, ic


def worker(side: str, dates: int, instruments: int) -> dict:
    factor, prices, returns = shared_inputs(dates, instruments)
    if side == "alphalens":
        (times, ic, present), seconds, peak, rise = measured(_alphalens, factor, prices)
        present.to_pickle(OUT / "alphalens-present.pkl")
    else:
        (times, ic), seconds, peak, rise = measured(_tessel, factor, returns)
    ic.to_pickle(OUT / f"{side}-ic.pkl")
    return {"side": side, "seconds": seconds, "stages": times, "peak": peak, "rise": rise,
            "factor_bytes": factor.to_numpy().nbytes}


def agreement(dates: int, instruments: int) -> tuple[int, int, float]:
    """(date-period pairs compared, pairs in all, largest absolute IC difference among the compared)."""
    factor, prices, returns = shared_inputs(dates, instruments)
    theirs = pd.read_pickle(OUT / "alphalens-ic.pkl")
    ours = pd.read_pickle(OUT / "tessel-ic.pkl")
    present = pd.read_pickle(OUT / "alphalens-present.pkl").to_numpy()
    f = factor.to_numpy()
    r = returns.reindex(columns=factor.columns).to_numpy()
    rows = returns.index.get_indexer(factor.index)
    compared = total = 0
    worst = 0.0
    for k, p in enumerate(PERIODS):
        fwd_ok = np.zeros_like(f, dtype=bool)
        ahead = rows + p < len(returns.index)
        # A forward return exists when the daily returns on the start row and the end row exist.
        fwd_ok[ahead] = ~np.isnan(r[rows[ahead]]) & ~np.isnan(r[rows[ahead] + p])
        ours_pairs = ~np.isnan(f) & fwd_ok
        same = (ours_pairs == present).all(axis=1) & present.any(axis=1)
        a = ours.iloc[:, k].to_numpy()
        b = theirs.iloc[:, k].reindex(factor.index).to_numpy()
        same &= ~np.isnan(b)
        total += int((~np.isnan(a)).sum())
        compared += int(same.sum())
        if same.any():
            worst = max(worst, float(np.nanmax(np.abs(a[same] - b[same]))))
    return compared, total, worst


def compare(dates: int, instruments: int) -> str:
    OUT.mkdir(exist_ok=True)
    ours = run_worker("vs_alphalens.py", ["tessel", dates, instruments])
    theirs = run_worker("vs_alphalens.py", ["alphalens", dates, instruments])
    used = min(dates + 1, STORE_DATES) - 1
    lines = [f"## tessel vs alphalens-reloaded ({used} dates x {instruments} instruments, periods 1, 5, 20, "
             "5 quantiles)", ""]
    if "error" in ours or "error" in theirs:
        lines.append(f"failed: tessel {ours.get('error', 'ok')}; alphalens {theirs.get('error', 'ok')}")
        return "\n".join(lines) + "\n"
    lines += ["| figure | tessel s | alphalens s |", "|---|---:|---:|"]
    a, b = ours["stages"], theirs["stages"]
    lines.append(f"| forward returns + clean factor | (inside each analyser) | "
                 f"{b['forward returns + clean factor']:.2f} |")
    lines.append(f"| IC by date | {a['IC by date']:.2f} | {b['IC by date']:.2f} |")
    q = a.get("quantile returns + turnover")
    lines.append(f"| mean return by quantile + quantile turnover | {'not built' if q is None else f'{q:.2f}'} | "
                 f"{b['mean return by quantile'] + b['quantile turnover']:.2f} |")
    fr = a.get("factor returns")
    lines.append(f"| factor returns | {'not built' if fr is None else f'{fr:.2f}'} | {b['factor returns']:.2f} |")
    complete = q is not None and fr is not None
    lines.append(f"| **all figures** | **{ours['seconds']:.2f}** | **{theirs['seconds']:.2f}** |")
    lines.append("")
    lines.append(f"alphalens / tessel: **{theirs['seconds'] / ours['seconds']:.1f}x**"
                 + ("" if complete else " (tessel side incomplete: some analysers not built yet)")
                 + f". Peak RSS: tessel {mb(ours['peak'])} (rise {mb(ours['rise'])}), alphalens "
                 f"{mb(theirs['peak'])} (rise {mb(theirs['rise'])}); factor panel {mb(ours['factor_bytes'])}.")
    compared, total, worst = agreement(dates, instruments)
    verdict = "agree" if worst <= 1e-9 else "**DISAGREE**"
    lines.append("")
    lines.append(f"Rank IC by date: {compared} of {total} (date, period) values have the same instruments on both "
                 f"sides; there the largest difference is {worst:.1e} ({verdict} within 1e-9). The others differ "
                 "by definition (alphalens drops a row for every period when one period's forward return is "
                 "missing, and drops infinite factor values).")
    return "\n".join(lines) + "\n"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--worker", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--dates", type=int, default=2500)
    parser.add_argument("--instruments", type=int, default=4000)
    args = parser.parse_args(argv)
    if args.worker:
        side, dates, instruments = args.worker
        print(json.dumps(worker(side, int(dates), int(instruments))))
        return 0
    print(compare(args.dates, args.instruments))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
