"""One-call factor analysis for notebooks: an expression or a factor panel in, the analysis result out."""

import pandas as pd

from tessel._panel import check_labels, panel_memory, trading_days
from tessel.interface import AbstractFactor

# Created on the first call of factor_analysis and shared by every later call.
_analysis_data_source = None


@panel_memory()
def factor_analysis(f, period, start_date=None, end_date=None, frequency='D', universe=None, shift=1, rank_ic=True,
                    quantile=5, ascending=True, winzorization='mad', normalization=True, neutralization='none',
                    include_st=True, include_new=True, benchmark='000300.XSHG', tradable=False):
    """
    因子分析：对因子表达式或因子数据做 IC、分组收益与因子收益检验。

    Parameters
    ----------
    f : pandas.DataFrame or tessel.interface.AbstractFactor
        因子数据（行为日期，列为 order_book_id，不可重复）或因子表达式；带时区的日期先换算为北京时间，
        每个日期时刻都相同（如收盘时刻 15:00）时按日期处理（去掉时刻）
    period : int
        调仓周期
    frequency : str
        调仓频率，'D' 按日，'W' 按周，'M' 按月
    start_date : date-like, str, int, float or datetime
        分析开始日期
    end_date : date-like, str, int, float or datetime
        分析结束日期
    universe : str or list of str
        股票池：指数代码（按每日成分股），或 order_book_id 列表（自定义股票池，整个区间固定不变）
    shift : int
        因子平移的期数
    rank_ic : bool
        True 使用 Spearman 秩相关系数，False 使用 Pearson 相关系数
    quantile : int
        分组数
    ascending : bool
        是否升序
    winzorization : str
        去极值方法：'mad' 保留 [中位数 - 3 × 绝对中位差, 中位数 + 3 × 绝对中位差]；'percentile' 保留 [2.5%, 97.5%]；
        'std' 保留 [均值 - 3 × 标准差, 均值 + 3 × 标准差]；'none' 不处理
    normalization : bool
        是否标准化
    neutralization : str or tuple
        中性化方法：'none' 不做中性化；'industry' 行业中性化；'style' 风格因子中性化，可写为元组
        ('style', styles)，styles 为空表示全部风格因子，可选 beta, book_to_price, earnings_yield, growth,
        leverage, liquidity, momentum, non_linear_size, residual_volatility, size 中的一个或多个；
        'industry_style' 行业与风格中性化，元组写法同 'style'
    include_st : bool
        是否包含 ST 股票
    include_new : bool
        是否包含新股；新股指分析日期距上市日期不足 180 个自然日的股票
    benchmark : str or False
        基准指数；False 表示不使用基准（不计算基准相关结果）；None 报错
    tradable : bool, default False
        True 时分组调仓与因子收益考虑可交易性（停牌、涨停不买，停牌、跌停不卖），见 tessel.analysis.factor_analysis

    Returns
    -------
    tessel.analysis.FactorAnalysisResult
        分析结果，通过 show 或 draw 以 bokeh 图表展示，默认在 Jupyter notebook 中绘图；
        show(notebook=False) 在网页中直接展示

    Examples
    --------
    >>> from tessel import Factor
    >>> from tessel.notebook import factor_analysis
    >>> factor = Factor('close')
    >>> result = factor_analysis(factor, period=5, start_date='20170101', end_date='20170601')
    >>> result.show(False)
    """
    source = _data_source()
    from tessel.analysis import factor_analysis as analyse

    if benchmark is None:
        raise ValueError("Benchmark required!")
    if f is None or not isinstance(f, (pd.DataFrame, AbstractFactor)) or (isinstance(f, pd.DataFrame) and f.empty):
        raise ValueError("non-empty dataframe or AbstractFactor object is required!")

    if isinstance(f, AbstractFactor):
        if start_date is None or end_date is None:
            raise ValueError("both start_date and end_date must not be None!")
        prev_start_date, end_date, order_book_ids = _expression_window(source, start_date, end_date, universe, period)
        expression = f
        f = execute_factor(f, order_book_ids, start_date=prev_start_date, end_date=end_date, universe=universe)
        if isinstance(f, pd.DataFrame):
            # The report's title; attrs follow the panel through the reindexing below.
            f.attrs["factor_name"] = repr(expression)

    if isinstance(f, pd.DataFrame):
        try:
            f.index = trading_days(pd.DatetimeIndex(pd.to_datetime(f.index)))
        except ValueError:
            raise ValueError("index must be datetime likely object")
        index = f.index
        trading_dates = source.get_trading_dates(index[0], index[-1])
        _require_trading_dates(trading_dates, index[0], index[-1])
        if len(index) < len(trading_dates):
            raise ValueError("not enough trading dates!")
        calendar = pd.DatetimeIndex(trading_dates)
        out_dates = list(calendar[~calendar.isin(index)])
        if out_dates:
            raise ValueError("Ambiguous index! dates {} is outside the index!".format(out_dates))
        check_labels(f, "f")
        f = f.reindex(trading_dates)
        start_date = f.index[1]
        end_date = f.index[-1]

    return analyse(f, source, period, frequency=frequency, universe=universe, shift=shift,
                   start_date=start_date, end_date=end_date, rank_ic=rank_ic, quantile=quantile, ascending=ascending,
                   winzorization=winzorization, normalization=normalization, neutralization=neutralization,
                   include_st=include_st, include_new=include_new, benchmark=benchmark, update_class=None,
                   **({} if tradable is False else {"tradable": tradable}))  # the default call stays as it was


