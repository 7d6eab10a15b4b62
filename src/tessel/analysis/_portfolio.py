"""Dense-array side of the quantile-group and factor-return analysers of ``tessel.analysis.evalcore``.

The analysers check their arguments and issue the warnings; the functions here turn the panels into arrays
once, call the portfolio kernels of ``tessel._core`` (one call per holding period, all schedules, dates and
instruments inside) and label the results.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from tessel import _core
from tessel._panel import as_array, values_of
from tessel.analysis.analysis_result import _Deferred, _annualize


def period_column(period) -> str:
    return "P_{}".format(period)


def compounded(returns: pd.DataFrame, index: pd.Index, columns: pd.Index) -> np.ndarray:
    """``returns.add(1).cumprod()`` over all rows of ``returns``, then aligned to ``index`` x ``columns``.

    NaN returns stay NaN and do not break the running product; dates or instruments absent from ``returns``
    come out NaN. Returns a C-contiguous float64 array.
    """
    gross = _core.compound(values_of(returns))
    rows = returns.index.get_indexer(index)
    cols = returns.columns.get_indexer(columns)
    if (len(rows) and len(cols) == gross.shape[1] and (cols == np.arange(len(cols))).all() and rows[0] >= 0
            and (np.diff(rows) == 1).all()):
        return gross[rows[0]:rows[-1] + 1]  # a run of the rows (the factor's dates without the last periods'): a view
    out = gross[np.ix_(np.maximum(rows, 0), np.maximum(cols, 0))] if gross.size else np.full(
        (len(rows), len(cols)), np.nan)
    out[rows < 0, :] = np.nan
    out[:, cols < 0] = np.nan
    return np.ascontiguousarray(out)


def quantile_tags(quantile: int) -> np.ndarray:
    return np.array(["q{}".format(i) for i in range(1, quantile + 1)])


def trade_flags(dates: pd.Index, ids: pd.Index) -> np.ndarray:
    """Per (date, instrument) what its close did not allow (``_core`` flags: 1 no buy, 2 no sell), from the
    store's unadjusted closes and price limits: no bar (suspended) blocks both, a close at or above limit-up
    blocks buying, one at or below limit-down blocks selling. uint8, dates x instruments."""
    import vantix

    panels = vantix.get_price_panels(list(ids), dates[0], dates[-1], fields=["close", "limit_up", "limit_down"],
                                     adjust_type="none")
    close, up, down = (panels[f].reindex(index=dates, columns=ids).to_numpy() for f in ("close", "limit_up",
                                                                                           "limit_down"))
    suspended = np.isnan(close)
    with np.errstate(invalid="ignore"):
        flags = (suspended | (close >= up)).astype(np.uint8) | ((suspended | (close <= down)).astype(np.uint8) << 1)
    return np.ascontiguousarray(flags)


def quantile_tables(factor_data: pd.DataFrame, returns: pd.DataFrame, periods, quantile: int, ascending: bool,
                    benchmark_daily: pd.Series | None = None, flags: np.ndarray | None = None,
                    cum: np.ndarray | None = None, statistics: bool = True, codes: np.ndarray | None = None,
                    middle_groups: bool = True) -> dict:
    """The quantile analysis tables, keyed by the result keywords (without ``name``). With ``flags`` (from
    ``trade_flags``) the groups hold what could be traded; the blocked trades and the naive top minus bottom
    come too. ``cum``: ``compounded(returns, ...)`` on the factor's dates and instruments when the caller has
    it already (it is only read). Without ``statistics`` the group statistics and the rank autocorrelation
    (read by no summary figure) are left out (None). ``codes``: ``_core.quantile_group_codes`` of the factor
    when the caller has them already. Without ``middle_groups`` only the first and the last group are measured
    (the summary's figures read no other); the groups between them are NaN in every table."""
    tags = quantile_tags(quantile)
    dates = factor_data.index
    # With the statistics three kernels read the factor's rows (codes, group statistics, rank autocorrelation):
    # one row-major copy serves them all where each would otherwise lay a column-major frame out again.
    factor = as_array(factor_data) if statistics else values_of(factor_data)
    if codes is None:
        codes = _core.quantile_group_codes(factor, int(quantile), bool(ascending))
    group_statistics = quantile_statistics(factor, codes, tags) if statistics else None
    autocorrelation = factor_rank_autocorrelation(factor, dates, periods) if statistics else None
    del factor
    if cum is None:
        cum = compounded(returns, dates, factor_data.columns)

    n_dates, n_groups = len(dates), len(tags)
    daily = np.empty((n_groups, n_dates, len(periods)))
    turnover = np.empty_like(daily)
    per_rebalance = np.empty((n_groups, len(periods)))
    blocked = naive = None
    if flags is None:
        # Every period in one kernel call: each rebalance's group values are measured once.
        together = _core.quantile_period_returns(codes, cum, int(quantile), np.asarray(periods, dtype=np.int64),
                                                 ends_only=not middle_groups)
        daily[:], turnover[:], per_rebalance[:] = (np.moveaxis(a, 0, -1) for a in together)
        del together
    else:
        # Each period holds its own tradable codes.
        blocked = np.empty((2, n_groups, n_dates, len(periods)))
        naive = np.empty((n_dates, len(periods)))
        for k, period in enumerate(periods):
            held, blocked[0, :, :, k], blocked[1, :, :, k] = _core.tradable_group_codes(
                codes, flags, int(quantile), int(period))
            plain = np.nan_to_num(_core.quantile_period_returns(codes, cum, int(quantile), int(period),
                                                            ends_only=not middle_groups)[0],
                                  nan=0.0, posinf=np.inf, neginf=-np.inf)
            naive[:, k] = np.cumprod(1.0 + (plain[0] - plain[-1])) - 1.0
            daily[:, :, k], turnover[:, :, k], per_rebalance[:, k] = _core.quantile_period_returns(
                held, cum, int(quantile), int(period), ends_only=not middle_groups)
            del held
    del cum

    columns = pd.Index([period_column(p) for p in periods])
    row_index = pd.MultiIndex.from_product([tags, dates], names=["tag", "datetime"])
    daily = np.nan_to_num(daily, nan=0.0, posinf=np.inf, neginf=-np.inf)
    if not middle_groups:
        daily[1:-1] = np.nan  # not measured (the missing returns of the others count as 0)
    growth = np.cumprod(1.0 + daily, axis=1)
    # Real exponent 252 / n: the integer quotient 252 // n would flatten every panel longer than a year to 0.
    by_text = np.argsort(tags, kind="stable")  # groupby order: q1, q10, q2, ...
    label_index = pd.Index(tags[by_text], name="tag")

    long_short = np.cumprod(1.0 + (daily[0] - daily[-1]), axis=0) - 1.0
    excess = None
    bench_cum = None
    if benchmark_daily is not None:
        bvalues = benchmark_daily.to_numpy(dtype=np.float64)[None, :, None]
        excess = pd.DataFrame(_annualize(np.prod(1.0 + (daily - bvalues), axis=1)[by_text] - 1.0, n_dates),
                              index=label_index, columns=columns)
        bench_cum = benchmark_daily.add(1).cumprod().sub(1)

    def detail():
        # A label object per cell (tens of millions on a market panel): made when a caller first reads it.
        values = np.empty(codes.shape, dtype=object)
        lookup = np.append(tags.astype(object), np.nan)
        np.take(lookup, codes, out=values, mode="wrap")  # code -1 picks the trailing NaN
        return pd.DataFrame(values, index=dates, columns=factor_data.columns, dtype=object, copy=False)

    tradable = {}
    if flags is not None:
        tradable = dict(
            quantile_blocked_entries=pd.DataFrame(blocked[0].reshape(n_groups * n_dates, -1), index=row_index,
                                                  columns=columns),
            quantile_blocked_exits=pd.DataFrame(blocked[1].reshape(n_groups * n_dates, -1), index=row_index,
                                                columns=columns),
            naive_top_minus_bottom_returns=pd.DataFrame(naive, index=pd.Index(dates, name="datetime"),
                                                        columns=columns),
        )
    return dict(
        **tradable,
        quantile_turnover=pd.DataFrame(turnover.reshape(n_groups * n_dates, -1), index=row_index,
                                       columns=columns),
        quantile_returns=pd.DataFrame((growth - 1.0).reshape(n_groups * n_dates, -1), index=row_index,
                                      columns=columns),
        quantile_detail=_Deferred(detail, codes.shape),
        quantile_members=pd.Series(np.count_nonzero(codes >= 0, axis=1), index=pd.Index(dates, name="datetime"),
                                   name="members"),
        benchmark_return=bench_cum,
        top_minus_bottom_returns=pd.DataFrame(long_short, index=pd.Index(dates, name="datetime"),
                                              columns=columns),
        quantile_annualized_returns=pd.DataFrame(_annualize(growth[by_text, -1, :] - 1.0, n_dates),
                                                 index=label_index, columns=columns),
        quantile_excess_annulized_returns=excess,
        quantile_rebalance_turnover=pd.DataFrame(per_rebalance, index=pd.Index(tags, name="tag"), columns=columns),
        quantile_statistics=group_statistics,
        factor_rank_autocorrelation=autocorrelation,
    )


def quantile_statistics(factor: np.ndarray, codes: np.ndarray, tags: np.ndarray) -> pd.DataFrame:
    """Factor values of each group over all dates pooled: min, max, mean, std, count and share of the count.

    ``codes`` as ``quantile_group_codes`` makes them: row t holds the groups formed from factor row t - 1, so
    the values are paired one row apart.
    """
    count, mean, std, low, high = _core.pooled_group_stats(factor[:-1], codes[1:], len(tags))
    total = count.sum()
    return pd.DataFrame({"min": low, "max": high, "mean": mean, "std": std, "count": count,
                         "count %": count / total if total > 0 else np.nan},
                        index=pd.Index(tags, name="tag"))


def factor_rank_autocorrelation(factor: np.ndarray, dates: pd.Index, periods) -> pd.DataFrame:
    """Correlation of each date's factor ranks with the ranks ``period`` rows earlier, one column per period.

    Ranks are taken over each date's whole cross-section, then correlated over the instruments ranked on both
    dates (how sticky the ordering is: 1 keeps it, 0 redraws it). The first ``period`` dates have none.
    """
    ranks = _core.rank(factor)
    out = np.full((len(dates), len(periods)), np.nan)
    for k, period in enumerate(periods):
        if period < len(dates):
            out[period:, k] = _core.correlation_by_row(ranks[period:], [ranks[:-period]], False)[0][:, 0]
    return pd.DataFrame(out, index=pd.Index(dates, name="datetime"), columns=[period_column(p) for p in periods])


def factor_return_tables(factor_data: pd.DataFrame, returns: pd.DataFrame, periods, ascending: bool,
                         flags: np.ndarray | None = None, cum: np.ndarray | None = None) -> dict:
    """The factor-return tables, keyed by the result keywords (without ``name``): the cumulative return of the
    factor-weighted long-short portfolio, one column per period. With ``flags`` (from ``trade_flags``) the
    weights change only where the market allowed the trade; the refused buys and sales per rebalance date and
    the naive cumulative return come too. ``cum`` as for ``quantile_tables``."""
    # The tradable run reads the factor's rows twice (its returns and the naive ones): one row-major copy then.
    factor = values_of(factor_data) if flags is None else as_array(factor_data)
    if cum is None:
        cum = compounded(returns, factor_data.index, factor_data.columns)
    periods_array = np.asarray(periods, dtype=np.int64)
    columns = [period_column(p) for p in periods]
    index = pd.Index(factor_data.index, name="datetime")

    def cumulative(daily):
        daily = np.nan_to_num(daily.T, nan=0.0, posinf=np.inf, neginf=-np.inf)
        return pd.DataFrame(np.cumprod(1.0 + daily, axis=0) - 1.0, index=index, columns=columns)

    if flags is None:
        return dict(factor_returns=cumulative(_core.factor_period_returns(factor, cum, periods_array,
                                                                          bool(ascending))))
    daily, buys, sells = _core.tradable_factor_period_returns(factor, cum, flags, periods_array, bool(ascending))
    naive = _core.factor_period_returns(factor, cum, periods_array, bool(ascending))
    return dict(factor_returns=cumulative(daily), naive_factor_returns=cumulative(naive),
                factor_blocked_buys=pd.DataFrame(buys.T, index=index, columns=columns),
                factor_blocked_sells=pd.DataFrame(sells.T, index=index, columns=columns))
