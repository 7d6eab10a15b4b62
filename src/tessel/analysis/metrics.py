"""The one home of every headline figure: IC statistics, return statistics, annualisation, the direction text.

The result classes' ``summary()`` methods, the one-call summary, the report and the command line all read their
figures from here, so a figure has one definition and one value wherever it is shown. Each function works on
whole tables at once (one column per holding period); nothing loops over dates or instruments.

Return statistics follow the definitions analysts compare with (risk-free rate 0): per-period returns r_1..r_n
(one per row of the table: a trading day, week or month), periods per year P (252, 52 or 12),

- annual return      = (prod(1 + r)) ** (P / n) - 1           (compound)
- annual volatility  = std(r, ddof=1) * sqrt(P)
- sharpe ratio       = mean(r) / std(r, ddof=1) * sqrt(P)
- max drawdown       = min over t of W_t / max_{s<=t} W_s - 1, W the wealth starting at 1 before r_1
"""

from __future__ import annotations

import numpy as np
import pandas as pd
# scipy.special, not scipy.stats: the few distribution functions needed here without the second's import time.
from scipy import special

__all__ = [
    "MIN_DATES",
    "PERIODS_PER_YEAR",
    "periods_per_year",
    "period_returns",
    "annualize_total",
    "annual_return",
    "annual_volatility",
    "sharpe_ratio",
    "max_drawdown",
    "return_stats",
    "ic_stats",
    "too_few_dates",
    "direction_text",
    "groups_text",
    "DEFINITIONS",
]

# Fewer dates than this make annualised and averaged figures noise: they show as NaN with a note.
MIN_DATES = 20

# Periods per year of each rebalancing frequency.
PERIODS_PER_YEAR = {"D": 252, "W": 52, "M": 12}

# One line per figure, shown in help texts, the report's notes and the README.
DEFINITIONS = {
    "IC mean": "mean of the per-date IC over the dates that have one",
    "IC std": "standard deviation of the per-date IC (ddof=1)",
    "IR": "IC mean / IC std",
    "t-stat": "IC mean / IC std * sqrt(dates): Student's t of the mean IC",
    "p-value": "two-sided p-value of that t on dates - 1 degrees of freedom (is the mean IC 0?)",
    "IC skew": "skewness of the per-date IC (Fisher, biased, as scipy.stats.skew)",
    "IC kurtosis": "excess kurtosis of the per-date IC (Fisher, biased, as scipy.stats.kurtosis)",
    "IC > 0": "share of the dates with an IC above 0",
    "share of dates p < 0.05": "share of the dates whose own IC has a p-value below 0.05",
    "dates": "number of dates with an IC",
    "annual return": "(prod(1 + r)) ** (P / n) - 1 over the n per-period returns r, P periods per year",
    "annual volatility": "std(r, ddof=1) * sqrt(P)",
    "sharpe ratio": "mean(r) / std(r, ddof=1) * sqrt(P), risk-free rate 0",
    "excess annual return": "annual return of r minus the benchmark's return of the same period",
    "max drawdown": "largest fall of the wealth from its running peak, the wealth starting at 1",
    "turnover per rebalance": "mean share of a group's members that are new at a rebalance of its schedule "
                              "(each schedule's first rebalance excluded)",
    "instruments min": "fewest instruments whose factor and forward return the IC used on a date (0 without IC)",
    "instruments median": "median over the dates of the instruments the IC used",
    "instruments max": "most instruments the IC used on a date",
    "mean turnover per date": "mean of the per-date quantile_turnover table (averaged over the staggered "
                              "schedules, held dates count as 0)",
}


