"""Command line of the market-data client: ``vantix demo``, ``vantix import``, ``vantix info``."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from vantix import store


def _target(args) -> Path:
    return Path(args.store).expanduser().resolve() if args.store else store.store_path()


def _demo(args) -> int:
    from vantix.demo import build_demo_store

    path = _target(args)
    if path.exists() and not args.force and _holds_data(path):
        print(f"vantix: {path} already holds market data; pass --force to replace it with a demo market",
              file=sys.stderr)
        return 1
    progress = False if args.no_progress else None
    build_demo_store(path, n_stocks=args.stocks, start=args.start, end=args.end, seed=args.seed, progress=progress)
    print(describe_text(path))
    return 0


def _holds_data(path: Path) -> bool:
    try:
        store.describe(path)
    except store.StoreError:
        return False
    return True


def _import(args) -> int:
    from vantix.importer import ImportFileError, import_files

    try:
        counts = import_files(args.paths, _target(args), replace=args.replace)
    except ImportFileError as exc:
        print(f"vantix import: {exc}", file=sys.stderr)
        print("vantix import: nothing was written", file=sys.stderr)
        return 1
    for table, rows in counts.items():
        print(f"{table}: {rows} rows")
    return 0


def _info(args) -> int:
    try:
        print(describe_text(_target(args)))
    except store.StoreError as exc:
        print(f"vantix: {exc}", file=sys.stderr)
        return 1
    return 0


def describe_text(path: Path) -> str:
    info = store.describe(path)
    lines = [f"vantix store {info['path']} ({info['size_mb']:.1f} MB)"]
    lines.append(f"  trading dates: {info['trading_dates']} from {info['first_date']} to {info['last_date']}")
    lines.append(f"  stocks: {info['stocks']}, indexes: {', '.join(info['indexes']) or 'none'}")
    lines.append(f"  daily bars: {info['bars']}, style exposure rows: {info['style_exposure']}")
    lines.append(f"  industry records: CITICS {info['industry_citics']}, Shenwan {info['industry_sws']}; "
                 f"ST periods: {info['st_periods']}")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="vantix", description="Local A-share market-data store.")
    parser.add_argument("--store", help=f"store file (default: ${store.ENV_VAR} or {store.default_path()})")
    sub = parser.add_subparsers(dest="command", required=True)

    demo = sub.add_parser("demo", help="fill the store with a deterministic synthetic market")
    demo.add_argument("--stocks", type=int, default=300, help="number of stocks (default 300)")
    demo.add_argument("--start", default="2015-01-01", help="first calendar date (default 2015-01-01)")
    demo.add_argument("--end", default="2019-12-31", help="last calendar date (default 2019-12-31)")
    demo.add_argument("--seed", type=int, default=0, help="random seed (default 0)")
    demo.add_argument("--force", action="store_true", help="replace an existing store")
    demo.add_argument("--no-progress", action="store_true", help="no progress bar")
    demo.set_defaults(func=_demo)

    imp = sub.add_parser("import", help="load CSV/Parquet files (one per table, see README) in one transaction")
    imp.add_argument("paths", nargs="+", help="files named <table>.csv/.parquet, or directories holding them")
    imp.add_argument("--replace", action="store_true", help="empty the imported tables first")
    imp.set_defaults(func=_import)

    info = sub.add_parser("info", help="print what the store holds")
    info.set_defaults(func=_info)

    args = parser.parse_args(argv)
    try:
        return args.func(args)
    except ValueError as exc:
        print(f"vantix {args.command}: {exc}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    raise SystemExit(main())
