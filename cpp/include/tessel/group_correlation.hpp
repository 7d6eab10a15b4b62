// Pooled correlation by group: one correlation per group and return panel over all cells of the group, every
// date pooled into one sample (not a mean of daily correlations). Used for the IC of each industry.
#pragma once

#include <cstdint>
#include <span>

#include "tessel/panel.hpp"

namespace tessel {

// codes(t, i) in [0, n_groups) puts cell (t, i) in that group; a negative code puts it in none. For each group
// g and each panel ys[k] (shaped like x): out(g, k) and pairs(g, k) are those of correlate_valid_pairs over
// the cells of g (Pearson, or Spearman with `rank`; NaN with fewer than two valid pairs or a constant side),
// and members[g] counts the cells of g whatever their values. Cells are taken date by date, instrument by
// instrument, so the result does not depend on the thread count.
void pooled_correlation_by_group(ConstPanel x, std::span<const ConstPanel> ys, PanelView<const std::int32_t> codes,
                                 Index n_groups, bool rank, Panel out, PanelView<std::int64_t> pairs,
                                 std::span<std::int64_t> members);

}  // namespace tessel
