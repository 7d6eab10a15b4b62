"""因子检验引擎: 预处理步骤、分析步骤与按名称串联它们的流水线。

The numbers come from the native kernels (``tessel._core``): forward returns, per-date correlations, ...;
this module keeps the pandas-facing contract: labels, checks, messages, warnings and result objects.
"""

import datetime
import numbers
import warnings
from collections import defaultdict, ChainMap
from typing import Dict, Sequence

import pandas as pd
import numpy as np

import vantix
from vantix.decorators import ttl_cache

from tessel.analysis.winsorize import WINSORIZE_METHODS, BATCH_WINSORIZE_METHODS
from tessel.analysis.analysis_result import *  # noqa: F401,F403 (the result classes)
from tessel.analysis.analysis_result import ICAnalysisResult, QuantileReturnAnalysisResult, FactorReturnAnalysisResult
from tessel.analysis.metrics import student_t_sf
from tessel.analysis.ols import calc_residuals
from tessel import _core
from tessel.analysis import _portfolio
from tessel._panel import (as_array, check_labels, check_panel, like, panel_memory, trading_days, unstack_float,
                           values_of)
from tessel.interface import ArgumentTypeError

__all__ = [
    "Winzorization",
    "Normalization",
    "Neutralization",
    "ICAnalysis",
    "QuantileReturnAnalysis",
    "FactorReturnAnalysis",
    "FactorAnalysisEngine",
]

VALID_INDUSTRY_SOURCE = ("citics_2019", "sws")

VALID_WINSORIZE_METHODS = set(ChainMap(BATCH_WINSORIZE_METHODS, WINSORIZE_METHODS).keys())

FIELD_MAPPING = {
    "citics_2019": "first_industry_name",
    "sws": "index_name",
}

# The store table (and import file) each classification source is read from.
INDUSTRY_TABLES = {
    "citics_2019": "industry_citics",
    "sws": "industry_sws",
}

# Industry histories change rarely; three hours keeps a notebook session from re-querying them.
_INDUSTRY_CACHE_SECONDS = 10800


# ---------------------------------------------------------------------------------------------------------------
# Shared helpers: input validation, return fields, frequency detection
# ---------------------------------------------------------------------------------------------------------------


def _validate_data_frame(df, name):
    if not isinstance(df, pd.DataFrame):
        raise ArgumentTypeError("{}: expect pd.DataFrame, got {}".format(name, type(df)))
    if not isinstance(df.index, pd.DatetimeIndex):
        raise ValueError("{}: expect index type=pd.DatetimeIndex, got {}".format(name, type(df.index)))
    if df.empty:
        raise ValueError("Empty factor data source!")


def _on_trading_days(df):
    """``df`` with its dates as midnight trading days where its stamps allow (``trading_days``): a time zone, or
    one time of day on every date (a close stamp), would otherwise match no date of the market data. Renamed
    axes go to a shallow copy; the caller's table is not touched."""
    days = trading_days(df.index)
    return df if days is df.index else df.set_axis(days, axis=0)


def _holding_periods(periods):
    """The checked periods in their order, each once: a repeated one would give two columns of one name."""
    _check_periods(periods)
    distinct = list(dict.fromkeys(periods))
    return tuple(distinct) if isinstance(periods, tuple) else distinct


def _check_date_order(df, name):
    if not (df.index.is_monotonic_increasing and df.index.is_unique):
        raise ValueError("{}: expect unique dates in ascending order".format(name))


def _shares_any(labels, others):
    """Whether ``labels`` has a label of ``others``; the usual equal labels without a lookup per label (which
    costs tens of milliseconds on a market's instrument codes)."""
    return (len(labels) > 0 and labels.equals(others)) or bool(labels.isin(others).any())


def _get_return_fields(columns):
    return [name for name in columns if name.startswith("P_")]


def _get_datetime_freq(index: pd.DatetimeIndex):
    if not (index.second == 0).all():
        return "tick"
    if not (index.minute == 0).all():
        return "1m"
    if (index.time == datetime.time(0, 0)).all():
        return "1d"
    raise ValueError("Unknown datetime index: {}".format(index))


def _is_date_frequency_index(index: pd.DatetimeIndex):
    return _get_datetime_freq(index) == "1d"


# ---------------------------------------------------------------------------------------------------------------
# Industry classification data
# ---------------------------------------------------------------------------------------------------------------


@ttl_cache(_INDUSTRY_CACHE_SECONDS)
def get_all_industry_data(source="citics_2019"):
    """获取行业分类的全部历史记录

    Parameters
    ----------
    source : str
        行业分类来源, 'citics_2019' (中信 2019 一级行业) 或 'sws' (申万, 按记录开始日期选取当时生效的版本:
        2014-01-01 及以前为第 1 版, 之后至 2021-07-31 为第 2 版, 再之后为第 3 版)

    Returns
    -------
    pd.DataFrame
        三列: 行业名称列 ('first_industry_name' 或 'index_name'), order_book_id, start_date; 每行表示该股票自
        start_date 起属于该行业, 直到它的下一条记录; 按 order_book_id、start_date 升序排列。结果缓存 3 小时,
        调用方不要修改它

    Examples
    --------
    >>> get_all_industry_data('sws')
    """
    name = FIELD_MAPPING.get(source)
    if source in INDUSTRY_TABLES:
        # A store without the classification would give empty groups and index errors further on.
        vantix.store.require_rows(INDUSTRY_TABLES[source], "industry classification {!r}".format(source))
    if source == "citics_2019":
        rows = _industry_client().execute("__internal__zx2019_industry")
        df = pd.DataFrame(rows, columns=["first_industry_name", "order_book_id", "start_date"])
        df["start_date"] = pd.to_datetime(df["start_date"])
    elif source == "sws":
        name = "index_name"
        rows = _industry_client().execute("__internal__shenwan_industry")
        df = pd.DataFrame(rows, columns=["index_name", "order_book_id", "start_date", "version"])
        df["start_date"] = pd.to_datetime(df["start_date"])
        # Keep the records of the edition in force on their start date.
        df["select"] = 1
        df.loc[df["start_date"] > pd.Timestamp("2014-01-01"), "select"] = 2
        df.loc[df["start_date"] > pd.Timestamp("2021-07-31"), "select"] = 3
        df = df[df["version"] == df["select"]]
    else:
        raise ValueError("source: invalid source={}, expect one of [sws, citics_2019]".format(source))
    df = df.sort_values(["order_book_id", "start_date"])
    return df[[name, "order_book_id", "start_date"]]


def _industry_client():
    import vantix.client

    return vantix.client.get_client()


@ttl_cache(_INDUSTRY_CACHE_SECONDS)
def get_all_industry_category(source="citics_2019"):
    """获取按变更日期与股票排列的行业编码表

    Parameters
    ----------
    source : str
        行业分类来源, 'citics_2019' 或 'sws'

    Returns
    -------
    pd.DataFrame
        行为行业变更日期 (升序), 列为 order_book_id (升序), 值为该日期所属行业的整数编码 (按行业名称排序从 0
        开始编号); 每只股票在下一次变更前保持原编码, 首条记录之前取首条记录的编码。结果缓存 3 小时

    Examples
    --------
    >>> get_all_industry_category('citics_2019')
    """
    df = get_all_industry_data(source)
    name = FIELD_MAPPING[source]
    # The pivoted, forward- then back-filled table written in one pass: each instrument's column is its records'
    # codes repeated up to its next change date (the first one from the table's first row).
    codes = pd.factorize(df[name], sort=True)[0].astype(np.int64)
    dates, row = np.unique(df["start_date"].to_numpy(), return_inverse=True)
    ids, col = np.unique(df["order_book_id"].to_numpy(), return_inverse=True)
    order = np.lexsort((row, col))
    row, col, codes = row[order], col[order], codes[order]
    first = np.ones(len(col), dtype=bool)  # an instrument's first record
    first[1:] = col[1:] != col[:-1]
    if pd.isna(dates).any() or (~first[1:] & (row[1:] == row[:-1])).any():
        # A record without a date, or two of an instrument on one date: the pivot says what is wrong.
        table = df.assign(**{name: df[name].astype("category").cat.codes}).pivot(
            index="start_date", columns="order_book_id", values=name)
        return table.ffill().bfill().astype(int)
    begin = np.where(first, 0, row)
    end = np.full(len(row), len(dates))
    end[:-1] = np.where(first[1:], len(dates), row[1:])
    values = np.repeat(codes, end - begin).reshape(len(ids), len(dates))
    return pd.DataFrame(values.T, index=pd.DatetimeIndex(dates, name="start_date"),
                        columns=pd.Index(ids, name="order_book_id"), copy=False)


