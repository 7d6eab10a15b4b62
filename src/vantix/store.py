"""Where the market store lives, its schema, its state, and the shared read-only connection."""

from __future__ import annotations

import atexit
import contextlib
import os
import re
import threading
from dataclasses import dataclass
from pathlib import Path

import duckdb

ENV_VAR = "VANTIX_STORE"

STYLE_FACTORS = (
    "beta",
    "book_to_price",
    "earnings_yield",
    "growth",
    "leverage",
    "liquidity",
    "momentum",
    "non_linear_size",
    "residual_volatility",
    "size",
)

BAR_FIELDS = ("open", "high", "low", "close", "volume", "total_turnover")
# Price limits of a bar: stored when imported, else derived from the previous close (vantix.api).
LIMIT_FIELDS = ("limit_up", "limit_down")

# One table per kind of data. Big tables carry no key constraints (an index would cost more than it saves
# on 10M-row bulk loads); the generator and the importer check keys themselves.
SCHEMA: dict[str, str] = {
    "calendar": "date DATE NOT NULL",
    "instruments": (
        "order_book_id VARCHAR NOT NULL, symbol VARCHAR, type VARCHAR NOT NULL, listed_date DATE NOT NULL, "
        "de_listed_date DATE, exchange VARCHAR"
    ),
    "bars": (
        "order_book_id VARCHAR NOT NULL, date DATE NOT NULL, open DOUBLE, high DOUBLE, low DOUBLE, close DOUBLE, "
        "volume DOUBLE, total_turnover DOUBLE, adj_factor DOUBLE NOT NULL"
    ),
    "st_periods": "order_book_id VARCHAR NOT NULL, start_date DATE NOT NULL, end_date DATE",
    "industry_citics": "first_industry_name VARCHAR NOT NULL, order_book_id VARCHAR NOT NULL, start_date DATE NOT NULL",
    "industry_sws": (
        "index_name VARCHAR NOT NULL, order_book_id VARCHAR NOT NULL, start_date DATE NOT NULL, version INTEGER NOT NULL"
    ),
    "style_exposure": "order_book_id VARCHAR NOT NULL, date DATE NOT NULL, "
    + ", ".join(f"{f} DOUBLE" for f in STYLE_FACTORS),
    "index_components": "index_id VARCHAR NOT NULL, date DATE NOT NULL, order_book_id VARCHAR NOT NULL",
}

# Columns a table may lack: stores made before they existed stay readable, and the writers add them.
OPTIONAL_COLUMNS: dict[str, tuple[str, ...]] = {"bars": ("limit_up DOUBLE", "limit_down DOUBLE")}


def _full_columns(name: str) -> str:
    return ", ".join((SCHEMA[name], *OPTIONAL_COLUMNS.get(name, ())))


# Columns that identify a row; duplicates of these are refused on import.
KEYS: dict[str, tuple[str, ...]] = {
    "calendar": ("date",),
    "instruments": ("order_book_id",),
    "bars": ("order_book_id", "date"),
    "st_periods": ("order_book_id", "start_date"),
    "industry_citics": ("order_book_id", "start_date"),
    "industry_sws": ("order_book_id", "start_date", "version"),
    "style_exposure": ("order_book_id", "date"),
    "index_components": ("index_id", "date", "order_book_id"),
}

HOW_TO_FILL = (
    "fill it with `vantix demo` (a synthetic market) or `vantix import DIR` (your own CSV/Parquet files), "
    "or point vantix at another store with vantix.init(path) or the " + ENV_VAR + " environment variable"
)


class StoreError(RuntimeError):
    """The market store is missing, empty or unreadable."""


def create_schema(con: duckdb.DuckDBPyConnection) -> None:
    for name in SCHEMA:
        con.execute(f"CREATE TABLE IF NOT EXISTS {name} ({_full_columns(name)})")
        for column in OPTIONAL_COLUMNS.get(name, ()):
            con.execute(f"ALTER TABLE {name} ADD COLUMN IF NOT EXISTS {column}")


# Tables read by (instrument, date range) for whole markets at a time, and the table comment that says a
# table is stored in (order_book_id, date) order (readers still check the order as they read).
ORDERED_TABLES = ("bars", "style_exposure")
ORDERED_MARK = "vantix: rows in (order_book_id, date) order"


def write_laid_out(con: duckdb.DuckDBPyConnection, target: Path) -> None:
    """Copy every table of the open database ``con`` into a new store file ``target``, the big (instrument,
    date) tables in (order_book_id, date) order, the order of the client's results: a read then takes their
    rows as they come, in one pass, instead of placing each one. (Rewriting the tables in place would leave
    their old blocks as free space in the file.)"""
    con.execute("SET enable_progress_bar = false")
    con.execute("ATTACH $path AS laid_out", {"path": str(target)})
    try:
        for name in SCHEMA:
            con.execute(f"CREATE TABLE laid_out.{name} ({_full_columns(name)})")
            order = " ORDER BY order_book_id, date" if name in ORDERED_TABLES else ""
            con.execute(f"INSERT INTO laid_out.{name} BY NAME SELECT * FROM main.{name}{order}")
            if order:
                con.execute(f"COMMENT ON TABLE laid_out.{name} IS '{ORDERED_MARK}'")
        con.execute("CHECKPOINT laid_out")
    finally:
        con.execute("DETACH laid_out")


