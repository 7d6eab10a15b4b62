"""Decorators of the client."""

from __future__ import annotations

import functools
import threading
import time


def ttl_cache(ttl: float):
    """按参数缓存函数结果, 每个结果保留 ttl 秒

    Parameters
    ----------
    ttl : float
        缓存有效期 (秒)

    Returns
    -------
    callable
        装饰器; 被装饰的函数多出 cache_clear() 方法

    Examples
    --------
    >>> @ttl_cache(10800)
    ... def load(source='citics_2019'):
    ...     ...
    """

    def decorate(func):
        cache: dict = {}
        lock = threading.Lock()

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            key = (args, tuple(sorted(kwargs.items())))
            now = time.monotonic()
            with lock:
                hit = cache.get(key)
                if hit is not None and now - hit[0] < ttl:
                    return hit[1]
            value = func(*args, **kwargs)
            with lock:
                cache[key] = (now, value)
            return value

        def cache_clear():
            with lock:
                cache.clear()

        wrapper.cache_clear = cache_clear
        return wrapper

    return decorate
