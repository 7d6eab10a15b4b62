"""The one crossing between pandas panels and the native kernels.

Every public operator turns its DataFrame into a C-contiguous float64 array here, once, calls a kernel of
``tessel._core``, and wraps the result back with the panel's labels. The kernels refuse anything else
(``noconvert``), so a copy can only happen here, visibly.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator

import numpy as np
import pandas as pd

from tessel import _core

__all__ = ["as_array", "like", "threads", "row_mean_std"]


def as_array(values, *, any_layout: bool = False) -> np.ndarray:
    """Return ``values`` (DataFrame, Series or array) as a C-contiguous float64 ndarray, copying only if needed.

    With ``any_layout``, a Fortran-ordered 2-D array (a float frame's own memory) is returned as is, for
    kernels that take either layout.
    """
    if isinstance(values, (pd.DataFrame, pd.Series)):
        values = values.to_numpy(dtype=np.float64, na_value=np.nan)
    values = np.asarray(values, dtype=np.float64)
    if any_layout and values.ndim == 2 and values.flags.f_contiguous:
        return values
    if values.ndim == 2 and not values.flags.c_contiguous and values.flags.f_contiguous and values.size:
        # pandas stores a float frame column-major; the native transpose beats numpy's copy several times.
        return _core.to_row_major(values)
    return np.ascontiguousarray(values)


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


def row_mean_std(panel: pd.DataFrame, ddof: int = 1) -> tuple[pd.Series, pd.Series]:
    """Per-date mean and standard deviation, NaN skipped, as ``panel.mean(axis=1)`` / ``panel.std(axis=1)``."""
    mean, std = _core.row_mean_std(as_array(panel), int(ddof))
    return pd.Series(mean, index=panel.index), pd.Series(std, index=panel.index)
