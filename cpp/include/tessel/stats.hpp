// Per-date (row-wise) descriptive statistics over a panel.
#pragma once

#include <span>

#include "tessel/panel.hpp"

namespace tessel {

// NaN-aware mean and standard deviation of each row, the way pandas' DataFrame.mean(axis=1) and
// .std(axis=1, ddof=ddof) treat missing values: NaN cells are skipped; a row with no value has NaN mean; a
// row with count <= ddof has NaN std. Infinities propagate (mean +/-inf, std NaN), as in pandas.
void row_mean_std(ConstPanel x, std::span<double> mean, std::span<double> std, int ddof = 1);

}  // namespace tessel
