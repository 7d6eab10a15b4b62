"""Where the client finds its store, what it says when there is none, and the demo generator's promises."""

from __future__ import annotations

import re
import shutil

import duckdb
import pandas as pd
import pytest

import vantix
from vantix import store
from vantix.demo import SWS_NAMES, build_demo_store


@pytest.fixture
def restore_store(demo_store):
    yield
    vantix.init(demo_store)


def test_store_location_order(monkeypatch, tmp_path, restore_store):
    monkeypatch.delenv(store.ENV_VAR, raising=False)
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    assert vantix.init(None) == tmp_path / "cache" / "vantix" / "market.duckdb"
    monkeypatch.setenv(store.ENV_VAR, str(tmp_path / "env.duckdb"))
    assert vantix.init(None) == tmp_path / "env.duckdb"
    assert vantix.init(tmp_path / "explicit.duckdb") == tmp_path / "explicit.duckdb"


def test_missing_or_empty_store_says_how_to_fill_it(tmp_path, restore_store):
    vantix.init(tmp_path / "nowhere.duckdb")
    with pytest.raises(vantix.StoreError, match=r"not found at .*nowhere.duckdb.*vantix demo.*vantix import"):
        vantix.get_trading_dates("2017-01-01", "2017-12-31")
    duckdb.connect(str(tmp_path / "blank.duckdb")).close()
    vantix.init(tmp_path / "blank.duckdb")
    with pytest.raises(vantix.StoreError, match="lacks the tables calendar.*vantix demo"):
        vantix.instruments("000300.XSHG")
    with duckdb.connect(str(tmp_path / "schema_only.duckdb")) as con:
        store.create_schema(con)
    vantix.init(tmp_path / "schema_only.duckdb")
    with pytest.raises(vantix.StoreError, match="is empty.*vantix demo"):
        vantix.get_price("000001.XSHE")


def _table_digest(path) -> dict:
    with duckdb.connect(str(path), read_only=True) as con:
        return {t: con.execute(f"SELECT * FROM {t} ORDER BY ALL").df() for t in store.SCHEMA}


def test_generator_is_deterministic_and_replaces_atomically(tmp_path, restore_store):
    size = {"n_stocks": 20, "start": "2018-01-01", "end": "2018-06-30"}
    a = _table_digest(build_demo_store(tmp_path / "a.duckdb", seed=3, **size))
    b = _table_digest(build_demo_store(tmp_path / "b.duckdb", seed=3, **size))
    c = _table_digest(build_demo_store(tmp_path / "b.duckdb", seed=4, **size))  # overwrites b in place
    for table in store.SCHEMA:
        pd.testing.assert_frame_equal(a[table], b[table])
    assert not a["bars"].equals(c["bars"])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.duckdb", "b.duckdb"]  # no temporary files left
    with pytest.raises(ValueError, match="at least 60"):
        build_demo_store(tmp_path / "short.duckdb", n_stocks=20, start="2018-01-01", end="2018-01-31")


def test_shenwan_editions_switch_on_their_dates(tmp_path, restore_store):
    # A market spanning the 2021 edition switch: records of edition 2 up to 2021-07-31, edition 3 after.
    path = build_demo_store(tmp_path / "sws.duckdb", n_stocks=20, start="2021-04-01", end="2021-10-29", seed=1)
    vantix.init(path)
    rows = pd.DataFrame(vantix.client.get_client().execute("__internal__shenwan_industry"),
                        columns=["index_name", "order_book_id", "start_date", "version"])
    in_force = rows[rows.version == rows.start_date.map(vantix.api.sws_edition)]
    assert set(in_force.version) == {2, 3}
    assert in_force[in_force.version == 3].start_date.min() == pd.Timestamp("2021-08-02")
    ids = list(vantix.all_instruments("CS").order_book_id)
    before = vantix.get_instrument_industry(ids, source="sws", date="2021-07-30").first_industry_name
    after = vantix.get_instrument_industry(ids, source="sws", date="2021-08-02").first_industry_name
    assert set(before) <= set(SWS_NAMES[2]) and set(after) <= set(SWS_NAMES[3])
    assert set(after) - set(SWS_NAMES[2])  # names only the newer edition has


