#include "tessel/group_correlation.hpp"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <vector>

#include "spearman.hpp"
#include "tessel/correlation.hpp"
#include "tessel/rank.hpp"

namespace tessel {

namespace {

}  // namespace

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
    // Every element is written by the gather: uninitialised panel memory (huge pages), no zero-filling first.
    std::deque<PanelBuffer> buffers;
    std::vector<double*> gathered;
    for (Index f = 0; f <= k; ++f) gathered.push_back(buffers.emplace_back(1, static_cast<Index>(listed)).panel().data);
#pragma omp parallel for schedule(dynamic, 1)
    for (Index f = 0; f <= k; ++f) {
        const ConstPanel& src = f == 0 ? x : ys[f - 1];
        double* dst = gathered[f];
        std::vector<Index> fill(start.begin(), start.end() - 1);
        for (Index t = 0; t < x.rows; ++t) {
            const std::int32_t* c = codes.row_ptr(t);
            const double* v = x.row_ptr(t);
            const double* w = src.row_ptr(t);
            for (Index i = 0; i < x.cols; ++i)
                if (c[i] >= 0 && v[i] == v[i]) dst[fill[c[i]]++] = w[i];
        }
    }

    if (!rank) {
        const Index tasks = n_groups * k;
#pragma omp parallel
        {
            CorrelationScratch scratch;
#pragma omp for schedule(dynamic, 1)
            for (Index task = 0; task < tasks; ++task) {
                const Index g = task / k, f = task % k;
                const Index begin = start[g], n = start[g + 1] - begin;
                const Correlation c = correlate_valid_pairs(gathered[0] + begin, gathered[f + 1] + begin,
                                                            n, false, scratch);
                out(g, f) = c.value;
                pairs(g, f) = c.pairs;
            }
        }
        return;
    }

    // Spearman: each group's factor values are sorted once and filtered to the valid pairs of every panel;
    // the largest groups go first so that the two threads finish together.
    std::vector<Index> by_size(static_cast<std::size_t>(n_groups));
    for (Index g = 0; g < n_groups; ++g) by_size[g] = g;
    std::stable_sort(by_size.begin(), by_size.end(),
                     [&](Index a, Index b) { return start[a + 1] - start[a] > start[b + 1] - start[b]; });
    Index widest = 0;
    for (Index g = 0; g < n_groups; ++g) widest = std::max(widest, start[g + 1] - start[g]);
    // Rank deviations (|D| < pairs) are kept in 32 bits: half the memory the y side looks up at random.
    if (widest >= (Index{1} << 31)) throw std::invalid_argument("pooled_correlation_by_group: group too large");
#pragma omp parallel
    {
        RankScratch sort_x, sort_y;
        const auto w = static_cast<std::size_t>(widest);
        std::vector<std::uint32_t> packed_x(w), groups(w), before(w + 1), group_start(w + 1);
        std::vector<std::int32_t> deviation(w);
        std::vector<std::uint8_t> present(w);
#pragma omp for schedule(dynamic, 1)
        for (Index task = 0; task < n_groups; ++task) {
            const Index g = by_size[task], begin = start[g], n = start[g + 1] - begin;
            const double* gx = gathered[0] + begin;  // every listed factor value is present
            if (n == 0 || k == 0) {
                for (Index f = 0; f < k; ++f) {
                    out(g, f) = kNaN;
                    pairs(g, f) = 0;
                }
                continue;
            }
            const Index mx = sort_row(gx, n, sort_x);
            const detail::TieGroups ties = detail::pack_sorted(sort_x.sorted_keys, sort_x.sorted_order, mx, packed_x.data(),
                                                     groups.data());
            for (Index f = 0; f < k; ++f) {
                const double* gy = gathered[f + 1] + begin;
                // The filter looks cells up in sorted order, all over the group: a byte per cell stays in cache
                // where the values would not.
                std::uint8_t* valid = present.data();
                Index m = 0;
                for (Index i = 0; i < n; ++i) {
                    valid[i] = gy[i] == gy[i];
                    m += valid[i];
                }
                pairs(g, f) = m;
                if (m < 2) {
                    out(g, f) = kNaN;
                    continue;
                }
                sort_row(gy, n, sort_y);  // its m present values: the valid pairs
                out(g, f) = detail::spearman_pairs(packed_x.data(), mx, groups.data(), ties,
                                                   [valid](std::uint32_t pos) { return valid[pos] != 0; }, m,
                                                   detail::KeyedRow{sort_y.sorted_keys, sort_y.sorted_order},
                                                   deviation.data(), before.data(), group_start.data());
            }
        }
    }
}

}  // namespace tessel
