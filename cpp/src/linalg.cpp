#include "tessel/linalg.hpp"

// Each date is one small problem solved by one thread: Eigen's own threading would only change the
// summation order with the thread count.
#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace tessel {
namespace {

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;

// Least-squares coefficients of the normal equations a.coef = b through a pseudo-inverse. Columns are scaled
// to unit diagonal first so the rank cut does not depend on the regressors' units.
bool solve_pinv(Matrix& a, Vector& b, Vector& coef, Eigen::SelfAdjointEigenSolver<Matrix>& eig) {
    const Index p = a.rows();
    coef.setZero(p);
    if (p == 0) return true;
    if (!a.allFinite() || !b.allFinite()) return false;
    Vector scale = a.diagonal().cwiseSqrt();
    for (Index j = 0; j < p; ++j)
        if (!(scale[j] > 0.0)) scale[j] = 1.0;
    const Vector inv = scale.cwiseInverse();
    a = inv.asDiagonal() * a * inv.asDiagonal();
    b = inv.cwiseProduct(b);
    eig.compute(a, Eigen::ComputeEigenvectors);
    if (eig.info() != Eigen::Success) return false;
    const Vector& lambda = eig.eigenvalues();  // ascending
    const double cut = lambda[p - 1] * kRankTolerance;
    if (!(lambda[p - 1] > 0.0)) return true;  // every regressor is zero on the usable instruments
    const Matrix& v = eig.eigenvectors();
    Vector proj = v.transpose() * b;
    for (Index j = 0; j < p; ++j) proj[j] = lambda[j] > cut ? proj[j] / lambda[j] : 0.0;
    coef = inv.cwiseProduct(v * proj);
    return coef.allFinite();
}

// Per-thread buffers of one date's fit on k regressors of at most n_cols instruments.
struct FitWorkspace {
    Matrix a;
    Vector b, coef, resid;
    Eigen::SelfAdjointEigenSolver<Matrix> eig;
    FitWorkspace(Index n_cols, Index k) : a(k, k), b(k), coef(k), resid(n_cols), eig(k) {}
};

// Residuals of yn on the columns of xn (both already centred as the model requires) through the normal
// equations, written by put(instrument, value) at the instruments pos; false, writing nothing, when they
// cannot be solved.
template <class Put>
bool write_residuals(Eigen::Ref<const Matrix> xn, Eigen::Ref<const Vector> yn, const Index* pos, Put put,
                     FitWorkspace& w) {
    const Index n = yn.size();
    if (xn.cols() > 0) {
        w.a.noalias() = xn.transpose() * xn;
        w.b.noalias() = xn.transpose() * yn;
        if (!solve_pinv(w.a, w.b, w.coef, w.eig)) return false;
        w.resid.head(n).noalias() = yn - xn * w.coef;
    } else {
        w.resid.head(n) = yn;
    }
    for (Index r = 0; r < n; ++r) put(pos[r], w.resid[r]);
    return true;
}

// Shared driver over `rows` dates and `n_cols` instruments: `get_y(t, i)` reads the target, `get(t, i, j)`
// regressor j, and `put(t, i, value)` writes the output, whatever the layout behind them.
template <class GetY, class Get, class Put>
void residuals_impl(Index rows, Index n_cols, Index k, bool add_const, GetY get_y, Get get, Put put) {
    if (k < 0) throw std::invalid_argument("cross_section_residuals: negative number of regressors");

#pragma omp parallel
    {
        // Per-thread workspace, reused for every date of the thread.
        Matrix xs(n_cols, k);
        Vector ys(n_cols);
        FitWorkspace fit(n_cols, k);
        std::vector<Index> pos(static_cast<std::size_t>(n_cols));

        // Contiguous runs of dates per thread: on the transposed layout, neighbouring dates share cache lines.
#pragma omp for schedule(static)
        for (Index t = 0; t < rows; ++t) {
            Index n = 0;
            for (Index i = 0; i < n_cols; ++i) {
                put(t, i, kNaN);
                const double yv = get_y(t, i);
                bool ok = std::isfinite(yv);
                for (Index j = 0; ok && j < k; ++j) ok = std::isfinite(get(t, i, j));
                if (!ok) continue;
                pos[n] = i;
                ys[n] = yv;
                for (Index j = 0; j < k; ++j) xs(n, j) = get(t, i, j);
                ++n;
            }
            if (n == 0) continue;

            auto xn = xs.topRows(n);
            auto yn = ys.head(n);
            if (add_const) {
                // Fitting an intercept equals fitting the centred data without one, and centring keeps the
                // normal equations well conditioned when a regressor has a large mean.
                yn.array() -= yn.mean();
                for (Index j = 0; j < k; ++j) xn.col(j).array() -= xn.col(j).mean();
            }
            write_residuals(xn, yn, pos.data(), [&put, t](Index i, double v) { put(t, i, v); }, fit);
        }
    }
}

}  // namespace