def _expression_window(source, start_date, end_date, universe, period):
    """Where an expression is evaluated: (the trading date before the window, the window's last trading date,
    the instruments listed before the window and not delisted by its end, members of the universe if given)."""
    trading_dates = source.get_trading_dates(start_date, end_date)
    _require_trading_dates(trading_dates, start_date, end_date)
    try:
        prev_start_date = source.get_previous_trading_date(trading_dates[0])
    except ValueError:
        # A window on the store's first date: no date before it, so the panel starts on the window.
        prev_start_date = trading_dates[0]
    end_date = trading_dates[-1]
    s_start = trading_dates[0].strftime("%Y-%m-%d")
    s_end = end_date.strftime("%Y-%m-%d")
    if universe is None:
        stocks = source.all_instruments('CS')
        keep = (stocks["listed_date"] < s_start) & (
            (stocks["de_listed_date"] == "0000-00-00") | (stocks["de_listed_date"] > s_end))
        order_book_ids = stocks.loc[keep, "order_book_id"].tolist()
    else:
        from tessel.engine_v2 import _check_universe

        checked = _check_universe(universe)
        if isinstance(checked, str):
            dates = trading_dates[::_thinning_step(period)]
            members = list(source.get_combined_index_components(universe, dates[0], dates[-1]))
        else:
            members = checked  # a list of order_book_ids: the pool is fixed over the window
        order_book_ids = [
            ins.order_book_id for ins in source.instruments(members)
            if ins.listed_date < s_start and (ins.de_listed_date == "0000-00-00" or ins.de_listed_date > s_end)
        ]
    return prev_start_date, end_date, order_book_ids


def _data_source():
    """The data source of the notebook entry, created on first use and shared by every later call."""
    global _analysis_data_source
    if _analysis_data_source is None:
        from tessel.analysis.analysis_data_source import AnalysisDataSource
        _analysis_data_source = AnalysisDataSource()
    return _analysis_data_source


def execute_factor(factor, order_book_ids, start_date, end_date, universe=None):
    """
    计算因子表达式，返回因子数据。

    Parameters
    ----------
    factor : tessel.interface.AbstractFactor
        因子表达式
    order_book_ids : list of str
        股票列表
    start_date, end_date : date-like
        起止日期（含两端）
    universe : str, optional
        股票池

    Returns
    -------
    pandas.DataFrame
        行为 start_date 至 end_date 的每个交易日，列为 order_book_id

    Examples
    --------
    >>> from tessel import Factor
    >>> execute_factor(Factor('close'), ['000001.XSHE'], '2017-01-03', '2017-06-30')
    """
    from tessel.engine_v2 import execute_factor
    return execute_factor(factor, order_book_ids, start_date, end_date, universe=universe)


def _require_trading_dates(trading_dates, start, end):
    # An empty calendar window would otherwise surface as an anonymous IndexError from trading_dates[0].
    if len(trading_dates) == 0:
        raise ValueError("no trading dates between {} and {}".format(start, end))


def _thinning_step(period):
    # A list of holding periods thins the membership dates by the shortest one.
    if isinstance(period, (list, tuple)):
        return min(period)
    return period