def _load_industry_data(order_book_ids, dates, source="citics_2019"):
    """每只股票在每个日期所属的行业名称

    Parameters
    ----------
    order_book_ids : list-like
        股票代码
    dates : list-like
        日期
    source : str
        行业分类来源, 'citics_2019' 或 'sws'

    Returns
    -------
    pd.Series
        行业名称, 两层索引 (日期, order_book_id), 按请求的顺序; 没有已知行业的 (日期, 股票) 不出现。记录自其
        开始日期当天或之后的第一个交易日起生效, 直到该股票的下一条记录; 早于全部记录最早开始日期的日期没有行业

    Examples
    --------
    >>> _load_industry_data(['000001.XSHE'], pd.to_datetime(['2020-01-02']), source='sws')
    """
    names, days, ids, cells_codes = _industry_cells(order_book_ids, dates, source)
    # The pairs with an industry, dates first, as stack() lists them. The index is made from level codes and
    # the names are a categorical over the codes: no label is repeated per pair.
    n_rows, n_cols = cells_codes.shape
    present = cells_codes >= 0
    if present.all():
        rows = np.repeat(np.arange(n_rows, dtype=_code_dtype(n_rows)), n_cols)
        cols = np.tile(np.arange(n_cols, dtype=_code_dtype(n_cols)), n_rows)
        values = cells_codes.reshape(-1)
    else:
        cells = np.flatnonzero(present)
        rows, cols = np.divmod(cells, n_cols)
        values = cells_codes.reshape(-1)[cells]
    row_level, row_codes = _level_of(days, rows)
    col_level, col_codes = _level_of(ids, cols)
    index = pd.MultiIndex(levels=[row_level, col_level], codes=[row_codes, col_codes],
                          names=[days.name, ids.name], verify_integrity=False)
    return pd.Series(pd.Categorical.from_codes(values, categories=names, validate=False), index=index)


def _industry_cells(order_book_ids, dates, source):
    """``_load_industry_data`` as a panel: (names, dates, instruments, cells) where cells is an int32 (dates x
    instruments) panel of positions among the sorted names, -1 where a (date, instrument) has no industry."""
    df = get_all_industry_data(source)
    # Work on integer codes: forward-filling a table of names is far slower and gives the same answer.
    codes, names = pd.factorize(df[FIELD_MAPPING[source]], sort=True)
    table = pd.DataFrame({"code": codes, "order_book_id": df["order_book_id"].to_numpy(),
                          "start_date": df["start_date"].to_numpy()})
    table = table.pivot(index="start_date", columns="order_book_id", values="code")
    if (codes < 0).any():
        table = table.where(table >= 0)  # a record without a name classifies nothing
    first, last = table.index[0], table.index[-1]
    trading = pd.DatetimeIndex(vantix.get_trading_dates(first, last))
    # A record takes effect from the first trading date on or after its start date: one that starts on a
    # weekend or holiday applies from the next session instead of never.
    effective = trading.searchsorted(table.index, side="left")
    if len(trading) == 0 or effective.max() == len(trading):
        trading = trading.append(pd.DatetimeIndex([vantix.get_next_trading_date(last, 1)]))
    changes = trading[effective]
    if changes.is_unique:
        table.index = changes
    else:
        table = table.groupby(changes).last()  # records starting on the same session: the latest counts
    # On each change date every instrument has its latest record, or its first one before it has any. Nothing
    # changes in between, so the table stays one row per change date and each date looks up its row.
    table = table.ffill().bfill().reindex(columns=order_book_ids)
    days = pd.DatetimeIndex(dates)
    if isinstance(dates, pd.Index):
        days = days.rename(dates.name)
    # A classification stays in force until the instrument's next record: dates after the table's last start
    # date keep the last known industry (forward lookup) instead of silently dropping out of the series.
    # Dates before the first start date still have none (row -1: the appended row of -1 codes).
    latest = table.index.searchsorted(days, side="right") - 1
    latest[days.isna()] = -1
    by_change = table.fillna(-1).to_numpy(dtype=np.int32)
    cells_codes = np.vstack([by_change, np.full((1, by_change.shape[1]), -1, dtype=np.int32)])[latest]
    return names, days, table.columns, cells_codes


def _code_dtype(n):
    """The narrowest integer type for the codes of a level of n labels (MultiIndex keeps its codes that narrow)."""
    return np.int16 if n < np.iinfo(np.int16).max else np.int32 if n < np.iinfo(np.int32).max else np.int64


def _level_of(labels, positions):
    """A MultiIndex level holding ``labels`` and the level codes of the labels at ``positions``."""
    if labels.is_unique:
        return labels, positions
    codes, uniques = pd.factorize(labels)
    return uniques, codes[positions]


# ---------------------------------------------------------------------------------------------------------------
# Step base classes
# ---------------------------------------------------------------------------------------------------------------


class FactorPreprocessor(object):
    """ 因子数据预处理基类 """

    def process(self, factor_data):
        raise NotImplementedError("Need implement FactorPreprocessor.process")


class FactorAnalyser(object):
    step_name = "FactorAnalysisStep"

    def analysis(self, factor_data, returns, periods, ascending=True):
        raise NotImplementedError("Need implement FactorAnalyser.analysis")


# ---------------------------------------------------------------------------------------------------------------
# Preprocessing steps
# ---------------------------------------------------------------------------------------------------------------


class Winzorization(FactorPreprocessor):
    def __init__(self, method="mad"):
        if method not in VALID_WINSORIZE_METHODS:
            raise ValueError("method: expect one of {}, got {}".format(VALID_WINSORIZE_METHODS, method))
        self.method = method

    @panel_memory()
    def process(self, factor_data):
        try:
            batch_winsorize = BATCH_WINSORIZE_METHODS[self.method]
        except KeyError:
            # Only a missing batch function falls back to the per-date one; errors inside it propagate.
            winsorize = WINSORIZE_METHODS[self.method]
            return factor_data.apply(winsorize, axis=1)
        return batch_winsorize(factor_data)


class Normalization(FactorPreprocessor):
    """ 标准化方法 """

    @panel_memory()
    def process(self, factor_data):
        # The mean and sample deviation of each date come from its finite values: one infinite factor value
        # would otherwise make the whole date NaN. Infinite z-scores (from infinite inputs) become 0.
        z = _core.zscore(values_of(factor_data), 1)
        z[np.isinf(z)] = 0.0
        return like(factor_data, z)


