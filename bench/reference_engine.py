"""The full factor test written as plain pandas/scipy, the way an analyst would write it without tessel.

Steps: MAD winsorizing, per-date z-score, per-date least-squares neutralization against industry dummies and
every style exposure, rank IC with IC decay and pooled industry IC, quantile groups over staggered
rebalancing schedules with turnover and benchmark excess returns, and the factor-weighted long-short return.
It imports nothing from tessel (market data comes from vantix), so it can serve as the peer of the whole
engine in bench/engine_full.py. Loops over dates appear only where pandas has no whole-table form (the
per-date regression and the per-date correlation calls).
"""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
from scipy import stats

MAD_SCALE = 1.4826  # MAD to a normal standard deviation, so 3 scaled MADs are about 3 sigma


# ---------------------------------------------------------------- preprocessing


def winsorize_mad(factor: pd.DataFrame) -> pd.DataFrame:
    finite = factor.where(np.isfinite(factor))
    median = finite.median(axis=1)
    mad = finite.sub(median, axis=0).abs().median(axis=1)
    # NaN bounds (a date without finite values) leave the row unclipped.
    return factor.clip(median - 3 * MAD_SCALE * mad, median + 3 * MAD_SCALE * mad, axis=0)


def normalize(factor: pd.DataFrame) -> pd.DataFrame:
    z = factor.sub(factor.mean(axis=1), axis=0).div(factor.std(axis=1), axis=0)
    return z.where(~np.isinf(z), 0)


def industry_records(source: str = "citics_2019") -> pd.DataFrame:
    import vantix.client

    query, name = {"citics_2019": ("__internal__zx2019_industry", "first_industry_name"),
                   "sws": ("__internal__shenwan_industry", "index_name")}[source]
    rows = vantix.client.get_client().execute(query)
    columns = [name, "order_book_id", "start_date"] + (["version"] if source == "sws" else [])
    df = pd.DataFrame(rows, columns=columns)
    df["start_date"] = pd.to_datetime(df["start_date"])
    if source == "sws":
        edition = 1 + (df["start_date"] > pd.Timestamp("2014-01-01")).astype(int) \
            + (df["start_date"] > pd.Timestamp("2021-07-31")).astype(int)
        df = df[df["version"] == edition]
    return df.sort_values(["order_book_id", "start_date"])[[name, "order_book_id", "start_date"]]


def industry_codes(index, ids, source="citics_2019") -> pd.DataFrame:
    """(dates x instruments) integer industry codes in force on each date; -1 where unknown."""
    df = industry_records(source)
    name = df.columns[0]
    df[name] = df[name].astype("category").cat.codes
    cat = df.pivot(index="start_date", columns="order_book_id", values=name).ffill().bfill()
    cat = cat.reindex(columns=ids, fill_value=-1).reindex(index, method="ffill")
    return cat.fillna(-1).astype(int)


def neutralize(factor: pd.DataFrame, source="citics_2019") -> pd.DataFrame:
    import vantix

    index, ids = factor.index, list(factor.columns)
    style = vantix.get_style_factor_exposure(order_book_ids=ids, start_date=index[0], end_date=index[-1])
    style = style.unstack("order_book_id")
    styles = [style[name].reindex(index=index, columns=ids).to_numpy() for name in style.columns.levels[0]]
    codes = industry_codes(index, ids, source).to_numpy()
    n_ind = codes.max() + 1
    y_all = factor.to_numpy()
    out = np.full(y_all.shape, np.nan)
    for t in range(len(index)):
        y = y_all[t]
        x = np.column_stack([np.ones(len(ids))] + [s[t] for s in styles]
                            + [(codes[t] == j).astype(float) for j in range(n_ind)])
        ok = np.isfinite(y) & np.isfinite(x).all(axis=1)
        if not ok.any():
            continue
        beta = np.linalg.lstsq(x[ok], y[ok], rcond=None)[0]
        out[t, ok] = y[ok] - x[ok] @ beta
    return pd.DataFrame(out, index=index, columns=factor.columns)


# ---------------------------------------------------------------- IC


def forward_returns(returns: pd.DataFrame, dates, periods) -> dict:
    present = returns.notna()
    value = returns.fillna(0).add(1).cumprod().ffill().where(present)
    return {f"P_{p}": (value.shift(-p) / value).reindex(dates) - 1 for p in periods}


