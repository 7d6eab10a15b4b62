/*
 * Checks row_mean_std on ordinary, single-value, all-missing and infinite rows. It also checks
 * that the per-row means and standard deviations are the same bytes for one and two threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tessel/stats.hpp"

using tessel::ConstPanel;
using tessel::kNaN;

TEST(RowMeanStd, SkipsNaNAndHandlesShortRows) {
    const double inf = std::numeric_limits<double>::infinity();
    // rows: ordinary, one value, all NaN, with an infinity
    std::vector<double> x = {1, 2, kNaN, 3, 5, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, 1, inf, 2, kNaN};
    std::vector<double> mean(4), sd(4);
    tessel::row_mean_std(ConstPanel(x.data(), 4, 4), mean, sd, 1);
    EXPECT_DOUBLE_EQ(mean[0], 2.0);
    // {1, 2, 3} has mean 2 and deviations -1, 0, 1, whose squares sum to 2. Dividing by 3 - 1
    // gives an sd of 1.
    EXPECT_DOUBLE_EQ(sd[0], 1.0);
    EXPECT_DOUBLE_EQ(mean[1], 5.0);
    // A single present value yields a mean but no sd.
    EXPECT_TRUE(std::isnan(sd[1]));
    EXPECT_TRUE(std::isnan(mean[2]));
    EXPECT_TRUE(std::isnan(sd[2]));
    // Infinity is not skipped: it makes the mean infinite and the sd NaN.
    EXPECT_TRUE(std::isinf(mean[3]));
    EXPECT_TRUE(std::isnan(sd[3]));
}

TEST(RowMeanStd, SameBitsForAnyThreadCount) {
    const tessel::Index rows = 257, cols = 131;
    std::vector<double> x(rows * cols);
    for (tessel::Index k = 0; k < rows * cols; ++k) x[k] = (k % 17 == 0) ? kNaN : std::sin(0.37 * k) * 1e3;
    std::vector<double> m1(rows), s1(rows), m2(rows), s2(rows);
    tessel::set_num_threads(1);
    tessel::row_mean_std(ConstPanel(x.data(), rows, cols), m1, s1);
    tessel::set_num_threads(2);
    tessel::row_mean_std(ConstPanel(x.data(), rows, cols), m2, s2);
    tessel::set_num_threads(0);
    EXPECT_EQ(0, std::memcmp(m1.data(), m2.data(), rows * sizeof(double)));
    EXPECT_EQ(0, std::memcmp(s1.data(), s2.data(), rows * sizeof(double)));
}
