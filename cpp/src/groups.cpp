#include "tessel/groups.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessel {
namespace {

void check(ConstPanel x, std::span<const std::int32_t> codes, std::int32_t n_groups, Panel out, const char* who) {
    if (!same_shape(out, x.rows, x.cols))
        throw std::invalid_argument(std::string(who) + ": output must have the input's shape");
    if (static_cast<Index>(codes.size()) != x.cols)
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

}  // namespace

void group_demean(ConstPanel x, std::span<const std::int32_t> codes, std::int32_t n_groups, Panel out) {
    check(x, codes, n_groups, out, "group_demean");
    const Index cols = x.cols;
    for_each_row_means(x, codes, n_groups, out, [cols, codes](const double* r, double* o, const double* mean) {
        for (Index j = 0; j < cols; ++j) o[j] = std::isfinite(r[j]) ? r[j] - mean[codes[j]] : kNaN;
    });
}

void group_mean_fill(ConstPanel x, std::span<const std::int32_t> codes, std::int32_t n_groups, Panel out) {
    check(x, codes, n_groups, out, "group_mean_fill");
    const Index cols = x.cols;
    for_each_row_means(x, codes, n_groups, out, [cols, codes](const double* r, double* o, const double* mean) {
        for (Index j = 0; j < cols; ++j) o[j] = std::isfinite(r[j]) ? r[j] : mean[codes[j]];
    });
}

}  // namespace tessel
