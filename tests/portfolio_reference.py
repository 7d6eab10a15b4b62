"""Plain pandas/numpy versions of the quantile-group and factor-return analyses, step by step.

They build the full (date, instrument) tables per schedule that the native kernels avoid, so they are only fit
for small panels (and for the benchmark's peer timing). The differential tests hold the analysers to them.

Two deliberate departures from a literal reading of the steps, matching the library: the daily group return
never divides values measured from two different rebalances (the forward fill stays inside a holding block),
and annualising uses the real exponent 252 / n.
"""

from __future__ import annotations

import numpy as np
import pandas as pd


def _pct_change_padded(frame):
    # The classic pct_change: gaps are forward-filled before dividing (pandas no longer does this by default).
    filled = frame.ffill()
    return filled / filled.shift(1) - 1


def _my_quantile(arr, q=1, labels=None):
    res = np.zeros(arr.size, dtype="O")
    msk = ~np.isnan(arr)
    x = arr[msk]
    res[~msk] = np.nan
    if x.size == 0:
        return res
    ls = np.linspace(0, 1, q + 1)
    idx = ls * (x.size - 1)
    fraction = idx % 1
    pos = idx.astype(int)
    _x = np.sort(x)
    a = _x[pos]
    b = np.roll(_x, shift=-1)[pos]
    bins = a + (b - a) * fraction
    bins[0] -= 1
    res[msk] = labels[np.digitize(x, bins, True) - 1]
    return res


def quantile_labels(factor_data, quantile, ascending):
    """The label of every instrument on every date (object array), from the previous row's factor."""
    factor = factor_data.shift(1)
    tags = np.array(["q{}".format(i) for i in range(1, quantile + 1)])
    ranked = factor.rank(method="first", ascending=ascending, axis=1)
    return np.apply_along_axis(_my_quantile, axis=1, arr=ranked.values, q=quantile, labels=tags)


def _calc_turnover(x):
    x = x.reset_index().groupby("datetime").agg({"order_book_id": set})["order_book_id"]
    diff = x.diff()
    diff.iloc[0] = set()
    return diff.apply(len) / x.apply(len)


def _per_tag(table, fn):
    # groupby(level='tag').apply(fn), spelled out: with a single group apply would return another shape.
    rows = {tag: fn(sub) for tag, sub in table.groupby(level="tag")}
    out = pd.DataFrame(rows).T
    out.index.name = "tag"
    out.columns.name = None
    return out


