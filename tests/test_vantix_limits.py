"""Price limits served by get_price: imported where the bars carry them, else derived by the board's rule."""

from __future__ import annotations

import duckdb
import numpy as np
import pandas as pd
import pytest

import vantix
from vantix.importer import import_files

DATES = pd.bdate_range("2020-08-17", "2020-08-28")  # 2020-08-24: ChiNext moves to 20%
LISTED = {"600000.XSHG": "2010-01-04", "600001.XSHG": "2010-01-04", "300001.XSHE": "2010-01-04",
          "688001.XSHG": "2019-07-22", "600002.XSHG": "2020-08-18", "600003.XSHG": "2010-01-04",
          "000300.XSHG": "2005-01-04"}


def _bars() -> pd.DataFrame:
    rows = []
    for oid in LISTED:
        for d in DATES:
            if d < pd.Timestamp(LISTED[oid]) or (oid == "600000.XSHG" and d == pd.Timestamp("2020-08-25")):
                continue  # not listed yet; a suspension
            close = 11.06 if oid == "600000.XSHG" and d == pd.Timestamp("2020-08-24") else 10.05
            factor = 2.0 if oid == "600003.XSHG" and d >= pd.Timestamp("2020-08-21") else 1.0
            rows.append((oid, d.strftime("%Y-%m-%d"), close, close, close, close, 100.0, 1000.0, factor))
    bars = pd.DataFrame(rows, columns=["order_book_id", "date", "open", "high", "low", "close", "volume",
                                       "total_turnover", "adj_factor"])
    bars["limit_up"] = np.where((bars.order_book_id == "688001.XSHG") & (bars.date == "2020-08-28"), 99.99, np.nan)
    return bars


@pytest.fixture(scope="module")
def limits_store(tmp_path_factory, demo_store):
    """A hand-built store of one board each; returns the limit_up / limit_down panels (dates x ids)."""
    d = tmp_path_factory.mktemp("limits")
    pd.DataFrame({"date": DATES.strftime("%Y-%m-%d")}).to_csv(d / "calendar.csv", index=False)
    pd.DataFrame({"order_book_id": list(LISTED), "type": ["INDX" if k.startswith("000300") else "CS" for k in LISTED],
                  "listed_date": list(LISTED.values())}).to_csv(d / "instruments.csv", index=False)
    _bars().to_csv(d / "bars.csv", index=False)
    pd.DataFrame({"order_book_id": ["600001.XSHG"], "start_date": ["2020-08-20"]}).to_csv(d / "st_periods.csv", index=False)
    path = tmp_path_factory.mktemp("store") / "limits.duckdb"
    import_files(d, path)
    vantix.init(path)
    try:
        df = vantix.get_price(list(LISTED), fields=["close", "limit_up", "limit_down"], adjust_type="none")
        post = vantix.get_price("600003.XSHG", fields="limit_up", adjust_type="post", expect_df=False)
        yield df.limit_up.unstack(0), df.limit_down.unstack(0), post
    finally:
        vantix.init(demo_store)


@pytest.mark.parametrize("oid, date, up, down", [
    ("600000.XSHG", "2020-08-18", 11.06, 9.05),   # 10% of 10.05, half up: 11.055 -> 11.06
    ("600000.XSHG", "2020-08-26", 12.17, 9.95),   # after a suspension: the last close (11.06) is the reference
    ("600001.XSHG", "2020-08-19", 11.06, 9.05),   # not yet ST
    ("600001.XSHG", "2020-08-20", 10.55, 9.55),   # ST: 5%, 10.5525 -> 10.55, 9.5475 -> 9.55
    ("300001.XSHE", "2020-08-21", 11.06, 9.05),   # ChiNext before the reform
    ("300001.XSHE", "2020-08-24", 12.06, 8.04),   # ChiNext from 2020-08-24: 20%
    ("688001.XSHG", "2020-08-18", 12.06, 8.04),   # STAR: 20%
    ("688001.XSHG", "2020-08-28", 99.99, 8.04),   # an imported limit comes first
    ("600003.XSHG", "2020-08-21", 5.53, 4.53),    # ex-rights (factor 1 -> 2): reference 5.025 -> 5.03
    ("600002.XSHG", "2020-08-24", np.nan, np.nan),  # fifth trading day of a listing: no limit
    ("600002.XSHG", "2020-08-25", 11.06, 9.05),
    ("600000.XSHG", "2020-08-17", np.nan, np.nan),  # no previous close in the store
    ("000300.XSHG", "2020-08-18", np.nan, np.nan),  # indexes have no limit
])
def test_limits_follow_the_board_rule(limits_store, oid, date, up, down):
    ups, downs, _ = limits_store
    np.testing.assert_equal([ups.at[pd.Timestamp(date), oid], downs.at[pd.Timestamp(date), oid]], [up, down])


def test_limits_are_adjusted_like_prices(limits_store):
    _, _, post = limits_store
    assert post["2020-08-21"] == 11.06  # 5.53 x factor 2


def test_store_without_limit_columns_derives_them_and_takes_an_import_of_them(tmp_path, demo_store):
    d = tmp_path / "files"
    d.mkdir()
    pd.DataFrame({"date": DATES.strftime("%Y-%m-%d")}).to_csv(d / "calendar.csv", index=False)
    pd.DataFrame({"order_book_id": ["600000.XSHG"], "type": ["CS"], "listed_date": ["2010-01-04"]}).to_csv(
        d / "instruments.csv", index=False)
    bars = _bars()
    bars = bars[bars.order_book_id == "600000.XSHG"]
    bars.drop(columns="limit_up").to_csv(d / "bars.csv", index=False)
    path = tmp_path / "old.duckdb"
    import_files(d, path)
    with duckdb.connect(str(path)) as con:  # a store made before bars could carry limits
        con.execute("ALTER TABLE bars DROP COLUMN limit_up")
        con.execute("ALTER TABLE bars DROP COLUMN limit_down")
    vantix.init(path)
    try:
        assert vantix.get_price("600000.XSHG", fields="limit_up", expect_df=False)["2020-08-18"] == 11.06
        late = pd.DataFrame([("600000.XSHG", "2020-08-31", 11, 11, 11, 11, 1.0, 1.0, 11.0, 9.0)],
                            columns=[*bars.columns[:8], "limit_up", "limit_down"])
        (d / "cal2").mkdir()
        pd.DataFrame({"date": ["2020-08-31"]}).to_csv(d / "cal2" / "calendar.csv", index=False)
        late.to_csv(d / "cal2" / "bars.csv", index=False)
        import_files(d / "cal2", path)
        got = vantix.get_price("600000.XSHG", fields=["limit_up", "limit_down"], adjust_type="none", expect_df=False)
        assert got.loc["2020-08-31"].tolist() == [11.0, 9.0] and got.loc["2020-08-18"].tolist() == [11.06, 9.05]
    finally:
        vantix.init(demo_store)
