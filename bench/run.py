"""Side-by-side benchmarks: each tessel kernel against its pandas/numpy peer, measured in the same run.

    python bench/run.py [--dates 2500] [--instruments 4000] [--only NAME ...] [--repeat 3]

Pairs come from the oracle registry the differential tests use (tests/oracles.py), plus any ``bench_*.py``
module here that defines ``CASES`` of the same shape. Prints a table (best-of-repeat wall time, ratio) with
the panel size, and writes it to bench/results.md.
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


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dates", type=int, default=2500)
    parser.add_argument("--instruments", type=int, default=4000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", nargs="*", default=None, help="case names to run")
    parser.add_argument("--out", default=str(HERE / "results.md"))
    args = parser.parse_args(argv)

    panel = random_panel(args.dates, args.instruments, seed=42, nan=0.05, inf=20)
    copy_time = _best_time(lambda: np.array(panel.to_numpy(), copy=True), (), args.repeat)
    size = f"{args.dates} dates x {args.instruments} instruments"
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
    with open(args.out, "w") as fh:
        fh.write(f"# tessel benchmarks\n\nPanel: {size}, float64, ~5% NaN, ties, a few infinities. "
                 f"Cores: {os.cpu_count()}. One copy of the panel: {copy_time * 1e3:.1f} ms.\n\n")
        fh.write("| case | tessel ms | peer ms | peer / tessel | tessel / copy |\n|---|---:|---:|---:|---:|\n")
        for r in rows:
            fh.write(f"| {r[0]} | {r[1]:.1f} | {r[2]:.1f} | {r[3]:.1f}x | {r[4]:.1f}x |\n")
    print(f"written {args.out}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
