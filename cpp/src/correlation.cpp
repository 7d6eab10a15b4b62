#include "tessel/correlation.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "tessel/layout.hpp"
#include "tessel/returns.hpp"

namespace tessel {

namespace {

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
    const double r = sxy / std::sqrt(sxx * syy);
    return std::clamp(r, -1.0, 1.0);  // clamp keeps NaN (from infinities) as NaN
}

bool constant(const double* v, Index n) {
    for (Index j = 1; j < n; ++j)
        if (v[j] != v[0]) return false;
    return true;
}

void ensure(CorrelationScratch& s, Index n) {
    const auto cap = static_cast<std::size_t>(n);
    if (s.x.size() < cap) {
        s.x.resize(cap);
        s.y.resize(cap);
        s.group_start.resize(cap);
        s.group_end.resize(cap);
        s.pairs_before.resize(cap + 1);
        s.rx.resize(cap);
    }
}

// Sorts the row of x into s.sort_x and records each sorted entry's tie group [start, end), once for every
// partner row. Returns the number of non-NaN values.
Index sort_x_row(const double* x, Index n, CorrelationScratch& s) {
    const Index mx = sort_row(x, n, s.sort_x);
    const std::uint64_t* k = s.sort_x.sorted_keys;
    for (Index start = 0; start < mx;) {
        Index end = start + 1;
        while (end < mx && k[end] == k[start]) ++end;
        for (Index z = start; z < end; ++z) {
            s.group_start[z] = static_cast<std::uint32_t>(start);
            s.group_end[z] = static_cast<std::uint32_t>(end);
        }
        start = end;
    }
    return mx;
}

// Spearman of one row pair given the row of x sorted by sort_x_row (mx non-NaN values).
Correlation spearman_sorted_x(const double* x, Index mx, const double* y, Index n, CorrelationScratch& s) {
    // The returns first: sorting reads their row in order, so the factor's pass below finds it in cache. Only
    // the pairs are sorted, so the sorted row is the returns' side of the pairs as it is.
    const Index m = sort_row_pairs(y, x, n, s.sort_y);
    if (m < 2) return {kNaN, m};
    // Doubled average ranks are integers, and so are their deviations from the doubled mean rank m + 1: the
    // sums below are exact integer arithmetic. The result equals that of the half-integer sums in doubles
    // (the factors of 2 cancel exactly) and does not depend on the order of the pairs.
    const std::uint32_t* ox = s.sort_x.sorted_order;
    std::uint32_t* before = s.pairs_before.data();  // pairs among the first z sorted factor values
    std::uint32_t count = 0;
    for (Index z = 0; z < mx; ++z) {
        before[z] = count;
        count += y[ox[z]] == y[ox[z]];
    }
    before[mx] = count;
    // Each factor value's rank among the pairs, branch-free: its tie group spans the pairs before[start] ..
    // before[end] - 1, whose average doubled rank is before[start] + before[end] + 1.
    const auto mm = static_cast<std::int32_t>(m);
    std::int32_t* rx = s.rx.data();
    const std::uint32_t* gs = s.group_start.data();
    const std::uint32_t* ge = s.group_end.data();
    for (Index z = 0; z < mx; ++z)
        rx[ox[z]] = static_cast<std::int32_t>(before[gs[z]] + before[ge[z]]) - mm;
    std::int64_t sxx = 0, syy = 0, sxy = 0;
    const std::uint64_t* ky = s.sort_y.sorted_keys;
    const std::uint32_t* oy = s.sort_y.sorted_order;
    for (Index start = 0; start < m;) {
        Index end = start + 1;
        while (end < m && ky[end] == ky[start]) ++end;
        const std::int64_t d = start + end - m;
        for (Index z = start; z < end; ++z) {
            const std::int64_t dx = rx[oy[z]];
            sxx += dx * dx;
            sxy += dx * d;
        }
        syy += (end - start) * d * d;
        start = end;
    }
    if (sxx == 0 || syy == 0) return {kNaN, m};  // a constant side
    const double r = static_cast<double>(sxy) / std::sqrt(static_cast<double>(sxx) * static_cast<double>(syy));
    return {std::clamp(r, -1.0, 1.0), m};
}

}  // namespace

Correlation correlate_valid_pairs(const double* x, const double* y, Index n, bool rank, CorrelationScratch& s) {
    ensure(s, n);
    if (rank) return spearman_sorted_x(x, sort_x_row(x, n, s), y, n, s);
    Index m = 0;
    for (Index j = 0; j < n; ++j) {
        const double a = x[j], b = y[j];
        // Branch-free compaction: write always, advance only for a valid pair.
        s.x[m] = a;
        s.y[m] = b;
        m += (a == a) & (b == b);
    }
    if (m < 2 || constant(s.x.data(), m) || constant(s.y.data(), m)) return {kNaN, m};
    return {pearson(s.x.data(), s.y.data(), m), m};
}

