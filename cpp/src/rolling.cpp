#include "tessel/rolling.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessel {

namespace {

// Columns are processed in blocks so each row step reads a contiguous slice; 64 doubles = 8 cache lines.
constexpr Index kBlock = 64;

void check(const char* name, ConstPanel x, Panel out, Index window, Index min_periods) {
    const std::string n(name);
    if (!same_shape(out, x.rows, x.cols)) throw std::invalid_argument(n + ": output shape must equal input shape");
    if (window < 1) throw std::invalid_argument(n + ": window must be >= 1");
    if (min_periods < 1 || min_periods > window)
        throw std::invalid_argument(n + ": min_periods must be between 1 and window");
}

template <class F>
void for_column_blocks(Index cols, F&& f) {
    const Index blocks = (cols + kBlock - 1) / kBlock;
#pragma omp parallel for schedule(static)
    for (Index b = 0; b < blocks; ++b) f(b * kBlock, std::min(cols, (b + 1) * kBlock));
}

// Infinities count as missing, as in pandas' rolling windows (a ratio that divided by zero is no observation).
// Runs one State per column along the rows: drop the value leaving the window, add the new one, write
// `emit(state)`. `ys` is a second panel for pairwise states (or x itself).
template <class State, class Emit>
void run_states(ConstPanel x, ConstPanel ys, Panel out, Index window, Emit&& emit) {
    for_column_blocks(x.cols, [&](Index c0, Index c1) {
        std::vector<State> st(static_cast<std::size_t>(c1 - c0));
        for (Index i = 0; i < x.rows; ++i) {
            const double* ax = x.row_ptr(i);
            const double* ay = ys.row_ptr(i);
            const double* dx = i >= window ? x.row_ptr(i - window) : nullptr;
            const double* dy = i >= window ? ys.row_ptr(i - window) : nullptr;
            double* o = out.row_ptr(i);
            for (Index j = c0; j < c1; ++j) {
                State& s = st[static_cast<std::size_t>(j - c0)];
                if (dx) s.remove(dx[j], dy[j]);
                s.add(ax[j], ay[j]);
                o[j] = emit(s);
            }
        }
    });
}

inline bool observed(double v) { return std::isfinite(v); }

// Neumaier-compensated running sum of the observations, reset when the window empties so rounding from
// values that left cannot linger.
struct SumState {
    Index n = 0;
    double sum = 0.0, comp = 0.0;

    void add_value(double v) {
        const double t = sum + v;
        comp += std::fabs(sum) >= std::fabs(v) ? (sum - t) + v : (v - t) + sum;
        sum = t;
    }
    void add(double v, double) {
        if (!observed(v)) return;
        ++n;
        add_value(v);
    }
    void remove(double v, double) {
        if (!observed(v)) return;
        if (--n == 0) sum = comp = 0.0;
        else add_value(-v);
    }
    double total() const { return sum + comp; }
};

// Running mean and sum of squared deviations (Welford, with removal) of the observations.
struct VarState {
    Index n = 0, run = 0;
    double mean = 0.0, m2 = 0.0, last = kNaN;

