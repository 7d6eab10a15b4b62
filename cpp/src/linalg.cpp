#include "tessel/linalg.hpp"

// Each date is one small problem solved by one thread: Eigen's own threading would only change the
// summation order with the thread count.
#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "columns.hpp"
#include "tessel/layout.hpp"

namespace tessel {
namespace {

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;

// The normal equations square the regressors' condition number: once the scaled eigenvalues are further apart
// than this (cond(X) > 1e4, fewer than 8 good digits left in the fit), a date is solved from its regressors
// themselves (stable_coefficients) instead. Well-conditioned dates never reach that path.
constexpr double kNormalEquationsLimit = 1e-8;

enum class Solved { ok, failed, ill_conditioned };

// Least-squares coefficients of the normal equations a.coef = b through a pseudo-inverse. Columns are scaled
// to unit diagonal first so the rank cut does not depend on the regressors' units.
Solved solve_pinv(Matrix& a, Vector& b, Vector& coef, Eigen::SelfAdjointEigenSolver<Matrix>& eig) {
    const Index p = a.rows();
    coef.setZero(p);
    if (p == 0) return Solved::ok;
    if (!a.allFinite() || !b.allFinite()) return Solved::failed;
    Vector scale = a.diagonal().cwiseSqrt();
    for (Index j = 0; j < p; ++j)
        if (!(scale[j] > 0.0)) scale[j] = 1.0;
    const Vector inv = scale.cwiseInverse();
    a = inv.asDiagonal() * a * inv.asDiagonal();
    b = inv.cwiseProduct(b);
    eig.compute(a, Eigen::ComputeEigenvectors);
    if (eig.info() != Eigen::Success) return Solved::failed;
    const Vector& lambda = eig.eigenvalues();  // ascending
    const double cut = lambda[p - 1] * kRankTolerance;
    if (!(lambda[p - 1] > 0.0)) return Solved::ok;  // every regressor is zero on the usable instruments
    if (!(lambda[0] >= lambda[p - 1] * kNormalEquationsLimit)) return Solved::ill_conditioned;
    const Matrix& v = eig.eigenvectors();
    Vector proj = v.transpose() * b;
    for (Index j = 0; j < p; ++j) proj[j] = lambda[j] > cut ? proj[j] / lambda[j] : 0.0;
    coef = inv.cwiseProduct(v * proj);
    return coef.allFinite() ? Solved::ok : Solved::failed;
}

// Minimum-norm least-squares coefficients of y on the columns of x (both centred as the model requires) from a
// complete orthogonal decomposition of x, columns scaled to unit norm first: the accuracy the condition number
// of x allows, not its square. Directions below numpy's lstsq cut (eps times the larger dimension, relative to
// the largest) count as collinear, so rank-deficient dates keep the pseudo-inverse's residuals.
bool stable_coefficients(const Matrix& x, const Vector& y, Vector& coef) {
    const Index k = x.cols();
    Vector scale(k);
    for (Index j = 0; j < k; ++j) {
        const double norm = x.col(j).norm();
        scale[j] = norm > 0.0 && std::isfinite(norm) ? 1.0 / norm : 1.0;
    }
    const Matrix scaled = x * scale.asDiagonal();
    Eigen::CompleteOrthogonalDecomposition<Matrix> cod(scaled.rows(), scaled.cols());
    cod.setThreshold(std::numeric_limits<double>::epsilon() * static_cast<double>(std::max(x.rows(), k)));
    cod.compute(scaled);
    coef = scale.cwiseProduct(cod.solve(y));
    return coef.allFinite();
}

// Per-thread buffers of one date's solve on k regressors.
struct FitWorkspace {
    Matrix a;
    Vector b, coef;
    Eigen::SelfAdjointEigenSolver<Matrix> eig;
    explicit FitWorkspace(Index k) : a(k, k), b(k), coef(k), eig(k) {}
};

// One date's fit, written once per layout below with the same arithmetic, so that every layout and every
// thread count gives the same bits. With v_0 = y, v_1..v_k the regressors and "usable" the instruments at
// which all of them are finite, in instrument order:
//   K_a    = mean of v_a over the first kShiftSample usable instruments among the first kShiftScan (the first
//            usable one if none is there); 0 without intercept
//   d_a(i) = v_a(i) - K_a;  S_a = sum of d_a;  c_ab = sum of d_a * d_b - S_a * S_b / n (all pairs a <= b but
//            (0, 0); without intercept no S term);  m_a = K_a + S_a / n (0 without intercept)
//   coef   = solve_pinv(c_jl, c_0j) for j, l = 1..k;  residual(i) = (v_0 - m_0) - coef_1 (v_1 - m_1) - ...
// Fitting the centred data equals fitting an intercept. The shift makes the sums of a single sweep as well
// conditioned as centring on the exact means: K_a is the mean of s of the values, so
// n (m_a - K_a)^2 <= (n / s) * sum of (v_a - m_a)^2, and the rounding error of c_aa stays within (1 + n / s)
// units of its size, whatever the regressors' means.
// Skipping an unusable instrument and adding +0 for it give the same sums (none of them can be -0).
constexpr Index kShiftSample = 64, kShiftScan = 256;

// Whether a usable instrument i joins the shift's sample, `taken` instruments having joined it already.
inline bool joins_shift(Index i, double taken) {
    return taken < static_cast<double>(kShiftSample) && (i < kShiftScan || taken == 0.0);
}

// Solves the normal equations from the cross-products c(a, b) (a <= b); coef is left in w.coef.
template <class Cross>
Solved solve_cross_products(Index k, Cross c, FitWorkspace& w) {
    for (Index j = 0; j < k; ++j) {
        w.b[j] = c(0, j + 1);
        for (Index l = j; l < k; ++l) w.a(j, l) = w.a(l, j) = c(j + 1, l + 1);
    }
    return solve_pinv(w.a, w.b, w.coef, w.eig);
}

// Per-thread buffers of the date-by-date fit over at most n_cols instruments and k regressors.
struct DateWorkspace {
    Index width;                  // k + 1 values per instrument
    std::vector<double> values;   // usable instruments' values, one run of `width` each
    std::vector<double> shift, sum, mean, d, cross;  // cross: width x width, upper triangle
    std::vector<Index> pos;
    FitWorkspace fit;
    DateWorkspace(Index n_cols, Index k)
        : width(k + 1), values(static_cast<std::size_t>(n_cols * (k + 1))), shift(k + 1), sum(k + 1), mean(k + 1),
          d(2 * (k + 1)), cross(static_cast<std::size_t>((k + 1) * (k + 1))), pos(static_cast<std::size_t>(n_cols)),
          fit(k) {}
};

// The fit of one date, instrument by instrument: get(a, i) reads v_a at instrument i, put(i, value) writes.
// W is the number of values per instrument (k + 1) when known at compile time, 0 otherwise.
template <int W, class Get, class Put>
void fit_date(Index n_cols, bool add_const, Get get, Put put, DateWorkspace& w) {
    const Index width = W > 0 ? W : w.width, k = width - 1;
    double* z = w.values.data();
    double* shift = w.shift.data();
    std::fill(w.shift.begin(), w.shift.end(), 0.0);
    double taken = 0.0;
    Index n = 0;
    for (Index i = 0; i < n_cols; ++i) {
        put(i, kNaN);
        double* zi = z + n * width;
        bool ok = true;
        for (Index a = 0; a < width; ++a) {
            zi[a] = get(a, i);
            ok = ok && std::isfinite(zi[a]);
        }
        if (!ok) continue;
        if (add_const && joins_shift(i, taken)) {
            taken += 1.0;
            for (Index a = 0; a < width; ++a) shift[a] += zi[a];
        }
        w.pos[n++] = i;
    }
    if (n == 0) return;
    if (add_const)
        for (Index a = 0; a < width; ++a) shift[a] /= taken;
    const double count = static_cast<double>(n);
    double* sum = w.sum.data();
    double* d = w.d.data();
    double* c = w.cross.data();
    std::fill(w.sum.begin(), w.sum.end(), 0.0);
    std::fill(w.cross.begin(), w.cross.end(), 0.0);
    // Two instruments per step, added one after the other into each sum (the order of one at a time): the
    // sums are loaded and stored once per step. A last odd instrument pairs with zeros, which add +0.
    double* e = d + width;
    for (Index r = 0; r < n; r += 2) {
        const double* zr = z + r * width;
        for (Index a = 0; a < width; ++a) d[a] = zr[a] - shift[a];
        if (r + 1 < n)
            for (Index a = 0; a < width; ++a) e[a] = zr[width + a] - shift[a];
        else
            std::fill(e, e + width, 0.0);
        if (add_const)
            for (Index a = 0; a < width; ++a) sum[a] = (sum[a] + d[a]) + e[a];
        for (Index a = 0; a < width; ++a) {
            const double da = d[a], ea = e[a];
            double* row = c + a * width;
            for (Index b = std::max<Index>(a, 1); b < width; ++b) row[b] = (row[b] + da * d[b]) + ea * e[b];
        }
    }
    double* mean = w.mean.data();
    for (Index a = 0; a < width; ++a) mean[a] = add_const ? shift[a] + sum[a] / count : 0.0;
    const auto cross = [c, sum, width, count, add_const](Index a, Index b) {
        return add_const ? c[a * width + b] - sum[a] * sum[b] / count : c[a * width + b];
    };
    const Solved solved = solve_cross_products(k, cross, w.fit);
    if (solved == Solved::failed) return;
    if (solved == Solved::ill_conditioned) {
        // The date's values are at hand: the regressors and the target, centred as the sums were.
        Matrix xc(n, k);
        Vector yc(n);
        for (Index r = 0; r < n; ++r) {
            const double* zr = z + r * width;
            yc[r] = zr[0] - mean[0];
            for (Index j = 1; j < width; ++j) xc(r, j - 1) = zr[j] - mean[j];
        }
        if (!stable_coefficients(xc, yc, w.fit.coef)) return;
    }
    const double* coef = w.fit.coef.data();
    for (Index r = 0; r < n; ++r) {
        const double* zr = z + r * width;
        double res = zr[0] - mean[0];
        for (Index j = 1; j < width; ++j) res -= coef[j - 1] * (zr[j] - mean[j]);
        put(w.pos[r], res);
    }
}

// Date-by-date driver: get(t, a, i), put(t, i, value).
template <int W, class Get, class Put>
void fit_by_date_of(Index rows, Index n_cols, Index k, bool add_const, Get get, Put put) {
    ThreadErrors errors;
#pragma omp parallel
    {
        std::optional<DateWorkspace> w;
        errors.run([&] { w.emplace(n_cols, k); });
#pragma omp for schedule(static)
        for (Index t = 0; t < rows; ++t)
            errors.run([&] {
                fit_date<W>(
                    n_cols, add_const, [&get, t](Index a, Index i) { return get(t, a, i); },
                    [&put, t](Index i, double v) { put(t, i, v); }, *w);
            });
    }
    errors.rethrow();
}

template <class Get, class Put>
void fit_by_date(Index rows, Index n_cols, Index k, bool add_const, Get get, Put put) {
    if (k < 0) throw std::invalid_argument("cross_section_residuals: negative number of regressors");
    switch (k) {  // few regressors: loops of known length, unrolled
        case 0: return fit_by_date_of<1>(rows, n_cols, k, add_const, get, put);
        case 1: return fit_by_date_of<2>(rows, n_cols, k, add_const, get, put);
        case 2: return fit_by_date_of<3>(rows, n_cols, k, add_const, get, put);
        case 3: return fit_by_date_of<4>(rows, n_cols, k, add_const, get, put);
        case 4: return fit_by_date_of<5>(rows, n_cols, k, add_const, get, put);
        default: return fit_by_date_of<0>(rows, n_cols, k, add_const, get, put);
    }
}

// Pairs (a, b), a <= b <= K, but (0, 0): the cross-products the fit needs.
template <int K>
struct CrossPairs {
    static constexpr int count = K + K * (K + 1) / 2;
    int a[count > 0 ? count : 1] = {}, b[count > 0 ? count : 1] = {};
    constexpr CrossPairs() {
        int p = 0;
        for (int u = 0; u <= K; ++u)
            for (int v = u > 0 ? u : 1; v <= K; ++v) a[p] = u, b[p] = v, ++p;
    }
};

// f(0), f(1), ..., f(N - 1) with compile-time arguments: straight-line code the vectoriser sees whole.
template <int N, class F>
inline void unrolled(F f) {
    [&]<int... i>(std::integer_sequence<int, i...>) { (f(std::integral_constant<int, i>{}), ...); }(
        std::make_integer_sequence<int, N>{});
}

constexpr Index kFitChunk = 1024;  // dates per chunk: the chunk's sums and cross-products stay in L2

// Two dates at a time (GCC/Clang vector extensions: SSE2 on x86-64, NEON on ARM) and one at a time for the
// last date of a chunk, both through the same per-date operations, so either gives the scalar kernel's bits.
struct TwoDates {
    using Value = double __attribute__((vector_size(16)));
    using Mask = std::int64_t __attribute__((vector_size(16)));
    static constexpr Index width = 2;
    static Value load(const double* p) {
        Value v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(double* p, Value v) { std::memcpy(p, &v, sizeof v); }
    static Value splat(double x) { return Value{x, x}; }
    static Mask finite(Value x) { return (x - x) == splat(0.0); }
    static Mask below(Value x, double bound) { return x < splat(bound); }
    static Mask zero(Value x) { return x == splat(0.0); }
    static Value select(Mask m, Value a, Value b) { return m ? a : b; }
};

struct OneDate {
    using Value = double;
    using Mask = bool;
    static constexpr Index width = 1;
    static Value load(const double* p) { return *p; }
    static void store(double* p, Value v) { *p = v; }
    static Value splat(double x) { return x; }
    static Mask finite(Value x) { return x - x == 0.0; }
    static Mask below(Value x, double bound) { return x < bound; }
    static Mask zero(Value x) { return x == 0.0; }
    static Value select(Mask m, Value a, Value b) { return m ? a : b; }
};

// body.template operator()<Lanes>(t) over [0, len): pairs of dates, then a last single one.
template <class Body>
inline void over_dates(Index len, Body body) {
    Index t = 0;
    for (; t + 2 <= len; t += 2) body.template operator()<TwoDates>(t);
    if (t < len) body.template operator()<OneDate>(t);
}

// The transposed layout (instruments x dates, pandas' own) with K regressors known at compile time: the same
// arithmetic, two dates at a time, in four steps per chunk of dates. chunk_shifts takes the shifts from the first
// instruments; chunk_sums gives the sums and cross-products in one sweep over all of them (each instrument's run
// of dates read contiguously); solve_chunk solves each date; stream_residuals, the instruments split between
// threads, writes the residuals out.

// A chunk's running figures, per date t of the chunk: count[t], shift[a * stride + t] (K_a), sum[a * stride + t]
// (S_a) and cross[p * stride + t] (the cross-products in CrossPairs order).
template <int K>
struct ChunkSums {
    static constexpr int A = K + 1, P = CrossPairs<K>::count;
    Index stride;  // chunk + 8: rows of sums a multiple of 4 KiB apart would compete for the same L1 sets
    std::vector<double> work;
    double *count, *shift, *sum, *cross;
    explicit ChunkSums(Index chunk)
        : stride(chunk + 8), work(static_cast<std::size_t>((1 + 2 * A + P) * (chunk + 8))), count(work.data()),
          shift(count + stride), sum(shift + A * stride), cross(sum + A * stride) {}
    void clear() { std::fill(work.begin(), work.end(), 0.0); }
};

// The shifts K_a of the chunk's dates: the first usable instruments, until every date has its sample. Leaves
// count at 0 for the sweep.
template <int K>
void chunk_shifts(const ConstPanel* v, Index t0, Index len, ChunkSums<K>& s) {
    constexpr int A = K + 1;
    const Index n = v[0].rows, stride = s.stride;
    double* count = s.count;
    double* shift = s.shift;
    const double* r[A];
    for (Index i = 0; i < n; ++i) {
        for (int a = 0; a < A; ++a) r[a] = v[a].row_ptr(i) + t0;
        const bool early = i < kShiftScan;
        over_dates(len, [&]<class L>(Index t) {
            auto ok = L::finite(L::load(r[0] + t));
            unrolled<K>([&](auto a) { ok = ok & L::finite(L::load(r[a + 1] + t)); });
            const auto taken = L::load(count + t);
            auto take = ok & L::below(taken, static_cast<double>(kShiftSample));
            if (!early) take = take & L::zero(taken);
            L::store(count + t, taken + L::select(take, L::splat(1.0), L::splat(0.0)));
            unrolled<A>([&](auto a) {
                double* k = shift + a * stride + t;
                L::store(k, L::load(k) + L::select(take, L::load(r[a] + t), L::splat(0.0)));
            });
        });
        if ((i + 1) % 16 == 0) {
            bool done = true;
            for (Index t = 0; t < len; ++t)
                done = done && (count[t] >= static_cast<double>(kShiftSample) || (i + 1 >= kShiftScan && count[t] > 0.0));
            if (done) break;
        }
    }
    for (int a = 0; a < A; ++a)
        for (Index t = 0; t < len; ++t) shift[a * stride + t] /= count[t];
    std::fill(count, count + stride, 0.0);
}

// One sweep: counts, sums and cross-products of the shifted values. An unusable instrument adds (K - K) = 0
// (selecting the value, not the difference, keeps the loop free of branches); a date whose shift is not finite
// has no solution either way. U instruments per step, added one after the other into each sum (the order of one
// at a time): the sums are loaded and stored once per step.
template <int K, bool kConst>
void chunk_sums(const ConstPanel* v, Index t0, Index len, ChunkSums<K>& s) {
    constexpr int A = K + 1;
    static constexpr CrossPairs<K> pairs;
    constexpr int P = CrossPairs<K>::count;
    const Index n = v[0].rows, stride = s.stride;
    double* count = s.count;
    const double* shift = s.shift;
    double* sum = s.sum;
    double* cross = s.cross;
    const auto sweep = [&]<int U>(Index i) {
        const double* q[U][A];
        for (int u = 0; u < U; ++u)
            for (int a = 0; a < A; ++a) q[u][a] = v[a].row_ptr(i + u) + t0;
        over_dates(len, [&]<class L>(Index t) {
            typename L::Value k[A], d[U][A];
            typename L::Mask ok[U];
            unrolled<A>([&](auto a) { k[a] = L::load(shift + a * stride + t); });
            unrolled<U>([&](auto u) {
                ok[u] = L::finite(L::load(q[u][0] + t));
                unrolled<K>([&](auto a) { ok[u] = ok[u] & L::finite(L::load(q[u][a + 1] + t)); });
                unrolled<A>([&](auto a) { d[u][a] = L::select(ok[u], L::load(q[u][a] + t), k[a]) - k[a]; });
            });
            if constexpr (kConst) {
                auto nt = L::load(count + t);
                unrolled<U>([&](auto u) { nt = nt + L::select(ok[u], L::splat(1.0), L::splat(0.0)); });
                L::store(count + t, nt);
                unrolled<A>([&](auto a) {
                    auto x = L::load(sum + a * stride + t);
                    unrolled<U>([&](auto u) { x = x + d[u][a]; });
                    L::store(sum + a * stride + t, x);
                });
            }
            unrolled<P>([&](auto p) {
                auto x = L::load(cross + p * stride + t);
                unrolled<U>([&](auto u) { x = x + d[u][pairs.a[p]] * d[u][pairs.b[p]]; });
                L::store(cross + p * stride + t, x);
            });
        });
    };
    Index i = 0;
    for (; i + 2 <= n; i += 2) sweep.template operator()<2>(i);
    if (i < n) sweep.template operator()<1>(i);
}

// An ill-conditioned date t: its usable instruments gathered, centred on the means m_a (at mean[a * dates]),
// and solved from the regressors themselves; the coefficients are left in fit.coef.
template <int K>
Solved solve_date_from_regressors(const ConstPanel* v, Index t, const double* mean, Index dates, FitWorkspace& fit) {
    constexpr int A = K + 1;
    const Index n = v[0].rows;
    const auto usable = [&](Index i) {
        bool ok = true;
        for (int a = 0; a < A; ++a) ok = ok && std::isfinite(v[a](i, t));
        return ok;
    };
    Index m = 0;
    for (Index i = 0; i < n; ++i) m += usable(i);
    Matrix xc(m, K);
    Vector yc(m);
    for (Index i = 0, row = 0; i < n; ++i) {
        if (!usable(i)) continue;
        yc[row] = v[0](i, t) - mean[0];
        for (int j = 0; j < K; ++j) xc(row, j) = v[j + 1](i, t) - mean[(j + 1) * dates];
        ++row;
    }
    return stable_coefficients(xc, yc, fit.coef) ? Solved::ok : Solved::failed;
}

// Each date of the chunk solved from its sums: the means m_a and coefficients written to `fitted` (per date:
// m_0..m_K, then coef_1..coef_K, each a row of `dates`; NaN coefficients where the date has no solution).
template <int K, bool kConst>
void solve_chunk(const ConstPanel* v, Index t0, Index len, Index dates, const ChunkSums<K>& s, double* fitted,
                 FitWorkspace& fit) {
    constexpr int A = K + 1;
    static constexpr CrossPairs<K> pairs;
    const Index stride = s.stride;
    double* mean = fitted + t0;  // m_a of date t0 + t at mean[a * dates + t]
    double* coef = mean + A * dates;
    for (Index t = 0; t < len; ++t) {
        const double* sum = s.sum + t;
        const double count = s.count[t];
        for (int a = 0; a < A; ++a)
            mean[a * dates + t] = kConst ? s.shift[a * stride + t] + sum[a * stride] / count : 0.0;
        if constexpr (K > 0) {
            const auto c_ab = [&](Index a, Index b) {
                int p = 0;
                while (pairs.a[p] != a || pairs.b[p] != b) ++p;
                const double x = s.cross[p * stride + t];
                return kConst ? x - sum[a * stride] * sum[b * stride] / count : x;
            };
            Solved solved = solve_cross_products(K, c_ab, fit);
            if (solved == Solved::ill_conditioned)
                solved = solve_date_from_regressors<K>(v, t0 + t, mean + t, dates, fit);
            for (int j = 0; j < K; ++j) coef[j * dates + t] = solved == Solved::ok ? fit.coef[j] : kNaN;
        }
    }
}

// Residuals of instrument i on every date, streamed out: (v_0 - m_0) - coef_1 (v_1 - m_1) - ...; NaN where the
// instrument is unusable or the date has no solution.
template <int K>
void stream_residuals(const ConstPanel* v, Index i, Index dates, const double* fitted, Panel out) {
    constexpr int A = K + 1;
    const double* mean = fitted;
    const double* coef = mean + A * dates;
    const double* r[A];
    for (int a = 0; a < A; ++a) r[a] = v[a].row_ptr(i);
    detail::stream_blocks(out.row_ptr(i), dates, [&](double* buffer, Index t0, Index len) {
        over_dates(len, [&]<class L>(Index u) {
            const Index t = t0 + u;
            auto ok = L::finite(L::load(r[0] + t));
            unrolled<K>([&](auto a) { ok = ok & L::finite(L::load(r[a + 1] + t)); });
            // NaN carries through to the unusable instruments
            auto res = L::select(ok, L::load(r[0] + t), L::splat(kNaN)) - L::load(mean + t);
            unrolled<K>([&](auto j) {
                res = res - L::load(coef + j * dates + t) * (L::load(r[j + 1] + t) - L::load(mean + (j + 1) * dates + t));
            });
            L::store(buffer + u, res);
        });
    });
}

template <int K, bool kConst>
void fit_columns(const ConstPanel* v, Panel out) {
    constexpr int A = K + 1;
    const Index n = v[0].rows, dates = v[0].cols;
    if (n == 0 || dates == 0) return;
    std::vector<double> fitted(static_cast<std::size_t>((A + K) * dates));  // solve_chunk's means and coefficients
    const Index chunk = detail::balanced_chunk(dates, kFitChunk);
    const Index chunks = (dates + chunk - 1) / chunk;

    ThreadErrors errors;
#pragma omp parallel
    {
        std::optional<ChunkSums<K>> sums;
        std::optional<FitWorkspace> fit;
        errors.run([&] {
            sums.emplace(chunk);
            fit.emplace(K);
        });
#pragma omp for schedule(static)
        for (Index c = 0; c < chunks; ++c) errors.run([&] {
            const Index t0 = c * chunk, len = std::min(chunk, dates - t0);
            sums->clear();
            if constexpr (kConst) chunk_shifts<K>(v, t0, len, *sums);
            chunk_sums<K, kConst>(v, t0, len, *sums);
            solve_chunk<K, kConst>(v, t0, len, dates, *sums, fitted.data(), *fit);
        });
#pragma omp for schedule(static)
        for (Index i = 0; i < n; ++i) {
            if (errors.failed()) continue;  // the fit is incomplete: it is rethrown below
            stream_residuals<K>(v, i, dates, fitted.data(), out);
        }
        detail::stream_fence();
    }
    errors.rethrow();
}

void check_regressors(ConstPanel y, std::span<const ConstPanel> xs, Panel out) {
    for (const ConstPanel& x : xs)
        if (!same_shape(x, y.rows, y.cols))
            throw std::invalid_argument("cross_section_residuals: every regressor must have the target's shape");
    if (!same_shape(out, y.rows, y.cols))
        throw std::invalid_argument("cross_section_residuals: output must have the target's shape");
}

}  // namespace

void cross_section_residuals(ConstPanel y, std::span<const ConstPanel> xs, bool add_const, Panel out) {
    check_regressors(y, xs, out);
    fit_by_date(
        y.rows, y.cols, static_cast<Index>(xs.size()), add_const,
        [y, xs](Index t, Index a, Index i) { return a == 0 ? y(t, i) : xs[a - 1](t, i); },
        [out](Index t, Index i, double v) { out(t, i) = v; });
}

void cross_section_residuals_columns(ConstPanel yt, std::span<const ConstPanel> xts, bool add_const, Panel out) {
    check_regressors(yt, xts, out);
    const Index k = static_cast<Index>(xts.size());
    std::vector<ConstPanel> v{yt};
    v.insert(v.end(), xts.begin(), xts.end());
    switch (k) {
        case 0: return add_const ? fit_columns<0, true>(v.data(), out) : fit_columns<0, false>(v.data(), out);
        case 1: return add_const ? fit_columns<1, true>(v.data(), out) : fit_columns<1, false>(v.data(), out);
        case 2: return add_const ? fit_columns<2, true>(v.data(), out) : fit_columns<2, false>(v.data(), out);
        case 3: return add_const ? fit_columns<3, true>(v.data(), out) : fit_columns<3, false>(v.data(), out);
        case 4: return add_const ? fit_columns<4, true>(v.data(), out) : fit_columns<4, false>(v.data(), out);
        case 5: return add_const ? fit_columns<5, true>(v.data(), out) : fit_columns<5, false>(v.data(), out);
        case 6: return add_const ? fit_columns<6, true>(v.data(), out) : fit_columns<6, false>(v.data(), out);
        default:  // many regressors: the cross-products dominate, gathering each date's cells costs little
            fit_by_date(
                yt.cols, yt.rows, k, add_const, [&v](Index t, Index a, Index i) { return v[a](i, t); },
                [out](Index t, Index i, double value) { out(i, t) = value; });
    }
}

void cross_section_residuals(ConstPanel y, const double* cube, Index k, bool add_const, Panel out) {
    if (k < 0) throw std::invalid_argument("cross_section_residuals: negative number of regressors");
    if (k > 0 && cube == nullptr && y.size() > 0)
        throw std::invalid_argument("cross_section_residuals: missing regressor cube");
    if (!same_shape(out, y.rows, y.cols))
        throw std::invalid_argument("cross_section_residuals: output must have the target's shape");
    const Index n = y.cols;
    fit_by_date(
        y.rows, n, k, add_const,
        [y, cube, n, k](Index t, Index a, Index i) { return a == 0 ? y(t, i) : cube[(t * n + i) * k + a - 1]; },
        [out](Index t, Index i, double v) { out(t, i) = v; });
}

void cross_section_residuals_grouped(ConstPanel y, std::span<const ConstPanel> xs,
                                     PanelView<const std::int32_t> codes, Panel out) {
    cross_section_residuals_grouped(y, LongRegressors{}, xs, codes, out);
}

namespace {

// Each column's rows must be inside the table and their date codes strictly increasing: the per-thread cursors
// below find a date's row by walking forward.
void check_long(const LongRegressors& lx, Index rows, Index cols) {
    if (lx.values.empty()) return;
    if (lx.n_rows < 0 || !lx.date || !lx.start || !lx.stop || !lx.row_date)
        throw std::invalid_argument("cross_section_residuals_grouped: incomplete long regressors");
    const std::size_t k = lx.values.size();
    if (!lx.codes.empty() && (lx.codes.size() != k || lx.decimals.size() != k))
        throw std::invalid_argument("cross_section_residuals_grouped: one code column and decimals per regressor");
    for (std::size_t j = 0; j < k; ++j) {
        if (lx.values[j]) continue;
        if (lx.codes.empty() || (!lx.codes[j] && lx.n_rows > 0))
            throw std::invalid_argument("cross_section_residuals_grouped: missing regressor column");
        if (lx.decimals[j] < 0 || lx.decimals[j] > kMaxDecimals)
            throw std::invalid_argument("cross_section_residuals_grouped: decimals must be 0..9");
    }
    for (Index i = 0; i < cols; ++i) {
        if (lx.start[i] < 0 || lx.start[i] > lx.stop[i] || lx.stop[i] > lx.n_rows)
            throw std::invalid_argument("cross_section_residuals_grouped: a column's rows lie outside the table");
        for (std::int64_t r = lx.start[i] + 1; r < lx.stop[i]; ++r)
            if (lx.date[r] <= lx.date[r - 1])
                throw std::invalid_argument("cross_section_residuals_grouped: a column's dates must be increasing");
    }
    (void)rows;
}

// First row of column i at or after date code d (its rows' codes are increasing). A column with a row on every
// date from its first has the row d - date[start] places on: tried first, it spares the search.
inline std::int64_t first_at(const LongRegressors& lx, Index i, std::int32_t d) {
    const std::int64_t lo = lx.start[i], hi = lx.stop[i];
    if (lo == hi || lx.date[lo] >= d) return lo;
    const std::int64_t guess = lo + (static_cast<std::int64_t>(d) - lx.date[lo]);
    if (guess < hi && lx.date[guess] == d) return guess;
    return std::lower_bound(lx.date + lo, lx.date + hi, d) - lx.date;
}

// Per-thread buffers of the grouped fit of one date.
struct GroupedWorkspace {
    std::vector<double> z;            // usable instruments' values (y, then the regressors), `width` each
    std::vector<double> sums, cross;  // per group `width` sums (then means); width x width upper triangle
    std::vector<double> zeros;        // `width` zeros: the partner of a last odd instrument
    std::vector<Index> count, pos, group;
    FitWorkspace fit;
    GroupedWorkspace(Index n_cols, Index k, Index groups)
        : z(checked_bytes({static_cast<std::size_t>(n_cols), static_cast<std::size_t>(k + 1)}, 1)),
          sums(checked_bytes({static_cast<std::size_t>(groups), static_cast<std::size_t>(k + 1)}, 1)),
          cross(static_cast<std::size_t>((k + 1) * (k + 1))), zeros(static_cast<std::size_t>(k + 1), 0.0),
          count(static_cast<std::size_t>(groups)),
          pos(static_cast<std::size_t>(n_cols)), group(static_cast<std::size_t>(n_cols)), fit(k) {}
};

// One date of the grouped fit: x_j(i) = row[j][i] (j < k), codes cr, residuals into o (NaN where unusable).
// Each usable instrument's values are gathered into one run of `width` values (W, when known at compile time)
// while its group's sums grow; the runs are then centred on their groups' means, in place, in the same sweep
// that adds up the cross-products of the centred values, two instruments per step (the order of one at a time);
// the residuals follow from the centred values. No matrix is filled value by value or multiplied whole.
template <int W>
void grouped_date(Index n_cols, Index width, const double* yr, const double* const* row, const std::int32_t* cr,
                  double* o, GroupedWorkspace& w) {
    const Index m = W > 0 ? W : width, k = m - 1;
    double* z = w.z.data();
    double* sums = w.sums.data();
    std::fill(o, o + n_cols, kNaN);
    std::fill(w.sums.begin(), w.sums.end(), 0.0);
    std::fill(w.count.begin(), w.count.end(), 0);
    Index n = 0;
    for (Index i = 0; i < n_cols; ++i) {
        double* zi = z + n * m;
        zi[0] = yr[i];
        for (Index j = 0; j < k; ++j) zi[j + 1] = row[j][i];
        bool ok = true;
        for (Index a = 0; a < m; ++a) ok = ok && std::isfinite(zi[a]);
        if (!ok) continue;
        const Index g = cr[i] < 0 ? 0 : static_cast<Index>(cr[i]) + 1;
        double* sg = sums + g * m;
        for (Index a = 0; a < m; ++a) sg[a] += zi[a];
        ++w.count[static_cast<std::size_t>(g)];
        w.pos[static_cast<std::size_t>(n)] = i;
        w.group[static_cast<std::size_t>(n)] = g;
        ++n;
    }
    if (n == 0) return;
    for (std::size_t g = 0; g < w.count.size(); ++g)
        if (w.count[g] > 0)
            for (Index a = 0; a < m; ++a) sums[static_cast<Index>(g) * m + a] /= static_cast<double>(w.count[g]);
    double* c = w.cross.data();
    std::fill(w.cross.begin(), w.cross.end(), 0.0);
    for (Index r = 0; r < n; r += 2) {
        double* d = z + r * m;
        const double* md = sums + w.group[static_cast<std::size_t>(r)] * m;
        for (Index a = 0; a < m; ++a) d[a] -= md[a];
        double* e = w.zeros.data();  // a last odd instrument pairs with zeros, which add +0
        if (r + 1 < n) {
            e = d + m;
            const double* me = sums + w.group[static_cast<std::size_t>(r + 1)] * m;
            for (Index a = 0; a < m; ++a) e[a] -= me[a];
        }
        for (Index a = 0; a < m; ++a) {
            const double da = d[a], ea = e[a];
            double* cr_a = c + a * m;
            for (Index b = std::max<Index>(a, 1); b < m; ++b) cr_a[b] = (cr_a[b] + da * d[b]) + ea * e[b];
        }
    }
    FitWorkspace& fit = w.fit;
    const Solved solved = solve_cross_products(k, [c, m](Index a, Index b) { return c[a * m + b]; }, fit);
    if (solved == Solved::failed) return;
    if (solved == Solved::ill_conditioned) {  // from the centred values themselves
        Matrix xc(n, k);
        Vector yc(n);
        for (Index r = 0; r < n; ++r) {
            yc[r] = z[r * m];
            for (Index j = 1; j < m; ++j) xc(r, j - 1) = z[r * m + j];
        }
        if (!stable_coefficients(xc, yc, fit.coef)) return;
    }
    const double* coef = fit.coef.data();
    for (Index r = 0; r < n; ++r) {
        const double* zr = z + r * m;
        double res = zr[0];
        for (Index j = 1; j < m; ++j) res -= coef[j - 1] * zr[j];
        o[w.pos[static_cast<std::size_t>(r)]] = res;
    }
}

template <int W>
void grouped_blocks(ConstPanel y, const LongRegressors& long_xs, std::span<const ConstPanel> xs,
                    PanelView<const std::int32_t> codes, Index groups, Panel out) {
    const Index k_long = static_cast<Index>(long_xs.values.size());
    const Index k = k_long + static_cast<Index>(xs.size());
    const Index n_cols = y.cols;
    // Dates go in blocks; a block's long regressors are first laid out as rows in a per-thread tile, reading
    // each column's rows of the block as one forward run.
    constexpr Index kBlock = 32, kValuesAhead = 4, kDatesAhead = 8;
    const Index blocks = (y.rows + kBlock - 1) / kBlock;
    std::vector<std::int32_t> first_date(static_cast<std::size_t>(n_cols), 0);  // of each column's first row
    if (k_long > 0)
        for (Index i = 0; i < n_cols; ++i)
            if (long_xs.start[i] < long_xs.stop[i])
                first_date[static_cast<std::size_t>(i)] = long_xs.date[long_xs.start[i]];
    std::vector<double> scales(static_cast<std::size_t>(k_long), 1.0);  // of the columns of decimal codes
    for (Index j = 0; j < k_long; ++j)
        if (!long_xs.values[j]) scales[j] = decimal_scale(long_xs.decimals[j]);
    ThreadErrors errors;
#pragma omp parallel
    {
        std::optional<GroupedWorkspace> space;
        // tile(j * kBlock + b, i): long regressor j on block date b; panel memory, as freed panels are
        std::optional<PanelBuffer> tile;
        std::vector<const double*> row(static_cast<std::size_t>(k));
        errors.run([&] {
            space.emplace(n_cols, k, groups);
            if (k_long > 0) tile.emplace(k_long * kBlock, n_cols);
        });

#pragma omp for schedule(dynamic, 1)
        for (Index block = 0; block < blocks; ++block) {
            if (!space || (k_long > 0 && !tile)) continue;
            const Index t0 = block * kBlock, t1 = std::min(y.rows, t0 + kBlock);
            if (k_long > 0) errors.run([&] {
                double* g = tile->panel().data;
                const std::int32_t d0 = long_xs.row_date[t0];
                for (Index i = 0; i < n_cols; ++i) {
                    // Each column's rows of the block lie far from the last column's, a few cache lines of
                    // each table column: asked for some columns ahead (their date codes first, then the values
                    // they locate), they are on their way when needed. The loads, not the arithmetic, bound
                    // this loop.
                    if (d0 >= 0 && i + kDatesAhead < n_cols) {
                        const Index c = i + kDatesAhead;
                        const std::int64_t guess = long_xs.start[c] + (d0 - first_date[c]);
                        if (guess >= long_xs.start[c] && guess < long_xs.stop[c]) {
                            __builtin_prefetch(long_xs.date + guess);
                            __builtin_prefetch(long_xs.date + std::min(guess + kBlock, long_xs.stop[c] - 1));
                        }
                    }
                    if (d0 >= 0 && i + kValuesAhead < n_cols) {
                        const Index c = i + kValuesAhead;
                        const std::int64_t from = first_at(long_xs, c, d0);
                        const std::int64_t to = std::min<std::int64_t>(long_xs.stop[c], from + (t1 - t0));
                        for (Index j = 0; j < k_long; ++j) {
                            if (long_xs.values[j])
                                for (std::int64_t p = from; p < to; p += 8) __builtin_prefetch(long_xs.values[j] + p);
                            else
                                for (std::int64_t p = from; p < to; p += 16) __builtin_prefetch(long_xs.codes[j] + p);
                        }
                    }
                    std::int64_t r = -1;
                    std::int32_t last = -1;
                    const std::int64_t stop = long_xs.stop[i];
                    for (Index t = t0; t < t1; ++t) {
                        const std::int32_t d = long_xs.row_date[t];
                        bool hit = false;
                        if (d >= 0) {
                            if (r < 0 || d <= last) r = first_at(long_xs, i, d);  // else walk forward
                            while (r < stop && long_xs.date[r] < d) ++r;
                            hit = r < stop && long_xs.date[r] == d;
                            last = d;
                        }
                        const Index b = t - t0;
                        for (Index j = 0; j < k_long; ++j) {
                            double& cell = g[(j * kBlock + b) * n_cols + i];
                            if (!hit)
                                cell = kNaN;
                            else if (long_xs.values[j])
                                cell = long_xs.values[j][r];
                            else
                                cell = decode_decimal(long_xs.codes[j][r], scales[j]);
                        }
                    }
                }
            });
            for (Index t = t0; t < t1; ++t) errors.run([&] {
                for (Index j = 0; j < k_long; ++j) row[j] = tile->view().row_ptr(j * kBlock + (t - t0));
                for (Index j = k_long; j < k; ++j) row[j] = xs[j - k_long].row_ptr(t);
                grouped_date<W>(n_cols, k + 1, y.row_ptr(t), row.data(), codes.row_ptr(t), out.row_ptr(t), *space);
            });
        }
    }
    errors.rethrow();
}

}  // namespace

void cross_section_residuals_grouped(ConstPanel y, const LongRegressors& long_xs, std::span<const ConstPanel> xs,
                                     PanelView<const std::int32_t> codes, Panel out) {
    const Index k = static_cast<Index>(long_xs.values.size()) + static_cast<Index>(xs.size());
    for (const ConstPanel& x : xs)
        if (!same_shape(x, y.rows, y.cols))
            throw std::invalid_argument("cross_section_residuals_grouped: every regressor must have the target's shape");
    if (!same_shape(codes, y.rows, y.cols))
        throw std::invalid_argument("cross_section_residuals_grouped: codes must have the target's shape");
    if (!same_shape(out, y.rows, y.cols))
        throw std::invalid_argument("cross_section_residuals_grouped: output must have the target's shape");
    check_long(long_xs, y.rows, y.cols);
    // Group 0 holds the unclassified, group c + 1 code c.
    std::int32_t max_code = -1;
    for (Index t = 0; t < codes.rows; ++t)
        for (Index i = 0; i < codes.cols; ++i) max_code = std::max(max_code, codes(t, i));
    const Index groups = static_cast<Index>(max_code) + 2;
    switch (k) {  // the usual numbers of regressors: loops of known length
        case 0: return grouped_blocks<1>(y, long_xs, xs, codes, groups, out);
        case 1: return grouped_blocks<2>(y, long_xs, xs, codes, groups, out);
        case 2: return grouped_blocks<3>(y, long_xs, xs, codes, groups, out);
        case 3: return grouped_blocks<4>(y, long_xs, xs, codes, groups, out);
        case 10: return grouped_blocks<11>(y, long_xs, xs, codes, groups, out);
        case 11: return grouped_blocks<12>(y, long_xs, xs, codes, groups, out);
        default: return grouped_blocks<0>(y, long_xs, xs, codes, groups, out);
    }
}

void symmetric_orth_sum(std::span<const ConstPanel> z, Panel out) {
    const Index k = static_cast<Index>(z.size());
    if (k == 0) throw std::invalid_argument("symmetric_orth_sum: at least one panel is required");
    const Index rows = z[0].rows, cols = z[0].cols;
    for (const ConstPanel& p : z)
        if (!same_shape(p, rows, cols))
            throw std::invalid_argument("symmetric_orth_sum: every panel must have the same shape");
    if (!same_shape(out, rows, cols)) throw std::invalid_argument("symmetric_orth_sum: output shape mismatch");

    ThreadErrors errors;
#pragma omp parallel
    {
        Matrix zs, m;
        Vector w;
        std::vector<Index> pos;
        Eigen::SelfAdjointEigenSolver<Matrix> eig;
        errors.run([&] {
            zs.resize(cols, k);
            m.resize(k, k);
            w.resize(k);
            pos.resize(static_cast<std::size_t>(cols));
            eig = Eigen::SelfAdjointEigenSolver<Matrix>(k);
        });

#pragma omp for schedule(dynamic, 8)
        for (Index t = 0; t < rows; ++t) errors.run([&] {
            double* o = out.row_ptr(t);
            std::fill(o, o + cols, kNaN);
            Index n = 0;
            for (Index i = 0; i < cols; ++i) {
                bool ok = true;
                for (Index j = 0; ok && j < k; ++j) ok = !std::isnan(z[j](t, i));
                if (!ok) continue;
                pos[n] = i;
                for (Index j = 0; j < k; ++j) zs(n, j) = z[j](t, i);
                ++n;
            }
            if (n < 2) return;
            auto zn = zs.topRows(n);
            const Eigen::RowVectorXd mean = zn.colwise().mean();
            m.noalias() = (zn.rowwise() - mean).transpose() * (zn.rowwise() - mean);
            if (!m.allFinite()) return;
            eig.compute(m, Eigen::ComputeEigenvectors);
            if (eig.info() != Eigen::Success) return;
            const Vector& lambda = eig.eigenvalues();  // ascending
            if (!(lambda[0] > lambda[k - 1] * kRankTolerance) || !(lambda[k - 1] > 0.0)) return;
            // Row sums of Z * S equal Z * (S * 1), S being symmetric.
            const Matrix& u = eig.eigenvectors();
            w.noalias() = u * (lambda.cwiseSqrt().cwiseInverse().asDiagonal() * (u.transpose() * Vector::Ones(k)));
            for (Index r = 0; r < n; ++r) o[pos[r]] = zn.row(r).dot(w);
        });
    }
    errors.rethrow();
}

}  // namespace tessel
