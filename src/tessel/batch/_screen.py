"""The screen: shared inputs read once on the caller's side, one Dask task per factor (and per chunk of dates)."""

from __future__ import annotations

import importlib
import inspect
import logging
import math
import os
import re
import shutil
import tempfile
import threading
import time
import types
import warnings

import numpy as np
import pandas as pd

from tessel._panel import panel_memory
from tessel.interface import AbstractFactor

# The module (the package attribute of the same name is the function).
fa = importlib.import_module("tessel.analysis.factor_analysis")

# The one-call options a screen applies to every factor, with the one-call's defaults.
ANALYSIS_OPTIONS = ("frequency", "shift", "rank_ic", "quantile", "ascending", "winzorization", "normalization",
                    "neutralization", "include_st", "include_new", "benchmark", "tradable")
# Options a single factor may set for itself: they change its steps, not the inputs the factors share.
FACTOR_OPTIONS = ("rank_ic", "quantile", "ascending", "winzorization", "normalization", "neutralization")
# Dates of the sample the correlation between factors is measured on (evenly spaced over the window).
CORRELATION_DATES = 120
# Chunks of dates by default only for long windows with fewer factors than workers to keep busy.
AUTO_CHUNK_DATES = 500
# Dask's retries of a task whose worker failed, on top of the scheduler's own reassignment of lost tasks.
RETRIES = 2
# Most factors in one task of factors that share sub-expressions (fewer where the screen has few factors per
# worker): enough to share the work, small enough to keep every worker busy to the end.
TASK_FACTORS = 16


# The local cluster listens on localhost only: scheduler, workers and the scheduler's HTTP routes (on a free
# port; no dashboard).
LOCAL_CLUSTER = dict(host="127.0.0.1", dashboard_address=None,
                     scheduler_kwargs={"dashboard": False, "dashboard_address": "127.0.0.1:0"})
# Its workers do not sample their task threads' stacks every few milliseconds for a dashboard profile nobody
# opens (each worker's nanny keeps the settings it was made with, restarts included).
LOCAL_WORKER_CONFIG = {"distributed.worker.profile.enabled": False}


def _defaults():
    from tessel.notebook import factor_analysis

    params = inspect.signature(factor_analysis).parameters
    return {name: params[name].default for name in ANALYSIS_OPTIONS}


def screen(factors, start_date, end_date, period=(1, 5, 20), universe=None, client=None, *, workers=None,
           chunk_dates=None, ic_decay=False, industry_ic=False, progress=True, **options):
    """
    批量因子检验：同一区间、同一组选项下检验多个因子，共享行情、收益、行业、风格暴露等输入，
    在 Dask 分布式集群（默认本机 LocalCluster）上并行计算。

    Parameters
    ----------
    factors : mapping
        因子名称 -> 因子：``AbstractFactor`` 表达式、``tessel analyze`` 接受的表达式文本、因子数据
        （行为交易日、列为 order_book_id 的 DataFrame），或 ``(因子, {选项})``，选项覆盖本因子的
        rank_ic、quantile、ascending、winzorization、normalization、neutralization
    start_date, end_date : date-like
        检验区间（含两端）
    period : int or sequence of int
        持有期，默认 (1, 5, 20)
    universe : str, optional
        股票池（指数代码）
    client : None, str or distributed.Client
        None（默认）在本机启动 LocalCluster（每个 CPU 核一个工作进程，结束时关闭）；
        调度器地址如 ``'tcp://host:8786'``；或已有的 ``distributed.Client``
    workers : int, optional
        本机 LocalCluster 的工作进程数（默认 CPU 核数）；每个进程的 OpenMP 线程数为 核数 / 进程数
    chunk_dates : int, optional
        每个任务的交易日数：长区间按日期分块并行，结果与不分块相同；默认只在因子少于工作进程数的
        两倍且区间超过 1000 个交易日时按 500 个交易日分块
    ic_decay, industry_ic : bool
        是否计算 IC 衰减与行业 IC（默认不计算；``result(name)`` 总是给出完整结果）
    progress : bool
        是否显示按因子计的进度条（终端与 notebook）
    **options
        单因子检验的选项：frequency、shift、rank_ic、quantile、ascending、winzorization、normalization、
        neutralization、include_st、include_new、benchmark、tradable，含义与默认值同
        ``tessel.notebook.factor_analysis``（tradable=True 时停牌、涨跌停标记在调用方读取一次，随共享输入发送）

    Returns
    -------
    tessel.batch.ScreenResult
        ``summary``（每个因子、每个持有期一行）、``ic``、``correlation``、``errors``、``coverage``、
        ``result(name)`` 与 ``save(path)``

    Examples
    --------
    >>> from tessel import Factor, REF
    >>> from tessel.batch import screen
    >>> close = Factor('close')
    >>> factors = {f"rev{n}": -(close / REF(close, n) - 1) for n in (5, 10, 20)}
    >>> result = screen(factors, '2018-01-02', '2019-12-31', period=[1, 5, 20], neutralization='industry')
    >>> result.ranked().head()
    >>> result.save('screen.html')
    """
    from tessel.batch._result import ScreenResult

    t0 = time.perf_counter()
    settings = _settings(period, universe, options)
    entries, errors = _entries(factors, settings)
    for flag, name in ((ic_decay, "ic_decay"), (industry_ic, "industry_ic"), (progress, "progress")):
        if not isinstance(flag, (bool, np.bool_)):
            raise ValueError(f"{name}: expect True or False, got {flag!r}")
    if chunk_dates is not None and (isinstance(chunk_dates, bool) or not isinstance(chunk_dates, (int, np.integer))
                                    or chunk_dates < 1):
        raise ValueError(f"chunk_dates: expect None or a positive integer, got {chunk_dates!r}")
    if workers is not None and client is not None:
        raise ValueError("workers: only for the local cluster; give either workers or client")
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, (int, np.integer))
                                or workers < 1):
        raise ValueError(f"workers: expect a positive integer, got {workers!r}")

    with panel_memory():  # the market's panels read for every factor: on the kernels' pages, as in a task
        context = _context(entries, errors, start_date, end_date, settings, ic_decay=ic_decay,
                           industry_ic=industry_ic)
    outcomes = {}
    timings = {"inputs": time.perf_counter() - t0}
    if entries:
        t1 = time.perf_counter()
        dask_client, close = _connect(client, workers)
        try:
            threads = _local_threads(dask_client) if client is None else None
            outcomes = _run(dask_client, context, entries, chunk_dates, threads, progress)
            context.threads = None
        finally:
            close()
        timings["factors"] = time.perf_counter() - t1
    for name, outcome in outcomes.items():
        if outcome.get("error"):
            errors[name] = outcome["error"]
    return ScreenResult._build(list(factors), outcomes, errors, context, timings, entries)


