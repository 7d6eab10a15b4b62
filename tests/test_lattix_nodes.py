"""The cross-sectional node classes: fields, node contract with the engine, printing, hashing."""

import functools

import numpy as np
import pandas as pd
import pytest

import tessel.lattix as lattix
from tessel import Factor
from tessel.interface import AbstractFactor
from tessel.lattix import CombinedCrossSectionalFactor, CrossSectionalFactor, UnaryCrossSectionalFactor


class Leaf(AbstractFactor):
    def __init__(self, name, shift=0):
        self.name = name
        self.shift = shift

    def __repr__(self):
        return "Leaf({!r})".format(self.name)


def cummin(df, **kwargs):
    return df.cummin(axis=1, **kwargs)


def test_module_exports_the_factories_in_order():
    assert lattix.__all__ == ["RANK", "SCALE", "DEMEAN", "CS_ZSCORE", "QUANTILE", "TOP", "BOTTOM",
                              "INDUSTRY_NEUTRALIZE", "CS_REGRESSION_RESIDUAL", "CS_FILLNA", "SYMMETRIC_ORTH"]
    assert issubclass(CrossSectionalFactor, AbstractFactor)
    assert lattix.AbstractFactor is AbstractFactor
    assert lattix.np is np and lattix.pd is pd and lattix.partial is functools.partial


def test_base_class_operations():
    node = CrossSectionalFactor()
    with pytest.raises(NotImplementedError) as err:
        node.execute(pd.DataFrame())
    assert str(err.value) == ""
    with pytest.raises(NotImplementedError):
        node.sub_factors
    assert node.expr is node
    deps = node.dependencies
    assert deps == [node] and deps[0] is node and node.dependencies is not deps


@pytest.mark.parametrize("make", [
    lambda child: UnaryCrossSectionalFactor(cummin, child),
    lambda child: CombinedCrossSectionalFactor(cummin, child),
], ids=["unary", "combined"])
def test_identity_hash_and_self_dependency(make):
    child = Factor("close")
    a, b = make(child), make(child)
    assert hash(a) == id(a) == hash(a)
    assert hash(a) != hash(b)
    assert {a: 1, b: 2}[a] == 1 and len({a, b}) == 2
    assert a.expr is a and a.dependencies[0] is a and len(a.dependencies) == 1


def test_unary_fields_printing_and_help_example():
    child = Factor("close")
    node = UnaryCrossSectionalFactor(cummin, child)
    assert repr(node) == "CrossSectional(cummin, Factor('close'))"
    assert (node._func, node._factor, node._args, node._kwargs) == (cummin, child, (), {})
    assert node.sub_factors == [child] and node.sub_factors[0] is child
    assert "单元横截面因子类" in UnaryCrossSectionalFactor.__doc__
    assert CrossSectionalFactor.__doc__ == "基础横截面因子抽象类"
    assert "组合多个因子为新的横截面因子类" in CombinedCrossSectionalFactor.__doc__
    panel = pd.DataFrame([[3.0, 1.0, 2.0], [1.0, np.nan, 0.0]])
    pd.testing.assert_frame_equal(node.execute(panel), panel.cummin(axis=1))


def test_unary_execute_passes_panel_then_args_then_kwargs_without_touching_them():
    calls = []

    def func(*args, **kwargs):
        calls.append((args, kwargs))
        kwargs["touched"] = True
        return "result"

    node = UnaryCrossSectionalFactor(func, Leaf("x"), 1, "two", method="min", ascending=False)
    assert node.execute("panel") == "result"
    assert calls == [(("panel", 1, "two"), {"method": "min", "ascending": False, "touched": True})]
    assert node._kwargs == {"method": "min", "ascending": False}
    assert node._args == (1, "two")


def test_unary_shift_follows_the_child_on_every_access():
    child = Leaf("x", shift=4)
    node = UnaryCrossSectionalFactor(cummin, child)
    assert node.shift == 4
    child.shift = 9
    assert node.shift == 9
    with pytest.raises(AttributeError):
        UnaryCrossSectionalFactor(cummin, object()).shift


def test_combined_fields_shift_and_execute():
    kids = (Leaf("a", 0), Leaf("b", 5), Leaf("c", 3))
    node = CombinedCrossSectionalFactor(lambda *dfs: functools.reduce(lambda x, y: x + y, dfs), *kids)
    assert node._factors == kids and node.sub_factors is node._factors
    assert node.shift == node._shift == 5
    kids[1].shift = 50  # fixed at construction
    assert node.shift == 5
    assert node.execute(1, 2, 3) == 6


def test_combined_printing():
    bound = functools.partial(cummin, skipna=True)
    one = CombinedCrossSectionalFactor(bound, Factor("close"))
    assert repr(one) == "CrossSectional({}, (Factor('close'),))".format(str(bound))
    two = CombinedCrossSectionalFactor(cummin, Factor("close"), Factor("open"))
    assert repr(two) == "CrossSectional({}, (Factor('close'), Factor('open')))".format(str(cummin))


@pytest.mark.parametrize("factors, error", [((), ValueError), ((object(),), AttributeError)])
def test_combined_construction_failures(factors, error):
    with pytest.raises(error):
        CombinedCrossSectionalFactor(cummin, *factors)


def test_func_errors_propagate_unchanged():
    class Boom(Exception):
        pass

    def bad(df):
        raise Boom("inner")

    with pytest.raises(Boom, match="inner"):
        UnaryCrossSectionalFactor(bad, Leaf("x")).execute(pd.DataFrame())
    with pytest.raises(AttributeError):
        repr(UnaryCrossSectionalFactor(functools.partial(cummin), Leaf("x")))
