#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tessel/correlation.hpp"
#include "tessel/group_correlation.hpp"

using tessel::ConstPanel;
using tessel::Index;
using tessel::kNaN;
using tessel::Panel;
using tessel::PanelView;

namespace {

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
        EXPECT_EQ(r.members, (std::vector<std::int64_t>{4, 2, 0}));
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
        codes[c] = static_cast<std::int32_t>((c * 7919) % (groups + 1)) - 1;
    }
    tessel::set_num_threads(1);
    const Result a = run(x, {y1, y2}, codes, rows, cols, groups, true);
    tessel::set_num_threads(2);
    const Result b = run(x, {y1, y2}, codes, rows, cols, groups, true);
    tessel::set_num_threads(0);
    EXPECT_EQ(0, std::memcmp(a.ic.data(), b.ic.data(), a.ic.size() * sizeof(double)));
    codes[5] = static_cast<std::int32_t>(groups);
    EXPECT_THROW(run(x, {y1}, codes, rows, cols, groups, false), std::invalid_argument);
}