# ---- options and factors -----------------------------------------------------------------------------------


def _settings(period, universe, options):
    unknown = sorted(set(options) - set(ANALYSIS_OPTIONS))
    if unknown:
        raise TypeError(f"screen() got unexpected keyword argument(s) {', '.join(unknown)}; the analysis options "
                        f"are {', '.join(ANALYSIS_OPTIONS)}")
    settings = dict(_defaults(), **options, period=period, universe=universe)
    if settings["benchmark"] is None:
        raise ValueError("Benchmark required!")
    settings["universe"] = fa._check_options(**settings)[3]
    return settings


def _factor_settings(settings, overrides):
    if not isinstance(overrides, dict):
        raise ValueError(f"expect (factor, {{options}}), got options {overrides!r}")
    bad = sorted(set(overrides) - set(FACTOR_OPTIONS))
    if bad:
        raise ValueError(f"options {', '.join(bad)} apply to the whole screen, not one factor; a factor may set "
                         f"{', '.join(FACTOR_OPTIONS)}")
    merged = dict(settings, **overrides)
    _, industry, styles, _ = fa._check_options(**merged)
    return merged, industry, styles


def _one_line(exc):
    from tessel.cli import first_line

    first = first_line(exc)
    return f"{type(exc).__name__}: {first}" if first else type(exc).__name__


def _entries(factors, settings):
    """{name: entry} of the factors that can be analysed, and {name: one-line error} of those that cannot."""
    from tessel.cli import CliError, parse_expression

    if not hasattr(factors, "items"):
        raise ValueError("factors: expect a mapping of name -> expression, expression text or factor panel")
    entries, errors = {}, {}
    for name, value in factors.items():
        if not isinstance(name, str) or not name:
            raise ValueError(f"factors: names must be non-empty str, got {name!r}")
        try:
            overrides = {}
            if isinstance(value, tuple):
                if len(value) != 2:
                    raise ValueError(f"expect (factor, {{options}}), got a tuple of {len(value)}")
                value, overrides = value
            merged, industry, styles = _factor_settings(settings, overrides)
            if isinstance(value, str):
                try:
                    value = parse_expression(value)
                except CliError as exc:
                    raise ValueError(str(exc)) from None
            if isinstance(value, pd.DataFrame):
                if value.empty:
                    raise ValueError("empty factor panel")
                if not value.columns.is_unique or not pd.Index(value.index).is_unique:
                    raise ValueError("the factor panel repeats dates or order_book_ids")
                kind = "panel"
            elif isinstance(value, AbstractFactor):
                kind = "expression"
                _node_shift(value)
            else:
                raise ValueError(f"expect an expression, expression text or factor panel, got {type(value).__name__}")
        except (ValueError, TypeError, AssertionError) as exc:
            errors[name] = _one_line(exc)
            continue
        step_options = {k: merged[k] for k in ("winzorization", "normalization", "rank_ic", "quantile", "tradable")}
        entries[name] = types.SimpleNamespace(
            name=name, kind=kind, value=value, ascending=merged["ascending"],
            steps=dict(step_options, industry=industry, styles=styles),
            options={k: merged[k] for k in ("period",) + ANALYSIS_OPTIONS + ("universe",)},
            title=repr(value) if kind == "expression" else name)
    return entries, errors


def _node_shift(factor):
    shift = factor.shift
    if isinstance(shift, bool) or not isinstance(shift, (int, np.integer)) or shift < 0:
        raise ValueError("{!r} reports shift {!r}; a look-back must be a non-negative int".format(factor, shift))
    return int(shift)


# ---- structural identity of expression nodes ---------------------------------------------------------------


def _node_key(node, _memo=None):
    """A hashable that is equal for nodes computing the same thing (same class, same settings, same children),
    the same in every process: a sub-expression written twice is evaluated once. Functions count by module and
    name; anything that cannot be named that way (a lambda, an array) by identity, which only shares the object
    itself."""
    memo = {} if _memo is None else _memo
    found = memo.get(id(node))
    if found is not None:
        return found
    cls = type(node)
    state = getattr(node, "__dict__", None)
    if state is None:
        key = ("object", id(node))
    else:
        key = (cls.__module__, cls.__qualname__,
               tuple((k, _value_key(v, memo)) for k, v in sorted(state.items())))
    memo[id(node)] = key
    return key


