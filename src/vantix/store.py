"""Where the market store lives, its schema, and the shared read-only connection."""

from __future__ import annotations

import os
import threading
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
    for name, columns in SCHEMA.items():
        con.execute(f"CREATE TABLE IF NOT EXISTS {name} ({columns})")


def default_path() -> Path:
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "vantix" / "market.duckdb"


_lock = threading.Lock()
_explicit_path: Path | None = None
_con: duckdb.DuckDBPyConnection | None = None
_con_path: Path | None = None
_calendar = None  # DatetimeIndex of the open store, read once per connection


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
        之后所有查询使用的行情库路径（文件此时不必存在）。

    Examples
    --------
    >>> import vantix
    >>> vantix.init("/data/market.duckdb")  # doctest: +SKIP
    """
    global _explicit_path
    with _lock:
        _explicit_path = Path(path).expanduser().resolve() if path is not None else None
        _close_locked()
    return store_path()


def store_path() -> Path:
    """The store the next query reads: init(path), else $VANTIX_STORE, else the default."""
    if _explicit_path is not None:
        return _explicit_path
    env = os.environ.get(ENV_VAR)
    if env:
        return Path(env).expanduser().resolve()
    return default_path()


def _close_locked() -> None:
    global _con, _con_path, _calendar
    if _con is not None:
        _con.close()
    _con = None
    _con_path = None
    _calendar = None


def close() -> None:
    """Release the store file (e.g. before rewriting it)."""
    with _lock:
        _close_locked()


def cursor() -> duckdb.DuckDBPyConnection:
    """A cursor on the shared read-only connection (one per call, so threads do not share state)."""
    global _con, _con_path
    path = store_path()
    with _lock:
        if _con is None or _con_path != path:
            _close_locked()
            _con = _open_checked(path)
            _con_path = path
        cur = _con.cursor()
    cur.execute("SET enable_progress_bar = false")  # a library call should not draw on the terminal
    return cur


def _open_checked(path: Path) -> duckdb.DuckDBPyConnection:
    if not path.exists():
        raise StoreError(f"vantix store not found at {path}: {HOW_TO_FILL}")
    try:
        con = duckdb.connect(str(path), read_only=True)
    except duckdb.Error as exc:
        raise StoreError(f"cannot open the vantix store at {path} ({exc}); {HOW_TO_FILL}") from exc
    tables = {r[0] for r in con.execute("SELECT table_name FROM information_schema.tables").fetchall()}
    missing = [t for t in SCHEMA if t not in tables]
    empty = not missing and con.execute("SELECT count(*) FROM calendar").fetchall()[0][0] == 0
    if missing or empty:
        con.close()
        what = f"lacks the tables {', '.join(missing)}" if missing else "is empty"
        raise StoreError(f"the vantix store at {path} {what}: {HOW_TO_FILL}")
    return con


def calendar():
    """All trading dates of the store as a DatetimeIndex (midnight stamps, ascending)."""
    global _calendar
    import pandas as pd

    cur = cursor()
    with _lock:
        if _calendar is not None:
            return _calendar
    dates = cur.execute("SELECT date FROM calendar ORDER BY date").fetchnumpy()["date"]
    cal = pd.DatetimeIndex(pd.to_datetime(dates)).as_unit("ns")
    with _lock:
        _calendar = cal
    return cal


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
    finally:
        con.close()
    return {"path": str(path), "size_mb": path.stat().st_size / 1e6, "first_date": str(first), "last_date": str(last),
            "trading_dates": days, "stocks": stocks, "indexes": indexes, **counts}
