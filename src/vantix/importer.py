"""Load a user's own market data (CSV or Parquet files, one per table) into a vantix store.

Every file is checked before anything is written: columns, types and values, duplicate keys, and ids and
dates that must exist in the instrument list and the calendar. The first bad cell is reported with its file,
row and column. All files go in one transaction: either the whole import lands or the store is unchanged.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path

import duckdb
import numpy as np
import pandas as pd

from vantix import store
from vantix.store import STYLE_FACTORS


@dataclass(frozen=True)
class Column:
    name: str
    kind: str  # "str", "date", "float", "int"
    required: bool = True  # the column must be present
    nullable: bool = False  # cells may be empty
    check: str | None = None  # extra value rule, see _RULES


_STR, _DATE = "str", "date"
# The documented file schema, table by table (README, "Importing your own data").
FILE_SCHEMA: dict[str, tuple[Column, ...]] = {
    "calendar": (Column("date", _DATE),),
    "instruments": (
        Column("order_book_id", _STR),
        Column("symbol", _STR, required=False, nullable=True),
        Column("type", _STR, check="type"),
        Column("listed_date", _DATE),
        Column("de_listed_date", _DATE, required=False, nullable=True),
        Column("exchange", _STR, required=False, nullable=True),
    ),
    "bars": (
        Column("order_book_id", _STR),
        Column("date", _DATE),
        *(Column(f, "float", check="positive") for f in ("open", "high", "low", "close")),
        Column("volume", "float", check="non_negative"),
        Column("total_turnover", "float", check="non_negative"),
        Column("adj_factor", "float", required=False, check="positive"),
        *(Column(f, "float", required=False, nullable=True, check="positive") for f in store.LIMIT_FIELDS),
    ),
    "st_periods": (
        Column("order_book_id", _STR),
        Column("start_date", _DATE),
        Column("end_date", _DATE, required=False, nullable=True),
    ),
    "industry_citics": (Column("first_industry_name", _STR), Column("order_book_id", _STR), Column("start_date", _DATE)),
    "industry_sws": (
        Column("index_name", _STR),
        Column("order_book_id", _STR),
        Column("start_date", _DATE),
        Column("version", "int", check="edition"),
    ),
    "style_exposure": (
        Column("order_book_id", _STR),
        Column("date", _DATE),
        *(Column(f, "float", nullable=True) for f in STYLE_FACTORS),
    ),
    "index_components": (Column("index_id", _STR), Column("date", _DATE), Column("order_book_id", _STR)),
}

_RULES = {
    "type": (lambda v: v.isin(["CS", "INDX"]), "must be 'CS' or 'INDX'"),
    "positive": (lambda v: v > 0, "must be a positive number"),
    "non_negative": (lambda v: v >= 0, "must be zero or more"),
    "edition": (lambda v: v.isin([1, 2, 3]), "must be 1, 2 or 3"),
}

# Load order: the calendar and instrument list first, since the other tables are checked against them.
_ORDER = tuple(FILE_SCHEMA)
_EMPTY = {"", "0000-00-00"}
# Dates the store accepts: queries hand dates out as nanosecond pandas Timestamps (1677-09-22 to 2262-04-11),
# so a far-off "no end" sentinel such as 9999-12-31 would break every later query; an empty cell says "none".
DATE_RANGE = (pd.Timestamp("1900-01-01"), pd.Timestamp("2200-12-31"))


class ImportFileError(ValueError):
    """A file cannot be imported; the message names the file, row and column."""


def _fail(file: Path, row: int | None, column: str | None, problem: str, more: int = 0) -> None:
    where = str(file)
    if row is not None:
        where += f", row {row}" + (f" (line {row + 1})" if file.suffix.lower() == ".csv" else "")
    if column is not None:
        where += f", column '{column}'"
    tail = f" ({more} more bad row(s) in this column)" if more else ""
    raise ImportFileError(f"{where}: {problem}{tail}")


def _read(file: Path, numeric: list[str]) -> pd.DataFrame:
    suffix = file.suffix.lower()
    try:
        if suffix == ".csv":
            # Numbers parsed by the CSV reader itself when every cell reads; otherwise all cells as text, so the
            # checks below can name the first bad one.
            try:
                return pd.read_csv(file, dtype={c: "float64" for c in numeric}, keep_default_na=False,
                                   na_values={c: [""] for c in numeric}, skipinitialspace=True)
            except ValueError:
                return pd.read_csv(file, dtype=str, keep_default_na=False, skipinitialspace=True)
        if suffix == ".parquet":
            # Parquet dates (date32) as datetime64 rather than Python objects: checked without a text round trip.
            return pd.read_parquet(file, to_pandas_kwargs={"date_as_object": False})
    except UnicodeDecodeError:
        _fail(file, None, None, "the file is not UTF-8 text (GBK, as Excel saves plain CSV on Chinese systems?); "
              "save it as UTF-8 ('CSV UTF-8' in Excel)")
    except Exception as exc:  # the reader's own message says what is wrong with the bytes
        _fail(file, None, None, f"cannot read the file: {exc}")
    _fail(file, None, None, "expected a .csv or .parquet file")
    raise AssertionError  # unreachable


_SEPARATORS = {";": "semicolons (';')", "\t": "tabs", "|": "vertical bars ('|')"}


def _separator_of(file: Path, header: list[str]) -> str | None:
    """The separator of a CSV file read as one column because it is not a comma, if that is what happened."""
    if file.suffix.lower() != ".csv" or len(header) != 1:
        return None
    return next((name for sep, name in _SEPARATORS.items() if sep in header[0]), None)


def _text(values: pd.Series) -> pd.Series:
    """Cells as stripped text, with missing cells as empty text."""
    if not pd.api.types.is_string_dtype(values.dtype) or values.dtype == object:
        values = values.astype(object).where(values.notna(), "").astype(str)
    return values.fillna("").str.strip()


def _parse(file: Path, col: Column, values: pd.Series) -> pd.Series:
    if col.kind == _DATE and values.dtype.kind == "M":
        parsed = values.dt.tz_localize(None) if values.dt.tz is not None else values
        empty = parsed.isna()
        bad = pd.Series(False, index=values.index)
    elif col.kind in ("float", "int") and values.dtype.kind in "iuf":
        parsed, empty = values.astype(float), values.isna()
        bad = pd.Series(False, index=values.index)
    else:
        text = _text(values)
        empty = text.isin(_EMPTY) if col.kind == _DATE else text.eq("")
        if col.kind == _STR:
            parsed, bad = text.where(~empty), pd.Series(False, index=values.index)
        elif col.kind == _DATE:
            compact = text.str.fullmatch(r"\d{8}")
            dashed = pd.to_datetime(text.where(~compact & ~empty), format="%Y-%m-%d", errors="coerce")
            plain = pd.to_datetime(text.where(compact), format="%Y%m%d", errors="coerce")
            parsed = dashed.where(~compact, plain)
            bad = parsed.isna() & ~empty
        else:
            parsed = pd.to_numeric(text.where(~empty), errors="coerce")
            bad = parsed.isna() & ~empty
    rows = np.flatnonzero(bad.to_numpy())
    if rows.size:
        expected = {"date": "a date like 2017-01-03 or 20170103", "float": "a number", "int": "an integer"}[col.kind]
        _fail(file, rows[0] + 1, col.name, f"expected {expected}, got {values.iloc[rows[0]]!r}", rows.size - 1)
    if col.kind in ("float", "int"):
        parsed = parsed.astype(float)
        bad = ~np.isfinite(parsed) & ~empty
        if col.kind == "int":
            bad |= (parsed != np.round(parsed)) & ~empty
        rows = np.flatnonzero(bad.to_numpy())
        if rows.size:
            what = "an integer" if col.kind == "int" else "a finite number"
            _fail(file, rows[0] + 1, col.name, f"expected {what}, got {values.iloc[rows[0]]!r}", rows.size - 1)
    if col.kind == _DATE:
        rows = np.flatnonzero((parsed.notna() & ((parsed < DATE_RANGE[0]) | (parsed > DATE_RANGE[1]))).to_numpy())
        if rows.size:
            hint = " (leave the cell empty for 'none')" if col.nullable else ""
            shown = values.iloc[rows[0]]
            shown = shown if isinstance(shown, str) else str(shown)[:10]  # a Parquet date or timestamp
            _fail(file, rows[0] + 1, col.name, f"date out of range: {shown!r} is not between "
                  f"{DATE_RANGE[0].date()} and {DATE_RANGE[1].date()}{hint}", rows.size - 1)
    if not col.nullable:
        rows = np.flatnonzero(empty.to_numpy())
        if rows.size:
            _fail(file, rows[0] + 1, col.name, "empty cell in a required column", rows.size - 1)
    if col.check:
        rule, message = _RULES[col.check]
        bad = ~rule(parsed.where(~empty)) & ~empty
        rows = np.flatnonzero(bad.to_numpy())
        if rows.size:
            _fail(file, rows[0] + 1, col.name, f"{message}, got {values.iloc[rows[0]]!r}", rows.size - 1)
    if col.kind == "int":
        parsed = parsed.astype("Int64")
    return parsed


def read_table(table: str, file: Path) -> pd.DataFrame:
    """Read and check one file against its table's schema; returns typed columns in store order."""
    columns = FILE_SCHEMA[table]
    frame = _read(file, [c.name for c in columns if c.kind in ("float", "int")])
    names = [c.name for c in columns]
    frame.columns = [str(c).strip() for c in frame.columns]
    missing = [c.name for c in columns if c.required and c.name not in frame.columns]
    extra = [c for c in frame.columns if c not in names]
    if missing or extra:
        separator = _separator_of(file, list(frame.columns))
        if separator:
            _fail(file, None, None, f"the columns are separated by {separator}, not commas; save the file as "
                  f"comma-separated CSV (its header reads {frame.columns[0]!r})")
        found = [f"missing column(s) {missing}"] * bool(missing) + [f"unknown column(s) {extra}"] * bool(extra)
        expected = ", ".join(c.name if c.required else f"[{c.name}]" for c in columns)
        _fail(file, None, None, f"{'; '.join(found)}; a {table} file has the columns {expected} "
              "(optional ones in brackets)")
    out = pd.DataFrame(index=frame.index)
    for col in columns:
        if col.name in frame.columns:
            out[col.name] = _parse(file, col, frame[col.name])
        elif col.name == "adj_factor":
            out[col.name] = 1.0
        else:
            out[col.name] = np.nan if col.kind == "float" else None
    keys = list(store.KEYS[table])
    dup = np.flatnonzero(out.duplicated(keys).to_numpy())
    if dup.size:
        first = out.iloc[dup[0]]
        key = ", ".join(f"{k}={first[k]}" for k in keys)
        _fail(file, dup[0] + 1, keys[-1], f"duplicate row for {key}", dup.size - 1)
    return out.reset_index(drop=True)


