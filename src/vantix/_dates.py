"""Date conversion shared by the whole client: every date that comes in goes through here."""

from __future__ import annotations

import datetime as _dt

import numpy as np
import pandas as pd


def to_timestamp(value, name: str = "date") -> pd.Timestamp:
    """Midnight Timestamp of a date given as str ("2017-01-03" or "20170103"), int or float 20170103, date,
    datetime, Timestamp or numpy datetime64. The time of day is dropped."""
    if value is None:
        raise ValueError(f"{name}: a date is required, got None")
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name}: expected a date, got {value!r}")
    if isinstance(value, (float, np.floating)) and float(value).is_integer():
        value = int(value)  # 20170103.0, as spreadsheets hand dates over
    if isinstance(value, (int, np.integer)):
        value = str(int(value))
    if isinstance(value, str):
        text = value.strip()
        fmt = "%Y%m%d" if len(text) == 8 and text.isdigit() else None
        try:
            ts = pd.Timestamp(pd.to_datetime(text, format=fmt)) if fmt else pd.Timestamp(text)
        except (ValueError, TypeError) as exc:
            raise ValueError(f"{name}: cannot read {value!r} as a date (use e.g. '2017-01-03' or '20170103')") from exc
    elif isinstance(value, (_dt.date, np.datetime64, pd.Timestamp)):
        ts = pd.Timestamp(value)
    else:
        raise TypeError(f"{name}: expected a date (str, date, datetime, Timestamp), got {type(value).__name__}")
    if ts is pd.NaT or pd.isna(ts):
        raise ValueError(f"{name}: {value!r} is not a date")
    if ts.tzinfo is not None:
        ts = ts.tz_localize(None)
    return ts.normalize()


def to_date(value, name: str = "date") -> _dt.date:
    """Calendar date for SQL parameters."""
    return to_timestamp(value, name).date()


def as_id_list(order_book_ids, name: str = "order_book_ids") -> list[str]:
    """A list of instrument ids from one id or any iterable of ids (pandas Index included), order kept."""
    if order_book_ids is None:
        raise ValueError(f"{name}: at least one order_book_id is required, got None")
    if isinstance(order_book_ids, str):
        return [order_book_ids]
    ids = [str(x) for x in order_book_ids]
    if not ids:
        raise ValueError(f"{name}: at least one order_book_id is required, got an empty list")
    return ids