def _value_key(value, memo):
    if isinstance(value, AbstractFactor):
        return _node_key(value, memo)
    if value is None or isinstance(value, (bool, int, float, str, np.integer, np.floating)):
        return (type(value).__name__, value)
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, tuple(_value_key(v, memo) for v in value))
    if isinstance(value, dict):
        return ("dict", tuple((k, _value_key(v, memo)) for k, v in sorted(value.items(), key=lambda kv: repr(kv[0]))))
    qualname = getattr(value, "__qualname__", None)
    module = getattr(value, "__module__", None)
    if callable(value) and qualname and module and "<" not in qualname:
        return ("function", module, qualname)
    return ("object", id(value))


class _Keys:
    """``_node_key`` with one memo for a whole walk (the nodes stay alive while it runs)."""

    def __init__(self):
        self._memo = {}

    def __call__(self, node):
        return _node_key(node, self._memo)


def _nodes(root, seen=None):
    """Every node object under ``root`` (each once), children before parents."""
    seen = {} if seen is None else seen
    if id(root) not in seen:
        for child in root.sub_factors:
            if not isinstance(child, AbstractFactor):
                raise ValueError("{!r} lists {!r} among its sub_factors; expected factor expressions".format(
                    root, child))
            _nodes(child, seen)
        seen[id(root)] = root
    return seen


class _Labels:
    """An integer label per distinct computation (``_node_key``), given out on the caller's side. A task gets the
    (node, label) pairs of its expression pickled with it, so node identity survives the trip and a worker finds
    every shared panel by label without recomputing keys."""

    def __init__(self):
        self._keys = _Keys()
        self._labels = {}

    def pairs(self, root):
        return [(node, self._labels.setdefault(self._keys(node), len(self._labels)))
                for node in _nodes(root).values()]


def _by_label(pairs):
    """The evaluator's key function of (node, label) pairs."""
    label_of = {id(node): label for node, label in pairs}
    return lambda node: label_of[id(node)]


# ---- the shared inputs ---------------------------------------------------------------------------------------


def _read_leaves(nodes, ids, grid, columns):
    """({label: panel}, {label: one-line error}) of the leaf nodes: read together, or one by one when that fails,
    so a bad leaf fails only the factors that use it."""
    from tessel.engine_v2 import _load_leaves

    try:
        loaded = _load_leaves(list(nodes.values()), ids, grid, columns)
        return {label: loaded[id(node)] for label, node in nodes.items()}, {}
    except Exception:  # noqa: BLE001 - found out leaf by leaf below
        pass
    leaves, failed = {}, {}
    for label, node in nodes.items():
        try:
            leaves[label] = _load_leaves(node, ids, grid, columns)[id(node)]
        except Exception as exc:  # noqa: BLE001 - one bad factor never fails the screen
            failed[label] = _one_line(exc)
    return leaves, failed


