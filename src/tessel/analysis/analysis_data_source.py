"""The market data a one-call factor analysis reads, behind one object so a caller can substitute it."""

from __future__ import annotations

import pandas as pd


class AnalysisDataSource:
    """
    因子分析的数据源：交易日历、股票列表、指数成分、ST 标记与上市日期，数据来自 vantix。

    Parameters
    ----------
    无

    Returns
    -------
    AnalysisDataSource

    Examples
    --------
    >>> source = AnalysisDataSource()
    >>> source.get_trading_dates('2017-01-01', '2017-01-10')
    """

    def get_trading_dates(self, start_date, end_date) -> pd.DatetimeIndex:
        """起止日期之间（含两端）的交易日，升序。"""
        import vantix

        return vantix.get_trading_dates(start_date, end_date)

    def get_previous_trading_date(self, date) -> pd.Timestamp:
        """给定日期的前一个交易日。"""
        import vantix

        return vantix.get_previous_trading_date(date)

    def all_instruments(self, type="CS") -> pd.DataFrame:  # noqa: A002 - the call form uses `type`
        """合约列表，含 order_book_id、listed_date、de_listed_date（"%Y-%m-%d" 文本，未退市为 "0000-00-00"）。"""
        import vantix

        return vantix.all_instruments(type)

    def get_combined_index_components(self, universe, start_date, end_date) -> list[str]:
        """区间内曾属于指数 universe 的全部成分股。"""
        import vantix

        return vantix.get_combined_index_components(universe, start_date, end_date)

    def instruments(self, order_book_ids):
        """合约信息记录（order_book_id、listed_date、de_listed_date 等属性）。"""
        import vantix

        return vantix.instruments(order_book_ids)

    def index_membership(self, universe, dates: pd.DatetimeIndex, order_book_ids) -> pd.DataFrame:
        """
        每个交易日的指数成分标记（当日及之前最近一次成分记录，无未来信息）。

        Returns
        -------
        pandas.DataFrame
            行为 dates，列为 order_book_ids，值为 bool。
        """
        from tessel.engine_v2 import _membership

        dates = pd.DatetimeIndex(dates)
        columns = pd.Index(order_book_ids)
        if len(dates) == 0:
            return pd.DataFrame(False, index=dates, columns=columns)
        # The expression engine's own membership table, so both paths mask a universe the same way.
        return _membership(universe, dates, columns)

    def is_st_stock(self, order_book_ids, start_date, end_date) -> pd.DataFrame:
        """每个交易日是否为 ST 的布尔表（行为交易日，列为 order_book_id）。"""
        import vantix

        return vantix.is_st_stock(order_book_ids, start_date, end_date)

    def listed_dates(self, order_book_ids) -> pd.Series:
        """上市日期（Timestamp），以 order_book_id 为索引；未知代码为 NaT。"""
        records = self.instruments(list(order_book_ids))
        found = pd.Series({r.order_book_id: r.listed_date for r in records}, dtype=object)
        return pd.to_datetime(found.reindex(list(order_book_ids)))
