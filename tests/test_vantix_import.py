"""Importing a user's own files: a faithful round trip, and bad files refused whole with a precise message."""

from __future__ import annotations

import datetime
import re
import shutil

import duckdb
import pandas as pd
import pytest

import vantix
from vantix import cli, store
from tests.conftest import OWN_MARKET
from vantix.importer import FORMATS, ImportFileError, import_files


@pytest.fixture(scope="module")
def exported(demo_store, tmp_path_factory):
    """The demo store written out by `vantix export` in each format, and a directory mixing them (bars,
    exposures and sws as Parquet, the rest as CSV)."""
    dirs = {}
    for fmt in FORMATS:
        dirs[fmt] = tmp_path_factory.mktemp(fmt)
        assert cli.main(["export", str(dirs[fmt]), "--format", fmt, "--store", str(demo_store)]) == 0
    dirs["mixed"] = tmp_path_factory.mktemp("mixed")
    for table in store.SCHEMA:
        fmt = "parquet" if table in {"bars", "style_exposure", "industry_sws"} else "csv"
        shutil.copy(dirs[fmt] / f"{table}.{fmt}", dirs["mixed"])
    return dirs


def _tables(path) -> dict[str, pd.DataFrame]:
    with duckdb.connect(str(path), read_only=True) as con:
        return {t: con.execute(f"SELECT * FROM {t} ORDER BY ALL").df() for t in store.SCHEMA}


@pytest.mark.parametrize("layout", ["csv", "parquet", "mixed"])
def test_export_then_import_gives_the_same_tables(demo_store, exported, tmp_path, layout):
    target = tmp_path / "imported.duckdb"
    assert cli.main(["--store", str(target), "import", str(exported[layout])]) == 0
    mine, theirs = _tables(target), _tables(demo_store)
    for table in store.SCHEMA:
        pd.testing.assert_frame_equal(mine[table], theirs[table], check_exact=True)
    if layout == "mixed":
        # Importing the same rows again clashes on keys; --replace swaps them in.
        files = exported[layout]
        with pytest.raises(ImportFileError, match=r"calendar.csv, row 1 \(line 2\), column 'date': .*already in the store"):
            import_files(files, target)
        assert import_files([files / "calendar.csv", files / "bars.parquet"], target, replace=True)["bars"] == len(theirs["bars"])


def test_writing_into_a_laid_out_table_clears_its_order_mark(demo_store, exported, tmp_path):
    # Rows imported into a table the store laid out in (order_book_id, date) order go after the others: the
    # mark must not stay on it, while the tables the import left alone keep theirs.
    target = tmp_path / "market.duckdb"
    shutil.copy(demo_store, target)

    def marked():
        with duckdb.connect(str(target), read_only=True) as con:
            return {t for (t,) in con.execute("SELECT table_name FROM duckdb_tables() WHERE comment = $m",
                                              {"m": store.ORDERED_MARK}).fetchall()}

    assert marked() == set(store.ORDERED_TABLES)
    files = exported["parquet"]
    import_files([files / "calendar.parquet", files / "bars.parquet"], target, replace=True)
    assert marked() == set(store.ORDERED_TABLES) - {"bars"}
    assert _tables(target)["bars"].equals(_tables(demo_store)["bars"])


def test_export_never_overwrites_unasked(own_market_store, tmp_path, capsys):
    out = tmp_path / "out"
    out.mkdir()
    (out / "bars.csv").write_text("my own file\n")
    argv = ["--store", str(own_market_store), "export", str(out)]
    assert cli.main(argv) == 1
    assert "already holds bars.csv; export into an empty directory, or pass --force" in capsys.readouterr().err
    assert sorted(p.name for p in out.iterdir()) == ["bars.csv"] and (out / "bars.csv").read_text() == "my own file\n"
    assert cli.main([*argv, "--force"]) == 0
    # Empty optional tables are left out, as an import of only the required files would leave them.
    assert sorted(p.name for p in out.iterdir()) == ["bars.csv", "calendar.csv", "instruments.csv"]
    pd.testing.assert_frame_equal(pd.read_csv(out / "bars.csv"), pd.read_csv(OWN_MARKET / "bars.csv"), check_dtype=False)
    # Files that would be imported beside the exported ones (another format, a table the store leaves out) are
    # refused, --force or not.
    assert cli.main([*argv, "--format", "parquet", "--force"]) == 1
    assert "already holds calendar.csv, instruments.csv, bars.csv; remove them first" in capsys.readouterr().err
    (out / "st_periods.csv").write_text("order_book_id,start_date\n")
    assert cli.main([*argv, "--force"]) == 1
    assert "already holds st_periods.csv; remove them first" in capsys.readouterr().err
    assert cli.main(["--store", str(tmp_path / "none.duckdb"), "export", str(out)]) == 1
    assert "vantix export: vantix store not found" in capsys.readouterr().err


