"""Command line of tessel: ``tessel demo``, ``tessel analyze`` and ``tessel screen``."""

from __future__ import annotations

import argparse
import ast
import inspect
import logging
import operator
import sys
import time
from pathlib import Path

# The documented demo factor: 20-day reversal of the back-adjusted close, which the demo market rewards.
DEMO_EXPRESSION = "-(Factor('close') / REF(Factor('close'), 20) - 1)"
DEMO_PERIODS = [1, 5, 20]
DEMO_UNIVERSE = "000300.XSHG"


STORE_HELP = "market store file (default: $VANTIX_STORE or the user cache); before or after the command"


class CliError(Exception):
    """A user error reported as one line, without a traceback."""


# ---- expressions -------------------------------------------------------------------------------------------------


def expression_names() -> dict:
    """The names an expression may use: the public factories of tessel and tessel.lattix."""
    import tessel
    from tessel import lattix

    names = {}
    for module in (tessel, lattix):
        for name in getattr(module, "__all__", []):
            if hasattr(module, name):
                names[name] = getattr(module, name)
    return names


_ALLOWED_NODES = (ast.Expression, ast.Call, ast.Name, ast.Load, ast.Constant, ast.BinOp, ast.UnaryOp, ast.keyword,
                  ast.List, ast.Tuple, ast.operator, ast.unaryop)

# Bounds of what an expression may compute before any data is read: a factor needs small constants, and these keep
# `10 ** 10 ** 10` or `'c' * 10 ** 10` from running for hours or filling the memory, and a long chain of terms
# from exhausting the interpreter's stack (here or when the factor runs).
_MAX_DEPTH = 100
_MAX_INT_BITS = 4096
_MAX_LENGTH = 10_000

_BINARY = {ast.Add: operator.add, ast.Sub: operator.sub, ast.Mult: operator.mul, ast.Div: operator.truediv,
           ast.FloorDiv: operator.floordiv, ast.Mod: operator.mod, ast.Pow: operator.pow,
           ast.LShift: operator.lshift, ast.RShift: operator.rshift, ast.BitOr: operator.or_,
           ast.BitXor: operator.xor, ast.BitAnd: operator.and_, ast.MatMult: operator.matmul}
_UNARY = {ast.UAdd: operator.pos, ast.USub: operator.neg, ast.Invert: operator.invert, ast.Not: operator.not_}


class _ExpressionError(Exception):
    """What is wrong with an expression, without the expression itself."""


def _depth(tree) -> int:
    deepest, stack = 0, [(tree, 1)]
    while stack:
        node, level = stack.pop()
        deepest = max(deepest, level)
        stack.extend((child, level + 1) for child in ast.iter_child_nodes(node))
    return deepest


def _size_bits(value) -> int:
    return abs(value).bit_length() if isinstance(value, int) else 0


def _check_constant_op(op, left, right):
    """Refuse constant arithmetic whose result would be larger than any factor needs, before computing it."""
    ints = isinstance(left, int) and isinstance(right, int)
    sequences = (str, bytes, list, tuple)
    if isinstance(op, ast.Pow) and ints and right > 0 and abs(left) > 1:
        too_big = right > _MAX_INT_BITS or right * _size_bits(left) > _MAX_INT_BITS
    elif isinstance(op, ast.Mult) and ints:
        too_big = _size_bits(left) + _size_bits(right) > _MAX_INT_BITS
    elif isinstance(op, ast.Mult) and (isinstance(left, sequences) or isinstance(right, sequences)):
        seq, times = (left, right) if isinstance(left, sequences) else (right, left)
        too_big = isinstance(times, int) and len(seq) * max(times, 0) > _MAX_LENGTH
    elif isinstance(op, ast.Add) and isinstance(left, sequences) and isinstance(right, sequences):
        too_big = len(left) + len(right) > _MAX_LENGTH
    elif isinstance(op, ast.LShift) and ints:
        too_big = right > _MAX_INT_BITS or _size_bits(left) + right > _MAX_INT_BITS
    elif isinstance(op, ast.Mod) and isinstance(left, (str, bytes)):
        raise _ExpressionError("string formatting with % is not allowed")
    else:
        too_big = False
    if too_big:
        raise _ExpressionError("a constant of the expression is too large (more than {} bits or {} items)".format(
            _MAX_INT_BITS, _MAX_LENGTH))


