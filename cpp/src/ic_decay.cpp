#include "tessel/ic_decay.hpp"

#include <algorithm>
#include <stdexcept>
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
// return present and, for the rank correlation, each panel's sorted row restricted to those instruments
// (packed; only they can pair, whatever the date the row is paired with).
struct ReturnRing {
    Index slots = 0, k = 0, cols = 0;
    std::vector<Index> row;                  // row held by each slot (-1: none)
    std::vector<std::uint8_t> complete;      // slots x cols
    std::vector<std::uint32_t> sorted;       // (slots * k) x cols
    std::vector<Index> count;                // slots * k: entries of each sorted row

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
        }
        if (rank)
            for (Index f = 0; f < k; ++f) {
                const Index m = sort_row(ys[f].row_ptr(r), cols, scratch), at = slot * k + f;
                count[at] = detail::pack_sorted_if(scratch.sorted_keys, scratch.sorted_order, m,
                                                   [c](std::uint32_t pos) { return c[pos] != 0; },
                                                   sorted.data() + at * cols);
            }
        row[slot] = r;
        return slot;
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
    if (!same_shape(out, lags * rows, k) || !same_shape(pairs, lags, rows))
        throw std::invalid_argument(
            "lagged_correlation_by_row: outputs must be ((lags * rows) x number of return panels) and (lags x rows)");
    // Rank sums are exact integer sums while a row holds fewer than 2^21 values (sum of D^2 < cols^3 < 2^63).
    if (cols >= (Index{1} << 21)) throw std::invalid_argument("lagged_correlation_by_row: row too long");
    // Lags reaching past the last row pair nothing.
    const Index reach = std::min(lags, rows > 0 ? rows - 1 : 0);
    for (Index d = reach + 1; d <= lags; ++d)
        for (Index t = 0; t < rows; ++t) {
            pairs(d - 1, t) = 0;
            for (Index f = 0; f < k; ++f) out((d - 1) * rows + t, f) = kNaN;
        }
    if (reach == 0) return;

    const Index blocks = (rows + kBlock - 1) / kBlock;
#pragma omp parallel
    {
        ReturnRing ring(reach, k, cols, rank);
        RankScratch sort_x, sort_y;
        CorrelationScratch scratch;
        const auto c = static_cast<std::size_t>(cols);
        std::vector<std::uint8_t> x_present(c);
        std::vector<std::uint32_t> packed_x(c), kept(c + 1), first(c + 1);
        std::vector<std::int32_t> deviation(c);
        std::vector<double> masked(c);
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
                for (Index d = 1; d <= reach; ++d) {
                    const Index r = t + d, at = (d - 1) * rows + t;
                    if (r >= rows) {
                        pairs(d - 1, t) = 0;
                        for (Index f = 0; f < k; ++f) out(at, f) = kNaN;
                        continue;
                    }
                    const Index slot = ring.load(r, ys, rank, sort_y);
                    const std::uint8_t* complete = ring.complete.data() + slot * cols;
                    const std::uint8_t* present = x_present.data();
                    if (!rank) {
                        // The factor masked to the complete instruments: the pairs are then exactly those.
                        Index m = 0;
                        for (Index i = 0; i < cols; ++i) {
                            const bool keep = x_present[i] & complete[i];
                            masked[i] = keep ? xt[i] : kNaN;
                            m += keep;
                        }
                        pairs(d - 1, t) = m;
                        for (Index f = 0; f < k; ++f)
                            out(at, f) = correlate_valid_pairs(masked.data(), ys[f].row_ptr(r), cols, false, scratch).value;
                        continue;
                    }
                    // The factor's sorted row lists present values only: keep the complete instruments.
                    const Index m = detail::keep_sorted_if(
                        packed_x.data(), mx, [complete](std::uint32_t pos) { return complete[pos] != 0; },
                        kept.data(), first.data());
                    pairs(d - 1, t) = m;
                    if (m < 2) {
                        for (Index f = 0; f < k; ++f) out(at, f) = kNaN;
                        continue;
                    }
                    std::int64_t dxx = 0;
                    detail::for_each_rank_deviation(kept.data(), first.data(), m, [&](std::uint32_t pos, std::int64_t dev) {
                        deviation[pos] = dev;
                        dxx += dev * dev;
                    });
                    for (Index f = 0; f < k; ++f) {
                        // The return rows hold complete instruments only: keep those with the factor present.
                        const Index s = slot * k + f;
                        detail::keep_sorted_if(
                            ring.sorted.data() + s * cols, ring.count[s],
                            [present](std::uint32_t pos) { return present[pos] != 0; }, kept.data(), first.data());
                        std::int64_t dyy = 0, dxy = 0;
                        detail::for_each_rank_deviation(kept.data(), first.data(), m, [&](std::uint32_t pos, std::int64_t dev) {
                            dyy += dev * dev;
                            dxy += deviation[pos] * dev;
                        });
                        out(at, f) = detail::rank_correlation(static_cast<double>(dxx), static_cast<double>(dyy),
                                                              static_cast<double>(dxy));
                    }
                }
            }
        }
    }
}

}  // namespace tessel
