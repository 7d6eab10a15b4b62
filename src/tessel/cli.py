"""Command line of tessel: ``tessel demo``."""

from __future__ import annotations

import argparse
import sys

import numpy as np
import pandas as pd


def _ensure_market() -> str:
    """Fill the market store with the default demo market when it is missing or empty; describe what it holds."""
    import vantix
    from vantix.cli import describe_text
    from vantix.demo import build_demo_store, default_size

    path = vantix.store_path()
    try:
        return describe_text(path)
    except vantix.StoreError:
        size = default_size()
        print(f"filling {path} with a demo market ({size['n_stocks']} stocks, {size['start']} to {size['end']})")
        build_demo_store(path, **size)
        return describe_text(path)


def _demo(args: argparse.Namespace) -> int:
    from tessel._panel import row_mean_std

    print(_ensure_market())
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
