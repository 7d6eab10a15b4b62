#include "tessel/returns.hpp"

#include <algorithm>
#include <utility>
#include <stdexcept>
#include <vector>

#include "tessel/layout.hpp"

namespace tessel {

namespace {

// One row of the running product for a block of columns; branch-free so it vectorises.
inline void compound_step(const double* r, double* prod, double* last, double* c, Index w) {
#pragma omp simd
    for (Index k = 0; k < w; ++k) {
        const double v = r[k];
        const bool present = v == v;
        const double p = prod[k] * (present ? 1.0 + v : 1.0);
        prod[k] = p;
        const double l = p == p ? p : last[k];
        last[k] = l;
        c[k] = present ? l : kNaN;
    }
}

// Dates per tile read from column-major returns: one contiguous run per instrument, long enough that a page is
// not visited per instrument for every few dates.
constexpr Index kTileDates = 128;

inline void ratio_minus_one(const double* c1, const double* c0, double* o, Index w) {
#pragma omp simd
    for (Index k = 0; k < w; ++k) o[k] = c1[k] / c0[k] - 1.0;
}

}  // namespace

void compound_block(DatePanel returns, Index t0, Index t1, Index j0, Index w, double* prod, double* last,
                    Panel out) {
    // Column-major returns are read a tile of dates at a time, for a few columns at once (the tile stays in L1).
    constexpr Index kWidth = 32;
    double tile[kTileDates * kWidth];
    const Index width = returns.by_column ? kWidth : w;
    for (Index c0 = j0; c0 < j0 + w; c0 += width) {
        const Index cw = std::min(width, j0 + w - c0);
        for (Index a = t0; a < t1; a += kTileDates) {
            const Index nt = std::min(kTileDates, t1 - a);
            if (returns.by_column) copy_block(returns, a, nt, c0, cw, tile, cw);
            for (Index r = 0; r < nt; ++r) {
                const double* src = returns.by_column ? tile + r * cw : returns.view.row_ptr(a + r) + c0;
                compound_step(src, prod + (c0 - j0), last + (c0 - j0), out.row_ptr((a + r) % out.rows) + c0, cw);
            }
        }
    }
}

void compound(DatePanel returns, Panel out) {
    if (!same_shape(out, returns.rows(), returns.cols()))
        throw std::invalid_argument("compound: output shape must equal the returns' shape");
    const Index rows = returns.rows(), cols = returns.cols();
    // Column blocks: each thread walks its block down all rows.
    constexpr Index kBlock = 256;
    const Index blocks = (cols + kBlock - 1) / kBlock;
#pragma omp parallel
    {
        double prod[kBlock], last[kBlock];  // on the stack: nothing in the region can throw
#pragma omp for schedule(static)
        for (Index b = 0; b < blocks; ++b) {
            const Index j0 = b * kBlock;
            std::fill(prod, prod + kBlock, 1.0);
            std::fill(last, last + kBlock, kNaN);
            compound_block(returns, 0, rows, j0, std::min(kBlock, cols - j0), prod, last, out);
        }
    }
}

void forward_return_row(ConstPanel compounded, Index row, Index period, std::span<double> out) {
    if (row < 0 || row >= compounded.rows || period < 0 || period >= compounded.rows - row) {
        std::fill(out.begin(), out.begin() + compounded.cols, kNaN);
        return;
    }
    ratio_minus_one(compounded.row_ptr(row + period), compounded.row_ptr(row), out.data(), compounded.cols);
}

void forward_return_row(const double* ahead, const double* base, Index cols, double* out) {
    ratio_minus_one(ahead, base, out, cols);
}

void forward_returns(ConstPanel compounded, std::span<const Index> rows, Index period, Panel out) {
    if (!same_shape(out, static_cast<Index>(rows.size()), compounded.cols))
        throw std::invalid_argument("forward_returns: output must have one row per requested row");
#pragma omp parallel for schedule(static)
    for (Index i = 0; i < out.rows; ++i) forward_return_row(compounded, rows[i], period, out.row(i));
}

void forward_returns_from_daily(DatePanel returns, std::span<const Index> rows, std::span<const Index> periods,
                                std::span<const Panel> out) {
    if (out.size() != periods.size())
        throw std::invalid_argument("forward_returns: one output per period is required");
    for (const Panel& o : out)
        if (!same_shape(o, static_cast<Index>(rows.size()), returns.cols()))
            throw std::invalid_argument("forward_returns: output must have one row per requested row");
    Index max_period = 0;
    for (Index p : periods) {
        if (p < 0) throw std::invalid_argument("forward_returns: holding periods must not be negative");
        max_period = std::max(max_period, p);
    }
    const Index T = returns.rows(), cols = returns.cols(), n = static_cast<Index>(rows.size());
    // A period past the last row has no forward return anywhere: the ring need not hold more than the panel.
    max_period = std::min(max_period, T);

    // The output row each returns row feeds; a repeated row is copied afterwards, a row outside the panel
    // (a date the returns lack) is all NaN.
    std::vector<Index> feeds(static_cast<std::size_t>(T), -1);
    std::vector<std::pair<Index, Index>> copies;
    for (Index i = 0; i < n; ++i) {
        const Index t = rows[i];
        if (t < 0 || t >= T) {
            for (const Panel& o : out) std::fill(o.row_ptr(i), o.row_ptr(i) + cols, kNaN);
        } else if (feeds[t] < 0) {
            feeds[t] = i;
        } else {
            copies.emplace_back(i, feeds[t]);
        }
    }

    // One pass down the panel per column block, keeping the last max_period + 1 compounded rows in a ring:
    // no compounded panel is materialised, and each forward row is written once.
    const Index ring = max_period + 1;
    const Index block = std::clamp<Index>((32768 / ring) / 8 * 8, 8, returns.by_column ? 64 : 512);
    const Index blocks = (cols + block - 1) / block;
    ThreadErrors errors;
#pragma omp parallel
    {
        std::vector<double> prod, last, c, tile;
        const bool ready = errors.run([&] {
            prod.resize(static_cast<std::size_t>(block));
            last.resize(static_cast<std::size_t>(block));
            c.resize(checked_bytes({static_cast<std::size_t>(ring), static_cast<std::size_t>(block)}, 1));
            tile.resize(returns.by_column ? static_cast<std::size_t>(kTileDates * block) : 0);
        });
#pragma omp for schedule(static)
        for (Index b = 0; b < blocks; ++b) {
            if (!ready) continue;
            const Index j0 = b * block;
            const Index w = std::min(block, cols - j0);
            std::fill(prod.begin(), prod.end(), 1.0);
            std::fill(last.begin(), last.end(), kNaN);
            for (Index t = 0; t < T; ++t) {
                if (returns.by_column && t % kTileDates == 0)
                    copy_block(returns, t, std::min(kTileDates, T - t), j0, w, tile.data(), w);
                const double* src =
                    returns.by_column ? tile.data() + (t % kTileDates) * w : returns.view.row_ptr(t) + j0;
                double* ct = c.data() + (t % ring) * block;
                compound_step(src, prod.data(), last.data(), ct, w);
                for (std::size_t k = 0; k < periods.size(); ++k) {
                    const Index t0 = t - periods[k];
                    if (t0 < 0 || feeds[t0] < 0) continue;
                    ratio_minus_one(ct, c.data() + (t0 % ring) * block, out[k].row_ptr(feeds[t0]) + j0, w);
                }
            }
            for (std::size_t k = 0; k < periods.size(); ++k)
                for (Index t0 = std::max<Index>(0, T - periods[k]); t0 < T; ++t0)
                    if (feeds[t0] >= 0) std::fill_n(out[k].row_ptr(feeds[t0]) + j0, w, kNaN);
        }
    }
    errors.rethrow();
    for (const auto& [to, from] : copies)
        for (const Panel& o : out) std::copy_n(o.row_ptr(from), cols, o.row_ptr(to));
}

}  // namespace tessel
