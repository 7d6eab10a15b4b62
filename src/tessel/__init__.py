"""tessel: equity factor research for the Chinese A-share market, with a fast C++ core."""

__version__ = "0.1.0"

from tessel.interface import Factor  # noqa: E402
from tessel.rolling import CORR, DELTA, MA, PCT_CHANGE, REF, STD, SUM, TS_MAX, TS_MIN, TS_RANK  # noqa: E402

__all__ = ["Factor", "MA", "STD", "SUM", "TS_MIN", "TS_MAX", "REF", "DELTA", "PCT_CHANGE", "TS_RANK", "CORR"]