def _write(directory, name, text):
    (directory / name).write_text(text)
    return directory / name


CAL = "date\n2020-01-02\n2020-01-03\n20200106\n"
INS = "order_book_id,symbol,type,listed_date,de_listed_date\nA.XSHE,甲,CS,2010-01-04,0000-00-00\nB.XSHE,乙,CS,2011-01-04,\n"
BARS = "order_book_id,date,open,high,low,close,volume,total_turnover\nA.XSHE,2020-01-02,1,1.1,0.9,1.05,100,105\n"


@pytest.mark.parametrize(
    "files, message",
    [
        ({"calendar.csv": "date\n2020-01-02\n2020-13-03\n"}, r"calendar.csv, row 2 \(line 3\), column 'date': expected a date.*'2020-13-03'"),
        ({"instruments.csv": INS.replace("CS,2011", "ETF,2011")}, r"row 2 .*column 'type': must be 'CS' or 'INDX', got 'ETF'"),
        ({"bars.csv": BARS + "A.XSHE,2020-01-03,1,1.1,0.9,abc,100,105\n"}, r"bars.csv, row 2 .*column 'close': expected a number, got 'abc'"),
        ({"bars.csv": BARS + "A.XSHE,2020-01-03,1,1.1,0.9,-1,100,105\n"}, r"row 2 .*column 'close': must be a positive number"),
        ({"bars.csv": BARS + "A.XSHE,2020-01-03,1,1.1,0.9,,100,105\n"}, r"row 2 .*column 'close': empty cell"),
        ({"bars.csv": BARS + "A.XSHE,2020-01-02,1,1.1,0.9,1,100,105\n"}, r"row 2 .*duplicate row for order_book_id=A.XSHE, date=2020-01-02"),
        ({"bars.csv": BARS + "Z.XSHE,2020-01-03,1,1.1,0.9,1,100,105\n"}, r"row 2 .*column 'order_book_id': unknown order_book_id 'Z.XSHE'"),
        ({"bars.csv": BARS + "A.XSHE,2020-01-04,1,1.1,0.9,1,100,105\n"}, r"row 2 .*column 'date': 2020-01-04 is not a trading date"),
        ({"bars.csv": BARS.replace("total_turnover", "turnover")},
         r"bars.csv: missing column\(s\) \['total_turnover'\]; unknown column\(s\) \['turnover'\]; a bars file has the "
         r"columns order_book_id, date, open, high, low, close, volume, total_turnover, \[adj_factor\]"),
        ({"bars.csv": BARS.replace(",", ";")}, r"bars.csv: the columns are separated by semicolons \(';'\), not commas"),
        ({"bars.csv": BARS.replace(",", "\t")}, r"bars.csv: the columns are separated by tabs, not commas"),
        ({"instruments.csv": INS.encode("gbk")}, r"instruments.csv: the file is not UTF-8 text .*save it as UTF-8"),
        ({"calendar.csv": "date\n2020-01-02\n9999-12-31\n"},
         r"calendar.csv, row 2 \(line 3\), column 'date': date out of range: '9999-12-31' is not between 1900-01-01 and 2200-12-31$"),
        ({"calendar.csv": "date\n16000104\n"}, r"row 1 \(line 2\), column 'date': date out of range: '16000104'"),
        ({"instruments.csv": INS.replace("0000-00-00", "2999-12-31")},
         r"row 1 .*column 'de_listed_date': date out of range: '2999-12-31' .*\(leave the cell empty for 'none'\)"),
        ({"bars.parquet": pd.DataFrame({"order_book_id": ["A.XSHE"], "date": [datetime.date(1600, 1, 4)], "open": [1.0],
                                        "high": [1.0], "low": [1.0], "close": [1.0], "volume": [1.0], "total_turnover": [1.0]})},
         r"bars.parquet, row 1, column 'date': date out of range: '1600-01-04'"),
        ({"bars.csv": BARS.replace("total_turnover\n", "total_turnover,vwap\n")}, r"unknown column\(s\) \['vwap'\]"),
        ({"industry_sws.csv": "index_name,order_book_id,start_date,version\n银行,A.XSHE,2020-01-02,4\n"}, r"column 'version': must be 1, 2 or 3"),
        ({"prices.csv": BARS}, r"prices.csv: file names say which table"),
    ],
)
def test_bad_files_are_refused_whole(tmp_path, files, message):
    good = tmp_path / "good"
    good.mkdir()
    _write(good, "calendar.csv", CAL)
    _write(good, "instruments.csv", INS)
    target = tmp_path / "store.duckdb"
    import_files(good, target)
    before = _tables(target)
    bad = tmp_path / "bad"
    bad.mkdir()
    for name, content in files.items():
        if isinstance(content, pd.DataFrame):
            content.to_parquet(bad / name)
        elif isinstance(content, bytes):
            (bad / name).write_bytes(content)
        else:
            _write(bad, name, content)
    with pytest.raises(ImportFileError, match=message):
        import_files([bad / n for n in files], target)
    after = _tables(target)
    for table in store.SCHEMA:
        pd.testing.assert_frame_equal(after[table], before[table])