def default_path() -> Path:
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "vantix" / "market.duckdb"


_lock = threading.Lock()
_explicit_path: Path | None = None

# The shared read-only connection. It stays open while calls follow each other and is closed LINGER_SECONDS
# after the last one ends: an open connection holds a shared lock on the file, and a writer (`vantix import`)
# must be able to run while a notebook that read the store a minute ago is still open.
LINGER_SECONDS = 2.0
_con: duckdb.DuckDBPyConnection | None = None
_con_state: tuple | None = None
_users = 0
_closer: threading.Timer | None = None
# Bumped when this process rewrites a store (import, demo), so the state of a store changes even when the
# file's size and time stamp happen to come out the same.
_generation = 0


def init(path=None) -> Path:
    """选择行情库文件。

    Parameters
    ----------
    path : str or os.PathLike, optional
        DuckDB 行情库文件路径；为 None 时依次使用环境变量 VANTIX_STORE 和默认路径
        (~/.cache/vantix/market.duckdb)。

    Returns
    -------
    pathlib.Path
        之后所有查询使用的行情库路径（文件此时不必存在）。换用另一个行情库时，已缓存的查询结果全部丢弃。

    Examples
    --------
    >>> import vantix
    >>> vantix.init("/data/market.duckdb")  # doctest: +SKIP
    """
    global _explicit_path
    before = store_path()
    with _lock:
        _explicit_path = Path(path).expanduser().resolve() if path is not None else None
        _close_locked()
    after = store_path()
    if after != before:
        from vantix import cache

        cache.cache_clear()
    return after


def store_path() -> Path:
    """The store the next query reads: init(path), else $VANTIX_STORE, else the default."""
    if _explicit_path is not None:
        return _explicit_path
    env = os.environ.get(ENV_VAR)
    if env:
        return Path(env).expanduser().resolve()
    return default_path()


def state(path: Path | None = None) -> tuple | None:
    """What identifies the current content of a store file: its path, file identity, size and modification
    time (and those of its write-ahead log), plus this process's rewrite counter; None when there is no file.
    Cached results are kept per state, so any change of the file makes them unreachable."""
    path = store_path() if path is None else path
    try:
        st = os.stat(path)
    except OSError:
        return None
    try:
        wal = os.stat(str(path) + ".wal")
        wal_state = (wal.st_ino, wal.st_size, wal.st_mtime_ns)
    except OSError:
        wal_state = None
    return (str(path), st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, wal_state, _generation)


def changed() -> None:
    """Called by the writers of this process after they rewrote a store: drops the cached results and the
    connection, so the next query reads the new content."""
    global _generation
    from vantix import cache

    with _lock:
        _generation += 1
        _close_locked()
    cache.cache_clear()


def _close_locked() -> None:
    global _con, _con_state, _closer
    if _closer is not None:
        _closer.cancel()
        _closer = None
    if _con is not None and _users == 0:
        _con.close()
        _con = None
        _con_state = None
    elif _con is not None:
        _con_state = None  # in use by another thread: closed when its last reader leaves


def close() -> None:
    """Release the store file (e.g. before rewriting it)."""
    with _lock:
        _close_locked()


# The lingering connection is closed at exit by the main thread: a timer closing it while the interpreter shuts
# down would take the GIL back inside DuckDB's close, where the shutdown ends the thread, aborting the process.
atexit.register(close)


def _close_when_idle(timer) -> None:
    with _lock:
        if _closer is timer and _users == 0:
            _close_locked()


@contextlib.contextmanager
def reading():
    """A cursor on the current store for one query (or a few that belong together).

    Opens the store read-only when needed (checking that it is one) and turns the errors of an unreadable
    file into one-line StoreErrors naming it.
    """
    global _con, _con_state, _users, _closer
    path = store_path()
    private = None
    with _lock:
        now = state(path)
        if _closer is not None:
            _closer.cancel()
            _closer = None
        if _con is not None and (_con_state is None or _con_state != now) and _users == 0:
            _close_locked()
        if _con is None:
            _con = _open_checked(path)
            _con_state = now
        if _con_state == now:
            cur = _con.cursor()
            _users += 1
        else:
            # Another thread still reads the file as it was; this call opens the new one for itself.
            private = _open_checked(path)
            cur = private
    try:
        cur.execute("SET enable_progress_bar = false")  # a library call should not draw on the terminal
        yield cur
    except _DAMAGE_ERRORS as exc:
        raise _damaged(path, exc) from exc
    finally:
        if private is not None:
            private.close()
        else:
            cur.close()
            with _lock:
                _users -= 1
                if _users == 0 and _con is not None:
                    if _con_state is None:
                        _close_locked()
                    else:
                        timer = threading.Timer(LINGER_SECONDS, lambda: _close_when_idle(timer))
                        timer.daemon = True
                        _closer = timer
                        timer.start()


