#include "tessel/groups.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "columns.hpp"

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
    ThreadErrors errors;
#pragma omp parallel
    {
        std::vector<double> sum;
        std::vector<Index> count;
        const bool ready = errors.run([&] {
            sum.resize(static_cast<std::size_t>(n_groups));
            count.resize(static_cast<std::size_t>(n_groups));
        });
#pragma omp for schedule(static)
        for (Index t = 0; t < x.rows; ++t) {
            if (!ready) continue;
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
    errors.rethrow();
}

// Column-major driver (instruments x dates), one pass over memory.
//
// The dates are split into chunks, a whole number per thread. For each chunk: every group's sums and counts
// of finite cells, over the instruments in row order (the row-major kernel's order, so the same bits), then
// finish(instrument row, output row, means of the row's group) over the chunk's dates. A chunk of the input
// (instruments x chunk dates) is sized to stay in the core's L2, so the second sweep reads it from cache:
// the input leaves memory once and the output is written once, as in a copy of the panel.
constexpr Index kChunkBytes = Index{1} << 20;  // input bytes per chunk: half the L2 of a core here
constexpr Index kAhead = 16;                    // rows prefetched ahead in the first sweep

template <class Finish>
void for_each_column_means(ConstPanel xt, std::span<const std::int32_t> codes, std::int32_t n_groups, Panel out,
                           Finish finish) {
    const Index n = xt.rows, dates = xt.cols, groups = std::max<Index>(n_groups, 1);
    if (n == 0 || dates == 0) return;
    const Index cap = std::max<Index>(8, kChunkBytes / (n * static_cast<Index>(sizeof(double))));
    const Index chunk = detail::balanced_chunk(dates, cap);
    const Index chunks = (dates + chunk - 1) / chunk;
    const Index stride = chunk + 8;  // rows of sums a multiple of 4 KiB apart would compete for the same L1 sets
    ThreadErrors errors;
#pragma omp parallel
    {
        std::vector<double> sum, count;
        const bool ready = errors.run([&] {
            sum.resize(checked_bytes({static_cast<std::size_t>(groups), static_cast<std::size_t>(stride)}, 1));
            count.resize(sum.size());
        });
#pragma omp for schedule(static)
        for (Index c = 0; c < chunks; ++c) {
            if (!ready) continue;
            const Index t0 = c * chunk, len = std::min(chunk, dates - t0);
            std::fill(sum.begin(), sum.end(), 0.0);
            std::fill(count.begin(), count.end(), 0.0);
            for (Index i = 0; i < n; ++i) {
                const double* r = xt.row_ptr(i) + t0;
                if (i + kAhead < n) {  // rows are far apart: fetch a later row's run before it is needed
                    const char* next = reinterpret_cast<const char*>(xt.row_ptr(i + kAhead) + t0);
                    for (Index b = 0; b < len * static_cast<Index>(sizeof(double)) + 63; b += 64)
                        __builtin_prefetch(next + b);
                }
                double* s = sum.data() + codes[i] * stride;
                double* k = count.data() + codes[i] * stride;
#pragma omp simd
                for (Index t = 0; t < len; ++t) {
                    const bool ok = r[t] - r[t] == 0.0;  // finite
                    s[t] += ok ? r[t] : 0.0;
                    k[t] += ok ? 1.0 : 0.0;
                }
            }
            for (Index g = 0; g < groups; ++g) {  // the sums become the means, in place
                double* s = sum.data() + g * stride;
                const double* k = count.data() + g * stride;
                for (Index t = 0; t < len; ++t) s[t] = k[t] > 0.0 ? s[t] / k[t] : kNaN;
            }
            for (Index i = 0; i < n; ++i)
                finish(xt.row_ptr(i) + t0, out.row_ptr(i) + t0, sum.data() + codes[i] * stride, len);
        }
        detail::stream_fence();
    }
    errors.rethrow();
}

}  // namespace

void group_demean_columns(ConstPanel xt, std::span<const std::int32_t> codes, std::int32_t n_groups, Panel out) {
    check(xt, codes, n_groups, out, "group_demean", xt.rows);
    for_each_column_means(xt, codes, n_groups, out, [](const double* r, double* o, const double* mean, Index n) {
        // NaN minus the mean is NaN; the loads stay unconditional, so the loop vectorises
        detail::stream_row(o, n, [r, mean](Index t) { return (r[t] - r[t] == 0.0 ? r[t] : kNaN) - mean[t]; });
    });
}

