"""The raw-query client: named queries whose rows callers turn into their own tables."""

from __future__ import annotations

import pandas as pd

from vantix import cache

# Each named query returns full-history rows as tuples in this column order.
_QUERIES = {
    "__internal__zx2019_industry": (
        "SELECT first_industry_name, order_book_id, start_date FROM industry_citics ORDER BY order_book_id, start_date",
        ("first_industry_name", "order_book_id", "start_date"),
    ),
    "__internal__shenwan_industry": (
        "SELECT index_name, order_book_id, start_date, version FROM industry_sws "
        "ORDER BY order_book_id, start_date, version",
        ("index_name", "order_book_id", "start_date", "version"),
    ),
}


class Client:
    """本地行情库的查询客户端。"""

    def execute(self, name: str, *args, **kwargs) -> list[tuple]:
        """执行一个命名查询。

        Parameters
        ----------
        name : str
            "__internal__zx2019_industry"（中信 2019 一级行业全历史：first_industry_name, order_book_id,
            start_date）或 "__internal__shenwan_industry"（申万一级行业全历史：index_name, order_book_id,
            start_date, version）。

        Returns
        -------
        list of tuple
            每行一个元组，列顺序如上；start_date 为零点 pandas.Timestamp。

        Examples
        --------
        >>> rows = vantix.client.get_client().execute("__internal__zx2019_industry")  # doctest: +SKIP
        >>> pd.DataFrame(rows, columns=["first_industry_name", "order_book_id", "start_date"])  # doctest: +SKIP
        """
        if args or kwargs:
            raise TypeError(f"execute({name!r}) takes no further arguments")
        if name not in _QUERIES:
            raise ValueError(f"unknown query {name!r}, expect one of {sorted(_QUERIES)}")
        sql, columns = _QUERIES[name]

        def read(cur):
            df = cur.execute(sql).df()
            df["start_date"] = pd.to_datetime(df["start_date"]).astype("datetime64[ns]")
            return df[list(columns)]

        return list(cache.cached("raw", (name,), read).itertuples(index=False, name=None))


_client = Client()


def get_client() -> Client:
    """返回查询客户端（进程内唯一）。"""
    return _client
