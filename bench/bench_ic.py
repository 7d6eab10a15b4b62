"""The IC step against the whole step as first written: pandas forward returns, the stacked
(date, instrument) table built for every run, then one scipy.stats.spearmanr call per date and period.

The registry case ``ic_rank`` (tests/oracles_ic.py) times the date-by-date loop alone.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from tests.oracles import Case
from tests.oracles_ic import PERIODS, _args, _oracle_forward_returns, _oracle_ic, _ours_ic


def _reference_step(factor, returns):
    dates = factor.index.intersection(returns.index)
    table = _oracle_forward_returns(returns, dates, PERIODS)
    aligned = factor.reindex(dates, columns=returns.columns)
    data = {"factor": np.concatenate(aligned.to_numpy())}
    for field, values in table.items():
        data[field] = np.concatenate(values.to_numpy())
    index = pd.MultiIndex.from_product([dates, returns.columns], names=["datetime", "order_book_id"])
    pd.DataFrame(data, index=index)
    return _oracle_ic(True)(factor, returns)


CASES = [
    Case("ic_rank_whole_step", _ours_ic(True), _reference_step, _args, tags=frozenset({"slow_peer"})),
]
