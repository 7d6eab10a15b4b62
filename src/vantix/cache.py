"""The client's cache of query results, kept per store state.

Every read of the client goes through ``cached``: a result is kept under (query, arguments, store state) and
served again while the store is unchanged. The state is the file's identity, size and modification time
(see ``store.state``), so an import, a rebuilt demo market, another process's write or ``vantix.init`` of
another store all make old results unreachable; they are dropped at once. The cache is bounded in bytes
(least recently used results go first) and safe to use from several threads.

Callers get shallow copies of cached tables: pandas' copy-on-write then gives any change they make to a copy
of their own, and the arrays they can reach are read-only views, so nothing a caller does changes a cached
result. Making such a copy costs microseconds whatever the table's size.

This is the only process-wide state of the client besides the choice of store, and it is keyed by the store.
"""

from __future__ import annotations

import dataclasses
import os
import sys
import threading
import time
from collections import OrderedDict

import numpy as np
import pandas as pd

from vantix import store

ENV_LIMIT = "VANTIX_CACHE_BYTES"
_DEFAULT_FRACTION = 8  # of physical memory


def _default_limit() -> int:
    env = os.environ.get(ENV_LIMIT)
    if env:
        try:
            return max(0, int(float(env)))
        except ValueError:
            raise ValueError(f"{ENV_LIMIT}: expected a number of bytes, got {env!r}") from None
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // _DEFAULT_FRACTION
    except (ValueError, OSError, AttributeError):
        return 2 << 30


class _Cache:
    def __init__(self):
        self.lock = threading.Lock()
        self.entries: OrderedDict = OrderedDict()  # key -> (value, nbytes, expiry or None)
        self.nbytes = 0
        self.limit: int | None = None  # read from the environment on first use
        self.hits = 0
        self.misses = 0
        self.states: dict[str, tuple] = {}  # path -> the last state seen, to drop results of an older one

    def get(self, key):
        with self.lock:
            entry = self.entries.get(key)
            if entry is not None and entry[2] is not None and entry[2] <= time.monotonic():
                self._drop(key)
                entry = None
            if entry is None:
                self.misses += 1
                return _MISSING
            self.entries.move_to_end(key)
            self.hits += 1
            return entry[0]

    def put(self, key, value, nbytes: int, expiry: float | None = None) -> None:
        with self.lock:
            if self.limit is None:
                self.limit = _default_limit()
            if key in self.entries:
                self._drop(key)
            if nbytes > self.limit:
                return
            self.entries[key] = (value, nbytes, expiry)
            self.nbytes += nbytes
            self._shrink(self.limit)

    def seen(self, state: tuple) -> None:
        """Note the state of a store; results of an earlier state of the same file are dropped."""
        path = state[0]
        with self.lock:
            if self.states.get(path) == state:
                return
            self.states[path] = state
            for key in [k for k in self.entries if k[0] is not None and k[0][0] == path and k[0] != state]:
                self._drop(key)

    def clear(self, tag=None) -> None:
        with self.lock:
            for key in [k for k in self.entries if tag is None or k[1] == tag]:
                self._drop(key)

    def _drop(self, key) -> None:
        _, nbytes, _ = self.entries.pop(key)
        self.nbytes -= nbytes

    def _shrink(self, limit: int) -> None:
        while self.nbytes > limit and self.entries:
            self._drop(next(iter(self.entries)))


_MISSING = object()
_cache = _Cache()


def cached(tag: str, key: tuple, read, *, share=True):
    """``read(cursor)`` of the current store, or the result kept from an earlier call with the same tag and
    key while the store is unchanged. With ``share`` (the default) callers get a shallow copy (see the
    module's note); errors are not kept."""
    path = store.store_path()
    before = store.state(path)
    if before is not None:
        _cache.seen(before)
        value = _cache.get((before, tag, key))
        if value is not _MISSING:
            return _shared(value) if share else value
    with store.reading() as cur:
        value = read(cur)
    # Kept only if the file did not change while it was read.
    if before is not None and store.state(path) == before:
        _cache.put((before, tag, key), value, nbytes(value))
    return _shared(value) if share else value


def find(tag: str, match):
    """(key, result) of a result of ``tag`` kept for the current store whose key satisfies ``match(key)``, or
    None: for calls that can be answered from a wider read. The result is the kept object itself."""
    state = store.state()
    if state is None:
        return None
    _cache.seen(state)
    now = time.monotonic()
    with _cache.lock:
        for full, (value, _, expiry) in reversed(list(_cache.entries.items())):
            if full[0] == state and full[1] == tag and (expiry is None or expiry > now) and match(full[2]):
                _cache.entries.move_to_end(full)
                _cache.hits += 1
                return full[2], value
    return None


