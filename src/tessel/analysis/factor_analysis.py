"""The package's one-call factor analysis: options in, a FactorAnalysisEngine run, a FactorAnalysisResult out."""

from __future__ import annotations

import threading
import time
import warnings
from contextlib import contextmanager

import numpy as np
import pandas as pd

import vantix
from tessel._panel import check_labels, panel_memory, trading_days
from tessel.analysis import _portfolio, evalcore

STYLE_FACTORS = ("beta", "book_to_price", "earnings_yield", "growth", "leverage", "liquidity", "momentum",
                 "non_linear_size", "residual_volatility", "size")
WINSORIZATION_CHOICES = ("mad", "percentile", "std", "none")
NEUTRALIZATION_CHOICES = ("none", "industry", "style", "industry_style")
FREQUENCY_CHOICES = ("D", "W", "M")
INDUSTRY_SOURCE = "citics_2019"
# A stock is "new" for this many calendar days after its listing date.
NEW_STOCK_DAYS = 180
# IC decay lags shown in the report (0 to IC_DECAY_LAGS - 1); each lag costs about one plain IC pass.
IC_DECAY_LAGS = 5
# Upper bound of trading days in one rebalancing interval, to load enough returns after the window.
_DAYS_PER_INTERVAL = {"D": 1, "W": 5, "M": 23}