def first_line(message, fallback: str = "") -> str:
    """The first line of a message (an exception, a warning), or ``fallback`` when it says nothing."""
    text = str(message).strip()
    return text.splitlines()[0] if text else fallback


def _call_error(func, args, kwargs, exc) -> str:
    name = getattr(func, "__name__", type(func).__name__)
    detail = first_line(exc)
    if not detail and isinstance(exc, AssertionError):
        # The industry operators assert their source without a message: say which argument it was.
        from tessel import lattix

        try:
            source = inspect.signature(func).bind(*args, **kwargs).arguments.get("source")
        except (TypeError, ValueError):
            source = None
        if source is not None and source not in lattix._INDUSTRY_SOURCES:
            detail = "source must be one of {}, got {!r}".format(", ".join(map(repr, lattix._INDUSTRY_SOURCES)),
                                                                 source)
    return "{}(): {}".format(name, detail or "refused its arguments ({})".format(type(exc).__name__))


def _evaluate(node, names):
    """The value of a checked expression tree: the allowed nodes only, constant arithmetic within bounds."""
    from tessel.interface import AbstractFactor

    if isinstance(node, ast.Expression):
        return _evaluate(node.body, names)
    if isinstance(node, ast.Constant):
        return node.value
    if isinstance(node, ast.Name):
        return names[node.id]
    if isinstance(node, (ast.List, ast.Tuple)):
        items = [_evaluate(item, names) for item in node.elts]
        return items if isinstance(node, ast.List) else tuple(items)
    if isinstance(node, ast.UnaryOp):
        operand = _evaluate(node.operand, names)
        if isinstance(node.op, ast.Invert) and isinstance(operand, int) and _size_bits(operand) > _MAX_INT_BITS:
            raise _ExpressionError("a constant of the expression is too large")
        return _UNARY[type(node.op)](operand)
    if isinstance(node, ast.BinOp):
        left, right = _evaluate(node.left, names), _evaluate(node.right, names)
        if not isinstance(left, AbstractFactor) and not isinstance(right, AbstractFactor):
            _check_constant_op(node.op, left, right)
        return _BINARY[type(node.op)](left, right)
    if isinstance(node, ast.Call):
        func = _evaluate(node.func, names)
        args = [_evaluate(arg, names) for arg in node.args]
        kwargs = {}
        for keyword in node.keywords:
            if keyword.arg is None:
                raise _ExpressionError("**arguments are not allowed")
            kwargs[keyword.arg] = _evaluate(keyword.value, names)
        if not callable(func):
            raise _ExpressionError("{} is not callable".format(type(func).__name__))
        try:
            return func(*args, **kwargs)
        except (RecursionError, MemoryError):
            raise
        except Exception as exc:  # the factories' own checks, whatever their type
            raise _ExpressionError(_call_error(func, args, kwargs, exc)) from None
    raise _ExpressionError("{} is not allowed".format(type(node).__name__))


def _shown(text: str) -> str:
    return repr(text if len(text) <= 80 else text[:77] + "...")


