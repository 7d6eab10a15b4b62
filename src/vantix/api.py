"""The read API of the client: calendar, instruments, prices, industries, style exposures, index members, ST.

Every query pushes its instrument list and date range down into DuckDB, so a small request reads little.
Dates are accepted as str ("2017-01-03" / "20170103"), date, datetime or Timestamp and come back as
midnight Timestamps.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pandas as pd

from vantix import cache, store
from vantix._dates import as_id_list, to_date, to_timestamp
from vantix.store import BAR_FIELDS, LIMIT_FIELDS, STYLE_FACTORS, StoreError

# The sources get_instrument_industry can serve, mapped to the table that holds them. "jy" (a third
# vendor's classification) is a valid name of the call but this store carries no such data.
_INDUSTRY_SOURCES = {"citics_2019": "citics", "citics": "citics", "sws": "sws"}
_KNOWN_UNSERVED_SOURCES = {"jy", "gildata"}
# Shenwan editions: 1 up to 2014-01-01, 2 up to 2021-07-31, 3 after (each bound inclusive).
_SWS_EDITION_ENDS = (pd.Timestamp("2014-01-01"), pd.Timestamp("2021-07-31"))
_DATE_FMT = "%Y-%m-%d"
_NOT_DELISTED = "0000-00-00"


# ---------------------------------------------------------------- calendar


def _calendar_range(start_date, end_date) -> pd.DatetimeIndex:
    cal = store.calendar()
    start = to_timestamp(start_date, "start_date")
    end = to_timestamp(end_date, "end_date")
    if start > end:
        raise ValueError(f"start_date {start.date()} is after end_date {end.date()}")
    return cal[cal.searchsorted(start, "left") : cal.searchsorted(end, "right")]


def get_trading_dates(start_date, end_date) -> pd.DatetimeIndex:
    """获取两个日期之间（含两端）的交易日。

    Parameters
    ----------
    start_date, end_date : str, datetime.date, datetime.datetime or pandas.Timestamp
        起止日期，如 '2017-01-03' 或 '20170103'。

    Returns
    -------
    pandas.DatetimeIndex
        升序排列的交易日（零点时间戳）；区间内没有交易日时为空。

    Examples
    --------
    >>> vantix.get_trading_dates('2017-01-01', '2017-01-06')  # doctest: +SKIP
    DatetimeIndex(['2017-01-03', '2017-01-04', '2017-01-05', '2017-01-06'], dtype='datetime64[ns]', freq=None)
    """
    return _calendar_range(start_date, end_date)


def _step(date, n: int, direction: int, what: str) -> pd.Timestamp:
    if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 1:
        raise ValueError(f"n: expected a positive int, got {n!r}")
    cal = store.calendar()
    day = to_timestamp(date)
    if direction > 0:
        pos = cal.searchsorted(day, "right") + int(n) - 1
    else:
        pos = cal.searchsorted(day, "left") - int(n)
    if pos < 0 or pos >= len(cal):
        raise ValueError(
            f"the {what} trading date {n} day(s) from {day.date()} lies outside the store's calendar "
            f"({cal[0].date()} to {cal[-1].date()})"
        )
    return cal[pos]


def get_next_trading_date(date, n: int = 1) -> pd.Timestamp:
    """获取指定日期之后第 n 个交易日。

    Parameters
    ----------
    date : str, datetime.date, datetime.datetime or pandas.Timestamp
        起始日期（可以不是交易日）。
    n : int, default 1
        向后数的交易日个数，正整数。

    Returns
    -------
    pandas.Timestamp
        严格晚于 date 的第 n 个交易日。

    Examples
    --------
    >>> vantix.get_next_trading_date('2017-01-06', 1)  # doctest: +SKIP
    Timestamp('2017-01-09 00:00:00')
    """
    return _step(date, n, +1, "next")


def get_previous_trading_date(date, n: int = 1) -> pd.Timestamp:
    """获取指定日期之前第 n 个交易日。

    Parameters
    ----------
    date : str, datetime.date, datetime.datetime or pandas.Timestamp
        起始日期（可以不是交易日）。
    n : int, default 1
        向前数的交易日个数，正整数。

    Returns
    -------
    pandas.Timestamp
        严格早于 date 的第 n 个交易日。

    Examples
    --------
    >>> vantix.get_previous_trading_date('2017-01-09')  # doctest: +SKIP
    Timestamp('2017-01-06 00:00:00')
    """
    return _step(date, n, -1, "previous")


# ---------------------------------------------------------------- instruments


@dataclass(frozen=True)
class Instrument:
    """合约信息。日期为 "%Y-%m-%d" 文本，未退市时 de_listed_date 为 "0000-00-00"。"""

    order_book_id: str
    symbol: str
    type: str
    listed_date: str
    de_listed_date: str
    exchange: str


_INSTRUMENT_SQL = (
    "SELECT order_book_id, symbol, type, strftime(listed_date, '%Y-%m-%d') AS listed_date, "
    f"coalesce(strftime(de_listed_date, '%Y-%m-%d'), '{_NOT_DELISTED}') AS de_listed_date, exchange FROM instruments"
)


def instruments(order_book_ids):
    """获取合约信息。

    Parameters
    ----------
    order_book_ids : str or list of str
        合约代码，如 '000001.XSHE'、'000300.XSHG'。

    Returns
    -------
    Instrument or None or list of Instrument
        传入单个代码时返回该合约（未知代码返回 None）；传入列表时返回已知合约的列表，顺序与传入一致。
        属性：order_book_id, symbol, type ('CS' 股票 / 'INDX' 指数), listed_date, de_listed_date, exchange。

    Examples
    --------
    >>> vantix.instruments('000300.XSHG').type  # doctest: +SKIP
    'INDX'
    """
    single = isinstance(order_book_ids, str)
    ids = as_id_list(order_book_ids)
    rows = cache.cached("instruments", tuple(ids), lambda cur: cur.execute(
        f"{_INSTRUMENT_SQL} WHERE order_book_id IN (SELECT unnest($ids))", {"ids": ids}
    ).fetchall())
    found = {r[0]: Instrument(*r) for r in rows}
    if single:
        return found.get(ids[0])
    return [found[i] for i in ids if i in found]


def all_instruments(type=None, date=None) -> pd.DataFrame:  # noqa: A002 - the call form uses `type`
    """获取全部合约列表。

    Parameters
    ----------
    type : str or list of str, optional
        合约类型：'CS'（股票）或 'INDX'（指数）；None 表示全部。
    date : date-like, optional
        只返回该日已上市且未退市的合约。

    Returns
    -------
    pandas.DataFrame
        列 order_book_id, symbol, type, listed_date, de_listed_date, exchange；日期为 "%Y-%m-%d" 文本，
        未退市时 de_listed_date 为 "0000-00-00"。按 order_book_id 排序。

    Examples
    --------
    >>> vantix.all_instruments('CS').head()  # doctest: +SKIP
    """
    where, params = [], {}
    if type is not None:
        types = [type] if isinstance(type, str) else list(type)
        unknown = sorted(set(types) - {"CS", "INDX"})
        if unknown:
            raise ValueError(f"type: unknown instrument type(s) {unknown}, expect 'CS' or 'INDX'")
        where.append("type IN (SELECT unnest($types))")
        params["types"] = types
    if date is not None:
        where.append("listed_date <= $d AND (de_listed_date IS NULL OR de_listed_date > $d)")
        params["d"] = to_date(date)
    sql = _INSTRUMENT_SQL + (" WHERE " + " AND ".join(where) if where else "") + " ORDER BY order_book_id"
    key = (tuple(types) if type is not None else None, params.get("d"))
    return cache.cached("all_instruments", key, lambda cur: cur.execute(sql, params).df())


def _known_ids() -> pd.Index:
    """The store's instrument ids (kept while the store is unchanged)."""
    return cache.cached("instrument_ids", (), lambda cur: pd.Index(
        cur.execute("SELECT order_book_id FROM instruments").fetchnumpy()["order_book_id"]))


