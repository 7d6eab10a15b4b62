"""Side-by-side benchmarks: tessel against the tools users would pick instead, measured in the same run.

    python bench/run.py [--quick] [--suite ops engine alphalens scaling threads] [--dates 2500]
                        [--instruments 4000] [--only NAME ...] [--repeat 3] [--skip-reference]

Suites (all by default), each a section of bench/results.md:
- ops: each kernel against its pandas/numpy peer. Pairs come from the oracle registry the differential tests
  use (tests/oracles.py), plus any ``bench_*.py`` module here that defines ``CASES`` of the same shape.
- engine: the full factor test against the plain pandas/scipy version (engine_full.py, reference_engine.py).
- alphalens: the figures alphalens-reloaded also computes, with the IC agreement check (vs_alphalens.py).
- scaling: the full engine over a grid of panel sizes (scaling.py).
- threads: 1 vs 2 threads on the heavy steps (threads.py).
``--quick`` shrinks every size (1000 dates x 1000 instruments, a 2 x 2 scaling grid) for a check in minutes.
"""

from __future__ import annotations

import argparse
import importlib
import os
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE))

from tests.oracles import CASES  # noqa: E402
from tests.panels import random_panel  # noqa: E402

SUITES = ("ops", "engine", "alphalens", "scaling", "threads")


def _best_time(fn, args, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn(*args)
        best = min(best, time.perf_counter() - t0)
    return best


def _all_cases():
    cases = list(CASES)
    for path in sorted(HERE.glob("bench_*.py")):
        cases.extend(getattr(importlib.import_module(path.stem), "CASES", []))
    return cases


def _ops(args, size):
    panel = random_panel(args.dates, args.instruments, seed=42, nan=0.05, inf=20)
    copy_time = _best_time(lambda: np.array(panel.to_numpy(), copy=True), (), args.repeat)
    rows = []
    print(f"panel: {size}, float64, ~5% NaN, ties, 20 inf; cores: {os.cpu_count()}")
    print(f"{'case':32s} {'tessel ms':>10s} {'peer ms':>10s} {'ratio':>8s} {'x copy':>8s}")
    for case in _all_cases():
        if args.only and case.name not in args.only:
            continue
        fargs = case.make_args(panel)
        ours = _best_time(case.ours, fargs, args.repeat)
        peer = _best_time(case.oracle, fargs, 1 if "slow_peer" in case.tags else args.repeat)
        rows.append((case.name, ours * 1e3, peer * 1e3, peer / ours, ours / copy_time))
        print(f"{case.name:32s} {ours * 1e3:10.1f} {peer * 1e3:10.1f} {peer / ours:7.1f}x {ours / copy_time:7.1f}x",
              flush=True)
    lines = [f"## Operators vs their pandas/numpy peers ({size}, ~5% NaN, ties, a few infinities)", "",
             f"One copy of the panel: {copy_time * 1e3:.1f} ms.", "",
             "| case | tessel ms | peer ms | peer / tessel | tessel / copy |", "|---|---:|---:|---:|---:|"]
    lines += [f"| {r[0]} | {r[1]:.1f} | {r[2]:.1f} | {r[3]:.1f}x | {r[4]:.1f}x |" for r in rows]
    return "\n".join(lines) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dates", type=int, default=None, help="panel dates (default 2500, --quick 1000)")
    parser.add_argument("--instruments", type=int, default=None, help="panel instruments (default 4000, --quick 1000)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="small sizes, for a check in minutes")
    parser.add_argument("--suite", nargs="+", choices=SUITES, default=list(SUITES))
    parser.add_argument("--only", nargs="*", default=None, help="case names to run (ops suite)")
    parser.add_argument("--skip-reference", action="store_true", help="engine suite: tessel side only")
    parser.add_argument("--out", default=str(HERE / "results.md"))
    args = parser.parse_args(argv)
    args.dates = args.dates or (1000 if args.quick else 2500)
    args.instruments = args.instruments or (1000 if args.quick else 4000)
    if args.quick:
        args.repeat = min(args.repeat, 2)

    from _harness import blas_note

    size = f"{args.dates} dates x {args.instruments} instruments"
    header = (f"# tessel benchmarks\n\nMachine: {os.cpu_count()} cores. Main panel: {size}, float64. "
              f"Run {time.strftime('%Y-%m-%d %H:%M')}{' (--quick)' if args.quick else ''}. {blas_note()}. "
              "Every ratio compares figures measured in the same run; timings on a shared machine vary by "
              "~15% between runs.\n")
    sections = []

    def add(text):
        print(text, flush=True)
        sections.append(text)
        # Written after every suite, so a long run that stops still leaves what it measured.
        with open(args.out, "w") as fh:
            fh.write(header + "".join("\n" + s for s in sections))

    if "ops" in args.suite:
        add(_ops(args, size))
    if "engine" in args.suite:
        import engine_full

        add(engine_full.compare(args.dates, args.instruments, args.skip_reference)[0])
    if "alphalens" in args.suite:
        import vs_alphalens

        add(vs_alphalens.compare(args.dates, args.instruments))
    if "scaling" in args.suite:
        import scaling

        add(scaling.run(*(([500, 1000], [250, 500]) if args.quick else ([500, 1000, 2000, 4000], [250, 1000, 2500]))))
    if "threads" in args.suite:
        import threads

        add(threads.run(args.dates, args.instruments, args.repeat))
    print(f"written {args.out}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
