#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tessel/layout.hpp"

namespace {

using tessel::Index;

// Two runs of row ids, [10, 14) to places 3.. and [20, 23) to places 0..; ids 14..19 belong to no run.
struct Rows {
    std::vector<std::int64_t> first{10, 20}, stop{14, 23}, dest{3, 0};
    std::vector<std::int32_t> day_code{0, -1, 1, 2, 3};  // day 101 has no code
    std::vector<double> out = std::vector<double>(7, -9.0);
    std::vector<std::int16_t> codes = std::vector<std::int16_t>(7, -1);

    tessel::Placed place(const std::vector<std::int64_t>& ids, const std::vector<std::int32_t>& days,
                         const std::vector<double>& values) {
        const double* in[] = {values.data()};
        double* outs[] = {out.data()};
        return tessel::place_rows<std::int16_t>(ids.data(), days.data(), static_cast<Index>(ids.size()), in,
                                                {first.data(), stop.data(), dest.data(), 2}, day_code.data(),
                                                static_cast<Index>(day_code.size()), 100, outs, codes.data());
    }
};

TEST(PlaceRows, BatchesInAnyOrderLandByRowId) {
    Rows r;
    // Second batch first, ids going back and forward inside it, and rows outside every run skipped.
    auto a = r.place({22, 20, 16, 21}, {104, 102, 100, 103}, {2.2, 2.0, -1.0, 2.1});
    auto b = r.place({13, 5, 10, 11, 12, 30}, {104, 100, 100, 102, 103, 100}, {1.3, -1.0, 1.0, 1.1, 1.2, -1.0});
    EXPECT_EQ(a.rows + b.rows, 7);
    EXPECT_EQ(a.clashes + b.clashes, 0);
    EXPECT_EQ(r.out, (std::vector<double>{2.0, 2.1, 2.2, 1.0, 1.1, 1.2, 1.3}));
    EXPECT_EQ(r.codes, (std::vector<std::int16_t>{1, 2, 3, 0, 1, 2, 3}));
}

TEST(PlaceRows, RepeatedPlacesAndUnknownDaysAreClashesLeftUnwritten) {
    Rows r;
    auto a = r.place({10, 10, 11, 12, 13}, {100, 102, 101, 99, 105}, {1.0, 9.0, 9.0, 9.0, 9.0});
    EXPECT_EQ(a.rows, 1);
    EXPECT_EQ(a.clashes, 4);  // a repeat, a day without code, days before and after the table
    EXPECT_EQ(r.out[3], 1.0);
    EXPECT_EQ(r.codes[3], 0);
    EXPECT_EQ(r.codes[4], -1);
}

}  // namespace
