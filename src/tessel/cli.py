"""Command line of tessel: ``tessel demo``."""

from __future__ import annotations

import argparse
import sys

import numpy as np
import pandas as pd


def _demo(args: argparse.Namespace) -> int:
    from tessel._panel import row_mean_std

    rng = np.random.default_rng(0)
    panel = pd.DataFrame(rng.standard_normal((250, 500)))
    mean, std = row_mean_std(panel)
    print(f"per-date mean/std over a 250 x 500 panel: mean of means {mean.mean():.4f}, mean std {std.mean():.4f}")
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="tessel", description="Factor research on the A-share market.")
    sub = parser.add_subparsers(dest="command", required=True)
    demo = sub.add_parser("demo", help="run the demo factor analysis")
    demo.set_defaults(func=_demo)
    args = parser.parse_args(argv)
    return args.func(args)


if __name__ == "__main__":
    raise SystemExit(main())
