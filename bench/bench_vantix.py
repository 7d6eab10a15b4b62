"""Market-store reads at panel size: the (dates x instruments) close panel the analysis builds.

The store is a demo market with as many stocks and trading dates as the bench panel, built once and kept
under the vantix cache directory (about a minute and 400 MB at 2500 x 4000).
"""

from __future__ import annotations

from tests.oracles import Case


def _store_args(panel):
    import vantix
    from vantix.calendar import trading_calendar
    from vantix.demo import build_demo_store
    from vantix.store import default_path

    rows, cols = panel.shape
    calendar = trading_calendar("2010-01-01", "2040-12-31")[:rows]
    path = default_path().parent / f"bench-{cols}x{rows}.duckdb"
    if not path.exists():
        build_demo_store(path, n_stocks=cols, start=calendar[0], end=calendar[-1], seed=0)
    vantix.init(path)
    ids = list(vantix.all_instruments("CS").order_book_id)
    return ids, calendar[0], calendar[-1]


def _panels(ids, start, end):
    import vantix

    return vantix.get_price_panels(ids, start, end, fields="close", adjust_type="post")["close"]


def _long_then_unstack(ids, start, end):
    import vantix

    long = vantix.get_price(order_book_ids=ids, start_date=start, end_date=end, fields="close",
                            adjust_type="post", expect_df=True)
    return long["close"].unstack(0).reindex(index=vantix.get_trading_dates(start, end), columns=ids)


CASES = [Case("store_close_panel", _panels, _long_then_unstack, make_args=_store_args, tags=frozenset({"slow_peer"}))]