def _context(entries, errors, start_date, end_date, settings, ic_decay, industry_ic):
    """Everything the factors share, read once: dates, instruments, expression leaves, masks, returns,
    benchmark, regressors; sent to every worker once. Factors whose leaves cannot be read move to ``errors``."""
    import vantix
    from tessel.engine_v2 import _CALENDAR_START, _membership
    from tessel.notebook.exposure import _data_source, _expression_window

    if start_date is None or end_date is None:
        raise ValueError("both start_date and end_date must not be None!")
    source = _data_source()
    universe, period = settings["universe"], settings["period"]
    prev_start, end, ids = _expression_window(source, start_date, end_date, universe, period)
    panels = [e for e in entries.values() if e.kind == "panel"]
    if panels and len(panels) == len(entries):
        # A screen of panels only: the instruments of the panels, as a one-call analysis of each would take.
        ids = list(dict.fromkeys(c for e in panels for c in e.value.columns))
    if not ids:
        raise ValueError("no instruments listed over the window")
    columns = pd.Index(ids, name="order_book_id")

    labels = _Labels()
    expressions = [e for e in entries.values() if e.kind == "expression"]
    lookback = max((_node_shift(e.value) for e in expressions), default=0)
    window = pd.DatetimeIndex(vantix.get_trading_dates(prev_start, end))
    before = pd.DatetimeIndex(vantix.get_trading_dates(_CALENDAR_START, prev_start))[:-1]
    before = before[len(before) - min(lookback, len(before)):]
    grid = before.append(window)
    grid.name = "datetime"
    first = len(before)  # grid row of the day before the window

    leaves = {}
    shared = {}  # label -> (node, its pairs): sub-expressions (not leaves) that several factors use
    if expressions:
        nodes = {}
        for e in expressions:
            e.pairs = labels.pairs(e.value)
            for node, label in e.pairs:
                nodes.setdefault(label, node)
        # One leaf object per distinct leaf: each field is read once.
        leaves, failed = _read_leaves({k: n for k, n in nodes.items() if not n.sub_factors}, ids, grid, columns)
        for e in list(expressions):
            bad = [failed[label] for _, label in e.pairs if label in failed]
            if bad:
                errors[e.name] = bad[0]
                del entries[e.name]
                expressions.remove(e)
        users = {}
        # Factors of the same expression share their evaluation (_tasks): a label counts once per distinct
        # expression.
        for pairs in {e.pairs[-1][1]: e.pairs for e in expressions}.values():
            for label in {label for node, label in pairs if node.sub_factors}:
                users[label] = users.get(label, 0) + 1
        for label, count in sorted(users.items()):  # children before parents: a child's label is the smaller
            if count > 1:
                shared[label] = (nodes[label], labels.pairs(nodes[label]))

    membership = None
    if universe is not None and expressions:
        membership = _membership(universe, grid[first:], columns).to_numpy()

    analysis_dates = grid[first + 1:]
    inputs = fa._SharedInputs(source, analysis_dates, columns, fa._check_periods(period),
                              frequency=settings["frequency"], universe=universe, include_st=settings["include_st"],
                              include_new=settings["include_new"], benchmark=settings["benchmark"])
    selections = list(dict.fromkeys((fa.INDUSTRY_SOURCE if e.steps["industry"] else None,
                                     e.steps["styles"] if not isinstance(e.steps["styles"], list)
                                     else tuple(e.steps["styles"]))
                                    for e in entries.values()
                                    if e.steps["industry"] or e.steps["styles"] is not None))
    industry_ic = industry_ic and fa._industry_ic_available()[0]
    inputs.load(regressors=[(i, list(s) if isinstance(s, tuple) else s) for i, s in selections],
                industry_ic=industry_ic)
    if settings["tradable"]:
        # The trade flags of the factor's dates (its rebalance dates in the window), as the steps ask for them.
        dates, _ = inputs.rebalance_dates()
        inputs.trade_flags(dates[(dates >= inputs.index[0]) & (dates <= inputs.index[-1])], columns)

    aligned = {}
    for e in panels:
        panel = e.value.copy(deep=False)
        panel.index = pd.to_datetime(panel.index)
        aligned[e.name] = panel.reindex(index=grid, columns=columns)
    # Every factor's rank IC reads the same forward returns: sorted once per process.
    inputs.sort_returns = len(entries) > 1
    return types.SimpleNamespace(grid=grid, first=first, grid_lookback=lookback, columns=columns, leaves=leaves,
                                 shared=shared, membership=membership, inputs=inputs, panels=aligned,
                                 settings=settings, ic_decay=ic_decay, industry_ic=industry_ic, threads=None)


# ---- one factor ----------------------------------------------------------------------------------------------


def _grid_rows(context, a, b, shift):
    """Grid rows to evaluate for the analysis dates a..b (positions in the window): their look-back included."""
    lookback = context.grid_lookback
    lo = max(0, context.first + 1 + a - shift - lookback)
    return lo, context.first + 1 + b + 1


def _on_rows(context, node, pairs, rows, kept=None):
    """The expression ``node`` on the grid rows lo..hi-1, from the leaves. ``kept``: {(label, lo, hi): panel} of
    the sub-expressions several factors share that earlier factors of the task evaluated; those this one
    evaluates are added to it (``_keep_for`` drops what no later factor reads)."""
    from tessel.engine_v2 import _Evaluator

    lo, hi = rows
    mine = {label for _, label in pairs}
    memo = {label: panel.iloc[lo:hi] for label, panel in context.leaves.items() if label in mine}
    shared = [label for label in mine if label in context.shared] if kept is not None else []
    for label in shared:
        panel = kept.get((label, lo, hi))
        if panel is not None:
            memo[label] = panel
    evaluator = _Evaluator(context.grid[lo:hi], context.columns, memo, key=_by_label(pairs))
    value = evaluator.value(node)
    for label in shared:
        if label not in memo and label in evaluator._memo:
            kept[(label, lo, hi)] = evaluator._memo[label]
    return value


def _keep_for(kept, later):
    """Drops from ``kept`` the shared panels none of the ``later`` entries reads: an entry reads a kept panel
    where its expression reaches it from the root without passing another kept one (the parts of a kept
    sub-expression are not evaluated again)."""
    labels = {label for label, _, _ in kept}
    needed = set()
    for entry in later:
        if entry.kind != "expression" or not labels:
            continue
        label_of = _by_label(entry.pairs)
        stack = [entry.value]
        while stack:
            node = stack.pop()
            label = label_of(node)
            if label in labels:
                needed.add(label)
            else:
                stack.extend(node.sub_factors)
    for key in [key for key in kept if key[0] not in needed]:
        del kept[key]


def _delayed(context, entry, a, b, panel=None, kept=None):
    """The factor of the analysis dates a..b as the one-call analysis receives it: from the day before the window
    on (expressions masked by the universe), delayed by ``shift`` rows, on the dates a..b. Without a gap at the
    start it is a view of the evaluated panel (the steps after it do not write into their input)."""
    from tessel._panel import values_of

    shift = entry.options["shift"]
    lo, hi = _grid_rows(context, a, b, shift)
    if entry.kind == "panel":
        panel = panel.iloc[lo:hi]
    else:
        panel = _on_rows(context, entry.value, entry.pairs, (lo, hi), kept)
    # Only the day before the window and later are evaluated by the one-call analysis; earlier rows are look-back.
    start = max(lo, context.first)
    values = np.asarray(values_of(panel), dtype=np.float64)[start - lo:]
    if entry.kind == "expression" and context.membership is not None:
        values = np.where(context.membership[start - context.first:hi - context.first], values, np.nan)
    # Date i takes the value of grid row first + 1 + i - shift; rows before `start` are missing.
    source, n = context.first + 1 + a - shift, b - a + 1
    if source >= start:
        values = values[source - start:source - start + n]
    else:
        gap = min(start - source, n)
        values = np.concatenate([np.full((gap, values.shape[1]), np.nan), values[:n - gap]])
    dates = context.inputs.index[a:b + 1].rename("datetime")
    return pd.DataFrame(values, index=dates, columns=context.columns.rename("order_book_id"), copy=False)