def periods_per_year(index) -> int:
    """
    每年的调仓期数：按日期间隔判断日、周、月频（252、52、12）。

    Parameters
    ----------
    index : pandas.Index
        日期索引（DatetimeIndex，或含 ``datetime`` 层的 MultiIndex）

    Returns
    -------
    int
        中位日期间隔不超过 4 个自然日为 252，不超过 10 个自然日为 52，否则为 12；不足两个日期时为 252

    Examples
    --------
    >>> periods_per_year(result.factor_returns.index)
    252
    """
    if isinstance(index, pd.MultiIndex):
        index = index.get_level_values("datetime").unique()
    dates = pd.DatetimeIndex(index)
    if len(dates) < 2:
        return PERIODS_PER_YEAR["D"]
    gap = np.median(np.diff(dates.sort_values().to_numpy()) / np.timedelta64(1, "D"))
    if gap <= 4:
        return PERIODS_PER_YEAR["D"]
    if gap <= 10:
        return PERIODS_PER_YEAR["W"]
    return PERIODS_PER_YEAR["M"]


def period_returns(cumulative: pd.DataFrame) -> pd.DataFrame:
    """
    由累计收益表还原每期收益：r_t = (1 + C_t) / (1 + C_{t-1}) - 1，首期 r_1 = C_1。

    Parameters
    ----------
    cumulative : pandas.DataFrame
        累计收益，行为日期，列为持有期

    Returns
    -------
    pandas.DataFrame
        同形状的每期收益

    Examples
    --------
    >>> period_returns(result.factor_returns)
    """
    return pd.DataFrame(period_returns_of(cumulative.to_numpy(dtype=float)), index=cumulative.index,
                        columns=cumulative.columns)


def period_returns_of(cumulative: np.ndarray) -> np.ndarray:
    """``period_returns`` of an array of cumulative returns (rows are dates)."""
    wealth = np.asarray(cumulative, dtype=float) + 1.0
    returns = np.empty_like(wealth)
    with np.errstate(divide="ignore", invalid="ignore"):
        np.subtract(np.divide(wealth[1:], wealth[:-1]), 1.0, out=returns[1:])
    returns[:1] = wealth[:1] - 1.0
    return returns


def tags_of(table) -> list:
    """The ``tag`` level's values of a (tag, datetime)-indexed table, in order of first appearance (one
    vectorised pass: iterating the labels one by one costs more than the figures read from them)."""
    return list(table.index.get_level_values("tag").unique())


def period_returns_by_tag(cumulative: pd.DataFrame) -> dict:
    """Per-period returns of each group of a (tag, datetime)-indexed cumulative table: {tag: array of its rows
    (dates x columns)}, in numpy (a summary reads a few figures of each group; frames would cost more than
    they)."""
    codes, tags = pd.factorize(cumulative.index.get_level_values("tag"))
    values = cumulative.to_numpy(dtype=float)
    return {tag: period_returns_of(values[np.flatnonzero(codes == k)]) for k, tag in enumerate(tags)}


