"""The full factor test, tessel's engine against the plain pandas/scipy version (bench/reference_engine.py),
each in a fresh process on identical inputs: time per stage, total, and peak memory.

    python bench/engine_full.py [--dates 2500] [--instruments 4000] [--skip-reference]

Workload: Winzorization("mad") + Normalization + Neutralization(industry + all styles) +
ICAnalysis(max_decay=10, industry_classification="citics_2019") + QuantileReturnAnalysis(5, benchmark) +
FactorReturnAnalysis, periods (1, 5, 20), on a factor panel with ~5% NaN, ties and a few infinities over the
bench market store's stocks and dates (industries, style exposures and the benchmark index come from it).
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from _harness import BENCHMARK, OUT, copy_ms, inputs, mb, measured, run_worker  # noqa: E402

PERIODS = (1, 5, 20)
STAGES = ("winsorize", "normalize", "neutralize", "ic", "quantile", "factor_return")


def _tessel_stages():
    from tessel.analysis import evalcore as ec

    def built(make):
        # A step whose class is not built yet raises NotImplementedError when made; report it per stage.
        try:
            return make()
        except NotImplementedError as exc:
            return exc

    def stage(step, analyser):
        def run(f, r):
            if isinstance(step, Exception):
                raise step
            return step.analysis(f, r, list(PERIODS), ascending=False) if analyser else step.process(f)
        return run

    return {
        "winsorize": stage(built(lambda: ec.Winzorization("mad")), False),
        "normalize": stage(built(ec.Normalization), False),
        "neutralize": stage(built(lambda: ec.Neutralization(industry="citics_2019", style_factors="all")), False),
        "ic": stage(built(lambda: ec.ICAnalysis(max_decay=10, industry_classification="citics_2019")), True),
        "quantile": stage(built(lambda: ec.QuantileReturnAnalysis(5, benchmark=BENCHMARK)), True),
        "factor_return": stage(built(ec.FactorReturnAnalysis), True),
    }


def _reference_stages():
    import reference_engine as ref

    return {
        "winsorize": lambda f, r: ref.winsorize_mad(f),
        "normalize": lambda f, r: ref.normalize(f),
        "neutralize": lambda f, r: ref.neutralize(f),
        "ic": lambda f, r: ref.ic_analysis(f, r, PERIODS),
        "quantile": lambda f, r: ref.quantile_analysis(f, r, PERIODS, benchmark=BENCHMARK),
        "factor_return": lambda f, r: ref.factor_return_analysis(f, r, PERIODS),
    }


def _pipeline(stages, factor, returns, times, cpu=None):
    """Run the stages as the engine does (preprocessing in order, every analyser on the result); wall times
    into ``times``, CPU times of the process (every thread) into ``cpu``."""
    out = {"factor": factor}
    cpu = {} if cpu is None else cpu
    for name in STAGES:
        t0, c0 = time.perf_counter(), time.process_time()
        try:
            result = stages[name](factor, returns)
        except NotImplementedError:
            times[name] = None  # not built yet on this side
            continue
        except Exception as exc:  # reported in the table; the later stages still run
            times[name] = f"failed: {type(exc).__name__}: {exc}"[:160]
            continue
        times[name] = time.perf_counter() - t0
        cpu[name] = time.process_time() - c0
        if name in ("winsorize", "normalize", "neutralize"):
            factor = out["factor"] = result
        else:
            out[name] = result
    return out


def _key_figures(side: str, out: dict) -> dict:
    """The figures both sides produce, as plain tables, for the agreement check."""
    figures = {"preprocessed factor": out["factor"]}
    if side == "tessel":
        if "ic" in out:
            figures["IC by date"] = out["ic"].ic
        if "quantile" in out:
            figures["cumulative quantile returns"] = out["quantile"].quantile_returns
            figures["quantile turnover"] = out["quantile"].quantile_turnover
        if "factor_return" in out:
            figures["cumulative factor returns"] = out["factor_return"].factor_returns
    else:
        if "ic" in out:
            figures["IC by date"] = out["ic"][0]
        if "quantile" in out:
            figures["cumulative quantile returns"] = out["quantile"][0]
            figures["quantile turnover"] = out["quantile"][1]
        if "factor_return" in out:
            figures["cumulative factor returns"] = out["factor_return"]
    return figures


def agreement(dates: int, instruments: int) -> list[str]:
    """Largest absolute difference of each shared figure between the two sides' saved outputs."""
    ours = pd.read_pickle(OUT / f"engine-tessel-{dates}x{instruments}.pkl")
    theirs = pd.read_pickle(OUT / f"engine-reference-{dates}x{instruments}.pkl")
    lines = []
    for name in ours:
        if name not in theirs:
            continue
        a = ours[name].to_numpy(dtype=float)
        b = theirs[name].reindex(index=ours[name].index, columns=ours[name].columns).to_numpy(dtype=float)
        same_nan = bool((np.isnan(a) == np.isnan(b)).all())
        both = ~np.isnan(a) & ~np.isnan(b)
        worst = float(np.abs(a[both] - b[both]).max()) if both.any() else 0.0
        lines.append(f"{name}: largest difference {worst:.1e}" + ("" if same_nan else
                     f", missing in {int((np.isnan(a) != np.isnan(b)).sum())} cells on one side only"))
    return lines


