// Compounding simple returns and forward holding-period returns.
//
// A returns panel holds, on row t, each instrument's simple return over the bar ending at t. Analysers turn
// it into forward returns over holding periods counted in rows; every analyser shares these two steps.
#pragma once

#include <span>

#include "tessel/panel.hpp"

namespace tessel {

// Running product of (1 + r) down each column: out(t, j) = prod_{s <= t} (1 + r(s, j)).
// A missing return counts as 0 for the product that follows, and its own cell is NaN.
// When the product itself becomes undefined (an infinite return times a -100% one), the column keeps its
// last defined value, as a forward fill of the running product would.
// Parallel over column blocks; each column is a sequential product, so any thread count gives the same bits.
void compound(DatePanel returns, Panel out);

// compound() for rows [t0, t1) of columns [j0, j0 + w) only, continuing from prod[0..w) and last[0..w) (each
// column's running product and last defined value: 1 and NaN before the first row; updated). Row t goes to
// out row t % out.rows, so `out` may be a ring of the latest rows.
void compound_block(DatePanel returns, Index t0, Index t1, Index j0, Index w, double* prod, double* last,
                    Panel out);

// One row of forward returns from compounded values: out[j] = c(row + period, j) / c(row, j) - 1.
// NaN where either value is missing or row + period lies outside [0, c.rows) (a shift with no fill).
void forward_return_row(ConstPanel compounded, Index row, Index period, std::span<double> out);

// The same from the two compounded rows: out[j] = ahead[j] / base[j] - 1.
void forward_return_row(const double* ahead, const double* base, Index cols, double* out);

// Forward returns of the rows `rows` of `compounded` for one period: out(i, :) = forward_return_row(rows[i]).
// A negative entry of `rows` (a date absent from the returns panel) gives a NaN row.
void forward_returns(ConstPanel compounded, std::span<const Index> rows, Index period, Panel out);

// Both steps at once for several periods (each >= 0): out[k] receives the forward returns of periods[k].
// One pass over the returns; the compounded panel is never materialised.
void forward_returns_from_daily(DatePanel returns, std::span<const Index> rows, std::span<const Index> periods,
                                std::span<const Panel> out);

}  // namespace tessel
