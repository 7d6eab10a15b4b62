// Portfolio kernels: quantile groups per date, staggered-schedule group returns and turnover, and the
// factor-weighted long-short portfolio.
//
// Staggered schedules. A holding period of p rows is covered by p schedules; schedule i (1..p) rebalances on
// rows i, i+p, i+2p, ... On row t >= i it holds what it formed on its latest rebalance row
// s = i + p * floor((t - i) / p), using the factor of row s - 1 and the compounded prices of row s - 1 as the
// base. The kernels walk these schedules directly; nothing of size (dates x instruments) x p is built.
//
// Shared inputs:
//  - `factor`: the unshifted factor panel (dates x instruments). Row t of the analysis uses factor row t - 1.
//  - `cum`: compounded gross returns (dates x instruments), the running product of (1 + daily return) down
//    each instrument with NaN cells kept NaN, aligned to the factor panel's dates and instruments.
#pragma once

#include <cstdint>
#include <span>

#include "tessel/panel.hpp"

namespace tessel {

using GroupCode = std::int32_t;  // 0 .. q-1; -1 means "no group"

// Upper edges of the q groups over the ranks 1..n: rank r belongs to the first group g with r <= edge[g].
// The edges are the linear-interpolation quantiles of 1..n at 0, 1/q, ..., 1 (numpy's rules, so ties at an
// edge fall the same way), with the lowest edge lowered by one. `upper` has q entries.
void quantile_rank_edges(Index n, int q, std::span<double> upper);

// Group code of every instrument on every row, for the analysis row t = factor row t - 1: per row the valid
// values are ranked 1..n (ties in column order, `ascending` false ranks the largest first) and cut into q
// contiguous rank ranges by quantile_rank_edges. Row 0 and NaN factor values get -1. `codes` is dates x
// instruments, row-major.
void quantile_group_codes(ConstPanel factor, int q, bool ascending, std::span<GroupCode> codes);

// The same codes from the factor's rows already sorted (rows x cols, each row's `counts` values packed in
// ascending order, a tie group's first entry with the top bit set, as sort_row_packed leaves them): row t from
// sorted row t - 1.
void quantile_codes_from_sorted(std::span<const std::uint32_t> sorted, std::span<const std::int64_t> counts,
                                Index rows, Index cols, int q, bool ascending, std::span<GroupCode> codes);

// Daily return and turnover of each group under the p staggered schedules of one holding period, averaged
// over the schedules per (group, date) with missing values skipped (NaN where no schedule has a figure).
//
// Group value under a schedule: the mean, over the group's members with a valid figure, of
// cum[t] / cum[s - 1]; the daily return is its change from the previous row of the same holding block
// (from 1 on the rebalance row), carrying the last valid value over members' gaps within the block.
// Turnover on a rebalance row: the share of the group's members that were not members on the group's
// previous non-empty rebalance row of the same schedule (0 the first time, 0 on the other rows of a block).
//
// `codes` as made by quantile_group_codes; outputs are q x dates, row-major (group-major).
// `per_rebalance`, when not empty (q values), receives per group the mean of the turnover over the rebalance
// rows of all schedules that have a previous rebalance of the group (each schedule's first one excluded, so
// the figure is the share replaced at a rebalance, not diluted by the held rows); NaN when there is none.
// `ends_only` measures the first and the last group only (the rest NaN), as they would be among all.
void quantile_period_returns(std::span<const GroupCode> codes, ConstPanel cum, int q, Index period,
                             std::span<double> group_returns, std::span<double> turnover,
                             std::span<double> per_rebalance = {}, bool ends_only = false);

// The same for several holding periods at once (outputs periods x q x dates, per_rebalance periods x q): the
// group values of every rebalance are measured once for the longest period and read by each.
void quantile_period_returns(std::span<const GroupCode> codes, ConstPanel cum, int q, std::span<const Index> periods,
                             std::span<double> group_returns, std::span<double> turnover,
                             std::span<double> per_rebalance = {}, bool ends_only = false);

// Trade flags of a cell (dates x instruments, bytes): what the close of that date did not allow.
inline constexpr std::uint8_t kNoBuy = 1;   // suspended, or closed at limit-up
inline constexpr std::uint8_t kNoSell = 2;  // suspended, or closed at limit-down

// Group codes of what the p staggered schedules of one holding period could actually hold, when trades
// happen at the close of the row before each rebalance row (the close the rebalance is priced at). Each row
// s >= 1 is the rebalance row of exactly one schedule, whose previous rebalance is row s - p (none for s <= p),
// so one dates x instruments array holds every schedule's holdings. Per instrument, with `prev` the code held
// since row s - p and `want` codes[s]: an instrument leaving `prev` whose flags on row s - 1 have kNoSell stays
// in `prev`; else one entering `want` whose flags have kNoBuy is left out (-1); else it takes `want`. Row 0
// stays -1. Passing `held` to quantile_period_returns gives the returns and turnover of those holdings.
// `blocked_entries` / `blocked_exits` (q x dates, row-major) count per rebalance row the instruments kept out
// of a group they were meant to enter, and held in a group they were meant to leave.
void tradable_group_codes(std::span<const GroupCode> codes, std::span<const std::uint8_t> flags, Index rows,
                          Index cols, int q, Index period, std::span<GroupCode> held,
                          std::span<double> blocked_entries, std::span<double> blocked_exits);

// Daily return of the factor-weighted long-short portfolio under the p staggered schedules of one holding
// period, averaged over the schedules per date (NaN skipped; NaN on row 0).
//
// On a rebalance row s the weights are factor row s - 1 minus its mean, divided by the sum of the absolute
// deviations (negated when `ascending`), and the base prices are cum row s - 1. A weight or base that is NaN
// keeps, instrument by instrument, the schedule's value from its previous rebalance. The schedule's value is
// wr(t) = sum_j w_j * (cum[t][j] / base_j - 1) over the valid products (0 when none); its daily return is
// (1 + wr(t)) / (1 + wr(t - 1)) - 1, and wr(s) itself on a rebalance row.
void factor_period_returns(ConstPanel factor, ConstPanel cum, Index period, bool ascending,
                           std::span<double> daily);

// The same with the factor rows' centres and gross exposures given (from factor_row_spread), so several
// periods share one pass over the factor.
//
// With `flags` (dates x instruments, row-major; kNoBuy / kNoSell as for tradable_group_codes) a rebalance on
// row s trades at the close of row s - 1 and only what that close allowed. Per instrument, with h the weight
// the schedule held since its previous rebalance (0 when none) and w the new one (h when the factor is NaN):
// w > h is a buy (a long entered or raised, a short covered or cut), refused when row s - 1 has kNoBuy;
// w < h is a sale (a long cut or closed, a short entered or raised), refused when it has kNoSell. A refused
// trade is not done at all (no partial fill): the instrument keeps h, re-based at row s - 1 like any carried
// weight, until a later rebalance of its schedule can trade it. The other weights are not rescaled, so the
// gross exposure of a rebalance with refused trades may differ from 1. `blocked_buys` / `blocked_sells`
// (one value per row) count the refused trades of the rebalance on each row.
void factor_period_returns(ConstPanel factor, ConstPanel cum, Index period, bool ascending,
                           std::span<const double> mean, std::span<const double> spread, std::span<double> daily,
                           std::span<const std::uint8_t> flags = {}, std::span<double> blocked_buys = {},
                           std::span<double> blocked_sells = {});

// The plain (untradable) returns of several holding periods in one walk over the panels (daily: periods x dates,
// row-major), each period's the bits of its own call: every row's new weights are formed once for all periods.
void factor_period_returns(ConstPanel factor, ConstPanel cum, std::span<const Index> periods, bool ascending,
                           std::span<const double> mean, std::span<const double> spread, std::span<double> daily);

// Per factor row: the mean of the valid values and the sum of their absolute deviations from it.
void factor_row_spread(ConstPanel factor, std::span<double> mean, std::span<double> spread);

}  // namespace tessel
