/*
 * Computes each row's mean and standard deviation over its non-NaN cells, with rows split across
 * OpenMP threads: one pass for the sum and count, then a second over deviations from that mean.
 */
#include "tessel/stats.hpp"

#include <cmath>
#include <stdexcept>

namespace tessel {

void row_mean_std(ConstPanel x, std::span<double> mean, std::span<double> std, int ddof) {
    // Both outputs need exactly one slot per row.
    if (static_cast<Index>(mean.size()) != x.rows || static_cast<Index>(std.size()) != x.rows)
        throw std::invalid_argument("row_mean_std: output length must equal the number of rows");
    if (ddof < 0) throw std::invalid_argument("row_mean_std: ddof must be >= 0");

#pragma omp parallel for schedule(static)
    for (Index i = 0; i < x.rows; ++i) {
        const double* r = x.row_ptr(i);
        double sum = 0.0;
        Index n = 0;
        // Branch-free so the reductions vectorise; NaN != NaN marks the missing cells.
#pragma omp simd reduction(+ : sum, n)
        for (Index j = 0; j < x.cols; ++j) {
            const double v = r[j];
            const bool ok = v == v;
            sum += ok ? v : 0.0;
            n += ok;
        }
        // A row that is all NaN, or has no columns, gets NaN for both outputs.
        if (n == 0) {
            mean[i] = kNaN;
            std[i] = kNaN;
            continue;
        }
        const double m = sum / static_cast<double>(n);
        // Second pass on deviations: stable where the naive sum-of-squares formula cancels.
        double ss = 0.0;
#pragma omp simd reduction(+ : ss)
        for (Index j = 0; j < x.cols; ++j) {
            const double v = r[j];
            const double d = v == v ? v - m : 0.0;
            ss += d * d;
        }
        mean[i] = m;
        // With ddof 1 and a single valid cell, n - ddof is 0, so std is NaN instead of a division
        // by zero.
        std[i] = n > ddof ? std::sqrt(ss / static_cast<double>(n - ddof)) : kNaN;
    }
}

}  // namespace tessel
