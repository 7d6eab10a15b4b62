"""The import point for user-written factors re-exports the framework classes as the very same objects."""

import importlib
import subprocess
import sys

import tessel.extension as extension

HOMES = {
    "RollingWindowFactor": "tessel.rolling",
    "CombinedRollingWindowFactor": "tessel.rolling",
    "UnaryCrossSectionalFactor": "tessel.lattix",
    "CombinedCrossSectionalFactor": "tessel.lattix",
    "UserDefinedLeafFactor": "tessel.interface",
    "CombinedFactor": "tessel.interface",
    "rolling_window": "tessel.utils",
}


def test_all_lists_the_seven_names_in_order_as_the_same_objects():
    assert extension.__all__ == list(HOMES)
    for name, home in HOMES.items():
        assert getattr(extension, name) is getattr(importlib.import_module(home), name)
    namespace = {}
    exec("from tessel.extension import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(HOMES)


def test_importing_the_facade_loads_the_cross_sectional_module():
    code = "import sys, tessel.extension; print('tessel.lattix' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "True"
