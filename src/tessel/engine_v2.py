"""因子表达式计算引擎：读取叶子因子，按依赖顺序计算每个节点，返回区间内的因子面板。"""

from __future__ import annotations

import numpy as np
import pandas as pd

from ._panel import as_array, like, trading_days, values_of
from .interface import AbstractFactor, Factor, LeafFactor, load_daily_fields

__all__ = ["execute_factor"]

# Far enough back to reach the first date of any store's calendar.
_CALENDAR_START = "1990-01-01"


def execute_factor(factor, order_book_ids, start_date, end_date, universe=None):
    """计算因子表达式在给定股票和区间上的因子面板。

    叶子因子每个只读取一次（同名的 ``Factor`` 合并为一次行情查询），并向 ``start_date`` 之前多读取
    表达式所需的回看交易日数（``factor.shift``）；每个节点只计算一次，子节点的面板先按交易日和股票对齐
    再传给 ``execute``。停牌日等缺失数据为 NaN。

    Parameters
    ----------
    factor : AbstractFactor
        因子表达式，例如 ``Factor('close') / REF(Factor('close'), 20) - 1``。
    order_book_ids : str or list of str
        股票代码列表，结果每只股票一列，顺序不变。
    start_date, end_date : date-like
        区间起止日期（含两端），如 '2017-01-03'、'20170103'、datetime.date 或 pandas.Timestamp。
    universe : str or list of str, optional
        股票池：指数代码（如 '000300.XSHG'），某日不属于该指数成分股的股票在该日的结果为 NaN；或
        order_book_id 列表（自定义股票池，整个区间固定不变），不在列表中的股票结果为 NaN。
        表达式本身仍在全部 ``order_book_ids`` 上计算。

    Returns
    -------
    pandas.DataFrame
        行为 ``start_date`` 至 ``end_date`` 的每个交易日（索引名 datetime），列为 ``order_book_ids``
        （列名 order_book_id），float64。

    Examples
    --------
    >>> from tessel import Factor, REF
    >>> execute_factor(Factor('close') / REF(Factor('close'), 20) - 1,
    ...                ['000001.XSHE', '600000.XSHG'], '2017-01-03', '2017-06-30')  # doctest: +SKIP
    """
    import vantix

    if not isinstance(factor, AbstractFactor):
        raise ValueError("factor must be a factor expression (AbstractFactor), got {!r}".format(factor))
    ids = _instrument_list(order_book_ids)
    dates = pd.DatetimeIndex(vantix.get_trading_dates(start_date, end_date))
    if len(dates) == 0:
        raise ValueError("no trading date between {} and {}".format(start_date, end_date))
    shift = factor.shift
    if isinstance(shift, bool) or not isinstance(shift, (int, np.integer)) or shift < 0:
        raise ValueError("{!r} reports shift {!r}; a look-back must be a non-negative int".format(factor, shift))
    # Look-back dates before the store's first trading date do not exist: windows there are simply short.
    before = pd.DatetimeIndex(vantix.get_trading_dates(_CALENDAR_START, dates[0]))[:-1]
    grid = before[len(before) - min(int(shift), len(before)):].append(dates)
    grid.name = "datetime"
    columns = pd.Index(ids, name="order_book_id")

    panels = _load_leaves(factor, ids, grid, columns)
    result = _Evaluator(grid, columns, panels, reuse=True).value(factor)
    result = result.iloc[len(grid) - len(dates):]
    if universe is not None:
        result = result.where(_membership(universe, result.index, columns))
    return result


def _instrument_list(order_book_ids):
    ids = [order_book_ids] if isinstance(order_book_ids, str) else list(order_book_ids)
    if not ids:
        raise ValueError("order_book_ids must not be empty")
    if not all(isinstance(i, str) for i in ids):
        raise ValueError("order_book_ids must be str, got {!r}".format([i for i in ids if not isinstance(i, str)]))
    index = pd.Index(ids)
    if not index.is_unique:
        raise ValueError("order_book_ids holds duplicates: {}".format(sorted(set(index[index.duplicated()]))))
    return ids