@panel_memory()
def factor_analysis(f, data_source, period, frequency='D', universe=None, shift=1, start_date=None, end_date=None,
                    rank_ic=True, quantile=5, ascending=True, winzorization='mad', normalization=True,
                    neutralization='none', include_st=True, include_new=True, benchmark='000300.XSHG',
                    update_class=None, tradable=False):
    """
    对因子数据做完整的因子检验：去极值、标准化、中性化，然后做 IC、分组收益与因子收益分析。

    Parameters
    ----------
    f : pandas.DataFrame
        因子数据，行为交易日，列为 order_book_id；第 t 行为第 t 个交易日收盘后已知的因子值
    data_source : AnalysisDataSource
        数据源（交易日历、指数成分、ST 标记、上市日期）
    period : int or list of int
        持有期（按调仓周期计），如 5 或 [1, 5, 20]
    frequency : str
        调仓频率：'D' 每个交易日，'W' 每周最后一个交易日，'M' 每月最后一个交易日
    universe : str or list of str, optional
        股票池：指数代码，按每个交易日当时的成分股筛选，无未来信息；或 order_book_id 列表（自定义股票池，
        整个区间固定不变）
    shift : int
        因子延迟的交易日数：第 t 日的因子从第 t + shift 日起交易，默认 1
    start_date, end_date : date-like, optional
        分析区间（含两端）；缺省为因子数据的首尾日期
    rank_ic : bool
        True 使用 Spearman 秩相关系数，False 使用 Pearson 相关系数
    quantile : int
        分组数
    ascending : bool
        是否升序（True 时因子值越小排名越靠前，q1 为因子值最小的一组，IC 按反向因子计算；
        结果的 ``direction`` 与汇总表的说明写明所用方向）
    winzorization : str
        去极值方法：'mad'、'percentile'、'std' 或 'none'
    normalization : bool
        是否标准化
    neutralization : str or tuple
        'none'、'industry'、'style'、'industry_style'，或 ('style', styles)、('industry_style', styles)，
        styles 为风格因子名称（一个或多个），为空表示全部风格因子
    include_st : bool
        False 时剔除 ST 期间的股票
    include_new : bool
        False 时剔除上市不足 180 个自然日的股票
    benchmark : str, None or False
        基准指数代码；None 或 False 表示不使用基准（不计算基准相关结果）
    update_class : None
        保留参数
    tradable : bool, default False
        True 时分组调仓与因子收益的权重调整都考虑 A 股可交易性：停牌或涨停的股票不买入，停牌或跌停的股票不卖出
        （持有到能卖出），报告并列可交易与不考虑可交易性的多空收益与因子收益，并给出被阻止的买卖数
        （见 QuantileReturnAnalysis、FactorReturnAnalysis）

    Returns
    -------
    FactorAnalysisResult
        汇总表 ``summary()``、图表 ``show()`` / ``draw()`` 与 ``save(path)`` 离线 HTML 报告；
        ``coverage`` 为各阶段（输入、各项筛选、去极值、标准化、中性化、远期收益、IC、分组）的有效单元格数，
        ``coverage_by_date`` 为每个日期的股票数

    Examples
    --------
    >>> from tessel.analysis import factor_analysis
    >>> from tessel.analysis.analysis_data_source import AnalysisDataSource
    >>> result = factor_analysis(panel, AnalysisDataSource(), [1, 5, 20], neutralization='industry')
    >>> result.summary()
    """
    from tessel.analysis.coverage import CoverageRecorder
    from tessel.analysis.report import FactorAnalysisResult

    periods, industry, styles, universe = _check_options(
        period=period, frequency=frequency, universe=universe, shift=shift, rank_ic=rank_ic, quantile=quantile,
        ascending=ascending, winzorization=winzorization, normalization=normalization,
        neutralization=neutralization, include_st=include_st, include_new=include_new, benchmark=benchmark,
        tradable=tradable)
    if not isinstance(f, pd.DataFrame) or f.empty:
        raise ValueError("f: expect a non-empty factor DataFrame (dates x order_book_id)")
    check_labels(f, "f")
    check_labels(f, "f")

    factor_name = f.attrs.get("factor_name")
    notes = []
    stages = 5 + (winzorization != "none") + bool(normalization) + bool(industry or styles is not None)
    timings = _Timings(stages)
    coverage = CoverageRecorder()
    engine = None
    try:
        with _timed(timings, "masks"):
            factor = _window(f, shift, start_date, end_date)
            coverage.record("input factor", factor)
            inputs = _SharedInputs(data_source, factor.index, factor.columns, periods, frequency=frequency,
                                   universe=universe, include_st=include_st, include_new=include_new,
                                   benchmark=benchmark)
            factor = inputs.masked(factor, coverage)
        industry_ic, note = _industry_ic_available()
        notes += note
        engine = _engine(inputs, winzorization=winzorization, normalization=normalization, industry=industry,
                         styles=styles, rank_ic=rank_ic, quantile=quantile, industry_ic=industry_ic, timings=timings,
                         coverage=coverage, tradable=tradable)
        with _timed(timings, "returns"):
            factor, returns = inputs.rebalanced(factor, coverage)
        periods, period_notes = _usable_periods(periods, len(factor))
        notes += period_notes
        results = engine.analysis(factor, returns, ascending=ascending, periods=periods)
    finally:
        timings.close()
        if engine is not None:
            _unwatched(engine)
    notes += _benchmark_notes(benchmark, results)

    options = dict(period=period, frequency=frequency, universe=universe, shift=shift, rank_ic=rank_ic,
                   quantile=quantile, ascending=ascending, winzorization=winzorization,
                   normalization=normalization, neutralization=neutralization, include_st=include_st,
                   include_new=include_new, benchmark=benchmark)
    if tradable:
        options["tradable"] = True  # only when on: the options of a default run stay as they were
    stage_cells, per_date = coverage.tables(results.get("ic"), results.get("quantile"))
    return FactorAnalysisResult(results, factor_name=factor_name, periods=periods, start_date=factor.index[0],
                                end_date=factor.index[-1], options=options, timings=dict(timings),
                                notes=notes, coverage=stage_cells, coverage_by_date=per_date)


# ---- option checks -------------------------------------------------------------------------------------------


