"""End-to-end time of `tessel analyze` on a large demo market, with where the time goes.

    python bench/analyze_demo.py [--stocks 4000] [--start 2010-01-01] [--end 2019-12-31] [--store PATH]

Builds the demo store once (it is big: minutes) and keeps it under bench/out/. Then runs, as a user would,
`tessel analyze` of a 20-day momentum expression with industry and style neutralisation, periods 1, 5, 20,
in a fresh process, and prints the wall time and the breakdown the command reports (expression evaluation
with its data load, the returns load, masks, each preprocessing step and analyser, the report). It runs the
command a second time with its clock on the process's CPU time (both cores), for a breakdown in CPU seconds that
a busy machine disturbs less, the imports before the first step included. For scale it
also times one plain load of the back-adjusted closes of every stock over the window, and, in this process,
a first and a second `factor_analysis` (another expression, same window and universe: the loop an analyst
runs, whose second call takes its market data from the client's cache).
"""

from __future__ import annotations

import argparse
import os
import resource
import subprocess
import sys
import time
import types
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
EXPRESSION = "Factor('close') / REF(Factor('close'), 20) - 1"
# The analyst's next try: another expression over the same window and universe, in the same process.
SECOND = "MA(Factor('close'), 20) / Factor('close') - 1"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stocks", type=int, default=4000)
    parser.add_argument("--start", default="2010-01-01")
    parser.add_argument("--end", default="2019-12-31")
    parser.add_argument("--store", default=None, help="store file (default: bench/out/market-<stocks>.duckdb)")
    parser.add_argument("--out", default=str(HERE / "analyze_demo.md"))
    args = parser.parse_args(argv)

    import vantix
    from vantix.demo import build_demo_store

    store = Path(args.store or HERE / "out" / f"market-{args.stocks}-{args.start[:4]}-{args.end[:4]}.duckdb")
    if not store.exists():
        t0 = time.perf_counter()
        print(f"building the demo store {store} ({args.stocks} stocks, {args.start} to {args.end}) ...", flush=True)
        build_demo_store(store, n_stocks=args.stocks, start=args.start, end=args.end, progress=True)
        print(f"built in {time.perf_counter() - t0:.0f} s")
    vantix.init(store)
    calendar = vantix.get_trading_dates(args.start, args.end)
    # Room for the 20-day look-back before the window and the 20-day holding period after it.
    start, end = calendar[25].strftime("%Y-%m-%d"), calendar[-25].strftime("%Y-%m-%d")
    ids = vantix.all_instruments("CS")["order_book_id"].tolist()

    t0 = time.perf_counter()
    vantix.get_price(order_book_ids=ids, start_date=start, end_date=end, fields="close", adjust_type="post",
                     expect_df=True)
    load = time.perf_counter() - t0

    report = HERE / "out" / "analyze_demo_report.html"
    cmd = [sys.executable, "-m", "tessel", "analyze", "--factor", EXPRESSION, "--start", start, "--end", end,
           "--period", "1,5,20", "--neutralization", "industry_style", "--store", str(store), "--out", str(report)]
    print("$ tessel analyze --factor \"{}\" --start {} --end {} --period 1,5,20 --neutralization industry_style"
          .format(EXPRESSION, start, end), flush=True)
    load_before = os.getloadavg()[0]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    run = subprocess.run(cmd, capture_output=True, text=True, env=dict(os.environ))
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    peak_mb = after.ru_maxrss / 1024  # the largest child so far: this command
    sys.stdout.write(run.stdout)
    if run.returncode != 0:
        sys.stderr.write(run.stderr[-4000:])
        return run.returncode
    breakdown = next((line for line in run.stdout.splitlines() if line.startswith("time: ")), "")
    cpu_breakdown = _cpu_breakdown(cmd[3:])
    size = f"{args.stocks} stocks, {len(calendar)} trading dates ({start} to {end} analysed)"
    sys.path.insert(0, str(HERE))
    from _harness import copy_ms as one_copy

    copy_ms = one_copy(np.random.default_rng(0).standard_normal((len(calendar), len(ids))))
    print(f"\nend to end: {wall:.1f} s ({cpu:.1f} s CPU, peak RSS {peak_mb:.0f} MB) on {size}; one load of all "
          f"closes: {load:.1f} s; one copy of a {len(calendar)} x {len(ids)} panel {copy_ms:.1f} ms; "
          f"load average {load_before:.2f}")
    runs = _second_analysis(start, end)
    for name, r in zip(("first", "second"), runs):
        print(f"in one process, {name} factor_analysis: {r['wall']:.2f} s ({r['cpu']:.2f} s CPU), {r['reads']} store "
              f"reads, the client's cache then {r['cache_mb']:.0f} MB; stages (CPU s) {r['stages']}")
    first, second = runs
    with open(args.out, "w") as fh:
        fh.write("# tessel analyze on the large demo market\n\n")
        fh.write(f"Store: {size}. Host: {_host()}, {os.cpu_count()} cores. One copy of a {len(calendar)} x {len(ids)} float64 "
                 f"panel: {copy_ms:.1f} ms. Load average before the command: {load_before:.2f}.\n\n")
        fh.write(f"Command: `tessel analyze --factor \"{EXPRESSION}\" --period 1,5,20 "
                 "--neutralization industry_style`\n\n")
        fh.write(f"- end to end (fresh process): {wall:.1f} s ({cpu:.1f} s CPU over both cores; peak RSS "
                 f"{peak_mb:.0f} MB)\n- {breakdown}\n"
                 f"- the same command again, CPU seconds (both cores) of a fresh process: {cpu_breakdown}\n"
                 f"- for scale, one load of every stock's back-adjusted close: {load:.1f} s\n"
                 f"- in one process: the first `factor_analysis` {first['wall']:.1f} s ({first['cpu']:.1f} s CPU, "
                 f"{first['reads']} store reads), a second one of `{SECOND}` over the same window and universe "
                 f"{second['wall']:.1f} s ({second['cpu']:.1f} s CPU, {second['reads']} store reads; market data and "
                 f"derived returns from the client's cache, {second['cache_mb']:.0f} MB)\n"
                 f"  - CPU seconds per stage, first: {first['stages']}\n"
                 f"  - CPU seconds per stage, second: {second['stages']}\n")
    print(f"written {args.out}")
    return 0


