"""Argument values far outside the data (windows, periods, lags of 2**58 and beyond) through the public API.

Each must give the documented result or a Python exception, never a crash, a hang or a huge allocation. The
probes run in a child process (tests/crash_probes.py); each asserts its own expected result inside the child.
"""

import pytest

from tests.crash_probes import run_probes

PRELUDE = r"""
import warnings
import numpy as np
import pandas as pd
from tessel import rolling
from tessel.analysis.evalcore import (FactorAnalysisEngine, FactorReturnAnalysis, ICAnalysis,
                                      QuantileReturnAnalysis)
from tests.panels import random_panel

df = random_panel(4, 3, seed=1, nan=0.0, awkward_rows=False)
tall = random_panel(30, 10, seed=2, nan=0.1)

def engine(step, rows, cols, periods):
    factor = random_panel(rows, cols, seed=3)
    returns = random_panel(rows, cols, seed=4, ties=False, awkward_rows=False) / 100
    eng = FactorAnalysisEngine()
    eng.append(("step", step))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return eng.analysis(factor, returns, periods=periods)["step"]

def all_nan(frame):
    assert frame.isna().all().all(), frame
"""

# name -> (snippet, expected outcome: "ok" or the start of "<ExceptionType>: <message>")
PROBES = {
    # A window longer than the panel: all NaN under the default min_periods, the expanding figure otherwise.
    "ts_max_2**58": ("all_nan(rolling.ts_max(df, 2**58))\n"
                     "pd.testing.assert_frame_equal(rolling.ts_max(tall, 2**58, 1), tall.expanding(1).max())",
                     "ok"),
    "ts_min_10**9": ("pd.testing.assert_frame_equal(rolling.ts_min(tall, 10**9, 1), tall.expanding(1).min())", "ok"),
    "ts_max_10**6": ("all_nan(rolling.ts_max(df, 10**6))", "ok"),
    "ts_std_2**62": ("all_nan(rolling.ts_std(df, 2**62))\n"
                     "pd.testing.assert_frame_equal(rolling.ts_std(tall, 2**62, 2), tall.expanding(2).std())",
                     "ok"),
    "ts_corr_2**62": ("pd.testing.assert_frame_equal(rolling.ts_corr(tall, tall * 2 + tall ** 2, 2**62, 3),\n"
                      "    tall.expanding(3).corr(tall * 2 + tall ** 2))", "ok"),
    "ts_mean_2**70": ("pd.testing.assert_frame_equal(rolling.ts_mean(tall, 2**70, 2**69), tall * np.nan)", "ok"),
    "ts_rank_2**62": ("all_nan(rolling.ts_rank(df, 2**62))", "ok"),
    "ts_std_ddof_2**40": ("all_nan(rolling.ts_std(tall, 5, ddof=2**40))", "ok"),
    "ts_ref_2**70": ("all_nan(rolling.ts_ref(df, 2**70)); all_nan(rolling.ts_pct_change(df, 2**70))", "ok"),
    "STD_2**62_expression": (
        "from tessel import Factor\nfrom tessel.rolling import STD, TS_MAX\n"
        "all_nan(STD(Factor('close'), 2**62).execute(df)); all_nan(TS_MAX(Factor('close'), 2**58).execute(df))",
        "ok"),
    # The IC decay: lags past the last date pair nothing.
    "decay_2**61+1": ("r = engine(ICAnalysis(max_decay=2**61 + 1), 8, 5, [1])\n"
                      "assert set(r.ic_decay.index.get_level_values('decay')) <= set(range(8))", "ok"),
    "decay_10**6": ("r = engine(ICAnalysis(max_decay=10**6), 40, 5, [1])\n"
                    "assert r.ic_decay.index.get_level_values('decay').max() <= 39", "ok"),
    "decay_2**64": ("engine(ICAnalysis(max_decay=2**64), 8, 5, [1, 2])", "ok"),
    # Periods past the returns' end: all-NaN ICs, never values read from outside the panel.
    "ic_period_2**63-1": ("r = engine(ICAnalysis(), 30, 5, [1, 2**63 - 1])\n"
                          "all_nan(r.ic[['P_9223372036854775807']]); assert r.ic['P_1'].notna().any()", "ok"),
    "ic_period_2**63-1_decay": ("r = engine(ICAnalysis(max_decay=3), 30, 5, [1, 2**63 - 1])\n"
                                "all_nan(r.ic[['P_9223372036854775807']])", "ok"),
    "ic_period_10**9_decay": ("all_nan(engine(ICAnalysis(max_decay=3), 30, 5, [10**9]).ic)", "ok"),
    "ic_period_2**63-257": ("all_nan(engine(ICAnalysis(), 300, 50, [2**63 - 257]).ic)", "ok"),
    "ic_period_industry": ("r = engine(ICAnalysis(industry_classification={'000001.XSHE': 'A'}), 30, 5, [10**12])\n"
                           "all_nan(r.ic)", "ok"),
    "ic_period_2**64": ("engine(ICAnalysis(), 30, 5, [2**64])", "ValueError: Invalid period: 18446744073709551616"),
    "ic_period_0": ("engine(ICAnalysis(), 30, 5, [0])", "ValueError: Invalid period: 0"),
    # Factor returns: schedules that never rebalance add zeros to the mean; nothing is allocated per period.
    "factor_return_2*10**7": ("r = engine(FactorReturnAnalysis(), 2, 500, [2 * 10**7]).factor_returns\n"
                              "assert (r.iloc[0] == 0).all() and (abs(r.to_numpy()) < 1e-6).all()", "ok"),
    "factor_return_10**6": ("r = engine(FactorReturnAnalysis(), 40, 9, [10**6, 3]).factor_returns\n"
                            "assert np.isfinite(r.to_numpy()).all()", "ok"),
    "factor_return_2**63-1": ("engine(FactorReturnAnalysis(), 40, 9, [2**63 - 1])", "ok"),
    "quantile_groups_10**9": ("QuantileReturnAnalysis(quantile=10**9)", "ValueError: Invalid quantile: 1000000000"),
    "quantile_groups_2**40_kernel": ("from tessel import _core\n"
                                     "_core.quantile_group_codes(np.ones((3, 4)), 2**30, True)", "MemoryError"),
    "group_demean_2**31-1_groups": ("from tessel import _core\n"
                                    "_core.group_demean(np.ones((3, 4)), np.zeros(4, np.int32), 2**31 - 1)",
                                    "MemoryError"),
    "quantile_2**63-1": ("r = engine(QuantileReturnAnalysis(), 40, 9, [1, 2**63 - 1])\n"
                         "assert list(r.quantile_returns.columns) == ['P_1']", "ok"),
    # The rank IC from returns sorted once: periods past the returns sort nothing; made-up sorted rows are refused.
    "sorted_returns_2**62": ("from tessel import _core\n"
                             "packed, counts = _core.sort_forward_returns(np.ones((5, 4)), np.arange(3), "
                             "np.array([2**62, 1]))\n"
                             "assert (counts[0] == 0).all() and (counts[1] == 4).all()\n"
                             "ic, n = _core.ic_from_sorted_returns(np.ones((3, 4)), packed, counts)\n"
                             "assert (n[:, 0] == 0).all() and np.isnan(ic).all()", "ok"),
    "sorted_returns_bad_position": ("from tessel import _core\n"
                                    "_core.ic_from_sorted_returns(np.ones((2, 3)), np.full((1, 2, 3), 2**31 - 1, "
                                    "np.uint32), np.full((1, 2), 3))", "ValueError: ic_from_sorted_returns: position"),
    "sorted_returns_bad_count": ("from tessel import _core\n"
                                 "_core.ic_from_sorted_returns(np.ones((2, 3)), np.zeros((1, 2, 3), np.uint32), "
                                 "np.full((1, 2), 2**40))", "ValueError: ic_from_sorted_returns: counts"),
    "sorted_factor_bad_position": ("from tessel import _core\n"
                                   "_core.quantile_codes_from_sorted(np.full((2, 3), 7, np.uint32), np.full(2, 3), 5, "
                                   "True)", "ValueError: quantile_codes_from_sorted: position"),
    "sorted_factor_bad_count": ("from tessel import _core\n"
                                "_core.quantile_codes_from_sorted(np.zeros((2, 3), np.uint32), np.full(2, -1), 5, "
                                "False)", "ValueError: quantile_codes_from_sorted: counts"),
    "sorted_factor_2**30_groups": ("from tessel import _core\n"
                                   "_core.quantile_codes_from_sorted(np.zeros((3, 4), np.uint32), np.zeros(3, np.int64), "
                                   "2**30, True)", "MemoryError"),
    "sorted_returns_bad_shape": ("from tessel import _core\n"
                                 "_core.ic_from_sorted_returns(np.ones((2, 3)), np.zeros((1, 2, 4), np.uint32), "
                                 "np.zeros((1, 2), np.int64))", "ValueError: ic_from_sorted_returns: packed"),
}


