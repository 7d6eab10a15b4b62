/*
 * Checks the rolling window kernels against a plain reference that gathers each window's finite
 * values and reduces them. The test panel has gaps, infinities and a constant run. The tests also
 * require rolling_std to give exactly zero on a constant window and rolling_corr to give identical
 * bytes for one and two threads. Bad windows, shapes and lags must throw std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tessel/rolling.hpp"

using tessel::ConstPanel;
using tessel::Index;
using tessel::kNaN;
using tessel::Panel;

namespace {

// Panel with gaps, infinities and runs of equal values; wider than one column block.
std::vector<double> awkward(Index rows, Index cols) {
    std::vector<double> x(rows * cols);
    for (Index k = 0; k < rows * cols; ++k) {
        const Index i = k / cols;
        double v = std::round(std::sin(0.37 * k) * 6.0);
        if (k % 13 == 0) v = kNaN;
        // This line runs after the NaN line, so a cell at a multiple of both 13 and 97 ends up
        // infinite.
        if (k % 97 == 0) v = std::numeric_limits<double>::infinity();
        // Column 5 is 2.0 on rows 11 to 39 whatever the lines above wrote, which gives the
        // constant stretch that ConstantWindowHasExactlyZeroStd relies on.
        if ((k % cols) == 5 && i > 10 && i < 40) v = 2.0;
        x[k] = v;
    }
    return x;
}

// Plain reference: collect the window's finite values and reduce them.
template <class F>
std::vector<double> naive(const std::vector<double>& x, Index rows, Index cols, Index w, Index mp, F reduce) {
    std::vector<double> out(rows * cols);
    for (Index j = 0; j < cols; ++j)
        for (Index i = 0; i < rows; ++i) {
            std::vector<double> vals;
            // The window covers rows i-w+1 through i, clipped at row 0. NaN and infinities are
            // both left out of vals.
            for (Index r = std::max<Index>(0, i - w + 1); r <= i; ++r)
                if (std::isfinite(x[r * cols + j])) vals.push_back(x[r * cols + j]);
            // Fewer than mp finite values gives NaN. The current cell's raw value is passed so the
            // rank reduction can place it.
            out[i * cols + j] = static_cast<Index>(vals.size()) >= mp ? reduce(vals, x[i * cols + j]) : kNaN;
        }
    return out;
}

void expect_near(const std::vector<double>& a, const std::vector<double>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        // A NaN in the reference must be matched by NaN. All other cells must agree within an
        // absolute 1e-9.
        if (std::isnan(b[k])) EXPECT_TRUE(std::isnan(a[k])) << k;
        else EXPECT_NEAR(a[k], b[k], 1e-9) << k;
    }
}

}  // namespace

TEST(Rolling, WindowFunctionsMatchPlainReductions) {
    const Index rows = 90, cols = 70, w = 7, mp = 3;
    const auto x = awkward(rows, cols);
    std::vector<double> out(rows * cols);
    const ConstPanel in(x.data(), rows, cols);
    const Panel o(out.data(), rows, cols);

    tessel::rolling_min(in, o, w, mp);
    expect_near(out, naive(x, rows, cols, w, mp, [](auto& v, double) { return *std::min_element(v.begin(), v.end()); }));
    tessel::rolling_max(in, o, w, mp);
    expect_near(out, naive(x, rows, cols, w, mp, [](auto& v, double) { return *std::max_element(v.begin(), v.end()); }));
    tessel::rolling_mean(in, o, w, mp);
    expect_near(out, naive(x, rows, cols, w, mp, [](auto& v, double) {
        double s = 0;
        for (double d : v) s += d;
        return s / v.size();
    }));
    tessel::rolling_std(in, o, w, mp, 1);
    expect_near(out, naive(x, rows, cols, w, mp, [](auto& v, double) {
        if (v.size() < 2) return kNaN;
        double m = 0, ss = 0;
        for (double d : v) m += d;
        m /= v.size();
        for (double d : v) ss += (d - m) * (d - m);
        // Divides by the count minus one, so a window with fewer than two finite values gives NaN.
        return std::sqrt(ss / (v.size() - 1));
    }));
    tessel::rolling_rank(in, o, w, mp, tessel::RankMethod::average, true);
    expect_near(out, naive(x, rows, cols, w, mp, [](auto& v, double cur) {
        if (!std::isfinite(cur)) return kNaN;
        double less = 0, eq = 0;
        for (double d : v) less += d < cur, eq += d == cur;
        // The current value takes positions less+1 through less+eq, whose mean is less + (eq+1)/2.
        // eq includes cur itself, since a finite cur lies in its own window. For {1, 2, 2, 3} with
        // cur 2, this gives (1 + 1.5) / 4 = 0.625.
        return (less + (eq + 1) / 2) / v.size();
    }));
}

TEST(Rolling, ConstantWindowHasExactlyZeroStd) {
    const Index rows = 60, cols = 70;
    const auto x = awkward(rows, cols);
    std::vector<double> out(rows * cols);
    tessel::rolling_std(ConstPanel(x.data(), rows, cols), Panel(out.data(), rows, cols), 5, 5, 1);
    // With window 5 and minimum 5, rows 15 to 39 of column 5 see only the 2.0 stretch (rows 11 to
    // 39). The std must therefore be exactly 0, not just near it.
    for (Index i = 15; i < 40; ++i) EXPECT_EQ(out[i * cols + 5], 0.0) << i;
}

TEST(Rolling, SameBitsForAnyThreadCount) {
    const Index rows = 200, cols = 300;
    const auto x = awkward(rows, cols);
    // y is x in reverse order, a second input of the same shape for the correlation.
    std::vector<double> y(x.rbegin(), x.rend());
    std::vector<double> a(rows * cols), b(rows * cols);
    auto run = [&](std::vector<double>& out) {
        tessel::rolling_corr(ConstPanel(x.data(), rows, cols), ConstPanel(y.data(), rows, cols),
                             Panel(out.data(), rows, cols), 20, 5);
    };
    tessel::set_num_threads(1);
    run(a);
    tessel::set_num_threads(2);
    run(b);
    tessel::set_num_threads(0);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(double)));
}

TEST(Rolling, RefusesBadArguments) {
    std::vector<double> x(12), out(12), small(6);
    const ConstPanel in(x.data(), 4, 3);
    // Each call breaks one rule: a window of 0, a minimum of 4 in a window of 3, a 2-row output
    // for a 4-row input, and a lag of -1.
    EXPECT_THROW(tessel::rolling_mean(in, Panel(out.data(), 4, 3), 0, 1), std::invalid_argument);
    EXPECT_THROW(tessel::rolling_mean(in, Panel(out.data(), 4, 3), 3, 4), std::invalid_argument);
    EXPECT_THROW(tessel::rolling_sum(in, Panel(small.data(), 2, 3), 3, 1), std::invalid_argument);
    EXPECT_THROW(tessel::lag(in, Panel(out.data(), 4, 3), -1, tessel::LagOp::ref), std::invalid_argument);
}
