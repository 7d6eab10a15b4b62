"""Preprocessing steps against their plain pandas formulas."""

from __future__ import annotations

import numpy as np
import pandas as pd

from tests.oracles import Case


def pandas_normalize(panel: pd.DataFrame) -> pd.DataFrame:
    # Statistics of each date from its finite values; infinite z-scores become 0.
    finite = panel.where(np.isfinite(panel))
    z = panel.sub(finite.mean(axis=1), axis=0).div(finite.std(axis=1), axis=0)
    return z.where(lambda x: ~np.isinf(x), 0)


def _ours_normalize(panel):
    from tessel.analysis import Normalization

    return Normalization().process(panel)


CASES = [Case("normalization", _ours_normalize, pandas_normalize, rtol=1e-11, atol=1e-13)]