def _check_options(period, frequency, universe, shift, rank_ic, quantile, ascending, winzorization, normalization,
                   neutralization, include_st, include_new, benchmark, tradable=False):
    """Check the analysis options; (periods as a list, industry wanted, style selection, universe as used)."""
    from tessel.engine_v2 import _check_universe

    periods = _check_periods(period)
    _check_choice("frequency", frequency, FREQUENCY_CHOICES)
    _check_choice("winzorization", winzorization, WINSORIZATION_CHOICES)
    industry, styles = _check_neutralization(neutralization)
    _check_int("shift", shift, minimum=0)
    _check_int("quantile", quantile, minimum=1)
    for name, value in (("rank_ic", rank_ic), ("ascending", ascending), ("normalization", normalization),
                        ("include_st", include_st), ("include_new", include_new), ("tradable", tradable)):
        if not isinstance(value, (bool, np.bool_)):
            raise ValueError(f"{name}: expect True or False, got {value!r}")
    universe = _check_universe(universe)
    if benchmark is not None and benchmark is not False and not isinstance(benchmark, str):
        raise ValueError(f"benchmark: expect an index order_book_id such as '000300.XSHG', or None for no "
                         f"benchmark, got {benchmark!r}")
    return periods, industry, styles, universe


def _check_choice(name, value, choices):
    if not isinstance(value, str) or value not in choices:
        raise ValueError(f"{name}: expect one of {', '.join(repr(c) for c in choices)}, got {value!r}")


def _check_int(name, value, minimum):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)) or value < minimum:
        raise ValueError(f"{name}: expect an integer >= {minimum}, got {value!r}")


def _check_periods(period) -> list[int]:
    values = list(period) if isinstance(period, (list, tuple)) else [period]
    bad = not values or any(isinstance(p, (bool, np.bool_)) or not isinstance(p, (int, np.integer)) or p < 1
                            for p in values)
    if bad:
        raise ValueError(f"period: expect a positive integer or a list of positive integers, got {period!r}")
    # A repeated period would give two columns of the same name in the tables.
    return list(dict.fromkeys(int(p) for p in values))


def _check_neutralization(value):
    """(industry wanted, style selection): the selection is None for no styles, 'all', or a list of names."""
    styles = None
    method = value
    if isinstance(value, tuple):
        if len(value) != 2 or value[0] not in ("style", "industry_style"):
            raise ValueError("neutralization: the tuple form is ('style', styles) or ('industry_style', styles), "
                             f"got {value!r}")
        method, chosen = value
        chosen = [chosen] if isinstance(chosen, str) else list(chosen or [])
        unknown = [s for s in chosen if s not in STYLE_FACTORS]
        if unknown:
            raise ValueError(f"neutralization: unknown style factor(s) {unknown}, expect some of "
                             f"{', '.join(STYLE_FACTORS)}")
        styles = list(dict.fromkeys(chosen)) or "all"
    else:
        _check_choice("neutralization", value, NEUTRALIZATION_CHOICES)
        if value in ("style", "industry_style"):
            styles = "all"
    return method in ("industry", "industry_style"), styles


def _usable_periods(periods, n_rows):
    """The periods shorter than the window, and a note on the others. Dropping them before the engine keeps
    them out of every table (the IC included), not only out of the quantile groups."""
    dropped = [p for p in periods if p >= n_rows]
    if not dropped:
        return periods, []
    kept = [p for p in periods if p < n_rows]
    if not kept:
        raise ValueError("Invalid periods, must be less than {}".format(n_rows))
    warnings.warn("Invalid periods found: {}, will ignore.".format(dropped))
    return kept, [f"periods {dropped} ignored: not shorter than the window of {n_rows} dates"]


# ---- masks and rebalancing -----------------------------------------------------------------------------------


def _apply_masks(factor, data_source, universe, include_st, include_new, coverage=None):
    masks = _masks(data_source, factor.index, factor.columns, universe, include_st, include_new)
    return _masked(factor, masks, coverage)


def _masks(data_source, index, columns, universe, include_st, include_new):
    """[(coverage stage, boolean (dates x instruments) of the cells kept)] of the masks asked for."""
    masks = []
    if universe is not None:
        masks.append((f"after masks: universe {universe}",
                      data_source.index_membership(universe, index, columns).to_numpy()))
    if not include_st:
        st = data_source.is_st_stock(list(columns), index[0], index[-1])
        st = st.reindex(index=index, columns=columns, fill_value=False).to_numpy(dtype=bool)
        masks.append(("after masks: ST", ~st))
    if not include_new:
        listed = data_source.listed_dates(columns).to_numpy(dtype="datetime64[ns]")
        age = index.to_numpy(dtype="datetime64[ns]")[:, None] - listed[None, :]
        # Unknown listing dates (NaT) compare false: such stocks are not treated as new.
        masks.append(("after masks: new listings", ~(age < np.timedelta64(NEW_STOCK_DAYS, "D"))))
    return masks