@pytest.mark.parametrize(
    "day, edition",
    [("2014-01-01", 1), ("2014-01-02", 2), ("2021-07-31", 2), ("2021-08-02", 3), ("2009-05-04", 1)],
)
def test_sws_edition_bounds(day, edition):
    assert vantix.api.sws_edition(day) == edition


def test_demo_and_info_commands(tmp_path, capsys, restore_store):
    from vantix import cli

    target = tmp_path / "cli.duckdb"
    args = ["--store", str(target), "demo", "--stocks", "15", "--start", "2018-01-01", "--end", "2018-04-30", "--no-progress"]
    assert cli.main(args) == 0
    out = capsys.readouterr().out
    assert "stocks: 15, indexes: 000300.XSHG" in out and "from 2018-01-02 to 2018-04-30" in out
    assert cli.main(args) == 1  # a store holding data is kept unless --force
    assert "--force" in capsys.readouterr().err
    with duckdb.connect(str(tmp_path / "blank.duckdb")):
        pass
    assert cli.main(["--store", str(tmp_path / "blank.duckdb")] + args[2:]) == 0  # an empty file is filled
    assert cli.main(["--store", str(target), "info"]) == 0
    assert cli.main(["--store", str(tmp_path / "none.duckdb"), "info"]) == 1
    assert "vantix demo" in capsys.readouterr().err


def test_tessel_demo_fills_an_empty_store(tmp_path, monkeypatch, restore_store):
    from tessel import cli as tessel_cli
    from vantix import demo

    monkeypatch.setattr(demo, "default_size", lambda: {"n_stocks": 12, "start": "2018-01-01", "end": "2018-04-30"})
    vantix.init(tmp_path / "auto.duckdb")
    text = tessel_cli._ensure_market()
    assert "stocks: 12" in text and (tmp_path / "auto.duckdb").exists()
    assert tessel_cli._ensure_market() == text  # a filled store is used as it is


# ---------------------------------------------------------------- files that are not (whole) stores


def _other_program(path):
    with duckdb.connect(str(path)) as con:
        con.execute("CREATE TABLE orders (id INTEGER, amount DOUBLE)")
        con.execute("INSERT INTO orders VALUES (1, 9.5), (2, 3.0)")


def _half_store(path):
    with duckdb.connect(str(path)) as con:
        con.execute(f"CREATE TABLE calendar ({store.SCHEMA['calendar']})")
        con.execute(f"CREATE TABLE bars ({store.SCHEMA['bars']})")
        con.execute("INSERT INTO calendar VALUES ('2020-01-02')")


def _changed_copy(path, source, sql):
    shutil.copy(source, path)
    with duckdb.connect(str(path)) as con:
        con.execute(sql)


@pytest.mark.parametrize("make, said", [
    (_other_program, r"another program's database \(tables: orders \(2 rows\)\)"),
    (_half_store, r"incomplete vantix store holding calendar \(1 rows\) \(missing tables: instruments, st_periods"),
    (lambda p: p.write_bytes(b"name,close\nA,1\n"), "not a DuckDB database"),
    ("own store", "already holds market data"),
])
def test_demo_never_writes_over_what_a_file_holds(tmp_path, capsys, demo_store, restore_store, make, said):
    from tessel import cli as tessel_cli
    from vantix import cli

    target = tmp_path / "my.duckdb"
    if make == "own store":  # a user's import that never filled one optional table is still their store
        _changed_copy(target, demo_store, "DELETE FROM st_periods")
    else:
        make(target)
    before = target.read_bytes()
    small = ["demo", "--stocks", "12", "--start", "2018-01-01", "--end", "2018-04-30", "--no-progress"]
    assert cli.main(["--store", str(target)] + small) == 1
    err = capsys.readouterr().err
    assert re.search(said, err) and "pass --force" in err and len(err.strip().splitlines()) == 1
    if make != "own store":
        assert tessel_cli.main(["demo", "--store", str(target), "--out", str(tmp_path / "r.html")]) == 2
        assert re.search(said, capsys.readouterr().err)
    assert target.read_bytes() == before and sorted(p.name for p in tmp_path.iterdir()) == ["my.duckdb"]
    assert cli.main(["--store", str(target)] + small + ["--force"]) == 0
    assert "stocks: 12" in capsys.readouterr().out