def parse_expression(text: str):
    """Build a factor from an expression text; only factories, numbers, strings and arithmetic are allowed.

    Every problem (syntax, a name that is not a factory, a factory refusing its arguments, a constant too large,
    a division by zero, nesting deeper than the bound) is a CliError "bad factor expression ...".
    """
    shown = _shown(text)
    try:
        tree = ast.parse(text, mode="eval")
    except SyntaxError as exc:
        raise CliError(f"bad factor expression {shown}: {exc.msg} at column {exc.offset}") from None
    except (RecursionError, MemoryError, ValueError):
        raise CliError(f"bad factor expression {shown}: nested more than {_MAX_DEPTH} levels deep or too long; "
                       "split it into named parts") from None
    names = expression_names()
    for node in ast.walk(tree):
        if not isinstance(node, _ALLOWED_NODES):
            raise CliError(f"bad factor expression {shown}: {type(node).__name__} is not allowed; use the "
                           f"factories ({', '.join(sorted(names))}), numbers, strings and + - * / **")
        if isinstance(node, ast.Name) and node.id not in names:
            raise CliError(f"bad factor expression {shown}: unknown name {node.id!r}; known: "
                           f"{', '.join(sorted(names))}")
    if _depth(tree) > _MAX_DEPTH:
        raise CliError(f"bad factor expression {shown}: nested more than {_MAX_DEPTH} levels deep; split it into "
                       "named parts")
    from tessel.interface import AbstractFactor

    try:
        factor = _evaluate(tree, names)
    except _ExpressionError as exc:
        raise CliError(f"bad factor expression {shown}: {exc}") from None
    except RecursionError:
        raise CliError(f"bad factor expression {shown}: nested too deeply") from None
    except MemoryError:
        raise CliError(f"bad factor expression {shown}: out of memory while evaluating it") from None
    except Exception as exc:  # arithmetic on the constants: 1/0, overflow, operand types
        raise CliError(f"bad factor expression {shown}: {first_line(exc, type(exc).__name__)}") from None
    if not isinstance(factor, AbstractFactor):
        raise CliError(f"bad factor expression {shown}: it gives {type(factor).__name__}, not a factor")
    return factor


# ---- running -------------------------------------------------------------------------------------------------


def _periods(text: str) -> list[int]:
    try:
        values = [int(p) for p in text.split(",") if p.strip()]
    except ValueError:
        raise CliError(f"--period: expect positive integers separated by commas, got {text!r}") from None
    if not values or min(values) < 1:
        raise CliError(f"--period: expect positive integers separated by commas, got {text!r}")
    return values


def _neutralization(method: str, styles: str | None):
    if styles:
        if method not in ("style", "industry_style"):
            raise CliError("--styles needs --neutralization style or industry_style")
        return (method, [s.strip() for s in styles.split(",") if s.strip()])
    return method


def run_analysis(factor, *, start, end, periods, out, universe=None, options=None, title=None):
    """Analyse, print the summary and the time breakdown, write the report; returns the result."""
    import tessel.analysis  # noqa: F401 - loaded before the clock starts: imports are not the expression's time
    from tessel.analysis.report import check_report_path
    from tessel.notebook import factor_analysis

    check_report_path(out)  # before the work, not after it
    options = dict(options or {})
    t0 = time.perf_counter()
    print(f"analysing {title or factor} from {start} to {end}, periods {periods}"
          + (f", universe {universe if isinstance(universe, str) else f'of {len(universe)} ids'}" if universe else ""),
          file=sys.stderr)
    result = factor_analysis(factor, periods, start_date=start, end_date=end, universe=universe, **options)
    analysed = time.perf_counter() - t0
    if title:
        result.factor_name = title
    timings = dict(result.timings)
    # What the analysis function did not account for: evaluating the expression, calendar and instrument lists.
    # Set before saving, so the report's timings section shows it too.
    result.timings = timings = {"expression": max(analysed - sum(timings.values()), 0.0), **timings}
    t1 = time.perf_counter()
    path = result.save(out)
    timings["report"] = time.perf_counter() - t1
    print_summary(result)
    total = time.perf_counter() - t0
    print("time: " + ", ".join(f"{k} {v:.1f}s" for k, v in timings.items()) + f"; total {total:.1f}s")
    print(f"report written to {Path(path).resolve()}")
    return result


def print_summary(result) -> None:
    """The direction, the figures (one per line, one column per period) and the notes of a result."""
    summary = result.summary()
    notes = summary.attrs.get("notes", [])
    if result.direction:
        print(result.direction)
    from tessel.analysis.report import format_table, text_table

    # The report's formatting: percent for returns and shares, two decimals for t-stats and ratios.
    print(text_table(format_table(summary.T, by="index"), "figure"))
    for note in notes:
        if note != result.direction:
            print(f"note: {note}")
    if getattr(result, "coverage", None) is not None:
        from tessel.analysis.coverage import loss_lines

        for line in loss_lines(result.coverage):
            print(f"coverage: {line}")