def _check_against_store(con, table: str, file: Path, frame: pd.DataFrame) -> None:
    """Ids and dates must be known to the store (after this import's calendar and instruments)."""
    if table not in ("calendar", "instruments"):
        known = {r[0] for r in con.execute("SELECT order_book_id FROM instruments").fetchall()}
        id_columns = ["order_book_id"] + (["index_id"] if table == "index_components" else [])
        for column in id_columns:
            bad = np.flatnonzero(~frame[column].isin(known).to_numpy())
            if bad.size:
                _fail(file, bad[0] + 1, column, f"unknown order_book_id {frame[column].iloc[bad[0]]!r} "
                      "(not in the instruments table)", bad.size - 1)
    if table in ("bars", "style_exposure", "index_components"):
        calendar = pd.DatetimeIndex(pd.to_datetime(con.execute("SELECT date FROM calendar").fetchnumpy()["date"]))
        bad = np.flatnonzero(~frame["date"].isin(calendar).to_numpy())
        if bad.size:
            _fail(file, bad[0] + 1, "date", f"{frame['date'].iloc[bad[0]].date()} is not a trading date of the calendar",
                  bad.size - 1)
    keys = list(store.KEYS[table])
    con.register("_incoming", frame.assign(_row=np.arange(1, len(frame) + 1)))
    try:
        clash = con.execute(
            f"SELECT min(i._row) FROM _incoming i JOIN {table} t USING ({', '.join(keys)})"
        ).fetchall()[0][0]
    finally:
        con.unregister("_incoming")
    if clash is not None:
        _fail(file, int(clash), keys[-1], "a row with the same key is already in the store (use --replace)")