void cross_section_residuals(ConstPanel y, std::span<const ConstPanel> xs, bool add_const, Panel out) {
    for (const ConstPanel& x : xs)
        if (!same_shape(x, y.rows, y.cols))
            throw std::invalid_argument("cross_section_residuals: every regressor must have the target's shape");
    if (!same_shape(out, y.rows, y.cols))
        throw std::invalid_argument("cross_section_residuals: output must have the target's shape");
    residuals_impl(
        y.rows, y.cols, static_cast<Index>(xs.size()), add_const, [y](Index t, Index i) { return y(t, i); },
        [xs](Index t, Index i, Index j) { return xs[j](t, i); }, [out](Index t, Index i, double v) { out(t, i) = v; });
}

void cross_section_residuals_columns(ConstPanel yt, std::span<const ConstPanel> xts, bool add_const, Panel out) {
    for (const ConstPanel& x : xts)
        if (!same_shape(x, yt.rows, yt.cols))
            throw std::invalid_argument("cross_section_residuals: every regressor must have the target's shape");
    if (!same_shape(out, yt.rows, yt.cols))
        throw std::invalid_argument("cross_section_residuals: output must have the target's shape");
    residuals_impl(
        yt.cols, yt.rows, static_cast<Index>(xts.size()), add_const, [yt](Index t, Index i) { return yt(i, t); },
        [xts](Index t, Index i, Index j) { return xts[j](i, t); }, [out](Index t, Index i, double v) { out(i, t) = v; });
}

void cross_section_residuals(ConstPanel y, const double* cube, Index k, bool add_const, Panel out) {
    if (k > 0 && cube == nullptr && y.size() > 0)
        throw std::invalid_argument("cross_section_residuals: missing regressor cube");
    if (!same_shape(out, y.rows, y.cols))
        throw std::invalid_argument("cross_section_residuals: output must have the target's shape");
    const Index n = y.cols;
    residuals_impl(
        y.rows, n, k, add_const, [y](Index t, Index i) { return y(t, i); },
        [cube, n, k](Index t, Index i, Index j) { return cube[(t * n + i) * k + j]; },
        [out](Index t, Index i, double v) { out(t, i) = v; });
}

