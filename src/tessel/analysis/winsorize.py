"""Winsorizing methods by name: per-date functions and whole-panel (batch) functions."""

# method name -> function(one date's cross-section as a Series) -> Series with the same index
WINSORIZE_METHODS = {}
# method name -> function(factor panel) -> winsorized factor panel
BATCH_WINSORIZE_METHODS = {}