def _masked(factor, masks, coverage=None):
    """The factor with the cells outside every mask set missing; each mask's loss recorded in ``coverage``."""
    if not masks:
        return factor
    keep = masks[0][1]
    for _, mask in masks[1:]:
        keep = keep & mask
    if coverage is not None:
        # Each mask's own loss, in the order above: the cells it removes that the earlier ones kept.
        valid = factor.notna().to_numpy(copy=True)
        for stage, mask in masks:
            valid &= mask
            coverage.record_counts(stage, np.count_nonzero(valid, axis=1), factor.index)
    return factor.where(keep)


def _rebalance(factor, daily, frequency):
    """The factor on each week's or month's last trading date, and the returns compounded between those dates."""
    factor_dates, returns = _rebalance_dates(factor.index, daily, frequency)
    return factor.reindex(factor_dates), returns


def _rebalance_dates(index, daily, frequency):
    """The rebalance dates of a factor on ``index`` and the returns compounded between rebalance dates."""
    calendar = daily.index.union(index)
    code = "W" if frequency == "W" else "M"
    last = pd.Series(calendar, index=calendar).groupby(calendar.to_period(code)).max()
    dates = pd.DatetimeIndex(last.to_numpy())
    # Growth of 1 from the first return row; a missing return (before a stock's first price) stays missing.
    growth = daily.add(1.0).cumprod().reindex(dates)
    returns = growth.div(growth.shift(1)) - 1.0
    returns.index.name = daily.index.name
    factor_dates = dates[(dates >= index[0]) & (dates <= index[-1])]
    if len(factor_dates) < 2:
        raise ValueError(f"frequency: the window holds {len(factor_dates)} rebalance date(s) for "
                         f"frequency {frequency!r}; need at least 2")
    return factor_dates, returns


# ---- inputs shared by every factor over the same dates and instruments -------------------------------------


def _window(f, shift, start_date, end_date):
    """The factor panel as float, delayed by ``shift`` rows, on the dates from start_date to end_date."""
    index = trading_days(pd.DatetimeIndex(f.index))
    start = pd.Timestamp(start_date) if start_date is not None else index[0]
    end = pd.Timestamp(end_date) if end_date is not None else index[-1]
    keep = (index >= start) & (index <= end)
    rows = np.flatnonzero(keep)
    if len(rows) and rows[0] >= shift and rows[-1] - rows[0] + 1 == len(rows):
        # The window's rows of the delayed panel are a run of the panel's own rows, relabelled: taken as they
        # are (no copy of a float panel; pandas copies them before any write).
        factor = f.iloc[rows[0] - shift:rows[-1] + 1 - shift].astype(float)
        factor.index = index[keep]
    else:
        factor = f.astype(float).shift(shift)
        factor.index = index
        factor = factor.loc[keep]
    if factor.empty:
        raise ValueError(f"no factor dates between {start.date()} and {end.date()}")
    return factor


class _Frame:
    """The labels of a panel without its values: what the loaders of returns and exposures read of a factor."""

    def __init__(self, index, columns):
        self.index = index
        self.columns = columns