def _exported(con, table: str) -> set[str]:
    """The columns of a store table worth exporting: the optional ones only when the store has them and they
    hold a value (a store made before they existed lacks them)."""
    present = set(store._tables(con).get(table, ()))
    optional = {c.split()[0] for c in store.OPTIONAL_COLUMNS.get(table, ())}
    empty = {c for c in optional & present
             if con.execute(f"SELECT count({c}) FROM {table}").fetchall()[0][0] == 0}
    return present - empty


def table_of(file: Path) -> str:
    table = file.name.split(".")[0]
    if table not in FILE_SCHEMA:
        raise ImportFileError(f"{file}: file names say which table they fill; expected one of "
                           f"{[t + '.csv' for t in FILE_SCHEMA]} (or .parquet)")
    return table


# What other tables refer to: ids of the instruments table and trading dates of the calendar. Replacing one of
# those two tables must not leave rows pointing at what it dropped.
_REFERENCES = {
    "instruments": {t: ("index_id", "order_book_id") if t == "index_components" else ("order_book_id",)
                    for t in _ORDER[2:]},
    "calendar": {t: ("date",) for t in ("bars", "style_exposure", "index_components")},
}


def _orphans(con, parent: str) -> dict[str, tuple[str, int]]:
    """Tables with rows referring to ids or dates `parent` no longer holds: {table: (SQL condition, rows)}."""
    key = store.KEYS[parent][0]
    found = {}
    for table, columns in _REFERENCES[parent].items():
        where = " OR ".join(f"{c} NOT IN (SELECT {key} FROM {parent})" for c in columns)
        rows = con.execute(f"SELECT count(*) FROM {table} WHERE {where}").fetchall()[0][0]
        if rows:
            found[table] = (where, rows)
    return found


