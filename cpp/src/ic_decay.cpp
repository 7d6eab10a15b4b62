#include "tessel/ic_decay.hpp"

#include <algorithm>
#include <stdexcept>
#include <limits>
#include <optional>
#include <vector>

#include "spearman.hpp"
#include "tessel/correlation.hpp"
#include "tessel/rank.hpp"

namespace tessel {

namespace {

// Dates per task. A task sorts the return rows of its dates plus the `lags` rows after them, so longer blocks
// waste fewer sorts at their ends; 64 still leaves dozens of tasks to balance two threads.
constexpr Index kBlock = 64;

// The last `slots` return rows a thread has loaded, by row number modulo slots: which instruments have every
// return present and, for the rank correlation, each panel's sorted row (packed).
struct ReturnRing {
    Index slots = 0, k = 0, cols = 0;
    std::vector<Index> row;                  // row held by each slot (-1: none)
    std::vector<std::uint8_t> complete;      // slots x cols
    std::vector<std::uint32_t> sorted;       // (slots * k) x cols
    std::vector<Index> count;                // slots * k: entries (present values) of each sorted row

    ReturnRing(Index slots_, Index k_, Index cols_, bool rank) : slots(slots_), k(k_), cols(cols_) {
        const auto s = static_cast<std::size_t>(slots), c = static_cast<std::size_t>(cols);
        row.assign(s, -1);
        complete.resize(s * c);
        if (rank) {
            sorted.resize(s * static_cast<std::size_t>(k) * c);
            count.resize(s * static_cast<std::size_t>(k));
        }
    }

    // Loads row r (if the slot does not already hold it) and returns its slot.
    Index load(Index r, std::span<const ConstPanel> ys, bool rank, RankScratch& scratch) {
        const Index slot = r % slots;
        if (row[slot] == r) return slot;
        std::uint8_t* c = complete.data() + slot * cols;
        std::fill_n(c, cols, std::uint8_t{1});
        for (Index f = 0; f < k; ++f) {
            const double* y = ys[f].row_ptr(r);
            for (Index i = 0; i < cols; ++i) c[i] &= y[i] == y[i];
            if (rank) {
                const Index m = sort_row(y, cols, scratch), at = slot * k + f;
                detail::pack_sorted(scratch.sorted_keys, scratch.sorted_order, m, sorted.data() + at * cols);
                count[at] = m;
            }
        }
        row[slot] = r;
        return slot;
    }

    const std::uint32_t* sorted_row(Index slot, Index f) const { return sorted.data() + (slot * k + f) * cols; }
    Index sorted_count(Index slot, Index f) const { return count[slot * k + f]; }
};

// Per-thread buffers of the rank correlation of one factor row with return rows.
struct RankPasses {
    std::vector<std::uint32_t> packed_x, groups, before, start, pairs_y;
    std::vector<std::int32_t> deviation;
    Index mx = 0;
    detail::TieGroups ties;

    explicit RankPasses(Index cols)
        : packed_x(static_cast<std::size_t>(cols)), groups(packed_x.size()), before(packed_x.size() + 1),
          start(before.size()), pairs_y(packed_x.size()), deviation(packed_x.size()) {}

    void sort_factor(const double* x, Index cols, RankScratch& scratch) {
        mx = sort_row(x, cols, scratch);
        ties = detail::pack_sorted(scratch.sorted_keys, scratch.sorted_order, mx, packed_x.data(), groups.data());
    }

    // The factor's side of the m pairs `valid` picks: their rank deviations, for correlate(); the sum of D^2.
    template <class Valid>
    std::int64_t pair_factor(Valid&& valid, Index m) {
        return detail::factor_deviations<std::int64_t>(packed_x.data(), mx, groups.data(), ties, valid, m,
                                                       deviation.data(), before.data(), start.data());
    }

