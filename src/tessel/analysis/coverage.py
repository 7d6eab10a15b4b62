"""How much of the factor each stage of the one-call analysis kept: cells per stage and instruments per date.

The analysis records the factor panel's valid cells per date after every stage (input, each mask, the
rebalance dates, each preprocessing step); the analysers' own tables give what the IC and the groups used.
Counting is one vectorised pass over each panel (no loop over dates or instruments).
"""

from __future__ import annotations

import numpy as np
import pandas as pd

__all__ = ["CoverageRecorder", "valid_per_date", "loss_lines"]

# Columns of the stage table.
COLUMNS = ["cells in", "cells", "dropped", "clipped"]


def valid_per_date(panel: pd.DataFrame) -> np.ndarray:
    """Number of cells with a value (not NaN) on each date of a factor panel."""
    values = panel.to_numpy(dtype=float, copy=False)
    return np.count_nonzero(~np.isnan(values), axis=1)


def changed_cells(before: pd.DataFrame, after: pd.DataFrame) -> int:
    """Cells with a value before and after a step that the step changed (the cells winsorization clipped)."""
    if before.shape != after.shape:
        after = after.reindex(index=before.index, columns=before.columns)
    a = before.to_numpy(dtype=float, copy=False)
    b = after.to_numpy(dtype=float, copy=False)
    return int(np.count_nonzero((a != b) & ~np.isnan(a) & ~np.isnan(b)))


class CoverageRecorder:
    """Cells per date after each stage, in the order the stages ran."""

    def __init__(self):
        self.stages: list[tuple[str, pd.Series, float]] = []

    def record(self, stage: str, panel: pd.DataFrame, clipped: float = np.nan) -> None:
        self.record_counts(stage, valid_per_date(panel), panel.index, clipped)

    def record_counts(self, stage: str, counts, dates, clipped: float = np.nan) -> None:
        self.stages.append((stage, pd.Series(np.asarray(counts, dtype=np.int64), index=dates), clipped))

    def counted(self, step, stage: str, clipped: bool = False):
        """The preprocessing step itself, its output counted under ``stage`` (and its clipped cells)."""
        inner = step.process

        def process(factor_data):
            out = inner(factor_data)
            self.record(stage, out, changed_cells(factor_data, out) if clipped else np.nan)
            return out

        step.process = process
        return step

    def tables(self, ic_result=None, quantile_result=None) -> tuple[pd.DataFrame, pd.DataFrame]:
        """
        覆盖率：各阶段的有效单元格数与每个日期使用的股票数。

        Parameters
        ----------
        ic_result : ICAnalysisResult, optional
            IC 分析结果（其 ``ic_pairs`` 给出每个日期计算 IC 所用的股票数）
        quantile_result : QuantileReturnAnalysisResult, optional
            分组分析结果（其 ``quantile_members`` 给出每个日期有分组的股票数）

        Returns
        -------
        (pandas.DataFrame, pandas.DataFrame)
            阶段表：行为阶段，列为 cells in（上一阶段的单元格数）、cells（本阶段后）、dropped（本阶段去掉的，
            cells in = cells + dropped）、clipped（去极值改动的单元格数）；
            日期表：行为分析日期，列为各阶段及 IC、分组所用的股票数
        """
        dates = self.stages[-1][1].index if self.stages else pd.DatetimeIndex([], name="datetime")
        rows, by_date = [], {}
        previous = None
        for stage, counts, clipped in self.stages:
            cells = int(counts.sum())
            rows.append((stage, cells if previous is None else previous, cells, clipped))
            by_date[stage] = counts.reindex(dates)
            previous = cells
        final = previous if previous is not None else 0
        pairs = getattr(ic_result, "ic_pairs", None)
        if pairs is not None:
            ic = ic_result.ic
            for column in pairs.columns:
                counts = pairs[column].astype(np.int64)
                with_returns = int(counts.sum())
                used = int(counts[ic[column].notna()].sum())
                rows.append((f"with forward returns ({column})", final, with_returns, np.nan))
                rows.append((f"used by IC ({column})", with_returns, used, np.nan))
                by_date[f"used by IC ({column})"] = counts.where(ic[column].notna(), 0).reindex(dates)
        labelled = getattr(quantile_result, "quantile_members", None) if quantile_result is not None else None
        if labelled is None and quantile_result is not None and quantile_result.quantile_detail is not None:
            detail = quantile_result.quantile_detail
            labelled = pd.Series(np.count_nonzero(detail.notna().to_numpy(), axis=1), index=detail.index)
        if labelled is not None:
            rows.append(("used by groups", final, int(labelled.sum()), np.nan))
            by_date["used by groups"] = labelled.reindex(dates)
        table = pd.DataFrame([(r[1], r[2], r[1] - r[2], r[3]) for r in rows], columns=COLUMNS,
                             index=pd.Index([r[0] for r in rows], name="stage"))
        table[["cells in", "cells", "dropped"]] = table[["cells in", "cells", "dropped"]].astype(np.int64)
        per_date = pd.DataFrame(by_date, index=dates)
        per_date.index.name = "datetime"
        table.attrs["line"] = _headline(table, per_date, first_cells=rows[0][2] if rows else 0, final=final)
        table.attrs["notes"] = loss_lines(table)
        return table, per_date


def _headline(table: pd.DataFrame, per_date: pd.DataFrame, first_cells: int, final: int) -> str:
    """One line for a report header: the share of the input cells the analysers got, and the instruments per
    date of the first IC period."""
    parts = []
    if first_cells:
        parts.append(f"{final:,} of {first_cells:,} factor cells left after masks and preprocessing "
                     f"({final / first_cells:.1%})")
    used = [c for c in per_date.columns if c.startswith("used by IC (")]
    if used and len(per_date):
        counts = per_date[used[0]]
        parts.append(f"instruments per date {used[0][len('used by '):]}: min {int(counts.min())}, "
                     f"median {counts.median():g}, max {int(counts.max())}")
    return "; ".join(parts)


def loss_lines(table: pd.DataFrame) -> list[str]:
    """One line per stage that dropped or clipped cells, e.g. "after masks: ST: dropped 1,234 of 50,000 cells
    (2.5%), 48,766 left"."""
    lines = []
    for stage, cells_in, cells, dropped, clipped in table[COLUMNS].itertuples():
        parts = []
        if dropped > 0:
            parts.append(f"dropped {int(dropped):,} of {int(cells_in):,} cells ({dropped / cells_in:.1%}), "
                         f"{int(cells):,} left")
        if clipped > 0:
            parts.append(f"clipped {int(clipped):,} cells")
        if parts:
            lines.append(f"{stage}: {'; '.join(parts)}")
    return lines
