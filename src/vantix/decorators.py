"""Caching decorators of the client."""

from __future__ import annotations

import functools
import threading
import time


def ttl_cache(seconds: float):
    """按参数缓存函数结果，保留 seconds 秒。

    Parameters
    ----------
    seconds : float
        结果的保留时间（秒），正数。

    Returns
    -------
    callable
        装饰器。被装饰的函数对同一组参数在有效期内返回同一个对象，不再重新计算；抛出异常的调用不缓存；
        参数不可哈希时直接计算、不缓存。被装饰函数带有 cache_clear() 方法。

    Examples
    --------
    >>> from vantix.decorators import ttl_cache
    >>> @ttl_cache(10800)
    ... def load(source):
    ...     return object()
    >>> load('sws') is load('sws')
    True
    """
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or not seconds > 0:
        raise ValueError(f"ttl_cache: seconds must be a positive number, got {seconds!r}")

    def decorate(func):
        entries: dict = {}
        lock = threading.Lock()

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            key = (args, tuple(sorted(kwargs.items())))
            try:
                hash(key)
            except TypeError:
                return func(*args, **kwargs)
            now = time.monotonic()
            with lock:
                hit = entries.get(key)
                if hit is not None and hit[0] > now:
                    return hit[1]
            # Computed outside the lock so a slow query does not block other keys; an exception leaves
            # nothing behind, so the next call tries again.
            value = func(*args, **kwargs)
            with lock:
                entries[key] = (time.monotonic() + seconds, value)
                for k in [k for k, (expiry, _) in entries.items() if expiry <= now]:
                    del entries[k]
            return value

        def cache_clear() -> None:
            with lock:
                entries.clear()

        wrapper.cache_clear = cache_clear
        return wrapper

    return decorate
