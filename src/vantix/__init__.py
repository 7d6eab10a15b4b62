"""vantix: a local A-share market-data client on an embedded DuckDB store.

Point it at a store with ``vantix.init(path)`` (or the ``VANTIX_STORE`` environment variable; default
``~/.cache/vantix/market.duckdb``), fill one with ``vantix demo`` or ``vantix import DIR``.
"""

from vantix import client, decorators
from vantix.cache import cache_clear, cache_info, set_cache_limit
from vantix.api import (
    Instrument,
    all_instruments,
    get_combined_index_components,
    get_instrument_industry,
    get_next_trading_date,
    get_previous_trading_date,
    get_price,
    get_price_panels,
    get_style_factor_exposure,
    get_trading_dates,
    index_components,
    instruments,
    is_st_stock,
)
from vantix.store import STYLE_FACTORS, StoreError, init, store_path

__version__ = "0.1.0"

__all__ = [
    "Instrument",
    "STYLE_FACTORS",
    "StoreError",
    "all_instruments",
    "cache_clear",
    "cache_info",
    "client",
    "decorators",
    "get_combined_index_components",
    "get_instrument_industry",
    "get_next_trading_date",
    "get_previous_trading_date",
    "get_price",
    "get_price_panels",
    "get_style_factor_exposure",
    "get_trading_dates",
    "index_components",
    "init",
    "instruments",
    "is_st_stock",
    "set_cache_limit",
    "store_path",
]
