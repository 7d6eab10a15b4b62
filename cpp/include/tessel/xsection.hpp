// Cross-sectional transforms: every date (row) is transformed from that row alone.
//
// The row statistics of scale / demean / zscore skip missing values and infinities alike (an infinity would
// swamp a mean), while the infinities themselves stay in the output: demean keeps +inf as +inf.
#pragma once

#include <cstdint>
#include <vector>

#include "tessel/panel.hpp"
#include "tessel/rank.hpp"

namespace tessel {

// Count, mean and standard deviation (divisor count - ddof) of the finite values of x[0..n).
// A row whose finite values are all equal gets that value as its mean and a deviation of exactly 0, so a
// constant row demeans to 0 and z-scores to NaN instead of to rounding noise.
struct FiniteStats {
    Index count = 0;
    double mean = kNaN;
    double std = kNaN;
    double abs_sum = 0.0;
};
FiniteStats finite_stats(const double* x, Index n, int ddof = 1);

// out = x / (sum of |finite x|) * to, row by row. A row without a non-zero finite value divides by 0.
void scale_row(const double* x, Index n, double* out, double to);
void scale_panel(ConstPanel x, Panel out, double to);

// out = x - mean(finite x), row by row.
void demean_row(const double* x, Index n, double* out);
void demean_panel(ConstPanel x, Panel out);

// out = (x - mean(finite x)) / std(finite x, ddof), row by row: NaN for a row with fewer than ddof + 1
// finite values and for the finite cells of a constant row.
void zscore_row(const double* x, Index n, double* out, int ddof = 1);
void zscore_panel(ConstPanel x, Panel out, int ddof = 1);

// The same three transforms on the transposed layout: xt is (instruments x dates) and each *column* of xt,
// one date, is transformed (out has xt's shape). This is how pandas stores a float frame, so the Python
// layer passes its memory as is instead of transposing it first. Same bits for any thread count.
void scale_columns(ConstPanel xt, Panel out, double to);
void demean_columns(ConstPanel xt, Panel out);
void zscore_columns(ConstPanel xt, Panel out, int ddof = 1);

// Quantile buckets of each row, with the edges a per-row pandas.qcut(row, bins) computes: bins + 1 edges at
// the quantiles 0, 1/bins, ..., 1 of the row's non-missing values (linear interpolation between order
// statistics, the same floating-point steps), right-closed buckets with the lowest value in the first.
// out holds the bucket number 1..bins (ascending) or bins..1 (descending: bucket 1 holds the highest values).
// Missing values stay NaN. Infinities are values beyond every finite value. A row that cannot be cut into
// `bins` distinct buckets (two equal edges: a constant row, a single value, heavy ties) is all NaN, and so
// is every row when bins < 1. qcut_panel refuses bins > kMaxBins.
struct QcutScratch {
    RankScratch sort;
    std::vector<double> values, edges;
    std::vector<Index> slots;
};
inline constexpr int kMaxBins = 100000;
void qcut_row(const double* x, Index n, double* out, int bins, bool ascending, QcutScratch& scratch);
void qcut_panel(ConstPanel x, Panel out, int bins, bool ascending);

// 1 where a cell is among the `threshold` highest (largest = true) or lowest values of its row, else 0.
// Cells are ordered by value, ties by column (left first), as DataFrame.rank(method="first") does; with pct
// the cut applies to rank / (count of non-missing values) <= threshold (a fraction, e.g. 0.3). Missing
// values are never selected.
void select_extremes(ConstPanel x, PanelView<std::int64_t> out, double threshold, bool pct, bool largest);

}  // namespace tessel
