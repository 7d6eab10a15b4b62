"""Random panels with the awkward content real factor data has: NaN, ties, infinities, empty and one-value dates.

Shared by the differential tests and the benchmarks so both exercise the same inputs.
"""

from __future__ import annotations

import numpy as np
import pandas as pd


def random_panel(
    rows: int,
    cols: int,
    *,
    seed: int = 0,
    nan: float = 0.05,
    ties: bool = True,
    inf: int = 0,
    awkward_rows: bool = True,
    layout: str = "column",
) -> pd.DataFrame:
    """A (dates x instruments) float64 panel labelled like a factor panel.

    ``ties`` rounds a quarter of the columns so equal values occur; ``inf`` plants that many +/-inf cells;
    ``awkward_rows`` makes row 1 all-NaN and row 2 a single value (when the panel is tall enough).
    ``layout`` is the memory behind the frame, same values whichever: "column" (column-major, what pandas
    makes of a float frame), "row" (row-major) or "strided" (every other column of a wider row-major block,
    as a slice of a larger array leaves it).
    """
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols)) * 10.0
    if ties and cols:
        x[:, : max(1, cols // 4)] = np.round(x[:, : max(1, cols // 4)])
    if nan:
        x[rng.random((rows, cols)) < nan] = np.nan
    if inf and rows and cols:
        cells = rng.integers(0, rows * cols, size=inf)
        x.flat[cells] = np.where(rng.random(inf) < 0.5, np.inf, -np.inf)
    if awkward_rows and rows > 2 and cols > 1:
        x[1] = np.nan
        x[2] = np.nan
        x[2, cols // 2] = 1.5
    index = pd.bdate_range("2015-01-05", periods=rows, name="datetime")
    columns = pd.Index([f"{i:06d}.XSHE" for i in range(cols)], name="order_book_id")
    if layout == "column":
        return pd.DataFrame(x, index=index, columns=columns)
    if layout == "row":
        return pd.DataFrame(np.ascontiguousarray(x), index=index, columns=columns, copy=False)
    if layout == "strided":
        wide = np.full((rows, 2 * cols), np.nan)
        wide[:, ::2] = x
        return pd.DataFrame(wide[:, ::2], index=index, columns=columns, copy=False)
    raise ValueError(f"layout: expect 'column', 'row' or 'strided', got {layout!r}")


LAYOUTS = ("column", "row", "strided")


def regressor_panels(panel: pd.DataFrame, k: int = 3) -> list[pd.DataFrame]:
    """``k`` awkward panels with ``panel``'s labels to regress it on: the first correlated with it, the rest not."""
    rows, cols = panel.shape
    xs = [random_panel(rows, cols, seed=100 + j, nan=0.03, inf=2 if rows * cols > 5 else 0) for j in range(k)]
    if xs:
        xs[0] = xs[0] * 0.1 + panel.fillna(0.0) * 0.5
    return [x.set_axis(panel.index, axis=0).set_axis(panel.columns, axis=1) for x in xs]