def test_failed_import_into_a_new_store_leaves_no_file(tmp_path, capsys):
    _write(tmp_path, "calendar.csv", CAL)
    _write(tmp_path, "bars.csv", BARS)  # no instruments: A.XSHE is unknown
    target = tmp_path / "new.duckdb"
    assert cli.main(["--store", str(target), "import", str(tmp_path)]) == 1
    assert "unknown order_book_id 'A.XSHE'" in capsys.readouterr().err
    assert not target.exists()
    with pytest.raises(ImportFileError, match="no trading calendar"):
        import_files(_write(tmp_path / "..", "instruments.csv", INS), target)
    assert not target.exists()


def test_imported_store_serves_queries(tmp_path, demo_store):
    d = tmp_path / "files"
    d.mkdir()
    _write(d, "calendar.csv", CAL)
    _write(d, "instruments.csv", INS)
    _write(d, "bars.csv", BARS)
    target = tmp_path / "mine.duckdb"
    import_files(d, target)
    try:
        vantix.init(target)
        px = vantix.get_price("A.XSHE", "2020-01-01", "2020-01-31", fields="close", adjust_type="post")
        assert px["close"].tolist() == [1.05]  # no adj_factor column: 1.0
        assert vantix.instruments("B.XSHE").de_listed_date == "0000-00-00"
        assert list(vantix.get_trading_dates("2020-01-01", "2020-01-31")) == list(pd.to_datetime(["2020-01-02", "2020-01-03", "2020-01-06"]))
    finally:
        vantix.init(demo_store)


def test_example_market_imports_and_serves_queries(own_market_store, demo_store, tmp_path, capsys):
    target = tmp_path / "mine.duckdb"
    assert cli.main(["--store", str(target), "import", str(OWN_MARKET)]) == 0
    assert capsys.readouterr().out.split("\n")[:3] == ["calendar: 78 rows", "instruments: 13 rows", "bars: 961 rows"]
    # The optional tables go on top, from their own directory.
    assert cli.main(["--store", str(target), "import", str(OWN_MARKET / "optional")]) == 0
    try:
        vantix.init(target)
        index = vantix.get_price("000300.XSHG", "2024-01-01", "2024-12-31", fields="close")
        assert len(index) == 78 and index["close"].iloc[0] == 3400.0  # the index's own prices come from bars
        assert len(vantix.index_components("000300.XSHG", "2024-04-30")) == 10
        assert vantix.is_st_stock(["601857.XSHG"], "2024-03-01", "2024-03-05")["601857.XSHG"].tolist() == [False, True, True]
        vantix.init(own_market_store)
        close = vantix.get_price_panels(["000002.XSHE", "688981.XSHG"], "2024-02-26", "2024-03-20")["close"]
        assert close["000002.XSHE"].isna().sum() == 5  # suspended a week: no bars
        assert close["688981.XSHG"].first_valid_index() == pd.Timestamp("2024-03-18")  # listed that day
    finally:
        vantix.init(demo_store)


