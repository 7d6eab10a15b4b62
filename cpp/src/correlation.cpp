#include "tessel/correlation.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tessel {

namespace {

// Average ranks (1-based) of v[0..n), ties sharing the mean of their positions.
void average_ranks(const double* v, Index n, double* out, std::vector<Index>& order) {
    order.resize(static_cast<std::size_t>(n));
    for (Index i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [v](Index a, Index b) { return v[a] < v[b]; });
    for (Index i = 0; i < n;) {
        Index k = i + 1;
        while (k < n && v[order[k]] == v[order[i]]) ++k;
        const double r = 0.5 * static_cast<double>(i + 1 + k);
        for (Index m = i; m < k; ++m) out[order[m]] = r;
        i = k;
    }
}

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
    const double r = sxy / std::sqrt(sxx * syy);
    return std::clamp(r, -1.0, 1.0);  // clamp keeps NaN (from infinities) as NaN
}

bool constant(const double* v, Index n) {
    for (Index j = 1; j < n; ++j)
        if (v[j] != v[0]) return false;
    return true;
}

}  // namespace

Correlation correlate_valid_pairs(const double* x, const double* y, Index n, bool rank, CorrelationScratch& s) {
    if (static_cast<Index>(s.x.size()) < n) {
        s.x.resize(n);
        s.y.resize(n);
    }
    Index m = 0;
    for (Index j = 0; j < n; ++j) {
        const double a = x[j], b = y[j];
        // Branch-free compaction: write always, advance only for a valid pair.
        s.x[m] = a;
        s.y[m] = b;
        m += (a == a) & (b == b);
    }
    if (m < 2 || constant(s.x.data(), m) || constant(s.y.data(), m)) return {kNaN, m};
    if (!rank) return {pearson(s.x.data(), s.y.data(), m), m};
    if (static_cast<Index>(s.rx.size()) < m) {
        s.rx.resize(m);
        s.ry.resize(m);
    }
    average_ranks(s.x.data(), m, s.rx.data(), s.order);
    average_ranks(s.y.data(), m, s.ry.data(), s.order);
    return {pearson(s.rx.data(), s.ry.data(), m), m};
}

void correlation_by_row(ConstPanel x, std::span<const ConstPanel> ys, bool rank, Panel ic,
                        PanelView<std::int64_t> pairs) {
    const Index k = static_cast<Index>(ys.size());
    for (const ConstPanel& y : ys)
        if (!same_shape(y, x.rows, x.cols))
            throw std::invalid_argument("correlation_by_row: every return panel must have the factor's shape");
    if (!same_shape(ic, x.rows, k) || !same_shape(pairs, x.rows, k))
        throw std::invalid_argument("correlation_by_row: outputs must be (rows x number of return panels)");
#pragma omp parallel
    {
        CorrelationScratch scratch;
#pragma omp for schedule(dynamic, 8)
        for (Index i = 0; i < x.rows; ++i) {
            for (Index f = 0; f < k; ++f) {
                const Correlation c = correlate_valid_pairs(x.row_ptr(i), ys[f].row_ptr(i), x.cols, rank, scratch);
                ic(i, f) = c.value;
                pairs(i, f) = c.pairs;
            }
        }
    }
}

}  // namespace tessel