class Neutralization(FactorPreprocessor):
    def __init__(self, industry="citics_2019", style_factors="all", other_factors=None):
        if industry and industry not in VALID_INDUSTRY_SOURCE:
            raise ValueError("industry: expect one of {}, got {}".format(VALID_INDUSTRY_SOURCE, industry))
        if industry is None and style_factors is None and other_factors is None:
            raise ValueError(
                "Expect at least one of [industry, style_factors, other_factors] not None, but get both None."
            )
        self.industry = industry
        self.style_neutralize = bool(style_factors)
        self.style_factors = None if isinstance(style_factors, str) and style_factors == "all" else style_factors
        if isinstance(other_factors, pd.DataFrame):
            # One panel given without its list: iterating the frame would hand its column labels on as panels.
            other_factors = [other_factors]
        elif other_factors is not None:
            if not isinstance(other_factors, (list, tuple)) or not all(
                    other is None or isinstance(other, pd.DataFrame) for other in other_factors):
                got = ([type(o).__name__ for o in other_factors] if isinstance(other_factors, (list, tuple))
                       else type(other_factors).__name__)
                raise ValueError("other_factors: expect None or a list of DataFrames (dates x order_book_id), "
                                 "got {}".format(got))
        self.other_factors = other_factors

    @panel_memory()
    def process(self, df):
        regressors, codes = self._regressors(df)
        return pd.DataFrame(_fit_residuals(as_array(df), regressors, codes), index=df.index,
                            columns=df.columns.tolist(), copy=False)

    def _regressors(self, df):
        """The regressors (the style exposures, as the client's rows read in place when the fit allows it, else
        as panels; then the other factors' panels) and the (dates x instruments) industry codes (None without
        industries) of the panel ``df``."""
        index = df.index
        order_book_ids = df.columns.tolist()
        regressors = []
        if self.style_neutralize:
            style = _style_exposures(order_book_ids, index[0], index[-1], self.style_factors)
            if len(style.index) == 0:
                # Regressors that are all missing leave no date to fit: every residual would be NaN.
                raise ValueError("style neutralization: the store holds no style exposures of these instruments "
                                 "from {} to {}".format(index[0].date(), index[-1].date()))
            long_form = _long_exposures(style, index, order_book_ids) if self.industry else None
            if long_form is not None:
                # The client's rows are read in place by the fit: no panel copy of the exposures is made.
                regressors.append(long_form)
            else:
                # Each column is dropped from a shallow copy once laid out: when nobody else holds the client's
                # table, its memory goes back column by column, so the table and the panels are never both held
                # in full; a table the client keeps (a cache) is left as it was.
                own = style.copy(deep=False) if isinstance(style, pd.DataFrame) else style.frame()
                regressors.extend(_style_panels(own, index, order_book_ids, release=True))
                del own
            del style
        codes = None
        if self.industry:
            codes = _industry_code_panel(get_all_industry_category(self.industry), index, order_book_ids)
        if self.other_factors is not None:
            for other in self.other_factors:
                if other is None or len(other.index) == 0:
                    continue
                regressors.append(as_array(other.reindex(index=index, columns=order_book_ids)))
        return regressors, codes


def _style_exposures(order_book_ids, start, end, factors):
    """The client's style exposures as it keeps them (vantix.api._DecimalColumns: columns of decimal codes the
    fit reads as they are), or the frame of get_style_factor_exposure when that was replaced (a source of the
    user's own)."""
    if vantix.get_style_factor_exposure is vantix.api.get_style_factor_exposure:
        return vantix.api.style_exposure_columns(order_book_ids, start, end, factors)
    return vantix.get_style_factor_exposure(order_book_ids=order_book_ids, start_date=start, end_date=end,
                                            factors=factors)


def _fit_residuals(endog, regressors, codes):
    """Per-date residuals of ``endog`` on an intercept, the industry dummies of ``codes`` and ``regressors``
    (panels, the first of them possibly the client's exposure rows as _LongExposures).

    One 0/1 dummy per industry code plus the intercept span the same space as one indicator per code present
    on the date (unclassified included), so the kernel demeans within industries and regresses only the dense
    regressors: the residuals of the (dates, instruments, regressors) cube without building it.
    """
    if regressors and isinstance(regressors[0], _LongExposures):
        rows = regressors[0]
        return _core.cross_section_residuals_grouped_long(endog, rows.values, rows.date, rows.start, rows.stop,
                                                          rows.row_date, list(regressors[1:]), codes, rows.decimals)
    if codes is None:
        return _core.cross_section_residuals(endog, regressors, True)
    return _core.cross_section_residuals_grouped(endog, regressors, codes)


class _LongExposures:
    """Style exposures as the client's rows, grouped by instrument, for the fit to read in place.

    ``values``: one array per style factor (the client's columns, not copied), float64 or int32 decimal codes
    with ``decimals[j]`` places (-1 for float64; see vantix.api._DecimalColumns); ``date``: int32 date code of
    every row, increasing within an instrument's rows; panel column i owns rows [start[i], stop[i]); panel row t
    takes the rows of date code ``row_date[t]`` (none when -1). ``self[rows]`` is the same for a subset of the
    panel's rows. ``source`` is what the columns came from, kept while they are read.
    """

    def __init__(self, values, date, start, stop, row_date, decimals=None, source=None):
        self.values, self.date, self.start, self.stop, self.row_date = values, date, start, stop, row_date
        self.decimals = [-1] * len(values) if decimals is None else decimals
        self.source = source

    def __getitem__(self, rows):
        return _LongExposures(self.values, self.date, self.start, self.stop,
                              np.ascontiguousarray(self.row_date[rows]), self.decimals, self.source)

    def __getstate__(self):
        # Sent to a worker: the columns alone (the source would ship them twice).
        return dict(self.__dict__, source=None)


def _exposure_runs(exposures, order_book_ids):
    """(run bounds, panel column of each run) of the client's rows, a run being consecutive rows of one
    instrument (-1 for instruments outside the panel)."""
    level = exposures.names.index("order_book_id")
    id_codes = np.asarray(exposures.codes[level])
    bounds = np.flatnonzero(np.r_[True, id_codes[1:] != id_codes[:-1], True]) if len(id_codes) else np.zeros(1, np.intp)
    run_cols = _positions(pd.Index(order_book_ids), exposures.levels[level], id_codes[bounds[:-1]])
    return bounds, run_cols


def _run_ranges(bounds, run_cols, n_cols):
    """Per panel column, the [start, stop) of its one run of rows (empty for columns without rows)."""
    start = np.zeros(n_cols, dtype=np.int64)
    stop = np.zeros(n_cols, dtype=np.int64)
    present = run_cols >= 0
    start[run_cols[present]] = bounds[:-1][present]
    stop[run_cols[present]] = bounds[1:][present]
    return start, stop


def _long_exposures(style, index, order_book_ids):
    """The exposure table (the client's _DecimalColumns, or a frame) as _LongExposures of a daily panel, or None
    when its rows do not allow it (an instrument in several runs, dates out of order or repeated, a non-float
    column, an intraday panel)."""
    style_df, decimals = (style, {}) if isinstance(style, pd.DataFrame) else (style.table, style.decimals)
    exposures = style_df.index
    if (not _is_date_frequency_index(index) or not isinstance(exposures, pd.MultiIndex) or exposures.nlevels != 2
            or "order_book_id" not in exposures.names or len(style_df.columns) == 0):
        return None
    date_level_at = 1 - exposures.names.index("order_book_id")
    level = exposures.levels[date_level_at]
    if not isinstance(level, pd.DatetimeIndex) or not level.is_monotonic_increasing or not level.is_unique:
        return None
    places = [decimals.get(name) for name in style_df.columns]
    if not all(dtype == (np.float64 if k is None else np.int32) for dtype, k in zip(style_df.dtypes, places)):
        return None
    bounds, run_cols = _exposure_runs(exposures, order_book_ids)
    inside = run_cols[run_cols >= 0]
    if len(np.unique(inside)) != len(inside):
        return None
    codes = np.asarray(exposures.codes[date_level_at])
    if len(codes) > 1:
        rising = codes[1:] > codes[:-1]  # in the codes' own type: no wider copy for the check
        rising[bounds[1:-1] - 1] = True  # a new instrument starts over
        if not rising.all() or (codes < 0).any():
            return None
    date = codes.astype(np.int32, copy=False)
    start, stop = _run_ranges(bounds, run_cols, len(order_book_ids))
    row_date = level.get_indexer(index).astype(np.int32)
    values = [style_df[name].to_numpy() for name in style_df.columns]
    return _LongExposures(values, date, start, stop, row_date, [-1 if k is None else k for k in places], style)


def _industry_code_panel(category, index, order_book_ids):
    """(dates x instruments) int32 industry codes of the category table on the panel's dates: the codes of the
    latest change date on or before each date; -1 for unclassified instruments and for dates before the
    table's first change date."""
    # The table's row of each date and column of each instrument, a row and a column of -1 appended for the
    # dates before its first change and the instruments it lacks: one gather into the int32 panel, where
    # reindexing would make float64 panels first.
    table = np.full((len(category.index) + 1, len(category.columns) + 1), -1, dtype=np.int32)
    table[:-1, :-1] = category.to_numpy(dtype=np.int32)
    rows = category.index.searchsorted(index, side="right") - 1
    cols = category.columns.get_indexer(order_book_ids)
    return table[np.ix_(rows, cols)]