def _walk(node, seen):
    """Every distinct node of the graph, children before parents."""
    if id(node) in seen:
        return
    seen[id(node)] = node
    for child in node.sub_factors:
        if not isinstance(child, AbstractFactor):
            raise ValueError("{!r} lists {!r} among its sub_factors; expected factor expressions".format(node, child))
        _walk(child, seen)


def _load_leaves(factor, ids, grid, columns):
    """{id(leaf): panel on the grid}: one store query for all daily fields, one call per other leaf. ``factor``
    may be a list of expressions: their leaves are read together."""
    seen = {}
    for root in factor if isinstance(factor, list) else [factor]:
        _walk(root, seen)
    leaves = [n for n in seen.values() if not n.sub_factors]
    for leaf in leaves:
        if not isinstance(leaf, LeafFactor):
            raise ValueError("{!r} has no sub_factors and is not a leaf factor it could be read from".format(leaf))
    start, end = grid[0], grid[-1]
    fields = [leaf.name for leaf in leaves if type(leaf) is Factor]
    daily = load_daily_fields(fields, ids, start, end) if fields else {}
    panels = {}
    row_major = {}  # id(panel read) -> (that panel, its row-major copy): leaves of one field share one copy
    for leaf in leaves:
        panel = _align(daily[leaf.name] if type(leaf) is Factor else leaf.load(ids, start, end), grid, columns, leaf)
        if id(panel) not in row_major:
            # Stored row-major once, so every kernel that reads the leaf gets it without another transpose.
            row_major[id(panel)] = (panel, like(panel, as_array(panel)))
        panels[id(leaf)] = row_major[id(panel)][1]
    return panels


def _align(panel, grid, columns, node):
    if not isinstance(panel, pd.DataFrame):
        raise ValueError("{!r} gave {}, expected a DataFrame of dates x order_book_id".format(
            node, type(panel).__name__))
    if panel.index.equals(grid) and panel.columns.equals(columns):
        return panel
    if not isinstance(panel.index, pd.DatetimeIndex):
        panel = panel.set_axis(pd.to_datetime(panel.index), axis=0)
    # A time zone or a close time on every date would match no date of the grid: every value would be lost.
    days = trading_days(panel.index)
    if days is not panel.index:
        panel = panel.set_axis(days, axis=0)
    if not panel.index.is_unique or not panel.columns.is_unique:
        raise ValueError("{!r} gave a panel with repeated dates or order_book_ids".format(node))
    return panel.reindex(index=grid, columns=columns)


class _Evaluator:
    """Evaluates each node once (memo by identity, or by ``key(node)``), handing it its children's panels aligned
    on the grid.

    With ``reuse``, for one expression evaluated alone (its panels read by no one but the expression and the
    caller of ``value``), an arithmetic operator writes its result into the array of an operand that no other
    node reads and that a built-in node made (never a leaf's, a user node's or a shared one): a chain such as
    ``close / REF(close, 20) - 1`` then fills one new panel instead of three. Large new panels cost their first
    touch of fresh memory, about as much as computing them.
    """

    def __init__(self, grid, columns, panels, key=id, reuse=False):
        self._grid = grid
        self._columns = columns
        self._memo = dict(panels)
        self._key = key
        self._keep = []  # holds the nodes so their ids stay unique while the memo lives
        self._reuse = reuse
        self._uses = None  # key -> the number of reads of the node's panel by the nodes above it
        self._leaves = [values_of(p) for p in panels.values() if isinstance(p, pd.DataFrame)] if reuse else []

    def value(self, node):
        if self._reuse and self._uses is None:
            self._uses = _reads(node, self._key)
        key = self._key(node)
        if key not in self._memo:
            children = [self.value(child) for child in node.sub_factors]
            self._keep.append(node)
            into = self._spare(node, children) if self._reuse else None
            panel = node._apply(children, into) if into is not None else node.execute(*children)
            self._memo[key] = _align(panel, self._grid, self._columns, node)
        return self._memo[key]

    def _spare(self, node, children):
        """The array of an operand of arithmetic operator ``node`` that it may write its result into, or None."""
        from tessel.interface import _IN_PLACE, _Operator
        from tessel.rolling import _NativeCombinedRollingFactor, _NativeRollingFactor

        if type(node) is not _Operator or node._op not in _IN_PLACE:
            return None
        shape = (len(self._grid), len(self._columns))
        for child, panel in zip(node.sub_factors, children):
            # Built-in nodes return a new panel of their own; a panel read once is read by this node only.
            if type(child) not in (_Operator, _NativeRollingFactor, _NativeCombinedRollingFactor):
                continue
            if self._uses.get(self._key(child)) != 1:
                continue
            values = panel.to_numpy(dtype=np.float64, na_value=np.nan)
            if values.shape != shape or values.dtype != np.float64:
                continue
            # Never a leaf's memory (the client's cached data), whatever a node hands back.
            if any(np.may_share_memory(values, leaf) for leaf in self._leaves):
                continue
            if not values.flags.writeable:
                try:
                    values.flags.writeable = True  # pandas hands out its blocks read-only; this one is ours alone
                except ValueError:
                    continue
            return values
        return None



