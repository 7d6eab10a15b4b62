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
    """``k`` awkward panels with ``panel``'s labels to regress it on: the first correlated with it, the rest not.
    Each is held in ``panel``'s memory layout."""
    rows, cols = panel.shape
    xs = [random_panel(rows, cols, seed=100 + j, nan=0.03, inf=2 if rows * cols > 5 else 0) for j in range(k)]
    if xs:
        xs[0] = xs[0] * 0.1 + panel.fillna(0.0) * 0.5
    return [held_like(x.set_axis(panel.index, axis=0).set_axis(panel.columns, axis=1), panel) for x in xs]


def held_like(frame: pd.DataFrame, panel: pd.DataFrame) -> pd.DataFrame:
    """``frame`` held in the memory layout of ``panel`` (row-major, column-major or strided), so that a kernel
    taking several panels meets each layout on all of its inputs."""
    values = panel.to_numpy()
    if values.ndim != 2 or values.size == 0:
        return frame
    if values.flags.c_contiguous:
        name = "row_major"
    elif values.flags.f_contiguous:
        name = "column_major"
    else:
        name = "strided"
    return layouts(frame)[name]


def extreme_panel(rows: int, cols: int, *, seed: int = 0) -> pd.DataFrame:
    """A ``random_panel`` whose instruments live at magnitudes from 1e-8 to 1e8 apart, with a run of equal values
    in each of two instruments (-1e150 and 5e-324) that a window holds whole.

    Values whose sums overflow or cancel to nothing (-1e308 runs, a date whose values sum to below 1e-308, 5e307
    beside infinities) have targeted tests: in a general sum their result is rounding noise in any
    implementation, pandas' included.
    """
    panel = random_panel(rows, cols, seed=seed, nan=0.05, inf=max(1, rows * cols // 40) if rows * cols > 5 else 0)
    if not rows or not cols:
        return panel
    rng = np.random.default_rng(seed + 1)
    x = panel.to_numpy(copy=True)
    x *= 10.0 ** rng.integers(-8, 9, size=cols)
    if cols > 2:
        x[:, 0], x[:, 1] = -1e150, 5e-324
    return pd.DataFrame(x, index=panel.index, columns=panel.columns)


def layouts(panel: pd.DataFrame) -> dict[str, pd.DataFrame]:
    """The same panel held row-major, column-major and as a strided view of a larger block, as frames reach the
    kernels from numpy, from pandas' own construction and from slicing."""
    values = panel.to_numpy(copy=True)
    block = np.full((2 * values.shape[0] + 1, 2 * values.shape[1] + 1), 7.0)
    block[1::2, 1::2] = values
    held = {"row_major": np.ascontiguousarray(values), "column_major": np.asfortranarray(values),
            "strided": block[1::2, 1::2]}
    return {name: pd.DataFrame(v, index=panel.index, columns=panel.columns, copy=False) for name, v in held.items()}
