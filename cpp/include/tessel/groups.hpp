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

}  // namespace tessel
