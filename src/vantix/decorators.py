"""Caching decorators of the client."""

from __future__ import annotations

import functools


def ttl_cache(seconds: float):
    """按参数缓存函数结果，保留 seconds 秒。

    Parameters
    ----------
    seconds : float
        结果的保留时间（秒），正数。

    Returns
    -------
    callable
        装饰器。被装饰的函数对同一组参数、同一个行情库状态在有效期内返回同一个对象，不再重新计算；换用
        另一个行情库（vantix.init）或行情库文件变化（导入、重建）后重新计算；抛出异常的调用不缓存；参数不可
        哈希时直接计算、不缓存。结果计入行情查询缓存的容量（见 vantix.set_cache_limit）。被装饰函数带有
        cache_clear() 方法。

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
        from vantix import cache

        tag = f"ttl_cache:{func.__module__}.{func.__qualname__}:{id(func):x}"

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            key = (args, tuple(sorted(kwargs.items())))
            try:
                hash(key)
            except TypeError:
                return func(*args, **kwargs)
            # Computed outside any lock so a slow query does not block other keys; an exception leaves
            # nothing behind, so the next call tries again.
            return cache.remember(tag, key, lambda: func(*args, **kwargs), seconds)

        def cache_clear() -> None:
            cache._cache.clear(tag)

        wrapper.cache_clear = cache_clear
        return wrapper

    return decorate