void group_mean_fill_columns(ConstPanel xt, std::span<const std::int32_t> codes, std::int32_t n_groups,
                             Panel out) {
    check(xt, codes, n_groups, out, "group_mean_fill", xt.rows);
    for_each_column_means(xt, codes, n_groups, out, [](const double* r, double* o, const double* mean, Index n) {
        detail::stream_row(o, n, [r, mean](Index t) {
            const double x = r[t], m = mean[t];  // both loaded unconditionally, so the loop vectorises
            return x - x == 0.0 ? x : m;
        });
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

namespace {

// visit(code, value) for the finite cells of rows [begin, end) that have a group (code >= 0).
template <class Visit>
void for_each_coded_cell(ConstPanel x, std::span<const std::int32_t> codes, Index begin, Index end, Visit visit) {
    for (Index t = begin; t < end; ++t) {
        const double* r = x.row_ptr(t);
        const std::int32_t* c = codes.data() + t * x.cols;
        for (Index j = 0; j < x.cols; ++j)
            if (c[j] >= 0 && std::isfinite(r[j])) visit(c[j], r[j]);
    }
}

}  // namespace

void pooled_group_stats(ConstPanel x, std::span<const std::int32_t> codes, std::int32_t n_groups,
                        std::span<double> count, std::span<double> mean, std::span<double> std_dev,
                        std::span<double> min, std::span<double> max) {
    if (n_groups < 0) throw std::invalid_argument("pooled_group_stats: negative number of groups");
    if (static_cast<Index>(codes.size()) != x.rows * x.cols)
        throw std::invalid_argument("pooled_group_stats: one group code per cell is required");
    const auto G = static_cast<std::size_t>(n_groups);
    for (auto out : {count, mean, std_dev, min, max})
        if (out.size() != G) throw std::invalid_argument("pooled_group_stats: outputs must hold n_groups values");
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr Index kBlock = 32;  // rows per partial sum: fixed, so the sums are the same for any thread count
    const Index blocks = (x.rows + kBlock - 1) / kBlock;
    const auto B = static_cast<std::size_t>(blocks);
    std::vector<double> sums(B * G, 0.0), counts(B * G, 0.0), lows(B * G, kInf), highs(B * G, -kInf);
    int bad = 0;
#pragma omp parallel for schedule(static) reduction(| : bad)
    for (Index b = 0; b < blocks; ++b) {
        double* s = sums.data() + b * n_groups;
        double* n = counts.data() + b * n_groups;
        double* lo = lows.data() + b * n_groups;
        double* hi = highs.data() + b * n_groups;
        for_each_coded_cell(x, codes, b * kBlock, std::min(x.rows, (b + 1) * kBlock), [&](std::int32_t g, double v) {
            if (g >= n_groups) {
                bad = 1;
                return;
            }
            s[g] += v;
            n[g] += 1.0;
            lo[g] = std::min(lo[g], v);
            hi[g] = std::max(hi[g], v);
        });
    }
    if (bad) throw std::invalid_argument("pooled_group_stats: group code out of range");
    for (std::size_t g = 0; g < G; ++g) {
        double s = 0.0, n = 0.0, lo = kInf, hi = -kInf;
        for (std::size_t b = 0; b < B; ++b) {
            s += sums[b * G + g];
            n += counts[b * G + g];
            lo = std::min(lo, lows[b * G + g]);
            hi = std::max(hi, highs[b * G + g]);
        }
        count[g] = n;
        mean[g] = n > 0 ? s / n : kNaN;
        min[g] = n > 0 ? lo : kNaN;
        max[g] = n > 0 ? hi : kNaN;
    }
    // Second pass: squared deviations from the group means (no cancellation of a one-pass sum of squares).
    std::fill(sums.begin(), sums.end(), 0.0);
#pragma omp parallel for schedule(static)
    for (Index b = 0; b < blocks; ++b) {
        double* s = sums.data() + b * n_groups;
        for_each_coded_cell(x, codes, b * kBlock, std::min(x.rows, (b + 1) * kBlock), [&](std::int32_t g, double v) {
            if (g >= n_groups) return;
            const double d = v - mean[static_cast<std::size_t>(g)];
            s[g] += d * d;
        });
    }
    for (std::size_t g = 0; g < G; ++g) {
        double s = 0.0;
        for (std::size_t b = 0; b < B; ++b) s += sums[b * G + g];
        std_dev[g] = count[g] > 1 ? std::sqrt(s / (count[g] - 1.0)) : kNaN;
    }
}

}  // namespace tessel
