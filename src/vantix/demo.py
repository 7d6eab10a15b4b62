"""A deterministic synthetic A-share market, written into a vantix store.

Prices come from a factor model: a market return whose calendar years alternate up and down, 30 industry
returns, ten style returns times each stock's style exposures, fat-tailed idiosyncratic noise and news jumps
(more of both for small caps, part of each jump an overreaction that fades), and a planted short-term reversal
(a transient AR(1) component of the log price whose pay-off swings date by date), so the demo factor
``-(close_t / close_{t-20} - 1)`` on back-adjusted closes has a positive but noisy rank IC with next-day
returns (about 0.03, positive on about 60% of dates). Returns beyond the price limit close exactly at the limit
the client derives (vantix.api), some at one price all day. Around that: listings and delistings inside the
range, suspensions (no bar), ST periods with tighter price limits, dividends and bonus shares (back-adjustment
factor), CITICS and Shenwan industry histories with reclassifications (one starting on a non-trading day) and
the three Shenwan editions, and the index "000300.XSHG" with its members and price series.

Everything is vectorised over (stocks x dates) in chunks of stocks; the same seed gives the same store.
"""

from __future__ import annotations

import os
import tempfile
from pathlib import Path

import duckdb
import numpy as np
import pandas as pd
from scipy.signal import lfilter

from vantix import store
from vantix.api import LISTING_DAYS_WITHOUT_LIMIT
from vantix.calendar import trading_calendar
from vantix.store import STYLE_FACTORS

INDEX_ID = "000300.XSHG"
# Documented demo factor: 20-day reversal on back-adjusted closes.
DEMO_FACTOR_WINDOW = 20
# The planted reversal: size of the transient part of the log price, and the spread of its date-by-date swing
# (chosen for a daily rank IC of about 0.03, positive on about 60% of dates, at 300 as at 4000 stocks).
REVERSAL_SIZE = 0.013
REVERSAL_SWING = 0.45
PRICE_FLOOR = 1.0  # yuan, unadjusted
JUMP_OVERREACTION = 0.7  # share of a news jump that fades again
# Raised whenever the same arguments build a different market, so that stores kept for benchmarks are rebuilt.
MARKET_VERSION = 2

CITICS_NAMES = (
    "石油石化", "煤炭", "有色金属", "电力及公用事业", "钢铁", "基础化工", "建筑", "建材", "轻工制造", "机械",
    "电力设备及新能源", "国防军工", "汽车", "商贸零售", "消费者服务", "家电", "纺织服装", "医药", "食品饮料",
    "农林牧渔", "银行", "非银行金融", "房地产", "交通运输", "电子", "通信", "计算机", "传媒", "综合", "综合金融",
)
SWS_NAMES = {
    1: (
        "农林牧渔", "采掘", "化工", "黑色金属", "有色金属", "建筑建材", "机械设备", "电子元器件", "交运设备",
        "信息设备", "家用电器", "食品饮料", "纺织服装", "轻工制造", "医药生物", "公用事业", "交通运输", "房地产",
        "金融服务", "商业贸易", "餐饮旅游", "信息服务", "综合",
    ),
    2: (
        "农林牧渔", "采掘", "化工", "钢铁", "有色金属", "电子", "家用电器", "食品饮料", "纺织服装", "轻工制造",
        "医药生物", "公用事业", "交通运输", "房地产", "商业贸易", "休闲服务", "综合", "建筑材料", "建筑装饰",
        "电气设备", "国防军工", "计算机", "传媒", "通信", "银行", "非银金融", "汽车", "机械设备",
    ),
    3: (
        "农林牧渔", "基础化工", "钢铁", "有色金属", "电子", "汽车", "家用电器", "食品饮料", "纺织服饰", "轻工制造",
        "医药生物", "公用事业", "交通运输", "房地产", "商贸零售", "社会服务", "银行", "非银金融", "综合",
        "建筑材料", "建筑装饰", "电力设备", "机械设备", "国防军工", "计算机", "传媒", "通信", "煤炭", "石油石化",
        "环保", "美容护理",
    ),
}
# Each CITICS industry's counterpart in each Shenwan edition (by position in the tuples above).
_CITICS_TO_SWS = {
    1: (1, 1, 4, 15, 3, 2, 5, 5, 13, 6, 6, 8, 8, 19, 20, 10, 12, 14, 11, 0, 18, 18, 17, 16, 7, 9, 21, 21, 22, 18),
    2: (1, 1, 4, 11, 3, 2, 18, 17, 9, 27, 19, 20, 26, 14, 15, 6, 8, 10, 7, 0, 24, 25, 13, 12, 5, 23, 21, 22, 16, 25),
    3: (28, 27, 3, 11, 2, 1, 20, 19, 9, 22, 21, 23, 5, 14, 15, 6, 8, 10, 7, 0, 16, 17, 13, 12, 4, 26, 24, 25, 18, 17),
}
# Shenwan editions: 1 for records starting up to 2014-01-01, 2 up to 2021-07-31, 3 after.
_SWS_EDITION_ENDS = (pd.Timestamp("2014-01-01"), pd.Timestamp("2021-07-31"))

