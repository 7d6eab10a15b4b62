#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tessel/correlation.hpp"

using tessel::ConstPanel;
using tessel::Index;
using tessel::kNaN;

TEST(Correlation, ValidPairsTiesAndDegenerateRows) {
    tessel::CorrelationScratch s;
    const double x[] = {1, 2, kNaN, 4, 3, 3};
    const double y[] = {10, 20, 5, kNaN, 40, 30};
    // valid pairs: (1,10) (2,20) (3,40) (3,30)
    auto p = tessel::correlate_valid_pairs(x, y, 6, false, s);
    EXPECT_EQ(p.pairs, 4);
    EXPECT_NEAR(p.value, 0.9438798074485389, 1e-14);
    // ranks x: 1 2 3.5 3.5, y: 1 2 4 3
    auto r = tessel::correlate_valid_pairs(x, y, 6, true, s);
    EXPECT_NEAR(r.value, 0.9486832980505138, 1e-14);

    const double c[] = {2, 2, 2};
    const double z[] = {1, 2, 3};
    EXPECT_TRUE(std::isnan(tessel::correlate_valid_pairs(c, z, 3, true, s).value));
    EXPECT_TRUE(std::isnan(tessel::correlate_valid_pairs(z, c, 3, false, s).value));
    // squares beyond the double range: scaled, not 0 or NaN
    const double huge[] = {1e200, 3e200, 2e200};
    EXPECT_NEAR(tessel::correlate_valid_pairs(huge, z, 3, false, s).value, 0.5, 1e-14);
    const double one[] = {kNaN, kNaN, 1};
    auto single = tessel::correlate_valid_pairs(one, z, 3, false, s);
    EXPECT_TRUE(std::isnan(single.value));
    EXPECT_EQ(single.pairs, 1);
}

TEST(Correlation, SameBitsForAnyThreadCount) {
    const Index rows = 203, cols = 389;
    std::vector<double> x(rows * cols), y1(rows * cols), y2(rows * cols);
    for (Index k = 0; k < rows * cols; ++k) {
        x[k] = (k % 11 == 0) ? kNaN : std::round(10 * std::sin(0.3 * k));
        y1[k] = (k % 7 == 0) ? kNaN : std::cos(0.11 * k);
        y2[k] = std::sin(0.05 * k * k);
    }
    std::vector<ConstPanel> ys = {ConstPanel(y1.data(), rows, cols), ConstPanel(y2.data(), rows, cols)};
    for (bool rank : {false, true}) {
        std::vector<double> ic1(rows * 2), ic2(rows * 2);
        std::vector<std::int64_t> n1(rows * 2), n2(rows * 2);
        tessel::set_num_threads(1);
        tessel::correlation_by_row(ConstPanel(x.data(), rows, cols), ys, rank, tessel::Panel(ic1.data(), rows, 2),
                                   tessel::PanelView<std::int64_t>(n1.data(), rows, 2));
        tessel::set_num_threads(2);
        tessel::correlation_by_row(ConstPanel(x.data(), rows, cols), ys, rank, tessel::Panel(ic2.data(), rows, 2),
                                   tessel::PanelView<std::int64_t>(n2.data(), rows, 2));
        EXPECT_EQ(0, std::memcmp(ic1.data(), ic2.data(), ic1.size() * sizeof(double)));
        EXPECT_EQ(n1, n2);
    }
    tessel::set_num_threads(0);
}