def forget(tag: str, key: tuple) -> None:
    """Drops the result of ``tag`` and ``key`` kept for the current store (one a wider result replaces)."""
    state = store.state()
    with _cache.lock:
        if (state, tag, key) in _cache.entries:
            _cache._drop((state, tag, key))


def remember(tag: str, key: tuple, compute, seconds: float | None):
    """``compute()``'s result, kept ``seconds`` (None: while the store is unchanged) per (tag, key, current
    store) and returned as the same object while kept (the industry tables of the analysis are cached this
    way, see decorators.ttl_cache; tessel keeps tables it derives from market data so)."""
    path = store.store_path()
    state = store.state(path) or (str(path), None)
    _cache.seen(state)
    full = (state, tag, key)
    value = _cache.get(full)
    if value is not _MISSING:
        return value
    value = compute()
    if (store.state(path) or (str(path), None)) == state:
        _cache.put(full, value, nbytes(value), None if seconds is None else time.monotonic() + seconds)
    return value


def _shared(value):
    if isinstance(value, (pd.DataFrame, pd.Series)):
        return value.copy(deep=False)
    if isinstance(value, dict):
        return {k: _shared(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_shared(v) for v in value]
    return value  # immutable: an Index, a tuple, a frozen record, None


def nbytes(value) -> int:
    """The memory a result holds, near enough to bound the cache."""
    if isinstance(value, pd.DataFrame) and all(isinstance(d, np.dtype) and d.kind in "biufcmM" for d in value.dtypes):
        # Columns of plain numpy types: their bytes without a call per column (a panel has thousands).
        return (len(value) * sum(d.itemsize for d in value.dtypes) + nbytes(value.index) + nbytes(value.columns))
    if isinstance(value, (pd.DataFrame, pd.Series, pd.Index)):
        deep = any(dtype == object for dtype in (value.dtypes if isinstance(value, pd.DataFrame) else [value.dtype]))
        usage = value.memory_usage(index=True, deep=deep) if not isinstance(value, pd.Index) else value.memory_usage(deep=deep)
        return int(np.sum(usage))
    if isinstance(value, np.ndarray):
        return int(value.nbytes)
    if isinstance(value, dict):
        return sys.getsizeof(value) + sum(nbytes(k) + nbytes(v) for k, v in value.items())
    if isinstance(value, (list, tuple, frozenset, set)):
        return sys.getsizeof(value) + sum(nbytes(v) for v in value)
    if dataclasses.is_dataclass(value):  # a record of tables and arrays
        return sys.getsizeof(value) + sum(nbytes(getattr(value, f.name)) for f in dataclasses.fields(value))
    return sys.getsizeof(value)


def cache_clear() -> None:
    """清空行情查询缓存。

    查询结果按（查询, 参数, 行情库状态）缓存；行情库文件变化（导入、重建）或 vantix.init 换库时自动失效，
    一般无需手动清空。

    Examples
    --------
    >>> vantix.cache_clear()  # doctest: +SKIP
    """
    _cache.clear()


def set_cache_limit(nbytes: int) -> None:
    """设置行情查询缓存的容量上限（字节）。

    Parameters
    ----------
    nbytes : int
        上限字节数，非负整数；0 表示不缓存。默认值为物理内存的 1/8，可用环境变量 VANTIX_CACHE_BYTES 设置。
        超出上限时最久未用的结果先被丢弃。

    Examples
    --------
    >>> vantix.set_cache_limit(4 << 30)  # 4 GB  # doctest: +SKIP
    """
    if isinstance(nbytes, bool) or not isinstance(nbytes, (int, np.integer)) or nbytes < 0:
        raise ValueError(f"nbytes: expected a non-negative int, got {nbytes!r}")
    with _cache.lock:
        _cache.limit = int(nbytes)
        _cache._shrink(_cache.limit)


def cache_info() -> dict:
    """行情查询缓存的状态。

    Returns
    -------
    dict
        entries（结果个数）, bytes（占用字节）, limit（上限字节）, hits, misses（命中与未命中次数）。

    Examples
    --------
    >>> vantix.cache_info()['bytes']  # doctest: +SKIP
    """
    with _cache.lock:
        if _cache.limit is None:
            _cache.limit = _default_limit()
        return {"entries": len(_cache.entries), "bytes": _cache.nbytes, "limit": _cache.limit,
                "hits": _cache.hits, "misses": _cache.misses}
