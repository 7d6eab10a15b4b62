"""The per-argument expiring cache the analysis wraps its industry loaders in."""

from __future__ import annotations

import pytest

from vantix import decorators
from vantix.decorators import ttl_cache


@pytest.fixture
def clock(monkeypatch):
    now = [1000.0]
    monkeypatch.setattr(decorators.time, "monotonic", lambda: now[0])
    return now


def _counted(seconds):
    calls = []

    @ttl_cache(seconds)
    def load(source="citics_2019", *, fail=False):
        calls.append(source)
        if fail:
            raise RuntimeError("query failed")
        return {"source": source}

    return load, calls


def test_same_object_per_argument_until_expiry(clock):
    load, calls = _counted(10800)
    first = load("sws")
    assert load("sws") is first and calls == ["sws"]
    assert load("citics_2019") is not first and calls == ["sws", "citics_2019"]
    assert load() is not load("citics_2019")  # keyed by the arguments as given, like functools caches
    clock[0] += 10799
    assert load("sws") is first
    clock[0] += 2
    again = load("sws")
    assert again is not first and again == first and calls.count("sws") == 2
    load.cache_clear()
    assert load("sws") is not again


def test_failures_are_not_cached_and_unhashable_arguments_pass_through(clock):
    load, calls = _counted(60)
    for _ in range(2):
        with pytest.raises(RuntimeError, match="query failed"):
            load("sws", fail=True)
    assert calls == ["sws", "sws"]
    assert load(["a"]) is not load(["a"])


@pytest.mark.parametrize("seconds", [0, -1, "10800", None, True])
def test_bad_lifetimes(seconds):
    with pytest.raises(ValueError, match="positive number"):
        ttl_cache(seconds)