# Errors of DuckDB that mean the file, not the query, is at fault.
_DAMAGE_ERRORS = (duckdb.IOException, duckdb.InternalException, duckdb.SerializationException,
                  duckdb.CatalogException, duckdb.BinderException)


def _damaged(path: Path, exc: Exception) -> StoreError:
    text = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
    if "Could not read enough bytes" in text:
        return StoreError(f"the vantix store at {path} is truncated: it ends before the data it lists ({text})")
    if isinstance(exc, (duckdb.CatalogException, duckdb.BinderException)):
        return StoreError(f"the vantix store at {path} does not have the layout vantix writes ({text})")
    return StoreError(f"the vantix store at {path} is damaged ({text})")


def in_use_error(path: Path, exc: Exception) -> StoreError | None:
    """The StoreError for a file another process holds locked, or None when ``exc`` is not about a lock."""
    text = str(exc)
    if "lock" not in text.lower():
        return None
    pid = re.search(r"PID (\d+)", text)
    who = f"process {pid.group(1)}" if pid else "another process"
    return StoreError(f"{path}: the store is in use by {who}; retry when it ends")


_HEADER_BYTES = 3 * 4096  # DuckDB's file header and its two database headers precede the blocks


def _connect(path: Path) -> duckdb.DuckDBPyConnection:
    """The file opened read-only, or a StoreError saying why it cannot be (in use, not a database, cut short)."""
    if not path.exists():
        raise StoreError(f"vantix store not found at {path}: {HOW_TO_FILL}")
    try:
        con = duckdb.connect(str(path), read_only=True)
    except duckdb.Error as exc:
        busy = in_use_error(path, exc)
        if busy is not None:
            raise busy from exc
        if "not a valid DuckDB database" in str(exc):
            raise StoreError(f"{path} is not a DuckDB database, so not a vantix store: {HOW_TO_FILL}") from exc
        raise _damaged(path, exc) from exc
    try:
        # A file cut short (a copy or download that stopped half-way) opens fine and fails on the first read
        # of a missing block: say so up front. Skipped beside a write-ahead log, whose blocks are not yet in the file.
        if not os.path.exists(str(path) + ".wal"):
            # Free blocks at the end may have been cut off by DuckDB itself: count the used ones only.
            _, _, block_size, _, used_blocks, *_ = con.execute("PRAGMA database_size").fetchall()[0]
            expected = _HEADER_BYTES + int(block_size) * int(used_blocks)
            size = path.stat().st_size
            if size < expected:
                raise StoreError(f"the vantix store at {path} is truncated: the file has {size} bytes of the "
                                 f"{expected} it lists")
    except BaseException:
        con.close()
        raise
    return con


def _tables(con) -> dict[str, set[str]]:
    """Table name -> its column names, for the tables of the main schema."""
    out: dict[str, set[str]] = {}
    for table, column in con.execute(
        "SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = 'main'"
    ).fetchall():
        out.setdefault(table, set()).add(column)
    return out


def _schema_gaps(found: dict[str, set[str]]) -> tuple[list[str], list[str]]:
    """(tables of the vantix layout that are missing, 'table.column' of present tables that lack a column)."""
    missing = [t for t in SCHEMA if t not in found]
    lacking = [f"{t}.{c}" for t in SCHEMA if t in found for c in _columns(t) if c not in found[t]]
    return missing, lacking


def _columns(table: str) -> list[str]:
    return [part.strip().split()[0] for part in SCHEMA[table].split(",")]


def _open_checked(path: Path) -> duckdb.DuckDBPyConnection:
    con = _connect(path)
    try:
        try:
            missing, lacking = _schema_gaps(_tables(con))
            empty = not missing and not lacking and con.execute("SELECT count(*) FROM calendar").fetchall()[0][0] == 0
        except _DAMAGE_ERRORS as exc:
            raise _damaged(path, exc) from exc
        if missing or lacking or empty:
            what = (f"lacks the tables {', '.join(missing)}" if missing
                    else f"lacks the columns {', '.join(lacking)}" if lacking else "is empty")
            raise StoreError(f"the vantix store at {path} {what}: {HOW_TO_FILL}")
    except BaseException:
        con.close()
        raise
    return con