def _step_keys(steps):
    """A key per preprocessing step of ``fa._steps``: equal keys up to a step, equal panel after it."""
    styles = steps["styles"]
    return {"winzorization": steps["winzorization"], "normalization": steps["normalization"],
            "neutralization": (steps["industry"], tuple(styles) if isinstance(styles, list) else styles)}


def _prepared(context, entry, a, b, panel=None, coverage=None, memo=None, kept=None):
    """The factor of the analysis dates a..b: delayed, masked, on its rebalance dates, preprocessed; each stage's
    cells counted in ``coverage`` when given. ``memo`` (a dict, one per expression) keeps every stage for the
    next factor of the same expression: the stages it shares with it are done once. ``kept``: as for
    ``_on_rows``."""
    memo = {} if memo is None or coverage is not None else memo
    key = ()
    factor = memo.get(key)
    if factor is None:
        factor = _delayed(context, entry, a, b, panel, kept)
        if coverage is not None:
            coverage.record("input factor", factor)
        factor = context.inputs.masked(factor, coverage)
        factor, _ = context.inputs.rebalanced(factor, coverage)
        memo[key] = factor
    pre, _ = fa._steps(context.inputs, **entry.steps)
    keys = _step_keys(entry.steps)
    for name, step in pre:
        key += ((name, keys[name]),)
        found = memo.get(key)
        if found is None:
            found = memo[key] = fa._watched(name, step, coverage=coverage).process(factor)
        factor = found
    return factor


def _analysed(context, entry, factor, ic_decay, industry_ic, coverage=None, notes=(), statistics=True):
    """The analysis steps on the preprocessed factor, as the one-call analysis runs them: its
    FactorAnalysisResult (with the coverage tables when ``coverage`` recorded the stages; without
    ``statistics``, no quantile group statistics or rank autocorrelation, nor the returns and turnover of the
    groups between the first and the last, which no summary figure reads)."""
    from tessel.analysis.report import FactorAnalysisResult

    inputs = context.inputs
    _, analysers = fa._steps(inputs, ic_decay=ic_decay, industry_ic=industry_ic, statistics=statistics,
                             **entry.steps)
    engine = fa.evalcore.FactorAnalysisEngine()
    for step in analysers:
        engine.append(step)
    _, returns = inputs.rebalance_dates()
    periods, period_notes = fa._usable_periods(fa._check_periods(entry.options["period"]), len(factor))
    notes = list(notes) + period_notes
    results = engine.analysis(factor, returns, ascending=entry.options["ascending"], periods=periods)
    notes += fa._benchmark_notes(entry.options["benchmark"], results)
    options = {k: entry.options[k] for k in ("period", "frequency", "universe", "shift", "rank_ic", "quantile",
                                             "ascending", "winzorization", "normalization", "neutralization",
                                             "include_st", "include_new", "benchmark")}
    if entry.options["tradable"]:
        options["tradable"] = True  # only when on, as in the one-call analysis
    tables = {}
    if coverage is not None:
        tables = dict(zip(("coverage", "coverage_by_date"), coverage.tables(results.get("ic"), results.get("quantile"))))
    return FactorAnalysisResult(results, factor_name=entry.title, periods=periods, start_date=factor.index[0],
                                end_date=factor.index[-1], options=options, notes=notes, **tables)


def _full_result(context, entry):
    """The entry's FactorAnalysisResult, as the one-call analysis gives it (IC decay and industry IC included)."""
    from tessel.analysis.coverage import CoverageRecorder

    coverage = CoverageRecorder()
    industry_ic, notes = fa._industry_ic_available()
    factor = _prepared(context, entry, 0, len(context.inputs.index) - 1, context.panels.get(entry.name), coverage)
    return _analysed(context, entry, factor, ic_decay=True, industry_ic=industry_ic, coverage=coverage, notes=notes)


def _sampled_ranks(factor):
    """Per-date ranks of the factor on the correlation's sample of dates, centred and scaled to unit length
    (missing values at the date's mean rank), float32: their dot product is the rank correlation."""
    from tessel import _core
    from tessel._panel import values_of

    n = len(factor.index)
    rows = np.unique(np.linspace(0, n - 1, min(n, CORRELATION_DATES)).round().astype(np.int64))
    values = np.ascontiguousarray(values_of(factor)[rows])
    ranks = _core.rank(values, "average", True, False, "keep")
    ranks = np.where(np.isfinite(values), ranks, np.nan)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a date without any value has no mean rank
        ranks -= np.nanmean(ranks, axis=1, keepdims=True) if ranks.size else 0
    ranks = np.nan_to_num(ranks, nan=0.0)
    norm = np.sqrt((ranks * ranks).sum(axis=1, keepdims=True))
    with np.errstate(invalid="ignore", divide="ignore"):
        ranks = np.where(norm > 0, ranks / norm, 0.0)
    return factor.index[rows], ranks.astype(np.float32)


