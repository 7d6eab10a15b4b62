#include "tessel/group_correlation.hpp"

#include <stdexcept>
#include <vector>

#include "tessel/correlation.hpp"

namespace tessel {

void pooled_correlation_by_group(ConstPanel x, std::span<const ConstPanel> ys, PanelView<const std::int32_t> codes,
                                 Index n_groups, bool rank, Panel out, PanelView<std::int64_t> pairs,
                                 std::span<std::int64_t> members) {
    const Index k = static_cast<Index>(ys.size());
    if (n_groups < 0) throw std::invalid_argument("pooled_correlation_by_group: n_groups must be >= 0");
    if (!same_shape(codes, x.rows, x.cols))
        throw std::invalid_argument("pooled_correlation_by_group: codes must have the factor's shape");
    for (const ConstPanel& y : ys)
        if (!same_shape(y, x.rows, x.cols))
            throw std::invalid_argument("pooled_correlation_by_group: every return panel must have the factor's shape");
    if (!same_shape(out, n_groups, k) || !same_shape(pairs, n_groups, k) ||
        static_cast<Index>(members.size()) != n_groups)
        throw std::invalid_argument("pooled_correlation_by_group: outputs must be (n_groups x number of panels)");

    // Counting sort of the cells by group. Only cells whose factor is present can form a pair, so only they
    // are listed; members counts every cell of the group.
    std::vector<Index> start(static_cast<std::size_t>(n_groups) + 1, 0);
    std::fill(members.begin(), members.end(), 0);
    for (Index t = 0; t < x.rows; ++t) {
        const std::int32_t* c = codes.row_ptr(t);
        const double* v = x.row_ptr(t);
        for (Index i = 0; i < x.cols; ++i) {
            const std::int32_t g = c[i];
            if (g < 0) continue;
            if (g >= n_groups) throw std::invalid_argument("pooled_correlation_by_group: code out of range");
            ++members[g];
            start[g + 1] += v[i] == v[i];
        }
    }
    for (Index g = 0; g < n_groups; ++g) start[g + 1] += start[g];
    // Each listed cell keeps its factor value and where to read the returns (row offset and column).
    std::vector<double> factor(static_cast<std::size_t>(start[n_groups]));
    std::vector<Index> row_of(factor.size());
    std::vector<std::int32_t> col_of(factor.size());
    {
        std::vector<Index> fill(start.begin(), start.end() - 1);
        for (Index t = 0; t < x.rows; ++t) {
            const std::int32_t* c = codes.row_ptr(t);
            const double* v = x.row_ptr(t);
            for (Index i = 0; i < x.cols; ++i) {
                if (c[i] < 0 || v[i] != v[i]) continue;
                const Index at = fill[c[i]]++;
                factor[at] = v[i];
                row_of[at] = t;
                col_of[at] = static_cast<std::int32_t>(i);
            }
        }
    }

    const Index tasks = n_groups * k;
#pragma omp parallel
    {
        CorrelationScratch scratch;
        std::vector<double> vs;
#pragma omp for schedule(dynamic, 1)
        for (Index task = 0; task < tasks; ++task) {
            const Index g = task / k, f = task % k;
            const Index begin = start[g], n = start[g + 1] - begin;
            const ConstPanel& y = ys[f];
            vs.resize(static_cast<std::size_t>(n));
            for (Index j = 0; j < n; ++j) vs[j] = y.data[row_of[begin + j] * y.row_stride + col_of[begin + j]];
            const Correlation c = correlate_valid_pairs(factor.data() + begin, vs.data(), n, rank, scratch);
            out(g, f) = c.value;
            pairs(g, f) = c.pairs;
        }
    }
}

}  // namespace tessel
