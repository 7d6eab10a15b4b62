// Per-date cross-sectional correlation: the information coefficient of a factor against forward returns.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tessel/panel.hpp"
#include "tessel/rank.hpp"

namespace tessel {

// Reusable buffers for one thread; grow to the widest row seen and allocate nothing afterwards.
struct CorrelationScratch {
    std::vector<double> x, y;
    RankScratch sort_x, sort_y;
    // Spearman: the sorted factor row packed and its tie groups (start, end pairs), running counts of pairs and
    // where each entry's tie group starts, doubled rank deviations by position.
    std::vector<std::uint32_t> packed_x, tie_groups, pairs_before, group_start;
    std::vector<std::int32_t> rx;
    Index sorted_count = 0, tie_group_count = 0, tied_entries = 0;
};

struct Correlation {
    double value;  // NaN with fewer than two pairs or a constant side
    Index pairs;   // number of pairs where neither side is NaN
};

// Pearson correlation of the pairs (x[j], y[j]) with neither side NaN; with `rank`, the Pearson correlation of
// their ranks among those pairs (Spearman, ties sharing the average rank).
Correlation correlate_valid_pairs(const double* x, const double* y, Index n, bool rank, CorrelationScratch& scratch);

// correlate_valid_pairs of x[0..n) against each of the k rows ys[f] (ic[f], pairs[f]); with `rank`, x is sorted
// once for all of them.
void correlate_row(const double* x, const double* const* ys, Index k, Index n, bool rank, CorrelationScratch& scratch,
                   double* ic, std::int64_t* pairs);

// For every row i of x and every panel ys[k] (each shaped like x): ic(i, k) and pairs(i, k) of
// correlate_valid_pairs(x row i, ys[k] row i). Parallel over rows; the result does not depend on thread count.
// With `rank`, each row of x is sorted once for all the panels of ys.
void correlation_by_row(ConstPanel x, std::span<const ConstPanel> ys, bool rank, Panel ic,
                        PanelView<std::int64_t> pairs);

// The IC straight from daily returns, with its decay: ic_from_daily_returns (tessel/ic_decay.hpp).

// The returns' side of ic_from_daily_returns with `rank`, for many factors against the same returns: each
// forward-return row (period k, date i) sorted once and packed into packed[(k * dates + i) * cols ...] (positions
// in ascending order of the value, the top bit set where a tie group opens), counts(k, i) its present values
// (0 for a date the returns lack or a period reaching past them). packed holds periods x dates x cols entries.
void sort_forward_returns(DatePanel returns, std::span<const Index> rows, std::span<const Index> periods,
                          std::span<std::uint32_t> packed, PanelView<std::int64_t> counts);

// The rank IC of a row-major factor (dates x cols) against sorted forward returns (sort_forward_returns of
// `periods` periods over the same dates): ic(i, k) and pairs(i, k) bit for bit those of ic_from_daily_returns
// with `rank`. Only the factor's rows are sorted. With `sorted_factor` (dates x cols) and `sorted_counts` (dates),
// every factor row is sorted and left there packed as the returns' rows are (ascending, NaN left out), with its
// count of values: the quantile groups of the same factor are cut from it (quantile_codes_from_sorted) instead
// of sorting each row again.
void ic_from_sorted_returns(ConstPanel factor, std::span<const std::uint32_t> packed,
                            PanelView<const std::int64_t> counts, Panel ic, PanelView<std::int64_t> pairs,
                            std::span<std::uint32_t> sorted_factor = {}, std::span<std::int64_t> sorted_counts = {});

}  // namespace tessel