    void add(double v, double) {
        if (!observed(v)) return;
        ++n;
        // Consecutive equal values: a window made only of them has variance exactly 0.
        run = v == last ? run + 1 : 1;
        last = v;
        const double d = v - mean;
        mean += d / static_cast<double>(n);
        m2 += d * (v - mean);
    }
    void remove(double v, double) {
        if (!observed(v)) return;
        if (--n == 0) {
            mean = m2 = 0.0;
            return;
        }
        const double d = v - mean;
        mean -= d / static_cast<double>(n);
        m2 -= d * (v - mean);
        if (m2 < 0.0) m2 = 0.0;
    }
    bool constant() const { return run >= n; }
};

void rolling_sum_mean(const char* name, ConstPanel x, Panel out, Index window, Index min_periods, bool mean) {
    check(name, x, out, window, min_periods);
    run_states<SumState>(x, x, out, window, [&](const SumState& s) {
        if (s.n < min_periods) return kNaN;
        return mean ? s.total() / static_cast<double>(s.n) : s.total();
    });
}

template <bool kMin>
void rolling_extreme(const char* name, ConstPanel x, Panel out, Index window, Index min_periods) {
    check(name, x, out, window, min_periods);
    for_column_blocks(x.cols, [&](Index c0, Index c1) {
        const std::size_t width = static_cast<std::size_t>(c1 - c0);
        // One monotonic deque of row indices per column, as a ring of `window` slots.
        std::vector<Index> ring(width * static_cast<std::size_t>(window));
        std::vector<Index> head(width, 0), size(width, 0), n(width, 0);
        for (Index i = 0; i < x.rows; ++i) {
            const double* add = x.row_ptr(i);
            const double* drop = i >= window ? x.row_ptr(i - window) : nullptr;
            double* o = out.row_ptr(i);
            for (Index j = c0; j < c1; ++j) {
                const std::size_t k = static_cast<std::size_t>(j - c0);
                Index* q = ring.data() + k * static_cast<std::size_t>(window);
                if (drop && observed(drop[j])) --n[k];
                if (size[k] && q[head[k]] <= i - window) {
                    head[k] = (head[k] + 1) % window;
                    --size[k];
                }
                const double v = add[j];
                if (observed(v)) {
                    ++n[k];
                    while (size[k]) {
                        const double back = x(q[(head[k] + size[k] - 1) % window], j);
                        if (kMin ? back < v : back > v) break;
                        --size[k];
                    }
                    q[(head[k] + size[k]) % window] = i;
                    ++size[k];
                }
                o[j] = n[k] >= min_periods ? x(q[head[k]], j) : kNaN;
            }
        }
    });
}

}  // namespace

void rolling_sum(ConstPanel x, Panel out, Index window, Index min_periods) {
    rolling_sum_mean("rolling_sum", x, out, window, min_periods, false);
}

void rolling_mean(ConstPanel x, Panel out, Index window, Index min_periods) {
    rolling_sum_mean("rolling_mean", x, out, window, min_periods, true);
}

void rolling_std(ConstPanel x, Panel out, Index window, Index min_periods, int ddof) {
    check("rolling_std", x, out, window, min_periods);
    if (ddof < 0) throw std::invalid_argument("rolling_std: ddof must be >= 0");
    run_states<VarState>(x, x, out, window, [&](const VarState& s) {
        if (s.n < min_periods || s.n <= ddof) return kNaN;
        if (s.constant()) return 0.0;
        return std::sqrt(s.m2 / static_cast<double>(s.n - ddof));
    });
}

void rolling_min(ConstPanel x, Panel out, Index window, Index min_periods) {
    rolling_extreme<true>("rolling_min", x, out, window, min_periods);
}

void rolling_max(ConstPanel x, Panel out, Index window, Index min_periods) {
    rolling_extreme<false>("rolling_max", x, out, window, min_periods);
}

void rolling_rank(ConstPanel x, Panel out, Index window, Index min_periods, RankMethod method, bool pct) {
    check("rolling_rank", x, out, window, min_periods);
    for_column_blocks(x.cols, [&](Index c0, Index c1) {
        const std::size_t width = static_cast<std::size_t>(c1 - c0);
        std::vector<double> less(width), equal(width), count(width);
        for (Index i = 0; i < x.rows; ++i) {
            const double* cur = x.row_ptr(i) + c0;
            std::fill(less.begin(), less.end(), 0.0);
            std::fill(equal.begin(), equal.end(), 0.0);
            std::fill(count.begin(), count.end(), 0.0);
            // Compare the window's rows with the last one, a contiguous slice at a time (vectorises).
            for (Index r = std::max<Index>(0, i - window + 1); r <= i; ++r) {
                const double* v = x.row_ptr(r) + c0;
                for (std::size_t k = 0; k < width; ++k) {
                    const bool ok = std::isfinite(v[k]);
                    less[k] += ok && v[k] < cur[k] ? 1.0 : 0.0;
                    equal[k] += ok && v[k] == cur[k] ? 1.0 : 0.0;
                    count[k] += ok ? 1.0 : 0.0;
                }
            }
            double* o = out.row_ptr(i) + c0;
            for (std::size_t k = 0; k < width; ++k) {
                if (!observed(cur[k]) || count[k] < static_cast<double>(min_periods)) {
                    o[k] = kNaN;
                    continue;
                }
                double rank;
                switch (method) {
                    case RankMethod::min: rank = less[k] + 1.0; break;
                    case RankMethod::max: rank = less[k] + equal[k]; break;
                    default: rank = less[k] + (equal[k] + 1.0) / 2.0; break;
                }
                o[k] = pct ? rank / count[k] : rank;
            }
        }
    });
}