def _check_known(ids: list[str], what: str) -> None:
    known = _known_ids()
    asked = pd.Index(ids).unique()
    unknown = asked[~asked.isin(known)].tolist()
    if unknown:
        shown = ", ".join(unknown[:10]) + (f" and {len(unknown) - 10} more" if len(unknown) > 10 else "")
        raise ValueError(f"{what}: unknown order_book_id(s) {shown}")


# ---------------------------------------------------------------- (instrument, date) tables


def _fetch_chunks(cur, sql: str, params: dict, batch_rows: int = 1 << 20) -> dict[str, list[np.ndarray]]:
    """A query's result as a list of numpy arrays per column (NULL as NaN), one array per streamed batch.

    Streamed through Arrow in batches: about twice as fast as fetchnumpy on millions of rows, and neither
    DuckDB's materialised result nor a whole Arrow table is held beside the arrays. The Arrow memory the
    batches used is handed back to the system at the end.
    """
    import pyarrow as pa

    reader = cur.sql(sql, params=params).to_arrow_reader(batch_rows)
    parts: dict[str, list] = {name: [] for name in reader.schema.names}
    for batch in reader:
        for name, column in zip(batch.schema.names, batch.columns):
            parts[name].append(column.to_numpy(zero_copy_only=False))
    pa.default_memory_pool().release_unused()
    return parts


def _joined(chunks: list[np.ndarray]) -> np.ndarray:
    return np.concatenate(chunks) if chunks else np.empty(0)


def _row_query(table: str, columns: dict[str, str], extra_join: str) -> str:
    """Rows of a per-(instrument, date) table for the ids $ids (as codes into that list) and dates $s..$e."""
    values = "".join(f", {expr} AS {name}" for name, expr in columns.items())
    return (
        "WITH req AS (SELECT unnest($ids) AS order_book_id, "
        "CAST(generate_subscripts($ids, 1) - 1 AS INTEGER) AS icode) "
        f"SELECT r.icode, CAST(b.date - DATE '1970-01-01' AS INTEGER) AS day{values} FROM {table} b "
        f"JOIN req r USING (order_book_id){extra_join} WHERE b.date BETWEEN $s AND $e"
    )


