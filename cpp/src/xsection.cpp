#include "tessel/xsection.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>

namespace tessel {

namespace {

inline bool finite(double v) { return v - v == 0.0; }  // false for NaN and +/-inf; vectorises

void check_same_shape(const char* who, ConstPanel x, Index rows, Index cols) {
    if (x.rows != rows || x.cols != cols)
        throw std::invalid_argument(std::string(who) + ": output shape differs from input");
}

template <class RowFn>
void for_each_row(ConstPanel x, Panel out, RowFn fn) {
#pragma omp parallel for schedule(static)
    for (Index i = 0; i < x.rows; ++i) fn(x.row_ptr(i), x.cols, out.row_ptr(i));
}

}  // namespace

FiniteStats finite_stats(const double* x, Index n, int ddof) {
    double sum = 0.0, abs_sum = 0.0;
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    double count = 0.0;  // a double keeps every lane of the reduction the same width, so it vectorises
#pragma omp simd reduction(+ : sum, abs_sum, count) reduction(min : lo) reduction(max : hi)
    for (Index j = 0; j < n; ++j) {
        const double v = x[j];
        const bool ok = finite(v);
        const double w = ok ? v : 0.0;
        const double l = ok ? v : HUGE_VAL, h = ok ? v : -HUGE_VAL;
        sum += w;
        abs_sum += std::fabs(w);
        count += ok ? 1.0 : 0.0;
        lo = l < lo ? l : lo;
        hi = h > hi ? h : hi;
    }
    FiniteStats s;
    s.count = static_cast<Index>(count);
    s.abs_sum = abs_sum;
    if (count == 0) return s;
    if (lo == hi) {
        s.mean = lo;
        s.std = count > ddof ? 0.0 : kNaN;
        return s;
    }
    const double m = sum / static_cast<double>(count);
    // Second pass on deviations: stable where the sum-of-squares formula cancels.
    double ss = 0.0;
#pragma omp simd reduction(+ : ss)
    for (Index j = 0; j < n; ++j) {
        const double v = x[j];
        const double d = finite(v) ? v - m : 0.0;
        ss += d * d;
    }
    s.mean = m;
    s.std = count > ddof ? std::sqrt(ss / static_cast<double>(count - ddof)) : kNaN;
    return s;
}

void scale_row(const double* x, Index n, double* out, double to) {
    // One factor per row: a multiply per cell instead of a divide (within an ulp of x / total * to, and the
    // same NaN / inf for a zero total). A total so small that to / total overflows takes the divide.
    const double total = finite_stats(x, n).abs_sum;
    const double factor = to / total;
    if (std::isfinite(factor) || total == 0.0) {
#pragma omp simd
        for (Index j = 0; j < n; ++j) out[j] = x[j] * factor;
    } else {
        for (Index j = 0; j < n; ++j) out[j] = x[j] / total * to;
    }
}

void demean_row(const double* x, Index n, double* out) {
    const double m = finite_stats(x, n).mean;
#pragma omp simd
    for (Index j = 0; j < n; ++j) out[j] = x[j] - m;
}

void zscore_row(const double* x, Index n, double* out, int ddof) {
    const FiniteStats s = finite_stats(x, n, ddof);
    const double inv = 1.0 / s.std;  // 0 -> inf: a constant row's 0 * inf is NaN, as 0 / 0
#pragma omp simd
    for (Index j = 0; j < n; ++j) out[j] = (x[j] - s.mean) * inv;
}

void scale_panel(ConstPanel x, Panel out, double to) {
    check_same_shape("scale_panel", x, out.rows, out.cols);
    for_each_row(x, out, [to](const double* r, Index n, double* o) { scale_row(r, n, o, to); });
}

void demean_panel(ConstPanel x, Panel out) {
    check_same_shape("demean_panel", x, out.rows, out.cols);
    for_each_row(x, out, [](const double* r, Index n, double* o) { demean_row(r, n, o); });
}

void zscore_panel(ConstPanel x, Panel out, int ddof) {
    check_same_shape("zscore_panel", x, out.rows, out.cols);
    if (ddof < 0) throw std::invalid_argument("zscore_panel: ddof must be >= 0");
    for_each_row(x, out, [ddof](const double* r, Index n, double* o) { zscore_row(r, n, o, ddof); });
}

// ---- the transposed layout ------------------------------------------------------------------------------

namespace {

enum class Transform { scale, demean, zscore };

// Dates are processed in blocks of kBlock columns: the block's accumulators stay in L1 and its slice of the
// panel (instruments x kBlock doubles, 512 KiB for 4000 instruments) in L2 for the second and third pass.
// Measured on 2500 x 4000: 16 beats 8 (half-used lines), 64 and 256 (slices spill out of L2) by 1.3-2x.
constexpr Index kBlock = 16;

template <Transform T>
void transform_columns(ConstPanel xt, Panel out, double to, int ddof) {
    if (out.rows != xt.rows || out.cols != xt.cols)
        throw std::invalid_argument("transform_columns: output shape differs from input");
    if (ddof < 0) throw std::invalid_argument("zscore_columns: ddof must be >= 0");
    const Index n = xt.rows, dates = xt.cols;
    const Index blocks = (dates + kBlock - 1) / kBlock;
#pragma omp parallel for schedule(static)
    for (Index blk = 0; blk < blocks; ++blk) {
        const Index i0 = blk * kBlock, w = std::min(kBlock, dates - i0);
        alignas(64) double sum[kBlock] = {}, abs_sum[kBlock] = {}, count[kBlock] = {}, ss[kBlock] = {};
        alignas(64) double lo[kBlock], hi[kBlock], mean[kBlock], div[kBlock];  // div: the factor per date
        for (Index i = 0; i < kBlock; ++i) lo[i] = HUGE_VAL, hi[i] = -HUGE_VAL;
        for (Index j = 0; j < n; ++j) {
            const double* r = xt.row_ptr(j) + i0;
            if constexpr (T == Transform::scale) {
#pragma omp simd
                for (Index i = 0; i < w; ++i) abs_sum[i] += finite(r[i]) ? std::fabs(r[i]) : 0.0;
            } else {
#pragma omp simd
                for (Index i = 0; i < w; ++i) {
                    const double v = r[i];
                    const bool ok = finite(v);
                    const double l = ok ? v : HUGE_VAL, h = ok ? v : -HUGE_VAL;
                    sum[i] += ok ? v : 0.0;
                    count[i] += ok ? 1.0 : 0.0;
                    lo[i] = l < lo[i] ? l : lo[i];
                    hi[i] = h > hi[i] ? h : hi[i];
                }
            }
        }
        for (Index i = 0; i < w; ++i) {
            // A constant date: its value is its mean exactly (no rounding noise to demean or z-score).
            mean[i] = count[i] == 0 ? kNaN : lo[i] == hi[i] ? lo[i] : sum[i] / count[i];
            div[i] = to / abs_sum[i];
        }
        if constexpr (T == Transform::zscore) {
            for (Index j = 0; j < n; ++j) {
                const double* r = xt.row_ptr(j) + i0;
#pragma omp simd
                for (Index i = 0; i < w; ++i) {
                    const double v = r[i];
                    const double d = finite(v) ? v - mean[i] : 0.0;
                    ss[i] += d * d;
                }
            }
            for (Index i = 0; i < w; ++i)
                div[i] = 1.0 / (count[i] > ddof ? (lo[i] == hi[i] ? 0.0 : std::sqrt(ss[i] / (count[i] - ddof))) : kNaN);
        }
        bool tiny = false;  // a date whose to / total overflows: scaled by a divide, as x / total * to
        if constexpr (T == Transform::scale)
            for (Index i = 0; i < w; ++i) tiny |= !std::isfinite(div[i]) && abs_sum[i] != 0.0;
        if (tiny) {
            for (Index j = 0; j < n; ++j) {
                const double* r = xt.row_ptr(j) + i0;
                double* o = out.row_ptr(j) + i0;
                for (Index i = 0; i < w; ++i)
                    o[i] = std::isfinite(div[i]) || abs_sum[i] == 0.0 ? r[i] * div[i] : r[i] / abs_sum[i] * to;
            }
            continue;
        }
        for (Index j = 0; j < n; ++j) {
            const double* r = xt.row_ptr(j) + i0;
            double* o = out.row_ptr(j) + i0;
#pragma omp simd
            for (Index i = 0; i < w; ++i) {
                if constexpr (T == Transform::scale) o[i] = r[i] * div[i];
                if constexpr (T == Transform::demean) o[i] = r[i] - mean[i];
                if constexpr (T == Transform::zscore) o[i] = (r[i] - mean[i]) * div[i];
            }
        }
    }
}

}  // namespace

void scale_columns(ConstPanel xt, Panel out, double to) { transform_columns<Transform::scale>(xt, out, to, 0); }
void demean_columns(ConstPanel xt, Panel out) { transform_columns<Transform::demean>(xt, out, 0.0, 0); }
void zscore_columns(ConstPanel xt, Panel out, int ddof) { transform_columns<Transform::zscore>(xt, out, 0.0, ddof); }

// ---- quantile buckets ------------------------------------------------------------------------------------

namespace {

// numpy's linear interpolation, step for step (both branches), so the edges equal pandas' bit for bit, NaN
// included where an infinity meets a zero weight or its own kind (inf - inf).
// `volatile` keeps the compiler from fusing the products into fused multiply-adds (other roundings).
inline double lerp(double a, double b, double t) {
    const double d = b - a;
    if (t >= 0.5) {
        volatile double p = d * (1.0 - t);
        return b - p;
    }
    volatile double p = d * t;
    return a + p;
}

// numpy's order for floats: NaN after everything.
inline bool nan_last_less(double a, double b) { return a < b || (b != b && a == a); }

// numpy's searchsorted(edges, keys, side='left') over the keys in their order. The edges need not be sorted
// (a NaN edge can sit first), and numpy then narrows each search from the previous key's result: the same
// walk is kept so every key lands where pandas puts it.
void searchsorted_left(const double* edges, Index len, const double* keys, Index n, Index* out) {
    Index lo = 0, hi = len;
    double last = n > 0 ? keys[0] : 0.0;
    for (Index j = 0; j < n; ++j) {
        const double key = keys[j];
        if (nan_last_less(last, key)) {
            hi = len;
        } else {
            lo = 0;
            hi = hi < len ? hi + 1 : len;
        }
        last = key;
        while (lo < hi) {
            const Index mid = lo + ((hi - lo) >> 1);
            if (nan_last_less(edges[mid], key)) lo = mid + 1;
            else hi = mid;
        }
        out[j] = lo;
    }
}

}  // namespace

void qcut_row(const double* x, Index n, double* out, int bins, bool ascending, QcutScratch& s) {
    // Non-missing values in ascending (value, column) order; the edges interpolate between neighbours.
    const Index m = sort_row(x, n, s.sort);
    const std::uint32_t* order = s.sort.sorted_order;
    s.values.resize(static_cast<std::size_t>(m));
    double* v = s.values.data();
    bool has_inf = false;
    for (Index z = 0; z < m; ++z) {
        v[z] = x[order[z]];
        has_inf |= std::isinf(v[z]);
    }
    std::fill(out, out + n, kNaN);
    if (m == 0 || bins < 1) return;

    // Quantiles as pandas.qcut builds them: numpy's linspace(0, 1, bins + 1), each nudged up one ulp where
    // it is not an exact multiple; then numpy's virtual index (m - 1) * q, its floor and the weight. An edge
    // next to an infinity may be infinite or NaN, as numpy's arithmetic makes it.
    const double step = 1.0 / static_cast<double>(bins);
    s.edges.resize(static_cast<std::size_t>(bins) + 1);
    double* edges = s.edges.data();
    for (int k = 0; k <= bins; ++k) {
        double q = k == bins ? 1.0 : static_cast<double>(k) * step;
        if (static_cast<double>(bins) * q != static_cast<double>(k)) q = std::nextafter(q, 1.0);
        const double vi = static_cast<double>(m - 1) * q;
        const double prev = std::floor(vi);
        const auto p = std::min(static_cast<Index>(prev), m - 1);
        edges[k] = lerp(v[p], v[std::min(p + 1, m - 1)], vi - prev);
    }

    if (!has_inf) {
        // Finite edges never decrease: a repeated edge (pandas refuses the cut) is one equal to the next.
        if (bins > 1)
            for (int k = 0; k < bins; ++k)
                if (!(edges[k] < edges[k + 1])) return;
        // Right-closed buckets: a value's bucket is the number of edges strictly below it (the lowest value,
        // equal to the first edge, joins bucket 1). Along the sorted values that count only grows.
        int below = 0;
        for (Index z = 0; z < m; ++z) {
            while (below <= bins && edges[below] < v[z]) ++below;
            const int b = std::max(below, 1);
            if (b <= bins) out[order[z]] = static_cast<double>(ascending ? b : bins + 1 - b);
        }
        return;
    }

    // With infinities the edges may hold NaN: pandas refuses repeated edges (two NaN count as one value),
    // then places every value of the row, in column order, with numpy's searchsorted.
    if (bins > 1) {
        s.values.assign(edges, edges + bins + 1);  // the sorted values are no longer needed
        std::sort(s.values.begin(), s.values.end(), nan_last_less);
        for (int k = 0; k < bins; ++k) {
            const double a = s.values[static_cast<std::size_t>(k)], b = s.values[static_cast<std::size_t>(k) + 1];
            if (a == b || (a != a && b != b)) return;
        }
    }
    s.slots.resize(static_cast<std::size_t>(n));
    searchsorted_left(edges, bins + 1, x, n, s.slots.data());
    for (Index j = 0; j < n; ++j) {
        const Index b = x[j] == edges[0] ? 1 : s.slots[static_cast<std::size_t>(j)];
        if (x[j] == x[j] && b >= 1 && b <= bins) out[j] = static_cast<double>(ascending ? b : bins + 1 - b);
    }
}

void qcut_panel(ConstPanel x, Panel out, int bins, bool ascending) {
    check_same_shape("qcut_panel", x, out.rows, out.cols);
    if (bins > kMaxBins) throw std::invalid_argument("bins should be at most " + std::to_string(kMaxBins));
    for_rows_with_scratch<QcutScratch>(x.rows, 8, [&](Index i, QcutScratch& scratch) {
        qcut_row(x.row_ptr(i), x.cols, out.row_ptr(i), bins, ascending, scratch);
    });
}

// ---- top / bottom ----------------------------------------------------------------------------------------

void select_extremes(ConstPanel x, PanelView<std::int64_t> out, double threshold, bool pct, bool largest) {
    if (out.rows != x.rows || out.cols != x.cols)
        throw std::invalid_argument("select_extremes: output shape differs from input");
    if (x.cols >= (Index{1} << 32)) throw std::invalid_argument("select_extremes: row too long");
    const RankOptions opt{.method = TieMethod::first, .ascending = !largest, .pct = pct};
    struct Scratch {
        RankScratch rank;
        std::vector<double> ranks;
    };
    for_rows_with_scratch<Scratch>(x.rows, 8, [&](Index i, Scratch& scratch) {
        scratch.ranks.resize(static_cast<std::size_t>(x.cols));
        rank_row(x.row_ptr(i), x.cols, scratch.ranks.data(), opt, scratch.rank);
        std::int64_t* o = out.row_ptr(i);
        // A missing value has a NaN rank, which compares false: never selected.
        for (Index j = 0; j < x.cols; ++j) o[j] = scratch.ranks[j] <= threshold;
    });
}

}  // namespace tessel
