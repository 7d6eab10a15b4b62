// The IC and its decay: the cross-sectional correlation of a factor's dates with the forward returns of the same
// date (lag 0, the IC) and of later dates (lags 1, 2, ...), all lags of a date from one sort of its factor row.
#pragma once

#include <cstdint>
#include <span>

#include "tessel/panel.hpp"

namespace tessel {

// Lags d = 1..lags of a correlation by date: values is ((lags * dates) x k), row (d - 1) * dates + t; pairs is
// (lags x dates). Row t of lag d pairs the factor of date t with the forward returns of date t + d over the
// instruments where the factor and every one of the k forward returns are present; NaN with fewer than two such
// instruments or a constant side, pairs 0 (and NaN) where t + d is past the last date.
struct LaggedCorrelations {
    Index lags = 0;
    Panel values;
    PanelView<std::int64_t> pairs;
};

// The IC by group with every date of a group pooled into one sample (the industry IC). codes (dates x
// instruments; row_stride 0: the same codes every date) in [0, n_groups) put a cell in that group, negative ones
// in none. values and pairs (n_groups x k) are those of correlate_valid_pairs over each group's cells (NaN with
// fewer than two pairs), members[g] counts the cells of g whatever their values. Cells are taken date by date,
// instrument by instrument, so the result does not depend on the thread count.
struct PooledByGroup {
    bool asked = false;
    PanelView<const std::int32_t> codes;
    Index n_groups = 0;
    Panel values;
    PanelView<std::int64_t> pairs;
    std::span<std::int64_t> members;
};

// For each lag d = 1..lags, the Pearson (or, with `rank`, Spearman: ties share the average rank) correlation of
// x row t with ys[k] row t + d, as LaggedCorrelations lays it out (out, pairs). Every panel shaped like x, each
// in either memory layout. Lag 0 is the IC itself (correlation_by_row, ic_from_daily_returns).
void lagged_correlation_by_row(DatePanel x, std::span<const DatePanel> ys, Index lags, bool rank, Panel out,
                               PanelView<std::int64_t> pairs);

// The IC of a factor against its forward returns straight from daily returns: ic(i, k) and pairs(i, k) of
// correlate_valid_pairs(factor row i, forward returns of returns row rows[i] over periods[k]), the forward
// returns being those of forward_returns_from_daily (rows[i] < 0: a date the returns lack); with decay.lags > 0
// also the IC decay (lags 1..decay.lags of the factor's dates against those forward returns), and with
// groups.asked the IC by group. The returns are compounded once and each date's forward-return rows formed (and
// sorted) once for every lag that reads them and gathered by group as they are formed: no forward-return panel
// is materialised. Either panel may be column-major. The per-date plan of the groups takes dates x n_groups
// entries: n_groups beyond the instruments per date is refused (std::invalid_argument).
void ic_from_daily_returns(DatePanel factor, DatePanel returns, std::span<const Index> rows,
                           std::span<const Index> periods, bool rank, Panel ic, PanelView<std::int64_t> pairs,
                           LaggedCorrelations decay = {}, PooledByGroup groups = {});

}  // namespace tessel
