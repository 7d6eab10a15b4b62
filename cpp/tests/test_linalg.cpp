#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tessel/linalg.hpp"

using tessel::ConstPanel;
using tessel::Index;
using tessel::kNaN;
using tessel::Panel;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

std::vector<double> residuals(const std::vector<double>& y, const std::vector<std::vector<double>>& xs, Index rows,
                              bool add_const) {
    const Index cols = static_cast<Index>(y.size()) / rows;
    std::vector<ConstPanel> panels;
    for (const auto& x : xs) panels.emplace_back(x.data(), rows, cols);
    std::vector<double> out(y.size());
    tessel::cross_section_residuals(ConstPanel(y.data(), rows, cols), panels, add_const, Panel(out.data(), rows, cols));
    return out;
}

void expect_near_all(const std::vector<double>& got, const std::vector<double>& want, double tol = 1e-12) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[i])) << "cell " << i;
        else
            EXPECT_NEAR(got[i], want[i], tol) << "cell " << i;
    }
}

}  // namespace

TEST(CrossSectionResiduals, InterceptAndThroughOrigin) {
    const std::vector<double> y = {1, 2, 3, 4};
    const std::vector<double> x = {11, 12, 13, 14};
    expect_near_all(residuals(y, {x}, 1, true), {0, 0, 0, 0});
    // Through the origin: coef = x.y / x.x.
    double xy = 0, xx = 0;
    for (int i = 0; i < 4; ++i) xy += x[i] * y[i], xx += x[i] * x[i];
    std::vector<double> want(4);
    for (int i = 0; i < 4; ++i) want[i] = y[i] - xy / xx * x[i];
    expect_near_all(residuals(y, {x}, 1, false), want);
}

TEST(CrossSectionResiduals, NonFiniteCellsLeaveTheFit) {
    // Row 0 with a NaN target, an infinite regressor and a NaN regressor equals the fit on the other cells.
    const std::vector<double> y = {kNaN, 2, 5, 4, 7, 1, 3, 8};
    const std::vector<double> x1 = {1, kInf, 2, 3, 5, 0, 1, 2};
    const std::vector<double> x2 = {0, 1, 1, kNaN, 2, 3, 1, 0};
    const auto got = residuals(y, {x1, x2}, 1, true);
    const std::vector<double> ys = {5, 7, 1, 3, 8}, a = {2, 5, 0, 1, 2}, b = {1, 2, 3, 1, 0};
    const auto sub = residuals(ys, {a, b}, 1, true);
    expect_near_all(got, {kNaN, kNaN, sub[0], kNaN, sub[1], sub[2], sub[3], sub[4]});
    double sum = 0;
    for (double r : sub) sum += r;
    EXPECT_NEAR(sum, 0.0, 1e-12);
}

TEST(CrossSectionResiduals, RankDeficientDesignsGiveTheLeastSquaresResidual) {
    const std::vector<double> y = {3, 1, 4, 1, 5, 9, 2, 6};
    const std::vector<double> x = {2, 7, 1, 8, 2, 8, 1, 8};
    const auto single = residuals(y, {x}, 1, true);
    // Two identical regressors, and a regressor that is a constant (spanned by the intercept).
    expect_near_all(residuals(y, {x, x}, 1, true), single, 1e-10);
    expect_near_all(residuals(y, {x, std::vector<double>(8, 3.0)}, 1, true), single, 1e-10);
    // Dummies spanning the intercept: the residual is y minus its group mean.
    const std::vector<double> d0 = {1, 1, 1, 1, 0, 0, 0, 0}, d1 = {0, 0, 0, 0, 1, 1, 1, 1};
    expect_near_all(residuals(y, {d0, d1}, 1, true), {0.75, -1.25, 1.75, -1.25, -0.5, 3.5, -3.5, 0.5}, 1e-10);
    expect_near_all(residuals(y, {d0, d1}, 1, false), {0.75, -1.25, 1.75, -1.25, -0.5, 3.5, -3.5, 0.5}, 1e-10);
    // Fewer instruments than coefficients: an exact fit.
    expect_near_all(residuals({1, 2}, {{3, 5}, {1, 4}}, 1, true), {0, 0}, 1e-10);
}

TEST(CrossSectionResiduals, DegenerateDates) {
    // rows: nothing usable; one usable instrument; no regressor-finite cell.
    const std::vector<double> y = {kNaN, kNaN, kNaN, kNaN, 4, kNaN, 1, 2, 3};
    const std::vector<double> x = {1, 2, 3, 5, 6, 7, kNaN, kNaN, kNaN};
    expect_near_all(residuals(y, {x}, 3, true), {kNaN, kNaN, kNaN, kNaN, 0, kNaN, kNaN, kNaN, kNaN});
    // No regressor: demeaned target with an intercept, the target itself without.
    expect_near_all(residuals({1, kInf, 5}, {}, 1, true), {-2, kNaN, 2});
    expect_near_all(residuals({1, kInf, 5}, {}, 1, false), {1, kNaN, 5});
    // Cross-products that overflow give a NaN row rather than a wrong number.
    expect_near_all(residuals({1, 2, 3}, {{1e300, -1e300, 2e300}}, 1, false), {kNaN, kNaN, kNaN});
}