def _date_coder(day: np.ndarray):
    """(date level, function mapping day numbers to int32 codes into it) for the rows' day numbers ``day``.

    The level is the calendar, unless rows fall on dates the calendar does not hold (imported data may have
    them): then it is the rows' own dates. Codes come from a lookup table over the day numbers (no search per
    row).
    """
    cal = store.calendar()
    level_days = (cal.asi8 // 86_400_000_000_000).astype(np.int64)
    level = cal
    lo = int(min(level_days[0], day.min())) if len(day) else int(level_days[0])
    hi = int(max(level_days[-1], day.max())) if len(day) else int(level_days[-1])
    lut = np.full(hi - lo + 1, -1, dtype=np.int32)
    lut[level_days - lo] = np.arange(len(level_days))
    if len(day) and (lut[day - lo] < 0).any():
        level_days = np.unique(day).astype(np.int64)
        level = pd.DatetimeIndex((level_days * 86_400_000_000_000).astype("datetime64[ns]"))
        lut[:] = -1
        lut[level_days - lo] = np.arange(len(level_days))

    def code(days: np.ndarray) -> np.ndarray:
        return lut[days - lo]

    return level, code


# Rows per streamed batch of the read by row ids: a few MB of Arrow buffers, while the placing of the batch before
# takes far less time than DuckDB's threads take to make it.
_PLACED_BATCH = 1 << 16


def _ordered_tables() -> frozenset:
    """The tables the store marks as laid out in (order_book_id, date) order (see store.write_laid_out)."""
    return cache.cached("ordered_tables", (), lambda cur: frozenset(r[0] for r in cur.execute(
        "SELECT table_name FROM duckdb_tables() WHERE schema_name = 'main' AND comment = $mark",
        {"mark": store.ORDERED_MARK}).fetchall()))


def _table_rows(cur, table: str) -> int:
    return cache.remember("table_rows", (table,), lambda: int(cur.execute(
        f"SELECT count(*) FROM {table}").fetchall()[0][0]), None)


def _window_runs(cur, table: str, wanted: list[str], start, end):
    """Per wanted instrument (in ``wanted``'s order): its rows' first row id, their count, the span of their
    ids, and how many of them fall before ``start`` and on or before ``end``. Instruments without rows count 0.
    Kept while the store is unchanged; asked on the read's cursor."""
    def read():
        params = {"s": start.date(), "e": end.date()}
        where = ""
        if len(wanted) * 2 < len(_known_ids()):
            # Few of the instruments: a semi-join on their ids. For most of them, grouping every row and
            # dropping the few unwanted groups after is cheaper than the join.
            where, params["ids"] = "WHERE order_book_id IN (SELECT unnest($ids)) ", wanted
        got = cur.execute(
            f"SELECT order_book_id, min(rowid) AS first, count(*) AS n, max(rowid) - min(rowid) + 1 AS span, "
            f"count(*) FILTER (WHERE date < $s) AS before, count(*) FILTER (WHERE date <= $e) AS upto "
            f"FROM {table} {where}GROUP BY order_book_id", params).fetchnumpy()
        at = pd.Index(wanted).get_indexer(got.pop("order_book_id"))
        inside = at >= 0
        runs = {}
        for name, values in got.items():
            runs[name] = np.zeros(len(wanted), dtype=np.int64)
            runs[name][at[inside]] = np.asarray(values)[inside]
        return runs
    return cache.remember("window_runs", (table, tuple(wanted), start, end), read, None)


class _Placement:
    """How the rows of a laid-out table in a date window map to places by their row ids (see _ordered_rows):
    the runs of ids (ascending) with their instrument's index into the sorted ids, the rows each wanted
    instrument has in the window, and the calendar's dates of the window with the code of each day."""

    def __init__(self, cur, table: str, wanted: list[str], start, end):
        self.ok = False
        if not wanted or table not in _ordered_tables():
            return
        runs = _window_runs(cur, table, wanted, start, end)
        if not (runs["n"] == runs["span"]).all():
            return  # some instrument's rows are not one run
        self.counts = runs["upto"] - runs["before"]
        self.total = int(self.counts.sum())
        has = self.counts > 0
        order = np.argsort(runs["first"][has], kind="stable")
        self.instrument = np.flatnonzero(has)[order]  # index into wanted of each run
        # Each run is the ids of its instrument's rows in the window (a contiguous range when dates rise).
        self.first = np.ascontiguousarray((runs["first"] + runs["before"])[self.instrument])
        self.stop = self.first + self.counts[self.instrument]
        if len(self.first) > 1 and (self.first[1:] < self.stop[:-1]).any():
            return
        cal = store.calendar()
        self.dates = cal[cal.searchsorted(start, "left"):cal.searchsorted(end, "right")]
        self.first_day = (start - pd.Timestamp("1970-01-01")).days
        self.date_of_day = np.full((end - start).days + 1, -1, dtype=np.int32)  # day offset from start -> code
        self.date_of_day[(self.dates - start).days.to_numpy()] = np.arange(len(self.dates), dtype=np.int32)
        self.table, self.wanted, self.start, self.end = table, wanted, start, end
        self.ok = True

    def scan(self, cur, columns: dict[str, str], extra_join: str, dest, by_date: bool, outs, codes,
             decimals=None) -> bool:
        """Streams the window's rows into ``outs`` (run r's rows from ``dest[r]``, see tessel's place_rows);
        True when every one of the rows the window holds was placed, each on a place of its own.

        With ``decimals`` (a list, one entry per column, set to -2), the outputs start as int32 arrays and each
        column is kept as decimal codes (see _DecimalColumns) while its values allow: its places are fixed from
        its first batch that has a value (entry k >= 0); a column none fits, then or in a later batch, is turned
        into float64 in place of ``outs`` (entry -1) and read on as such. Entries still -2 at the end (only
        missing values and -0.0) hold codes of 0 places."""
        import pyarrow as pa
        from tessel import _core

        values = "".join(f", CAST({expr} AS DOUBLE) AS {name}" for name, expr in columns.items())
        day = "CAST(b.date - DATE '1970-01-01' AS INTEGER) AS day"
        params = {"s": self.start.date(), "e": self.end.date()}
        if extra_join or self.total * 4 < _table_rows(cur, self.table):
            # Few of the table's rows (or columns that need a join): a join on the ids reads only theirs.
            sql = (f"WITH req AS (SELECT unnest($ids) AS order_book_id) SELECT b.rowid AS rowno, {day}{values} "
                   f"FROM {self.table} b JOIN req r USING (order_book_id){extra_join} WHERE b.date BETWEEN $s AND $e")
            params["ids"] = self.wanted
        else:
            sql = f"SELECT b.rowid AS rowno, {day}{values} FROM {self.table} b WHERE b.date BETWEEN $s AND $e"
        dest = np.ascontiguousarray(dest, dtype=np.int64)
        placed = 0
        reader = None
        try:
            reader = cur.sql(sql, params=params).to_arrow_reader(_PLACED_BATCH)
            for batch in reader:
                got = [column.to_numpy(zero_copy_only=False) for column in batch.columns]
                places = []
                if decimals is not None:
                    for j, k in enumerate(decimals):
                        if k == -2:  # no value placed yet: this batch's values decide
                            k = decimals[j] = _core.decimal_places(got[2 + j])
                            if k == -1:  # the codes so far are missing values and -0.0: 0 places read them
                                outs[j] = _core.decode_decimals(outs[j], 0)
                    places = [max(k, 0) if k != -1 else -1 for k in decimals]
                rows, clashes, failed = _core.place_rows(got[0], got[1], got[2:], self.first, self.stop, dest,
                                                         self.date_of_day, self.first_day, by_date, outs, codes,
                                                         places)
                for j in failed:
                    # A value with more places than the column's first ones: the column becomes float64, its
                    # batch written again as such (the places the batch took, no others).
                    outs[j] = _core.decode_decimals(outs[j], places[j])
                    decimals[j] = -1
                    _core.place_rows(got[0], got[1], [got[2 + j]], self.first, self.stop, dest, self.date_of_day,
                                     self.first_day, by_date, [outs[j]], codes, [-1], False)
                placed += rows
                del batch, got
                if clashes:
                    return False
        finally:
            if reader is not None:
                reader.close()  # a read stopped early leaves the rest of the result open
            pa.default_memory_pool().release_unused()
            _trim()
        return placed == self.total


def _placement(cur, table: str, wanted: list[str], start, end):
    """The _Placement of a window of a laid-out table, or None (not laid out, or no native kernels)."""
    try:
        from tessel import _core  # noqa: F401 - the placing kernel
    except ImportError:  # the client without its native kernels: the general read
        return None
    placement = _Placement(cur, table, wanted, start, end)
    return placement if placement.ok else None


def _ordered_rows(cur, table: str, columns: dict[str, str], extra_join: str, wanted: list[str], start, end,
                  compact: bool = False):
    """The rows of a per-(instrument, date) table in (instrument, date) order when the store holds each
    instrument's rows as one run of row ids in date order (``vantix demo`` writes its tables so, see
    store.write_laid_out); else None.

    Returns (instrument codes into ``wanted``, the calendar's dates from start to end, date codes into them,
    {column: float64 values}); codes in the integer type pandas keeps them in. Each instrument's rows in the
    window are then a known range of row ids, so every row's place in the result follows from its row id: the
    scan runs on all of DuckDB's threads, in whatever order its batches come, and each batch is written straight
    into place by a native kernel (tessel's, with the GIL released). Every place must be written exactly once
    and each instrument's dates must rise; otherwise (rows out of order, repeated, or on a date the calendar does
    not hold) the result is None and the caller reads the general way. With ``compact``, a column whose values
    allow it comes as int32 decimal codes instead, and a fifth item gives each column's places (None for
    float64), see _DecimalColumns.
    """
    at = _placement(cur, table, wanted, start, end)
    if at is None:
        return None
    from tessel import _core

    # Each instrument's rows follow those of the instruments before it.
    starts = np.zeros(len(wanted), dtype=np.int64)
    np.cumsum(at.counts[:-1], out=starts[1:])
    dcode = np.full(at.total, -1, dtype=_codes_type(len(at.dates)))
    # The outputs' pages are mapped up front: the placing writes them piecemeal while DuckDB's threads allocate.
    outs = [_core.empty_codes(at.total) if compact else _core.empty_values(at.total) for _ in columns]
    decimals = [-2] * len(columns) if compact else None
    if not at.scan(cur, columns, extra_join, starts[at.instrument], False, outs, dcode, decimals):
        return None
    data = dict(zip(columns, outs))
    # Each instrument's dates must rise (the store's order within its run).
    starts = starts[at.counts > 0]
    rising = dcode[1:] > dcode[:-1]  # compared in the codes' own type: no wider copy of them
    rising[starts[starts > 0] - 1] = True
    if not rising.all():
        return None
    icode = np.repeat(np.arange(len(wanted), dtype=_codes_type(len(wanted))), at.counts)
    if compact:
        return icode, at.dates, dcode, data, {n: None if k == -1 else max(k, 0) for n, k in zip(columns, decimals)}
    return icode, at.dates, dcode, data


def _placed_panels(cur, table: str, columns: dict[str, str], extra_join: str, ids: list[str], dates) -> dict | None:
    """{column: (len(ids), len(dates)) float64 array, NaN where there is no row} read from a laid-out table by
    row ids straight into the panels' cells (see _ordered_rows), or None when the store is not laid out so."""
    wanted = sorted(set(ids))
    at = _placement(cur, table, wanted, dates[0], dates[-1])
    if at is None or not at.dates.equals(dates):
        return None
    column_of = pd.Index(ids).get_indexer(wanted)  # ids are unique
    marks = np.full(len(ids) * len(dates), -1, dtype=np.int8)
    panels = {name: np.full((len(ids), len(dates)), np.nan) for name in columns}
    dest = column_of[at.instrument].astype(np.int64) * len(dates)
    if not at.scan(cur, columns, extra_join, dest, True, [p.reshape(-1) for p in panels.values()], marks):
        return None
    return panels


def _panel_rows(cur, table: str, columns: dict[str, str], ids: list[str], start, end, extra_join: str = ""):
    """Rows of a per-(instrument, date) table for some ids and a date range, in no particular order.

    Returns (sorted ids, date level, instrument codes, date codes, {column: float64 values}). Instruments come
    back as integer codes into the sorted id list and dates as codes into the date level, so callers build
    their index from codes instead of factorising millions of strings.
    """
    wanted = sorted(set(ids))
    ordered = _ordered_rows(cur, table, columns, extra_join, wanted, start, end)
    if ordered is not None:
        icode, date_level, dcode, data = ordered
        return wanted, date_level, icode, dcode, data
    got = _fetch_chunks(cur, _row_query(table, columns, extra_join),
                        {"ids": wanted, "s": start.date(), "e": end.date()})
    # 32-bit codes: these arrays have a row per value, and halving them saves memory traffic.
    icode = np.asarray(_joined(got.pop("icode")), dtype=np.int32)
    day = np.asarray(_joined(got.pop("day")), dtype=np.int32)
    data = {name: np.asarray(_joined(got.pop(name)), dtype=np.float64) for name in columns}
    date_level, code = _date_coder(day)
    dcode = code(day)
    del day
    return wanted, date_level, icode, dcode, data


def _trim() -> None:
    """Hand the C heap's free memory back to the system (glibc; elsewhere there is nothing to call).

    DuckDB's threads build the streamed batches in their own heap arenas, which keep what is freed: over a
    read of millions of rows they would hold hundreds of MB that nothing uses again.
    """
    try:
        import ctypes

        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


_GRID_CELLS = 200_000_000  # (instrument, date) cells up to which rows find their place through a dense grid


def _panel_frame(cur, table: str, columns: dict[str, str], extra_join: str = "", *, ids: list[str], start,
                 end) -> pd.DataFrame:
    """The rows of a per-(instrument, date) table as a frame indexed by (order_book_id, date), sorted by
    instrument then date.

    Two reads of the same rows: the first gets only their (instrument, date) codes, which give every row its
    place in the sorted frame; the second streams the values, and each batch is written straight into place.
    So each value is copied once, and the read's batches are never held beside the frame (DuckDB frees a
    batch only when every column of it is released, so holding batches would hold the whole read).
    """
    wanted = sorted(set(ids))
    ordered = _ordered_rows(cur, table, columns, extra_join, wanted, start, end)
    if ordered is not None:
        return _ordered_frame(wanted, *ordered, columns)
    params = {"ids": wanted, "s": start.date(), "e": end.date()}
    keys = _fetch_chunks(cur, _row_query(table, {}, extra_join), params)
    icode = np.asarray(_joined(keys.pop("icode")), dtype=np.int32)
    day = np.asarray(_joined(keys.pop("day")), dtype=np.int32)
    date_level, code = _date_coder(day)
    n_dates, n = len(date_level), len(icode)
    present = None
    if len(wanted) * n_dates <= _GRID_CELLS:
        cell = icode.astype(np.int64)
        cell *= n_dates
        cell += code(day)
        present = np.zeros(len(wanted) * n_dates, dtype=bool)
        present[cell] = True
        del cell
        if np.count_nonzero(present) != n:
            present = None  # an (instrument, date) repeats
    del icode, day
    if present is None:
        return _panel_frame_sorted(cur, table, columns, extra_join, wanted, start, end)
    slot = np.cumsum(present, dtype=np.int64 if n >= 2**31 else np.int32)  # place of a cell's row, plus one
    # The index straight from the grid: levels of the instruments and dates that have rows, and codes in the
    # type pandas keeps them in (so neither a copy nor a pass to drop unused labels follows).
    grid = present.reshape(len(wanted), n_dates)
    per_id = grid.sum(axis=1)
    has_ids, has_dates = per_id > 0, grid.any(axis=0)
    id_level, date_level = pd.Index(wanted)[has_ids], date_level[has_dates]
    icode = np.repeat(np.arange(len(id_level), dtype=_codes_type(len(id_level))), per_id[has_ids])
    date_codes = (np.cumsum(has_dates) - 1).astype(_codes_type(len(date_level)))
    dcode = np.broadcast_to(date_codes, grid.shape)[grid]
    del grid, present
    arrays = {name: np.empty(n, dtype=np.float64) for name in columns}
    placed = 0
    for batch in cur.sql(_row_query(table, columns, extra_join), params=params).to_arrow_reader(1 << 18):
        where = slot[batch.column(0).to_numpy().astype(np.int64) * n_dates + code(batch.column(1).to_numpy())]
        where -= 1
        # A batch holds a few runs of the stored order, each of which lands on consecutive places: copy runs.
        starts = np.flatnonzero(np.diff(where, prepend=-2) != 1)
        runs = list(zip(starts.tolist(), np.append(starts[1:], len(where)).tolist(), where[starts].tolist()))
        for name, column in zip(batch.schema.names[2:], batch.columns[2:]):
            values, out = column.to_numpy(zero_copy_only=False), arrays[name]
            if len(runs) * 64 > len(where):
                out[where] = values
            else:
                for lo, hi, to in runs:
                    out[to:to + hi - lo] = values[lo:hi]
        placed += batch.num_rows
        del batch, where
        _trim()
    if placed != n:
        raise StoreError(f"{table}: the store changed while it was being read; read again")
    return _frame(id_level, date_level, icode, dcode, arrays, columns, compact=True)


def _ordered_frame(wanted, icode, dates, dcode, data, columns) -> pd.DataFrame:
    """The frame of rows already in (instrument, date) order (from _ordered_rows): the value arrays become its
    columns as they are."""
    return _columns_frame(_ordered_index(wanted, icode, dates, dcode), data, columns)


def _ordered_index(wanted, icode, dates, dcode) -> pd.MultiIndex:
    """The (order_book_id, date) index of rows already in (instrument, date) order (from _ordered_rows); codes
    are renumbered only when some labels have no rows."""
    # Levels hold only labels with rows (as the other reads give them). The instruments with rows come from
    # a search in the sorted codes; the dates from a mark per row, needed only when some instrument lacks one.
    # Searched for in the codes' own type: other needles would have the 10M codes converted first.
    bounds = np.append(np.searchsorted(icode, np.arange(len(wanted), dtype=icode.dtype)), len(icode))
    present = np.flatnonzero(np.diff(bounds))
    id_level = pd.Index(wanted)[present]
    if len(present) < len(wanted):
        recode = np.zeros(len(wanted), dtype=_codes_type(len(present)))
        recode[present] = np.arange(len(present))
        icode = recode[icode]
    elif icode.dtype != _codes_type(len(present)):
        icode = icode.astype(_codes_type(len(present)))
    has_dates = np.zeros(len(dates), dtype=bool)
    has_dates[dcode] = True
    if not has_dates.all():
        recode = (np.cumsum(has_dates) - 1).astype(_codes_type(int(has_dates.sum())))
        dcode = recode[dcode]
        dates = dates[has_dates]
    return _index(id_level, dates, icode, dcode, compact=True)


def _panel_frame_sorted(cur, table, columns, extra_join, wanted, start, end) -> pd.DataFrame:
    """_panel_frame for tables too large for the grid or with repeated (instrument, date) rows: one read, then
    a stable sort (repeated rows keep the order the store gives them)."""
    wanted, date_level, icode, dcode, data = _panel_rows(cur, table, columns, wanted, start, end, extra_join)
    order = np.argsort(icode.astype(np.int64) * len(date_level) + dcode, kind="stable")
    arrays = {name: np.take(data.pop(name), order) for name in columns}
    return _frame(wanted, date_level, icode[order], dcode[order], arrays, columns)


def _codes_type(n: int):
    """The integer type pandas keeps the codes of a level of n labels in."""
    return np.int8 if n < 2**7 else np.int16 if n < 2**15 else np.int32 if n < 2**31 else np.int64


def _frame(ids, date_level, icode, dcode, arrays, columns, compact=False) -> pd.DataFrame:
    """The frame of rows sorted by (instrument, date); ``compact`` when every label of the levels is used."""
    return _columns_frame(_index(ids, date_level, icode, dcode, compact), arrays, columns)


def _index(ids, date_level, icode, dcode, compact=False) -> pd.MultiIndex:
    index = pd.MultiIndex(
        levels=[pd.Index(ids), date_level], codes=[icode, dcode],
        names=["order_book_id", "date"], verify_integrity=False,
    )
    return index if compact else index.remove_unused_levels()


def _columns_frame(index, arrays, columns) -> pd.DataFrame:
    # One array per column, kept as the frame's own blocks (no copy, no consolidation): a caller can drop
    # the columns it has consumed and get their memory back.
    return pd.DataFrame(arrays, index=index, columns=list(columns), copy=False)


# ---------------------------------------------------------------- prices


# Price limits. A stock's daily limits are its reference price (the previous close, ex-rights: scaled by the
# change of the adjustment factor) times 1 +/- the board's rate, in whole cents rounded half up, as the
# exchanges compute them; the arithmetic is done on integer cents so that 10.05 x 1.1 gives 11.06, not the
# 11.05 a float rounding would. Rates: 20% on STAR (688xxx.XSHG) and on ChiNext (300xxx.XSHE) from its
# 2020-08-24 reform, else 5% while ST (st_periods) and 10%. No limit on a listing's first
# LISTING_DAYS_WITHOUT_LIMIT trading days, nor for indexes. Limits a bars row carries (imported) come first.
LISTING_DAYS_WITHOUT_LIMIT = 5
_CHINEXT_REFORM = "2020-08-24"


def _limit_join() -> str:
    """A LEFT JOIN (alias ``lim``) giving limit_up / limit_down of the bars of the ids $ids up to $e."""
    columns = _bar_table_columns()
    stored = {f: f"b2.{f}" if f in columns else "CAST(NULL AS DOUBLE)" for f in LIMIT_FIELDS}
    st = ("EXISTS (SELECT 1 FROM st_periods s WHERE s.order_book_id = b2.order_book_id AND s.start_date <= b2.date "
          "AND (s.end_date IS NULL OR s.end_date >= b2.date))")
    rate = (f"CASE WHEN b2.order_book_id LIKE '688%.XSHG' THEN 20 WHEN b2.order_book_id LIKE '300%.XSHE' AND "
            f"b2.date >= DATE '{_CHINEXT_REFORM}' THEN 20 WHEN {st} THEN 5 ELSE 10 END")
    # The ex-rights reference in cents, first to 6 places so that 502.4999999 (a float 5.025) rounds up.
    prev = ("lag(b2.close) OVER w * CASE WHEN lag(b2.adj_factor) OVER w = b2.adj_factor THEN 1.0 "
            "ELSE lag(b2.adj_factor) OVER w / b2.adj_factor END")
    # Listings on or before the calendar's first date are taken as old (their first days are not in the store).
    free = (f"i.type <> 'CS' OR (c.n - f.n < {LISTING_DAYS_WITHOUT_LIMIT} AND i.listed_date > "
            "(SELECT min(date) FROM calendar))")

    def limit(field: str, sign: str) -> str:
        derived = f"CAST((ref * (100 {sign} rate) + 50) // 100 AS DOUBLE) / 100"
        return f"coalesce(stored_{field}, CASE WHEN free THEN NULL ELSE {derived} END) AS {field}"

    return (
        " LEFT JOIN (WITH cal AS (SELECT date, row_number() OVER (ORDER BY date) AS n FROM calendar) "
        f"SELECT order_book_id, date, {limit('limit_up', '+')}, {limit('limit_down', '-')} FROM ("
        f"SELECT b2.order_book_id, b2.date, {stored['limit_up']} AS stored_limit_up, {stored['limit_down']} AS "
        f"stored_limit_down, CAST(round(round(({prev}) * 100, 6)) AS BIGINT) AS ref, {rate} AS rate, {free} AS free "
        "FROM bars b2 JOIN instruments i USING (order_book_id) JOIN cal c ON c.date = b2.date "
        "ASOF JOIN cal f ON i.listed_date <= f.date "
        "WHERE b2.order_book_id IN (SELECT unnest($ids)) AND b2.date <= $e "
        "WINDOW w AS (PARTITION BY b2.order_book_id ORDER BY b2.date))) lim "
        "ON lim.order_book_id = b.order_book_id AND lim.date = b.date"
    )


def _bar_table_columns() -> frozenset:
    """The columns of the store's bars table (older stores lack the optional price limit columns)."""
    return cache.cached("bars_columns", (), lambda cur: frozenset(r[0] for r in cur.execute(
        "SELECT column_name FROM duckdb_columns() WHERE schema_name = 'main' AND table_name = 'bars'").fetchall()))


def _bar_columns(fields: list[str], adjust_type: str) -> tuple[dict[str, str], str]:
    """SQL expressions of the requested bar fields under an adjustment, and the joins they need (the latest
    factor for 'pre', the price limits)."""
    if adjust_type not in ("none", "pre", "post"):
        raise ValueError(f"adjust_type: expected 'none', 'pre' or 'post', got {adjust_type!r}")
    known = BAR_FIELDS + LIMIT_FIELDS
    bad = [f for f in fields if f not in known]
    if bad or not fields:
        raise ValueError(f"fields: unknown daily bar field(s) {bad}, expect some of {list(known)}")
    scale = {"none": None, "pre": "b.adj_factor / l.last_factor", "post": "b.adj_factor"}[adjust_type]
    prices = {"open", "high", "low", "close"}
    source = {f: f"lim.{f}" if f in LIMIT_FIELDS else f"b.{f}" for f in fields}
    columns = {f: f"{source[f]} * {scale}" if scale and f in prices | set(LIMIT_FIELDS) else source[f]
               for f in fields}
    latest = (
        " JOIN (SELECT order_book_id, arg_max(adj_factor, date) AS last_factor FROM bars "
        "WHERE order_book_id IN (SELECT unnest($ids)) GROUP BY order_book_id) l USING (order_book_id)"
        if adjust_type == "pre"
        else ""
    )
    if any(f in LIMIT_FIELDS for f in fields):
        latest += _limit_join()
    return columns, latest


def _dates_or_calendar_ends(start_date, end_date):
    cal = store.calendar()
    start = to_timestamp(start_date, "start_date") if start_date is not None else cal[0]
    end = to_timestamp(end_date, "end_date") if end_date is not None else cal[-1]
    if start > end:
        raise ValueError(f"start_date {start.date()} is after end_date {end.date()}")
    return start, end


def get_price(
    order_book_ids,
    start_date=None,
    end_date=None,
    frequency: str = "1d",
    fields=None,
    adjust_type: str = "pre",
    skip_suspended: bool = False,
    expect_df: bool = True,
):
    """获取行情数据。

    Parameters
    ----------
    order_book_ids : str or list of str
        合约代码（股票或指数）。
    start_date, end_date : date-like, optional
        起止日期（含两端）；缺省为行情库的首个和最后一个交易日。
    frequency : str, default '1d'
        '1d' 日线；'1m' 分钟线和 'tick' 在本地库中没有数据，返回 None。
    fields : str or list of str, optional
        open, high, low, close, volume, total_turnover 中的一个或多个；None 表示这六个。另有涨跌停价
        limit_up, limit_down（须点名）：行情中导入的值优先，否则按前收盘价和板块规则推算（见 README），
        无涨跌幅限制（上市首 5 个交易日、指数）处为 NaN。
    adjust_type : str, default 'pre'
        'none' 不复权，'pre' 前复权（以库中最后复权因子为基准），'post' 后复权。价格字段（含涨跌停价）复权，
        成交量不变。
    skip_suspended : bool, default False
        停牌日本来就没有行情（无 bar），此参数仅为兼容保留。
    expect_df : bool, default True
        True 时返回以 (order_book_id, date) 为行索引的 DataFrame。False 时：单合约单字段返回以日期为索引
        的 Series，单合约返回以日期为索引的 DataFrame，多合约单字段返回 日期 x 合约 的 DataFrame。

    Returns
    -------
    pandas.DataFrame or pandas.Series or None
        没有任何数据时返回 None。

    Examples
    --------
    >>> vantix.get_price(['000001.XSHE'], start_date='2017-01-03', end_date='2017-01-31',
    ...                  fields='close', adjust_type='post', expect_df=True)  # doctest: +SKIP
    >>> vantix.get_price('000300.XSHG', start_date=datetime.date(2017, 1, 3), end_date=datetime.date(2017, 6, 30),
    ...                  frequency='1d', fields=['close'], expect_df=True)  # doctest: +SKIP
    """
    if frequency not in ("1d", "1m", "tick"):
        raise ValueError(f"frequency: expected '1d', '1m' or 'tick', got {frequency!r}")
    if adjust_type not in ("none", "pre", "post"):
        raise ValueError(f"adjust_type: expected 'none', 'pre' or 'post', got {adjust_type!r}")
    single_field = isinstance(fields, str)
    field_list = list(BAR_FIELDS) if fields is None else ([fields] if single_field else list(fields))
    if frequency != "1d":
        # The local store keeps daily bars only; intraday requests are answered like "no data".
        return None
    single_id = isinstance(order_book_ids, str)
    ids = as_id_list(order_book_ids)
    start, end = _dates_or_calendar_ends(start_date, end_date)
    _check_known(ids, "get_price")
    columns, latest = _bar_columns(field_list, adjust_type)
    df = _cached_frame("bars", columns, latest, ids, start, end)
    if df.empty:
        return None
    if expect_df:
        return df
    if single_id:
        out = df.droplevel("order_book_id")
        return out[field_list[0]] if single_field else out
    if single_field:
        return _wide(df, field_list[0])
    return df


def _wide(frame: pd.DataFrame, field: str) -> pd.DataFrame:
    """(dates x instruments) panel of one column of an (order_book_id, date) frame, placed by the index codes
    (same result as ``frame[field].unstack("order_book_id")``, without pandas' general reshaping cost)."""
    index = frame.index
    values = np.full((len(index.levels[1]), len(index.levels[0])), np.nan)
    values[index.codes[1], index.codes[0]] = frame[field].to_numpy(dtype=np.float64)
    return pd.DataFrame(values, index=index.levels[1].rename("date"), columns=index.levels[0].rename("order_book_id"))


def get_price_panels(order_book_ids, start_date, end_date, fields="close", adjust_type: str = "post") -> dict:
    """获取日线行情面板（日期 x 合约）。

    Parameters
    ----------
    order_book_ids : str or list of str
        合约代码。
    start_date, end_date : date-like
        起止日期（含两端）。
    fields : str or list of str, default 'close'
        open, high, low, close, volume, total_turnover, limit_up, limit_down 中的一个或多个（涨跌停价同
        get_price）。
    adjust_type : str, default 'post'
        'none'、'pre' 或 'post'，同 get_price。

    Returns
    -------
    dict
        {字段: pandas.DataFrame}，行为区间内全部交易日（索引名 date），列为传入的合约（顺序不变，索引名
        order_book_id）；没有行情（停牌、未上市）处为 NaN。比 get_price(...).unstack() 快得多。

    Examples
    --------
    >>> vantix.get_price_panels(['000001.XSHE', '600000.XSHG'], '2017-01-03', '2017-06-30')['close']  # doctest: +SKIP
    """
    names = [fields] if isinstance(fields, str) else list(fields)
    columns, latest = _bar_columns(names, adjust_type)
    ids = list(dict.fromkeys(as_id_list(order_book_ids)))
    dates = _calendar_range(start_date, end_date).rename("date")
    _check_known(ids, "get_price_panels")
    out_columns = pd.Index(ids, name="order_book_id")
    if len(dates) == 0:
        return {f: pd.DataFrame(np.nan, index=dates, columns=out_columns) for f in names}
    key = (tuple(ids), dates[0], dates[-1], tuple(names), adjust_type)
    # A window inside one already read for the same instruments is a slice of it (the adjustment does not
    # depend on the window): expressions with different look-backs over one window read the store once.
    wider = cache.find("price_panels", lambda k: k[0] == key[0] and k[4] == adjust_type and set(names) <= set(k[3])
                       and k[1] <= dates[0] and k[2] >= dates[-1])
    if wider is not None:
        kept = wider[1]
        rows = slice(*kept[names[0]].index.searchsorted([dates[0], dates[-1]], side="left") + [0, 1])
        return {f: kept[f].iloc[rows].copy(deep=False) for f in names}
    # A window overlapping one already read (the returns after an expression's look-back window): only the
    # dates outside it are read, and the kept rows are copied beside them, into panels of both windows' dates
    # that replace the kept ones (each window a slice of them; one copy of the shared dates held).
    overlap = cache.find("price_panels", lambda k: k[0] == key[0] and k[4] == adjust_type and set(names) <= set(k[3])
                         and k[1] <= dates[-1] and k[2] >= dates[0])
    if overlap is not None:
        held_key, held = overlap
        fields_held = list(held_key[3])
        union = _calendar_range(min(dates[0], held_key[1]), max(dates[-1], held_key[2])).rename("date")
        union_columns, union_latest = _bar_columns(fields_held, adjust_type)
        union_key = (key[0], union[0], union[-1], held_key[3], adjust_type)
        panels = cache.cached("price_panels", union_key, lambda cur: _extended_panels(
            cur, held, union_columns, union_latest, ids, union, fields_held, out_columns), share=False)
        if union_key != held_key:
            cache.forget("price_panels", held_key)
        rows = slice(*union.searchsorted([dates[0], dates[-1]], side="left") + [0, 1])
        return {f: panels[f].iloc[rows].copy(deep=False) for f in names}
    return cache.cached("price_panels", key, lambda cur: _read_panels(cur, columns, latest, ids, dates, names,
                                                                    out_columns))


def _extended_panels(cur, kept, columns, latest, ids, dates, names, out_columns) -> dict:
    """The panels of ``dates`` from the kept panels of an overlapping window and reads of the dates before and
    after it."""
    held = kept[names[0]].index
    before, after = dates[dates < held[0]], dates[dates > held[-1]]
    inside = slice(*held.searchsorted([max(dates[0], held[0]), min(dates[-1], held[-1])], side="left") + [0, 1])
    parts = [_read_panels(cur, columns, latest, ids, before, names, out_columns) if len(before) else None,
             {f: kept[f].iloc[inside] for f in names},
             _read_panels(cur, columns, latest, ids, after, names, out_columns) if len(after) else None]
    parts = [p for p in parts if p is not None]
    panels = {}
    for f in names:
        values = np.empty((len(ids), len(dates)))  # by instrument, as _read_panels lays them out
        row = 0
        for part in parts:
            block = part[f].to_numpy()
            values[:, row:row + len(block)] = block.T
            row += len(block)
        panels[f] = pd.DataFrame(values.T, index=dates, columns=out_columns, copy=False)
    return panels


def _read_panels(cur, columns, latest, ids, dates, names, out_columns) -> dict:
    placed = _placed_panels(cur, "bars", columns, latest, ids, dates)
    if placed is not None:
        return {f: pd.DataFrame(placed[f].T, index=dates, columns=out_columns, copy=False) for f in names}
    wanted, date_level, icode, dcode, data = _panel_rows(cur, "bars", columns, ids, dates[0], dates[-1], latest)
    # Place every row straight into its (date, instrument) cell: no sort, no MultiIndex, no unstack. The panel
    # is laid out by instrument (pandas' own layout of a frame): rows come grouped by instrument, so the writes
    # run along memory.
    row = dates.get_indexer(date_level)[dcode]
    cell = pd.Index(ids).get_indexer(wanted)[icode].astype(np.int64)
    cell *= len(dates)
    cell += row
    keep = None if (row >= 0).all() else row >= 0
    if keep is not None:
        cell = cell[keep]
    panels = {}
    for f in names:
        values = np.full((len(ids), len(dates)), np.nan)
        np.put(values, cell, data[f] if keep is None else data[f][keep])
        panels[f] = pd.DataFrame(values.T, index=dates, columns=out_columns, copy=False)
    return panels


# ---------------------------------------------------------------- style exposures


def get_style_factor_exposure(order_book_ids, start_date, end_date, factors=None) -> pd.DataFrame:
    """获取风格因子暴露度。

    Parameters
    ----------
    order_book_ids : str or list of str
        股票代码。
    start_date, end_date : date-like
        起止日期（含两端）。
    factors : str or list of str, optional
        beta, book_to_price, earnings_yield, growth, leverage, liquidity, momentum, non_linear_size,
        residual_volatility, size 中的一个或多个；None 表示全部十个。

    Returns
    -------
    pandas.DataFrame
        行索引为 (order_book_id, date) 两级，每个风格因子一列；没有数据时为空表（列与索引名不变）。
        行情库的 style_exposure 表为空时报 ValueError（说明用 style_exposure.csv 导入）。

    Examples
    --------
    >>> vantix.get_style_factor_exposure(['000001.XSHE'], '2017-01-03', '2017-01-31', factors=['size'])  # doctest: +SKIP
    """
    return style_exposure_columns(order_book_ids, start_date, end_date, factors).frame()


def style_exposure_columns(order_book_ids, start_date, end_date, factors=None) -> "_DecimalColumns":
    """get_style_factor_exposure's rows as the client keeps them (see _DecimalColumns): for readers that take
    the decimal codes as they are (tessel's neutralization), where the frame would decode every column."""
    if factors is None:
        names = list(STYLE_FACTORS)
    else:
        names = [factors] if isinstance(factors, str) else list(factors)
        bad = [f for f in names if f not in STYLE_FACTORS]
        if bad or not names:
            raise ValueError(f"factors: unknown style factor(s) {bad}, expect some of {list(STYLE_FACTORS)}")
    ids = as_id_list(order_book_ids)
    start, end = to_timestamp(start_date, "start_date"), to_timestamp(end_date, "end_date")
    _check_known(ids, "get_style_factor_exposure")
    # An empty table would read as exposures missing everywhere: a style fit with nothing to fit.
    store.require_rows("style_exposure", "style exposures")
    columns = {n: f"b.{n}" for n in names}
    wanted = sorted(set(ids))
    key = ("style_exposure", tuple(columns.items()), tuple(wanted), start, end)
    return cache.cached("decimal_columns", key, lambda cur: _decimal_columns(cur, "style_exposure", columns,
                                                                             wanted, start, end))


@dataclass(frozen=True)
class _DecimalColumns:
    """Rows of a per-(instrument, date) table as the client keeps them: ``table``, indexed by (order_book_id,
    date), holds each column as float64 values or, when every value of the column has at most k decimals, as
    int32 codes c = round(x * 10**k) (``decimals[name]`` = k; None for float64). Exposures are stored with few
    decimals (4 in ``vantix demo``'s store, 4 to 6 in vendor files): the codes hold them in half the memory,
    and each was checked to decode (c / 10**k, tessel's decode_decimals) to exactly the stored double when it
    was made, so nothing is lost. Missing values and -0.0 have codes of their own.
    """

    table: pd.DataFrame
    decimals: dict

    @property
    def index(self) -> pd.MultiIndex:
        return self.table.index

    def frame(self) -> pd.DataFrame:
        """The rows as a frame of float64 columns (what get_style_factor_exposure returns): codes decoded into
        arrays of the frame's own, float64 columns shared with the kept table (copy-on-write keeps it intact)."""
        def column(name, k):
            if k is None:
                return self.table[name]
            from tessel import _core  # codes are made only where the native kernels are

            return _core.decode_decimals(self.table[name].to_numpy(), k)

        columns = {name: column(name, k) for name, k in self.decimals.items()}
        return _columns_frame(self.index, columns, self.decimals)


def _decimal_columns(cur, table: str, columns: dict[str, str], wanted: list[str], start, end) -> _DecimalColumns:
    """_panel_frame's rows as _DecimalColumns: a laid-out table's columns coded as they are placed; any other
    table's read first, then each column coded (and its float64 values let go) where its values allow."""
    ordered = _ordered_rows(cur, table, columns, "", wanted, start, end, compact=True)
    if ordered is not None:
        icode, dates, dcode, data, decimals = ordered
        return _DecimalColumns(_columns_frame(_ordered_index(wanted, icode, dates, dcode), data, columns), decimals)
    frame = _panel_frame(cur, table, columns, ids=wanted, start=start, end=end)
    try:
        from tessel import _core
    except ImportError:  # the client without its native kernels: float64 columns
        return _DecimalColumns(frame, dict.fromkeys(columns))
    data, decimals = {}, {}
    for name in columns:
        found = _core.decimal_codes(np.ascontiguousarray(frame[name].to_numpy(), dtype=np.float64))
        data[name], decimals[name] = found if found is not None else (frame[name], None)
        if found is not None:
            del frame[name]  # its memory goes back before the next column is coded
    return _DecimalColumns(_columns_frame(frame.index, data, columns), decimals)


def _cached_frame(table: str, columns: dict[str, str], extra_join: str, ids, start, end) -> pd.DataFrame:
    """_panel_frame through the store-keyed cache (keyed by what the read depends on: the id set, not its order)."""
    wanted = sorted(set(ids))
    key = (table, tuple(columns.items()), extra_join, tuple(wanted), start, end)
    return cache.cached("frame", key, lambda cur: _panel_frame(cur, table, columns, extra_join, ids=wanted,
                                                               start=start, end=end))


# ---------------------------------------------------------------- industries


def _industry_table(source: str) -> str:
    if source in _INDUSTRY_SOURCES:
        return _INDUSTRY_SOURCES[source]
    if source in _KNOWN_UNSERVED_SOURCES:
        raise ValueError(f"source: this store holds no {source!r} industry data; use one of ['citics_2019', 'citics', 'sws']")
    raise ValueError(f"source: invalid source={source!r}, expect one of ['citics_2019', 'citics', 'sws', 'jy']")


def sws_edition(date) -> int:
    """The Shenwan edition in force on a date: 1 up to 2014-01-01, 2 up to 2021-07-31, 3 after."""
    day = to_timestamp(date)
    return 1 + sum(day > end for end in _SWS_EDITION_ENDS)


def get_instrument_industry(order_book_ids, source: str = "citics_2019", level: int = 1, date=None) -> pd.DataFrame:
    """获取股票在指定日期所属的一级行业。

    Parameters
    ----------
    order_book_ids : str or list of str
        股票代码。
    source : str, default 'citics_2019'
        'citics_2019' 或 'citics'（中信一级行业，2019 版）；'sws'（申万一级行业，按日期使用当时的版本）；
        'jy'（聚源）本地库无此数据，会报错。
    level : int, default 1
        行业级别；本地库只有一级行业。
    date : date-like, optional
        查询日期；None 表示行情库的最后一个交易日。

    Returns
    -------
    pandas.DataFrame
        以 order_book_id 为索引，列 first_industry_name；在该日没有行业记录的股票不出现。
        行情库的行业表（industry_citics 或 industry_sws）为空时报 ValueError，说明用哪个文件导入。

    Examples
    --------
    >>> vantix.get_instrument_industry(['000001.XSHE'], source='citics_2019', date='2017-06-30')  # doctest: +SKIP
    """
    table = _industry_table(source)
    if level != 1:
        raise ValueError(f"level: this store holds first-level industries only, got level={level!r}")
    ids = as_id_list(order_book_ids)
    store.require_rows(f"industry_{table}", f"industry classification {source!r}")
    day = to_timestamp(date) if date is not None else store.calendar()[-1]
    params = {"ids": ids, "d": day.date()}
    if table == "citics":
        sql = (
            "SELECT order_book_id, arg_max(first_industry_name, start_date) AS first_industry_name "
            "FROM industry_citics WHERE order_book_id IN (SELECT unnest($ids)) AND start_date <= $d "
            "GROUP BY order_book_id"
        )
    else:
        sql = (
            "SELECT order_book_id, arg_max(index_name, start_date) AS first_industry_name "
            "FROM industry_sws WHERE order_book_id IN (SELECT unnest($ids)) AND start_date <= $d AND version = $v "
            "GROUP BY order_book_id"
        )
        params["v"] = sws_edition(day)
    key = (table, tuple(sorted(set(ids))), params["d"], params.get("v"))
    df = cache.cached("industry", key, lambda cur: cur.execute(sql, params).df().set_index("order_book_id"))
    asked = pd.Index(ids).unique()
    return df.loc[asked[asked.isin(df.index)]]


# ---------------------------------------------------------------- index members and ST flags


def index_components(order_book_id: str, date=None, start_date=None, end_date=None):
    """获取指数成分股。

    Parameters
    ----------
    order_book_id : str
        指数代码，如 '000300.XSHG'。
    date : date-like, optional
        查询某一天的成分股（取该日或之前最近一个有成分记录的交易日）；缺省为最后一个交易日。
    start_date, end_date : date-like, optional
        给出时返回区间内每个交易日的成分股。

    Returns
    -------
    list of str or dict
        单日查询返回成分股代码列表（升序）；区间查询返回 {pandas.Timestamp: list of str}。

    Examples
    --------
    >>> vantix.index_components('000300.XSHG', '2017-06-30')  # doctest: +SKIP
    """
    _check_members(order_book_id, "index_components")
    if start_date is not None or end_date is not None:
        start, end = _dates_or_calendar_ends(start_date, end_date)

        def read(cur):
            df = cur.execute(
                "SELECT date, order_book_id FROM index_components WHERE index_id = $i AND date BETWEEN $s AND $e "
                "ORDER BY date, order_book_id",
                {"i": order_book_id, "s": start.date(), "e": end.date()},
            ).df()
            df["date"] = pd.to_datetime(df["date"]).astype("datetime64[ns]")
            return {d: list(g) for d, g in df.groupby("date", sort=True)["order_book_id"]}

        return cache.cached("index_members", (order_book_id, start, end), read)
    day = to_timestamp(date) if date is not None else store.calendar()[-1]
    rows = cache.cached("index_members_on", (order_book_id, day), lambda cur: cur.execute(
        "SELECT order_book_id FROM index_components WHERE index_id = $i AND date = "
        "(SELECT max(date) FROM index_components WHERE index_id = $i AND date <= $d) ORDER BY order_book_id",
        {"i": order_book_id, "d": day.date()},
    ).fetchall())
    return [r[0] for r in rows]


def _check_members(index_id: str, what: str) -> None:
    """A known id with member rows: an index without any would read as an empty universe on every date."""
    _check_known([index_id], what)
    found = cache.cached("has_members", (index_id,), lambda cur: bool(cur.execute(
        "SELECT EXISTS (SELECT 1 FROM index_components WHERE index_id = $i)", {"i": index_id}).fetchall()[0][0]))
    if not found:
        store.require_rows("index_components", f"index {index_id}")
        raise ValueError(f"the store holds no members of {index_id} (table index_components); list them in "
                         f"index_components.csv, one row per member and date")


def get_combined_index_components(order_book_id: str, start_date, end_date) -> list[str]:
    """获取区间内曾经属于指数的全部成分股（并集，升序）。

    Parameters
    ----------
    order_book_id : str
        指数代码，如 '000300.XSHG'。
    start_date, end_date : date-like
        起止日期（含两端）。

    Returns
    -------
    list of str

    Examples
    --------
    >>> vantix.get_combined_index_components('000300.XSHG', '2017-01-03', '2017-06-30')  # doctest: +SKIP
    """
    _check_members(order_book_id, "get_combined_index_components")
    start, end = to_timestamp(start_date, "start_date"), to_timestamp(end_date, "end_date")
    # Members on the start date come from the last membership record at or before it.
    rows = cache.cached("index_members_union", (order_book_id, start, end), lambda cur: cur.execute(
        "SELECT DISTINCT order_book_id FROM index_components WHERE index_id = $i AND date BETWEEN "
        "coalesce((SELECT max(date) FROM index_components WHERE index_id = $i AND date <= $s), $s) AND $e "
        "ORDER BY order_book_id",
        {"i": order_book_id, "s": start.date(), "e": end.date()},
    ).fetchall())
    return [r[0] for r in rows]


def is_st_stock(order_book_ids, start_date, end_date) -> pd.DataFrame:
    """判断股票在每个交易日是否为 ST（含 *ST）。

    Parameters
    ----------
    order_book_ids : str or list of str
        股票代码。
    start_date, end_date : date-like
        起止日期（含两端）。

    Returns
    -------
    pandas.DataFrame
        行为交易日，列为 order_book_id（顺序同传入），值为 bool。行情库的 st_periods 表为空时报
        ValueError（说明用 st_periods.csv 导入），而不是把所有股票当作非 ST。

    Examples
    --------
    >>> vantix.is_st_stock(['000001.XSHE'], '2017-01-03', '2017-01-31')  # doctest: +SKIP
    """
    ids = as_id_list(order_book_ids)
    dates = _calendar_range(start_date, end_date)
    _check_known(ids, "is_st_stock")
    # Without ST records every stock would read as never ST, which excludes nothing without saying so.
    store.require_rows("st_periods", "ST flags")
    out = pd.DataFrame(False, index=dates, columns=pd.Index(list(dict.fromkeys(ids)), name="order_book_id"))
    if len(dates) == 0:
        return out
    key = (tuple(sorted(set(ids))), dates[0], dates[-1])
    periods = cache.cached("st_periods", key, lambda cur: cur.execute(
        "SELECT order_book_id, start_date, end_date FROM st_periods WHERE order_book_id IN (SELECT unnest($ids)) "
        "AND start_date <= $e AND (end_date IS NULL OR end_date >= $s)",
        {"ids": list(key[0]), "s": dates[0].date(), "e": dates[-1].date()},
    ).df())
    if periods.empty:
        return out
    # Mark each period with +1/-1 on its first/after-last row and take a running sum: no loop over dates.
    col = out.columns.get_indexer(periods["order_book_id"])
    first = dates.searchsorted(pd.to_datetime(periods["start_date"]), "left")
    ends = pd.to_datetime(periods["end_date"])
    stop = np.where(ends.isna(), len(dates), dates.searchsorted(ends.fillna(dates[-1]), "right"))
    marks = np.zeros((len(dates) + 1, len(out.columns)), dtype=np.int64)
    np.add.at(marks, (first, col), 1)
    np.add.at(marks, (stop, col), -1)
    out.iloc[:, :] = np.cumsum(marks, axis=0)[:-1] > 0
    return out