_CHUNK = 256  # stocks generated together; fixed so the output does not depend on memory

_NAME_HEAD = "华中东新金鑫天海长恒宏盛永瑞博嘉科力通信安泰明德兴远"
_NAME_TAIL = "科技股份电子医药能源材料传媒食品控股实业电气环境智能制造"


def default_size() -> dict:
    """The size `vantix demo` builds without options: a few hundred stocks over five years."""
    return {"n_stocks": 300, "start": "2015-01-01", "end": "2019-12-31"}


def build_demo_store(path, n_stocks: int = 300, start="2015-01-01", end="2019-12-31", seed: int = 0, progress=None) -> Path:
    """生成确定性的模拟 A 股行情库。

    Parameters
    ----------
    path : str or os.PathLike
        目标 DuckDB 文件；已存在时被整体替换（先写临时文件再改名，失败时原文件不变）。
    n_stocks : int, default 300
        股票数量（另有指数 000300.XSHG）。
    start, end : date-like
        交易日历起止日期。
    seed : int, default 0
        随机种子；相同参数生成相同的行情库。
    progress : bool, optional
        是否显示进度条；None 时规模较大（股票数 x 交易日 > 2e6）才显示。

    Returns
    -------
    pathlib.Path
        行情库文件路径。

    Examples
    --------
    >>> from vantix.demo import build_demo_store
    >>> build_demo_store('/tmp/market.duckdb', n_stocks=60, start='2017-01-01', end='2018-12-31')  # doctest: +SKIP
    """
    if isinstance(n_stocks, bool) or not isinstance(n_stocks, (int, np.integer)) or n_stocks < 10:
        raise ValueError(f"n_stocks: expected an int of at least 10, got {n_stocks!r}")
    cal = trading_calendar(start, end)
    if len(cal) < 60:
        raise ValueError(f"the range {start} to {end} holds {len(cal)} trading dates; the demo market needs at least 60")
    path = Path(path).expanduser().resolve()
    path.parent.mkdir(parents=True, exist_ok=True)
    if progress is None:
        progress = n_stocks * len(cal) > 2_000_000
    fd, tmp_name = tempfile.mkstemp(prefix=path.name + ".", suffix=".tmp", dir=path.parent)
    os.close(fd)
    os.unlink(tmp_name)  # DuckDB wants to create the file itself
    scratch = tmp_name + ".gen"  # generated in stock chunks, then written out in the order readers want
    try:
        con = duckdb.connect(scratch)
        try:
            store.create_schema(con)
            _Generator(con, cal, int(n_stocks), int(seed), bool(progress)).run()
            store.write_laid_out(con, Path(tmp_name))
        finally:
            con.close()
        if store.store_path() == path:
            store.close()
        os.replace(tmp_name, path)
        store.changed()
    finally:
        for leftover in (tmp_name, tmp_name + ".wal", scratch, scratch + ".wal"):
            if os.path.exists(leftover):
                os.unlink(leftover)
    return path


def _ar1(rng: np.random.Generator, shape: tuple[int, int], phi: float) -> np.ndarray:
    """Stationary unit-variance AR(1) paths along the last axis (one lfilter call, no loop over dates)."""
    e = rng.standard_normal(shape)
    e[..., 1:] *= np.sqrt(1.0 - phi * phi)
    return lfilter([1.0], [1.0, -phi], e, axis=-1)


def _previous_bar_index(has_bar: np.ndarray) -> np.ndarray:
    """Per cell (stocks x dates) the date index of the stock's latest bar before that date (-1 if none)."""
    latest = np.maximum.accumulate(np.where(has_bar, np.arange(has_bar.shape[1])[None, :], -1), axis=1)
    return np.concatenate([np.full((has_bar.shape[0], 1), -1), latest[:, :-1]], axis=1)


