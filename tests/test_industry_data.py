"""Industry histories: record tables, editions, category codes, per-date industries, and their cache."""

import numpy as np
import pandas as pd
import pytest
import vantix
import vantix.client

from tessel.analysis import evalcore
from tessel.analysis.evalcore import _load_industry_data, get_all_industry_category, get_all_industry_data

T = pd.Timestamp
# Business days without the 2019 Labour Day holiday (2019-05-01 to 05-03).
CALENDAR = pd.bdate_range("2010-01-04", "2022-12-30").difference(pd.bdate_range("2019-05-01", "2019-05-03"))

CITICS = [
    ("银行", "000001.XSHE", T("2015-01-05")),
    ("非银行金融", "000001.XSHE", T("2019-06-03")),
    ("电子", "000002.XSHE", T("2016-03-01")),
    ("计算机", "000002.XSHE", T("2019-05-01")),  # a holiday: effective from 2019-05-06
    ("电子", "000003.XSHE", T("2020-02-01")),  # a Saturday, and the last start date of the table
]
SWS = [
    ("银行I", "000001.XSHE", T("2014-01-01"), 1),
    ("银行II", "000001.XSHE", T("2014-01-01"), 2),
    ("电子I", "000002.XSHE", T("2014-01-02"), 1),
    ("电子II", "000002.XSHE", T("2014-01-02"), 2),
    ("电子II", "000003.XSHE", T("2021-07-31"), 2),
    ("电子III", "000003.XSHE", T("2021-07-31"), 3),
    ("计算机II", "000004.XSHE", T("2021-08-02"), 2),
    ("计算机III", "000004.XSHE", T("2021-08-02"), 3),
]


class FakeClient:
    def __init__(self):
        self.queries = []

    def execute(self, name):
        self.queries.append(name)
        return TABLES[name]


TABLES = {"__internal__zx2019_industry": CITICS, "__internal__shenwan_industry": SWS}


@pytest.fixture
def client(monkeypatch):
    fake = FakeClient()
    monkeypatch.setattr(vantix.client, "get_client", lambda: fake)
    monkeypatch.setattr(vantix, "get_trading_dates", lambda a, b: CALENDAR[(CALENDAR >= a) & (CALENDAR <= b)])
    monkeypatch.setattr(vantix, "get_next_trading_date", lambda d, n: CALENDAR[CALENDAR > d][n - 1])
    for f in (get_all_industry_data, get_all_industry_category):
        f.cache_clear()
    yield fake
    for f in (get_all_industry_data, get_all_industry_category):
        f.cache_clear()


def test_record_tables_and_sws_editions(client):
    citics = get_all_industry_data("citics_2019")
    assert list(citics.columns) == ["first_industry_name", "order_book_id", "start_date"]
    assert citics["order_book_id"].is_monotonic_increasing
    sws = get_all_industry_data("sws")
    assert list(sws.columns) == ["index_name", "order_book_id", "start_date"]
    # Edition 1 up to and including 2014-01-01, 2 up to and including 2021-07-31, 3 after.
    assert sws["index_name"].tolist() == ["银行I", "电子II", "电子II", "计算机III"]
    assert client.queries == ["__internal__zx2019_industry", "__internal__shenwan_industry"]


def test_record_table_is_cached(client):
    first = get_all_industry_data("sws")
    assert get_all_industry_data("sws") is first
    get_all_industry_category("sws")
    assert client.queries == ["__internal__shenwan_industry"]


@pytest.mark.parametrize("source", ["SWS", "citics", "", None])
@pytest.mark.parametrize("func", [get_all_industry_data, get_all_industry_category])
def test_invalid_source(client, func, source):
    with pytest.raises(ValueError, match=r"^source: invalid source={}, expect one of \[sws, citics_2019\]$".format(source)):
        func(source)
    assert client.queries == []


def test_category_codes_by_change_date(client):
    cat = get_all_industry_category("citics_2019")
    # Codes number the sorted names: 电子 0, 计算机 1, 银行 2, 非银行金融 3 (pandas category order).
    names = sorted({r[0] for r in CITICS})
    code = {n: i for i, n in enumerate(names)}
    assert list(cat.index) == sorted({r[2] for r in CITICS})
    assert list(cat.columns) == ["000001.XSHE", "000002.XSHE", "000003.XSHE"]
    assert cat.dtypes.map(lambda d: d == np.int64).all()
    assert cat["000001.XSHE"].tolist() == [code["银行"]] * 3 + [code["非银行金融"]] * 2
    assert cat["000002.XSHE"].tolist() == [code["电子"]] * 2 + [code["计算机"]] * 3
    assert cat["000003.XSHE"].tolist() == [code["电子"]] * 5  # back-filled before its first record