def quantile_reference(factor_data, returns, periods, quantile=5, ascending=True, benchmark_daily=None):
    """Dictionary of the quantile analysis tables (the result keywords), computed the plain way."""
    factor = factor_data.shift(1)
    tags = np.array(["q{}".format(i) for i in range(1, quantile + 1)])
    cum_returns = returns.add(1).cumprod().reindex(factor.index, columns=factor.columns)
    quantile_returns = pd.DataFrame(
        index=pd.MultiIndex.from_product([tags, cum_returns.index], names=["tag", "datetime"])
    )
    quantile_turnover = quantile_returns.copy()
    rebalance_turnover = pd.DataFrame(index=pd.Index(tags, name="tag"))
    multi_index = pd.MultiIndex.from_product(
        [cum_returns.index, cum_returns.columns], names=["datetime", "order_book_id"]
    )
    data_length = len(multi_index)
    shape = cum_returns.shape
    tags_value = quantile_labels(factor_data, quantile, ascending)
    cum_value = cum_returns.values
    div_value = cum_returns.shift(1, fill_value=1).values

    for period in periods:
        period_tags = pd.DataFrame(index=multi_index)
        period_returns = pd.DataFrame(index=multi_index)
        for i in range(1, period + 1):
            lv_col = "lv{}".format(i)
            _tags = np.repeat(tags_value[i::period], period, axis=0)
            _tags = np.roll(np.resize(_tags, shape), shift=i, axis=0)
            _tags[:i] = np.nan
            period_tags[lv_col] = pd.Series(np.resize(_tags, data_length), index=multi_index, dtype=object)
            _div = np.repeat(div_value[i::period], period, axis=0)
            _div = np.roll(np.resize(_div, shape), shift=i, axis=0)
            _div[:i] = np.nan
            period_returns[lv_col] = np.resize(cum_value / _div, data_length)

        def level_returns(lv_returns):
            lv_name = lv_returns.name
            labels = period_tags[lv_name]
            if labels.notna().sum() == 0:
                return pd.Series(dtype=float)  # a schedule with no labelled pair contributes nothing
            _returns = (
                lv_returns.groupby(labels)
                .apply(lambda x: x.groupby(level="datetime").mean())
                .unstack(lv_name)
            )
            block = np.arange(len(_returns)) // period
            filled = _returns.groupby(block).ffill()
            base = filled.groupby(block).shift(1).fillna(1.0)
            pct = filled / base - 1
            pct.iloc[::period] = _returns.iloc[::period] - 1
            return pct.unstack()

        def level_turnover(lv_tags):
            if lv_tags.notna().sum() == 0:
                return pd.Series(dtype=float)
            return lv_tags.groupby(lv_tags).apply(_calc_turnover)

        period_col = "P_{}".format(period)
        for target, table, fn in (
            (quantile_returns, period_returns, level_returns),
            (quantile_turnover, period_tags, level_turnover),
        ):
            per_schedule = [fn(table[c]) for c in table.columns]
            per_schedule = [s.set_axis(s.index.set_names(["tag", "datetime"])) for s in per_schedule if len(s)]
            if per_schedule:
                mean = pd.concat(per_schedule, axis=1).mean(axis=1)
                target[period_col] = mean.reindex(target.index).astype(float)
            else:
                target[period_col] = np.nan

        # Per rebalance: each schedule's turnover on its own rebalance rows, without the label's first one.
        at_rebalance = []
        for i, column in enumerate(period_tags.columns, start=1):
            per_date = level_turnover(period_tags[column])
            if not len(per_date):
                continue
            per_date = per_date.set_axis(per_date.index.set_names(["tag", "datetime"]))
            first = per_date.groupby(level="tag").cumcount().to_numpy() == 0
            on_rebalance = per_date.index.get_level_values("datetime").isin(cum_returns.index[i::period])
            at_rebalance.append(per_date[on_rebalance & ~first])
        pooled = pd.concat(at_rebalance) if at_rebalance else pd.Series(dtype=float)
        rebalance_turnover[period_col] = pooled.groupby(level="tag").mean().reindex(tags).astype(float) \
            if len(pooled) else np.nan

    quantile_returns = quantile_returns.fillna(0)
    long_short = quantile_returns.loc[tags[0]] - quantile_returns.loc[tags[-1]]
    long_short = long_short.add(1).cumprod().sub(1)

    excess = None
    if benchmark_daily is not None:
        bvalues = benchmark_daily.values[:, None]
        excess = _per_tag(quantile_returns, lambda s: (s - bvalues).add(1).prod(axis=0) ** (252 / len(s)) - 1)
    quantile_returns = quantile_returns.groupby(level="tag", group_keys=False).apply(
        lambda x: x.add(1).cumprod().sub(1)
    )
    annualized = _per_tag(quantile_returns, lambda s: (s.iloc[-1] + 1) ** (252 / len(s)) - 1)
    detail = pd.DataFrame(data=tags_value, index=factor.index, columns=factor.columns, dtype=object)
    bench_cum = None if benchmark_daily is None else benchmark_daily.add(1).cumprod().sub(1)
    # Factor values per group, all dates pooled: each label sits beside the value it was formed from.
    pairs = pd.DataFrame({"value": factor.to_numpy().ravel(), "tag": tags_value.ravel()})
    pairs = pairs[pairs["tag"].notna() & np.isfinite(pairs["value"].astype(float))]
    statistics = pairs.groupby("tag")["value"].agg(["min", "max", "mean", "std", "count"]).reindex(tags)
    statistics["count"] = statistics["count"].fillna(0).astype(float)
    statistics["count %"] = statistics["count"] / statistics["count"].sum()
    statistics.index.name = "tag"
    statistics.columns.name = None
    ranks = factor_data.rank(axis=1)
    autocorrelation = pd.DataFrame({"P_{}".format(p): ranks.corrwith(ranks.shift(p), axis=1) for p in periods})
    autocorrelation.index = pd.Index(factor_data.index, name="datetime")
    return dict(
        quantile_turnover=quantile_turnover,
        quantile_returns=quantile_returns,
        quantile_detail=detail,
        benchmark_return=bench_cum,
        top_minus_bottom_returns=long_short,
        quantile_annualized_returns=annualized,
        quantile_excess_annulized_returns=excess,
        quantile_rebalance_turnover=rebalance_turnover,
        quantile_statistics=statistics,
        factor_rank_autocorrelation=autocorrelation,
        quantile_members=detail.notna().sum(axis=1).rename("members").rename_axis("datetime"),
    )


def factor_return_reference(factor_data, returns, periods, ascending=True):
    """Cumulative return of the factor-weighted long-short portfolio per period, computed the plain way."""
    factor = factor_data.shift(1)
    demean = factor.sub(factor.mean(axis=1), axis=0)
    weights = demean.div(demean.abs().sum(axis=1), axis=0)
    if ascending:
        weights = -weights
    cum_returns = returns.add(1).cumprod().reindex(factor.index, columns=factor.columns)
    factor_returns = pd.DataFrame(index=factor.index, columns=["P_{}".format(p) for p in periods], dtype=float)
    factor_returns.index.name = "datetime"
    for p in periods:
        _returns = []
        for lv in range(1, p + 1):
            weight = weights[lv::p].reindex(factor.index).ffill()
            div_factor = cum_returns.shift(1, fill_value=1)[lv::p].reindex(cum_returns.index).ffill()
            change_rate = cum_returns / div_factor - 1
            wr = (weight * change_rate).sum(axis=1)
            res = _pct_change_padded(wr.add(1))
            res.iloc[lv::p] = wr.iloc[lv::p]
            _returns.append(res)
        factor_returns["P_{}".format(p)] = pd.concat(_returns, axis=1).mean(axis=1)
    return factor_returns.fillna(0).add(1).cumprod().sub(1)
