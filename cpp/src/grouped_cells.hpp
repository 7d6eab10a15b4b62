// Cells listed group by group, for the correlations that pool every date of a group into one sample: the
// pooled correlation by group and the IC kernel's industry IC.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "spearman.hpp"
#include "tessel/panel.hpp"
#include "tessel/rank.hpp"

namespace tessel::detail {

// The cells of every panel, listed group by group: group g's cells are [start[g], start[g + 1]) of each list,
// date by date, instrument by instrument. Only cells whose factor is present can form a pair, so only they
// are listed. The rank correlation overwrites each group's factor values with its packed sorted order.
struct GroupedCells {
    std::vector<Index> start;
    std::deque<PanelBuffer> buffers;
    std::vector<double*> values;  // values[0]: the factor; values[f + 1]: panel f

    Index size(Index g) const { return start[g + 1] - start[g]; }
    const double* of(Index panel, Index g) const { return values[panel] + start[g]; }

    // Room for the factor and k panels once `start` is set (uninitialised: every listed cell gets written).
    void allocate(Index k) {
        const Index listed = start.back();
        for (Index f = 0; f <= k; ++f) values.push_back(buffers.emplace_back(1, listed).panel().data);
    }
};

// Where each date's listed cells go when dates are gathered in parallel: cell (t, i) of group g lands at
// at[t * n_groups + g] plus the number of listed cells of g before it on date t. codes may have row_stride 0
// (the same codes every date). members[g] counts every cell of g, listed or not.
struct CellPlan {
    Index n_groups = 0;
    std::vector<Index> at;
};
CellPlan plan_cells(DatePanel factor, PanelView<const std::int32_t> codes, Index n_groups, GroupedCells& cells,
                    std::span<std::int64_t> members);

// The listed cells of date t as instrument numbers at their places (index: one entry per listed cell);
// `cursor` is n_groups entries of room.
void gather_indexes(const CellPlan& plan, Index t, const std::int32_t* codes, const double* xt, Index cols,
                    std::uint32_t* index, Index* cursor);

// Per-thread buffers of pooled_rank_correlation, for groups of up to `widest` cells.
struct PooledRankScratch {
    RankScratch sort;
    std::vector<std::uint32_t> a, b, packed_y;
    std::vector<std::int32_t> deviation;
    std::vector<std::uint8_t> present;
    void reserve(Index widest);
};

// The rank correlation of a group's n factor values (packed sorted order packed_x with its tie list and
// groups, all present) with its n values gy of one panel (missing ones leave their pair out); pairs gets the
// number of pairs.
double pooled_rank_correlation(const std::uint32_t* packed_x, Index n, const std::uint32_t* tie_list, TieGroups ties,
                               const double* gy, PooledRankScratch& s, std::int64_t& pairs);

// One correlation per group and listed panel: out(g, f), pairs(g, f) (Pearson, or Spearman with `rank`).
void correlate_grouped_cells(const GroupedCells& cells, Index n_groups, Index k, bool rank, Panel out,
                             PanelView<std::int64_t> pairs);

}  // namespace tessel::detail