def _style_panels(style_df, index, order_book_ids, release=False):
    """One (dates x instruments) exposure array per style factor, in the client's column order: a daily panel
    takes the exposure of its exact date, an intraday panel gives every bar its day's exposure. With
    ``release``, each column is dropped from ``style_df`` once it has been laid out."""
    if _is_date_frequency_index(index):
        days, bar_days = index, None
    else:
        normalized = index.normalize()
        days = normalized.unique()
        bar_days = days.get_indexer(normalized)
    exposures = style_df.index
    level = exposures.names.index("order_book_id")
    # Panel row of every client row, and panel column of every run of client rows (one instrument each),
    # through lookups over the index levels: no per-row temporaries beyond the int32 rows.
    row_of = _positions(days, exposures.levels[1 - level], exposures.codes[1 - level], np.int32)
    bounds, run_cols = _exposure_runs(exposures, order_book_ids)
    # The client's rows come grouped by instrument: each panel column is one run of them, laid out natively
    # (a block of columns at a time, so writes fill whole cache lines). Rows grouped otherwise are grouped
    # first, at the cost of one more copy of each column.
    perm = None
    inside = run_cols[run_cols >= 0]  # instruments outside the panel may come anywhere
    if len(np.unique(inside)) != len(inside):
        cols = np.repeat(run_cols, np.diff(bounds))
        perm = np.argsort(cols, kind="stable")
        row_of, cols = row_of[perm], cols[perm]
        bounds = np.flatnonzero(np.r_[True, cols[1:] != cols[:-1], True])
        run_cols = cols[bounds[:-1]]
        del cols
    start, stop = _run_ranges(bounds, run_cols, len(order_book_ids))
    panels = []
    for name in list(style_df.columns):
        values = style_df[name].to_numpy(dtype=np.float64, na_value=np.nan)
        if release:
            del style_df[name]
        if perm is not None:
            values = values[perm]
        panel = _core.scatter_columns(np.ascontiguousarray(values), row_of, start, stop, len(days))
        del values
        panels.append(panel if bar_days is None else np.ascontiguousarray(panel[bar_days]))
    return panels


# ---------------------------------------------------------------------------------------------------------------
# IC analysis
# ---------------------------------------------------------------------------------------------------------------


_MAX_PERIOD = 2 ** 63 - 1  # the kernels count rows in 64-bit integers
_MAX_GROUPS = 100000  # as the bucket count of tessel.lattix.quantile


def _check_periods(periods):
    """The holding-period check of every analyser. Periods are counted in rows: anything but a positive integer
    has no meaning (a fractional one would be truncated, 0 or a negative one would look at the same or earlier
    rows), all silently wrong numbers under a "P_" label."""
    for period in periods:
        # True and False are integers to Python, and would be read as periods 1 and 0.
        if isinstance(period, (bool, np.bool_)) or not isinstance(period, numbers.Integral) or period < 1:
            raise ValueError("Invalid period: {!r}, expect a positive integer".format(period))
        if period > _MAX_PERIOD:
            raise ValueError("Invalid period: {!r}, expect a positive integer below 2**63".format(period))


def _check_analysis_inputs(factor_data, returns, periods):
    """The boundary of every analyser's ``analysis``: two panels and valid holding periods."""
    check_panel(factor_data, "factor_data")
    check_panel(returns, "returns")
    _check_periods(periods)


def _get_ic_func(rank_ic=False):
    def wrapper(fs, rs):
        from scipy import stats  # on use: every analyser holds this function, few call it

        func = stats.spearmanr if rank_ic else stats.pearsonr
        mask = ~(np.isnan(fs) | np.isnan(rs))
        if mask.sum() > 1:
            return func(fs[mask], rs[mask])
        # Fewer than two pairs carry no information: not an IC of 0 with a p-value of 0.
        return np.nan, np.nan

    return wrapper


def _period_fields(returns, dates, periods):
    """The returns rows of ``dates`` (-1 where the returns lack a date) and {"P_p": p} for the periods.

    A period reaching past the returns' last row has no forward return on any date; the kernels get it capped at
    the row count (same all-NaN result), so no size derived from it can outgrow the panel.
    """
    _check_periods(periods)
    rows = returns.index.get_indexer(dates).astype(np.int64)
    return rows, {"P_{}".format(p): min(int(p), len(returns)) for p in periods}


def _forward_returns(returns, dates, periods):
    """Forward holding-period returns of ``returns`` on ``dates`` for each period: {"P_p": (dates x cols) array}.

    Row t of field P_p is C[t+p] / C[t] - 1 with C the compounded value of the returns panel (missing returns
    count as 0 inside the window and give NaN at its ends); rows past the panel's end are NaN.
    """
    rows, fields = _period_fields(returns, dates, periods)
    distinct = list(dict.fromkeys(fields.values()))
    values = _core.forward_returns(values_of(returns), rows, np.asarray(distinct, dtype=np.int64))
    by_period = dict(zip(distinct, values))
    return {field: by_period[p] for field, p in fields.items()}


def _stack_table(factor, ret_table, dates, columns):
    data = {"factor": factor.reshape(-1)}
    for field, values in ret_table.items():
        data[field] = values.reshape(-1)
    index = pd.MultiIndex.from_product([dates, columns], names=["datetime", "order_book_id"])
    # The columns are views of the panels (one block each): the table is only read.
    return pd.DataFrame(data, index=index, copy=False)


def _correlation_p_values(ic, n, rank_ic):
    """Two-sided p-values of correlations ``ic`` from ``n`` pairs (Student's t with n - 2 degrees of freedom),
    as scipy's spearmanr / pearsonr give them."""
    ic = np.asarray(ic, dtype=np.float64)
    dof = np.asarray(n, dtype=np.float64) - 2.0
    with np.errstate(divide="ignore", invalid="ignore"):
        t = ic * np.sqrt(dof / ((1.0 - ic) * (1.0 + ic)))
        p = 2.0 * student_t_sf(np.abs(t), dof)
    p = np.where(np.abs(ic) == 1.0, 0.0, p)
    # Two pairs always lie on a line: the correlation is +/-1 and says nothing. The Pearson convention is a
    # p-value of 1; the rank test has no degrees of freedom left and gives none.
    p = np.where((dof == 0) & ~np.isnan(ic), np.nan if rank_ic else 1.0, p)
    return np.where(np.isnan(ic), np.nan, p)


def _industry_table(labels, values, members, fields):
    """The industry IC distribution from the kernels' (industries x fields) ``values``; an industry whose cells
    all lie outside the panel forms no row."""
    present = members > 0
    return pd.DataFrame(values[present], index=labels[present], columns=fields)


def _decay_lags(max_decay, dates):
    """How many lags d = 1.. the decay has: those below ``max_decay``, without the ones from the last date on
    (they pair nothing)."""
    return len(range(1, max_decay)[:max(len(dates) - 1, 0)])