@pytest.fixture(scope="module")
def outcomes():
    return run_probes(PRELUDE, {name: code for name, (code, _) in PROBES.items()})


@pytest.mark.parametrize("name", list(PROBES))
def test_hostile_argument(outcomes, name):
    expected = PROBES[name][1]
    assert outcomes[name] == expected if expected == "ok" else outcomes[name].startswith(expected), outcomes[name]


# Through the expression language, the one-call analysis and the command line, on the session's demo store.
STORE_PROBES = {
    "execute_factor_TS_MAX_2**58": (
        "from tessel import Factor\nfrom tessel.engine_v2 import execute_factor\n"
        "from tessel.rolling import STD, TS_MAX\n"
        "ids = list(vantix.all_instruments('CS').order_book_id[:3])\n"
        "for node in (TS_MAX(Factor('close'), 2**58), STD(Factor('close'), 2**62)):\n"
        "    all_nan(execute_factor(node, ids, '2017-03-01', '2017-03-31'))", "ok"),
    "analyze_STD_2**62": (
        "from tessel.cli import main\n"
        "code = main(['analyze', '--factor', \"STD(Factor('close'), 2**62) + TS_MAX(Factor('close'), 2**58)\",\n"
        "             '--start', '2017-03-01', '--end', '2017-04-28', '--out', OUT])\n"
        "assert code == 0  # an all-NaN factor: NaN figures, and no crash", "ok"),
    "analyze_10**10**10": (
        "from tessel.cli import main\n"
        "assert main(['analyze', '--factor', \"Factor('close') * 10**10**10\", '--start', '2017-03-01',\n"
        "             '--end', '2017-04-28', '--out', OUT]) == 2", "ok"),
}


@pytest.fixture(scope="module")
def store_outcomes(demo_store, tmp_path_factory):
    out = tmp_path_factory.mktemp("hostile") / "report.html"
    prelude = PRELUDE + "import vantix\nvantix.init({!r})\nOUT = {!r}\n".format(str(demo_store), str(out))
    return run_probes(prelude, {name: code for name, (code, _) in STORE_PROBES.items()})


@pytest.mark.parametrize("name", list(STORE_PROBES))
def test_hostile_argument_through_the_store(store_outcomes, name):
    assert store_outcomes[name] == STORE_PROBES[name][1], store_outcomes[name]
