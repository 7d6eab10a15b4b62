from tessel.rolling import RollingWindowFactor, CombinedRollingWindowFactor
from tessel.lattix import UnaryCrossSectionalFactor, CombinedCrossSectionalFactor
from tessel.interface import UserDefinedLeafFactor, CombinedFactor
from tessel.utils import rolling_window

__all__ = [
    "RollingWindowFactor",
    "CombinedRollingWindowFactor",
    "UnaryCrossSectionalFactor",
    "CombinedCrossSectionalFactor",
    "UserDefinedLeafFactor",
    "CombinedFactor",
    "rolling_window",
]