def rank_ic(factor: pd.DataFrame, fwd: pd.DataFrame) -> tuple[pd.Series, pd.Series]:
    """Per-date Spearman correlation over the instruments where both are present, with its two-sided p-value:
    the Pearson correlation of the per-date average ranks, as a pandas user writes it for a whole panel."""
    both = factor.notna() & fwd.notna()
    fr = factor.where(both).rank(axis=1)
    rr = fwd.where(both).rank(axis=1)
    ic = fr.corrwith(rr, axis=1)
    n = both.sum(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        t = ic * np.sqrt((n - 2) / ((1 - ic) * (1 + ic)))
    p = pd.Series(2 * stats.t.sf(np.abs(t), n - 2), index=ic.index).where(ic.abs() < 1, 0.0).where(ic.notna())
    return ic, p


def _pooled_ic(group: pd.DataFrame, fields) -> pd.Series:
    out = {}
    for field in fields:
        ok = group["factor"].notna() & group[field].notna()
        out[field] = stats.spearmanr(group["factor"][ok], group[field][ok])[0] if ok.sum() > 1 else 0.0
    return pd.Series(out)


def ic_analysis(factor, returns, periods, ascending=False, max_decay=10, source="citics_2019"):
    import vantix

    dates = factor.index.intersection(returns.index)
    table = forward_returns(returns, dates, periods)
    aligned = factor.reindex(dates, columns=returns.columns)
    if ascending:
        aligned = -aligned
    fields = list(table)
    ic, pv = pd.DataFrame(index=dates, columns=fields, dtype=float), pd.DataFrame(index=dates, columns=fields,
                                                                                 dtype=float)
    for field, fwd in table.items():
        ic[field], pv[field] = rank_ic(aligned, fwd)

    # Decay: the factor of date t against the forward returns of the date d rows later, over the instruments
    # that have the factor and every period's return.
    decay = [ic.assign(decay=0).set_index("decay", append=True)]
    for d in range(1, max_decay):
        lagged = {k: v.shift(-d) for k, v in table.items()}
        complete = aligned.notna()
        for v in lagged.values():
            complete &= v.notna()
        f = aligned.where(complete)
        lag = pd.DataFrame({k: rank_ic(f, v.where(complete))[0] for k, v in lagged.items()})
        lag = lag[complete.any(axis=1)].fillna(0.0)  # fewer than two instruments: 0
        decay.append(lag.assign(decay=d).set_index("decay", append=True))
    ic_decay = pd.concat(decay).sort_index()

    # Industry distribution: all dates of an industry pooled into one sample.
    records = industry_records(source)
    names = records.pivot(index="start_date", columns="order_book_id", values=records.columns[0])
    names = names.reindex(vantix.get_trading_dates(names.index[0], names.index[-1])).ffill().bfill()
    names = names.reindex(index=dates, columns=returns.columns).stack()
    stacked = pd.DataFrame({"factor": aligned.stack(), **{k: v.stack() for k, v in table.items()}})
    by_industry = stacked.groupby(names.reindex(stacked.index)).apply(_pooled_ic, fields)
    return ic, pv, ic_decay, by_industry


# ---------------------------------------------------------------- quantile groups


def _groups_of_row(ranks, q):
    """Group numbers 1..q of one date's ranks (linear-interpolation quantile edges), NaN where unranked."""
    out = np.full(ranks.size, np.nan)
    ok = ~np.isnan(ranks)
    x = ranks[ok]
    if x.size == 0:
        return out
    idx = np.linspace(0, 1, q + 1) * (x.size - 1)
    frac, pos = idx % 1, idx.astype(int)
    xs = np.sort(x)
    bins = xs[pos] + (np.roll(xs, -1)[pos] - xs[pos]) * frac
    bins[0] -= 1
    out[ok] = np.digitize(x, bins, True)
    return out


def benchmark_returns(benchmark, index) -> pd.Series:
    import vantix

    price = vantix.get_price(benchmark, start_date=index[0].date(), end_date=index[-1].date(), frequency="1d",
                             fields=["close"], expect_df=True)["close"]
    price.index = price.index.droplevel("order_book_id")
    return price.reindex(index).ffill().pct_change().fillna(0).rename(benchmark)


def quantile_analysis(factor_data, returns, periods, ascending=False, quantile=5, benchmark=None):
    """Equal-weight quantile groups, rebalanced on p staggered schedules per period p (schedule i on rows i,
    i+p, ... with the previous row's factor) and averaged; turnover = share of a group's members that were not
    in it on the group's previous date; cumulative, long-short, annualised and benchmark-excess returns."""
    factor = factor_data.shift(1)
    tags = np.array([f"q{i}" for i in range(1, quantile + 1)])
    cum = returns.add(1).cumprod().reindex(factor.index, columns=factor.columns)
    ranked = factor.rank(method="first", ascending=ascending, axis=1)
    groups = np.apply_along_axis(_groups_of_row, 1, ranked.to_numpy(), quantile)
    cum_value = cum.to_numpy()
    div_value = cum.shift(1, fill_value=1).to_numpy()
    dates = factor.index
    n_dates = len(dates)

    def schedule(values, i, p):
        # Row t >= i holds the values of the schedule's latest rebalance row; rows before i hold NaN.
        block = np.repeat(values[i::p], p, axis=0)
        block = np.roll(np.resize(block, values.shape), i, axis=0)
        block[:i] = np.nan
        return block

    returns_by_period, turnover_by_period = {}, {}
    for p in periods:
        daily = np.full((p, n_dates, quantile), np.nan)
        turnover = np.full((p, n_dates, quantile), np.nan)
        for i in range(1, p + 1):
            g = schedule(groups, i, p)
            gross = cum_value / schedule(div_value, i, p)
            started = ~np.isnan(g).all(axis=1)
            level = pd.DataFrame({k: pd.DataFrame(np.where(g == k, gross, np.nan)).mean(axis=1)
                                  for k in range(1, quantile + 1)})[started]
            pct = level.pct_change()
            pct.iloc[::p] = level.iloc[::p] - 1
            daily[i - 1, started] = pct.to_numpy()
            for k in range(1, quantile + 1):
                member = g == k
                listed = np.flatnonzero(member.any(axis=1))
                if listed.size == 0:
                    continue
                m = member[listed]
                joined = np.concatenate([[0], (m[1:] & ~m[:-1]).sum(axis=1)])
                turnover[i - 1, listed, k - 1] = joined / m.sum(axis=1)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN slices: no schedule has the group
            returns_by_period[f"P_{p}"] = np.nanmean(daily, axis=0)
            turnover_by_period[f"P_{p}"] = np.nanmean(turnover, axis=0)

    index = pd.MultiIndex.from_product([tags, dates], names=["tag", "datetime"])
    q_returns = pd.DataFrame({k: v.T.reshape(-1) for k, v in returns_by_period.items()}, index=index).fillna(0)
    q_turnover = pd.DataFrame({k: v.T.reshape(-1) for k, v in turnover_by_period.items()}, index=index)
    long_short = (q_returns.loc[tags[0]] - q_returns.loc[tags[-1]]).add(1).cumprod().sub(1)
    excess = bench_cum = None
    if benchmark is not None:
        bench = benchmark_returns(benchmark, dates)
        bvalues = bench.to_numpy()[:, None]
        excess = q_returns.groupby(level="tag").apply(
            lambda s: (s - bvalues).add(1).prod(axis=0) ** (252 / len(s)) - 1)
        bench_cum = bench.add(1).cumprod().sub(1)
    q_returns = q_returns.groupby(level="tag", group_keys=False).apply(lambda s: s.add(1).cumprod().sub(1))
    annual = q_returns.groupby(level="tag").apply(lambda s: (s.iloc[-1] + 1) ** (252 / len(s)) - 1)
    labels = np.concatenate([[np.nan], tags.astype(object)])
    detail = pd.DataFrame(labels[np.nan_to_num(groups, nan=0).astype(int)], index=dates, columns=factor.columns)
    return q_returns, q_turnover, detail, bench_cum, long_short, annual, excess


# ---------------------------------------------------------------- factor returns


def factor_return_analysis(factor_data, returns, periods, ascending=False):
    factor = factor_data.shift(1)
    demean = factor.sub(factor.mean(axis=1), axis=0)
    weights = demean.div(demean.abs().sum(axis=1), axis=0)
    if ascending:
        weights = -weights
    cum = returns.add(1).cumprod().reindex(factor.index, columns=factor.columns)
    out = pd.DataFrame(index=factor.index, columns=[f"P_{p}" for p in periods], dtype=float)
    for p in periods:
        daily = []
        for lv in range(1, p + 1):
            weight = weights.iloc[lv::p].reindex(factor.index).ffill()
            base = cum.shift(1, fill_value=1).iloc[lv::p].reindex(cum.index).ffill()
            wr = (weight * (cum / base - 1)).sum(axis=1)
            res = wr.add(1).pct_change()
            res.iloc[lv::p] = wr.iloc[lv::p]
            daily.append(res)
        out[f"P_{p}"] = pd.concat(daily, axis=1).mean(axis=1)
    return out.fillna(0).add(1).cumprod().sub(1)


# ---------------------------------------------------------------- the whole test


def full_engine(factor, returns, periods=(1, 5, 20), benchmark="000300.XSHG", ascending=False):
    factor = neutralize(normalize(winsorize_mad(factor)))
    return {
        "ic": ic_analysis(factor, returns, periods, ascending=ascending),
        "quantile": quantile_analysis(factor, returns, periods, ascending=ascending, benchmark=benchmark),
        "factor_return": factor_return_analysis(factor, returns, periods, ascending=ascending),
        "factor": factor,
    }
