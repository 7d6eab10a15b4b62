"""A-share trading calendar for the synthetic market: weekdays minus the Chinese public holidays.

The lunar holidays (Spring Festival, Dragon Boat, Mid-Autumn) come from a table of their dates; outside the
table they fall back to typical dates, which is close enough for a synthetic market.
"""

from __future__ import annotations

import datetime as _dt

import pandas as pd

# Spring Festival (lunar new year), Dragon Boat and Mid-Autumn days, by year: (month, day) each.
_LUNAR = {
    2005: ((2, 9), (6, 11), (9, 18)), 2006: ((1, 29), (5, 31), (10, 6)), 2007: ((2, 18), (6, 19), (9, 25)),
    2008: ((2, 7), (6, 8), (9, 14)), 2009: ((1, 26), (5, 28), (10, 3)), 2010: ((2, 14), (6, 16), (9, 22)),
    2011: ((2, 3), (6, 6), (9, 12)), 2012: ((1, 23), (6, 23), (9, 30)), 2013: ((2, 10), (6, 12), (9, 19)),
    2014: ((1, 31), (6, 2), (9, 8)), 2015: ((2, 19), (6, 20), (9, 27)), 2016: ((2, 8), (6, 9), (9, 15)),
    2017: ((1, 28), (5, 30), (10, 4)), 2018: ((2, 16), (6, 18), (9, 24)), 2019: ((2, 5), (6, 7), (9, 13)),
    2020: ((1, 25), (6, 25), (10, 1)), 2021: ((2, 12), (6, 14), (9, 21)), 2022: ((2, 1), (6, 3), (9, 10)),
    2023: ((1, 22), (6, 22), (9, 29)), 2024: ((2, 10), (6, 10), (9, 17)), 2025: ((1, 29), (5, 31), (10, 6)),
    2026: ((2, 17), (6, 19), (9, 25)), 2027: ((2, 6), (6, 9), (9, 15)), 2028: ((1, 26), (5, 28), (10, 3)),
    2029: ((2, 13), (6, 16), (9, 22)), 2030: ((2, 3), (6, 5), (9, 12)),
}
_FALLBACK_LUNAR = ((2, 5), (6, 10), (9, 20))


def _single_day(day: _dt.date) -> list[_dt.date]:
    # A one-day holiday on a weekend is taken on the following Monday.
    if day.weekday() == 5:
        return [day + _dt.timedelta(days=2)]
    if day.weekday() == 6:
        return [day + _dt.timedelta(days=1)]
    return [day]


def holidays(year: int) -> set[_dt.date]:
    """Exchange holidays of one year (weekends not included)."""
    spring, dragon, autumn = (_dt.date(year, m, d) for m, d in _LUNAR.get(year, _FALLBACK_LUNAR))
    days: set[_dt.date] = set()
    days.update(_single_day(_dt.date(year, 1, 1)))
    days.update(spring + _dt.timedelta(days=k) for k in range(-1, 6))  # eve to the sixth day
    qingming = _dt.date(year, 4, 4 if year % 4 in (0, 1) else 5)
    days.update(_single_day(qingming))
    days.update(_dt.date(year, 5, d) for d in range(1, 6 if year >= 2020 else 4))
    days.update(_single_day(dragon))
    if not (_dt.date(year, 10, 1) <= autumn <= _dt.date(year, 10, 8)):
        days.update(_single_day(autumn))
    days.update(_dt.date(year, 10, d) for d in range(1, 8))
    return days


def trading_calendar(start, end) -> pd.DatetimeIndex:
    """Trading dates from start to end inclusive (midnight stamps)."""
    days = pd.bdate_range(pd.Timestamp(start).normalize(), pd.Timestamp(end).normalize())
    off = set().union(*(holidays(y) for y in range(days[0].year, days[-1].year + 1))) if len(days) else set()
    return pd.DatetimeIndex(days[~days.isin(pd.DatetimeIndex(sorted(off)))]).as_unit("ns")