def _analyze(args: argparse.Namespace) -> int:
    import vantix

    factor = parse_expression(args.factor)
    options = _options(args)
    _use_store(args.store)
    start, end = args.start, args.end
    if start is None or end is None:
        # Without a window, the whole store: its first date to its last.
        calendar = vantix.get_trading_dates("1900-01-01", "2200-12-31")
        if len(calendar) == 0:
            raise CliError("the store holds no trading dates")
        start = start if start is not None else calendar[0].strftime("%Y-%m-%d")
        end = end if end is not None else calendar[-1].strftime("%Y-%m-%d")
    run_analysis(factor, start=start, end=end, periods=_periods(args.period), out=args.out,
                 universe=_universe(args.universe), options=options, title=args.factor)
    return 0


def _universe(text):
    """An index id, or order_book_ids separated by commas: a pool of one's own."""
    if text is None or "," not in text:
        return text
    return [part.strip() for part in text.split(",") if part.strip()]


def read_factor_file(path) -> dict:
    """{name: expression text} of a file of "name: expression" lines; blank lines and # comments are skipped."""
    try:
        lines = Path(path).read_text(encoding="utf-8").splitlines()
    except OSError as exc:
        raise CliError(f"--factors: cannot read {path}: {exc.strerror}") from None
    factors = {}
    for number, line in enumerate(lines, 1):
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        name, sep, expression = text.partition(":")
        name, expression = name.strip(), expression.strip()
        if not sep or not name or not expression:
            raise CliError(f"--factors: line {number} of {path}: expect \"name: expression\", got {text!r}")
        if name in factors:
            raise CliError(f"--factors: line {number} of {path}: the name {name!r} is used twice")
        factors[name] = expression
    if not factors:
        raise CliError(f"--factors: {path} holds no factor")
    return factors


def _screen(args: argparse.Namespace) -> int:
    from tessel.analysis.report import check_report_path, format_table, text_table
    from tessel.batch import screen

    factors = read_factor_file(args.factors)
    check_report_path(args.out)
    for name, value in (("--workers", args.workers), ("--chunk-dates", args.chunk_dates), ("--top", args.top)):
        if value is not None and value < 1:
            raise CliError(f"{name}: expect a positive integer, got {value}")
    _use_store(args.store)
    t0 = time.perf_counter()
    print(f"screening {len(factors)} factors from {args.start} to {args.end}, periods {args.period}"
          + (f", universe {args.universe}" if args.universe else ""), file=sys.stderr)
    options = _options(args)
    result = screen(factors, args.start, args.end, period=_periods(args.period), universe=_universe(args.universe),
                    client=args.scheduler, workers=args.workers, chunk_dates=args.chunk_dates, **options)
    ranked = result.ranked() if result.factors else None
    if ranked is not None:
        period = result.summary.index.get_level_values("period")[0]
        print(f"top {min(args.top, len(ranked))} of {len(ranked)} factors by |IR|, {period}:")
        print(text_table(format_table(ranked.head(args.top)), corner="factor"))
    for name, error in result.errors.items():
        print(f"failed: {name}: {error}")
    path = result.save(args.out)
    print(f"time: {time.perf_counter() - t0:.1f}s; report written to {Path(path).resolve()}")
    return 0 if result.factors else 2


def _use_store(path):
    import vantix

    if path is not None:
        vantix.init(path)


def _ensure_market() -> str:
    """Fill the market store with the default demo market when it is missing or empty; describe what it holds."""
    import vantix
    from vantix.cli import describe_text
    from vantix.demo import build_demo_store, default_size
    from vantix.store import contents

    path = vantix.store_path()
    found = contents(path)
    if found.kind == "store":
        return describe_text(path)
    if not found.fillable:
        # Never write over what a file holds: another program's database, an unfinished import, ...
        advice = "" if found.kind == "in_use" else (
            f"; the demo fills only a new or empty store file (`vantix --store {path} demo --force` replaces it)")
        raise vantix.StoreError(found.text + advice)
    size = default_size()
    print(f"filling {path} with a demo market ({size['n_stocks']} stocks, {size['start']} to {size['end']})")
    build_demo_store(path, **size)
    return describe_text(path)