def calendar():
    """All trading dates of the store as a DatetimeIndex (midnight stamps, ascending)."""
    import pandas as pd

    from vantix import cache

    def read(cur):
        dates = cur.execute("SELECT date FROM calendar ORDER BY date").fetchnumpy()["date"]
        return pd.DatetimeIndex(pd.to_datetime(dates)).as_unit("ns")

    return cache.cached("calendar", (), read)


def describe(path=None) -> dict:
    """What a store holds: date range and row counts (opens it read-only, checks it like a query would)."""
    path = Path(path).expanduser().resolve() if path is not None else store_path()
    con = _open_checked(path)
    try:
        one = lambda sql: con.execute(sql).fetchall()[0]  # noqa: E731
        first, last, days = one("SELECT min(date), max(date), count(*) FROM calendar")
        counts = {t: one(f"SELECT count(*) FROM {t}")[0] for t in ("bars", "style_exposure", "industry_citics",
                                                                   "industry_sws", "st_periods")}
        indexes = [r[0] for r in con.execute("SELECT order_book_id FROM instruments WHERE type = 'INDX' ORDER BY 1").fetchall()]
        stocks = one("SELECT count(*) FROM instruments WHERE type = 'CS'")[0]
    except _DAMAGE_ERRORS as exc:
        raise _damaged(path, exc) from exc
    finally:
        con.close()
    return {"path": str(path), "size_mb": path.stat().st_size / 1e6, "first_date": str(first), "last_date": str(last),
            "trading_dates": days, "stocks": stocks, "indexes": indexes, **counts}


@dataclass(frozen=True)
class Contents:
    """What a file holds, as far as filling it with a demo market is concerned.

    kind: "missing", "empty" (no bytes, or a database without tables or rows), "store" (a complete vantix
    store), "partial" (vantix tables, some missing or empty), "foreign" (another program's database),
    "unreadable" (not a database, or damaged), "in_use" (another process holds it locked).
    """

    kind: str
    text: str

    @property
    def fillable(self) -> bool:
        return self.kind in ("missing", "empty")


def contents(path) -> Contents:
    """Look at what ``path`` holds without changing it."""
    path = Path(path).expanduser().resolve()
    if not path.exists():
        return Contents("missing", f"{path} does not exist")
    if path.is_dir():
        return Contents("unreadable", f"{path} is a directory")
    if path.stat().st_size == 0:
        return Contents("empty", f"{path} is an empty file")
    try:
        con = _connect(path)
    except StoreError as exc:
        kind = "in_use" if "in use by" in str(exc) else "unreadable"
        return Contents(kind, str(exc))
    try:
        found = _tables(con)
        rows = {t: con.execute(f'SELECT count(*) FROM "{t}"').fetchall()[0][0] for t in found}
    except duckdb.Error as exc:
        return Contents("unreadable", str(_damaged(path, exc)))
    finally:
        con.close()
    ours = [t for t in found if t in SCHEMA]
    others = sorted(t for t in found if t not in SCHEMA)
    if not any(rows.values()) and not others:
        return Contents("empty", f"{path} holds no data")
    if others or not ours:
        shown = ", ".join(f"{t} ({rows[t]} rows)" for t in others[:8]) + (" ..." if len(others) > 8 else "")
        return Contents("foreign", f"{path} is another program's database (tables: {shown})")
    missing, lacking = _schema_gaps(found)
    empty = [t for t in ours if rows[t] == 0]
    if not missing and not lacking and rows["calendar"] > 0:
        return Contents("store", f"{path} already holds market data")
    held = ", ".join(f"{t} ({rows[t]} rows)" for t in SCHEMA if rows.get(t))
    gaps = "; ".join(part for part in (
        f"missing tables: {', '.join(missing)}" if missing else "",
        f"missing columns: {', '.join(lacking)}" if lacking else "",
        f"empty tables: {', '.join(empty)}" if empty else "") if part)
    return Contents("partial", f"{path} is an incomplete vantix store holding {held} ({gaps})")


# Calendar, instruments and bars make a store; every other table is optional, and a step that needs one asks.
REQUIRED_TABLES = ("calendar", "instruments", "bars")


def has_rows(table: str) -> bool:
    """Whether the store holds any row of ``table`` (one of the schema's tables)."""
    from vantix import cache

    if table not in SCHEMA:
        raise ValueError(f"unknown store table {table!r}")
    return cache.cached("has_rows", (table,), lambda cur: bool(
        cur.execute(f"SELECT EXISTS (SELECT 1 FROM {table})").fetchall()[0][0]))


def require_rows(table: str, needed_for: str) -> None:
    """Raise a ValueError naming ``table`` and the import file that fills it when the store holds none of it."""
    if not has_rows(table):
        raise ValueError(f"{needed_for}: the store's {table} table is empty ({store_path()}); "
                         f"import it from {table}.csv (or {table}.parquet) with `vantix import DIR`")
