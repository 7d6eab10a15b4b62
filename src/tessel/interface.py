"""因子表达式的基础类：叶子因子、组合因子和算术/比较运算。

An expression is a tree of nodes. Leaves read a panel (dates x instruments) from the market-data store or a
user function; every other node names its children in ``sub_factors`` and computes its panel from theirs in
``execute``. The engine (``tessel.engine_v2``) walks the tree; nodes never touch data themselves.
"""

from __future__ import annotations

import numbers
import operator

import numpy as np
import pandas as pd

__all__ = ["AbstractFactor", "LeafFactor", "Factor", "UserDefinedLeafFactor", "CombinedFactor"]


class AbstractFactor:
    """因子表达式节点的抽象基类。

    每个节点提供：

    - ``shift``：计算该节点需要额外回看的交易日数；
    - ``sub_factors``：需先计算的子节点，按传给 ``execute`` 的顺序；
    - ``execute(*factors)``：由子节点的因子面板（行：日期，列：order_book_id）计算本节点的面板；
    - ``dependencies``、``expr``；
    - 运算符 ``+ - * / ** -x abs(x)`` 及比较 ``< <= > >= == !=``，生成逐元素的组合节点。

    比较运算的结果为 1.0（真）或 0.0（假），任一侧缺失时为 NaN。节点按对象身份哈希；
    ``==`` 生成表达式节点而非布尔值，因此节点不能直接用于 ``if`` 判断。

    Examples
    --------
    >>> from tessel import Factor
    >>> Factor('close') / Factor('open') - 1
    ((Factor('close') / Factor('open')) - 1)
    """

    shift = 0

    # numpy scalars and arrays defer to the reflected operators below instead of building object arrays.
    __array_ufunc__ = None

    def execute(self, *factors):
        raise NotImplementedError

    @property
    def sub_factors(self):
        raise NotImplementedError

    @property
    def expr(self):
        return self

    @property
    def dependencies(self):
        """该表达式所依赖的叶子因子（去重，按首次出现的顺序）。"""
        seen, out, stack = set(), [], [self]
        while stack:
            node = stack.pop()
            if id(node) in seen:
                continue
            seen.add(id(node))
            children = list(node.sub_factors)
            if not children:
                out.append(node)
            stack.extend(reversed(children))
        return out

    # Nodes are dictionary keys by identity: `==` below builds an expression, not a truth value.
    __hash__ = object.__hash__

    def __bool__(self):
        raise TypeError("the truth value of a factor expression is ambiguous; compare nodes with `is`")

    def __add__(self, other):
        return _binary("+", self, other)

    def __radd__(self, other):
        return _binary("+", other, self)

    def __sub__(self, other):
        return _binary("-", self, other)

    def __rsub__(self, other):
        return _binary("-", other, self)

    def __mul__(self, other):
        return _binary("*", self, other)

    def __rmul__(self, other):
        return _binary("*", other, self)

    def __truediv__(self, other):
        return _binary("/", self, other)

    def __rtruediv__(self, other):
        return _binary("/", other, self)

    def __pow__(self, other):
        return _binary("**", self, other)

    def __rpow__(self, other):
        return _binary("**", other, self)

    def __neg__(self):
        return _Operator("neg", self)

    def __abs__(self):
        return _Operator("abs", self)

    def __lt__(self, other):
        return _binary("<", self, other)

    def __le__(self, other):
        return _binary("<=", self, other)

    def __gt__(self, other):
        return _binary(">", self, other)

    def __ge__(self, other):
        return _binary(">=", self, other)

    def __eq__(self, other):
        return _binary("==", self, other)

    def __ne__(self, other):
        return _binary("!=", self, other)


class LeafFactor(AbstractFactor):
    """叶子因子的基类：没有子节点，由引擎调用 ``load`` 读取数据。"""

    @property
    def sub_factors(self):
        return []

    def load(self, order_book_ids, start_date, end_date):
        """返回 ``start_date`` 至 ``end_date`` 间的因子面板（行：交易日，列：order_book_id）。"""
        raise NotImplementedError


class Factor(LeafFactor):
    """基础行情因子：从 vantix 读取的日频字段（价格为后复权）。

    Parameters
    ----------
    name : str
        字段名，可选 open、high、low、close、volume、total_turnover 等 vantix 日行情字段。

    Examples
    --------
    >>> from tessel import Factor
    >>> Factor('close')
    Factor('close')
    """

    def __init__(self, name):
        if not isinstance(name, str) or not name:
            raise ValueError("Factor name must be a non-empty str, got {!r}".format(name))
        self._name = name

    @property
    def name(self):
        return self._name

    def __repr__(self):
        return "Factor({!r})".format(self._name)

    def load(self, order_book_ids, start_date, end_date):
        return load_daily_fields([self._name], order_book_ids, start_date, end_date)[self._name]


def load_daily_fields(fields, order_book_ids, start_date, end_date):
    """One store query for several daily fields: {field: panel (trading dates x order_book_ids)}, prices
    back-adjusted, NaN where an instrument has no bar."""
    import vantix

    panels = vantix.get_price_panels(list(order_book_ids), start_date, end_date, fields=list(dict.fromkeys(fields)),
                                     adjust_type="post")
    return {f: p.rename_axis(index="datetime") for f, p in panels.items()}