class _SharedInputs:
    """What the analysis reads besides the factor, for factors on the same dates and instruments: the masks,
    daily and rebalanced returns, benchmark returns, neutralization regressors and industry labels.

    Each piece is read from the data source when first needed and kept, so a batch of factors reads it once; a
    batch calls ``load`` to read everything up front, after which the object needs no store (it is sent to
    workers as it is). A panel on a subset of the dates (a chunk of them) gets the rows of that subset.

    What is derived from the pieces for the analysis steps (the compounded returns; with ``sort_returns``, the
    forward returns sorted once for the rank IC of every factor) is made on first use where the object is used
    and kept there; it is not pickled (a worker makes its own).
    """

    def __init__(self, data_source, index, columns, periods, frequency="D", universe=None, include_st=True,
                 include_new=True, benchmark=None):
        self.data_source = data_source
        self.index = pd.DatetimeIndex(index)
        self.columns = columns
        self.periods = list(periods)
        self.frequency = frequency
        self.universe = universe
        self.include_st = include_st
        self.include_new = include_new
        self.benchmark = None if benchmark is False else benchmark  # False: no benchmark, as None
        self._keep = self._daily = self._dates = self._returns = None
        self._benchmark_checked = False
        self._benchmark_series = {}
        self._regressors = {}
        self._industries = {}
        self._trade_flags = {}
        self.sort_returns = False
        self._derived = {}
        self._lock = threading.Lock()

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_derived"] = {}
        del state["_lock"]
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._lock = threading.Lock()

    def _derive(self, key, make):
        """``make()`` once per ``key`` in this process: (key, value) pairs of one kind are kept one at a time."""
        with self._lock:
            found = self._derived.get(key[0])
            if found is None or found[0] != key:
                found = self._derived[key[0]] = (key, make())
            return found[1]

    def compounded(self, returns, index, columns):
        """``_portfolio.compounded`` of the returns on ``index`` x ``columns``, made once for every step and
        factor reading it (read only)."""
        from tessel.analysis import _portfolio

        key = ("compounded", id(returns), _index_key(index), _index_key(columns))
        cum = self._derive(key, lambda: (returns, index, columns, _portfolio.compounded(returns, index, columns)))
        if cum[0] is returns and cum[1].equals(index) and cum[2].equals(columns):
            return cum[3]
        return _portfolio.compounded(returns, index, columns)

    def sorted_forward_returns(self, returns, rows, periods):
        """``_core.sort_forward_returns`` of the returns for the rank IC (made once), or None unless
        ``sort_returns`` is set (one factor would pay a sort of the returns it does not share)."""
        from tessel import _core
        from tessel._panel import values_of

        if not self.sort_returns:
            return None
        key = ("sorted", id(returns), len(rows), tuple(int(p) for p in periods))
        found = self._derive(key, lambda: (returns, rows.copy(), _core.sort_forward_returns(
            values_of(returns), rows, periods)))
        if found[0] is returns and np.array_equal(found[1], rows):
            return found[2]
        return None

    def load(self, regressors=(), industry_ic=False):
        """Read every piece now: the masks, returns and benchmark, the regressors of each (industry, styles) of
        ``regressors`` and, with ``industry_ic``, the industry labels of the industry IC."""
        self.keep()
        dates, returns = self.rebalance_dates()
        self.checked_benchmark()
        self.benchmark_series(dates)
        for industry, styles in regressors:
            self.regressors(industry, styles, dates, self.columns)
        if industry_ic:
            self.industries(INDUSTRY_SOURCE, dates, returns.columns)
        # Nothing below reads the source again; workers without a store must not try.
        self.data_source = None
        return self

    def checked_benchmark(self):
        """The benchmark id, or None when it is not an index (the quantile step warns then, once)."""
        if not self._benchmark_checked:
            self.benchmark = evalcore.QuantileReturnAnalysis(benchmark=self.benchmark).benchmark
            self._benchmark_checked = True
        return self.benchmark

    def keep(self):
        """The masks asked for: [(coverage stage, boolean (dates x instruments) of the cells kept)]."""
        if self._keep is None:
            self._keep = _masks(self.data_source, self.index, self.columns, self.universe, self.include_st,
                                self.include_new)
        return self._keep

    def masked(self, factor, coverage=None):
        """The factor with the cells outside the universe, ST or new stocks (as asked) set missing."""
        rows = self._rows(factor.index)
        return _masked(factor, [(stage, keep[rows]) for stage, keep in self.keep()], coverage)

    def daily(self):
        if self._daily is None:
            rows = max(self.periods) * _DAYS_PER_INTERVAL[self.frequency]
            self._daily = evalcore.daily_returns_of_store(self.index, self.columns, rows)
        return self._daily

    def rebalance_dates(self):
        """The dates the factor is analysed on and the returns between them."""
        if self._dates is None:
            daily = self.daily()
            if self.frequency != "D":
                self._dates, self._returns = _rebalance_dates(self.index, daily, self.frequency)
            else:
                self._dates, self._returns = self.index, daily
        return self._dates, self._returns

    def rebalanced(self, factor, coverage=None):
        """The factor on its rebalance dates and the returns the analysis compounds."""
        dates, returns = self.rebalance_dates()
        if self.frequency != "D":
            factor = factor.reindex(dates[(dates >= factor.index[0]) & (dates <= factor.index[-1])])
            if coverage is not None:
                coverage.record("on rebalance dates", factor)
        return factor, returns

    def benchmark_series(self, index):
        key = _index_key(index)
        if key not in self._benchmark_series:
            step = evalcore.QuantileReturnAnalysis(benchmark=None)
            step.benchmark = self.benchmark
            self._benchmark_series[key] = step._load_benchmark_series(index)
        return self._benchmark_series[key]

    def regressors(self, industry, styles, index, columns):
        """Neutralization's regressor panels and industry codes for a panel on ``index`` x ``columns``."""
        key = (industry, styles if isinstance(styles, str) or styles is None else tuple(styles))
        whole = self._regressors.get(key)
        if whole is not None and columns.equals(whole[0].columns):
            rows = _slice_of(whole[0].index, index)
            if rows is not None:
                panels, codes = whole[1]
                return [p[rows] for p in panels], None if codes is None else codes[rows]
        step = evalcore.Neutralization(industry=industry, style_factors=styles)
        found = step._regressors(_Frame(index, columns))
        if whole is None:
            self._regressors[key] = (_Frame(index, columns), found)
        return found

    def trade_flags(self, dates, ids):
        """What each (date, instrument) close did not allow (``_portfolio.trade_flags``), read once for the
        quantile and factor-return steps."""
        key = (tuple(dates), tuple(ids))
        if key not in self._trade_flags:
            self._trade_flags[key] = _portfolio.trade_flags(dates, ids)
        return self._trade_flags[key]

    def industries(self, source, dates, ids):
        """The industry labels of the industry IC and their int32 (dates x ids) code panel (read only)."""
        key = (source, _index_key(dates), _index_key(ids))
        found = self._industries.get(key)
        # The panel is by position: kept for exactly these dates and instruments.
        if found is None or not (found[0].equals(pd.Index(dates)) and found[1].equals(pd.Index(ids))):
            names, _, _, codes = evalcore._industry_cells(ids, dates, source)
            found = self._industries[key] = (pd.Index(dates), pd.Index(ids), pd.Index(names), codes)
        return found[2], found[3]

    def _rows(self, index):
        rows = _slice_of(self.index, index)
        return rows if rows is not None else self.index.get_indexer(index)