def _reads(root, key):
    """{key(node): how many times the nodes of ``root`` read node's panel} (a child named twice, twice)."""
    reads, seen, stack = {}, set(), [root]
    while stack:
        node = stack.pop()
        if key(node) in seen:
            continue
        seen.add(key(node))
        for child in node.sub_factors:
            reads[key(child)] = reads.get(key(child), 0) + 1
            stack.append(child)
    return reads


def _check_universe(universe):
    """The universe as given (None, or an index order_book_id), or a list of order_book_ids as a list of str.

    An index id must name an index of the store (whether it has members is checked where they are read); the
    ids of a list must all be known to the store.
    """
    import vantix

    if universe is None:
        return universe
    if isinstance(universe, str):
        instrument = vantix.instruments(universe)
        if instrument is None:
            raise ValueError("universe: unknown order_book_id {}, expect an index of the store".format(universe))
        if instrument.type != "INDX":
            raise ValueError("universe: {} is not an index; give an index order_book_id, or a list of "
                             "order_book_ids for a fixed pool".format(universe))
        return universe
    if isinstance(universe, (list, tuple, pd.Index, pd.Series, np.ndarray)):
        ids = list(universe)
        if ids and all(isinstance(i, str) for i in ids):
            known = set(vantix.all_instruments()["order_book_id"])
            unknown = [i for i in dict.fromkeys(ids) if i not in known]
            if unknown:
                more = " and {} more".format(len(unknown) - 10) if len(unknown) > 10 else ""
                shown = ", ".join(unknown[:10]) + more
                raise ValueError("universe: unknown order_book_id(s) {}".format(shown))
            return list(dict.fromkeys(ids))
    raise ValueError("universe: expect None, an index order_book_id such as '000300.XSHG' or a non-empty list of "
                     "order_book_ids, got {!r}".format(universe))


def _membership(universe, dates, columns):
    """Boolean (dates x instruments): member of the index on that date (the last listing on or before it); for
    a list of order_book_ids, the same members on every date."""
    import vantix

    universe = _check_universe(universe)
    if universe is None:
        raise ValueError("universe: expect an index order_book_id or a list of order_book_ids, got None")
    if isinstance(universe, list):
        member = columns.isin(universe)
        return pd.DataFrame(np.broadcast_to(member, (len(dates), len(columns))).copy(), index=dates, columns=columns)
    by_date = dict(vantix.index_components(universe, start_date=dates[0], end_date=dates[-1]))
    if dates[0] not in by_date:
        by_date[dates[0]] = vantix.index_components(universe, date=dates[0])
    pairs = pd.Series(by_date, dtype=object).explode().dropna()
    # One boolean cell per (listing date, member), set by position: a cross-tabulation aggregates every pair in
    # Python, seconds for an index of a few hundred members over ten years.
    keys = pd.DatetimeIndex(sorted(by_date))
    ids = pd.Index(pairs.to_numpy())
    members = ids.unique()
    cells = np.zeros((len(keys), len(members)), dtype=bool)
    cells[keys.get_indexer(pd.DatetimeIndex(pairs.index)), members.get_indexer(ids)] = True
    listed = pd.DataFrame(cells, index=keys, columns=members).reindex(columns=columns, fill_value=False)
    return listed.reindex(dates, method="ffill").fillna(False).astype(bool).set_axis(columns, axis=1)