def _at(x: np.ndarray, index: np.ndarray) -> np.ndarray:
    """x at each row's date ``index`` (NaN where the index is -1)."""
    out = np.take_along_axis(x, np.maximum(index, 0), axis=1).astype(float)
    out[index < 0] = np.nan
    return out


def _limit_closes(close, adj, has_bar, before_bar, rate, free, hit_up, hit_down):
    """(closes, limit-up prices, limit-down prices) with every close inside its limits and the days that hit one
    closing exactly at it. The limits are the client's own derivation (vantix.api: the previous bar's close,
    ex-rights, times 1 +/- rate %, half up on whole cents); NaN where there is none. A close moved to its limit
    moves the next day's limits, so the closes are settled in passes, each final one more day along a run of
    limit days (a pass per day of the longest run, not per date)."""
    prev_adj = _at(adj, before_bar)
    ratio = np.where(prev_adj == adj, 1.0, prev_adj / adj)
    for _ in range(close.shape[1] + 1):
        # DuckDB's round is half away from zero; prices are positive.
        ref = np.floor(np.round(_at(close, before_bar) * ratio * 100, 6) + 0.5)
        limited = has_bar & ~free & np.isfinite(ref)
        cents = np.where(limited, ref, 0).astype(np.int64)
        up = np.where(limited, (cents * (100 + rate) + 50) // 100 / 100, np.nan)
        down = np.where(limited, (cents * (100 - rate) + 50) // 100 / 100, np.nan)
        settled = np.where(hit_up, up, np.where(hit_down, down, np.clip(close, down, up)))
        settled = np.where(limited, settled, close)
        if np.array_equal(settled, close):
            break
        close = settled
    return close, up, down


def _spells(rng, n_rows: int, n_cols: int, rate: float, mean_len: float, allowed: np.ndarray) -> np.ndarray:
    """Boolean (rows x cols) mask of random spells: Poisson(rate) starts per row, geometric lengths."""
    counts = rng.poisson(rate, n_rows)
    rows = np.repeat(np.arange(n_rows), counts)
    starts = rng.integers(0, n_cols, rows.size)
    stops = np.minimum(starts + rng.geometric(1.0 / mean_len, rows.size), n_cols)
    marks = np.zeros((n_rows, n_cols + 1), dtype=np.int32)
    np.add.at(marks, (rows, starts), 1)
    np.add.at(marks, (rows, stops), -1)
    return (np.cumsum(marks[:, :-1], axis=1) > 0) & allowed


class _Generator:
    def __init__(self, con, cal: pd.DatetimeIndex, n: int, seed: int, progress: bool) -> None:
        self.con, self.cal, self.n, self.seed, self.progress = con, cal, n, seed, progress
        self.T = len(cal)
        self.rng = np.random.default_rng([seed, 0])

    # ------------------------------------------------------------ market-wide draws
    def run(self) -> None:
        rng, T, n = self.rng, self.T, self.n
        _insert(self.con, "calendar", pd.DataFrame({"date": self.cal}))
        self._instruments()
        self.market = self._market()
        self.industry_ret = rng.normal(0.0, 0.008, (T, len(CITICS_NAMES)))
        self.style_ret = rng.normal(0.0, 0.003, (T, len(STYLE_FACTORS)))
        self.style_ret[:, STYLE_FACTORS.index("size")] -= 0.00015  # small caps drift ahead, as in the A-share market
        # How strongly the planted reversal pays on each date: its mean plus a date-by-date swing (some dates
        # pay momentum instead), so the demo factor's IC varies by date as a real factor's does.
        self.reversal_swing = REVERSAL_SWING * rng.standard_normal(T)
        self._industries()
        self.st_rows = self._st_periods()
        self.ret = np.zeros((n, T), dtype=np.float32)
        self.cap = np.full((n, T), np.nan, dtype=np.float32)
        self.has_bar = np.zeros((n, T), dtype=bool)
        chunks = range(0, n, _CHUNK)
        if self.progress:
            from tqdm import tqdm

            chunks = tqdm(chunks, desc="vantix demo", unit="chunk", total=len(chunks))
        for k, lo in enumerate(chunks):
            self._stocks(k, lo, min(lo + _CHUNK, n))
        self._index()

    def _market(self) -> np.ndarray:
        """Daily market returns: calendar years alternately up and down (drawn yearly returns), volatility that
        clusters and rises in falling years, fat tails."""
        rng, cal = self.rng, self.cal
        years, year_of = np.unique(cal.year, return_inverse=True)
        up = np.arange(len(years)) % 2 == 0
        target = np.where(up, rng.uniform(0.12, 0.40, len(years)), rng.uniform(-0.22, -0.05, len(years)))
        vol = 0.012 * np.where(up, 1.0, 1.25)[year_of] * np.exp(0.3 * _ar1(rng, (self.T,), 0.98) - 0.045)
        shocks = vol * rng.standard_t(5, self.T) / np.sqrt(5.0 / 3.0)
        days = np.bincount(year_of)
        # Each year's shocks sum to zero and its drift gives back the volatility drag, so that the year
        # compounds to about the drawn return whatever the draws (a part of a year to its share of it).
        shocks -= (np.bincount(year_of, shocks) / days)[year_of]
        whole = np.array([len(trading_calendar(f"{y}-01-01", f"{y}-12-31")) for y in years])
        return np.log1p(target)[year_of] / whole[year_of] + 0.5 * vol**2 + shocks

    def _instruments(self) -> None:
        rng, n, cal = self.rng, self.n, self.cal
        pools = [(600000, 604000, "XSHG"), (688000, 689000, "XSHG"), (1, 3000, "XSHE"), (300000, 302000, "XSHE")]
        sizes = np.array([b - a for a, b, _ in pools])
        flat = np.sort(rng.choice(sizes.sum(), n, replace=False))
        which = np.searchsorted(np.cumsum(sizes), flat, side="right")
        offsets = flat - np.concatenate([[0], np.cumsum(sizes)[:-1]])[which]
        codes = np.array([pools[w][0] for w in which]) + offsets
        exch = np.array([pools[w][2] for w in which])
        self.ids = np.array([f"{c:06d}.{e}" for c, e in zip(codes, exch)])
        names = (
            np.array(list(_NAME_HEAD))[rng.integers(0, len(_NAME_HEAD), n)].astype(object)
            + np.array(list(_NAME_HEAD))[rng.integers(0, len(_NAME_HEAD), n)].astype(object)
            + np.array([_NAME_TAIL[i : i + 2] for i in range(0, len(_NAME_TAIL), 2)])[rng.integers(0, len(_NAME_TAIL) // 2, n)]
        )
        # About 80% listed before the range, the rest list inside it (IPO on a trading date).
        T = self.T
        new = rng.random(n) < 0.2
        new[: max(1, n // 50)] = True  # a few sure listings even in a tiny market
        list_idx = np.where(new, rng.integers(1, max(2, T - 20), n), 0)
        before = cal[0] - pd.to_timedelta(rng.integers(30, 6000, n), unit="D")
        before = before + pd.to_timedelta(np.where(before.day_of_week >= 5, 7 - before.day_of_week, 0), unit="D")
        listed = np.where(new, cal[np.minimum(list_idx, T - 1)].values, before.values)
        # About 3% delist inside the range, at least a year after listing when possible.
        gone = (rng.random(n) < 0.03) & (list_idx < T - 130)
        gone[n // 2] = list_idx[n // 2] < T - 130  # at least one delisting
        delist_idx = np.where(gone, rng.integers(np.minimum(list_idx + 120, T - 2), T - 1), T)
        self.list_idx, self.delist_idx = list_idx, delist_idx
        self.active = (np.arange(T)[None, :] >= list_idx[:, None]) & (np.arange(T)[None, :] < delist_idx[:, None])
        de_listed = pd.Series(pd.NaT, index=range(n), dtype="datetime64[ns]")
        de_listed[gone] = cal[delist_idx[gone]].values
        stocks = pd.DataFrame(
            {
                "order_book_id": self.ids,
                "symbol": names.astype(str),
                "type": "CS",
                "listed_date": pd.to_datetime(listed),
                "de_listed_date": de_listed.to_numpy(),
                "exchange": exch,
            }
        )
        index = pd.DataFrame(
            {"order_book_id": [INDEX_ID], "symbol": ["沪深300"], "type": ["INDX"],
             "listed_date": [pd.Timestamp("2005-04-08")], "de_listed_date": [pd.NaT], "exchange": ["XSHG"]}
        )
        _insert(self.con, "instruments", pd.concat([stocks, index], ignore_index=True))

    def _industries(self) -> None:
        rng, n, T, cal = self.rng, self.n, self.T, self.cal
        weights = rng.dirichlet(np.full(len(CITICS_NAMES), 3.0))
        first = rng.choice(len(CITICS_NAMES), n, p=weights)
        # Reclassifications: ~3% of stocks move to another industry on a trading date; one more moves on a
        # non-trading day (a Saturday), which takes effect on the next trading date.
        eligible = self.list_idx < T - 40
        picked = (rng.random(n) < 0.03) & eligible
        picked[np.flatnonzero(eligible)[:1]] = True  # at least one, even in a tiny market
        movers = np.flatnonzero(picked)
        change_idx = rng.integers(np.minimum(self.list_idx[movers] + 20, T - 2), T - 1)
        change_date = cal[change_idx]
        odd = np.flatnonzero((self.list_idx < T // 3) & (self.delist_idx > T // 2 + 10))
        odd = odd[~np.isin(odd, movers)][:1]
        saturday = cal[T // 2] + pd.Timedelta(days=(5 - cal[T // 2].weekday()) % 7 or 7)
        movers = np.concatenate([movers, odd])
        change_idx = np.concatenate([change_idx, cal.searchsorted([saturday] * len(odd))])
        change_date = change_date.append(pd.DatetimeIndex([saturday] * len(odd)))
        second = (first[movers] + rng.integers(1, len(CITICS_NAMES), len(movers))) % len(CITICS_NAMES)
        self.sector = np.repeat(first[:, None], T, axis=1)
        self.sector[movers] = np.where(np.arange(T)[None, :] >= change_idx[:, None], second[:, None], first[movers, None])

        start0 = cal.values[np.minimum(self.list_idx, T - 1)]
        citics = pd.DataFrame(
            {
                "code": np.concatenate([first, second]),
                "order_book_id": np.concatenate([self.ids, self.ids[movers]]),
                "start_date": np.concatenate([start0, change_date.values]),
            }
        )
        citics["first_industry_name"] = np.array(CITICS_NAMES)[citics["code"].to_numpy()]
        citics = citics.sort_values(["order_book_id", "start_date"], kind="stable")[
            ["first_industry_name", "order_book_id", "start_date"]]
        _insert(self.con, "industry_citics", citics)

        # Shenwan: each edition keeps its own history. An edition starts a fresh record for every stock on its
        # first trading date; the previous edition is still maintained for stocks that list afterwards, and
        # consumers keep only the records of the edition in force at their start date.
        parts = []
        for version in (1, 2, 3):
            begin = cal[0] if version == 1 else cal[cal.searchsorted(_SWS_EDITION_ENDS[version - 2], "right")] \
                if cal[-1] > _SWS_EDITION_ENDS[version - 2] else None
            if begin is None:
                continue
            mapping = np.array(_CITICS_TO_SWS[version])
            name = np.array(SWS_NAMES[version])
            rec = citics.copy()
            rec["start_date"] = pd.to_datetime(rec["start_date"])
            rec["index_name"] = name[mapping[_codes(rec["first_industry_name"])]]
            rec["start_date"] = rec["start_date"].where(rec["start_date"] > begin, begin)
            rec = rec.drop_duplicates(["order_book_id", "start_date"], keep="last")
            rec["version"] = version
            parts.append(rec)
        sws = pd.concat(parts, ignore_index=True)
        delisted = pd.Series(
            np.where(self.delist_idx < T, cal.values[np.minimum(self.delist_idx, T - 1)], np.datetime64("2262-01-01")),
            index=self.ids,
        )
        sws = sws[sws["start_date"].to_numpy() < delisted.reindex(sws["order_book_id"]).to_numpy()]
        sws = sws.sort_values(["order_book_id", "start_date", "version"], kind="stable")[
            ["index_name", "order_book_id", "start_date", "version"]]
        _insert(self.con, "industry_sws", sws)

    def _st_periods(self) -> np.ndarray:
        rng, n, T, cal = self.rng, self.n, self.T, self.cal
        st = np.zeros((n, T), dtype=bool)
        who = np.flatnonzero((rng.random(n) < 0.05) & (self.delist_idx - self.list_idx > 90))
        if who.size == 0:
            who = np.flatnonzero(self.delist_idx - self.list_idx > 90)[:1]
        lo = rng.integers(self.list_idx[who], self.delist_idx[who] - 60)
        hi = np.minimum(lo + rng.integers(60, 300, who.size), self.delist_idx[who])
        st[who] = (np.arange(T)[None, :] >= lo[:, None]) & (np.arange(T)[None, :] < hi[:, None])
        # An ST period still running at the end of the range (or at delisting) has no end date.
        open_end = hi >= np.minimum(self.delist_idx[who], T)
        periods = pd.DataFrame(
            {
                "order_book_id": self.ids[who],
                "start_date": cal[lo],
                "end_date": cal[np.minimum(hi, T) - 1].where(~open_end, pd.NaT),
            }
        )
        _insert(self.con, "st_periods", periods)
        return st

    # ------------------------------------------------------------ per-stock paths, one chunk at a time
    def _stocks(self, k: int, lo: int, hi: int) -> None:
        rng = np.random.default_rng([self.seed, 1, k])
        T, m = self.T, hi - lo
        active = self.active[lo:hi]
        ids = self.ids[lo:hi]

        # Style exposures: a persistent stock-specific level plus a slowly moving AR(1) part, ~N(0, 1).
        level = rng.standard_normal((m, len(STYLE_FACTORS), 1))
        expo = np.sqrt(0.7) * level + np.sqrt(0.3) * _ar1(rng, (m, len(STYLE_FACTORS), T), 0.995)
        i_size = STYLE_FACTORS.index("size")
        size = expo[:, i_size]
        expo[:, STYLE_FACTORS.index("non_linear_size")] = np.clip((size**3 - 3 * size) / np.sqrt(6), -4, 4)
        style_part = np.einsum("mkt,tk->mt", expo, self.style_ret)

        beta = 1.0 + 0.3 * expo[:, STYLE_FACTORS.index("beta")]
        sector = self.sector[lo:hi]
        industry_part = self.industry_ret[np.arange(T)[None, :], sector]
        # Small caps move more: idiosyncratic volatility falls with size; fat-tailed (Student t, 4 degrees of
        # freedom, unit variance), so some days reach the price limits.
        small = -level[:, i_size]
        idio_vol = np.clip(0.020 + 0.005 * small + 0.003 * rng.standard_normal((m, 1)), 0.010, 0.036)
        noise = rng.standard_t(4, (m, T)) / np.sqrt(2.0)
        # News days: jumps of 7-16%, more often for small caps, more often up than down. Part of each jump is
        # an overreaction that fades over the next days as the transient part does.
        jump = rng.random((m, T)) < np.clip(0.018 * np.exp(0.5 * small), 0.003, 0.06)
        jump_size = np.where(jump, np.where(rng.random((m, T)) < 0.55, 1.0, -1.0) * rng.uniform(0.07, 0.16, (m, T)), 0.0)
        overreaction = lfilter([1.0], [1.0, -0.8], JUMP_OVERREACTION * jump_size, axis=1)
        # Planted signal: a transient AR(1) part of the log price that reverts (phi 0.8), so past losers tend
        # to bounce; its day-to-day change enters the return, and on each date a common swing times its
        # previous level makes the bounce stronger, weaker or reversed.
        transient = REVERSAL_SIZE * _ar1(rng, (m, T), 0.8)
        ret = beta * self.market[None, :] + industry_part + style_part + idio_vol * noise
        transient += overreaction
        before = np.concatenate([transient[:, :1], transient[:, :-1]], axis=1)
        ret += (1.0 - JUMP_OVERREACTION) * jump_size + np.diff(transient, axis=1, prepend=transient[:, :1])
        ret += self.reversal_swing[None, :] * before
        # Give back half of each stock's own volatility drag: the median stock trails the index (as it does)
        # without sinking with its idiosyncratic variance.
        ret += 0.25 * np.var(ret - beta * self.market[None, :], axis=1, keepdims=True)

        # Suspensions (no bar; the price stands still): many short ones and a few of weeks to months.
        suspended = (_spells(rng, m, T, rate=T / 500.0, mean_len=2.5, allowed=active)
                     | _spells(rng, m, T, rate=T / 6000.0, mean_len=40.0, allowed=active))
        list_idx = self.list_idx[lo:hi]
        suspended[np.arange(m), list_idx] = False  # a listing trades on its first date
        has_bar = active & ~suspended
        ret[~has_bar] = 0.0
        ret[np.arange(m), list_idx] = 0.0

        # Price limits as the client derives them: 20% on STAR, 5% while ST, else 10%; none on a listing's
        # first days. A return beyond the limit closes at the limit.
        star = np.char.startswith(ids.astype(str), "688")[:, None]
        rate = np.where(star, 20, np.where(self.st_rows[lo:hi], 5, 10))
        days_listed = np.arange(T)[None, :] - list_idx[:, None]
        free = (list_idx[:, None] > 0) & (days_listed < LISTING_DAYS_WITHOUT_LIMIT)
        raw = ret
        hit_up = (raw >= rate / 100.0) & has_bar & ~free
        hit_down = (raw <= -rate / 100.0) & has_bar & ~free
        ret = np.where(free, raw, np.clip(raw, -rate / 100.0, rate / 100.0))

        # Dividends (about yearly) and rare bonus shares: the back-adjustment factor steps up on ex-dates.
        ex = (rng.random((m, T)) < 1.0 / 250) & has_bar
        step = np.where(rng.random((m, T)) < 0.05, rng.uniform(0.2, 1.0, (m, T)), rng.uniform(0.005, 0.04, (m, T)))
        factor0 = np.where(list_idx > 0, 1.0, np.round(rng.uniform(1.0, 3.0, m), 4))[:, None]
        adj = np.round(factor0 * np.exp(np.cumsum(np.where(ex, np.log1p(step), 0.0), axis=1)), 6)

        growth = np.cumsum(np.log1p(ret), axis=1)
        growth -= growth[np.arange(m), list_idx][:, None]
        first_price = np.exp(rng.normal(2.5, 0.6, (m, 1)))  # unadjusted, about 12 yuan
        post_close = first_price * adj[np.arange(m), list_idx][:, None] * np.exp(growth)  # total-return price path
        # Prices do not sink to the fen (a stock under a yuan is delisted): below PRICE_FLOOR the path is
        # mirrored, so a fall there is a rise; a limit-down day mirrored rises past the limit, closing at it.
        unadjusted = np.log(post_close / adj)
        mirrored = unadjusted < np.log(PRICE_FLOOR)
        hit_up, hit_down = np.where(mirrored, hit_down, hit_up), hit_down & ~mirrored
        close = np.round(np.exp(np.log(PRICE_FLOOR) + np.abs(unadjusted - np.log(PRICE_FLOOR))), 2)
        before_bar = _previous_bar_index(has_bar)
        close, up_price, down_price = _limit_closes(close, adj, has_bar, before_bar, rate, free, hit_up, hit_down)

        # The day's range. On a limit day the close is the limit; some of them (most of the larger moves) trade
        # at that one price all day.
        vol = idio_vol + 0.005
        prev = _at(close, before_bar) * _at(adj, before_bar) / adj
        prev = np.where(np.isfinite(prev), prev, close)
        one_price = (hit_up | hit_down) & ((rng.random((m, T)) < 0.2) | (np.abs(raw) > 1.4 * rate / 100.0))
        limited = np.isfinite(up_price)
        lo_price = np.where(limited, down_price, 0.01)
        hi_price = np.where(limited, up_price, np.inf)
        open_ = np.clip(np.round(prev * np.exp(rng.normal(0, 1, (m, T)) * vol * 0.3), 2), lo_price, hi_price)
        high = np.minimum(np.round(np.maximum(open_, close) * (1 + np.abs(rng.normal(0, 1, (m, T))) * vol * 0.5), 2),
                          hi_price)
        low = np.maximum(np.round(np.minimum(open_, close) * (1 - np.abs(rng.normal(0, 1, (m, T))) * vol * 0.5), 2),
                         lo_price)
        open_, high, low = (np.where(one_price, close, x) for x in (open_, high, low))
        high = np.where(hit_up, close, high)
        low = np.where(hit_down, close, low)
        cap0 = np.exp(22.5 + level[:, i_size, 0] + 0.3 * rng.standard_normal(m))  # float market cap, yuan
        shares = np.round(cap0 / first_price[:, 0] / 100) * 100
        turnover_rate = np.exp(-4.5 + 0.5 * expo[:, STYLE_FACTORS.index("liquidity")] + 0.3 * rng.standard_normal((m, T)))
        turnover_rate = np.where(one_price, 0.05, 1.0) * turnover_rate  # sealed at the limit: little trades
        volume = np.maximum(np.round(shares[:, None] * turnover_rate / 100) * 100, 100)
        total_turnover = np.round(volume * (open_ + high + low + close) / 4, 2)
        post_close = close * adj

        r, c = np.nonzero(has_bar)
        bars = pd.DataFrame(
            {
                "order_book_id": ids[r], "date": self.cal.values[c], "open": open_[r, c], "high": high[r, c],
                "low": low[r, c], "close": close[r, c], "volume": volume[r, c], "total_turnover": total_turnover[r, c],
                "adj_factor": adj[r, c],
            }
        )
        _insert(self.con, "bars", bars)
        r, c = np.nonzero(active)
        exposures = pd.DataFrame({"order_book_id": ids[r], "date": self.cal.values[c]})
        for j, name in enumerate(STYLE_FACTORS):
            exposures[name] = np.round(expo[r, j, c], 4)
        _insert(self.con, "style_exposure", exposures)

        self.ret[lo:hi] = np.nan_to_num(np.where(has_bar, post_close / _at(post_close, before_bar) - 1.0, 0.0))
        self.cap[lo:hi] = np.where(active, shares[:, None] * post_close / adj * adj[:, :1], np.nan)
        self.has_bar[lo:hi] = has_bar

    # ------------------------------------------------------------ the index
    def _index(self) -> None:
        T, cal = self.T, self.cal
        size = min(300, max(5, self.n // 3))
        # Rebalanced on the first trading date and after the second Friday of June and December.
        months = pd.Series(cal).dt.to_period("M")
        rebal = {0}
        for month in months.unique():
            if month.month not in (6, 12):
                continue
            fridays = cal[(months == month).to_numpy() & (cal.day_of_week == 4)]
            if len(fridays) >= 2:
                pos = cal.searchsorted(fridays[1], "right")
                if pos < T:
                    rebal.add(int(pos))
        rebal = np.array(sorted(rebal))
        seasoned = np.arange(T)[None, :] - self.list_idx[:, None] >= 60
        eligible = self.active & seasoned & ~self.st_rows
        member = np.zeros((self.n, T), dtype=bool)
        weight = np.zeros((self.n, T), dtype=np.float32)
        bounds = np.append(rebal, T)
        for a, b in zip(bounds[:-1], bounds[1:]):  # one step per rebalance (twice a year), not per date
            day = max(a - 1, 0)
            cap = np.where(eligible[:, day] | (a == 0) & self.active[:, a], self.cap[:, day if a else a], np.nan)
            chosen = np.argsort(np.nan_to_num(-cap, nan=np.inf), kind="stable")[: min(size, int(np.isfinite(cap).sum()))]
            member[chosen, a:b] = True
            weight[chosen, a:b] = cap[chosen, None]
        member &= self.active
        w = np.where(member & self.has_bar, weight, 0.0)
        index_ret = np.divide((w * self.ret).sum(axis=0), w.sum(axis=0), out=np.zeros(T), where=w.sum(axis=0) > 0)
        index_ret[0] = 0.0
        level = 3000.0 * np.cumprod(1.0 + index_ret)
        rng = np.random.default_rng([self.seed, 2])
        close = np.round(level, 2)
        open_ = np.round(np.concatenate([[close[0]], close[:-1]]) * np.exp(rng.normal(0, 0.002, T)), 2)
        high = np.round(np.maximum(open_, close) * (1 + np.abs(rng.normal(0, 0.004, T))), 2)
        low = np.round(np.minimum(open_, close) * (1 - np.abs(rng.normal(0, 0.004, T))), 2)
        volume = np.round(np.exp(rng.normal(23.0, 0.3, T)) / 100) * 100
        bars = pd.DataFrame(
            {"order_book_id": INDEX_ID, "date": cal, "open": open_, "high": high, "low": low, "close": close,
             "volume": volume, "total_turnover": np.round(volume * close / 300, 2), "adj_factor": 1.0}
        )
        _insert(self.con, "bars", bars)
        r, c = np.nonzero(member.T)
        components = pd.DataFrame({"index_id": INDEX_ID, "date": cal[r], "order_book_id": self.ids[c]})
        _insert(self.con, "index_components", components)


def _insert(con, table: str, frame: pd.DataFrame) -> None:
    """Append a frame to a store table, matching columns by name (timestamps become dates)."""
    con.register("_frame", frame)
    try:
        con.execute(f"INSERT INTO {table} BY NAME SELECT * FROM _frame")
    finally:
        con.unregister("_frame")


def _codes(names: pd.Series) -> np.ndarray:
    lookup = {name: i for i, name in enumerate(CITICS_NAMES)}
    return names.map(lookup).to_numpy()