def _decay_table(dates, ic, values, pairs):
    """The IC decay table: the ``ic`` table as lag 0, then lags d = 1.. from the kernels' (lags x dates x fields)
    ``values`` and (lags x dates) ``pairs``; a date without a single complete instrument at a lag has no row."""
    if len(values) and ic.index.equals(dates) and dates.is_monotonic_increasing and dates.is_unique:
        # Dates in order: the rows are already in (date, lag) order, laid out as one (dates x lags) grid.
        lags, n = len(values), len(dates)
        grid = np.empty((n, lags + 1, ic.shape[1]))
        grid[:, 0] = ic.to_numpy(dtype=float)
        grid[:, 1:] = np.moveaxis(np.asarray(values), 0, 1)
        keep = np.ones((n, lags + 1), dtype=bool)
        keep[:, 1:] = np.asarray(pairs).T > 0
        keep = keep.ravel()
        index = pd.MultiIndex.from_arrays(
            [dates.repeat(lags + 1)[keep], np.tile(np.arange(lags + 1, dtype=np.int64), n)[keep]],
            names=["datetime", "decay"])
        return pd.DataFrame(grid.reshape(n * (lags + 1), -1)[keep], index=index, columns=ic.columns)
    lag0 = ic.copy()
    lag0["decay"] = 0
    pieces = [lag0.set_index("decay", append=True)]
    for d in range(1, len(values) + 1):
        keep = pairs[d - 1] > 0
        table = pd.DataFrame(values[d - 1][keep], index=pd.Index(dates[keep], name="datetime"), columns=ic.columns)
        table["decay"] = d
        pieces.append(table.set_index("decay", append=True))
    return pd.concat(pieces).sort_index()


class ICAnalysis(FactorAnalyser):
    def __init__(self, rank_ic=True, industry_classification=None, max_decay=None):
        if industry_classification is not None:
            if not isinstance(industry_classification, (str, dict, pd.Series)):
                raise ValueError(
                    "Unsupported industry_classification type, expect one of None/str/pd.Series/dict, "
                    "got type={}".format(type(industry_classification))
                )
            if isinstance(industry_classification, str) and industry_classification not in VALID_INDUSTRY_SOURCE:
                raise ValueError(
                    "industry_classification: expect one of {}, got {}".format(
                        VALID_INDUSTRY_SOURCE, industry_classification
                    )
                )
        self.rank_ic = rank_ic
        self.ic_func = _get_ic_func(rank_ic)
        self.industry = industry_classification
        self.max_decay = max_decay

    @panel_memory()
    def analysis(self, factor_data, returns, periods, ascending=True):
        _check_analysis_inputs(factor_data, returns, periods)
        dates = factor_data.index.intersection(returns.index)
        # rename() gives a new index: intersection may hand back the caller's own index object
        dates = dates.rename("datetime")
        rows, fields = _period_fields(returns, dates, periods)
        factor = factor_data.reindex(dates, columns=returns.columns)
        ret_fields = list(fields)
        # The panels as pandas holds them; the forward-return panels and the stacked (date, instrument) table
        # are made only when a step below needs them.
        inputs = _ICInputs(values_of(factor), returns, dates, periods, ascending)

        # The decay's lags 1.. come from the IC kernel itself: each date's factor row is sorted once for its IC
        # and every lag, and each date's forward returns once for every date that reads them.
        # So does the industry IC: each date's cells are gathered by industry as its forward returns are formed.
        decay_lags = _decay_lags(self.max_decay, dates) if self.max_decay and not self._overrides("_calc_ic_decay") else 0
        own_industry = self._overrides("_calc_ic_industry_distribute") or self._overrides("_get_industry_data")
        labels = codes = None
        if self.industry is not None and not own_industry:
            labels, codes = self._industry_code_panel(dates, returns.columns)
        fused = None
        if decay_lags or codes is not None:
            # A breakdown asked: the IC comes with it from the same kernel (the same bits as the IC alone). The
            # kernel plans each date's cells per industry: with more industries than instruments (labels nobody
            # shares) the industry IC is pooled from the forward-return panels instead.
            by_group = codes is not None and len(labels) <= len(returns.columns) + 64
            fused = _core.ic_from_daily_returns(
                inputs.factor_values,
                values_of(returns),
                rows,
                np.asarray(list(fields.values()), dtype=np.int64),
                bool(self.rank_ic),
                decay_lags,
                codes if by_group else None,
                len(labels) if by_group else 0,
            )
        if self._overrides("_calc_ic"):
            # A subclass's own _calc_ic gets the forward-return table, with the factor in the analysed direction.
            ic_values, p_values = self._calc_ic(inputs.factor_rows, inputs.ret_table, ret_fields)
        else:
            # This class's _calc_ic, fused: the kernel forms each date's forward returns from the compounded
            # returns while it correlates, without writing the forward-return panels.
            if fused is not None:
                ic_values, n = fused["ic"], fused["pairs"]
            else:
                ic_values, n = self._ic_from_daily_returns(inputs.factor_values, returns, rows,
                                                           np.asarray(list(fields.values()), dtype=np.int64))
            if ascending:
                # Ascending order reverses the factor, for both correlations (the Pearson IC keeps the rank IC's
                # sign convention). Both are odd in the factor, so negating the IC equals negating the panel.
                ic_values = -ic_values
            # The p-value is even in the IC.
            p_values = _correlation_p_values(ic_values, n, bool(self.rank_ic))
        ic = pd.DataFrame(ic_values, index=dates, columns=ret_fields)
        ic_p_value = pd.DataFrame(p_values, index=dates, columns=ret_fields)

        # The breakdowns read the panels the stacked table would be made of; a subclass's own method gets the
        # table itself.
        if self._overrides("_calc_ic_decay"):
            ic_decay = self._calc_ic_decay(inputs.stacked, ic)
        elif self.max_decay:
            if fused is None:  # fewer than two dates: no lag pairs anything, the table is lag 0
                ic_decay = _decay_table(dates, ic, (), ())
            else:
                ic_decay = _decay_table(dates, ic, -fused["decay"] if ascending else fused["decay"],
                                        fused["decay_pairs"])
        else:
            ic_decay = None
        if own_industry:
            ic_industry_distribute = self._calc_ic_industry_distribute(inputs.stacked)
        elif self.industry is not None and "group_ic" in fused:
            values = -fused["group_ic"] if ascending else fused["group_ic"]
            ic_industry_distribute = _industry_table(labels, values, fused["members"], ret_fields)
        elif self.industry is not None:
            codes = np.ascontiguousarray(np.broadcast_to(codes, (len(dates), len(returns.columns))))
            ic_industry_distribute = self._industry_ic_of_panels(labels, codes, inputs.factor_rows, inputs.ret_table)
        else:
            ic_industry_distribute = None
        result = ICAnalysisResult(
            ic=ic,
            ic_p_value=ic_p_value,
            ic_decay=ic_decay,
            ic_industry_distribute=ic_industry_distribute,
            name=self.step_name,
        )
        if not self._overrides("_calc_ic"):
            # The (factor, forward return) pairs behind each IC: the instruments a date really used.
            result.ic_pairs = pd.DataFrame(n, index=dates, columns=ret_fields)
        return result

    def _overrides(self, name):
        """Whether a subclass defines its own ``name`` (then it gets the tables of its contract)."""
        return getattr(type(self), name) is not getattr(ICAnalysis, name)

    def _ic_from_daily_returns(self, factor_values, returns, rows, periods):
        """(IC, pairs) per (date, period) of the unsigned factor values against the forward returns of the daily
        ``returns`` rows ``rows`` over ``periods``."""
        found = _core.ic_from_daily_returns(factor_values, values_of(returns), rows, periods, bool(self.rank_ic))
        return found["ic"], found["pairs"]

    def _calc_ic(self, factor, ret_table, ret_fields):
        factor = as_array(factor)
        fields = [as_array(ret_table[field]) for field in ret_fields]
        for values in fields:
            if values.shape != factor.shape:
                raise ValueError(
                    "forward returns of shape {} do not match the factor's {}".format(values.shape, factor.shape)
                )
        ic, n = _core.correlation_by_row(factor, fields, bool(self.rank_ic))
        return ic, _correlation_p_values(ic, n, bool(self.rank_ic))

    def _calc_ic_decay(self, factor_data, ic):
        if not self.max_decay:
            return None
        fields = _get_return_fields(factor_data.columns)
        dates, _, panels = _stacked_panels(factor_data, ["factor"] + fields)
        return self._ic_decay_of_panels(dates, panels.pop("factor"), panels, ic)

    def _ic_decay_of_panels(self, dates, factor, ret_table, ic):
        """The IC decay table from (dates x instruments) panels: the signed factor and {field: forward returns}."""
        fields = list(ret_table)
        # Row t of lag d pairs the factor of date t with the forward returns of the date d rows later. Only
        # instruments with the factor and every field present take part, for every field alike.
        values, pairs = _core.lagged_correlation_by_row(
            factor, [ret_table[field] for field in fields], _decay_lags(self.max_decay, dates), bool(self.rank_ic)
        )
        return _decay_table(dates, ic[fields], values, pairs)

    def _calc_ic_industry_distribute(self, factor_data):
        if self.industry is None:
            return None
        industries = self._get_industry_data(factor_data)
        fields = _get_return_fields(factor_data.columns)
        dates, ids, panels = _stacked_panels(factor_data, ["factor"] + fields)
        labels, codes = _industry_codes(industries, dates, ids)
        return self._industry_ic_of_panels(labels, codes, panels.pop("factor"), panels)

    def _industry_ic_of_panels(self, labels, codes, factor, ret_table):
        """The industry IC distribution from panels: industry ``labels`` with an int32 panel of label positions
        (-1: no industry), the signed factor and {field: forward returns}."""
        fields = list(ret_table)
        values, _, members = _core.pooled_correlation_by_group(
            factor, [ret_table[field] for field in fields], codes, len(labels), bool(self.rank_ic)
        )
        return _industry_table(labels, values, members, fields)

    def _industry_code_panel(self, dates, ids):
        """Labels and the int32 label positions ``_get_industry_data`` gives the stacked table of these dates and
        instruments, without the table: a (dates x ids) panel, or one position per id when a mapping gives every
        date the same."""
        industry = self.industry
        if isinstance(industry, str):
            # The panel itself, not the stacked table turned back into one.
            names, _, _, codes = _industry_cells(ids, dates, industry)
            return pd.Index(names), codes
        codes, labels = self._industry_of_ids(ids)
        return pd.Index(labels, name=None), np.ascontiguousarray(codes, dtype=np.int32)

    def _industry_of_ids(self, ids):
        """Position of each id's industry among the sorted labels, and the labels, for a dict or Series mapping
        (ids without an entry: "Unknown")."""
        industry = self.industry
        if isinstance(industry, dict):
            industry = pd.Series(industry)
        elif isinstance(industry, pd.Series):
            industry = industry.copy()
        else:
            raise RuntimeError("Invalid industry type, expect str/dict/pd.Series, go {} ".format(type(industry)))
        return pd.factorize(industry.reindex(ids).fillna("Unknown"), sort=True)

    def _get_industry_data(self, factor_data):
        industry = self.industry
        index = factor_data.index
        if isinstance(industry, str):
            dates, ids = _distinct_level_values(index, "datetime"), _distinct_level_values(index, "order_book_id")
            return _load_industry_data(order_book_ids=ids, dates=dates, source=industry)
        level = index.names.index("order_book_id")
        # Look each row's instrument up through the level codes rather than row by row, as a categorical: one
        # code per row, no label repeated per row.
        codes, labels = self._industry_of_ids(index.levels[level])
        rows = codes[index.codes[level]]
        return pd.Series(pd.Categorical.from_codes(rows, categories=labels, validate=False), index=index)


