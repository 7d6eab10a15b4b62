/*
 * Tests the per-group helpers: demeaning and mean-filling each date's values within groups of
 * instruments, their column-major variants, and pooled statistics per group. Group statistics use
 * only finite values, so NaN and infinite cells neither count toward a mean nor keep their value
 * after demeaning. expect_same matches NaN with NaN and compares other cells with
 * EXPECT_DOUBLE_EQ.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tessel/groups.hpp"

using tessel::ConstPanel;
using tessel::kNaN;
using tessel::Panel;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

void expect_same(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // NaN never equals itself, so a wanted NaN is checked with isnan, while other cells may
        // differ by a few ulps.
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[i])) << "cell " << i;
        else
            EXPECT_DOUBLE_EQ(got[i], want[i]) << "cell " << i;
    }
}

}  // namespace

// Two dates, groups {0: cols 0,1,3}, {1: cols 2,4}; date 1 has group 1 entirely missing.
TEST(Groups, DemeanAndFill) {
    const std::vector<std::int32_t> codes = {0, 0, 1, 0, 1};
    const std::vector<double> x = {1, 3, 5, kNaN, kInf,  //
                                   2, kNaN, kNaN, 6, -kInf};
    std::vector<double> out(x.size());
    tessel::group_demean(ConstPanel(x.data(), 2, 5), codes, 2, Panel(out.data(), 2, 5));
    // On date 0, group 0 averages 1 and 3 to 2, giving -1 and 1; group 1 ignores inf, so its mean
    // is 5, 5 becomes 0 and inf becomes NaN. On date 1, group 0's mean is 4, giving -2 and 2, and
    // group 1 has no finite value.
    expect_same(out, {-1, 1, 0, kNaN, kNaN, -2, kNaN, kNaN, 2, kNaN});
    tessel::group_mean_fill(ConstPanel(x.data(), 2, 5), codes, 2, Panel(out.data(), 2, 5));
    // Fill keeps finite cells and replaces NaN and infinite ones with the date's group mean: date
    // 0 column 3 becomes 2 and column 4 becomes 5, and date 1 column 1 becomes 4, while group 1 on
    // date 1 has no mean and stays NaN.
    expect_same(out, {1, 3, 5, 2, 5, 2, 4, kNaN, 6, kNaN});
}

TEST(Groups, RejectsBadCodes) {
    const std::vector<double> x = {1, 2};
    std::vector<double> out(2);
    // Code 2 is out of range for 2 groups, and short_codes has one code for two columns.
    const std::vector<std::int32_t> bad = {0, 2}, short_codes = {0};
    EXPECT_THROW(tessel::group_demean(ConstPanel(x.data(), 1, 2), bad, 2, Panel(out.data(), 1, 2)),
                 std::invalid_argument);
    EXPECT_THROW(tessel::group_mean_fill(ConstPanel(x.data(), 1, 2), short_codes, 1, Panel(out.data(), 1, 2)),
                 std::invalid_argument);
}

TEST(Groups, TransposedLayoutGivesTheSameBits) {
    const tessel::Index rows = 300, cols = 37;  // more dates than one block
    std::vector<double> x(rows * cols), xt(rows * cols);
    std::vector<std::int32_t> codes(cols);
    // There is one code per column, in 0..4 for 5 groups, shared by all dates.
    for (tessel::Index j = 0; j < cols; ++j) codes[j] = static_cast<std::int32_t>((j * 7) % 5);
    for (tessel::Index t = 0; t < rows; ++t)
        for (tessel::Index j = 0; j < cols; ++j) {
            const tessel::Index c = t * cols + j;
            x[c] = (c % 11 == 0) ? kNaN : (c % 97 == 0) ? -kInf : std::sin(0.37 * c) * 100;
            xt[j * rows + t] = x[c];
        }
    std::vector<double> a(x.size()), b(x.size());
    for (int fill = 0; fill < 2; ++fill) {
        for (int threads : {1, 2}) {
            tessel::set_num_threads(threads);
            if (fill) {
                tessel::group_mean_fill(ConstPanel(x.data(), rows, cols), codes, 5, Panel(a.data(), rows, cols));
                tessel::group_mean_fill_columns(ConstPanel(xt.data(), cols, rows), codes, 5, Panel(b.data(), cols, rows));
            } else {
                tessel::group_demean(ConstPanel(x.data(), rows, cols), codes, 5, Panel(a.data(), rows, cols));
                tessel::group_demean_columns(ConstPanel(xt.data(), cols, rows), codes, 5, Panel(b.data(), cols, rows));
            }
            for (tessel::Index t = 0; t < rows; ++t)
                for (tessel::Index j = 0; j < cols; ++j) {
                    const double u = a[t * cols + j], v = b[j * rows + t];
                    // The row-major and column-major results must be equal cell for cell, with NaN
                    // matching NaN.
                    ASSERT_TRUE((std::isnan(u) && std::isnan(v)) || u == v) << t << "," << j;
                }
        }
    }
    tessel::set_num_threads(0);
}

// Codes per cell, -1 for none; infinite and NaN values are not counted; group 2 stays empty.
TEST(Groups, PooledStats) {
    const std::vector<std::int32_t> codes = {0, 1, -1, 0,  //
                                             1, 0, 1, 1};
    const std::vector<double> x = {1, 5, 9, 3,  //
                                   7, kNaN, kInf, 6};
    std::vector<double> n(3), mean(3), sd(3), lo(3), hi(3);
    tessel::pooled_group_stats(ConstPanel(x.data(), 2, 4), codes, 3, n, mean, sd, lo, hi);
    // Group 0 counts 1 and 3 (the NaN is dropped), group 1 counts 5, 7 and 6 (the infinity is
    // dropped), and group 2 has no cell, so its other stats are NaN.
    expect_same(n, {2, 3, 0});
    expect_same(mean, {2, 6, kNaN});
    // The standard deviation divides by n - 1: group 0's squared deviations 1 + 1 over 1 give sqrt
    // 2, and group 1's 1 + 1 + 0 over 2 give 1.
    expect_same(sd, {std::sqrt(2.0), 1, kNaN});
    expect_same(lo, {1, 5, kNaN});
    expect_same(hi, {3, 7, kNaN});
    // Code 3 equals the group count 3, which is out of range.
    const std::vector<std::int32_t> bad = {0, 3, 0, 0, 0, 0, 0, 0};
    EXPECT_THROW(tessel::pooled_group_stats(ConstPanel(x.data(), 2, 4), bad, 3, n, mean, sd, lo, hi),
                 std::invalid_argument);
}