namespace {

// Running co-moments of the pairs where both sides are observed.
struct CorrState {
    Index n = 0, run_x = 0, run_y = 0;
    double mx = 0.0, my = 0.0, cxy = 0.0, m2x = 0.0, m2y = 0.0, last_x = kNaN, last_y = kNaN;

    void add(double x, double y) {
        if (!observed(x) || !observed(y)) return;
        ++n;
        run_x = x == last_x ? run_x + 1 : 1;
        run_y = y == last_y ? run_y + 1 : 1;
        last_x = x;
        last_y = y;
        const double f = static_cast<double>(n);
        const double dx = x - mx;
        mx += dx / f;
        const double dy = y - my;
        my += dy / f;
        cxy += dx * (y - my);
        m2x += dx * (x - mx);
        m2y += dy * (y - my);
    }
    void remove(double x, double y) {
        if (!observed(x) || !observed(y)) return;
        if (--n == 0) {
            mx = my = cxy = m2x = m2y = 0.0;
            return;
        }
        const double f = static_cast<double>(n);
        const double dx = x - mx;
        mx -= dx / f;
        const double dy = y - my;
        my -= dy / f;
        cxy -= dx * (y - my);
        m2x -= dx * (x - mx);
        m2y -= dy * (y - my);
    }
    double value() const {
        // A constant side has no correlation; the run test catches it where rounding leaves m2 slightly > 0.
        if (n < 2 || run_x >= n || run_y >= n) return kNaN;
        const double den = std::sqrt(std::max(m2x, 0.0) * std::max(m2y, 0.0));
        if (!(den > 0.0)) return kNaN;
        return std::clamp(cxy / den, -1.0, 1.0);
    }
};

}  // namespace

void rolling_corr(ConstPanel x, ConstPanel y, Panel out, Index window, Index min_periods) {
    check("rolling_corr", x, out, window, min_periods);
    if (!same_shape(y, x.rows, x.cols)) throw std::invalid_argument("rolling_corr: x and y must have one shape");
    run_states<CorrState>(x, y, out, window,
                          [&](const CorrState& s) { return s.n >= min_periods ? s.value() : kNaN; });
}

void lag(ConstPanel x, Panel out, Index n, LagOp op) {
    if (!same_shape(out, x.rows, x.cols)) throw std::invalid_argument("lag: output shape must equal input shape");
    if (n < 0) throw std::invalid_argument("lag: n must be >= 0");
#pragma omp parallel for schedule(static)
    for (Index i = 0; i < x.rows; ++i) {
        double* o = out.row_ptr(i);
        if (i < n) {
            std::fill(o, o + x.cols, kNaN);
            continue;
        }
        const double* cur = x.row_ptr(i);
        const double* past = x.row_ptr(i - n);
        switch (op) {
            case LagOp::ref: std::copy(past, past + x.cols, o); break;
            case LagOp::delta:
                for (Index j = 0; j < x.cols; ++j) o[j] = cur[j] - past[j];
                break;
            case LagOp::pct_change:
                for (Index j = 0; j < x.cols; ++j) o[j] = cur[j] / past[j] - 1.0;
                break;
        }
    }
}

}  // namespace tessel