class _ICInputs:
    """The panels of one ``ICAnalysis.analysis`` call, with what is derived from them made on first use: the
    forward-return table, the signed factor laid out by dates, and the stacked (date, instrument) table."""

    def __init__(self, factor_values, returns, dates, periods, ascending):
        self.factor_values = factor_values  # the aligned factor as pandas holds it, not yet signed
        self._returns, self._dates, self._periods, self._ascending = returns, dates, periods, ascending
        self._made = {}

    def _once(self, name, make):
        if name not in self._made:
            self._made[name] = make()
        return self._made[name]

    @property
    def ret_table(self):
        return self._once("ret_table", lambda: _forward_returns(self._returns, self._dates, self._periods))

    @property
    def factor_rows(self):
        """The factor row-major (the breakdown kernels read dates), negated for ascending order."""
        def make():
            rows = as_array(self.factor_values)
            return -rows if self._ascending else rows

        return self._once("factor_rows", make)

    @property
    def stacked(self):
        return self._once("stacked", lambda: _stack_table(self.factor_rows, self.ret_table, self._dates,
                                                          self._returns.columns))


def _distinct_level_values(index, name):
    """``index.get_level_values(name).unique()`` without materialising the level for every row."""
    level = index.names.index(name)
    return index.levels[level][pd.unique(index.codes[level])]


def _stacked_panels(stacked, columns):
    """Spread ``columns`` of a (datetime, order_book_id) table into (dates x instruments) float64 arrays, as
    ``unstack('order_book_id')`` would: dates and instruments ascending, absent cells NaN."""
    index = stacked.index.remove_unused_levels()
    dates, ids = index.levels[0], index.levels[1]
    rows, cols = index.codes[0], index.codes[1]
    shape = (len(dates), len(ids))
    # The engine's table is the full product in order: a reshape, no scatter.
    full = len(index) == shape[0] * shape[1] and bool(
        (rows == np.repeat(np.arange(shape[0]), shape[1])).all()
        and (cols == np.tile(np.arange(shape[1]), shape[0])).all()
    )
    panels = {}
    for column in columns:
        values = stacked[column].to_numpy(dtype=np.float64, na_value=np.nan)
        if full:
            panels[column] = np.ascontiguousarray(values.reshape(shape))
        else:
            panel = np.full(shape, np.nan)
            panel[rows, cols] = values
            panels[column] = panel
    return dates, ids, panels


def _industry_codes(industries, dates, ids):
    """Labels (ascending) and an int32 (dates x instruments) panel of label positions, -1 where a cell has no
    industry, from a Series of labels indexed by (date, instrument) pairs."""
    if isinstance(industries.dtype, pd.CategoricalDtype):
        # Sorted categories and their codes (-1 for a missing label); an unused category forms an empty group.
        positions, labels = industries.cat.codes.to_numpy(), industries.cat.categories
    else:
        positions, labels = pd.factorize(industries.to_numpy(), sort=True)
    labels = pd.Index(labels, name=industries.name)
    index = industries.index
    shape = (len(dates), len(ids))
    if _is_product_of(index, dates, ids):
        return labels, positions.astype(np.int32).reshape(shape)
    codes = np.full(shape, -1, dtype=np.int32)
    rows = _level_positions(dates, index.levels[0], index.codes[0])
    cols = _level_positions(ids, index.levels[1], index.codes[1])
    found = (rows >= 0) & (cols >= 0)
    if not found.all():
        rows, cols, positions = rows[found], cols[found], positions[found]
    codes.reshape(-1)[rows * len(ids) + cols] = positions
    return labels, codes


def _is_product_of(index, dates, ids):
    """Whether a (date, instrument) index lists every date with every instrument, dates first, in the order of
    ``dates`` and ``ids`` (the usual industry table of a full panel): then its values reshape to the panel."""
    if len(index) != len(dates) * len(ids) or not (index.levels[0].equals(dates) and index.levels[1].equals(ids)):
        return False
    rows, cols = (codes.reshape(len(dates), len(ids)) for codes in index.codes)
    return bool((cols == np.arange(len(ids), dtype=cols.dtype)).all()
                and (rows == np.arange(len(dates), dtype=rows.dtype)[:, None]).all())


def _level_positions(target, level, level_codes):
    """Positions in ``target`` of the labels of a MultiIndex level (-1 where absent), as int64."""
    if level.equals(target):
        # The level is the target itself (the usual case): its codes are the positions.
        return level_codes.astype(np.int64)
    return _positions(target, level, level_codes, np.int64)


def _positions(target, level, level_codes, dtype=np.intp):
    """Position in ``target`` of each label given by its code into ``level`` (-1: missing or not in target)."""
    lookup = np.append(target.get_indexer(level), -1).astype(dtype)  # code -1 (missing label) reads the last
    return lookup[level_codes]


# ---------------------------------------------------------------------------------------------------------------
# Quantile return analysis
# ---------------------------------------------------------------------------------------------------------------




