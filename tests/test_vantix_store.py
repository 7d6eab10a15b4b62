"""Where the client finds its store, what it says when there is none, and the demo generator's promises."""

from __future__ import annotations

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