def annualize_total(total, n_periods, ppy: int = PERIODS_PER_YEAR["D"]):
    """Compound a total return over ``n_periods`` periods to a yearly rate, with the real exponent P / n (the
    integer quotient P // n would flatten every series longer than a year to 0)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return (1.0 + total) ** (ppy / n_periods) - 1.0


def annual_return(returns: pd.DataFrame, ppy: int) -> pd.Series:
    """年化收益（复利）：(prod(1 + r)) ** (P / n) - 1，n 为期数，P 为每年期数。"""
    return pd.Series(annual_return_of(returns.to_numpy(dtype=float), ppy), index=returns.columns)


def annual_return_of(returns: np.ndarray, ppy: int) -> np.ndarray:
    """``annual_return`` of each column of an array of per-period returns (missing periods skipped)."""
    missing = np.isnan(returns)
    n = len(returns) - np.count_nonzero(missing, axis=0)
    total = np.prod(np.where(missing, 1.0, 1.0 + returns), axis=0) - 1.0
    return annualize_total(total, np.where(n > 0, n, np.nan), ppy)


def annual_volatility(returns: pd.DataFrame, ppy: int) -> pd.Series:
    """年化波动率：std(r, ddof=1) * sqrt(P)。"""
    return returns.std(ddof=1) * np.sqrt(ppy)


def sharpe_ratio(returns: pd.DataFrame, ppy: int) -> pd.Series:
    """夏普比率（无风险利率取 0）：mean(r) / std(r, ddof=1) * sqrt(P)。"""
    std = returns.std(ddof=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        return returns.mean() / std.where(std > 0) * np.sqrt(ppy)


def max_drawdown(returns: pd.DataFrame) -> pd.Series:
    """最大回撤：财富（起点为 1）相对其历史最高点的最大跌幅，为负数或 0。"""
    values = returns.to_numpy(dtype=float)
    wealth = np.vstack([np.ones((1, values.shape[1])), np.cumprod(1.0 + np.nan_to_num(values), axis=0)])
    peak = np.maximum.accumulate(wealth, axis=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        drawdown = np.nanmin(wealth / peak - 1.0, axis=0) if len(values) else np.full(values.shape[1], np.nan)
    return pd.Series(drawdown, index=returns.columns)


def too_few_dates(n_dates) -> bool:
    return n_dates < MIN_DATES


def _note_few(n_dates: int, what: str) -> str:
    return (f"{what}: only {n_dates} dates (fewer than {MIN_DATES}); its figures are NaN rather than "
            f"numbers that cannot be trusted")


def return_stats(returns: pd.DataFrame, ppy: int, what: str = "returns") -> pd.DataFrame:
    """
    收益统计：年化收益、年化波动率、夏普比率、最大回撤（定义见模块说明）。

    不足 ``MIN_DATES`` 个日期时全部为 NaN，原因写在结果的 ``attrs['notes']`` 中。

    Parameters
    ----------
    returns : pandas.DataFrame
        每期收益，行为日期，列为持有期
    ppy : int
        每年期数（252、52 或 12）
    what : str
        注释中的名称

    Returns
    -------
    pandas.DataFrame
        行为 annual return、annual volatility、sharpe ratio、max drawdown，列同 ``returns``

    Examples
    --------
    >>> return_stats(period_returns(result.factor_returns), 252)
    """
    table = pd.DataFrame({
        "annual return": annual_return(returns, ppy),
        "annual volatility": annual_volatility(returns, ppy),
        "sharpe ratio": sharpe_ratio(returns, ppy),
        "max drawdown": max_drawdown(returns),
    }).T
    table.columns.name = None
    table.attrs["notes"] = []
    if too_few_dates(len(returns)):
        table.loc[:, :] = np.nan
        table.attrs["notes"] = [_note_few(len(returns), what)]
    return table


def student_t_sf(t, dof) -> np.ndarray:
    """Survival function of Student's t with ``dof`` degrees of freedom at ``t`` (elementwise), as
    ``scipy.stats.t.sf`` gives it: NaN where ``dof`` is not positive or either input is NaN."""
    t = np.asarray(t, dtype=np.float64)
    dof = np.asarray(dof, dtype=np.float64)
    with np.errstate(invalid="ignore"):
        return np.where(dof > 0, special.stdtr(np.where(dof > 0, dof, 1.0), -t), np.nan)


def skew_kurtosis(values: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Skewness and excess kurtosis of each column of ``values`` over its non-NaN entries (Fisher, biased), as
    ``scipy.stats.skew`` / ``kurtosis`` with ``nan_policy='omit'``: NaN for a column without spread."""
    values = np.asarray(values, dtype=np.float64)
    present = ~np.isnan(values)
    n = present.sum(axis=0)
    with np.errstate(all="ignore"):
        mean = np.where(present, values, 0.0).sum(axis=0) / n
        # One correction pass: a column of equal values gets that value as its mean exactly, hence no spread.
        mean = mean + np.where(present, values - mean, 0.0).sum(axis=0) / n
        deviation = np.where(present, values - mean, 0.0)
        square = deviation * deviation
        m2 = square.sum(axis=0) / n
        m3 = (square * deviation).sum(axis=0) / n
        m4 = (square * square).sum(axis=0) / n
        # A spread at rounding level of the mean is no spread.
        flat = ~(m2 > (np.finfo(np.float64).eps * mean) ** 2)
        skew = np.where(flat, np.nan, m3 / m2 ** 1.5)
        kurtosis = np.where(flat, np.nan, m4 / (m2 * m2) - 3.0)
    return skew, kurtosis