# The command in a new interpreter with its stage clock on CPU time: the imports the command needs before its
# first step, then its own breakdown.
_CPU_RUN = """
import sys, time, types
import tessel.cli as cli
import tessel.analysis, tessel.notebook, vantix
imports = time.process_time()
clock = types.SimpleNamespace(perf_counter=time.process_time)
cli.time = sys.modules["tessel.analysis.factor_analysis"].time = clock
cli.main(sys.argv[1:])
print(f"imports {imports:.2f}s; process {time.process_time():.2f}s")
"""


def _cpu_breakdown(args) -> str:
    """CPU seconds of `tessel analyze` ``args`` in a fresh process: the imports, each stage, the process."""
    run = subprocess.run([sys.executable, "-c", _CPU_RUN, *args], capture_output=True, text=True)
    lines = run.stdout.splitlines()
    stages = next((line[len("time: "):] for line in lines if line.startswith("time: ")), "")
    totals = next((line for line in lines if line.startswith("imports ")), "")
    return f"{totals.split(';')[0]}, {stages}; {totals.split('; ')[-1]}" if run.returncode == 0 else "failed"


def _host() -> str:
    """The processor model, so that figures say which host they come from."""
    try:
        with open("/proc/cpuinfo") as fh:
            return next(line.split(":", 1)[1].strip() for line in fh if line.startswith("model name"))
    except (OSError, StopIteration):
        return "unknown processor"


def _second_analysis(start, end):
    """Two analyses with the command's options in this process (the second reads the market data from the
    client's cache): per analysis the wall and CPU seconds, the store reads (the cache's misses), the cache's
    megabytes after it and the CPU seconds per stage."""
    import vantix
    import tessel.analysis  # noqa: F401 - the module whose stage clock is set below

    vantix.cache_clear()
    # Stage times in CPU seconds (both cores), which a loaded machine disturbs less than wall times: the
    # analysis' stage clock is the process clock for these two runs.
    module = sys.modules["tessel.analysis.factor_analysis"]
    clock, module.time = module.time, types.SimpleNamespace(perf_counter=time.process_time)
    try:
        return [_one_analysis(text, start, end) for text in (EXPRESSION, SECOND)]
    finally:
        module.time = clock


def _one_analysis(text, start, end):
    import vantix
    from tessel.cli import parse_expression
    from tessel.notebook import factor_analysis

    misses = vantix.cache_info()["misses"]
    t0, c0 = time.perf_counter(), time.process_time()
    result = factor_analysis(parse_expression(text), [1, 5, 20], start_date=start, end_date=end,
                             neutralization="industry_style")
    wall, cpu = time.perf_counter() - t0, time.process_time() - c0
    info = vantix.cache_info()
    return {"wall": wall, "cpu": cpu, "reads": info["misses"] - misses, "cache_mb": info["bytes"] / 1e6,
            "stages": ", ".join(f"{k} {v:.2f}" for k, v in result.timings.items())}


if __name__ == "__main__":
    raise SystemExit(main())