def _outcome(context, entry, factor):
    """What the screen keeps of a factor: its summary rows, IC per date, coverage, sampled ranks (no panel)."""
    from tessel._panel import values_of

    with warnings.catch_warnings():
        # A period as long as the window is left out; the summary's notes say so (warnings die on a worker).
        warnings.simplefilter("ignore")
        result = _analysed(context, entry, factor, ic_decay=context.ic_decay, industry_ic=context.industry_ic,
                           statistics=False)
    ic = result.ic_analysis
    dates, ranks = _sampled_ranks(factor)
    values = values_of(factor)  # counted without a frame of flags and its cast (a few ms per market panel)
    coverage = pd.Series(values.shape[1] - np.count_nonzero(np.isnan(values), axis=1), index=factor.index,
                         dtype=np.int64)
    out = {"summary": result.summary(), "ic": ic.ic, "coverage": coverage,
           "rank_dates": dates, "ranks": ranks}
    if ic.ic_decay is not None:
        out["ic_decay"] = ic.ic_decay.groupby(level="decay").mean()
    if ic.ic_industry_distribute is not None:
        out["industry_ic"] = ic.ic_industry_distribute
    return out


class _Shipment:
    """The shared inputs as every worker receives them once. Over a network they travel pickled, as they are. To
    workers on this machine only a handle travels: the inputs' arrays are written once to a file beside them,
    which each worker maps (copy-on-write) when it first reads them, instead of receiving a copy through the
    scheduler over its connection (seconds per worker for a market panel's inputs). The handle keeps what it
    loaded for the tasks after it and pickles without it. ``directory``: where the file goes (None: no file), or a
    function of the file's size in bytes giving it."""

    def __init__(self, value, directory=None):
        self._lock = threading.Lock()
        self._value, self._file = value, None
        if directory is not None:
            import pickle

            buffers = []
            meta = pickle.dumps(value, protocol=5, buffer_callback=buffers.append)
            if callable(directory):
                directory = directory(sum(buffer.raw().nbytes + 64 for buffer in buffers))
            path, spans = os.path.join(directory, "inputs.bin"), []
            with open(path, "wb") as out:
                for buffer in buffers:
                    raw = buffer.raw()
                    out.write(b"\0" * (-out.tell() % 64))  # aligned for any element type
                    spans.append((out.tell(), raw.nbytes))
                    out.write(raw)
            self._file = (path, meta, spans)

    @property
    def path(self):
        return None if self._file is None else self._file[0]

    def __getstate__(self):
        return {"file": self._file} if self._file is not None else {"value": self._value}

    def __setstate__(self, state):
        self._lock = threading.Lock()
        self._file, self._value = state.get("file"), state.get("value")

    def get(self):
        with self._lock:
            if self._value is None:
                import mmap
                import pickle

                path, meta, spans = self._file
                with open(path, "rb") as f:
                    size = os.fstat(f.fileno()).st_size
                    view = memoryview(mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_COPY) if size else b"")
                self._value = pickle.loads(meta, buffers=[view[at:at + n] for at, n in spans])
            return self._value


def _received(shipment):
    """The shared inputs of a task, with the kernels' thread count set for it."""
    context = shipment.get()
    if context.threads:
        from tessel import _core

        _core.set_num_threads(int(context.threads))
    return context


class _Clock:
    """Wall and CPU seconds (time.process_time: this worker process, every thread) since the last reading."""

    def __init__(self):
        self.wall, self.cpu = time.perf_counter(), time.process_time()

    def lap(self):
        wall, cpu = time.perf_counter(), time.process_time()
        lap = wall - self.wall, cpu - self.cpu
        self.wall, self.cpu = wall, cpu
        return lap


def _each_prepared(context, group, a, b, panel):
    """(entry, its factor on the analysis dates a..b, or the exception that stopped it) of each factor of a task
    in turn: the stages of one expression are done once for its factors (they are next to each other), a
    sub-expression several factors share once for the task, kept only while a later factor reads it."""
    memo, kept, current = {}, {}, None
    for i, entry in enumerate(group):
        if _task_key(entry) != current:
            memo, current = {}, _task_key(entry)
        try:
            factor = _prepared(context, entry, a, b, panel, memo=memo, kept=kept)
        except Exception as exc:  # noqa: BLE001 - one bad factor never fails the screen
            factor = exc
        _keep_for(kept, group[i + 1:])
        yield entry, factor


@panel_memory()
def _task_group(shipment, group, panel):
    """The factors of one task (``_tasks``), sharing the stages and sub-expressions they have in common;
    {name: outcome}, a factor's error as its one-line error. Each factor's seconds count from the end of the
    previous one: the first pays for the stages it shares with the others."""
    context = _received(shipment)
    out, clock = {}, _Clock()
    for entry, factor in _each_prepared(context, group, 0, len(context.inputs.index) - 1, panel):
        try:
            if isinstance(factor, Exception):
                raise factor
            out[entry.name] = _outcome(context, entry, factor)
        except Exception as exc:  # noqa: BLE001 - one bad factor never fails the screen
            out[entry.name] = {"error": _one_line(exc)}
        out[entry.name]["seconds"], out[entry.name]["cpu"] = clock.lap()
    return out