@pytest.mark.parametrize("make", [lambda p: p.write_bytes(b""), lambda p: duckdb.connect(str(p)).close(),
                                  lambda p: store.create_schema(duckdb.connect(str(p)))])
def test_demo_fills_empty_files(tmp_path, restore_store, make):
    from vantix import cli

    target = tmp_path / "empty.duckdb"
    make(target)
    store.close()
    args = ["--store", str(target), "demo", "--stocks", "12", "--start", "2018-01-01", "--end", "2018-04-30",
            "--no-progress"]
    assert cli.main(args) == 0
    assert store.contents(target).kind == "store"


def _truncated(path, source):
    shutil.copy(source, path)
    with open(path, "r+b") as fh:
        fh.truncate(path.stat().st_size // 2)




@pytest.mark.parametrize("make, said", [
    (_truncated, r"the vantix store at .*broken.duckdb is truncated"),
    (lambda p, s: p.write_bytes(b"\x00garbage" * 1000), r".*broken.duckdb is not a DuckDB database"),
    (lambda p, s: _changed_copy(p, s, "ALTER TABLE bars RENAME COLUMN close TO last"), r"the vantix store at .*broken.duckdb lacks the columns bars.close"),
])
def test_a_damaged_store_is_one_clear_store_error(tmp_path, demo_store, restore_store, make, said):
    from tessel import cli as tessel_cli

    target = tmp_path / "broken.duckdb"
    make(target, demo_store)
    vantix.init(target)
    with pytest.raises(vantix.StoreError, match=said) as info:
        vantix.get_price("000001.XSHE", "2017-01-03", "2017-03-31")
    assert "\n" not in str(info.value)
    code = tessel_cli.main(["analyze", "--factor", "Factor('close')", "--start", "2017-03-01", "--end",
                            "2017-06-30", "--store", str(target), "--out", str(tmp_path / "r.html")])
    assert code == 2


_HOLD_WRITE_LOCK = """
import duckdb, sys, time
con = duckdb.connect(sys.argv[1])
con.execute("BEGIN TRANSACTION")
print("locked", flush=True)
sys.stdin.readline()
"""


def test_readers_and_a_writer_in_two_processes(tmp_path, demo_store, restore_store, monkeypatch):
    """A reader meets a running import with a retry message; an open notebook does not block an import."""
    import subprocess
    import sys

    target = tmp_path / "shared.duckdb"
    shutil.copy(demo_store, target)
    vantix.init(target)
    writer = subprocess.Popen([sys.executable, "-c", _HOLD_WRITE_LOCK, str(target)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline().strip() == "locked"
        with pytest.raises(vantix.StoreError, match=rf"in use by process {writer.pid}; retry when it ends") as info:
            vantix.get_trading_dates("2017-01-01", "2017-12-31")
        assert "vantix demo" not in str(info.value)
        assert store.contents(target).kind == "in_use"
    finally:
        writer.communicate("\n", timeout=60)
    # A notebook that has read keeps the file only briefly: a writer in another process gets it afterwards.
    monkeypatch.setattr(store, "LINGER_SECONDS", 0.05)
    assert len(vantix.get_trading_dates("2017-01-01", "2017-12-31")) > 200
    import time

    time.sleep(0.5)
    subprocess.run([sys.executable, "-c", "import duckdb, sys; c = duckdb.connect(sys.argv[1]); "
                    "c.execute(\"INSERT INTO calendar VALUES ('2019-01-02')\"); c.close()", str(target)], check=True)
    assert vantix.get_trading_dates("2019-01-01", "2019-01-31")[-1] == pd.Timestamp("2019-01-02")


def test_the_lingering_connection_is_closed_by_the_main_thread_at_exit(demo_store):
    # Left to its timer, the close could run while the interpreter shuts down, which ends the timer's thread
    # inside DuckDB's close and aborts the process.
    import subprocess
    import sys

    script = ("import atexit, sys, vantix\nfrom vantix import store\nvantix.init(sys.argv[1])\n"
              "vantix.get_trading_dates('2017-01-03', '2017-01-31')\n"
              "assert store._con is not None and store._closer is not None\n"
              "atexit._run_exitfuncs()\nprint(store._con is None, store._closer is None)\n")
    done = subprocess.run([sys.executable, "-c", script, str(demo_store)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "True"]
