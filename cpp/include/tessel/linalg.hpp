// Per-date (cross-sectional) least squares.
//
// On every date t, regress the target row y[t, :] on the regressors across instruments and keep the residual.
// Only instruments at which the target and every regressor are finite take part in that date's fit; every
// other cell of the output row is NaN. With `add_const` an intercept is fitted as well.
//
// The fit goes through a pseudo-inverse of the (column-scaled) normal equations, so rank-deficient designs
// never fail: collinear or constant regressors, dummies that span the intercept, or fewer usable instruments
// than coefficients all give the least-squares residual (the projection of y onto the orthogonal complement
// of the regressors' span, which is the same for every least-squares solution). Directions whose eigenvalue
// is below `kRankTolerance` times the largest one (after scaling each regressor to unit norm) count as
// exactly collinear. A date without usable instruments, or whose cross-products overflow, gives a NaN row.
//
// Dates run in parallel (OpenMP); each date is computed by one thread, so the result does not depend on the
// thread count.
#pragma once

#include <cstdint>
#include <span>

#include "tessel/panel.hpp"

namespace tessel {

inline constexpr double kRankTolerance = 1e-11;

// Regressors as K separate T x N panels (all of y's shape). K may be 0: then the residual is y minus its
// per-date mean (add_const) or y itself, on y's finite cells.
void cross_section_residuals(ConstPanel y, std::span<const ConstPanel> xs, bool add_const, Panel out);

// The same on the transposed layout (pandas' own): yt, every xts[j] and out are (instruments x dates).
void cross_section_residuals_columns(ConstPanel yt, std::span<const ConstPanel> xts, bool add_const, Panel out);

// Regressors as one C-ordered (T, N, K) cube: cube[(t * N + i) * K + j] is regressor j of instrument i on date
// t (numpy's layout of a `(T, N, K)` array).
void cross_section_residuals(ConstPanel y, const double* cube, Index k, bool add_const, Panel out);

// Residuals on one 0/1 dummy per industry code, the intercept and the dense regressors xs, per date.
//
// codes(t, i) >= 0 is instrument i's industry code on date t; a negative code marks it unclassified (all its
// dummies 0). The intercept and the dummies span exactly the indicators of the codes present on the date, the
// unclassified counting as one more group, so each date is demeaned within those groups and only the dense
// regressors enter the normal equations. The residuals are those of cross_section_residuals with add_const on
// [dummies | xs] (the same instruments take part: codes are always usable), without materialising the dummies:
// the cost is that of the dense regressors alone.
void cross_section_residuals_grouped(ConstPanel y, std::span<const ConstPanel> xs,
                                     PanelView<const std::int32_t> codes, Panel out);

// Regressors given as rows of a long table grouped by instrument (the market-data client's own layout), read in
// place instead of being laid out as panels first. Panel column i owns the table rows [start[i], stop[i]); row r
// falls on date code date[r], strictly increasing within a column's rows. Panel row t takes the rows whose date
// code is row_date[t] (none when it is negative); a cell without such a row is missing. A regressor's column is
// float64 values, or (values[j] null) int32 decimal codes codes[j] with decimals[j] places (see layout.hpp),
// decoded as the rows are gathered: the fit sees the very doubles they stand for.
struct LongRegressors {
    std::span<const double* const> values;  // one column of n_rows values per regressor (null: codes)
    std::span<const std::int32_t* const> codes;  // empty, or one per regressor (used where values[j] is null)
    std::span<const int> decimals;
    const std::int32_t* date = nullptr;
    const std::int64_t* start = nullptr;
    const std::int64_t* stop = nullptr;
    const std::int32_t* row_date = nullptr;
    Index n_rows = 0;
};

// cross_section_residuals_grouped on the long regressors followed by the panels xs (in that order).
void cross_section_residuals_grouped(ConstPanel y, const LongRegressors& long_xs, std::span<const ConstPanel> xs,
                                     PanelView<const std::int32_t> codes, Panel out);

// Symmetric (Loewdin) orthogonalisation of k factor panels, summed with equal weights, per date.
//
// On date t only the instruments at which every z[j] is present (not NaN) take part. With Z their n x k
// values and M the k x k cross-products of Z's column-centred values, the result at those instruments is
// the row sum of Z * M^(-1/2) (the symmetric inverse square root from M's eigen-decomposition); all other
// cells are NaN. A date whose M is not finite (an infinite value, a single instrument) or is singular (an
// eigenvalue at or below `kRankTolerance` times the largest: collinear factors, fewer instruments than
// factors) gives a NaN row instead of failing.
void symmetric_orth_sum(std::span<const ConstPanel> z, Panel out);

}  // namespace tessel
