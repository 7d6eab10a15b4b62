"""Command line of the market-data client: ``vantix demo``, ``vantix import``, ``vantix export``, ``vantix info``."""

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
    found = store.contents(path)
    if found.kind == "in_use" or not (found.fillable or args.force):
        advice = "" if found.kind == "in_use" else "; pass --force to replace it with a demo market"
        print(f"vantix: {found.text}{advice}", file=sys.stderr)
        return 1
    progress = False if args.no_progress else None
    build_demo_store(path, n_stocks=args.stocks, start=args.start, end=args.end, seed=args.seed, progress=progress)
    print(describe_text(path))
    return 0


def _import(args) -> int:
    from vantix.importer import ImportFileError, import_files

    try:
        counts = import_files(args.paths, _target(args), replace=args.replace, cascade=args.cascade)
    except ImportFileError as exc:
        print(f"vantix import: {exc}", file=sys.stderr)
        print("vantix import: nothing was written", file=sys.stderr)
        return 1
    for table, rows in counts.items():
        print(f"{table}: {rows} rows")
    for table, rows in counts.removed.items():
        print(f"{table}: {rows} rows removed (their ids or dates are no longer in the store)")
    return 0


def _export(args) -> int:
    from vantix.importer import export_store

    counts = export_store(args.directory, _target(args), format=args.format, force=args.force)
    for table, rows in counts.items():
        print(f"{table}: {rows} rows -> {Path(args.directory) / f'{table}.{args.format}'}")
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
    store_help = f"store file (default: ${store.ENV_VAR} or {store.default_path()})"
    parser = argparse.ArgumentParser(prog="vantix", description="Local A-share market-data store.")
    parser.add_argument("--store", help=store_help)
    # --store also after the command; SUPPRESS keeps a value given before it when it is not repeated.
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--store", default=argparse.SUPPRESS, help=store_help)
    sub = parser.add_subparsers(dest="command", required=True)

    demo = sub.add_parser("demo", parents=[common], help="fill the store with a deterministic synthetic market")
    demo.add_argument("--stocks", type=int, default=300, help="number of stocks (default 300)")
    demo.add_argument("--start", default="2015-01-01", help="first calendar date (default 2015-01-01)")
    demo.add_argument("--end", default="2019-12-31", help="last calendar date (default 2019-12-31)")
    demo.add_argument("--seed", type=int, default=0, help="random seed (default 0)")
    demo.add_argument("--force", action="store_true",
                      help="replace whatever the file holds (without it, only a missing or empty file is filled)")
    demo.add_argument("--no-progress", action="store_true", help="no progress bar")
    demo.set_defaults(func=_demo)

    imp = sub.add_parser("import", parents=[common],
                         help="load CSV/Parquet files (one per table, see README) in one transaction")
    imp.add_argument("paths", nargs="+", help="files named <table>.csv/.parquet, or directories holding them")
    imp.add_argument("--replace", action="store_true", help="empty the imported tables first")
    imp.add_argument("--cascade", action="store_true",
                     help="with --replace: also delete rows of other tables that refer to ids or trading dates "
                     "a replaced instruments or calendar file leaves out (without it such an import is refused)")
    imp.set_defaults(func=_import)

    exp = sub.add_parser("export", parents=[common], help="write the store as files in the import format")
    exp.add_argument("directory", help="output directory (created if missing)")
    exp.add_argument("--format", choices=["csv", "parquet"], default="csv", help="file format (default csv)")
    exp.add_argument("--force", action="store_true", help="overwrite files of the same names")
    exp.set_defaults(func=_export)

    info = sub.add_parser("info", parents=[common], help="print what the store holds")
    info.set_defaults(func=_info)

    args = parser.parse_args(argv)
    try:
        return args.func(args)
    except (ValueError, store.StoreError) as exc:
        print(f"vantix {args.command}: {exc}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    raise SystemExit(main())
