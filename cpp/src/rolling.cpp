#include "tessel/rolling.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "vector_width.hpp"

namespace tessel {

namespace {

// Columns are processed in blocks so each row step reads a contiguous slice; 64 doubles = 8 cache lines.
// Per-column state lives in arrays of kBlock (structure of arrays) and every update is written with selects
// instead of branches, so the compiler vectorises across the columns of a block. Each column is computed in
// the same order whatever the thread count.
constexpr Index kBlock = 64;

// Checks the arguments and returns the window to run with: a window longer than the panel holds every row
// from the first on, exactly as one of the panel's length does, so per-thread buffers and loop bounds never
// grow with the argument (min_periods still counts against the window asked for).
Index check(const char* name, ConstPanel x, Panel out, Index window, Index min_periods) {
    const std::string n(name);
    if (!same_shape(out, x.rows, x.cols)) throw std::invalid_argument(n + ": output shape must equal input shape");
    if (window < 1) throw std::invalid_argument(n + ": window must be >= 1");
    if (min_periods < 1 || min_periods > window)
        throw std::invalid_argument(n + ": min_periods must be between 1 and window");
    return std::min(window, std::max<Index>(x.rows, 1));
}

// f(first column, width) for each block of columns, blocks spread over the threads.
template <class F>
void for_column_blocks(Index cols, F&& f) {
    const Index blocks = (cols + kBlock - 1) / kBlock;
    ThreadErrors errors;
#pragma omp parallel for schedule(static)
    for (Index b = 0; b < blocks; ++b) errors.run([&] { f(b * kBlock, std::min(kBlock, cols - b * kBlock)); });
    errors.rethrow();
}

// for_column_blocks with f compiled for the widest vectors of the CPU (vector_width). f must be always_inline
// (its loops then take the instruction set of the version it is inlined into) and work per column only, so
// that every version gives the same bits.
template <class F>
void for_column_blocks_wide(Index cols, F&& f) {
#if defined(__x86_64__) && defined(__GNUC__)
    switch (vector_width()) {
        case VectorWidth::avx512:
            for_column_blocks(cols, [&](Index c0, Index w) __attribute__((target("avx512f"))) { f(c0, w); });
            return;
        case VectorWidth::avx2:
            for_column_blocks(cols, [&](Index c0, Index w) __attribute__((target("avx2"))) { f(c0, w); });
            return;
        default:
            break;
    }
#endif
    for_column_blocks(cols, f);
}

// NaN and +/-inf are both missing in a window, as in pandas' rolling (a ratio that divided by zero is no
// observation). fabs(NaN) <= DBL_MAX is false, so one compare covers both.
[[gnu::always_inline]] inline bool observed(double v) { return std::fabs(v) <= DBL_MAX; }

// Neumaier-compensated add; adding 0.0 (a missing value) leaves sum and compensation unchanged.
// Both candidates are computed before the select: a conditional floating-point operation would keep the
// loop from vectorising under the default strict trapping semantics.
[[gnu::always_inline]] inline void compensated_add(double& sum, double& comp, double v) {
    const double t = sum + v;
    const double big_sum = (sum - t) + v;
    const double big_v = (v - t) + sum;
    comp += std::fabs(sum) >= std::fabs(v) ? big_sum : big_v;
    sum = t;
}

// Sliding updates with removal drift by a rounding error per step; the stateful kernels rebuild their state
// exactly from the window's rows every kRebuild windows, which bounds the drift at a cost of well under one
// extra read per cell.
constexpr Index kRebuild = 4;

// Exact mean and sum of squared deviations of the observed values of rows [first, last) of a column block.
void window_moments(ConstPanel x, Index first, Index last, Index c0, Index w, double* n, double* mean, double* m2) {
    std::fill(n, n + w, 0.0);
    std::fill(mean, mean + w, 0.0);
    std::fill(m2, m2 + w, 0.0);
    for (Index r = first; r < last; ++r) {
        const double* v = x.row_ptr(r) + c0;
        for (Index k = 0; k < w; ++k) {
            const bool ok = observed(v[k]);
            n[k] += ok ? 1.0 : 0.0;
            mean[k] += ok ? v[k] : 0.0;
        }
    }
    for (Index k = 0; k < w; ++k) mean[k] = n[k] > 0.0 ? mean[k] / n[k] : 0.0;
    for (Index r = first; r < last; ++r) {
        const double* v = x.row_ptr(r) + c0;
        for (Index k = 0; k < w; ++k) {
            const double d = v[k] - mean[k];
            m2[k] += observed(v[k]) ? d * d : 0.0;
        }
    }
}

void sum_or_mean(ConstPanel x, Panel out, Index window, Index min_periods, bool mean) {
    for_column_blocks_wide(x.cols, [&](Index c0, Index w) __attribute__((always_inline)) {
        // Locals, not captures: a value read through the closure inside the loop blocks vectorisation.
        // `run` counts the latest observations equal to the last one: a window made only of them gives that value
        // (times the count for the sum) as pandas does, exact, and finite where the running sum would overflow.
        double sum[kBlock] = {}, comp[kBlock] = {}, n[kBlock] = {}, run[kBlock] = {}, last[kBlock];
        std::fill(last, last + kBlock, kNaN);
        const double mp = static_cast<double>(min_periods);
        const bool as_mean = mean;
        for (Index i = 0; i < x.rows; ++i) {
            if (i >= window) {
                const double* d = x.row_ptr(i - window) + c0;
#pragma omp simd
                for (Index k = 0; k < w; ++k) {
                    const bool ok = observed(d[k]);
                    const double left = n[k] - (ok ? 1.0 : 0.0);
                    double s = sum[k], c = comp[k];
                    compensated_add(s, c, ok ? -d[k] : 0.0);
                    // An emptied window restarts from exact zero: rounding of values that left cannot linger.
                    n[k] = left;
                    sum[k] = left > 0.0 ? s : 0.0;
                    comp[k] = left > 0.0 ? c : 0.0;
                }
            }
            const double* a = x.row_ptr(i) + c0;
            double* o = out.row_ptr(i) + c0;
#pragma omp simd
            for (Index k = 0; k < w; ++k) {
                const double v = a[k];
                const bool ok = observed(v);
                const double count = n[k] + (ok ? 1.0 : 0.0);
                double s = sum[k], c = comp[k];
                compensated_add(s, c, ok ? v : 0.0);
                const double r = ok ? (v == last[k] ? run[k] + 1.0 : 1.0) : run[k];
                const double l = ok ? v : last[k];
                n[k] = count;
                sum[k] = s;
                comp[k] = c;
                run[k] = r;
                last[k] = l;
                const double total = s + c;
                const double avg = total / count;
                const double flat = as_mean ? l : l * count;
                o[k] = count >= mp ? (r >= count ? flat : (as_mean ? avg : total)) : kNaN;
            }
        }
    });
}

// Sliding extreme by van Herk / Gil-Werman: rows are cut into segments of `window`; the extreme of a window
// is that of a suffix of one segment and a prefix of the next, so each cell costs O(1) whatever the window.
template <bool kMin>
void extreme(ConstPanel x, Panel out, Index window, Index min_periods) {
    for_column_blocks_wide(x.cols, [&](Index c0, Index w) __attribute__((always_inline)) {
        constexpr double none = kMin ? INFINITY : -INFINITY;
        auto pick = [](double p, double q) __attribute__((always_inline)) {
            return kMin ? std::min(p, q) : std::max(p, q);
        };
        std::vector<double> prev(static_cast<std::size_t>(window * kBlock)), cur(prev.size());
        double prefix[kBlock], n[kBlock] = {};
        const double mp = static_cast<double>(min_periods);
        for (Index s0 = 0; s0 < x.rows; s0 += window) {
            const Index s1 = std::min(x.rows, s0 + window);
            // Suffix extremes of this segment, bottom up.
            for (Index r = s1 - 1; r >= s0; --r) {
                const double* a = x.row_ptr(r) + c0;
                double* sfx = cur.data() + (r - s0) * kBlock;
                const double* below = r + 1 < s1 ? sfx + kBlock : nullptr;
                if (below) {
#pragma omp simd
                    for (Index k = 0; k < w; ++k) {
                        const double v = observed(a[k]) ? a[k] : none;
                        sfx[k] = pick(below[k], v);
                    }
                } else {
#pragma omp simd
                    for (Index k = 0; k < w; ++k) sfx[k] = observed(a[k]) ? a[k] : none;
                }
            }
            std::fill(prefix, prefix + kBlock, none);
            for (Index i = s0; i < s1; ++i) {
                const double* a = x.row_ptr(i) + c0;
                double* o = out.row_ptr(i) + c0;
                if (i >= window) {
                    const double* d = x.row_ptr(i - window) + c0;
#pragma omp simd
                    for (Index k = 0; k < w; ++k) n[k] = n[k] - (observed(d[k]) ? 1.0 : 0.0);
                }
                const Index first = i - window + 1;  // first row of the window
                if (first > 0 && first != s0) {
                    // The window starts in the previous segment: its suffix there, then this prefix.
                    const double* tail = prev.data() + (first - (s0 - window)) * kBlock;
#pragma omp simd
                    for (Index k = 0; k < w; ++k) {
                        const bool ok = observed(a[k]);
                        const double count = n[k] + (ok ? 1.0 : 0.0);
                        const double p = pick(prefix[k], ok ? a[k] : none);
                        const double e = pick(tail[k], p);
                        n[k] = count;
                        prefix[k] = p;
                        o[k] = count >= mp ? e : kNaN;
                    }
                } else {
#pragma omp simd
                    for (Index k = 0; k < w; ++k) {
                        const bool ok = observed(a[k]);
                        const double count = n[k] + (ok ? 1.0 : 0.0);
                        const double p = pick(prefix[k], ok ? a[k] : none);
                        n[k] = count;
                        prefix[k] = p;
                        o[k] = count >= mp ? p : kNaN;
                    }
                }
            }
            prev.swap(cur);
        }
    });
}

}  // namespace

void rolling_sum(ConstPanel x, Panel out, Index window, Index min_periods) {
    window = check("rolling_sum", x, out, window, min_periods);
    sum_or_mean(x, out, window, min_periods, false);
}

void rolling_mean(ConstPanel x, Panel out, Index window, Index min_periods) {
    window = check("rolling_mean", x, out, window, min_periods);
    sum_or_mean(x, out, window, min_periods, true);
}

void rolling_min(ConstPanel x, Panel out, Index window, Index min_periods) {
    window = check("rolling_min", x, out, window, min_periods);
    extreme<true>(x, out, window, min_periods);
}

void rolling_max(ConstPanel x, Panel out, Index window, Index min_periods) {
    window = check("rolling_max", x, out, window, min_periods);
    extreme<false>(x, out, window, min_periods);
}

void rolling_std(ConstPanel x, Panel out, Index window, Index min_periods, int ddof) {
    window = check("rolling_std", x, out, window, min_periods);
    if (ddof < 0) throw std::invalid_argument("rolling_std: ddof must be >= 0");
    for_column_blocks_wide(x.cols, [&](Index c0, Index w) __attribute__((always_inline)) {
        // Welford mean and sum of squared deviations, with removal; `run` counts the latest observations
        // that equal the last one, so a window made only of them has variance exactly 0 despite rounding.
        double n[kBlock] = {}, mean[kBlock] = {}, m2[kBlock] = {}, run[kBlock] = {}, last[kBlock];
        std::fill(last, last + kBlock, kNaN);
        const double mp = std::max(static_cast<double>(min_periods), static_cast<double>(ddof) + 1.0);
        const double dof = static_cast<double>(ddof);
        for (Index i = 0; i < x.rows; ++i) {
            if (i > 0 && i % (kRebuild * window) == 0) {
                // The window about to receive row i: rows i-window+1 .. i-1.
                window_moments(x, std::max<Index>(0, i - window + 1), i, c0, w, n, mean, m2);
            } else if (i >= window) {
                const double* d = x.row_ptr(i - window) + c0;
#pragma omp simd
                for (Index k = 0; k < w; ++k) {
                    const double v = d[k];
                    const bool ok = observed(v);
                    const double left = n[k] - (ok ? 1.0 : 0.0);
                    const double mu = mean[k], ss = m2[k];
                    const double delta = v - mu;
                    const double nm = mu - delta / left;
                    const double rest = ss - delta * (v - nm);
                    const double nm2 = rest > 0.0 ? rest : 0.0;
                    const bool keep = left > 0.0;
                    n[k] = left;
                    mean[k] = keep ? (ok ? nm : mu) : 0.0;
                    m2[k] = keep ? (ok ? nm2 : ss) : 0.0;
                }
            }
            const double* a = x.row_ptr(i) + c0;
            double* o = out.row_ptr(i) + c0;
#pragma omp simd
            for (Index k = 0; k < w; ++k) {
                const double v = a[k];
                const bool ok = observed(v);
                const double count = n[k] + (ok ? 1.0 : 0.0);
                const double mu = mean[k], ss = m2[k], r = run[k];
                const double same = v == last[k] ? r + 1.0 : 1.0;
                const double delta = v - mu;
                const double nm = mu + delta / count;
                const double nm2 = ss + delta * (v - nm);
                const double r2 = ok ? same : r;
                const double m2n = ok ? nm2 : ss;
                n[k] = count;
                run[k] = r2;
                last[k] = ok ? v : last[k];
                mean[k] = ok ? nm : mu;
                m2[k] = m2n;
                const double spread = std::sqrt(m2n / (count - dof));
                o[k] = count >= mp ? (r2 >= count ? 0.0 : spread) : kNaN;
            }
        }
    });
}

void rolling_rank(ConstPanel x, Panel out, Index window, Index min_periods, RankMethod method, bool pct) {
    window = check("rolling_rank", x, out, window, min_periods);
    // Tie offsets: average counts half of the other equal values, min none, max all.
    const double tie = method == RankMethod::min ? 0.0 : method == RankMethod::max ? 1.0 : 0.5;
    for_column_blocks_wide(x.cols, [&](Index c0, Index w) __attribute__((always_inline)) {
        double less[kBlock], equal[kBlock], count[kBlock];
        const double mp = static_cast<double>(min_periods), offset = tie;
        const bool share_of_count = pct;
        for (Index i = 0; i < x.rows; ++i) {
            const double* cur = x.row_ptr(i) + c0;
            std::fill(less, less + kBlock, 0.0);
            std::fill(equal, equal + kBlock, 0.0);
            std::fill(count, count + kBlock, 0.0);
            // Compare the window's rows with the last one, a contiguous slice at a time.
            for (Index r = std::max<Index>(0, i - window + 1); r <= i; ++r) {
                const double* v = x.row_ptr(r) + c0;
#pragma omp simd
                for (Index k = 0; k < w; ++k) {
                    const bool ok = observed(v[k]);
                    const bool lt = v[k] < cur[k], eq = v[k] == cur[k];
                    less[k] += ok && lt ? 1.0 : 0.0;
                    equal[k] += ok && eq ? 1.0 : 0.0;
                    count[k] += ok ? 1.0 : 0.0;
                }
            }
            double* o = out.row_ptr(i) + c0;
#pragma omp simd
            for (Index k = 0; k < w; ++k) {
                const double rank = less[k] + 1.0 + offset * (equal[k] - 1.0);
                const double share = rank / count[k];
                const bool valid = observed(cur[k]) && count[k] >= mp;
                o[k] = valid ? (share_of_count ? share : rank) : kNaN;
            }
        }
    });
}

namespace {

// Welford co-moments of the pairs of a column block where both sides are observed, one entry per column; `run_*`
// count the latest observations equal to the last one, so a constant side (where rounding leaves m2 slightly
// > 0) has no correlation.
struct CoMoments {
    double n[kBlock] = {}, mx[kBlock] = {}, my[kBlock] = {}, cxy[kBlock] = {}, m2x[kBlock] = {}, m2y[kBlock] = {},
           run_x[kBlock] = {}, run_y[kBlock] = {}, last_x[kBlock], last_y[kBlock];
    CoMoments() {
        std::fill(last_x, last_x + kBlock, kNaN);
        std::fill(last_y, last_y + kBlock, kNaN);
    }
};

// Exact co-moments of the pairs in rows [first, last) of the block's w columns from c0 (the periodic rebuild).
void pair_moments(ConstPanel x, ConstPanel y, Index first, Index last, Index c0, Index w, CoMoments& m) {
    std::fill(m.n, m.n + w, 0.0);
    std::fill(m.mx, m.mx + w, 0.0);
    std::fill(m.my, m.my + w, 0.0);
    std::fill(m.cxy, m.cxy + w, 0.0);
    std::fill(m.m2x, m.m2x + w, 0.0);
    std::fill(m.m2y, m.m2y + w, 0.0);
    for (Index r = first; r < last; ++r) {
        const double* vx = x.row_ptr(r) + c0;
        const double* vy = y.row_ptr(r) + c0;
        for (Index k = 0; k < w; ++k) {
            const bool ok = observed(vx[k]) && observed(vy[k]);
            m.n[k] += ok ? 1.0 : 0.0;
            m.mx[k] += ok ? vx[k] : 0.0;
            m.my[k] += ok ? vy[k] : 0.0;
        }
    }
    for (Index k = 0; k < w; ++k) {
        m.mx[k] = m.n[k] > 0.0 ? m.mx[k] / m.n[k] : 0.0;
        m.my[k] = m.n[k] > 0.0 ? m.my[k] / m.n[k] : 0.0;
    }
    for (Index r = first; r < last; ++r) {
        const double* vx = x.row_ptr(r) + c0;
        const double* vy = y.row_ptr(r) + c0;
        for (Index k = 0; k < w; ++k) {
            const bool ok = observed(vx[k]) && observed(vy[k]);
            const double dx = vx[k] - m.mx[k], dy = vy[k] - m.my[k];
            m.cxy[k] += ok ? dx * dy : 0.0;
            m.m2x[k] += ok ? dx * dx : 0.0;
            m.m2y[k] += ok ? dy * dy : 0.0;
        }
    }
}

// The pair of row (dx, dy) leaves the window; an emptied window restarts from exact zero.
[[gnu::always_inline]] inline void drop_pair(const double* dx, const double* dy, Index w, CoMoments& m) {
#pragma omp simd
    for (Index k = 0; k < w; ++k) {
        const double vx = dx[k], vy = dy[k];
        const bool ok = observed(vx) && observed(vy);
        const double left = m.n[k] - (ok ? 1.0 : 0.0);
        const double ax_ = m.mx[k], ay_ = m.my[k], c = m.cxy[k], sx = m.m2x[k], sy = m.m2y[k];
        const double ex = vx - ax_, ey = vy - ay_;
        const double nx = ax_ - ex / left, ny = ay_ - ey / left;
        const bool keep = left > 0.0;
        m.n[k] = left;
        m.mx[k] = keep ? (ok ? nx : ax_) : 0.0;
        m.my[k] = keep ? (ok ? ny : ay_) : 0.0;
        m.cxy[k] = keep ? (ok ? c - ex * (vy - ny) : c) : 0.0;
        m.m2x[k] = keep ? (ok ? sx - ex * (vx - nx) : sx) : 0.0;
        m.m2y[k] = keep ? (ok ? sy - ey * (vy - ny) : sy) : 0.0;
    }
}

// The pair of row (ax, ay) joins the window; o receives the window's correlation (NaN with fewer than `mp`
// pairs or a constant side).
[[gnu::always_inline]] inline void add_pair(const double* ax, const double* ay, double* o, Index w, double mp,
                                             CoMoments& m) {
#pragma omp simd
    for (Index k = 0; k < w; ++k) {
        const double vx = ax[k], vy = ay[k];
        const bool ok = observed(vx) && observed(vy);
        const double count = m.n[k] + (ok ? 1.0 : 0.0);
        const double rx = m.run_x[k], ry = m.run_y[k], lx = m.last_x[k], ly = m.last_y[k];
        const double same_x = vx == lx ? rx + 1.0 : 1.0, same_y = vy == ly ? ry + 1.0 : 1.0;
        const double ax_ = m.mx[k], ay_ = m.my[k], c = m.cxy[k], sx = m.m2x[k], sy = m.m2y[k];
        const double ex = vx - ax_, ey = vy - ay_;
        const double nx = ax_ + ex / count, ny = ay_ + ey / count;
        const double rx2 = ok ? same_x : rx, ry2 = ok ? same_y : ry;
        const double c2 = ok ? c + ex * (vy - ny) : c;
        const double sx2 = ok ? sx + ex * (vx - nx) : sx;
        const double sy2 = ok ? sy + ey * (vy - ny) : sy;
        m.n[k] = count;
        m.run_x[k] = rx2;
        m.run_y[k] = ry2;
        m.last_x[k] = ok ? vx : lx;
        m.last_y[k] = ok ? vy : ly;
        m.mx[k] = ok ? nx : ax_;
        m.my[k] = ok ? ny : ay_;
        m.cxy[k] = c2;
        m.m2x[k] = sx2;
        m.m2y[k] = sy2;
        const double px = sx2 > 0.0 ? sx2 : 0.0, py = sy2 > 0.0 ? sy2 : 0.0;
        const double den = std::sqrt(px * py);
        const double raw = c2 / den;
        const double capped = raw > 1.0 ? 1.0 : raw;
        const double r = capped < -1.0 ? -1.0 : capped;
        const bool defined = count >= mp && rx2 < count && ry2 < count && den > 0.0;
        o[k] = defined ? r : kNaN;
    }
}

}  // namespace

void rolling_corr(ConstPanel x, ConstPanel y, Panel out, Index window, Index min_periods) {
    window = check("rolling_corr", x, out, window, min_periods);
    if (!same_shape(y, x.rows, x.cols)) throw std::invalid_argument("rolling_corr: x and y must have one shape");
    for_column_blocks_wide(x.cols, [&](Index c0, Index w) __attribute__((always_inline)) {
        CoMoments m;
        const double mp = static_cast<double>(std::max<Index>(min_periods, 2));
        for (Index i = 0; i < x.rows; ++i) {
            if (i > 0 && i % (kRebuild * window) == 0)
                pair_moments(x, y, std::max<Index>(0, i - window + 1), i, c0, w, m);  // the window receiving row i
            else if (i >= window)
                drop_pair(x.row_ptr(i - window) + c0, y.row_ptr(i - window) + c0, w, m);
            add_pair(x.row_ptr(i) + c0, y.row_ptr(i) + c0, out.row_ptr(i) + c0, w, mp, m);
        }
    });
}

namespace {

inline void lag_span(const double* cur, const double* past, double* o, Index len, LagOp op) {
    switch (op) {
        case LagOp::ref: std::copy(past, past + len, o); break;
        case LagOp::delta:
            for (Index j = 0; j < len; ++j) o[j] = cur[j] - past[j];
            break;
        case LagOp::pct_change:
            for (Index j = 0; j < len; ++j) o[j] = cur[j] / past[j] - 1.0;
            break;
    }
}

}  // namespace

void lag(ConstPanel x, Panel out, Index n, LagOp op) {
    if (!same_shape(out, x.rows, x.cols)) throw std::invalid_argument("lag: output shape must equal input shape");
    if (n < 0) throw std::invalid_argument("lag: n must be >= 0");
#pragma omp parallel for schedule(static)
    for (Index i = 0; i < x.rows; ++i) {
        double* o = out.row_ptr(i);
        if (i < n) std::fill(o, o + x.cols, kNaN);
        else lag_span(x.row_ptr(i), x.row_ptr(i - n), o, x.cols, op);
    }
}

void lag_series(ConstPanel x, Panel out, Index n, LagOp op) {
    if (!same_shape(out, x.rows, x.cols)) throw std::invalid_argument("lag: output shape must equal input shape");
    if (n < 0) throw std::invalid_argument("lag: n must be >= 0");
#pragma omp parallel for schedule(static)
    for (Index i = 0; i < x.rows; ++i) {
        const double* r = x.row_ptr(i);
        double* o = out.row_ptr(i);
        const Index head = std::min(n, x.cols);
        std::fill(o, o + head, kNaN);
        if (n < x.cols) lag_span(r + n, r, o + n, x.cols - n, op);
    }
}

}  // namespace tessel