void cross_section_residuals_grouped(ConstPanel y, std::span<const ConstPanel> xs,
                                     PanelView<const std::int32_t> codes, Panel out) {
    const Index k = static_cast<Index>(xs.size());
    for (const ConstPanel& x : xs)
        if (!same_shape(x, y.rows, y.cols))
            throw std::invalid_argument("cross_section_residuals_grouped: every regressor must have the target's shape");
    if (!same_shape(codes, y.rows, y.cols))
        throw std::invalid_argument("cross_section_residuals_grouped: codes must have the target's shape");
    if (!same_shape(out, y.rows, y.cols))
        throw std::invalid_argument("cross_section_residuals_grouped: output must have the target's shape");
    // Group 0 holds the unclassified, group c + 1 code c.
    std::int32_t max_code = -1;
    for (Index t = 0; t < codes.rows; ++t)
        for (Index i = 0; i < codes.cols; ++i) max_code = std::max(max_code, codes(t, i));
    const Index groups = static_cast<Index>(max_code) + 2;
    const Index n_cols = y.cols;

#pragma omp parallel
    {
        Matrix xs_t(n_cols, k);
        Vector ys(n_cols);
        FitWorkspace fit(n_cols, k);
        Matrix sums(groups, k + 1);
        std::vector<Index> count(static_cast<std::size_t>(groups));
        std::vector<Index> pos(static_cast<std::size_t>(n_cols)), group(static_cast<std::size_t>(n_cols));

#pragma omp for schedule(dynamic, 8)
        for (Index t = 0; t < y.rows; ++t) {
            const double* yr = y.row_ptr(t);
            const std::int32_t* cr = codes.row_ptr(t);
            double* o = out.row_ptr(t);
            std::fill(o, o + n_cols, kNaN);
            sums.setZero();
            std::fill(count.begin(), count.end(), 0);
            Index n = 0;
            for (Index i = 0; i < n_cols; ++i) {
                bool ok = std::isfinite(yr[i]);
                for (Index j = 0; ok && j < k; ++j) ok = std::isfinite(xs[j](t, i));
                if (!ok) continue;
                const Index g = cr[i] < 0 ? 0 : static_cast<Index>(cr[i]) + 1;
                pos[n] = i;
                group[n] = g;
                ys[n] = yr[i];
                sums(g, k) += yr[i];
                for (Index j = 0; j < k; ++j) {
                    xs_t(n, j) = xs[j](t, i);
                    sums(g, j) += xs_t(n, j);
                }
                ++count[g];
                ++n;
            }
            if (n == 0) continue;
            for (Index g = 0; g < groups; ++g)
                if (count[g] > 0) sums.row(g) /= static_cast<double>(count[g]);
            for (Index r = 0; r < n; ++r) {
                const Index g = group[r];
                ys[r] -= sums(g, k);
                for (Index j = 0; j < k; ++j) xs_t(r, j) -= sums(g, j);
            }
            auto xn = xs_t.topRows(n);
            auto yn = ys.head(n);
            write_residuals(xn, yn, pos.data(), [o](Index i, double v) { o[i] = v; }, fit);
        }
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

#pragma omp parallel
    {
        Matrix zs(cols, k), m(k, k);
        Vector w(k);
        std::vector<Index> pos(static_cast<std::size_t>(cols));
        Eigen::SelfAdjointEigenSolver<Matrix> eig(k);

#pragma omp for schedule(dynamic, 8)
        for (Index t = 0; t < rows; ++t) {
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
            if (n < 2) continue;
            auto zn = zs.topRows(n);
            const Eigen::RowVectorXd mean = zn.colwise().mean();
            m.noalias() = (zn.rowwise() - mean).transpose() * (zn.rowwise() - mean);
            if (!m.allFinite()) continue;
            eig.compute(m, Eigen::ComputeEigenvectors);
            if (eig.info() != Eigen::Success) continue;
            const Vector& lambda = eig.eigenvalues();  // ascending
            if (!(lambda[0] > lambda[k - 1] * kRankTolerance) || !(lambda[k - 1] > 0.0)) continue;
            // Row sums of Z * S equal Z * (S * 1), S being symmetric.
            const Matrix& u = eig.eigenvectors();
            w.noalias() = u * (lambda.cwiseSqrt().cwiseInverse().asDiagonal() * (u.transpose() * Vector::Ones(k)));
            for (Index r = 0; r < n; ++r) o[pos[r]] = zn.row(r).dot(w);
        }
    }
}

}  // namespace tessel
