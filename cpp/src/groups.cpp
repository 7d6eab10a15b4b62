#include "tessel/groups.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessel {
namespace {

void check(ConstPanel x, std::span<const std::int32_t> codes, std::int32_t n_groups, Panel out, const char* who,
           Index n_codes) {
    if (!same_shape(out, x.rows, x.cols))
        throw std::invalid_argument(std::string(who) + ": output must have the input's shape");
    if (static_cast<Index>(codes.size()) != n_codes)
        throw std::invalid_argument(std::string(who) + ": one group code per column is required");
    if (n_groups < 0) throw std::invalid_argument(std::string(who) + ": negative number of groups");
    for (std::int32_t c : codes)
        if (c < 0 || c >= n_groups) throw std::invalid_argument(std::string(who) + ": group code out of range");
}

// Calls finish(row, out_row, mean) per date, with mean[g] the mean of group g's finite cells (NaN if none).
template <class Finish>
void for_each_row_means(ConstPanel x, std::span<const std::int32_t> codes, std::int32_t n_groups, Panel out,
                        Finish finish) {
#pragma omp parallel
    {
        std::vector<double> sum(static_cast<std::size_t>(n_groups));
        std::vector<Index> count(static_cast<std::size_t>(n_groups));
#pragma omp for schedule(static)
        for (Index t = 0; t < x.rows; ++t) {
            const double* r = x.row_ptr(t);
            std::fill(sum.begin(), sum.end(), 0.0);
            std::fill(count.begin(), count.end(), 0);
            for (Index j = 0; j < x.cols; ++j) {
                const double v = r[j];
                if (std::isfinite(v)) {
                    sum[codes[j]] += v;
                    ++count[codes[j]];
                }
            }
            for (std::int32_t g = 0; g < n_groups; ++g)
                sum[g] = count[g] > 0 ? sum[g] / static_cast<double>(count[g]) : kNaN;
            finish(r, out.row_ptr(t), sum.data());
        }
    }
}

// Dates per block on the transposed layout: the block's group sums stay in cache while every instrument's run
// of dates is read contiguously.
constexpr Index kDateBlock = 256;

// Column-major driver: for each block of dates, sums and counts per (group, date) over the instruments in row
// order (the row-major kernel's order, so the same bits), then finish(row i, first date, dates, means of
// the row's group for those dates).
template <class Finish>
void for_each_block_means(ConstPanel xt, std::span<const std::int32_t> codes, std::int32_t n_groups,
                          Finish finish) {
    const Index n_dates = xt.cols, blocks = (n_dates + kDateBlock - 1) / kDateBlock;
#pragma omp parallel
    {
        std::vector<double> sum(static_cast<std::size_t>(n_groups) * kDateBlock);
        std::vector<double> count(sum.size());
#pragma omp for schedule(static)
        for (Index b = 0; b < blocks; ++b) {
            const Index t0 = b * kDateBlock, len = std::min(kDateBlock, n_dates - t0);
            std::fill(sum.begin(), sum.end(), 0.0);
            std::fill(count.begin(), count.end(), 0.0);
            for (Index i = 0; i < xt.rows; ++i) {
                const double* r = xt.row_ptr(i) + t0;
                double* s = sum.data() + codes[i] * kDateBlock;
                double* c = count.data() + codes[i] * kDateBlock;
#pragma omp simd
                for (Index t = 0; t < len; ++t) {
                    const bool ok = r[t] - r[t] == 0.0;  // finite
                    s[t] += ok ? r[t] : 0.0;
                    c[t] += ok ? 1.0 : 0.0;
                }
            }
            for (std::size_t k = 0; k < sum.size(); ++k) sum[k] = count[k] > 0.0 ? sum[k] / count[k] : kNaN;
            for (Index i = 0; i < xt.rows; ++i) finish(i, t0, len, sum.data() + codes[i] * kDateBlock);
        }
    }
}

}  // namespace

void group_demean_columns(ConstPanel xt, std::span<const std::int32_t> codes, std::int32_t n_groups, Panel out) {
    check(xt, codes, n_groups, out, "group_demean", xt.rows);
    for_each_block_means(xt, codes, n_groups, [xt, out](Index i, Index t0, Index len, const double* mean) {
        const double* r = xt.row_ptr(i) + t0;
        double* o = out.row_ptr(i) + t0;
#pragma omp simd
        for (Index t = 0; t < len; ++t) o[t] = r[t] - r[t] == 0.0 ? r[t] - mean[t] : kNaN;
    });
}

void group_mean_fill_columns(ConstPanel xt, std::span<const std::int32_t> codes, std::int32_t n_groups,
                             Panel out) {
    check(xt, codes, n_groups, out, "group_mean_fill", xt.rows);
    for_each_block_means(xt, codes, n_groups, [xt, out](Index i, Index t0, Index len, const double* mean) {
        const double* r = xt.row_ptr(i) + t0;
        double* o = out.row_ptr(i) + t0;
#pragma omp simd
        for (Index t = 0; t < len; ++t) o[t] = r[t] - r[t] == 0.0 ? r[t] : mean[t];
    });
}

void group_demean(ConstPanel x, std::span<const std::int32_t> codes, std::int32_t n_groups, Panel out) {
    check(x, codes, n_groups, out, "group_demean", x.cols);
    const Index cols = x.cols;
    for_each_row_means(x, codes, n_groups, out, [cols, codes](const double* r, double* o, const double* mean) {
        for (Index j = 0; j < cols; ++j) o[j] = std::isfinite(r[j]) ? r[j] - mean[codes[j]] : kNaN;
    });
}

void group_mean_fill(ConstPanel x, std::span<const std::int32_t> codes, std::int32_t n_groups, Panel out) {
    check(x, codes, n_groups, out, "group_mean_fill", x.cols);
    const Index cols = x.cols;
    for_each_row_means(x, codes, n_groups, out, [cols, codes](const double* r, double* o, const double* mean) {
        for (Index j = 0; j < cols; ++j) o[j] = std::isfinite(r[j]) ? r[j] : mean[codes[j]];
    });
}

}  // namespace tessel
