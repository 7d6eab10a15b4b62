/*
 * Checks winsorize_bounds on small rows worked by hand for the mad, percentile and std methods. It
 * then checks winsorize on whole panels: clipping of infinities, rows without bounds, identical
 * bytes for one and two threads and for in-place use, and rejection of bad options.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tessel/winsorize.hpp"

using tessel::ConstPanel;
using tessel::kNaN;
using tessel::Panel;
using tessel::WinsorizeMethod;
using tessel::WinsorizeOptions;

namespace {
const double inf = std::numeric_limits<double>::infinity();
}

TEST(Winsorize, BoundsComeFromFiniteValues) {
    tessel::WinsorizeScratch scratch;
    const std::vector<double> row = {1, 2, 3, 4, 100, kNaN, inf, -inf};
    const auto mad = tessel::winsorize_bounds(row.data(), row.size(), {WinsorizeMethod::mad}, scratch);
    // The finite values {1, 2, 3, 4, 100} have median 3 and absolute deviations {2, 1, 0, 1, 97}
    // with median 1. The bounds are therefore 3 ± 3 · kMadToSigma · 1. NaN and both infinities are
    // left out.
    EXPECT_DOUBLE_EQ(mad.lower, 3 - 3 * tessel::kMadToSigma);
    EXPECT_DOUBLE_EQ(mad.upper, 3 + 3 * tessel::kMadToSigma);
    // Even count: median of {1, 2, 3, 4} is 2.5 and the MAD of {1.5, .5, .5, 1.5} is 1.
    const std::vector<double> even = {4, kNaN, 1, 3, 2};
    const auto m2 = tessel::winsorize_bounds(even.data(), even.size(), {WinsorizeMethod::mad}, scratch);
    EXPECT_DOUBLE_EQ(m2.lower, 2.5 - 3 * tessel::kMadToSigma);
    const auto pct = tessel::winsorize_bounds(even.data(), even.size(), {WinsorizeMethod::percentile}, scratch);
    EXPECT_DOUBLE_EQ(pct.lower, 1.075);  // (n - 1) * 0.025 = 0.075 between 1 and 2
    // (n - 1) * 0.975 = 2.925, so the upper bound is 3 + 0.925 * (4 - 3) = 3.925.
    EXPECT_DOUBLE_EQ(pct.upper, 3.925);
    const std::vector<double> one = {kNaN, 5.0, inf};
    const auto sd = tessel::winsorize_bounds(one.data(), one.size(), {WinsorizeMethod::std}, scratch);
    // A single finite value gives no spread, so both bounds are NaN.
    EXPECT_TRUE(std::isnan(sd.lower) && std::isnan(sd.upper));
}

TEST(Winsorize, ClipsInfinitiesKeepsNaNAndIgnoresMissingBounds) {
    std::vector<double> x = {-1, 0, 1, kNaN, inf, -inf,  //
                             kNaN, inf, -inf, kNaN, kNaN, kNaN};
    std::vector<double> out(x.size());
    // Row 0's finite values -1, 0, 1 have mean 0 and sample sd 1, so bounds of ±3 clip inf to 3
    // and -inf to -3. Row 1 has no finite value, so its bounds are NaN and every cell passes
    // through unchanged.
    tessel::winsorize(ConstPanel(x.data(), 2, 6), Panel(out.data(), 2, 6), {WinsorizeMethod::std});
    const std::vector<double> want = {-1, 0, 1, kNaN, 3, -3, kNaN, inf, -inf, kNaN, kNaN, kNaN};
    for (std::size_t j = 0; j < x.size(); ++j) {
        if (std::isnan(want[j])) EXPECT_TRUE(std::isnan(out[j])) << j;
        else EXPECT_DOUBLE_EQ(out[j], want[j]) << j;
    }
}

TEST(Winsorize, SameBitsForAnyThreadCountAndInPlace) {
    const tessel::Index rows = 203, cols = 157;
    std::vector<double> x(rows * cols);
    // tan produces occasional very large magnitudes among ordinary ones, and every thirteenth cell
    // is missing.
    for (tessel::Index k = 0; k < rows * cols; ++k) x[k] = (k % 13 == 0) ? kNaN : std::tan(0.77 * k);
    for (auto method : {WinsorizeMethod::mad, WinsorizeMethod::percentile, WinsorizeMethod::std}) {
        std::vector<double> a(x.size()), b(x.size()), c = x;
        tessel::set_num_threads(1);
        tessel::winsorize(ConstPanel(x.data(), rows, cols), Panel(a.data(), rows, cols), {method});
        tessel::set_num_threads(2);
        tessel::winsorize(ConstPanel(x.data(), rows, cols), Panel(b.data(), rows, cols), {method});
        // c is both input and output, so in-place use must give the same bytes as a separate
        // output.
        tessel::winsorize(ConstPanel(c.data(), rows, cols), Panel(c.data(), rows, cols), {method});
        tessel::set_num_threads(0);
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(double)));
        EXPECT_EQ(0, std::memcmp(a.data(), c.data(), a.size() * sizeof(double)));
    }
}

TEST(Winsorize, RejectsBadOptions) {
    std::vector<double> x(4), out(4);
    // A percentile option with 0.9 in its third field and 0.1 in its fourth, which winsorize must
    // refuse.
    WinsorizeOptions bad_q{WinsorizeMethod::percentile, 3.0, 0.9, 0.1};
    EXPECT_THROW(tessel::winsorize(ConstPanel(x.data(), 2, 2), Panel(out.data(), 2, 2), bad_q), std::invalid_argument);
    // A 1x4 output for a 2x2 input is refused even though the cell counts match.
    EXPECT_THROW(tessel::winsorize(ConstPanel(x.data(), 2, 2), Panel(out.data(), 1, 4), {}), std::invalid_argument);
    EXPECT_THROW(tessel::parse_winsorize_method("median"), std::invalid_argument);
}
