"""因子检验: 预处理 (去极值、标准化、中性化) 与分析 (IC、分位数收益、因子收益率) 步骤及其引擎。

>>> from tessel.analysis import FactorAnalysisEngine, Winzorization, ICAnalysis
"""

from tessel.analysis.evalcore import (
    FactorAnalysisEngine,
    FactorAnalyser,
    FactorPreprocessor,
    FactorReturnAnalysis,
    ICAnalysis,
    Neutralization,
    Normalization,
    QuantileReturnAnalysis,
    Winzorization,
)
from tessel.analysis.analysis_result import (
    FactorReturnAnalysisResult,
    ICAnalysisResult,
    QuantileReturnAnalysisResult,
)
from tessel.analysis.report import FactorAnalysisResult
# Binds the package attribute to the function, not to the module of the same name.
from tessel.analysis.factor_analysis import factor_analysis
