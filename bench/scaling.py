"""How the full engine grows with the panel: time and peak memory at N instruments x T dates, each point in a
fresh process (the workload of bench/engine_full.py).

    python bench/scaling.py [--instruments 500 1000 2000 4000] [--dates 250 1000 2500]
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from _harness import mb, run_worker  # noqa: E402


def run(instruments, dates) -> str:
    points = {}
    for t in dates:
        for n in instruments:
            r = run_worker("engine_full.py", ["tessel", t, n])
            points[t, n] = r
            if "error" in r:
                print(f"T={t} N={n}: {r['error']}", flush=True)
            else:
                print(f"T={t} N={n}: {r['seconds']:.2f} s, peak {mb(r['peak'])}, rise {mb(r['rise'])}", flush=True)
    base = points.get((dates[0], instruments[0]), {})
    lines = [f"## Scaling of the full engine (tessel; time s / rise of peak memory above the inputs)", "",
             "Each cell: seconds, and the time per cell relative to the smallest panel (1.0 = exactly linear "
             "in T x N); then the rise of the resident high-water mark above the inputs, in MB and as a "
             "multiple of the factor panel's bytes.", "",
             "| T \\ N | " + " | ".join(str(n) for n in instruments) + " |",
             "|---|" + "---:|" * len(instruments)]
    for t in dates:
        row = []
        for n in instruments:
            r = points[t, n]
            if "error" in r:
                row.append("failed")
                continue
            rel = (r["seconds"] / (t * n)) / (base["seconds"] / (dates[0] * instruments[0])) if "seconds" in base \
                else float("nan")
            row.append(f"{r['seconds']:.2f} s ({rel:.2f}); {mb(r['rise'])} ({r['rise'] / r['factor_bytes']:.1f}x)")
        lines.append(f"| {t} | " + " | ".join(row) + " |")
    return "\n".join(lines) + "\n"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--instruments", type=int, nargs="+", default=[500, 1000, 2000, 4000])
    parser.add_argument("--dates", type=int, nargs="+", default=[250, 1000, 2500])
    args = parser.parse_args(argv)
    print(run(args.instruments, args.dates))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