def _demo(args: argparse.Namespace) -> int:
    import vantix

    _use_store(args.store)
    print(_ensure_market())
    calendar = vantix.get_trading_dates("1990-01-01", "2100-12-31")
    # Leave room for the 20-day look-back before the window and the longest holding period after it.
    start = calendar[min(60, len(calendar) // 4)].strftime("%Y-%m-%d")
    end = calendar[-(max(DEMO_PERIODS) + 5)].strftime("%Y-%m-%d")
    factor = parse_expression(DEMO_EXPRESSION)
    options = dict(neutralization="industry", ascending=False)
    run_analysis(factor, start=start, end=end, periods=DEMO_PERIODS, out=args.out, universe=DEMO_UNIVERSE,
                 options=options, title=DEMO_EXPRESSION)
    return 0


def _analysis_options(parser):
    """The analysis options of `tessel analyze`, shared by `tessel screen`."""
    an = parser
    an.add_argument("--universe", help="index whose members are analysed on each date, e.g. 000300.XSHG, or "
                                       "order_book_ids separated by commas, the same on every date (default: "
                                       "every stock of the store)")
    an.add_argument("--frequency", default="D", choices=["D", "W", "M"], help="rebalancing frequency")
    an.add_argument("--shift", type=int, default=1, help="trading days before a factor value is traded")
    an.add_argument("--quantile", type=int, default=5, help="number of groups")
    order = an.add_mutually_exclusive_group()
    order.add_argument("--ascending", dest="ascending", action="store_true", default=True,
                       help="small factor values form the first group (q1) and the IC is that of the reversed "
                            "factor (default)")
    order.add_argument("--descending", dest="ascending", action="store_false",
                       help="large factor values form the first group (q1); the IC is that of the factor as given")
    an.add_argument("--winzorization", "--winsorization", dest="winzorization", default="mad",
                    choices=["mad", "percentile", "std", "none"],
                    help="outlier treatment, as the Python keyword winzorization (default: %(default)s)")
    an.add_argument("--no-normalization", action="store_true", help="skip the per-date z-score")
    an.add_argument("--neutralization", default="none", choices=["none", "industry", "style", "industry_style"])
    an.add_argument("--styles", help="style factors for style neutralization, comma separated (default: all)")
    an.add_argument("--exclude-st", action="store_true", help="drop stocks on their ST dates")
    an.add_argument("--exclude-new", action="store_true", help="drop stocks in their first 180 days after listing")
    an.add_argument("--benchmark", default="000300.XSHG",
                    help="benchmark index, or 'none' for no benchmark figures (default: %(default)s)")
    an.add_argument("--pearson", action="store_true", help="Pearson IC instead of rank IC")
    an.add_argument("--tradable", action="store_true",
                    help="groups trade only what the market allowed: no buying suspended or limit-up stocks, no "
                         "selling suspended or limit-down ones (held until they can be sold)")


def _options(args) -> dict:
    """The analysis options of the parsed arguments, as the analysis functions take them."""
    # The notebook call takes False for "no benchmark" (None is refused there).
    benchmark = False if args.benchmark.strip().lower() in ("none", "") else args.benchmark
    options = dict(frequency=args.frequency, shift=args.shift, rank_ic=not args.pearson, quantile=args.quantile,
                   ascending=args.ascending, winzorization=args.winzorization,
                   normalization=not args.no_normalization,
                   neutralization=_neutralization(args.neutralization, args.styles),
                   include_st=not args.exclude_st, include_new=not args.exclude_new, benchmark=benchmark)
    if args.tradable:
        options["tradable"] = True
    return options


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="tessel", description="Factor research on the A-share market.")
    # Accepted before the command (as vantix takes it) and after it; the one given last counts.
    parser.add_argument("--store", default=None, help=STORE_HELP)
    sub = parser.add_subparsers(dest="command", required=True)

    demo = sub.add_parser("demo", help="fill the demo market store if empty, analyse the demo factor, write a report",
                          description=f"Analyses the demo factor {DEMO_EXPRESSION} (20-day reversal) over "
                                      f"{DEMO_UNIVERSE}, periods {DEMO_PERIODS}, industry-neutralised.")
    demo.add_argument("--store", default=argparse.SUPPRESS, help=STORE_HELP)
    demo.add_argument("--out", default="tessel-demo-report.html", help="report file (default: %(default)s)")
    demo.set_defaults(func=_demo)

    an = sub.add_parser("analyze", help="analyse a factor expression and write a report")
    an.add_argument("--factor", required=True,
                    help="expression of the public factories, e.g. \"RANK(-DELTA(Factor('close'), 20))\"; "
                         "one that starts with '-' may also be written --factor=\"-Factor('close')\"")
    an.add_argument("--start", help="first date, e.g. 2017-01-03 (default: the store's first trading date)")
    an.add_argument("--end", help="last date (default: the store's last trading date; forward returns that "
                                  "would need later dates are left out)")
    an.add_argument("--period", default="1,5,20", help="holding periods, comma separated (default: %(default)s)")
    an.add_argument("--out", default="tessel-report.html", help="report file (default: %(default)s)")
    _analysis_options(an)
    an.add_argument("--store", default=argparse.SUPPRESS, help=STORE_HELP)
    an.set_defaults(func=_analyze)

    sc = sub.add_parser("screen", help="analyse many factor expressions at once, on this machine or a Dask cluster",
                        description="Analyses every factor of FILE with the same options (Dask: a local cluster of "
                                    "one worker per core, or --scheduler), prints the top of the ranked table and "
                                    "writes one HTML comparison report.")
    sc.add_argument("--factors", required=True, help='file with one "name: expression" per line (# comments)')
    sc.add_argument("--start", required=True, help="first date, e.g. 2017-01-03")
    sc.add_argument("--end", required=True, help="last date")
    sc.add_argument("--period", default="1,5,20", help="holding periods, comma separated (default: %(default)s)")
    where = sc.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, help="worker processes of the local cluster (default: one per core)")
    where.add_argument("--scheduler", help="address of a running Dask scheduler, e.g. tcp://host:8786")
    sc.add_argument("--chunk-dates", type=int, help="trading dates per task (default: chunks for long windows only)")
    sc.add_argument("--top", type=int, default=20, help="rows of the ranked table printed (default: %(default)s)")
    sc.add_argument("--out", default="screen.html", help="report file (default: %(default)s)")
    _analysis_options(sc)
    sc.add_argument("--store", default=argparse.SUPPRESS, help=STORE_HELP)
    sc.set_defaults(func=_screen)
    return parser


