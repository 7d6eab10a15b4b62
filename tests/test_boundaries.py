"""One convention at the boundary of every panel function, factory and analyser: the same misuse gives the same
exception type wherever it happens (tessel.lattix, tessel.rolling, the analysers and the engine)."""

import numpy as np
import pytest

from tessel import Factor, lattix, rolling
from tessel.analysis.evalcore import FactorAnalysisEngine, FactorReturnAnalysis, ICAnalysis, QuantileReturnAnalysis
from tessel.interface import ArgumentTypeError
from tests.panels import random_panel

F = Factor("close")
DF = random_panel(12, 5, seed=1)
ARRAY = DF.to_numpy()
ANALYSERS = {"ic": ICAnalysis(), "quantile": QuantileReturnAnalysis(), "factor_return": FactorReturnAnalysis()}


def _engine(factor, periods=1):
    engine = FactorAnalysisEngine()
    engine.append(("ic", ICAnalysis()))
    return engine.analysis(factor, DF / 100, periods=periods)


# A panel that is not a DataFrame: ArgumentTypeError (a TypeError and a ValueError), naming the argument.
NOT_A_PANEL = {
    "rank": lambda: lattix.rank(ARRAY),
    "scale": lambda: lattix.scale(ARRAY),
    "demean": lambda: lattix.demean(ARRAY),
    "zscore": lambda: lattix.zscore(ARRAY),
    "quantile": lambda: lattix.quantile(ARRAY),
    "top": lambda: lattix.top(ARRAY),
    "regression": lambda: lattix.regression(ARRAY, DF),
    "symmetric_orth": lambda: lattix.symmetric_orth(DF, ARRAY),
    "industry_neutralize": lambda: lattix.industry_neutralize(ARRAY),
    "fillna": lambda: lattix.fillna(ARRAY),
    "ts_mean": lambda: rolling.ts_mean(ARRAY, 5),
    "ts_rank": lambda: rolling.ts_rank(ARRAY, 5),
    "ts_corr": lambda: rolling.ts_corr(DF, ARRAY, 5),
    "ts_ref": lambda: rolling.ts_ref(ARRAY, 1),
    **{f"{name}.analysis": (lambda a=a: a.analysis(ARRAY, DF, [1])) for name, a in ANALYSERS.items()},
    "engine": lambda: _engine(ARRAY),
}

# A child that is not a factor expression: refused when the node is built.
NOT_A_FACTOR = {
    "RANK": lambda: lattix.RANK(5),
    "SCALE": lambda: lattix.SCALE(DF),
    "DEMEAN": lambda: lattix.DEMEAN("close"),
    "CS_ZSCORE": lambda: lattix.CS_ZSCORE(None),
    "QUANTILE": lambda: lattix.QUANTILE(5),
    "TOP": lambda: lattix.TOP(5),
    "BOTTOM": lambda: lattix.BOTTOM(5),
    "CS_REGRESSION_RESIDUAL": lambda: lattix.CS_REGRESSION_RESIDUAL(F, 5),
    "SYMMETRIC_ORTH": lambda: lattix.SYMMETRIC_ORTH(F, DF),
    "MA": lambda: rolling.MA(5, 3),
    "STD": lambda: rolling.STD(DF, 5),
    "CORR": lambda: rolling.CORR(F, 5, 3),
    "REF": lambda: rolling.REF(5, 1),
}

# A bad value of a size argument: ValueError naming the argument.
BAD_VALUE = {
    "ts_mean window 0": (lambda: rolling.ts_mean(DF, 0), "window"),
    "ts_max window 2.5": (lambda: rolling.ts_max(DF, 2.5), "window"),
    "MA window 0": (lambda: rolling.MA(F, 0), "window"),
    "QUANTILE bins 0": (lambda: lattix.QUANTILE(F, bins=0), "bins"),
    "QUANTILE bins 2.5": (lambda: lattix.QUANTILE(F, bins=2.5), "bins"),
    "TOP threshold": (lambda: lattix.TOP(F, threshold=Factor), "threshold"),
    **{f"{name} period {p!r}": (lambda a=a, p=p: a.analysis(DF, DF / 100, [1, p]), "period")
       for name, a in ANALYSERS.items() for p in (0, -1, 2.5)},
    "engine period 0": (lambda: _engine(DF, [0]), "period"),
}


@pytest.mark.parametrize("name", list(NOT_A_PANEL))
def test_a_panel_that_is_not_a_dataframe(name):
    with pytest.raises(ArgumentTypeError, match="DataFrame") as err:
        NOT_A_PANEL[name]()
    assert isinstance(err.value, TypeError) and isinstance(err.value, ValueError)
    assert str(err.value).split(":")[0] in ("df", "df2", "factor_data")


@pytest.mark.parametrize("name", list(NOT_A_FACTOR))
def test_a_child_that_is_not_a_factor(name):
    with pytest.raises(ArgumentTypeError, match="AbstractFactor"):
        NOT_A_FACTOR[name]()


@pytest.mark.parametrize("name", list(BAD_VALUE))
def test_a_bad_size_value(name):
    call, argument = BAD_VALUE[name]
    with pytest.raises(ValueError, match=argument) as err:
        call()
    assert not isinstance(err.value, TypeError)


def test_misuse_of_a_factory_fails_where_the_expression_is_written():
    # Built and checked at once, so a bad argument never reaches the run of an analysis.
    assert isinstance(lattix.QUANTILE(F, bins=np.int64(3)), lattix.UnaryCrossSectionalFactor)
    assert isinstance(lattix.TOP(F, threshold=np.float64(10.5), pct=True), lattix.UnaryCrossSectionalFactor)
