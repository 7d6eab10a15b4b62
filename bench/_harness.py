"""Shared plumbing of the whole-workload benchmarks: the inputs (a synthetic factor on the bench market store's
instruments and dates, the store's daily returns), fresh-process measurements and peak memory.

Peak memory is the resident-set high-water mark (VmHWM) of a fresh worker process: tracemalloc does not see
the native kernels' buffers. The worker loads its inputs, resets the mark (/proc/self/clear_refs), runs the
workload and reports both the mark and how far it rose above the inputs.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
OUT = HERE / "out"
STORE_DATES, STORE_STOCKS = 2500, 4000  # the bench market store; every panel is a corner of it
BENCHMARK = "000300.XSHG"


def _store_file() -> Path:
    from vantix.store import default_path

    return default_path().parent / f"bench-{STORE_STOCKS}x{STORE_DATES}.duckdb"


def store_path() -> Path:
    """The bench market store (built once, about a minute and 400 MB), opened for this process."""
    import vantix
    from vantix.calendar import trading_calendar
    from vantix.demo import MARKET_VERSION, build_demo_store

    path = _store_file()
    stamp = path.with_name(path.name + ".market")  # the generator's market version the store was built with
    if path.exists():
        vantix.init(path)
        current = stamp.exists() and stamp.read_text().strip() == str(MARKET_VERSION)
        if current and _laid_out():
            return path
        what = "the store layout" if current else "the market"
        print(f"{path} predates {what} vantix demo writes now: rebuilding it", file=sys.stderr)
    calendar = trading_calendar("2010-01-01", "2040-12-31")[:STORE_DATES]
    print(f"building the bench market store {path} (once) ...", file=sys.stderr, flush=True)
    build_demo_store(path, n_stocks=STORE_STOCKS, start=calendar[0], end=calendar[-1], seed=0)
    stamp.write_text(f"{MARKET_VERSION}\n")
    vantix.init(path)
    return path


def _laid_out() -> bool:
    """Whether the open store holds its (instrument, date) tables in the order the client reads them."""
    from vantix import api, store

    return set(store.ORDERED_TABLES) <= api._ordered_tables()


def _store_returns() -> pd.DataFrame:
    """Daily close-to-close returns of every stock of the store (back-adjusted), cached under bench/out."""
    from vantix.demo import MARKET_VERSION

    cache = OUT / f"returns-{STORE_STOCKS}x{STORE_DATES}-m{MARKET_VERSION}.pkl"
    if cache.exists():
        return pd.read_pickle(cache)
    import vantix

    ids = sorted(vantix.all_instruments("CS")["order_book_id"])
    dates = vantix.get_trading_dates("2000-01-01", "2100-01-01")
    close = vantix.get_price_panels(ids, dates[0], dates[-1], fields="close", adjust_type="post")["close"]
    returns = close / close.shift(1) - 1  # NaN around suspensions, as a missing bar gives no return
    OUT.mkdir(exist_ok=True)
    returns.to_pickle(cache)
    return returns


def inputs(dates: int, instruments: int, seed: int = 7):
    """(factor, returns): a factor panel of `dates` x `instruments` (~5% NaN, ties, a few infinities) on the
    store's first dates and stocks, and the daily returns of those stocks over every store date (so the last
    factor dates still have forward returns where the store has them)."""
    sys.path.insert(0, str(ROOT))
    from tests.panels import random_panel

    store_path()
    returns = _store_returns()
    if dates > len(returns.index) or instruments > len(returns.columns):
        raise SystemExit(f"the bench store holds {returns.shape}; asked for {dates} x {instruments}")
    returns = returns.iloc[:, :instruments].copy()
    values = random_panel(dates, instruments, seed=seed, nan=0.05, inf=max(1, dates * instruments // 500_000))
    factor = pd.DataFrame(np.ascontiguousarray(values.to_numpy()), index=returns.index[:dates],
                          columns=returns.columns)
    return factor, returns


def memory_mark() -> dict:
    status = {}
    with open("/proc/self/status") as fh:
        for line in fh:
            key, _, value = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                status[key] = int(value.split()[0]) * 1024
    return status


def reset_peak() -> None:
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")


def measured(fn, *args):
    """Run fn(*args) once: (result, seconds, peak bytes of the process, bytes the peak rose above the start)."""
    import gc

    gc.collect()
    start = memory_mark()["VmRSS"]
    reset_peak()
    t0 = time.perf_counter()
    result = fn(*args)
    seconds = time.perf_counter() - t0
    peak = memory_mark()["VmHWM"]
    return result, seconds, peak, peak - start


def warm_store() -> None:
    """Read the bench store file once, so that every worker starts with it in the OS cache.

    The machine reclaims file pages nobody has touched for a few minutes: after a long suite the first
    worker to read the store would otherwise pay a disk read that the next one does not.
    """
    path = _store_file()
    if path.exists():
        with open(path, "rb") as fh:
            while fh.read(1 << 23):
                pass


def run_worker(script: str, args: list[str], timeout: float | None = None) -> dict:
    """Run `python bench/<script> --worker ...` in a fresh process and return the JSON it prints last; the
    bench store is in the OS cache when it starts."""
    warm_store()
    cmd = [sys.executable, str(HERE / script), "--worker", *map(str, args)]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, cwd=ROOT)
    if proc.returncode != 0:
        return {"error": (proc.stderr.strip().splitlines() or ["exit code %d" % proc.returncode])[-1]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def blas_note() -> str:
    try:
        from threadpoolctl import threadpool_info

        blas = [f"{i.get('internal_api')} {i.get('version')} ({i.get('architecture')})" for i in threadpool_info()
                if i.get("user_api") == "blas"]
    except Exception:  # threadpoolctl is optional here
        blas = []
    unset = [v for v in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE") if v not in os.environ]
    return "numpy BLAS: {}; OPENBLAS_CORETYPE/OPENBLAS_L2_SIZE {}".format(
        ", ".join(blas) or "unknown", "unset for this run" if len(unset) == 2 else "set: " + str(
            {v: os.environ[v] for v in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE") if v in os.environ}))


def copy_ms(values: np.ndarray) -> float:
    """Best of five times of one numpy copy of ``values``, in ms: the host's memory speed beside its timings."""
    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        values.copy()
        best = min(best, time.perf_counter() - t0)
    return best * 1e3


def mb(n: float) -> str:
    return f"{n / 2**20:.0f} MB"
