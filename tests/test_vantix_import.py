"""Importing a user's own files: a faithful round trip, and bad files refused whole with a precise message."""

from __future__ import annotations

import shutil

import duckdb
import pandas as pd
import pytest

import vantix
from vantix import cli, store
from vantix.importer import ImportFileError, import_files


@pytest.fixture(scope="module")
def exported(demo_store, tmp_path_factory):
    """The demo store's tables written out as files: bars, exposures and sws as Parquet, the rest as CSV."""
    out = tmp_path_factory.mktemp("export")
    parquet = {"bars", "style_exposure", "industry_sws"}
    with duckdb.connect(str(demo_store), read_only=True) as con:
        for table in store.SCHEMA:
            if table in parquet:
                con.execute(f"COPY (SELECT * FROM {table}) TO '{out / table}.parquet' (FORMAT parquet)")
            else:
                con.execute(f"COPY (SELECT * FROM {table}) TO '{out / table}.csv' (HEADER, DELIMITER ',')")
    return out


def _tables(path) -> dict[str, pd.DataFrame]:
    with duckdb.connect(str(path), read_only=True) as con:
        return {t: con.execute(f"SELECT * FROM {t} ORDER BY ALL").df() for t in store.SCHEMA}


def test_round_trip_through_files(demo_store, exported, tmp_path):
    target = tmp_path / "imported.duckdb"
    assert cli.main(["--store", str(target), "import", str(exported)]) == 0
    mine, theirs = _tables(target), _tables(demo_store)
    for table in store.SCHEMA:
        pd.testing.assert_frame_equal(mine[table], theirs[table], check_dtype=False)
    # Importing the same rows again clashes on keys; --replace swaps them in.
    with pytest.raises(ImportFileError, match=r"calendar.csv, row 1 \(line 2\), column 'date': .*already in the store"):
        import_files(exported, target)
    assert import_files([exported / "calendar.csv", exported / "bars.parquet"], target, replace=True)["bars"] == len(theirs["bars"])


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
        ({"bars.csv": BARS.replace("total_turnover", "turnover")}, r"bars.csv: missing column\(s\) \['total_turnover'\]"),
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
    for name, text in files.items():
        _write(bad, name, text)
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
    from tests.conftest import OWN_MARKET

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