def _csv(name):
    return pd.read_csv(next(OWN_MARKET.rglob(name)), dtype=str, keep_default_na=False)


@pytest.mark.parametrize("parent, keep, refers", [
    ("instruments", lambda f: ~f.order_book_id.isin(["600036.XSHG", "601857.XSHG"]), "ids"),
    ("calendar", lambda f: f.date < "2024-04-01", "trading dates"),
])
def test_replace_that_would_orphan_rows_is_refused_or_cascades(tmp_path, capsys, parent, keep, refers):
    target = tmp_path / "full.duckdb"
    import_files([OWN_MARKET, OWN_MARKET / "optional"], target)
    before = _tables(target)
    smaller = _csv(f"{parent}.csv")
    smaller = smaller[keep(smaller)]
    smaller.to_csv(tmp_path / f"{parent}.csv", index=False)
    # The rows the smaller file orphans, counted from the example's own files.
    gone = {}
    for table in ("bars", "st_periods", "industry_citics", "index_components"):
        rows = _csv(f"{table}.csv")
        if parent == "instruments":
            lost = ~rows.order_book_id.isin(smaller.order_book_id)
        elif "date" in rows:
            lost = ~rows.date.isin(smaller.date)
        else:
            continue
        if lost.any():
            gone[table] = int(lost.sum())
    named = ", ".join(f"{n} row\\(s\\) of {t}" for t, n in gone.items())
    argv = ["--store", str(target), "import", str(tmp_path / f"{parent}.csv"), "--replace"]

    assert cli.main(argv) == 1
    err = capsys.readouterr().err
    assert re.search(f"{parent}.csv: replacing the {parent} would orphan {named} \\(they refer to {refers} this file "
                     "leaves out\\); import those tables too with --replace, or add --cascade", err), err
    for table in store.SCHEMA:
        pd.testing.assert_frame_equal(_tables(target)[table], before[table])

    assert cli.main([*argv, "--cascade"]) == 0
    out = capsys.readouterr().out
    for table, n in gone.items():
        assert f"{table}: {n} rows removed" in out
    after = _tables(target)
    assert len(after[parent]) == len(smaller)
    for table in store.SCHEMA:
        if table != parent:
            assert len(after[table]) == len(before[table]) - gone.get(table, 0)
    with duckdb.connect(str(target), read_only=True) as con:
        assert con.execute("SELECT count(*) FROM bars WHERE order_book_id NOT IN (SELECT order_book_id FROM instruments)"
                           " OR date NOT IN (SELECT date FROM calendar)").fetchall()[0][0] == 0


def test_cascade_goes_with_replace(tmp_path, capsys):
    assert cli.main(["import", str(OWN_MARKET), "--cascade", "--store", str(tmp_path / "s.duckdb")]) == 1
    assert "it goes with replace (--replace --cascade)" in capsys.readouterr().err
    assert not (tmp_path / "s.duckdb").exists()


@pytest.mark.parametrize("where", ["before", "after", "both"])
def test_store_option_before_or_after_the_command(own_market_store, tmp_path, capsys, where):
    mine, other = str(own_market_store), str(tmp_path / "none.duckdb")
    argv = {"before": ["--store", mine, "info"], "after": ["info", "--store", mine],
            "both": ["--store", other, "info", "--store", mine]}[where]  # the later one wins
    assert cli.main(argv) == 0
    assert f"vantix store {own_market_store} " in capsys.readouterr().out
