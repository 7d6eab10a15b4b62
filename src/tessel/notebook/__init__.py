"""Notebook entry: ``from tessel.notebook import factor_analysis``."""

from tessel.notebook.exposure import execute_factor, factor_analysis

__all__ = ["factor_analysis", "execute_factor"]
