#include "tessel/returns.hpp"

#include <omp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tessel {

void compound(ConstPanel returns, Panel out) {
    if (!same_shape(out, returns.rows, returns.cols))
        throw std::invalid_argument("compound: output shape must equal the returns' shape");
    const Index cols = returns.cols;
    // Column blocks of a few cache lines: each thread walks its block down all rows, reading contiguous chunks.
    constexpr Index kBlock = 256;
    const Index blocks = (cols + kBlock - 1) / kBlock;
#pragma omp parallel
    {
        std::vector<double> prod(kBlock), last(kBlock);
#pragma omp for schedule(static)
        for (Index b = 0; b < blocks; ++b) {
            const Index j0 = b * kBlock;
            const Index w = std::min(kBlock, cols - j0);
            std::fill(prod.begin(), prod.begin() + w, 1.0);
            std::fill(last.begin(), last.begin() + w, kNaN);
            for (Index t = 0; t < returns.rows; ++t) {
                const double* r = returns.row_ptr(t) + j0;
                double* o = out.row_ptr(t) + j0;
                for (Index k = 0; k < w; ++k) {
                    const double v = r[k];
                    const bool present = v == v;
                    const double p = prod[k] * (present ? 1.0 + v : 1.0);
                    prod[k] = p;
                    if (p == p) last[k] = p;
                    o[k] = present ? last[k] : kNaN;
                }
            }
        }
    }
}

void forward_return_row(ConstPanel compounded, Index row, Index period, std::span<double> out) {
    const Index cols = compounded.cols;
    const Index ahead = row + period;
    if (row < 0 || row >= compounded.rows || ahead < 0 || ahead >= compounded.rows) {
        std::fill(out.begin(), out.begin() + cols, kNaN);
        return;
    }
    const double* c0 = compounded.row_ptr(row);
    const double* c1 = compounded.row_ptr(ahead);
    double* o = out.data();
#pragma omp simd
    for (Index j = 0; j < cols; ++j) o[j] = c1[j] / c0[j] - 1.0;
}

void forward_returns(ConstPanel compounded, std::span<const Index> rows, Index period, Panel out) {
    if (!same_shape(out, static_cast<Index>(rows.size()), compounded.cols))
        throw std::invalid_argument("forward_returns: output must have one row per requested row");
#pragma omp parallel for schedule(static)
    for (Index i = 0; i < out.rows; ++i) forward_return_row(compounded, rows[i], period, out.row(i));
}

void forward_returns_from_daily(ConstPanel returns, std::span<const Index> rows, std::span<const Index> periods,
                                std::span<const Panel> out) {
    if (out.size() != periods.size())
        throw std::invalid_argument("forward_returns: one output per period is required");
    for (const Panel& o : out)
        if (!same_shape(o, static_cast<Index>(rows.size()), returns.cols))
            throw std::invalid_argument("forward_returns: output must have one row per requested row");
    // Uninitialised: compound() writes every cell, and zero-filling a whole panel first costs a full pass.
    auto buffer = std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(returns.rows * returns.cols));
    Panel compounded(buffer.get(), returns.rows, returns.cols);
    compound(returns, compounded);
    const ConstPanel c(compounded.data, compounded.rows, compounded.cols);
    for (std::size_t k = 0; k < periods.size(); ++k) forward_returns(c, rows, periods[k], out[k]);
}

}  // namespace tessel