class UserDefinedLeafFactor(LeafFactor):
    """用户自定义叶子因子：由用户函数读取或计算因子面板。

    Parameters
    ----------
    name : str
        因子名称，用于打印。
    func : callable
        ``func(order_book_ids, start_date, end_date)``，返回 DataFrame（行：日期，列：order_book_id）。
        引擎会把 ``start_date`` 提前，以覆盖表达式所需的回看期。带时区的日期先换算为北京时间；
        每个日期的时刻都相同（如收盘时刻 15:00）时按日期对齐（去掉时刻）。

    Examples
    --------
    >>> def my_data(order_book_ids, start_date, end_date):
    ...     return load_my_panel(order_book_ids, start_date, end_date)
    >>> f = UserDefinedLeafFactor('my_data', my_data)
    >>> f
    UserDefinedLeafFactor('my_data')
    """

    def __init__(self, name, func):
        if not callable(func):
            raise ValueError("func must be callable, got {!r}".format(func))
        self._name = name
        self._func = func

    @property
    def name(self):
        return self._name

    def __repr__(self):
        return "UserDefinedLeafFactor({!r})".format(self._name)

    def load(self, order_book_ids, start_date, end_date):
        df = self._func(list(order_book_ids), start_date, end_date)
        if not isinstance(df, pd.DataFrame):
            raise ValueError("{!r} returned {}, expected a DataFrame of dates x order_book_id".format(
                self, type(df).__name__))
        return df


class CombinedFactor(AbstractFactor):
    """组合多个因子为新因子：逐元素函数。

    Parameters
    ----------
    func : callable
        ``func(*dfs)``，按子因子顺序接收对齐后的因子面板，返回同形状的面板。
    factors : AbstractFactor
        一个或多个子因子。

    Examples
    --------
    >>> import numpy as np
    >>> def log_ratio(a, b):
    ...     return np.log(a / b)
    >>> CombinedFactor(log_ratio, Factor('high'), Factor('low'))
    Combined(log_ratio, Factor('high'), Factor('low'))
    """

    def __init__(self, func, *factors):
        if not factors:
            raise ValueError("CombinedFactor needs at least one factor")
        for f in factors:
            _check_factor(f)
        self._func = func
        self._factors = tuple(factors)
        self._shift = max(f.shift for f in self._factors)

    @property
    def shift(self):
        return self._shift

    @property
    def sub_factors(self):
        return list(self._factors)

    def execute(self, *factors):
        return self._func(*factors)

    def __repr__(self):
        name = getattr(self._func, "__name__", None) or str(self._func)
        return "Combined({}, {})".format(name, ", ".join(repr(f) for f in self._factors))


class ArgumentTypeError(TypeError, ValueError):
    """An argument of the wrong type (a panel that is not a DataFrame, a child that is not a factor expression).

    The one exception every panel function, factory and analyser raises for it: a TypeError, and a ValueError
    too, so code that caught the ValueError the engine's table check gives keeps working.
    """


def _check_factor(f):
    """Every factory's boundary: a child that is not a factor expression is refused when the node is built, not
    when it runs."""
    if not isinstance(f, AbstractFactor):
        raise ArgumentTypeError("expected a factor expression (AbstractFactor), got {!r}".format(f))


_BINARY = {
    "+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv, "**": operator.pow,
    "<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge, "==": operator.eq,
    "!=": operator.ne,
}
_COMPARISONS = {"<", "<=", ">", ">=", "==", "!="}
# The operators whose ufunc gives the operator's bits when it writes into a given array. Not ``**``: numpy
# computes ``x ** 2`` or ``x ** 0.5`` as square / sqrt, its ufunc with ``out`` as pow.
_IN_PLACE = {"+": np.add, "-": np.subtract, "*": np.multiply, "/": np.true_divide, "neg": np.negative,
             "abs": np.absolute}


def _binary(op, left, right):
    for side in (left, right):
        if not isinstance(side, AbstractFactor) and not isinstance(side, numbers.Real):
            return NotImplemented
    return _Operator(op, left, right)


def _values(x):
    return x.to_numpy(dtype=np.float64, na_value=np.nan) if isinstance(x, pd.DataFrame) else float(x)


class _Operator(CombinedFactor):
    """Element-wise arithmetic or comparison of factors and numbers, evaluated on whole panels in numpy."""

    def __init__(self, op, *operands):
        factors = [x for x in operands if isinstance(x, AbstractFactor)]
        CombinedFactor.__init__(self, None, *factors)
        self._op = op
        # numpy scalars become plain numbers so the node prints as written.
        self._operands = tuple(x if isinstance(x, AbstractFactor) else getattr(x, "item", lambda: x)()
                               for x in operands)

    def execute(self, *factors):
        return self._apply(factors)

    def _apply(self, factors, into=None):
        """The node's panel; ``into`` (a float64 array of the result's shape, or None) receives the values of
        the arithmetic operators instead of a new array, with the same bits: the engine passes an operand's
        array that nothing reads after this node."""
        it = iter(factors)
        args = [next(it) if isinstance(x, AbstractFactor) else x for x in self._operands]
        template = factors[0]
        vals = [_values(a) for a in args]
        with np.errstate(all="ignore"):
            if into is not None and self._op in _IN_PLACE:
                out = _IN_PLACE[self._op](*vals, out=into)
            elif self._op == "neg":
                out = -vals[0]
            elif self._op == "abs":
                out = np.abs(vals[0])
            elif self._op in _COMPARISONS:
                # A missing value compares as missing, not as False: 1.0 / 0.0 / NaN.
                out = _BINARY[self._op](vals[0], vals[1]).astype(np.float64)
                out[np.isnan(vals[0]) | np.isnan(vals[1])] = np.nan
            else:
                out = _BINARY[self._op](vals[0], vals[1])
        return pd.DataFrame(out, index=template.index, columns=template.columns, copy=False)

    def __repr__(self):
        if self._op == "neg":
            return "(-{!r})".format(self._operands[0])
        if self._op == "abs":
            return "abs({!r})".format(self._operands[0])
        return "({!r} {} {!r})".format(self._operands[0], self._op, self._operands[1])
