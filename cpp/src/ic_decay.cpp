#include "tessel/ic_decay.hpp"

#include <algorithm>
#include <stdexcept>
#include <limits>
#include <vector>

#include "ranked_pairs.hpp"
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
                count[at] = detail::pack_sorted_if(scratch.sorted_keys, scratch.sorted_order, m,
                                                   [](std::uint32_t) { return true; }, sorted.data() + at * cols);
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
    std::vector<std::uint32_t> kept, first;
    std::vector<std::int32_t> deviation;

    explicit RankPasses(Index cols)
        : kept(static_cast<std::size_t>(cols) + 1), first(kept.size()), deviation(static_cast<std::size_t>(cols)) {}

    // The factor's packed sorted row (mx entries) filtered by x_valid: the pairs. Returns their count and keeps
    // their rank deviations for correlate().
    template <class Valid>
    Index pair_factor(const std::uint32_t* packed_x, Index mx, Valid&& x_valid, std::int64_t& dxx) {
        const Index m = detail::keep_sorted_if(packed_x, mx, x_valid, kept.data(), first.data());
        dxx = 0;
        if (m < 2) return m;
        std::int32_t* dev_x = deviation.data();
        detail::for_each_rank_deviation(kept.data(), first.data(), m, [&](std::uint32_t pos, std::int64_t dev) {
            dev_x[pos] = static_cast<std::int32_t>(dev);
            dxx += dev * dev;
        });
        return m;
    }

    // The rank correlation of those m pairs with a return row's packed sorted row filtered by y_valid (which
    // keeps exactly the same instruments).
    template <class Valid>
    double correlate(const std::uint32_t* packed_y, Index my, Valid&& y_valid, Index m, std::int64_t dxx) {
        detail::keep_sorted_if(packed_y, my, y_valid, kept.data(), first.data());
        const std::int32_t* dev_x = deviation.data();
        std::int64_t dyy = 0, dxy = 0;
        detail::for_each_rank_deviation(kept.data(), first.data(), m, [&](std::uint32_t pos, std::int64_t dev) {
            dyy += dev * dev;
            dxy += dev_x[pos] * dev;
        });
        return detail::rank_correlation(static_cast<double>(dxx), static_cast<double>(dyy), static_cast<double>(dxy));
    }
};

}  // namespace

void lagged_correlation_by_row(ConstPanel x, std::span<const ConstPanel> ys, Index lags, bool rank, Panel out,
                               PanelView<std::int64_t> pairs, Panel lag0, PanelView<std::int64_t> lag0_pairs) {
    const Index k = static_cast<Index>(ys.size()), rows = x.rows, cols = x.cols;
    const bool with_lag0 = lag0.data != nullptr;
    if (lags < 0) throw std::invalid_argument("lagged_correlation_by_row: lags must be >= 0");
    for (const ConstPanel& y : ys)
        if (!same_shape(y, rows, cols))
            throw std::invalid_argument("lagged_correlation_by_row: every return panel must have the factor's shape");
    if (rows > 0 && lags > std::numeric_limits<Index>::max() / rows)
        throw std::invalid_argument("lagged_correlation_by_row: lags out of range");
    if (!same_shape(out, lags * rows, k) || !same_shape(pairs, lags, rows) ||
        (with_lag0 && (!same_shape(lag0, rows, k) || !same_shape(lag0_pairs, rows, k))))
        throw std::invalid_argument(
            "lagged_correlation_by_row: outputs must be ((lags * rows) x number of return panels) and (lags x rows), "
            "lag 0 (rows x number of return panels) twice");
    // Rank sums are exact integer sums while a row holds fewer than 2^21 values (sum of D^2 < cols^3 < 2^63).
    if (cols >= (Index{1} << 21)) throw std::invalid_argument("lagged_correlation_by_row: row too long");
    // Lags reaching past the last row pair nothing.
    const Index reach = std::min(lags, rows > 0 ? rows - 1 : 0);
    for (Index d = reach + 1; d <= lags; ++d)
        for (Index t = 0; t < rows; ++t) {
            pairs(d - 1, t) = 0;
            for (Index f = 0; f < k; ++f) out((d - 1) * rows + t, f) = kNaN;
        }
    const Index slots = reach + (with_lag0 ? 1 : 0);  // return rows t (lag 0) or t + 1 .. t + reach
    if (slots == 0) return;

    const Index blocks = (rows + kBlock - 1) / kBlock;
#pragma omp parallel
    {
        ReturnRing ring(slots, k, cols, rank);
        RankScratch sort_x, sort_y;
        CorrelationScratch scratch;
        RankPasses passes(cols);
        const auto c = static_cast<std::size_t>(cols);
        std::vector<std::uint8_t> x_present(c), valid(c);
        std::vector<std::uint32_t> packed_x(c);
        std::vector<double> masked(c);
        const std::uint8_t* present = x_present.data();
        const std::uint8_t* both = valid.data();
#pragma omp for schedule(dynamic, 1)
        for (Index b = 0; b < blocks; ++b) {
            for (Index t = b * kBlock; t < std::min(rows, (b + 1) * kBlock); ++t) {
                const double* xt = x.row_ptr(t);
                for (Index i = 0; i < cols; ++i) x_present[i] = xt[i] == xt[i];
                Index mx = 0;
                if (rank) {
                    mx = sort_row(xt, cols, sort_x);
                    detail::pack_sorted_if(sort_x.sorted_keys, sort_x.sorted_order, mx, [](std::uint32_t) { return true; },
                                           packed_x.data());
                }
                if (with_lag0) {
                    // Each panel pairs with the factor where both are present, as correlation_by_row has it.
                    const Index slot = ring.load(t, ys, rank, sort_y);
                    for (Index f = 0; f < k; ++f) {
                        const double* y = ys[f].row_ptr(t);
                        if (!rank) {
                            const Correlation cor = correlate_valid_pairs(xt, y, cols, false, scratch);
                            lag0(t, f) = cor.value;
                            lag0_pairs(t, f) = cor.pairs;
                            continue;
                        }
                        for (Index i = 0; i < cols; ++i) valid[i] = y[i] == y[i];
                        std::int64_t dxx = 0;
                        const Index m = passes.pair_factor(
                            packed_x.data(), mx, [both](std::uint32_t pos) { return both[pos] != 0; }, dxx);
                        lag0_pairs(t, f) = m;
                        lag0(t, f) = m < 2 ? kNaN
                                           : passes.correlate(ring.sorted_row(slot, f), ring.sorted_count(slot, f),
                                                              [present](std::uint32_t pos) { return present[pos] != 0; },
                                                              m, dxx);
                    }
                }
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
                    std::int64_t dxx = 0;
                    const Index m = passes.pair_factor(packed_x.data(), mx,
                                                       [both](std::uint32_t pos) { return both[pos] != 0; }, dxx);
                    for (Index f = 0; f < k; ++f)
                        out(at, f) = m < 2 ? kNaN
                                           : passes.correlate(ring.sorted_row(slot, f), ring.sorted_count(slot, f),
                                                              [both](std::uint32_t pos) { return both[pos] != 0; }, m,
                                                              dxx);
                }
            }
        }
    }
}

}  // namespace tessel
