"""vantix: a local A-share market-data client on an embedded DuckDB store."""

__version__ = "0.1.0"