TEST(CrossSectionResiduals, CubeMatchesPanelsAndThreadCountDoesNotMatter) {
    const Index rows = 97, cols = 61, k = 3;
    std::vector<double> y(rows * cols), cube(rows * cols * k);
    std::vector<std::vector<double>> xs(k, std::vector<double>(rows * cols));
    for (Index c = 0; c < rows * cols; ++c) {
        y[c] = (c % 13 == 0) ? kNaN : std::sin(0.71 * c) * 4 + std::cos(0.05 * c);
        for (Index j = 0; j < k; ++j) {
            const double v = (c % (17 + j) == 0) ? kNaN : std::cos(0.3 * c * (j + 1)) + (j == 2 ? 1e4 : 0.0);
            xs[j][c] = v;
            cube[c * k + j] = v;
        }
    }
    std::vector<double> a(rows * cols), b(rows * cols), c1(rows * cols);
    std::vector<ConstPanel> panels;
    for (const auto& x : xs) panels.emplace_back(x.data(), rows, cols);
    tessel::set_num_threads(1);
    tessel::cross_section_residuals(ConstPanel(y.data(), rows, cols), panels, true, Panel(a.data(), rows, cols));
    tessel::cross_section_residuals(ConstPanel(y.data(), rows, cols), cube.data(), k, true,
                                    Panel(c1.data(), rows, cols));
    tessel::set_num_threads(2);
    tessel::cross_section_residuals(ConstPanel(y.data(), rows, cols), panels, true, Panel(b.data(), rows, cols));
    tessel::set_num_threads(0);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(double)));
    EXPECT_EQ(0, std::memcmp(a.data(), c1.data(), a.size() * sizeof(double)));
}

TEST(SymmetricOrthSum, WhitensAndSumsOnCompleteInstruments) {
    // Row 0: two uncorrelated, centred factors of equal spread, so M = 4 I and the result is (z1 + z2) / 2;
    // column 4 lacks the second factor and stays out. Row 1: one complete instrument. Row 2: an infinity.
    // Row 3: collinear factors.
    const std::vector<double> z1 = {1, -1, 1, -1, 7, /**/ 1, kNaN, kNaN, kNaN, 2, /**/ 1, 2, kInf, 0, 1,
                                    /**/ 1, 2, 3, 4, 5};
    const std::vector<double> z2 = {1, 1, -1, -1, kNaN, /**/ 2, 3, kNaN, kNaN, kNaN, /**/ 0, 1, 2, 3, 0,
                                    /**/ 2, 4, 6, 8, 10};
    const std::vector<ConstPanel> z = {ConstPanel(z1.data(), 4, 5), ConstPanel(z2.data(), 4, 5)};
    std::vector<double> out(20);
    tessel::symmetric_orth_sum(z, Panel(out.data(), 4, 5));
    std::vector<double> want(20, kNaN);
    want[0] = 1;
    want[1] = 0;
    want[2] = 0;
    want[3] = -1;
    expect_near_all(out, want);
}

// pandas' column-major layout has its own vectorised kernel for up to 6 regressors and gathers each date for
// more; every path must give the row-major kernel's bits, including dates that cannot be solved and dates whose
// first usable instrument comes late (the shift is taken from the first ones).
TEST(CrossSectionResiduals, TransposedLayoutGivesTheSameBits) {
    const Index rows = 41, cols = 301;
    for (Index k : {0, 1, 3, 6, 8}) {
        std::vector<double> y(rows * cols), yt(rows * cols);
        std::vector<std::vector<double>> xs(k, std::vector<double>(rows * cols)), xts = xs;
        for (Index t = 0; t < rows; ++t)
            for (Index i = 0; i < cols; ++i) {
                const Index c = t * cols + i;
                y[c] = (c % 13 == 0) ? kNaN : (c % 59 == 0) ? kInf : std::sin(0.71 * c) * 4 + 1e3;
                for (Index j = 0; j < k; ++j)
                    xs[j][c] = (c % (17 + j) == 0) ? kNaN : std::cos(0.3 * c * (j + 1)) + (j == 1 ? 1e5 : 0.0);
                if (t == 5) y[c] = 1e307 * (1 + i % 3);  // the sum overflows: no fit
                if (t == 6 && i > 0) y[c] = kNaN;        // one usable instrument
                if (t == 7 && k > 1) xs[1][c] = 2.0;     // a constant regressor: rank deficient
                if (t == 8 && i < 280) y[c] = kNaN;     // nothing usable among the first instruments
                if (t == 9 && i % 10 != 0) y[c] = kNaN;  // few: the sample takes all of the first ones
                yt[i * rows + t] = y[c];
                for (Index j = 0; j < k; ++j) xts[j][i * rows + t] = xs[j][c];
            }
        for (bool add_const : {true, false}) {
            std::vector<ConstPanel> panels, tpanels;
            for (Index j = 0; j < k; ++j) {
                panels.emplace_back(xs[j].data(), rows, cols);
                tpanels.emplace_back(xts[j].data(), cols, rows);
            }
            std::vector<double> a(rows * cols), b(rows * cols);
            tessel::cross_section_residuals(ConstPanel(y.data(), rows, cols), panels, add_const,
                                            Panel(a.data(), rows, cols));
            for (int threads : {1, 2}) {
                tessel::set_num_threads(threads);
                tessel::cross_section_residuals_columns(ConstPanel(yt.data(), cols, rows), tpanels, add_const,
                                                        Panel(b.data(), cols, rows));
                for (Index t = 0; t < rows; ++t)
                    for (Index i = 0; i < cols; ++i) {
                        const double u = a[t * cols + i], v = b[i * rows + t];
                        ASSERT_TRUE((std::isnan(u) && std::isnan(v)) || u == v)
                            << "k=" << k << " const=" << add_const << " threads=" << threads << " at " << t << ","
                            << i << ": " << u << " vs " << v;
                    }
            }
            tessel::set_num_threads(0);
            if (add_const && k > 0)
                for (Index i = 0; i < cols; ++i) ASSERT_TRUE(std::isnan(a[5 * cols + i])) << i;
        }
    }
}