def _index_key(index):
    return (len(index), index[0], index[-1]) if len(index) else (0,)


def _slice_of(whole, part):
    """The row slice of ``whole`` that equals ``part`` (a run of its labels), or None."""
    if len(part) == 0:
        return None
    first = whole.get_indexer(part[:1])[0]
    if first < 0 or first + len(part) > len(whole):
        return None
    rows = slice(first, first + len(part))
    return rows if whole[rows].equals(part) else None


def _steps(inputs, winzorization, normalization, industry, styles, rank_ic, quantile, ic_decay=True,
           industry_ic=True, tradable=False, statistics=True):
    """The named preprocessing and analysis steps of the analysis, reading the shared inputs; a batch of factors
    that keeps the summary only may leave out the IC decay, the industry IC and (without ``statistics``) the
    quantile groups' statistics and rank autocorrelation and the groups between the first and the last."""
    pre = []
    if winzorization != "none":
        pre.append(("winzorization", evalcore.Winzorization(method=winzorization)))
    if normalization:
        pre.append(("normalization", evalcore.Normalization()))
    if industry or styles is not None:
        pre.append(("neutralization", _shared_step("Neutralization", inputs, industry=INDUSTRY_SOURCE if industry
                                                   else None, style_factors=styles)))
    ic = _shared_step("ICAnalysis", inputs, rank_ic=rank_ic,
                      industry_classification=INDUSTRY_SOURCE if industry_ic else None,
                      max_decay=IC_DECAY_LAGS if ic_decay else None)
    quantile_step = _shared_step("QuantileReturnAnalysis", inputs, quantile=quantile, benchmark=None,
                                 tradable=tradable)
    quantile_step.benchmark = inputs.checked_benchmark()
    quantile_step.statistics = statistics
    quantile_step.middle_groups = statistics
    if rank_ic:
        # The rank IC sorts every date's factor; the quantile groups are cut from those sorted rows.
        quantile_step.sorted_by = ic
    analysers = [("ic", ic), ("quantile", quantile_step),
                 ("factor_return", _shared_step("FactorReturnAnalysis", inputs, tradable=tradable))]
    return pre, analysers


