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

// The cells of every panel, listed group by group: group g's cells are [start[g], start[g + 1]) of each list,
// date by date, instrument by instrument. Only cells whose factor is present can form a pair, so only they
// are listed; members counts every cell of the group.
struct GroupedCells {
    std::vector<Index> start;
    std::deque<PanelBuffer> buffers;
    std::vector<double*> values;  // values[0]: the factor; values[f + 1]: panel f

    Index size(Index g) const { return start[g + 1] - start[g]; }
    const double* of(Index panel, Index g) const { return values[panel] + start[g]; }
};

// Counting sort of the cells by group.
void count_cells(ConstPanel x, PanelView<const std::int32_t> codes, Index n_groups, std::span<std::int64_t> members,
                 std::vector<Index>& start) {
    start.assign(static_cast<std::size_t>(n_groups) + 1, 0);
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
}

// Gathers the listed cells of every panel group by group, walking each panel in order: sequential reads and
// one sequential write stream per group, instead of strided reads per (group, panel) task.
void gather_cells(ConstPanel x, std::span<const ConstPanel> ys, PanelView<const std::int32_t> codes,
                  GroupedCells& cells) {
    const Index k = static_cast<Index>(ys.size()), n_groups = static_cast<Index>(cells.start.size()) - 1;
    const Index listed = cells.start[n_groups];
    // Every element is written by the gather: uninitialised panel memory (huge pages), no zero-filling first.
    for (Index f = 0; f <= k; ++f) cells.values.push_back(cells.buffers.emplace_back(1, listed).panel().data);
    ThreadErrors errors;
#pragma omp parallel for schedule(dynamic, 1)
    for (Index f = 0; f <= k; ++f) errors.run([&] {
        const ConstPanel& src = f == 0 ? x : ys[f - 1];
        double* dst = cells.values[f];
        std::vector<Index> fill(cells.start.begin(), cells.start.end() - 1);
        for (Index t = 0; t < x.rows; ++t) {
            const std::int32_t* c = codes.row_ptr(t);
            const double* v = x.row_ptr(t);
            const double* w = src.row_ptr(t);
            for (Index i = 0; i < x.cols; ++i)
                if (c[i] >= 0 && v[i] == v[i]) dst[fill[c[i]]++] = w[i];
        }
    });
    errors.rethrow();
}

// Pearson: one task per (group, panel).
void pooled_pearson(const GroupedCells& cells, Index n_groups, Index k, Panel out, PanelView<std::int64_t> pairs) {
    const Index tasks = n_groups * k;
    ThreadErrors errors;
#pragma omp parallel
    {
        CorrelationScratch scratch;
#pragma omp for schedule(dynamic, 1)
        for (Index task = 0; task < tasks; ++task) errors.run([&] {
            const Index g = task / k, f = task % k;
            const Correlation c = correlate_valid_pairs(cells.of(0, g), cells.of(f + 1, g), cells.size(g), false, scratch);
            out(g, f) = c.value;
            pairs(g, f) = c.pairs;
        });
    }
    errors.rethrow();
}

// Spearman: each group's factor values are sorted once and filtered to the valid pairs of every panel; the
// largest groups go first so that the two threads finish together.
void pooled_spearman(const GroupedCells& cells, Index n_groups, Index k, Panel out, PanelView<std::int64_t> pairs) {
    std::vector<Index> by_size(static_cast<std::size_t>(n_groups));
    for (Index g = 0; g < n_groups; ++g) by_size[g] = g;
    std::stable_sort(by_size.begin(), by_size.end(), [&](Index a, Index b) { return cells.size(a) > cells.size(b); });
    Index widest = 0;
    for (Index g = 0; g < n_groups; ++g) widest = std::max(widest, cells.size(g));
    // Rank deviations (|D| < pairs) are kept in 32 bits: half the memory the y side looks up at random.
    if (widest >= (Index{1} << 31)) throw std::invalid_argument("pooled_correlation_by_group: group too large");
    ThreadErrors errors;
#pragma omp parallel
    {
        RankScratch sort_x, sort_y;
        const auto w = static_cast<std::size_t>(widest);
        std::vector<std::uint32_t> packed_x, groups, before, group_start;
        std::vector<std::int32_t> deviation;
        std::vector<std::uint8_t> present;
        errors.run([&] {
            packed_x.resize(w), groups.resize(w), before.resize(w + 1), group_start.resize(w + 1);
            deviation.resize(w), present.resize(w);
        });
#pragma omp for schedule(dynamic, 1)
        for (Index task = 0; task < n_groups; ++task) errors.run([&] {
            const Index g = by_size[task], n = cells.size(g);
            if (n == 0 || k == 0) {
                for (Index f = 0; f < k; ++f) {
                    out(g, f) = kNaN;
                    pairs(g, f) = 0;
                }
                return;
            }
            const Index mx = sort_row(cells.of(0, g), n, sort_x);  // every listed factor value is present
            const detail::TieGroups ties =
                detail::pack_sorted(sort_x.sorted_keys, sort_x.sorted_order, mx, packed_x.data(), groups.data());
            for (Index f = 0; f < k; ++f) {
                const double* gy = cells.of(f + 1, g);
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
        });
    }
    errors.rethrow();
}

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

    GroupedCells cells;
    count_cells(x, codes, n_groups, members, cells.start);
    gather_cells(x, ys, codes, cells);
    if (rank)
        pooled_spearman(cells, n_groups, k, out, pairs);
    else
        pooled_pearson(cells, n_groups, k, out, pairs);
}

}  // namespace tessel