void correlation_by_row(ConstPanel x, std::span<const ConstPanel> ys, bool rank, Panel ic,
                        PanelView<std::int64_t> pairs) {
    const Index k = static_cast<Index>(ys.size());
    for (const ConstPanel& y : ys)
        if (!same_shape(y, x.rows, x.cols))
            throw std::invalid_argument("correlation_by_row: every return panel must have the factor's shape");
    if (!same_shape(ic, x.rows, k) || !same_shape(pairs, x.rows, k))
        throw std::invalid_argument("correlation_by_row: outputs must be (rows x number of return panels)");
    if (x.cols >= (Index{1} << 32)) throw std::invalid_argument("correlation_by_row: row too long");
#pragma omp parallel
    {
        CorrelationScratch scratch;
        ensure(scratch, x.cols);
#pragma omp for schedule(dynamic, 8)
        for (Index i = 0; i < x.rows; ++i) {
            const double* xi = x.row_ptr(i);
            const Index mx = rank && k ? sort_x_row(xi, x.cols, scratch) : 0;
            for (Index f = 0; f < k; ++f) {
                const Correlation c = rank ? spearman_sorted_x(xi, mx, ys[f].row_ptr(i), x.cols, scratch)
                                           : correlate_valid_pairs(xi, ys[f].row_ptr(i), x.cols, false, scratch);
                ic(i, f) = c.value;
                pairs(i, f) = c.pairs;
            }
        }
    }
}

void ic_from_daily_returns(DatePanel factor, DatePanel returns, std::span<const Index> rows,
                           std::span<const Index> periods, bool rank, Panel ic, PanelView<std::int64_t> pairs) {
    const Index dates = factor.rows(), cols = factor.cols(), T = returns.rows();
    const Index k = static_cast<Index>(periods.size());
    if (returns.cols() != cols)
        throw std::invalid_argument("ic_from_daily_returns: returns and factor differ in columns");
    if (static_cast<Index>(rows.size()) != dates)
        throw std::invalid_argument("ic_from_daily_returns: one returns row per factor row is required");
    if (!same_shape(ic, dates, k) || !same_shape(pairs, dates, k))
        throw std::invalid_argument("ic_from_daily_returns: outputs must be (factor rows x number of periods)");
    for (Index p : periods)
        if (p < 0) throw std::invalid_argument("ic_from_daily_returns: holding periods must not be negative");
    if (cols >= (Index{1} << 32)) throw std::invalid_argument("ic_from_daily_returns: row too long");

    // The compounded returns once; each date's forward-return rows are formed from it when that date is done,
    // so no forward-return panel is written and read back.
    const PanelBuffer compounded(T, cols);
    compound(returns, compounded.panel());
    const ConstPanel c = compounded.view();

    // Factor dates per task: one tile read when the factor is column-major. Shorter runs per instrument make
    // that read several times slower (a page visited per instrument for each few dates).
    constexpr Index kBlock = 32;
    const Index blocks = (dates + kBlock - 1) / kBlock;
#pragma omp parallel
    {
        CorrelationScratch scratch;
        ensure(scratch, cols);
        std::vector<double> y(static_cast<std::size_t>(cols));
        std::vector<double> tile(factor.by_column ? static_cast<std::size_t>(kBlock * cols) : 0);
#pragma omp for schedule(dynamic, 1)
        for (Index b = 0; b < blocks; ++b) {
            const Index i0 = b * kBlock, nb = std::min(kBlock, dates - i0);
            if (factor.by_column) copy_block(factor, i0, nb, 0, cols, tile.data(), cols);
            for (Index i = i0; i < i0 + nb; ++i) {
                const double* xi = factor.by_column ? tile.data() + (i - i0) * cols : factor.view.row_ptr(i);
                const Index t = rows[i];
                Index mx = -1;  // the factor row is sorted on first use
                for (Index f = 0; f < k; ++f) {
                    Correlation r{kNaN, 0};
                    // Past the end of the returns (or off them) the forward returns are all missing.
                    if (t >= 0 && t + periods[f] < T) {
                        forward_return_row(c, t, periods[f], {y.data(), y.size()});
                        if (rank) {
                            if (mx < 0) mx = sort_x_row(xi, cols, scratch);
                            r = spearman_sorted_x(xi, mx, y.data(), cols, scratch);
                        } else {
                            r = correlate_valid_pairs(xi, y.data(), cols, false, scratch);
                        }
                    }
                    ic(i, f) = r.value;
                    pairs(i, f) = r.pairs;
                }
            }
        }
    }
}

}  // namespace tessel