def _benchmark_notes(benchmark, results):
    """A note when a benchmark was asked for and its figures are missing."""
    if benchmark not in (None, False) and getattr(results.get("quantile"), "benchmark_return", None) is None:
        # The warning has said why; the report says what is missing.
        return [f"benchmark figures left out: {benchmark!r} is not an index with prices over the window"]
    return []


def _industry_ic_available():
    """(whether the store has the industry classification of the industry IC, [note when it has not]): the
    industry IC only reports on it, so a store without one leaves it out."""
    table = evalcore.INDUSTRY_TABLES[INDUSTRY_SOURCE]
    if vantix.store.has_rows(table):
        return True, []
    return False, [f"industry IC left out: the store has no {table} records (import {table}.csv to add it)"]


def _shared_step(name, inputs, **kwargs):
    """The engine step ``name`` reading what it loads (regressors, industry labels, benchmark) from ``inputs``."""
    step = _SHARED_STEPS[name](**kwargs)
    step.inputs = inputs
    return step


class _SharedNeutralization(evalcore.Neutralization):
    def __init__(self, industry=None, style_factors=None):
        super().__init__(industry=industry, style_factors=style_factors)
        self.selection = (industry, style_factors)

    def _regressors(self, df):
        return self.inputs.regressors(*self.selection, df.index, df.columns)


class _SharedICAnalysis(evalcore.ICAnalysis):
    # (factor panel, its dates, its instruments, sorted rows, their counts) of the last analysis, for the quantile
    # step of the same analysis (_SharedQuantileReturnAnalysis.sorted_by); taken by it.
    sorted_factor = None

    def analysis(self, factor_data, returns, periods, ascending=True):
        self.sorted_factor = None
        self._analysed = factor_data
        try:
            return super().analysis(factor_data, returns, periods, ascending)
        finally:
            self._analysed = None

    def _ic_from_daily_returns(self, factor_values, returns, rows, periods):
        from tessel import _core
        from tessel._panel import as_array

        if self.rank_ic:
            found = self.inputs.sorted_forward_returns(returns, rows, periods)
            if found is not None:
                ic, pairs, rows_sorted, counts = _core.ic_from_sorted_returns(as_array(factor_values), *found,
                                                                            keep_sorted=True)
                if getattr(self, "_analysed", None) is not None:
                    self.sorted_factor = (self._analysed, returns.index[rows], returns.columns, rows_sorted, counts)
                return ic, pairs
        return super()._ic_from_daily_returns(factor_values, returns, rows, periods)

    def _industry_code_panel(self, dates, ids):
        if isinstance(self.industry, str):
            return self.inputs.industries(self.industry, dates, ids)
        return super()._industry_code_panel(dates, ids)