class QuantileReturnAnalysis(FactorAnalyser):
    """ 分析器：分位数组合收益

    tradable=True 时 (默认 False, 结果不变) 按 A 股的可交易性调仓: 每次调仓 (以调仓前一交易日收盘价成交),
    应买入但停牌或收于涨停价的股票不买入, 应卖出但停牌或收于跌停价的股票继续持有到能卖出的调仓日; 收益、
    换手率按实际持仓计算, 被阻止的买入 / 卖出数见 quantile_blocked_entries / quantile_blocked_exits,
    不考虑可交易性的多空收益见 naive_top_minus_bottom_returns。涨跌停价来自 vantix (get_price 的
    limit_up / limit_down)。
    """

    # False leaves out quantile_statistics and factor_rank_autocorrelation (a batch that keeps summaries only).
    statistics = True
    # False measures the first and the last group only, the others NaN (a batch that keeps summaries only).
    middle_groups = True

    def __init__(self, quantile=5, benchmark=None, tradable=False):
        # Every group is a row of each result table per date: the count is bounded like the buckets of `quantile`.
        if isinstance(quantile, bool) or not isinstance(quantile, numbers.Integral) or not 1 <= quantile <= _MAX_GROUPS:
            raise ValueError("Invalid quantile: {!r}, expect an integer between 1 and {}".format(quantile, _MAX_GROUPS))
        if not isinstance(tradable, (bool, np.bool_)):
            raise ValueError("Invalid tradable: {!r}, expect True or False".format(tradable))
        self.tradable = bool(tradable)
        self.quantile = quantile
        self.benchmark = None
        if benchmark is not None:
            instrument = vantix.instruments(benchmark)
            if instrument is None or instrument.type != "INDX":
                warnings.warn("Invalid benchmark: {} is not INDX order_book_id.".format(benchmark))
            else:
                self.benchmark = benchmark

    @panel_memory()
    def analysis(self, factor_data, returns, periods, ascending=True):
        _check_analysis_inputs(factor_data, returns, periods)
        n_rows = len(factor_data.index)
        unavailable_periods = [p for p in periods if p >= n_rows]
        if unavailable_periods:
            periods = [p for p in periods if p < n_rows]
            if not periods:
                raise ValueError("Invalid periods, must be less than {}".format(n_rows))
            warnings.warn("Invalid periods found: {}, will ignore.".format([int(p) for p in unavailable_periods]))
        benchmark_daily_returns = self._load_benchmark_series(factor_data.index)
        flags = self._trade_flags(factor_data.index, factor_data.columns) if self.tradable else None
        cum = self._compounded(returns, factor_data.index, factor_data.columns)
        tables = _portfolio.quantile_tables(factor_data, returns, periods, self.quantile, ascending,
                                            benchmark_daily_returns, flags, cum=cum, statistics=self.statistics,
                                            codes=self._group_codes(factor_data, ascending),
                                            middle_groups=self.middle_groups)
        return QuantileReturnAnalysisResult(**tables, name=self.step_name)

    def _group_codes(self, factor_data, ascending):
        """The group codes of the factor when they are at hand already (as ``_core.quantile_group_codes`` makes
        them), else None."""
        return None

    def _compounded(self, returns, index, columns):
        return _portfolio.compounded(returns, index, columns)

    @staticmethod
    def _trade_flags(dates, ids):
        return _portfolio.trade_flags(dates, ids)

    @staticmethod
    def _calc_turnover(x):
        """Share of a group's members on each date that were not members on its previous listed date.

        ``x``: the entries of one label, indexed by (``datetime``, ``order_book_id``). Returns a float Series
        over the label's dates (ascending); the first is 0. Members that left do not count.
        """
        dates, date_codes = np.unique(x.index.get_level_values("datetime"), return_inverse=True)
        _, id_codes = np.unique(x.index.get_level_values("order_book_id"), return_inverse=True)
        members = np.zeros((len(dates), id_codes.max() + 1 if len(id_codes) else 0), dtype=bool)
        members[date_codes, id_codes] = True
        joined = members.copy()
        joined[1:] &= ~members[:-1]
        joined[:1] = False
        turnover = joined.sum(axis=1) / members.sum(axis=1)
        return pd.Series(turnover, index=pd.Index(dates, name="datetime"), name="order_book_id")

    def _load_benchmark_series(self, index: pd.DatetimeIndex):
        if self.benchmark is None:
            return None
        freq = _get_datetime_freq(index)
        field = "last" if freq == "tick" else "close"
        price = vantix.get_price(
            self.benchmark,
            start_date=index[0].date(),
            end_date=index[-1].date(),
            frequency=freq,
            fields=[field],
            expect_df=True,
        )
        if price is None:
            warnings.warn(
                "No price data for benchmark [{}] from {} to {}; benchmark figures are skipped.".format(
                    self.benchmark, index[0], index[-1]
                )
            )
            return None
        price = price[field]
        price.index = price.index.droplevel("order_book_id")
        # A date without a price carries the last one: its return is 0 and the next priced date catches up.
        returns = price.reindex(index).ffill().pct_change(fill_method=None)
        returns = returns.fillna(0)
        returns.name = self.benchmark
        return returns


# ---------------------------------------------------------------------------------------------------------------
# Factor return analysis
# ---------------------------------------------------------------------------------------------------------------


class FactorReturnAnalysis(FactorAnalyser):
    """ 分析器：因子收益率检验 """

    def __init__(self, tradable=False):
        """因子加权多空组合的收益检验

        Parameters
        ----------
        tradable : bool, default False
            True 时因子权重按 A 股的可交易性调整 (False 时结果不变): 每次调仓 (以调仓前一交易日收盘价成交)
            比较新权重 w 与该调仓序列自上次调仓起持有的权重 h (未持有为 0; 因子缺失时 w = h)。w > h 为买入
            (建立或加大多头、回补空头), 停牌或收于涨停价时不能买入; w < h 为卖出 (减少或清掉多头、建立或加大
            空头), 停牌或收于跌停价时不能卖出。不能成交的股票整笔不交易 (不部分成交), 保持权重 h, 直到该序列
            之后某次调仓能成交; 其他股票的权重不重新缩放, 所以有交易被阻止的调仓总敞口可能不等于 1。被阻止的
            买入 / 卖出数见结果的 factor_blocked_buys / factor_blocked_sells, 不考虑可交易性的累计收益见
            naive_factor_returns。涨跌停价来自 vantix (get_price 的 limit_up / limit_down)。

        Examples
        --------
        >>> engine.append(('factor_return', FactorReturnAnalysis(tradable=True)))
        """
        if not isinstance(tradable, (bool, np.bool_)):
            raise ValueError("Invalid tradable: {!r}, expect True or False".format(tradable))
        self.tradable = bool(tradable)

    @panel_memory()
    def analysis(self, factor_data, returns, periods, ascending=True):
        _check_analysis_inputs(factor_data, returns, periods)
        flags = self._trade_flags(factor_data.index, factor_data.columns) if self.tradable else None
        cum = self._compounded(returns, factor_data.index, factor_data.columns)
        tables = _portfolio.factor_return_tables(factor_data, returns, periods, ascending, flags, cum=cum)
        return FactorReturnAnalysisResult(**tables, name=self.step_name)

    @staticmethod
    def _trade_flags(dates, ids):
        return _portfolio.trade_flags(dates, ids)

    def _compounded(self, returns, index, columns):
        return _portfolio.compounded(returns, index, columns)


# ---------------------------------------------------------------------------------------------------------------
# The engine
# ---------------------------------------------------------------------------------------------------------------


