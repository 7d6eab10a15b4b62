#include "tessel/correlation.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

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

// Keeps the entries of a sorted row (sort_row: keys/order of its m non-NaN values) whose partner other[pos] is
// not NaN, in sorted order, in kept_keys/kept. Returns their count.
Index keep_valid_pairs(const std::uint64_t* keys, const std::uint32_t* order, Index m, const double* other,
                       std::uint64_t* kept_keys, std::uint32_t* kept) {
    Index c = 0;
    for (Index z = 0; z < m; ++z) {
        const std::uint32_t pos = order[z];
        // Branch-free compaction: write always, advance only for a valid pair.
        kept_keys[c] = keys[z];
        kept[c] = pos;
        c += other[pos] == other[pos];
    }
    return c;
}

// Calls f(pos, rank) for the c kept entries, rank being the average (1-based) rank of each tie group.
template <class F>
void for_each_rank(const std::uint64_t* kept_keys, const std::uint32_t* kept, Index c, F&& f) {
    for (Index start = 0; start < c;) {
        Index end = start + 1;
        while (end < c && kept_keys[end] == kept_keys[start]) ++end;
        const double r = 0.5 * static_cast<double>(start + 1 + end);  // exact: a half-integer
        for (Index z = start; z < end; ++z) f(kept[z], r);
        start = end;
    }
}

void ensure(CorrelationScratch& s, Index n) {
    const auto cap = static_cast<std::size_t>(n);
    if (s.x.size() < cap) {
        s.x.resize(cap);
        s.y.resize(cap);
        s.rx.resize(cap);
        s.keys.resize(cap);
        s.positions.resize(cap);
    }
}

// Spearman of one row pair given the row of x already sorted into s.sort_x (mx non-NaN values).
Correlation spearman_sorted_x(const double* x, Index mx, const double* y, Index n, CorrelationScratch& s) {
    const Index m = keep_valid_pairs(s.sort_x.sorted_keys, s.sort_x.sorted_order, mx, y, s.keys.data(),
                                     s.positions.data());
    if (m < 2) return {kNaN, m};
    // Ranks are half-integers and so are their deviations from the mean rank (m + 1) / 2: every product and
    // sum below is exact, so the result does not depend on the order of the pairs.
    const double centre = 0.5 * static_cast<double>(m + 1);
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    double* rx = s.rx.data();
    for_each_rank(s.keys.data(), s.positions.data(), m, [&](std::uint32_t pos, double r) {
        const double d = r - centre;
        rx[pos] = d;
        sxx += d * d;
    });
    const Index my = sort_row(y, n, s.sort_y);
    keep_valid_pairs(s.sort_y.sorted_keys, s.sort_y.sorted_order, my, x, s.keys.data(), s.positions.data());
    for_each_rank(s.keys.data(), s.positions.data(), m, [&](std::uint32_t pos, double r) {
        const double d = r - centre;
        syy += d * d;
        sxy += rx[pos] * d;
    });
    if (sxx == 0.0 || syy == 0.0) return {kNaN, m};  // a constant side
    return {std::clamp(sxy / std::sqrt(sxx * syy), -1.0, 1.0), m};
}

}  // namespace

Correlation correlate_valid_pairs(const double* x, const double* y, Index n, bool rank, CorrelationScratch& s) {
    ensure(s, n);
    if (rank) return spearman_sorted_x(x, sort_row(x, n, s.sort_x), y, n, s);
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
            const Index mx = rank && k ? sort_row(xi, x.cols, scratch.sort_x) : 0;
            for (Index f = 0; f < k; ++f) {
                const Correlation c = rank ? spearman_sorted_x(xi, mx, ys[f].row_ptr(i), x.cols, scratch)
                                           : correlate_valid_pairs(xi, ys[f].row_ptr(i), x.cols, false, scratch);
                ic(i, f) = c.value;
                pairs(i, f) = c.pairs;
            }
        }
    }
}

}  // namespace tessel