class _SharedQuantileReturnAnalysis(evalcore.QuantileReturnAnalysis):
    sorted_by = None  # the IC step whose sorted factor rows this step may cut its groups from

    def _load_benchmark_series(self, index):
        return self.inputs.benchmark_series(index)

    def _group_codes(self, factor_data, ascending):
        from tessel import _core

        found = self.sorted_by.sorted_factor if self.sorted_by is not None else None
        if found is None:
            return None
        self.sorted_by.sorted_factor = None
        panel, dates, columns, rows_sorted, counts = found
        # Only the rows of this very panel, sorted as they are here (the IC reads the factor on its dates with
        # returns, over the returns' instruments).
        if panel is not factor_data or not (factor_data.index.equals(dates) and factor_data.columns.equals(columns)):
            return None
        return _core.quantile_codes_from_sorted(rows_sorted, counts, int(self.quantile), bool(ascending))

    def _trade_flags(self, dates, ids):
        return self.inputs.trade_flags(dates, ids)

    def _compounded(self, returns, index, columns):
        return self.inputs.compounded(returns, index, columns)


class _SharedFactorReturnAnalysis(evalcore.FactorReturnAnalysis):
    def _trade_flags(self, dates, ids):
        return self.inputs.trade_flags(dates, ids)

    def _compounded(self, returns, index, columns):
        return self.inputs.compounded(returns, index, columns)


_SHARED_STEPS = {"Neutralization": _SharedNeutralization, "ICAnalysis": _SharedICAnalysis,
                 "QuantileReturnAnalysis": _SharedQuantileReturnAnalysis,
                 "FactorReturnAnalysis": _SharedFactorReturnAnalysis}


# Coverage stage of each preprocessing step, and whether it counts the cells it clips.
_COVERAGE_STAGES = {"winzorization": ("after winsorization", True), "normalization": ("after normalization", False),
                    "neutralization": ("after neutralization", False)}


def _engine(inputs, timings=None, coverage=None, **options):
    """The analysis engine of ``_steps``, each step timed into ``timings``, each preprocessing step's output
    counted in ``coverage``."""
    engine = evalcore.FactorAnalysisEngine()
    pre, analysers = _steps(inputs, **options)
    for name, step in pre + analysers:
        engine.append((name, _watched(name, step, timings, coverage)))
    return engine


def _watched(name, step, timings=None, coverage=None):
    """The step timed into ``timings``; a preprocessing step's output also counted in ``coverage``."""
    step = step if timings is None else _timed_step(step, timings)
    if coverage is not None and name in _COVERAGE_STAGES:
        stage, clipped = _COVERAGE_STAGES[name]
        step = coverage.counted(step, stage, clipped=clipped)
    return step


def _unwatched(engine):
    """Drops the timing and counting wrappers from the engine's steps. A wrapper holds its step (a reference
    cycle), which would keep the step's shared inputs, panels among them, until the garbage collector runs."""
    for _, step in engine.preprocess_pipelines:
        step.__dict__.pop("process", None)
    for step in engine.analysis_pipelines.values():
        step.__dict__.pop("analysis", None)


# ---- timing of each step -------------------------------------------------------------------------------------


class _Timings(dict):
    """Seconds per stage, and a progress bar over the stages (shown on a terminal only)."""

    def __init__(self, stages: int):
        super().__init__()
        from tqdm.auto import tqdm

        self.bar = tqdm(total=stages, desc="factor analysis", unit="step", disable=None, leave=False)

    def close(self):
        self.bar.close()


@contextmanager
def _timed(timings, name):
    bar = getattr(timings, "bar", None)
    if bar is not None:
        bar.set_postfix_str(name)
    t0 = time.perf_counter()
    try:
        yield
    finally:
        timings[name] = timings.get(name, 0.0) + time.perf_counter() - t0
        if bar is not None:
            bar.update(1)


def _timed_step(step, timings):
    """The step itself, with its process/analysis call timed under its class name (the engine's class for the
    steps that read shared inputs)."""
    method = "process" if isinstance(step, evalcore.FactorPreprocessor) else "analysis"
    inner = getattr(step, method)
    name = next(c.__name__ for c in type(step).__mro__ if c.__module__ == evalcore.__name__)

    def timed(*args, **kwargs):
        with _timed(timings, name):
            return inner(*args, **kwargs)

    setattr(step, method, timed)
    return step
