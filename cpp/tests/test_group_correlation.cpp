/*
 * Tests pooled_correlation_by_group, which correlates a factor panel with several return panels
 * over all cells that share a group code, pooling every date. The run helper wraps the vectors as
 * row-major panels and allocates group-by-panel IC and pair outputs plus one member count per
 * group. Results must equal correlate_valid_pairs on each group's gathered cells, must not change
 * with the thread count, and out-of-range codes must throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "tessel/correlation.hpp"
#include "tessel/group_correlation.hpp"

using tessel::ConstPanel;
using tessel::Index;
using tessel::kNaN;
using tessel::Panel;
using tessel::PanelView;

namespace {

// ic and pairs are groups x panels, row-major, so panel f of group g sits at g * k + f; members
// has one entry per group.
struct Result {
    std::vector<double> ic;
    std::vector<std::int64_t> pairs, members;
};

Result run(const std::vector<double>& x, const std::vector<std::vector<double>>& ys, const std::vector<std::int32_t>& codes,
           Index rows, Index cols, Index groups, bool rank) {
    std::vector<ConstPanel> views;
    for (const auto& y : ys) views.emplace_back(y.data(), rows, cols);
    const Index k = static_cast<Index>(ys.size());
    Result r{std::vector<double>(groups * k), std::vector<std::int64_t>(groups * k), std::vector<std::int64_t>(groups)};
    tessel::pooled_correlation_by_group(ConstPanel(x.data(), rows, cols), views,
                                        PanelView<const std::int32_t>(codes.data(), rows, cols), groups, rank,
                                        Panel(r.ic.data(), groups, k), PanelView<std::int64_t>(r.pairs.data(), groups, k),
                                        r.members);
    return r;
}

}  // namespace

TEST(PooledCorrelation, PoolsDatesWithinEachGroup) {
    // 2 dates x 4 instruments; group 0 = columns 0, 1 on both dates, group 1 = column 2, column 3 in none.
    const std::vector<double> x = {1, 2, 5, 9, 3, kNaN, 6, 9};
    const std::vector<double> y = {1, 3, 7, 0, 2, 8, kNaN, 0};
    // Group 0 gathers x 1, 2, 3, NaN against y 1, 3, 2, 8, and the NaN drops the fourth pair;
    // group 1 pairs 5 with 7 and 6 with NaN.
    const std::vector<std::int32_t> codes = {0, 0, 1, -1, 0, 0, 1, -1};
    for (bool rank : {false, true}) {
        const Result r = run(x, {y}, codes, 2, 4, 3, rank);
        tessel::CorrelationScratch scratch;
        const std::vector<double> gx = {1, 2, 3}, gy = {1, 3, 2};  // group 0's valid pairs
        const auto want = tessel::correlate_valid_pairs(gx.data(), gy.data(), 3, rank, scratch);
        EXPECT_DOUBLE_EQ(r.ic[0], want.value);
        EXPECT_EQ(r.pairs[0], 3);
        EXPECT_TRUE(std::isnan(r.ic[1]));  // group 1: a single valid pair
        EXPECT_EQ(r.pairs[1], 1);
        EXPECT_TRUE(std::isnan(r.ic[2]));  // group 2 has no cell
        // Members counts every cell carrying the code, missing values included: group 0 has 4
        // cells but only 3 pairs.
        EXPECT_EQ(r.members, (std::vector<std::int64_t>{4, 2, 0}));
    }
}

TEST(PooledCorrelation, EqualsCorrelatingEachGroupsCells) {
    // Every group against its cells gathered date by date, with ties, missing values and infinities on both
    // sides, several panels per group (the factor side is sorted once for all of them): the same bits. Small
    // groups, and groups longer than a date's row is (over 65536 cells: the long packed sorts).
    struct Shape {
        Index rows, cols, groups;
    };
    // 300 x 801 with 2 groups spreads 240300 cells over codes -1, 0 and 1, roughly a third each,
    // far above 65536 per group.
    for (const Shape shape : {Shape{41, 37, 5}, Shape{300, 801, 2}}) {
        const Index rows = shape.rows, cols = shape.cols, groups = shape.groups;
        std::vector<double> x(rows * cols), y1(rows * cols), y2(rows * cols);
        std::vector<std::int32_t> codes(rows * cols);
        for (Index c = 0; c < rows * cols; ++c) {
            x[c] = c % 13 == 0 ? kNaN : std::round(std::sin(0.37 * c) * 6);
            y1[c] = c % 7 == 0 ? kNaN : std::cos(0.71 * c);
            y2[c] = c % 5 == 0 ? kNaN : std::round(std::sin(1.3 * c) * 2);
            // Infinities on either side must be handled by the pooled kernel exactly as
            // correlate_valid_pairs handles them.
            if (c % 97 == 0) x[c] = std::numeric_limits<double>::infinity();
            if (c % 89 == 0) y2[c] = -std::numeric_limits<double>::infinity();
            // Adding the date index c / cols makes the code pattern differ from date to date; -1
            // puts a cell in no group.
            codes[c] = static_cast<std::int32_t>((c * 31 + c / cols) % (groups + 1)) - 1;
        }
        for (bool rank : {true, false}) {
            const Result r = run(x, {y1, y2}, codes, rows, cols, groups, rank);
            tessel::CorrelationScratch scratch;
            for (Index g = 0; g < groups; ++g) {
                std::vector<double> gx, gy1, gy2;
                // The reference gathers the group's cells in row-major order, NaN included, and
                // leaves correlate_valid_pairs to drop the incomplete pairs.
                for (Index c = 0; c < rows * cols; ++c)
                    if (codes[c] == g) {
                        gx.push_back(x[c]);
                        gy1.push_back(y1[c]);
                        gy2.push_back(y2[c]);
                    }
                const Index n = static_cast<Index>(gx.size());
                const auto a = tessel::correlate_valid_pairs(gx.data(), gy1.data(), n, rank, scratch);
                const auto b = tessel::correlate_valid_pairs(gx.data(), gy2.data(), n, rank, scratch);
                // Comparing bits means a NaN must come out where the reference has one, and finite
                // values must match exactly.
                EXPECT_EQ(0, std::memcmp(&r.ic[g * 2], &a.value, sizeof(double))) << g << " " << r.ic[g * 2] << " " << a.value;
                EXPECT_EQ(0, std::memcmp(&r.ic[g * 2 + 1], &b.value, sizeof(double))) << g << " " << r.ic[g * 2 + 1] << " " << b.value;
                EXPECT_EQ(r.pairs[g * 2], a.pairs);
                EXPECT_EQ(r.pairs[g * 2 + 1], b.pairs);
                // Members equals the number of gathered cells, counted before any NaN is dropped.
                EXPECT_EQ(r.members[g], n);
            }
        }
    }
}

TEST(PooledCorrelation, SameBitsForAnyThreadCountAndChecksCodes) {
    const Index rows = 97, cols = 61, groups = 7;
    std::vector<double> x(rows * cols), y1(rows * cols), y2(rows * cols);
    std::vector<std::int32_t> codes(rows * cols);
    for (Index c = 0; c < rows * cols; ++c) {
        x[c] = c % 11 == 0 ? kNaN : std::sin(0.3 * c);
        y1[c] = std::cos(0.7 * c) + 0.1 * x[c];
        y2[c] = c % 5 == 0 ? kNaN : std::round(std::sin(1.1 * c) * 3);
        // Codes run from -1 to 6, scattered by the large prime multiplier.
        codes[c] = static_cast<std::int32_t>((c * 7919) % (groups + 1)) - 1;
    }
    tessel::set_num_threads(1);
    const Result a = run(x, {y1, y2}, codes, rows, cols, groups, true);
    tessel::set_num_threads(2);
    const Result b = run(x, {y1, y2}, codes, rows, cols, groups, true);
    tessel::set_num_threads(0);
    // Only the rank ICs are compared across the two thread counts.
    EXPECT_EQ(0, std::memcmp(a.ic.data(), b.ic.data(), a.ic.size() * sizeof(double)));
    // Code 7 equals groups, one past the last valid code 6, so the call must throw.
    codes[5] = static_cast<std::int32_t>(groups);
    EXPECT_THROW(run(x, {y1}, codes, rows, cols, groups, false), std::invalid_argument);
}