    // The rank correlation of those m pairs with a return row's packed sorted row (my entries) filtered by the
    // same `valid`.
    template <class Valid>
    double correlate(const std::uint32_t* packed_y, Index my, Valid&& valid, Index m, std::int64_t sxx) {
        const auto sums =
            detail::cross_sums_of_pairs<std::int64_t>(packed_y, my, valid, m, deviation.data(), pairs_y.data());
        return detail::rank_correlation(sxx, sums.syy, sums.sxy);
    }
};

}  // namespace

void lagged_correlation_by_row(ConstPanel x, std::span<const ConstPanel> ys, Index lags, bool rank, Panel out,
                               PanelView<std::int64_t> pairs) {
    const Index k = static_cast<Index>(ys.size()), rows = x.rows, cols = x.cols;
    if (lags < 0) throw std::invalid_argument("lagged_correlation_by_row: lags must be >= 0");
    for (const ConstPanel& y : ys)
        if (!same_shape(y, rows, cols))
            throw std::invalid_argument("lagged_correlation_by_row: every return panel must have the factor's shape");
    if (rows > 0 && lags > std::numeric_limits<Index>::max() / rows)
        throw std::invalid_argument("lagged_correlation_by_row: lags out of range");
    if (!same_shape(out, lags * rows, k) || !same_shape(pairs, lags, rows))
        throw std::invalid_argument(
            "lagged_correlation_by_row: outputs must be ((lags * rows) x number of return panels) and (lags x rows)");
    // Rank sums are exact integer sums while a row holds fewer than 2^21 values.
    if (cols >= detail::kExactRankSums) throw std::invalid_argument("lagged_correlation_by_row: row too long");
    // Lags reaching past the last row pair nothing.
    const Index reach = std::min(lags, rows > 0 ? rows - 1 : 0);
    for (Index d = reach + 1; d <= lags; ++d)
        for (Index t = 0; t < rows; ++t) {
            pairs(d - 1, t) = 0;
            for (Index f = 0; f < k; ++f) out((d - 1) * rows + t, f) = kNaN;
        }
    const Index slots = reach;  // return rows t + 1 .. t + reach
    if (slots == 0) return;

    const Index blocks = (rows + kBlock - 1) / kBlock;
    ThreadErrors errors;
#pragma omp parallel
    {
        std::optional<ReturnRing> ring_space;
        std::optional<RankPasses> passes_space;
        RankScratch sort_x, sort_y;
        CorrelationScratch scratch;
        const auto c = static_cast<std::size_t>(cols);
        std::vector<std::uint8_t> x_present, valid;
        std::vector<double> masked;
        errors.run([&] {
            ring_space.emplace(slots, k, cols, rank);
            passes_space.emplace(cols);
            x_present.resize(c), valid.resize(c), masked.resize(c);
        });
        const std::uint8_t* both = valid.data();
        const auto is_pair = [both](std::uint32_t pos) { return both[pos] != 0; };
#pragma omp for schedule(dynamic, 1)
        for (Index b = 0; b < blocks; ++b) errors.run([&] {
            ReturnRing& ring = *ring_space;
            RankPasses& passes = *passes_space;
            for (Index t = b * kBlock; t < std::min(rows, (b + 1) * kBlock); ++t) {
                const double* xt = x.row_ptr(t);
                for (Index i = 0; i < cols; ++i) x_present[i] = xt[i] == xt[i];
                if (rank) passes.sort_factor(xt, cols, sort_x);
                for (Index d = 1; d <= reach; ++d) {
                    const Index r = t + d, at = (d - 1) * rows + t;
                    if (r >= rows) {
                        pairs(d - 1, t) = 0;
                        for (Index f = 0; f < k; ++f) out(at, f) = kNaN;
                        continue;
                    }
                    // Row t of lag d: the instruments with the factor and every return present.
                    const Index slot = ring.load(r, ys, rank, sort_y);
                    const std::uint8_t* complete = ring.complete.data() + slot * cols;
                    Index n = 0;
                    for (Index i = 0; i < cols; ++i) {
                        valid[i] = x_present[i] & complete[i];
                        n += valid[i];
                    }
                    pairs(d - 1, t) = n;
                    if (!rank) {
                        // The factor masked to those instruments: the pairs are then exactly those.
                        for (Index i = 0; i < cols; ++i) masked[i] = valid[i] ? xt[i] : kNaN;
                        for (Index f = 0; f < k; ++f)
                            out(at, f) = correlate_valid_pairs(masked.data(), ys[f].row_ptr(r), cols, false, scratch).value;
                        continue;
                    }
                    if (n < 2) {
                        for (Index f = 0; f < k; ++f) out(at, f) = kNaN;
                        continue;
                    }
                    const std::int64_t sxx = passes.pair_factor(is_pair, n);
                    for (Index f = 0; f < k; ++f)
                        out(at, f) = passes.correlate(ring.sorted_row(slot, f), ring.sorted_count(slot, f), is_pair, n, sxx);
                }
            }
        });
    }
    errors.rethrow();
}

}  // namespace tessel