class ImportCounts(dict):
    """Rows imported per table; `removed` holds the rows of other tables a cascading replace deleted."""

    def __init__(self) -> None:
        super().__init__()
        self.removed: dict[str, int] = {}


def import_files(paths, store_file=None, replace: bool = False, cascade: bool = False) -> ImportCounts:
    """把 CSV/Parquet 文件导入行情库（单个事务）。

    Parameters
    ----------
    paths : str, os.PathLike or list of them
        文件或目录；目录中所有 <表名>.csv / <表名>.parquet 文件都会导入。表名与各列见 README。
    store_file : str or os.PathLike, optional
        目标行情库；None 时用 vantix.init / 环境变量 VANTIX_STORE / 默认路径。
    replace : bool, default False
        True 时先清空所导入的表；False 时追加，与库中已有行主键重复则报错。
        替换 instruments 或 calendar 后，若其它表仍有行引用被删去的代码或交易日，默认报错（写明各表受影响的行数）。
    cascade : bool, default False
        与 replace 同用：一并删除其它表中引用被删去的代码或交易日的行（同一事务）。

    Returns
    -------
    ImportCounts
        每张表导入的行数（dict）；其 removed 属性为 cascade 删除的各表行数。

    Examples
    --------
    >>> from vantix.importer import import_files
    >>> import_files('my_data/', 'market.duckdb')  # doctest: +SKIP
    {'calendar': 2431, 'instruments': 4001, 'bars': 9000000}
    """
    if cascade and not replace:
        raise ImportFileError("cascade deletes the rows a replaced calendar or instrument list leaves behind: "
                              "it goes with replace (--replace --cascade)")
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    files: list[Path] = []
    for p in map(Path, paths):
        if p.is_dir():
            files.extend(sorted(f for f in p.iterdir() if f.suffix.lower() in (".csv", ".parquet")))
        elif p.exists():
            files.append(p)
        else:
            raise ImportFileError(f"{p}: no such file or directory")
    if not files:
        raise ImportFileError("nothing to import: no .csv or .parquet files given")
    by_table: dict[str, Path] = {}
    for f in files:
        table = table_of(f)
        if table in by_table:
            raise ImportFileError(f"{f}: the {table} table is also filled by {by_table[table]}; give one file per table")
        by_table[table] = f
    frames = {t: read_table(t, by_table[t]) for t in _ORDER if t in by_table}

    target = Path(store_file).expanduser().resolve() if store_file is not None else store.store_path()
    target.parent.mkdir(parents=True, exist_ok=True)
    existed = target.exists()
    store.close()  # our own read-only handle would block the write
    try:
        con = duckdb.connect(str(target))
    except duckdb.Error as exc:
        raise ImportFileError(f"cannot open {target} for writing ({exc}); is another program using it?") from exc
    counts = ImportCounts()
    try:
        con.execute("BEGIN TRANSACTION")
        store.create_schema(con)
        for table, frame in frames.items():
            if replace:
                con.execute(f"DELETE FROM {table}")
            _check_against_store(con, table, by_table[table], frame)
            con.register("_incoming", frame)
            con.execute(f"INSERT INTO {table} BY NAME SELECT * FROM _incoming")
            con.unregister("_incoming")
            counts[table] = len(frame)
            if table in store.ORDERED_TABLES and (replace or len(frame)):
                _clear_order_mark(con, table)
        for parent in ("instruments", "calendar"):
            if replace and parent in frames:
                _drop_orphans(con, parent, by_table[parent], cascade, counts.removed)
        if con.execute("SELECT count(*) FROM calendar").fetchall()[0][0] == 0:
            raise ImportFileError("the store would have no trading calendar: import a calendar file too")
        con.execute("COMMIT")
    except BaseException:
        con.execute("ROLLBACK")
        con.close()
        if not existed:
            for leftover in (target, Path(str(target) + ".wal")):
                leftover.unlink(missing_ok=True)
        raise
    con.close()
    store.changed()  # cached query results of the old content must not be served again
    return counts


