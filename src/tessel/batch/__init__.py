"""批量因子检验：``screen`` 在同一区间、同一组选项下检验多个因子，共享输入，在 Dask 分布式集群上并行。

>>> from tessel.batch import screen
"""

from tessel.batch._result import ScreenResult
from tessel.batch._screen import screen

__all__ = ["screen", "ScreenResult"]
