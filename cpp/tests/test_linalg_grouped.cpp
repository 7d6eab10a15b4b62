/*
 * Tests cross_section_residuals_grouped, which takes a target panel, style panels and an int32
 * industry code per cell and writes per-cell residuals; it must throw when the panel shapes
 * differ.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tessel/linalg.hpp"

using tessel::ConstPanel;
using tessel::kNaN;
using tessel::Panel;
using tessel::PanelView;

TEST(GroupedResiduals, DemeansWithinIndustriesAndFitsStyles) {
    // One date, six instruments: industries 0 and 2 and one unclassified pair; no styles -> group demeaning.
    const std::vector<double> y = {1, 3, 10, 14, 5, kNaN};
    const std::vector<std::int32_t> codes = {0, 0, 2, 2, -1, -1};
    std::vector<double> out(6);
    // With no styles each industry is demeaned. Industry 0 has mean 2, giving -1 and 1, and
    // industry 2 has mean 12, giving -2 and 2. The lone finite unclassified value 5 comes out 0.
    tessel::cross_section_residuals_grouped(ConstPanel(y.data(), 1, 6), {}, PanelView<const std::int32_t>(codes.data(), 1, 6),
                                            Panel(out.data(), 1, 6));
    const std::vector<double> want = {-1, 1, -2, 2, 0, kNaN};
    for (int i = 0; i < 6; ++i) {
        if (std::isnan(want[i])) EXPECT_TRUE(std::isnan(out[i]));
        else EXPECT_NEAR(out[i], want[i], 1e-12) << i;
    }
    // A style equal to y within each industry up to the industry's level is fitted exactly.
    const std::vector<double> style = {0, 2, 5, 9, 1, 2};
    // y2 minus style is 10, 10, 20, 20, 30, 30, which is constant within each code, so every
    // residual is about 0.
    const std::vector<double> y2 = {10, 12, 25, 29, 31, 32};
    std::vector<ConstPanel> xs = {ConstPanel(style.data(), 1, 6)};
    tessel::cross_section_residuals_grouped(ConstPanel(y2.data(), 1, 6), xs,
                                            PanelView<const std::int32_t>(codes.data(), 1, 6), Panel(out.data(), 1, 6));
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(out[i], 0.0, 1e-10) << i;
}

TEST(GroupedResiduals, RejectsMismatchedShapes) {
    std::vector<double> y(6), out(6);
    std::vector<std::int32_t> codes(4);
    // Codes shaped 2 by 2 are given against 2 by 3 panels.
    EXPECT_THROW(tessel::cross_section_residuals_grouped(ConstPanel(y.data(), 2, 3), {},
                                                         PanelView<const std::int32_t>(codes.data(), 2, 2),
                                                         Panel(out.data(), 2, 3)),
                 std::invalid_argument);
}