def worker(side: str, dates: int, instruments: int, save: bool = False) -> dict:
    factor, returns = inputs(dates, instruments)
    stages = _tessel_stages() if side == "tessel" else _reference_stages()
    times: dict = {}
    cpu: dict = {}
    import vantix

    before = vantix.cache_info()
    out, seconds, peak, rise = measured(_pipeline, stages, factor, returns, times, cpu)
    after = vantix.cache_info()
    if save:
        pd.to_pickle(_key_figures(side, out), OUT / f"engine-{side}-{dates}x{instruments}.pkl")
    # The client's cache holds market data for the next analysis: its bytes are reported beside the rise. A
    # miss of the cache is one read of the store.
    return {"side": side, "dates": dates, "instruments": instruments, "seconds": seconds, "stages": times,
            "cpu": cpu, "peak": peak, "rise": rise, "factor_bytes": factor.to_numpy().nbytes,
            "cache_bytes": after["bytes"] - before["bytes"], "store_reads": after["misses"] - before["misses"],
            "copy_ms": copy_ms(np.ascontiguousarray(factor.to_numpy())), "load": os.getloadavg()[0],
            "pages": _pages(side)}


def _pages(side: str) -> str:
    """The pages tessel's panel memory took in this process (see tessel._core.panel_memory_stats)."""
    if side != "tessel":
        return "-"
    from tessel import _core

    return _core.panel_memory_stats()["pages"]


def compare(dates: int, instruments: int, skip_reference: bool = False) -> tuple[str, dict]:
    """Both sides at one size; returns a markdown section and the raw figures."""
    ours = run_worker("engine_full.py", ["tessel", dates, instruments, 1])
    peer = {"error": "skipped"} if skip_reference else \
        run_worker("engine_full.py", ["reference", dates, instruments, 1])
    lines = [f"## Full engine vs plain pandas/scipy ({dates} dates x {instruments} instruments)", ""]
    lines.append("Winzorization(\"mad\") + Normalization + Neutralization(industry + 10 styles) + "
                 "ICAnalysis(max_decay=10, citics_2019) + QuantileReturnAnalysis(5, benchmark) + "
                 "FactorReturnAnalysis, periods (1, 5, 20); each side in a fresh process on identical inputs "
                 "(market data read from the bench store inside the stages that need it).")
    lines.append("")
    if "error" in ours:
        lines.append(f"tessel failed: {ours['error']}")
        return "\n".join(lines) + "\n", {"tessel": ours, "reference": peer}
    lines += ["| stage | tessel s | tessel CPU s | pandas/scipy s | ratio |", "|---|---:|---:|---:|---:|"]
    both = 0.0, 0.0
    for stage in STAGES:
        a = ours["stages"].get(stage)
        b = peer.get("stages", {}).get(stage)
        c = ours.get("cpu", {}).get(stage)
        a_ok, b_ok = isinstance(a, float), isinstance(b, float)
        if a_ok and b_ok:
            both = both[0] + a, both[1] + b
        lines.append("| {} | {} | {} | {} | {} |".format(
            stage, f"{a:.2f}" if a_ok else (a or "not built"), f"{c:.2f}" if isinstance(c, float) else "-",
            f"{b:.2f}" if b_ok else (b or "-"), f"{b / a:.1f}x" if a_ok and b_ok and a else "-"))
    if both[0]:
        lines.append(f"| **total (stages both ran)** | **{both[0]:.2f}** | | **{both[1]:.2f}** | "
                     f"**{both[1] / both[0]:.1f}x** |" if both[1] else
                     f"| **total** | **{both[0]:.2f}** | | - | - |")
    size = ours["factor_bytes"]
    lines.append("")
    lines.append(f"Peak memory (resident high-water mark of the worker; the factor panel is {mb(size)}):")
    lines.append("")
    lines += ["| side | peak RSS | x factor panel | rise above inputs | x factor panel |", "|---|---:|---:|---:|---:|"]
    for name, r in (("tessel", ours), ("pandas/scipy", peer)):
        if "peak" in r:
            lines.append(f"| {name} | {mb(r['peak'])} | {r['peak'] / size:.1f}x | {mb(r['rise'])} | "
                         f"{r['rise'] / size:.1f}x |")
        else:
            lines.append(f"| {name} | {r.get('error', '-')} | | | |")
    cached = ours.get("cache_bytes", 0)
    lines += ["", f"tessel: the client's cache holds {mb(cached)} ({cached / size:.1f}x the factor panel) of market "
              f"data after the run, inside the rise above; the rise without it is {mb(ours['rise'] - cached)} "
              f"({(ours['rise'] - cached) / size:.1f}x). Store reads (cache misses): tessel "
              f"{ours.get('store_reads', '-')}, pandas/scipy {peer.get('store_reads', '-')}. One copy of the factor "
              f"panel: {ours.get('copy_ms', float('nan')):.1f} ms; load average at the tessel run "
              f"{ours.get('load', float('nan')):.2f}, at the pandas/scipy run {peer.get('load', float('nan')):.2f}; "
              f"tessel's panel memory took {ours.get('pages', '-')} pages."]
    if "peak" in peer:
        lines += ["", "Same numbers? (tessel vs the plain version, each figure over every date and column)", ""]
        lines += [f"- {line}" for line in agreement(dates, instruments)]
    return "\n".join(lines) + "\n", {"tessel": ours, "reference": peer}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--worker", nargs="+", help=argparse.SUPPRESS)
    parser.add_argument("--dates", type=int, default=2500)
    parser.add_argument("--instruments", type=int, default=4000)
    parser.add_argument("--skip-reference", action="store_true")
    args = parser.parse_args(argv)
    if args.worker:
        side, dates, instruments, *rest = args.worker
        print(json.dumps(worker(side, int(dates), int(instruments), bool(int(rest[0])) if rest else False)))
        return 0
    text, _ = compare(args.dates, args.instruments, args.skip_reference)
    print(text)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