def ic_stats(ic: pd.DataFrame, ic_p_value: pd.DataFrame | None = None) -> pd.DataFrame:
    """
    IC 统计：均值、标准差、IR、t 统计量、均值的 p 值、偏度、峰度、IC > 0 的比例、p < 0.05 的日期比例、日期数。

    没有 IC 的日期 (NaN) 不参与统计；有效日期不足 ``MIN_DATES`` 的持有期除日期数外为 NaN，原因写在
    ``attrs['notes']`` 中。

    Parameters
    ----------
    ic : pandas.DataFrame
        每日 IC，行为日期，列为持有期
    ic_p_value : pandas.DataFrame, optional
        每日 IC 的 p 值

    Returns
    -------
    pandas.DataFrame
        行为统计量，列为持有期

    Examples
    --------
    >>> ic_stats(result.ic, result.ic_p_value)
    """
    ic = ic.astype(float)
    valid = ic.notna()
    n = valid.sum()
    values = ic.to_numpy()
    mean = ic.mean()
    std = ic.std(ddof=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        ir = mean / std.where(std > 0)
        t_stat = ir * np.sqrt(n)
        p_value = pd.Series(2.0 * student_t_sf(np.abs(t_stat.to_numpy()), (n - 1).to_numpy()), index=ic.columns)
        positive = (ic > 0).sum() / n.where(n > 0)
        significant = pd.Series(np.nan, index=ic.columns)
        if ic_p_value is not None:
            significant = (ic_p_value.where(valid) < 0.05).sum() / n.where(n > 0)
    # A period without enough IC dates gets NaN here; that is reported through the notes.
    skew, kurtosis = skew_kurtosis(values)
    table = pd.DataFrame({
        "IC mean": mean,
        "IC std": std,
        "IR": ir,
        "t-stat": t_stat,
        "p-value": p_value,
        "IC skew": pd.Series(np.asarray(skew, dtype=float), index=ic.columns),
        "IC kurtosis": pd.Series(np.asarray(kurtosis, dtype=float), index=ic.columns),
        "IC > 0": positive,
        "share of dates p < 0.05": significant,
        "dates": n.astype(float),
    }).T
    table.columns.name = None
    few = [c for c in ic.columns if too_few_dates(n[c])]
    table.loc[table.index != "dates", few] = np.nan
    table.attrs["notes"] = [_note_few(int(n[c]), f"IC {c}") for c in few]
    return table


def groups_text(first: str, last: str) -> str:
    """Which groups the top / bottom figures read, e.g. "top = q1, bottom = q5; top minus bottom = q1 - q5"."""
    return f"top = {first}, bottom = {last}; top minus bottom = {first} - {last}"


def direction_text(ascending: bool) -> str:
    """
    分析方向的说明文字，如 "direction: ascending=True (smaller values rank first, q1 holds the smallest values;
    IC on the reversed factor)"。

    Parameters
    ----------
    ascending : bool
        排序方向（True 时因子值越小排名越靠前；IC 按反向因子计算，秩 IC 与 Pearson IC 相同）

    Returns
    -------
    str

    Examples
    --------
    >>> direction_text(False)
    'direction: ascending=False (larger values rank first, q1 holds the largest values; IC on the factor as given)'
    """
    if ascending:
        return ("direction: ascending=True (smaller values rank first, q1 holds the smallest values; "
                "IC on the reversed factor)")
    return ("direction: ascending=False (larger values rank first, q1 holds the largest values; "
            "IC on the factor as given)")
