"""A factor expression evaluated end to end on the bench market store, against the same computation written
directly in pandas on the store's price panels (the expression engine's overhead shows in the ratio)."""

from __future__ import annotations

from bench_vantix import _store_args
from tests.oracles import Case


def _expression(ids, start, end):
    from tessel import CORR, REF, STD, Factor
    from tessel.engine_v2 import execute_factor

    close = Factor("close")
    expr = STD(close / REF(close, 1) - 1, 20) + CORR(close, Factor("volume"), 20)
    return execute_factor(expr, ids, start, end)


def _pandas(ids, start, end):
    import vantix

    p = vantix.get_price_panels(ids, start, end, fields=["close", "volume"], adjust_type="post")
    close, volume = p["close"], p["volume"]
    out = (close / close.shift(1) - 1).rolling(20).std() + close.rolling(20).corr(volume)
    return out


CASES = [Case("expression_std_corr", _expression, _pandas, make_args=_store_args, tags=frozenset({"slow_peer"}))]
