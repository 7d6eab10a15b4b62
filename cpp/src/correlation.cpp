/*
 * Computes per-date correlations between a factor row and one or more return rows: Pearson over
 * the valid pairs, or Spearman from rows sorted and packed with their tie groups.
 * correlate_valid_pairs and correlate_row sort the factor row once into a CorrelationScratch and
 * reuse it for every partner row, and correlation_by_row runs them in parallel over rows with one
 * scratch per thread. sort_forward_returns compounds daily returns, forms each period's
 * forward-return row and stores it sorted and packed, with its count of valid values.
 * ic_from_sorted_returns then ranks the factor against those packed rows, sorting each factor row
 * at most once and optionally keeping it sorted for the caller. Work inside the parallel regions
 * goes through errors.run, and errors.rethrow follows each region.
 */
#include "tessel/correlation.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "spearman.hpp"
#include "tessel/layout.hpp"
#include "tessel/returns.hpp"

namespace tessel {

namespace {

// Two-pass Pearson on already compacted pairs: the means first, then the centred sums. Callers
// guarantee n >= 2 and that neither side is constant. Example: x = {1,2,3}, y = {2,4,6} gives
// means 2 and 4, sxx = 2, syy = 8, sxy = 4, so r = 4 / sqrt(16) = 1.
double pearson(const double* x, const double* y, Index n) {
    double sx = 0.0, sy = 0.0;
#pragma omp simd reduction(+ : sx, sy)
    for (Index j = 0; j < n; ++j) {
        sx += x[j];
        sy += y[j];
    }
    const double mx = sx / static_cast<double>(n), my = sy / static_cast<double>(n);
    // Deviations from the mean: stable where the one-pass sums of squares cancel.
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
#pragma omp simd reduction(+ : sxx, syy, sxy)
    for (Index j = 0; j < n; ++j) {
        const double dx = x[j] - mx, dy = y[j] - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    if (!std::isfinite(sxx) || !std::isfinite(syy)) {
        // A sum overflowed (|values| beyond ~1e150) or an input is infinite: redo it on the values scaled by
        // their largest magnitude, as scipy does. Infinite inputs still end up NaN.
        double ax = 0.0, ay = 0.0;
        for (Index j = 0; j < n; ++j) {
            ax = std::max(ax, std::abs(x[j]));
            ay = std::max(ay, std::abs(y[j]));
        }
        double tx = 0.0, ty = 0.0;
        for (Index j = 0; j < n; ++j) {
            tx += x[j] / ax;
            ty += y[j] / ay;
        }
        const double cx = tx / static_cast<double>(n), cy = ty / static_cast<double>(n);
        sxx = syy = sxy = 0.0;
        for (Index j = 0; j < n; ++j) {
            const double dx = x[j] / ax - cx, dy = y[j] / ay - cy;
            sxx += dx * dx;
            syy += dy * dy;
            sxy += dx * dy;
        }
    }
    // Rounding can leave |sxy| slightly above sqrt(sxx * syy), so the clamp keeps r within [-1,
    // 1].
    const double r = sxy / std::sqrt(sxx * syy);
    return std::clamp(r, -1.0, 1.0);  // clamp keeps NaN (from infinities) as NaN
}

// Exact equality against the first value. With n of 0 or 1 there is nothing to compare, so it
// returns true. The values are already compacted, so no NaN reaches it.
bool constant(const double* v, Index n) {
    for (Index j = 1; j < n; ++j)
        if (v[j] != v[0]) return false;
    return true;
}

// Buffers only ever grow, and all of them are sized together on the size of s.x. pairs_before and
// group_start need one entry past the last element.
void ensure(CorrelationScratch& s, Index n) {
    const auto cap = static_cast<std::size_t>(n);
    if (s.x.size() < cap) {
        s.x.resize(cap);
        s.y.resize(cap);
        s.packed_x.resize(cap);
        s.tie_groups.resize(cap);
        s.pairs_before.resize(cap + 1);
        s.group_start.resize(cap + 1);
        s.rx.resize(cap);
    }
}

// Sorts the row of x and packs it with its tie groups, once for every partner row.
void sort_x_row(const double* x, Index n, CorrelationScratch& s) {
    // sorted_count is the number of non-NaN factor values. packed_x and tie_groups keep the sorted
    // order for every later spearman_pairs call until the next sort.
    s.sorted_count = sort_row(x, n, s.sort_x);
    const detail::TieGroups ties = detail::pack_sorted(s.sort_x.sorted_keys, s.sort_x.sorted_order, s.sorted_count,
                                                       s.packed_x.data(), s.tie_groups.data());
    s.tie_group_count = ties.count;
    s.tied_entries = ties.entries;
}

// Spearman of one row pair given the row of x as sort_x_row left it.
Correlation spearman_sorted_x(const double* x, const double* y, Index n, CorrelationScratch& s) {
    // The returns first: sorting reads their row in order, so the factor's pass below finds it in cache. Only
    // the pairs are sorted, so the sorted row is the returns' side of the pairs as it is.
    const Index m = sort_row_pairs(y, x, n, s.sort_y);
    // The lambda tests y for NaN by self-comparison. m counts the positions where both sides are
    // valid and is returned as the pair count.
    const double r = detail::spearman_pairs(
        s.packed_x.data(), s.sorted_count, s.tie_groups.data(), {s.tie_group_count, s.tied_entries},
        [y](std::uint32_t pos) { return y[pos] == y[pos]; }, m,
        detail::KeyedRow{s.sort_y.sorted_keys, s.sort_y.sorted_order}, s.rx.data(), s.pairs_before.data(),
        s.group_start.data());
    return {r, m};
}

}  // namespace

// Pearson yields NaN, with the pair count still reported, for fewer than 2 pairs or a constant
// side. The rank path returns whatever spearman_pairs gives for those cases.
Correlation correlate_valid_pairs(const double* x, const double* y, Index n, bool rank, CorrelationScratch& s) {
    ensure(s, n);
    if (rank) {
        sort_x_row(x, n, s);
        return spearman_sorted_x(x, y, n, s);
    }
    Index m = 0;
    for (Index j = 0; j < n; ++j) {
        const double a = x[j], b = y[j];
        // Branch-free compaction: write always, advance only for a valid pair.
        s.x[m] = a;
        s.y[m] = b;
        // An invalid pair is overwritten at the next step because m did not advance. Since m <= j,
        // the buffers of size n always suffice.
        m += (a == a) & (b == b);
    }
    // The constant checks keep a zero variance out of pearson's division.
    if (m < 2 || constant(s.x.data(), m) || constant(s.y.data(), m)) return {kNaN, m};
    return {pearson(s.x.data(), s.y.data(), m), m};
}

void correlate_row(const double* x, const double* const* ys, Index k, Index n, bool rank, CorrelationScratch& s,
                   double* ic, std::int64_t* pairs) {
    ensure(s, n);
    // Sorting is skipped when there are no partner rows. Otherwise it happens once and serves all
    // k partners.
    if (rank && k) sort_x_row(x, n, s);
    for (Index f = 0; f < k; ++f) {
        const Correlation c = rank ? spearman_sorted_x(x, ys[f], n, s) : correlate_valid_pairs(x, ys[f], n, false, s);
        ic[f] = c.value;
        pairs[f] = c.pairs;
    }
}

void correlation_by_row(ConstPanel x, std::span<const ConstPanel> ys, bool rank, Panel ic,
                        PanelView<std::int64_t> pairs) {
    const Index k = static_cast<Index>(ys.size());
    for (const ConstPanel& y : ys)
        if (!same_shape(y, x.rows, x.cols))
            throw std::invalid_argument("correlation_by_row: every return panel must have the factor's shape");
    if (!same_shape(ic, x.rows, k) || !same_shape(pairs, x.rows, k))
        throw std::invalid_argument("correlation_by_row: outputs must be (rows x number of return panels)");
    // Positions are stored in 32-bit words, so a row must fit below 2^32 columns.
    if (x.cols >= (Index{1} << 32)) throw std::invalid_argument("correlation_by_row: row too long");
    ThreadErrors errors;
#pragma omp parallel
    {
        // Each thread has its own scratch and pointer buffer, so no rows share mutable state. The
        // dynamic schedule evens out rows whose valid counts differ.
        CorrelationScratch scratch;
        std::vector<const double*> rows;
        // The allocation runs inside errors.run, so a failure is captured rather than thrown out
        // of the parallel region.
        errors.run([&] { rows.resize(static_cast<std::size_t>(k)); });
#pragma omp for schedule(dynamic, 8)
        for (Index i = 0; i < x.rows; ++i) errors.run([&] {
            for (Index f = 0; f < k; ++f) rows[f] = ys[f].row_ptr(i);
            correlate_row(x.row_ptr(i), rows.data(), k, x.cols, rank, scratch, ic.row_ptr(i), pairs.row_ptr(i));
        });
    }
    errors.rethrow();
}

void sort_forward_returns(DatePanel returns, std::span<const Index> rows, std::span<const Index> periods,
                          std::span<std::uint32_t> packed, PanelView<std::int64_t> counts) {
    const Index dates = static_cast<Index>(rows.size()), cols = returns.cols(), T = returns.rows();
    const Index k = static_cast<Index>(periods.size());
    for (Index p : periods)
        if (p < 0) throw std::invalid_argument("sort_forward_returns: holding periods must not be negative");
    // The packed words reserve their top bit for the start of a tie group, which leaves 31 bits
    // for a position.
    if (cols >= (Index{1} << 31)) throw std::invalid_argument("sort_forward_returns: row too long");
    if (!same_shape(counts, k, dates))
        throw std::invalid_argument("sort_forward_returns: counts must be (number of periods x dates)");
    // The product k x dates x cols, with an element size of 1, is the required entry count.
    if (static_cast<std::size_t>(packed.size()) !=
        checked_bytes({static_cast<std::size_t>(k), static_cast<std::size_t>(dates), static_cast<std::size_t>(cols)}, 1))
        throw std::invalid_argument("sort_forward_returns: packed must hold periods x dates x cols entries");
    // The compounded panel as ic_from_daily_returns forms it (the same running product, so the same bits).
    const PanelBuffer c(T, cols);
    compound(returns, c.panel());
    const ConstPanel cum = c.view();
    ThreadErrors errors;
#pragma omp parallel
    {
        RankScratch scratch;
        std::vector<double> y;
        errors.run([&] { y.resize(static_cast<std::size_t>(cols)); });
#pragma omp for schedule(dynamic, 8)
        for (Index i = 0; i < dates; ++i) errors.run([&] {
            const Index t = rows[i];
            for (Index f = 0; f < k; ++f) {
                std::uint32_t* out = packed.data() + (f * dates + i) * cols;
                Index m = 0;
                // Writing the test as periods[f] < T - t avoids forming t + periods[f]. Example: T
                // = 10, t = 7, p = 3 gives 3 < 3, false, so the count is 0 and that packed slot is
                // left unwritten. A negative or out-of-range t also gets count 0.
                if (t >= 0 && t < T && periods[f] < T - t) {
                    forward_return_row(cum.row_ptr(t + periods[f]), cum.row_ptr(t), cols, y.data());
                    m = sort_row(y.data(), cols, scratch);
                    // Packs like sort_row_packed: each position has its tie group's first entry
                    // flagged with the top bit.
                    detail::pack_sorted(scratch.sorted_keys, scratch.sorted_order, m, out);
                }
                counts(f, i) = m;
            }
        });
    }
    errors.rethrow();
}

// packed and counts must come from sort_forward_returns for dates aligned with the factor's rows.
// Each period's row of counts says how many packed entries are valid.
void ic_from_sorted_returns(ConstPanel factor, std::span<const std::uint32_t> packed,
                            PanelView<const std::int64_t> counts, Panel ic, PanelView<std::int64_t> pairs,
                            std::span<std::uint32_t> sorted_factor, std::span<std::int64_t> sorted_counts) {
    const Index dates = factor.rows, cols = factor.cols, k = counts.rows;
    if (counts.cols != dates)
        throw std::invalid_argument("ic_from_sorted_returns: counts must be (number of periods x factor rows)");
    if (static_cast<std::size_t>(packed.size()) !=
        checked_bytes({static_cast<std::size_t>(k), static_cast<std::size_t>(dates), static_cast<std::size_t>(cols)}, 1))
        throw std::invalid_argument("ic_from_sorted_returns: packed must hold periods x factor rows x cols entries");
    if (!same_shape(ic, dates, k) || !same_shape(pairs, dates, k))
        throw std::invalid_argument("ic_from_sorted_returns: outputs must be (factor rows x number of periods)");
    if (cols >= (Index{1} << 31)) throw std::invalid_argument("ic_from_sorted_returns: row too long");
    // Passing either span asks for the sorted factor, and then both must be sized.
    const bool keep_sorted = !sorted_factor.empty() || !sorted_counts.empty();
    if (keep_sorted && (static_cast<Index>(sorted_counts.size()) != dates ||
                        sorted_factor.size() != checked_bytes({static_cast<std::size_t>(dates),
                                                               static_cast<std::size_t>(cols)}, 1)))
        throw std::invalid_argument("ic_from_sorted_returns: the sorted factor must be factor rows x cols, its "
                                    "counts one per row");
    // Counts are checked before the parallel loop, so a bad count cannot make a thread read past
    // its packed row.
    for (Index f = 0; f < k; ++f)
        for (Index i = 0; i < dates; ++i)
            if (counts(f, i) < 0 || counts(f, i) > cols)
                throw std::invalid_argument("ic_from_sorted_returns: counts out of range");
    ThreadErrors errors;
#pragma omp parallel
    {
        CorrelationScratch s;
        std::vector<std::uint8_t> x_present, y_present;
        std::vector<std::uint32_t> kept;
        errors.run([&] {
            ensure(s, cols);
            x_present.resize(static_cast<std::size_t>(cols));
            y_present.resize(static_cast<std::size_t>(cols));
            kept.resize(static_cast<std::size_t>(cols));
        });
        // The raw pointers are taken after the resize, and the vectors are not resized again, so
        // the lambdas stay valid.
        const std::uint8_t* xp = x_present.data();
        const std::uint8_t* yp = y_present.data();
        const auto x_valid = [xp](std::uint32_t pos) { return xp[pos] != 0; };
        const auto y_valid = [yp](std::uint32_t pos) { return yp[pos] != 0; };
#pragma omp for schedule(dynamic, 2)
        for (Index i = 0; i < dates; ++i) errors.run([&] {
            const double* xi = factor.row_ptr(i);
            // The sort is lazy, so a date whose periods all have empty returns rows never sorts
            // its factor row.
            bool sorted = false;  // the factor row is sorted on first use
            const auto sort_factor_row = [&] {
                sort_x_row(xi, cols, s);
                for (Index j = 0; j < cols; ++j) x_present[j] = xi[j] == xi[j];
                sorted = true;
            };
            if (keep_sorted) {
                sort_factor_row();
                // Only sorted_count entries are copied per row, and the rest of that row of
                // sorted_factor is left as it was.
                std::copy_n(s.packed_x.data(), s.sorted_count, sorted_factor.data() + i * cols);
                sorted_counts[static_cast<std::size_t>(i)] = s.sorted_count;
            }
            for (Index f = 0; f < k; ++f) {
                const Index my = counts(f, i);
                double r = kNaN;
                Index m = 0;
                if (my > 0) {
                    if (!sorted) sort_factor_row();
                    const std::uint32_t* row = packed.data() + (f * dates + i) * cols;
                    // The flags are cleared for each period because they must mark only that
                    // period's returns positions.
                    std::fill(y_present.begin(), y_present.end(), std::uint8_t{0});
                    for (Index z = 0; z < my; ++z) {
                        // The tie-group bit is masked off to recover the position. The range check
                        // guards the flag arrays.
                        const std::uint32_t pos = row[z] & ~detail::kOpensGroup;
                        if (pos >= cols) throw std::invalid_argument("ic_from_sorted_returns: position out of range");
                        y_present[pos] = 1;
                        // xp is 0 or 1, so m becomes the count of positions valid on both sides.
                        m += xp[pos];
                    }
                    // The sums of detail::spearman_pairs, from the returns' sorted row filtered to the pairs.
                    const detail::TieGroups ties{s.tie_group_count, s.tied_entries};
                    // Below kExactRankSums the rank sums are accumulated in 64-bit integers; at or
                    // above it they fall back to doubles. Both branches use the same routines and
                    // differ only in the accumulator type.
                    if (m >= 2 && m < detail::kExactRankSums) {
                        const auto sxx = detail::factor_deviations<std::int64_t>(
                            s.packed_x.data(), s.sorted_count, s.tie_groups.data(), ties, y_valid, m, s.rx.data(),
                            s.pairs_before.data(), s.group_start.data());
                        const auto sums = detail::cross_sums_of_pairs<std::int64_t>(row, my, x_valid, m, s.rx.data(),
                                                                                    kept.data());
                        r = detail::rank_correlation(sxx, sums.syy, sums.sxy);
                    } else if (m >= 2) {
                        const auto sxx = detail::factor_deviations<double>(
                            s.packed_x.data(), s.sorted_count, s.tie_groups.data(), ties, y_valid, m, s.rx.data(),
                            s.pairs_before.data(), s.group_start.data());
                        const auto sums = detail::cross_sums_of_pairs<double>(row, my, x_valid, m, s.rx.data(),
                                                                              kept.data());
                        r = detail::rank_correlation(sxx, sums.syy, sums.sxy);
                    }
                }
                // r stays NaN when my is 0 (and m is 0) or when fewer than 2 pairs remain.
                ic(i, f) = r;
                pairs(i, f) = m;
            }
        });
    }
    errors.rethrow();
}

}  // namespace tessel
