"""The one crossing between pandas panels and the native kernels.

Every public operator turns its DataFrame into a float64 array here, once, calls a kernel of ``tessel._core``,
and wraps the result back with the panel's labels: ``values_of`` (the frame's memory as it is) for the kernels
whose binding picks the variant for the layout, ``as_array`` (row-major) for those that read rows only. The
kernels refuse other dtypes (``noconvert``), so a conversion can only happen here, visibly.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator

import numpy as np
import pandas as pd

from tessel import _core
from tessel.interface import ArgumentTypeError

__all__ = ["as_array", "check_panel", "like", "threads", "row_mean_std"]


def check_panel(df, name: str = "df") -> pd.DataFrame:
    """Every panel function's boundary: anything but a DataFrame is refused, naming the argument and the type."""
    if not isinstance(df, pd.DataFrame):
        raise ArgumentTypeError("{}: expected a pandas.DataFrame factor panel (dates x order_book_id), got {}".format(
            name, type(df).__name__))
    return df


def as_array(values) -> np.ndarray:
    """Return ``values`` (DataFrame, Series or array) as a C-contiguous float64 ndarray, copying only if needed.

    For the kernels that read rows only; the others take ``values_of`` (the bindings pick their variant).
    """
    values = values_of(values)
    if values.ndim == 2 and not values.flags.c_contiguous and values.flags.f_contiguous and values.size:
        # pandas stores a float frame column-major; the native transpose beats numpy's copy several times.
        return _core.to_row_major(values)
    return np.ascontiguousarray(values)


def values_of(values) -> np.ndarray:
    """The float64 values of a DataFrame, Series or array in the memory pandas holds them in (no copy for a
    float frame): for the kernels whose binding chooses its variant by the array's layout."""
    if isinstance(values, (pd.DataFrame, pd.Series)):
        values = values.to_numpy(dtype=np.float64, na_value=np.nan)
    return np.asarray(values, dtype=np.float64)


def like(panel: pd.DataFrame, values: np.ndarray) -> pd.DataFrame:
    """Wrap a kernel's output with the labels of ``panel`` (no copy)."""
    return pd.DataFrame(values, index=panel.index, columns=panel.columns, copy=False)


@contextlib.contextmanager
def threads(n: int) -> Iterator[None]:
    """Run the kernels with ``n`` threads inside the block (for tests and benchmarks)."""
    before = _core.num_threads()
    _core.set_num_threads(int(n))
    try:
        yield
    finally:
        _core.set_num_threads(before)


@contextlib.contextmanager
def panel_memory() -> Iterator[None]:
    """Inside the block, numpy arrays (pandas' included) take their memory from the kernels' panel allocator.

    A large array from malloc is mapped fresh and handed back when it dies, so every temporary panel of an
    analysis faults in new pages, which the system zeroes first (dear on a virtual machine); the panel allocator
    keeps a bounded set of freed blocks for the next arrays of their size, in this analysis and the next. Set in
    the current context only: arrays made elsewhere (other threads included) keep numpy's memory. An array
    made inside frees its memory through the panel allocator whenever it dies.
    """
    before = _core.set_array_memory(_core.panel_array_memory())
    try:
        yield
    finally:
        _core.set_array_memory(before)


def row_mean_std(panel: pd.DataFrame, ddof: int = 1) -> tuple[pd.Series, pd.Series]:
    """Per-date mean and standard deviation, NaN skipped, as ``panel.mean(axis=1)`` / ``panel.std(axis=1)``."""
    mean, std = _core.row_mean_std(values_of(panel), int(ddof))
    return pd.Series(mean, index=panel.index), pd.Series(std, index=panel.index)


def unstack_float(series: pd.Series, level) -> pd.DataFrame:
    """``series.unstack(level)`` for a float series on a two-level index, without pandas' general reshaping.

    The values are written straight into the frame's own column-major block (one scatter, no sort, no
    transpose), which is several times faster on millions of rows. Same labels, order and names as
    ``unstack``; anything else (other dtypes, more levels, missing labels) goes to pandas.
    """
    index = series.index
    if not isinstance(index, pd.MultiIndex) or index.nlevels != 2 or series.dtype.kind != "f":
        return series.unstack(level)
    index = index.remove_unused_levels()
    lv = index._get_level_number(level)
    other = 1 - lv
    ccode, rcode = index.codes[lv], index.codes[other]
    if len(ccode) and (ccode.min() < 0 or rcode.min() < 0):
        return series.unstack(level)
    columns, rows = index.levels[lv], index.levels[other]
    if not (columns.is_monotonic_increasing and rows.is_monotonic_increasing):
        return series.unstack(level)  # pandas orders the result by label; keep its rules there
    target = ccode.astype(np.int64) * len(rows) + rcode
    if len(target) and np.bincount(target, minlength=len(rows) * len(columns)).max() > 1:
        raise ValueError("Index contains duplicate entries, cannot reshape")
    block = np.full(len(columns) * len(rows), np.nan)
    block[target] = series.to_numpy(dtype=np.float64, na_value=np.nan)
    return pd.DataFrame(block.reshape(len(columns), len(rows)).T, index=rows.rename(index.names[other]),
                        columns=columns.rename(index.names[lv]), copy=False)


# The exchange's clock: a time-zone-aware stamp is read as the Shanghai wall time of its moment.
EXCHANGE_TZ = "Asia/Shanghai"


def trading_days(index: pd.DatetimeIndex) -> pd.DatetimeIndex:
    """Daily stamps as the midnight dates the market data uses, where that reading is unambiguous.

    A time zone is dropped after converting to exchange time; then, if every stamp carries the same time of day
    (a daily panel stamped at the close, 15:00), the time is dropped. Stamps with different times (intraday
    bars), or that would fall on one date twice, come back as they were.
    """
    days = index
    if days.tz is not None:
        days = days.tz_convert(EXCHANGE_TZ).tz_localize(None)
    if len(days):
        midnight = days.normalize()
        offsets = (days - midnight).unique()
        if len(offsets) == 1 and offsets[0] != pd.Timedelta(0) and midnight.is_unique:
            days = midnight
    if days is index or not (days.is_unique or not index.is_unique):
        return index
    return days.rename(index.name)


def check_labels(panel: pd.DataFrame, name: str) -> None:
    """Refuse a panel whose dates or order_book_ids repeat: a repeated label is counted twice or fails to align."""
    for labels, what in ((panel.index, "date"), (panel.columns, "order_book_id")):
        if not labels.is_unique:
            repeated = labels[labels.duplicated()].unique()
            if isinstance(repeated, pd.DatetimeIndex):
                repeated = [str(d.date()) if d == d.normalize() else str(d) for d in repeated[:10]]
            shown = ", ".join(str(v) for v in list(repeated)[:10]) + (
                f" and {len(repeated) - 10} more" if len(repeated) > 10 else "")
            raise ValueError(f"{name}: repeated {what}(s) {shown}")
