// Time-series (rolling-window) kernels: per instrument (column), over the trailing `window` dates (rows).
//
// Every kernel writes out(i, j) from x(i-window+1 .. i, j); rows before the start count as missing. A
// window yields a value when it holds at least `min_periods` observations: finite cells, since NaN and
// +/-inf both count as missing, as in pandas' rolling(window, min_periods). Work is split over blocks of columns, each
// column is computed in the same order whatever the thread count, so results are bit-identical.
#pragma once

#include "tessel/panel.hpp"

namespace tessel {

// Sum and mean of the observations.
void rolling_sum(ConstPanel x, Panel out, Index window, Index min_periods);
void rolling_mean(ConstPanel x, Panel out, Index window, Index min_periods);

// Standard deviation with `ddof`; NaN when the window holds <= ddof observations; exactly 0 for a window
// whose observations are all equal.
void rolling_std(ConstPanel x, Panel out, Index window, Index min_periods, int ddof);

void rolling_min(ConstPanel x, Panel out, Index window, Index min_periods);
void rolling_max(ConstPanel x, Panel out, Index window, Index min_periods);

enum class RankMethod { average, min, max };

// Rank of the window's last value among the window's observations (ascending, ties by `method`); NaN when
// the last value is missing. With `pct` the rank is divided by the number of observations.
void rolling_rank(ConstPanel x, Panel out, Index window, Index min_periods, RankMethod method, bool pct);

// Pearson correlation of x and y over the pairs of the window where both are observed (a pair counts toward
// min_periods). NaN with fewer than 2 pairs or a constant side.
void rolling_corr(ConstPanel x, ConstPanel y, Panel out, Index window, Index min_periods);

enum class LagOp { ref, delta, pct_change };

// out(i) = x(i-n) (ref), x(i) - x(i-n) (delta) or x(i) / x(i-n) - 1 (pct_change); the first n rows are NaN.
// Plain IEEE arithmetic, as pandas' shift/diff/pct_change: infinities are values here.
void lag(ConstPanel x, Panel out, Index n, LagOp op);

// The same along each row: x holds one instrument's series per row (a column-major panel seen transposed),
// so pandas' native layout is lagged without a transpose.
void lag_series(ConstPanel x, Panel out, Index n, LagOp op);

}  // namespace tessel
