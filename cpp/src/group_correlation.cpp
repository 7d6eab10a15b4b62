#include "tessel/group_correlation.hpp"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <vector>

#include "grouped_cells.hpp"
#include "spearman.hpp"
#include "tessel/correlation.hpp"
#include "tessel/rank.hpp"

namespace tessel {

using detail::GroupedCells;

namespace {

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
    const Index k = static_cast<Index>(ys.size());
    cells.allocate(k);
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

// Spearman: each group's factor values are sorted once (packed, with their tie groups) and filtered to the valid
// pairs of every panel. The factor sorts of all groups come first, so that the (group, panel) correlations
// after them are tasks of their own: the two threads share even a few large groups. Largest groups first, so
// that the threads finish together.
void pooled_spearman(const GroupedCells& cells, Index n_groups, Index k, Panel out, PanelView<std::int64_t> pairs) {
    std::vector<Index> by_size(static_cast<std::size_t>(n_groups));
    for (Index g = 0; g < n_groups; ++g) by_size[g] = g;
    std::stable_sort(by_size.begin(), by_size.end(), [&](Index a, Index b) { return cells.size(a) > cells.size(b); });
    Index widest = 0;
    for (Index g = 0; g < n_groups; ++g) widest = std::max(widest, cells.size(g));
    // Rank deviations (|D| < pairs) are kept in 32 bits: half the memory the y side looks up at random.
    if (widest >= (Index{1} << 31)) throw std::invalid_argument("pooled_correlation_by_group: group too large");
    // Each group's packed factor order takes the place of its factor values once they are sorted (a word where
    // a value was): no fresh memory to fault in.
    const auto packed_x = [&](Index g) { return reinterpret_cast<std::uint32_t*>(cells.values[0] + cells.start[g]); };
    std::vector<std::vector<std::uint32_t>> tie_lists(static_cast<std::size_t>(n_groups));
    std::vector<detail::TieGroups> ties(static_cast<std::size_t>(n_groups));
    ThreadErrors errors;
#pragma omp parallel
    {
        detail::PooledRankScratch scratch;
        errors.run([&] { scratch.reserve(widest); });
        if (k > 0) {
#pragma omp for schedule(dynamic, 1)
            for (Index task = 0; task < n_groups; ++task) errors.run([&] {
                const Index g = by_size[task], n = cells.size(g);
                // every listed factor value is present
                sort_row_packed(cells.of(0, g), n, scratch.sort, scratch.packed_y.data());
                std::memcpy(packed_x(g), scratch.packed_y.data(), static_cast<std::size_t>(n) * sizeof(std::uint32_t));
                ties[g] = detail::tie_groups_of(scratch.packed_y.data(), n, scratch.a.data());
                tie_lists[g].assign(scratch.a.begin(), scratch.a.begin() + 2 * ties[g].count);
            });
        }
#pragma omp for schedule(dynamic, 1)
        for (Index task = 0; task < n_groups * k; ++task) errors.run([&] {
            const Index g = by_size[task / k], f = task % k;
            out(g, f) = detail::pooled_rank_correlation(packed_x(g), cells.size(g), tie_lists[g].data(), ties[g],
                                                        cells.of(f + 1, g), scratch, pairs(g, f));
        });
    }
    errors.rethrow();
}

}  // namespace

namespace detail {

CellPlan plan_cells(DatePanel factor, PanelView<const std::int32_t> codes, Index n_groups, GroupedCells& cells,
                    std::span<std::int64_t> members) {
    const Index dates = factor.rows(), cols = factor.cols();
    CellPlan plan{n_groups, {}};
    plan.at.assign(checked_bytes({static_cast<std::size_t>(dates), static_cast<std::size_t>(n_groups)}, 1), 0);
    // Listed cells per (date, group), by column blocks (a column-major factor read a few columns at a time);
    // each thread counts into its own table, summed afterwards (integers: the same for any thread count).
    constexpr Index kBlock = 64;
    const Index blocks = (cols + kBlock - 1) / kBlock;
    std::vector<std::vector<Index>> counts;
    std::vector<std::vector<std::int64_t>> all;
    ThreadErrors errors;
#pragma omp parallel
    {
#pragma omp single
        {
            counts.resize(static_cast<std::size_t>(omp_get_num_threads()));
            all.resize(counts.size());
        }
        const auto me = static_cast<std::size_t>(omp_get_thread_num());
        errors.run([&] {
            counts[me].assign(plan.at.size(), 0);
            all[me].assign(static_cast<std::size_t>(n_groups), 0);
        });
#pragma omp for schedule(static)
        for (Index b = 0; b < blocks; ++b) errors.run([&] {
            const Index j1 = std::min(cols, (b + 1) * kBlock);
            Index* count = counts[me].data();
            std::int64_t* member = all[me].data();
            for (Index t = 0; t < dates; ++t) {
                const std::int32_t* c = codes.row_ptr(t);
                for (Index i = b * kBlock; i < j1; ++i) {
                    const std::int32_t g = c[i];
                    if (g < 0) continue;
                    if (g >= n_groups) throw std::invalid_argument("pooled correlation by group: code out of range");
                    const double v = factor.by_column ? factor.view(i, t) : factor.view(t, i);
                    ++member[g];
                    count[t * n_groups + g] += v == v;
                }
            }
        });
    }
    errors.rethrow();
    std::fill(members.begin(), members.end(), 0);
    for (const auto& m : all)
        for (Index g = 0; g < n_groups; ++g) members[g] += m[g];
    // Group g's cells start at start[g]; within it, date t's after those of the dates before.
    cells.start.assign(static_cast<std::size_t>(n_groups) + 1, 0);
    for (Index t = 0; t < dates; ++t)
        for (Index g = 0; g < n_groups; ++g) {
            Index n = 0;
            for (const auto& c : counts) n += c[t * n_groups + g];
            plan.at[t * n_groups + g] = n;
            cells.start[g + 1] += n;
        }
    for (Index g = 0; g < n_groups; ++g) cells.start[g + 1] += cells.start[g];
    std::vector<Index> fill(cells.start.begin(), cells.start.end() - 1);
    for (Index t = 0; t < dates; ++t)
        for (Index g = 0; g < n_groups; ++g) {
            const Index n = plan.at[t * n_groups + g];
            plan.at[t * n_groups + g] = fill[g];
            fill[g] += n;
        }
    return plan;
}

void gather_indexes(const CellPlan& plan, Index t, const std::int32_t* codes, const double* xt, Index cols,
                    std::uint32_t* index, Index* cursor) {
    std::copy_n(plan.at.data() + t * plan.n_groups, plan.n_groups, cursor);
    for (Index i = 0; i < cols; ++i) {
        const std::int32_t g = codes[i];
        if (g < 0 || xt[i] != xt[i]) continue;
        index[cursor[g]++] = static_cast<std::uint32_t>(i);
    }
}

void PooledRankScratch::reserve(Index widest) {
    const auto w = static_cast<std::size_t>(widest);
    a.resize(w + 1), b.resize(w + 1), packed_y.resize(w), deviation.resize(w), present.resize(w);
}

double pooled_rank_correlation(const std::uint32_t* packed_x, Index n, const std::uint32_t* tie_list, TieGroups ties,
                               const double* gy, PooledRankScratch& s, std::int64_t& pairs) {
    // The filter looks cells up in sorted order, all over the group: a byte per cell stays in cache where the
    // values would not.
    std::uint8_t* valid = s.present.data();
    Index m = 0;
    for (Index i = 0; i < n; ++i) {
        valid[i] = gy[i] == gy[i];
        m += valid[i];
    }
    pairs = m;
    if (m < 2) return kNaN;
    sort_row_packed(gy, n, s.sort, s.packed_y.data());  // its m present values: the valid pairs
    return spearman_pairs(packed_x, n, tie_list, ties, [valid](std::uint32_t pos) { return valid[pos] != 0; }, m,
                          PackedRow{s.packed_y.data()}, s.deviation.data(), s.a.data(), s.b.data());
}

void correlate_grouped_cells(const GroupedCells& cells, Index n_groups, Index k, bool rank, Panel out,
                             PanelView<std::int64_t> pairs) {
    if (rank)
        pooled_spearman(cells, n_groups, k, out, pairs);
    else
        pooled_pearson(cells, n_groups, k, out, pairs);
}

}  // namespace detail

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
    detail::correlate_grouped_cells(cells, n_groups, k, rank, out, pairs);
}

}  // namespace tessel
