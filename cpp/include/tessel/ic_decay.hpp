// IC decay: the cross-sectional correlation of a factor with the forward returns of later dates, for a range of
// lags, in one pass over the dates.
#pragma once

#include <cstdint>
#include <span>

#include "tessel/panel.hpp"

namespace tessel {

// For each lag d = 1..lags, row t of x and panel ys[k] (each shaped like x): the Pearson (or, with `rank`,
// Spearman: ties share the average rank) correlation of x row t with ys[k] row t + d over the instruments where
// x(t, .) and every ys[.](t + d, .) are present; NaN with fewer than two such instruments or a constant side.
// out is ((lags * rows) x k), row (d - 1) * rows + t; pairs is (lags x rows): the number of those instruments,
// 0 where t + d is past the last row (and out NaN).
// Lag 0 is the IC itself (correlation_by_row, ic_from_daily_returns).
// Each row of x is sorted once for every lag and each row of ys once per thread block of dates; OpenMP over
// blocks of consecutive dates; the result does not depend on the thread count.
void lagged_correlation_by_row(ConstPanel x, std::span<const ConstPanel> ys, Index lags, bool rank, Panel out,
                               PanelView<std::int64_t> pairs);

}  // namespace tessel