class FactorAnalysisEngine(object):
    """ 因子检验引擎 """

    def __init__(self):
        self.preprocess_pipelines = []
        self.analysis_pipelines = defaultdict(FactorAnalyser)
        self.__exists_step_names = []

    def append(self, step: tuple):
        """添加一个命名的预处理或分析步骤

        Parameters
        ----------
        step : tuple(name, Processor)
            步骤名称与处理器, 例如 ('winzorize', Winzorization(method='mad'))。可选的处理器:

            - 预处理: Winzorization (去极值), Neutralization (中性化), Normalization (标准化)
            - 分析: ICAnalysis (IC 分析), QuantileReturnAnalysis (分位数收益分析),
              FactorReturnAnalysis (因子收益率分析)

        Returns
        -------
        None

        Examples
        --------
        >>> engine = FactorAnalysisEngine()
        >>> engine.append(('winzorize', Winzorization(method='mad')))
        >>> engine.append(('ic', ICAnalysis(rank_ic=True)))
        """
        if step is not None and not isinstance(step, tuple):
            raise TypeError(
                "append() argument 'step' must be tuple, not {}".format(type(step).__name__)
            )
        name, processor = step
        if name in self.__exists_step_names:
            raise RuntimeError("pipeline step name={} already exists, please use another name.".format(name))
        self.__exists_step_names.append(name)
        if isinstance(processor, FactorPreprocessor):
            self.preprocess_pipelines.append(step)
        elif isinstance(processor, FactorAnalyser):
            processor.step_name = name
            self.analysis_pipelines[name] = processor
        else:
            raise ValueError("Invalid step={}, unknown processor={}".format(name, processor))

    @panel_memory()
    def analysis(self, factor_data, returns, ascending=False, periods=1, keep_preprocess_result=False):
        """运行因子检验: 依次执行预处理步骤, 再把处理后的因子交给每个分析步骤

        Parameters
        ----------
        factor_data : pd.DataFrame
            因子数据, 行索引为交易日 (pd.DatetimeIndex), 列为 order_book_id; 日期与 order_book_id 不可重复。
            带时区的日期先换算为北京时间, 每个日期时刻都相同 (如收盘时刻 15:00) 时按日期处理 (去掉时刻)
        returns : pd.DataFrame or str
            'daily' 表示由行情数据计算日收益率 (后复权收盘价), 行情库最后一个交易日之后的远期收益为 NaN;
            或传入与 factor_data 索引和列一致的日收益率表 (日期处理同 factor_data); 两者没有共同日期或共同
            股票时报错
        ascending : bool
            因子排序方向, 默认 False 表示降序 (因子值越大排名越靠前); 只接受 True 或 False
        periods : int or list or tuple
            持有期 (按行计), 默认 1; 重复的持有期只计算一次
        keep_preprocess_result : bool
            是否在结果中保留每个预处理步骤之后的因子数据副本

        Returns
        -------
        dict or None
            按步骤名称排列的有序字典: 先是预处理结果 (若保留), 再是各分析步骤的结果对象; 没有任何步骤时返回 None

        Examples
        --------
        >>> engine = FactorAnalysisEngine()
        >>> engine.append(('ic', ICAnalysis()))
        >>> result = engine.analysis(factor, 'daily', periods=[1, 5, 20])
        >>> result['ic'].summary()
        """
        if not self.preprocess_pipelines and not self.analysis_pipelines:
            warnings.warn("no pipelines to execute.")
            return None

        assert isinstance(periods, (tuple, list, int)), "periods must be tuple/list/int, but got {}".format(
            type(periods)
        )
        _validate_data_frame(df=factor_data, name="factor_data")
        if not isinstance(ascending, (bool, np.bool_)):
            raise ValueError("ascending: expect True or False, got {!r}".format(ascending))
        if not isinstance(periods, (list, tuple)):
            periods = [periods]
        periods = _holding_periods(periods)
        factor_data = _on_trading_days(factor_data)
        check_labels(factor_data, "factor_data")
        _check_date_order(factor_data, "factor_data")

        if isinstance(returns, str):
            if returns == "daily":
                returns = self._daily_returns(factor_data, periods)
            else:
                raise ValueError('returns: expect pd.DataFrame or "daily", got {}'.format(returns))
        else:
            _validate_data_frame(df=returns, name="returns")
            returns = _on_trading_days(returns)
            # Forward returns compound along the rows: dates out of order or repeated would give wrong
            # holding-period returns without any error.
            check_labels(returns, "returns")
            _check_date_order(returns, "returns")
        # Nothing in common would give empty tables and flat cumulative returns, as if the factor had no effect.
        if not _shares_any(factor_data.index, returns.index):
            raise ValueError("factor and returns share no date")
        if not _shares_any(factor_data.columns, returns.columns):
            raise ValueError("factor and returns share no instrument")

        for table in (factor_data, returns):
            table.index.name = "datetime"
            table.columns.name = "order_book_id"

        result = {}
        for name, preprocessor in self.preprocess_pipelines:
            factor_data = preprocessor.process(factor_data)
            if keep_preprocess_result:
                result[name] = factor_data.copy()

        for name, analyser in self.analysis_pipelines.items():
            result[name] = analyser.analysis(factor_data, returns, periods, ascending=ascending)
        return result

    @staticmethod
    def _daily_returns(factor_data, periods):
        """Close-to-close returns of the back-adjusted prices, from the first factor date to the longest period
        after the last one."""
        max_period = max(periods) if isinstance(periods, (list, tuple)) else periods
        start_date, end_date, first = _returns_window(factor_data.index, max_period)
        prices = vantix.get_price(
            order_book_ids=factor_data.columns,
            start_date=start_date,
            end_date=end_date,
            fields="close",
            adjust_type="post",
            expect_df=True,
        )
        if prices is None:
            _no_prices(start_date, end_date)
        # The store returns rows in its own order; compounding needs the dates ascending.
        close = unstack_float(prices["close"], 0).sort_index()
        # The row before the first factor date only serves the first return; without one (the store's first
        # date) that return stays NaN.
        return _pct_change(close).loc[close.index > start_date] if first > 0 else _pct_change(close)


def _returns_window(index, max_period):
    """(start, end, 1 when start is the trading date before the first factor date else 0) of the closes the
    daily returns of a panel on ``index`` are derived from."""
    # A local store has no future calendar: past its last date (and before its first) there are no returns,
    # so those forward returns come out NaN, as for the last dates of any panel.
    try:
        end_date = vantix.get_next_trading_date(index[-1], max_period)
    except ValueError:
        end_date = vantix.store.calendar()[-1]
    try:
        return vantix.get_previous_trading_date(index[0]), end_date, 1
    except ValueError:
        return index[0], end_date, 0


def _no_prices(start_date, end_date):
    raise ValueError("factor and returns share no instrument: the store has no prices of the factor's "
                     "instruments from {} to {}".format(pd.Timestamp(start_date).date(), pd.Timestamp(end_date).date()))


def daily_returns_of_store(index, columns, max_period):
    """The engine's daily returns (FactorAnalysisEngine._daily_returns) of a panel on ``index`` x ``columns``,
    derived from the client's close panels and kept in the client's store-keyed cache.

    The close panel is the one the factor's expression read, extended (the client reads only the dates it
    lacks), and the result is computed once per store state, instruments and window: a second analysis over
    the same window derives nothing. Callers get a shallow copy (its labels their own); the values are shared
    and must not be written.
    """
    start_date, end_date, first = _returns_window(index, max_period)
    ids = list(columns)

    def derive():
        close = vantix.get_price_panels(ids, start_date, end_date, fields="close", adjust_type="post")["close"]
        # As the engine's table: the instruments and dates the client has prices for, in ascending order.
        priced = ~np.isnan(close.to_numpy())
        dates, instruments = priced.any(axis=1), priced.any(axis=0)
        del priced
        if not instruments.any():
            _no_prices(start_date, end_date)
        if not (dates.all() and instruments.all()):
            close = close.loc[dates, instruments]
        if not close.columns.is_monotonic_increasing:
            close = close.sort_index(axis=1)
        close = close.rename_axis(index="date", columns="order_book_id")
        daily = _pct_change(close)
        # Without the row before the first factor date: a slice, not a copy.
        return daily.iloc[close.index.searchsorted(start_date, "right"):] if first > 0 else daily

    kept = vantix.cache.remember("daily_returns", (tuple(ids), start_date, end_date), derive, None)
    out = kept.copy(deep=False)
    out.index, out.columns = kept.index.copy(), kept.columns.copy()
    return out


def _pct_change(close):
    """``close.pct_change()`` with pandas' former default: gaps are bridged from the last available close."""
    return close.ffill().pct_change(fill_method=None)