@panel_memory()
def _task_chunk(shipment, group, a, b, panel):
    """The preprocessed factors of one task on the analysis dates a..b: {name: (panel or error, seconds, cpu)}."""
    context = _received(shipment)
    out, clock = {}, _Clock()
    for entry, factor in _each_prepared(context, group, a, b, panel):
        if isinstance(factor, Exception):
            factor = {"error": _one_line(factor)}  # passed on to the factor's last task
        out[entry.name] = (factor, *clock.lap())
    return out


@panel_memory()
def _task_combine(shipment, group, chunks):
    """The group's factors from their chunks: {name: outcome}."""
    context = _received(shipment)
    out = {}
    for entry in group:
        clock = _Clock()
        parts = [chunk[entry.name] for chunk in chunks]
        failed = next((part for part, _, _ in parts if isinstance(part, dict)), None)
        if failed is not None:
            out[entry.name] = dict(failed)
            continue
        try:
            out[entry.name] = _outcome(context, entry, pd.concat([part for part, _, _ in parts]))
        except Exception as exc:  # noqa: BLE001
            out[entry.name] = {"error": _one_line(exc)}
        wall, cpu = clock.lap()
        out[entry.name]["seconds"] = wall + sum(s for _, s, _ in parts)
        out[entry.name]["cpu"] = cpu + sum(c for _, _, c in parts)
    return out


# ---- the cluster ---------------------------------------------------------------------------------------------


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on every platform
        return os.cpu_count() or 1


def _connect(client, workers):
    """(a distributed.Client, a function closing what this call opened)."""
    try:
        import distributed
    except ImportError as exc:  # a dependency of tessel; only an incomplete install lacks it
        raise ImportError("tessel.batch needs dask[distributed]: pip install 'dask[distributed]'") from exc

    if client is None:
        cluster = local_cluster(workers or _cores(), silence_logs=logging.ERROR)
        try:
            opened = distributed.Client(cluster)
        except BaseException:
            cluster.close()
            raise

        def close():
            opened.close()
            cluster.close()

        return opened, close
    if isinstance(client, str):
        opened = distributed.Client(client)
        return opened, opened.close
    if isinstance(client, distributed.Client):
        return client, lambda: None
    raise ValueError(f"client: expect None, a scheduler address such as 'tcp://host:8786' or a "
                     f"distributed.Client, got {client!r}")


def local_cluster(n_workers, **options):
    """A ``distributed.LocalCluster`` of ``n_workers`` one-thread worker processes on localhost, set up as the
    screen starts its own (``options``: further LocalCluster arguments)."""
    import dask
    import distributed

    with dask.config.set(LOCAL_WORKER_CONFIG):
        return distributed.LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                                        **LOCAL_CLUSTER, **options)


