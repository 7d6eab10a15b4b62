"""tessel: equity factor research for the Chinese A-share market, with a fast C++ core."""

__version__ = "0.1.0"