def _drop_orphans(con, parent: str, file: Path, cascade: bool, removed: dict[str, int]) -> None:
    orphans = _orphans(con, parent)
    if orphans and not cascade:
        rows = ", ".join(f"{n} row(s) of {t}" for t, (_, n) in orphans.items())
        what = "ids" if parent == "instruments" else "trading dates"
        _fail(file, None, None, f"replacing the {parent} would orphan {rows} (they refer to {what} this file "
              "leaves out); import those tables too with --replace, or add --cascade to delete those rows")
    for table, (where, n) in orphans.items():
        con.execute(f"DELETE FROM {table} WHERE {where}")
        removed[table] = removed.get(table, 0) + n
        if table in store.ORDERED_TABLES:
            _clear_order_mark(con, table)


def _clear_order_mark(con, table: str) -> None:
    """Rows written into a table the store marked as laid out in (order_book_id, date) order end up after the
    others, out of that order: the mark goes with them (readers check the order anyway, but a stale mark sends
    every read down the path that checks and then falls back)."""
    con.execute(f"COMMENT ON TABLE {table} IS NULL")


FORMATS = ("csv", "parquet")


def export_store(directory, store_file=None, format: str = "csv", force: bool = False) -> dict[str, int]:
    """把行情库按导入格式写成文件（每表一个），可用 import_files / `vantix import` 原样导回。

    Parameters
    ----------
    directory : str or os.PathLike
        输出目录（不存在时创建）。
    store_file : str or os.PathLike, optional
        行情库；None 时用 vantix.init / 环境变量 VANTIX_STORE / 默认路径。
    format : {'csv', 'parquet'}, default 'csv'
        文件格式。
    force : bool, default False
        目录中已有同名文件时覆盖；False 时报错，不写任何文件。

    Returns
    -------
    dict
        每个写出文件的表及行数；空的可选表不写文件。

    Examples
    --------
    >>> from vantix.importer import export_store
    >>> export_store('backup/', 'market.duckdb')  # doctest: +SKIP
    {'calendar': 2431, 'instruments': 4001, 'bars': 9000000, ...}
    """
    if format not in FORMATS:
        raise ImportFileError(f"format must be one of {list(FORMATS)}, got {format!r}")
    out = Path(directory).expanduser()
    if out.exists() and not out.is_dir():
        raise ImportFileError(f"{out}: not a directory")
    source = Path(store_file).expanduser().resolve() if store_file is not None else store.store_path()
    con = store._open_checked(source)
    try:
        rows = {t: con.execute(f"SELECT count(*) FROM {t}").fetchall()[0][0] for t in _ORDER}
        # The three tables every store needs are always written; optional ones only when they hold rows.
        tables = [t for t in _ORDER if rows[t] or t in ("calendar", "instruments", "bars")]
        # Import files already there: ours are overwritten only when asked; any other one (the other format of
        # a table, or a table this store leaves out) would be imported with ours from this directory later.
        ours = {out / f"{t}.{format}" for t in tables}
        there = [out / f"{t}.{f}" for t in _ORDER for f in FORMATS if (out / f"{t}.{f}").exists()]
        stray = [p for p in there if p not in ours]
        clash = stray or ([] if force else there)
        if clash:
            advice = ("remove them first: they would be imported with the exported files" if stray
                      else "export into an empty directory, or pass --force to overwrite them")
            raise ImportFileError(f"{out} already holds {', '.join(p.name for p in clash)}; {advice}")
        out.mkdir(parents=True, exist_ok=True)
        options = "FORMAT parquet" if format == "parquet" else "HEADER, DELIMITER ','"
        for table in tables:
            final = out / f"{table}.{format}"
            partial = out / f".{table}.{format}.partial"  # renamed once complete: no half-written file remains
            columns = ", ".join(c.name for c in FILE_SCHEMA[table] if c.name in _exported(con, table))
            order = ", ".join(store.KEYS[table])
            try:
                con.execute(f"COPY (SELECT {columns} FROM {table} ORDER BY {order}) TO ? ({options})",
                            [str(partial)])
                os.replace(partial, final)
            finally:
                partial.unlink(missing_ok=True)
    finally:
        con.close()
    return {t: rows[t] for t in tables}