def _local_threads(client):
    workers = len(client.scheduler_info().get("workers", {})) or 1
    return max(1, _cores() // workers)


def _chunks(n_dates, n_tasks, n_workers, chunk_dates):
    if chunk_dates is None:
        if n_tasks >= 2 * n_workers or n_dates <= 2 * AUTO_CHUNK_DATES:
            return [(0, n_dates - 1)]
        chunk_dates = AUTO_CHUNK_DATES
    count = math.ceil(n_dates / chunk_dates)
    return [(i * chunk_dates, min(n_dates, (i + 1) * chunk_dates) - 1) for i in range(count)]


def _task_key(entry):
    """Equal for the factors of one expression (equal structure); each factor panel its own."""
    return ("expression", entry.pairs[-1][1]) if entry.kind == "expression" else ("panel", entry.name)


def _tasks(entries, shared=(), n_workers=1):
    """The factors in tasks, the largest first: those of one expression together, and expressions sharing a
    sub-expression (``shared``: its labels) in one task of up to ``TASK_FACTORS`` factors (split evenly when
    more; fewer where the screen has few factors per worker), so that a shared panel is evaluated once and kept
    by one worker only while the task needs it. Each factor panel alone."""
    groups = {}
    for entry in entries.values():
        groups.setdefault(_task_key(entry), []).append(entry)
    groups = list(groups.values())
    # Expressions joined by a shared label, in their order of appearance.
    parent = list(range(len(groups)))

    def root(i):
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i

    owner = {}
    for i, group in enumerate(groups):
        if group[0].kind != "expression":
            continue
        for _, label in group[0].pairs:
            if label in shared:
                j = root(owner.setdefault(label, i))
                parent[max(root(i), j)] = min(root(i), j)
    families = {}
    for i, group in enumerate(groups):
        families.setdefault(root(i), []).append(group)
    cap = max(1, min(TASK_FACTORS, math.ceil(len(entries) / (3 * max(1, n_workers)))))
    tasks = []
    for family in families.values():
        size = sum(len(group) for group in family)
        pieces = [[] for _ in range(math.ceil(size / cap))]
        done = 0
        for group in family:
            # Contiguous pieces of about equal size; an expression's factors stay together.
            pieces[min(len(pieces) - 1, int((done + len(group) / 2) * len(pieces) // size))].extend(group)
            done += len(group)
        tasks.extend(piece for piece in pieces if piece)
    return sorted(tasks, key=len, reverse=True)


def _on_this_machine(client):
    """Whether every worker of the client listens on a loopback address (a cluster on this machine)."""
    import ipaddress

    from distributed.comm import get_address_host

    addresses = list(client.scheduler_info().get("workers", {}))
    try:
        return bool(addresses) and all(
            get_address_host(a) == "localhost" or ipaddress.ip_address(get_address_host(a)).is_loopback
            for a in addresses)
    except ValueError:  # a host name: not known to be this machine
        return False


# The modules a task imports on a fresh worker besides this one (a second or so of its first task).
TASK_MODULES = ("tessel.engine_v2", "tessel.analysis.factor_analysis", "tessel.analysis.report",
                "tessel.analysis._portfolio", "tessel.analysis.coverage")


async def _warm_up():
    # A coroutine: Dask runs only those without waiting for them (on the worker's event loop, idle then).
    for module in TASK_MODULES:
        importlib.import_module(module)


def _run(client, context, entries, chunk_dates, threads, progress):
    """Submit every task, wait for each group's last one with a progress bar over factors; {name: outcome}."""
    n_workers = len(client.scheduler_info().get("workers", {})) or 1
    groups = _tasks(entries, context.shared, n_workers)
    chunks = _chunks(len(context.inputs.index), len(groups), n_workers, chunk_dates)
    token = f"{os.getpid()}-{time.time_ns()}"
    # The shared inputs go to every worker once (workers on this machine map one file of them) and stay there
    # for the whole screen; tasks name them instead of carrying them, and what a worker derives from them (the
    # compounded and sorted forward returns) it keeps. Factor panels given as data go to one worker each.
    sent = types.SimpleNamespace(**{**vars(context), "panels": {}, "threads": threads})
    # The workers import what the tasks use while the inputs are written and sent, not in their first task.
    client.run(_warm_up, wait=False)
    made = []

    def directory(nbytes):
        made.append(_scratch_directory(nbytes))
        return made[-1]

    try:
        shipment = _Shipment(sent, directory if _on_this_machine(client) else None)
        if made and not all(client.run(os.path.exists, shipment.path).values()):
            shipment = _Shipment(sent)  # a worker that cannot see the file (another file system) gets a copy
        on_workers = client.scatter(shipment, broadcast=True, hash=False)
        return _collect(client, on_workers, context, entries, groups, chunks, token, progress)
    finally:
        for path in made:
            shutil.rmtree(path, ignore_errors=True)


# Shared memory of the machine (Linux): a file written there skips the disk.
SHARED_MEMORY = "/dev/shm"


def _scratch_directory(nbytes):
    """A new directory for the shared inputs' file of ``nbytes``: in shared memory where it has room for twice that
    (writing 400 MB there takes a quarter of a second, to a disk about a second), else the temporary directory.
    Its name carries this process's id, so that a later screen removes it if this process dies before it can."""
    prefix = f"tessel-screen-{os.getpid()}-"
    try:
        _remove_orphans(SHARED_MEMORY)
        room = os.statvfs(SHARED_MEMORY)
        if os.access(SHARED_MEMORY, os.W_OK) and room.f_bavail * room.f_frsize >= 2 * nbytes:
            return tempfile.mkdtemp(prefix=prefix, dir=SHARED_MEMORY)
    except (OSError, AttributeError):  # no such directory, or no statvfs on this platform
        pass
    _remove_orphans(tempfile.gettempdir())
    return tempfile.mkdtemp(prefix=prefix)


def _remove_orphans(parent):
    """Removes the inputs' directories in ``parent`` left by screens whose process is gone (killed before it could
    clean up: in shared memory such a file would hold the machine's memory until a restart)."""
    if os.name != "posix":  # the liveness test below is POSIX's signal 0
        return
    try:
        names = os.listdir(parent)
    except OSError:
        return
    for name in names:
        match = re.fullmatch(r"tessel-screen-(\d+)-\w+", name)
        if not match or int(match.group(1)) == os.getpid():
            continue
        try:
            os.kill(int(match.group(1)), 0)
        except ProcessLookupError:
            shutil.rmtree(os.path.join(parent, name), ignore_errors=True)
        except (OSError, OverflowError):  # alive under another user, or not a process id
            pass


def _collect(client, on_workers, context, entries, groups, chunks, token, progress):
    """The tasks of every group submitted, their outcomes gathered as they finish (a progress bar over factors)."""
    from distributed import as_completed
    from tqdm.auto import tqdm

    finals = {}
    for i, group in enumerate(groups):
        panel = None
        if group[0].kind == "panel":
            panel = client.scatter(context.panels[group[0].name], hash=False)
            group = [types.SimpleNamespace(**{**vars(group[0]), "value": None})]
        if len(chunks) == 1:
            finals[i] = client.submit(_task_group, on_workers, group, panel, pure=False, retries=RETRIES,
                                      key=f"screen-factor-{i}-{token}")
            continue
        parts = [client.submit(_task_chunk, on_workers, group, a, b, panel, pure=False, retries=RETRIES,
                               key=f"screen-chunk-{i}-{c}-{token}") for c, (a, b) in enumerate(chunks)]
        finals[i] = client.submit(_task_combine, on_workers, group, parts, pure=False, retries=RETRIES,
                                  key=f"screen-factor-{i}-{token}")
    sizes = {future.key: len(groups[i]) for i, future in finals.items()}
    names = {future.key: [e.name for e in groups[i]] for i, future in finals.items()}
    outcomes = {}
    with tqdm(total=len(entries), desc="screen", unit="factor", disable=None if progress else True) as bar:
        for future in as_completed(list(finals.values())):
            try:
                outcomes.update(future.result())
            except Exception as exc:  # noqa: BLE001 - a task that failed on every retry fails its factors only
                outcomes.update({name: {"error": _one_line(exc)} for name in names[future.key]})
            future.release()
            bar.update(sizes[future.key])
    return outcomes