def _attached_factor(argv: list[str]) -> list[str]:
    """``--factor -EXPR`` as ``--factor=-EXPR``: argparse would take an expression starting with '-' for an
    option."""
    out = []
    i = 0
    while i < len(argv):
        if argv[i] == "--factor" and i + 1 < len(argv) and argv[i + 1].startswith("-") and argv[i + 1] != "--":
            out.append(f"--factor={argv[i + 1]}")
            i += 2
        else:
            out.append(argv[i])
            i += 1
    return out


def _show_warning(message, category, filename, lineno, file=None, line=None):
    # One line in the user's terms: where in tessel the warning was raised does not help them.
    print(f"warning: {first_line(message, category.__name__)}", file=sys.stderr)


def main(argv: list[str] | None = None) -> int:
    import warnings

    from vantix.store import StoreError

    argv = _attached_factor(list(sys.argv[1:] if argv is None else argv))
    args = build_parser().parse_args(argv)
    # bokeh logs a line per empty chart (a factor without values on some section): the summary already says so.
    logging.getLogger("bokeh.core.validation.check").setLevel(logging.ERROR)
    try:
        with warnings.catch_warnings():
            warnings.showwarning = _show_warning
            return args.func(args)
    except (CliError, StoreError, ValueError, LookupError) as exc:
        # Bad expressions or dates, empty windows, unknown instruments or universes, a missing store:
        # the message says what is wrong; a traceback would only hide it.
        print(f"tessel: error: {first_line(exc, type(exc).__name__)}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    raise SystemExit(main())