def test_industry_by_date(client):
    dates = pd.DatetimeIndex(["2014-06-03", "2015-06-01", "2019-04-30", "2019-05-06", "2019-06-03", "2020-02-03", "2020-02-04"],
                             name="datetime")
    ids = pd.Index(["000002.XSHE", "000001.XSHE", "000003.XSHE", "999999.XSHE"], name="order_book_id")
    series = _load_industry_data(order_book_ids=ids, dates=dates, source="citics_2019")
    assert series.index.names == ["datetime", "order_book_id"]
    got = {(d.strftime("%m%d%y"), i[:6]): v for (d, i), v in series.items()}
    assert got == {
        # before the table's first start date: nothing; before an instrument's first record: back-filled;
        # the unknown instrument never appears
        ("060115", "000002"): "电子", ("060115", "000001"): "银行", ("060115", "000003"): "电子",
        ("043019", "000002"): "电子", ("043019", "000001"): "银行", ("043019", "000003"): "电子",
        # a reclassification starting on a holiday applies from the next trading date
        ("050619", "000002"): "计算机", ("050619", "000001"): "银行", ("050619", "000003"): "电子",
        ("060319", "000002"): "计算机", ("060319", "000001"): "非银行金融", ("060319", "000003"): "电子",
        # the table's last start date (a Saturday) takes effect on Monday
        ("020320", "000002"): "计算机", ("020320", "000001"): "非银行金融", ("020320", "000003"): "电子",
        # and every classification stays in force after the table's last start date
        ("020420", "000002"): "计算机", ("020420", "000001"): "非银行金融", ("020420", "000003"): "电子",
    }
    # dates first, instruments in the requested order
    assert [i for d, i in series.index[:3]] == ["000002.XSHE", "000001.XSHE", "000003.XSHE"]


def test_records_sharing_a_session_and_records_without_a_name(client, monkeypatch):
    # Two records of one instrument take effect on the same session (one starts on a holiday): the later one
    # counts. A record without a name classifies nothing: the previous classification stays.
    records = [
        ("银行", "000001.XSHE", T("2019-04-01")),
        ("电子", "000001.XSHE", T("2019-05-01")),  # holiday: effective 2019-05-06, like the next record
        ("计算机", "000001.XSHE", T("2019-05-06")),
        (None, "000001.XSHE", T("2019-06-03")),
        ("电子", "000002.XSHE", T("2019-04-01")),
    ]
    monkeypatch.setitem(TABLES, "__internal__zx2019_industry", records)
    dates = pd.DatetimeIndex(["2019-04-30", "2019-05-06", "2019-06-03", "2019-06-04"], name="datetime")
    series = _load_industry_data(order_book_ids=["000001.XSHE", "000002.XSHE"], dates=dates, source="citics_2019")
    assert series.xs("000001.XSHE", level="order_book_id").tolist() == ["银行", "计算机", "计算机", "计算机"]
    assert series.xs("000002.XSHE", level="order_book_id").tolist() == ["电子"] * 4


def test_industry_ic_by_source(client):
    from tessel.analysis import ICAnalysis

    dates = pd.bdate_range("2019-04-22", periods=12)
    ids = ["000001.XSHE", "000002.XSHE", "000003.XSHE", "999999.XSHE"]
    index = pd.MultiIndex.from_product([dates, ids], names=["datetime", "order_book_id"])
    rng = np.random.default_rng(0)
    stacked = pd.DataFrame({"factor": rng.standard_normal(len(index)), "P_1": rng.standard_normal(len(index))},
                           index=index)
    table = ICAnalysis(industry_classification="citics_2019")._calc_ic_industry_distribute(stacked)
    # 000002 moves from 电子 to 计算机 on 2019-05-06; the unclassified instrument forms no "Unknown" row.
    assert list(table.index) == ["电子", "计算机", "银行"]
    rows = evalcore._load_industry_data(order_book_ids=pd.Index(ids), dates=dates, source="citics_2019")
    for name in table.index:
        sample = stacked.loc[rows[rows == name].index]
        expected = sample["factor"].rank().corr(sample["P_1"].rank())
        assert table.loc[name, "P_1"] == pytest.approx(expected, rel=1e-12)
