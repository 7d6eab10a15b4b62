"""One registry of (our operator, the plain pandas/numpy formula it must equal).

The differential tests run every entry on awkward random panels; ``bench/run.py`` times the same pairs on a
large panel. Each kernel family adds its entries in its own module ``tests/oracles_<family>.py`` defining
``CASES``; they are collected here. ``ours`` and ``oracle`` take the same arguments (built by ``make_args``
from a panel) and return comparable pandas objects.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable

import pandas as pd


@dataclass(frozen=True)
class Case:
    name: str
    ours: Callable[..., Any]
    oracle: Callable[..., Any]
    make_args: Callable[[pd.DataFrame], tuple] = lambda panel: (panel,)
    rtol: float = 1e-12
    atol: float = 0.0
    tags: frozenset = field(default_factory=frozenset)


def _ours_row_mean_std(panel):
    from tessel._panel import row_mean_std

    return row_mean_std(panel)


def _oracle_row_mean_std(panel):
    return panel.mean(axis=1), panel.std(axis=1)


_OWN_CASES: list[Case] = [
    Case("row_mean_std", _ours_row_mean_std, _oracle_row_mean_std),
]
_REGISTRY: list[Case] = []


def __getattr__(name: str):
    # CASES is gathered on first use rather than at import, so a family module can be imported on its own
    # (it imports Case from here) without a circular import.
    if name != "CASES":
        raise AttributeError(name)
    if not _REGISTRY:
        import importlib
        from pathlib import Path

        _REGISTRY.extend(_OWN_CASES)
        for path in sorted(Path(__file__).resolve().parent.glob("oracles_*.py")):
            _REGISTRY.extend(importlib.import_module(f"tests.{path.stem}").CASES)
    return _REGISTRY


def assert_same(ours, oracle, rtol=1e-12, atol=0.0):
    """Compare results that may be DataFrames, Series, arrays or tuples of them."""
    if isinstance(ours, tuple):
        assert isinstance(oracle, tuple) and len(ours) == len(oracle)
        for a, b in zip(ours, oracle):
            assert_same(a, b, rtol, atol)
    elif isinstance(ours, pd.DataFrame):
        pd.testing.assert_frame_equal(ours, oracle, rtol=rtol, atol=atol, check_dtype=False, check_freq=False)
    elif isinstance(ours, pd.Series):
        pd.testing.assert_series_equal(ours, oracle, rtol=rtol, atol=atol, check_dtype=False, check_freq=False)
    else:
        import numpy as np

        np.testing.assert_allclose(ours, oracle, rtol=rtol, atol=atol, equal_nan=True)
