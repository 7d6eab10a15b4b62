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
    // Gather the listed cells of every panel group by group, walking the panel in order: sequential reads and
    // one sequential write stream per group, instead of strided reads per (group, panel) task.
    const std::size_t listed = static_cast<std::size_t>(start[n_groups]);
    std::vector<std::vector<double>> gathered(static_cast<std::size_t>(k) + 1, std::vector<double>(listed));
#pragma omp parallel for schedule(dynamic, 1)
    for (Index f = 0; f <= k; ++f) {
        const ConstPanel& src = f == 0 ? x : ys[f - 1];
        double* dst = gathered[f].data();
        std::vector<Index> fill(start.begin(), start.end() - 1);
        for (Index t = 0; t < x.rows; ++t) {
            const std::int32_t* c = codes.row_ptr(t);
            const double* v = x.row_ptr(t);
            const double* w = src.row_ptr(t);
            for (Index i = 0; i < x.cols; ++i)
                if (c[i] >= 0 && v[i] == v[i]) dst[fill[c[i]]++] = w[i];
        }
    }

    const Index tasks = n_groups * k;
#pragma omp parallel
    {
        CorrelationScratch scratch;
#pragma omp for schedule(dynamic, 1)
        for (Index task = 0; task < tasks; ++task) {
            const Index g = task / k, f = task % k;
            const Index begin = start[g], n = start[g + 1] - begin;
            const Correlation c =
                correlate_valid_pairs(gathered[0].data() + begin, gathered[f + 1].data() + begin, n, rank, scratch);
            out(g, f) = c.value;
            pairs(g, f) = c.pairs;
        }
    }
}

}  // namespace tessel
