// Per-date statistics over fixed groups of instruments (industries).
//
// Every column (instrument) carries one group code in [0, n_groups); the grouping is the same on every date.
// Only finite cells count as values: NaN and +/-inf are both missing. Dates run in parallel (OpenMP), each
// date on one thread, so results do not depend on the thread count.
#pragma once

#include <cstdint>
#include <span>

#include "tessel/panel.hpp"

namespace tessel {

// out = x minus the mean of its group's finite values on the same date; non-finite cells become NaN.
void group_demean(ConstPanel x, std::span<const std::int32_t> codes, std::int32_t n_groups, Panel out);

// out = x where finite; a missing or infinite cell gets the mean of its group's finite values on the same
// date, or stays NaN when the group has none on that date.
void group_mean_fill(ConstPanel x, std::span<const std::int32_t> codes, std::int32_t n_groups, Panel out);

// The same two on the transposed layout (pandas' own): xt is (instruments x dates), codes has one entry per
// row of xt, and out has xt's shape. Same bits as the row-major versions, for any thread count.
void group_demean_columns(ConstPanel xt, std::span<const std::int32_t> codes, std::int32_t n_groups, Panel out);
void group_mean_fill_columns(ConstPanel xt, std::span<const std::int32_t> codes, std::int32_t n_groups, Panel out);

// Statistics of the finite cells of x per group, over all dates pooled, where the group of each cell is given
// by a code panel of x's shape (row-major; -1 or any negative code: no group). Outputs hold n_groups values
// each: count, mean, standard deviation (ddof 1; NaN under two values), min and max (NaN for an empty group).
// Rows are summed in fixed blocks combined in order, so the bits do not depend on the thread count.
// Throws std::invalid_argument for a code >= n_groups or mismatched sizes.
void pooled_group_stats(ConstPanel x, std::span<const std::int32_t> codes, std::int32_t n_groups,
                        std::span<double> count, std::span<double> mean, std::span<double> std_dev,
                        std::span<double> min, std::span<double> max);

}  // namespace tessel
