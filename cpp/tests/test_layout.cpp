/*
 * Tests place_rows, which scatters batches of rows keyed by id into output cells through id runs
 * and a day-to-code table, and the decimal codes that let a float64 column be stored as scaled
 * int32. Each call takes ids, days, input columns, the runs (first, stop, dest), the day table
 * with its base day, a by-date switch, the output columns and a mark array. It returns the rows
 * placed, the clashes and, per column, whether encoding failed. The Rows fixture keeps outputs and
 * marks across calls, so several batches can fill one layout.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tessel/layout.hpp"

namespace {

using tessel::Index;

// Two runs of row ids, [10, 14) to places 3.. and [20, 23) to places 0..; ids 14..19 belong to no run.
struct Rows {
    // Run k covers ids [first[k], stop[k]) and starts at place dest[k], so id 12 lands at place 3
    // + (12 - 10) = 5 and id 21 at place 0 + 1 = 1.
    std::vector<std::int64_t> first{10, 20}, stop{14, 23}, dest{3, 0};
    // Indexed by day minus the base day 100: day 102 gives code 1, and days below 100 or from 105
    // on fall outside the table.
    std::vector<std::int32_t> day_code{0, -1, 1, 2, 3};  // day 101 has no code
    // -9.0 and -1 fill every place no row has written, so the tests can tell untouched places
    // apart.
    std::vector<double> out = std::vector<double>(7, -9.0);
    std::vector<std::int16_t> codes = std::vector<std::int16_t>(7, -1);

    tessel::Placed place(const std::vector<std::int64_t>& ids, const std::vector<std::int32_t>& days,
                         const std::vector<double>& values) {
        const double* in[] = {values.data()};
        const tessel::PlacedColumn outs[] = {{out.data()}};
        // With by_date false, a row's place comes from its id's offset in its run, and its mark is
        // its day's code.
        return tessel::place_rows<std::int16_t>(ids.data(), days.data(), static_cast<Index>(ids.size()), in,
                                                {first.data(), stop.data(), dest.data(), 2}, day_code.data(),
                                                static_cast<Index>(day_code.size()), 100, false, outs, codes.data());
    }
};

TEST(PlaceRows, BatchesInAnyOrderLandByRowId) {
    Rows r;
    // Second batch first, ids going back and forward inside it, and rows outside every run skipped.
    auto a = r.place({22, 20, 16, 21}, {104, 102, 100, 103}, {2.2, 2.0, -1.0, 2.1});
    // Ids 5 and 30 lie outside both runs, so they are skipped without counting as clashes, as 16
    // is.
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
    // Id 11's row was refused, so its place keeps the untouched mark -1.
    EXPECT_EQ(r.codes[4], -1);
}

TEST(PlaceRows, ByDateEachRowTakesItsDaysCellOfItsRunsColumn) {
    // Columns of 4 dates: run [10, 14) is column 1 (cells 4..7), run [20, 23) column 0 (cells 0..3).
    std::vector<std::int64_t> first{10, 20}, stop{14, 23}, dest{4, 0}, ids{10, 12, 20, 22, 21, 16};
    std::vector<std::int32_t> day_code{0, 1, 2, 3}, days{100, 103, 101, 103, 103, 100};
    std::vector<double> values{1.0, 1.3, 2.1, 2.3, 9.0, 9.0}, out(8, -9.0);
    std::vector<std::int8_t> marks(8, -1);
    const double* in[] = {values.data()};
    const tessel::PlacedColumn outs[] = {{out.data()}};
    // With by_date true the cell is dest plus the day's code, not the id's offset: id 12 on day
    // 103 goes to 4 + 3 = 7, and id 20 on day 101 goes to 0 + 1 = 1.
    auto placed = tessel::place_rows<std::int8_t>(ids.data(), days.data(), 6, in, {first.data(), stop.data(), dest.data(), 2},
                                                  day_code.data(), 4, 100, true, outs, marks.data());
    EXPECT_EQ(placed.rows, 4);
    EXPECT_EQ(placed.clashes, 1);  // id 21 on the day id 22 took; id 16 is in no run
    EXPECT_EQ(out, (std::vector<double>{-9.0, 2.1, -9.0, 2.3, 1.0, -9.0, -9.0, 1.3}));
    // In this mode every written cell is marked 0 rather than with its day's code.
    EXPECT_EQ(marks, (std::vector<std::int8_t>{-1, 0, -1, 0, 0, -1, -1, 0}));
}

TEST(DecimalCodes, EveryCodeDecodesToItsDoubleBitForBit) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double v;
        int k;
        bool ok;
    };
    const Case cases[] = {
        {0.1234, 4, true},     {-3.5, 1, true},      {0.1234, 3, false},          {0.123456, 6, true},
        {0.0, 0, true},        {-0.0, 4, true},      {2147.483646, 6, true},      {2147.483647, 6, false},
        {-2147483646.0, 0, true}, {1e12, 0, false},  {inf, 0, false},             {-inf, 4, false},
        {0.1 + 0.2, 9, false}, {tessel::kNaN, 4, true}, {-tessel::kNaN, 4, false}, {5e-324, 9, false},
    };
    for (const Case& c : cases) {
        std::int32_t code = 0;
        // Encoding fails when v has more places than k, as 0.1234 at k=3 does, or is too large, as
        // 1e12 is; 2147.483646 at six places still encodes while 2147.483647 does not. NaN
        // round-trips bit for bit, but -NaN does not encode.
        EXPECT_EQ(tessel::encode_decimal(c.v, tessel::decimal_scale(c.k), code), c.ok) << c.v << " k=" << c.k;
        if (c.ok)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(tessel::decode_decimal(code, tessel::decimal_scale(c.k))),
                      std::bit_cast<std::uint64_t>(c.v)) << c.v;
    }
    const std::vector<double> four{0.5, -1.25, 0.1234, tessel::kNaN, -0.0}, none{0.1 + 0.2, 1.0}, empty{tessel::kNaN, -0.0};
    // decimal_places gives the places a column needs, 4 here from 0.1234. It gives -1 when some
    // value, such as 0.1 + 0.2, has no code, and -2 when the column holds only NaN and -0.0.
    EXPECT_EQ(tessel::decimal_places(four.data(), 5), 4);
    EXPECT_EQ(tessel::decimal_places(none.data(), 2), -1);
    EXPECT_EQ(tessel::decimal_places(empty.data(), 2), -2);
}

TEST(PlaceRows, ACodeColumnMeetingAValueWithoutCodeFailsAloneAndRewritesLeaveCodesAlone) {
    Rows r;
    std::vector<std::int32_t> codes(7, 0), codes2(7, 0);
    std::vector<std::int64_t> ids{10, 11, 20}, first{10, 20}, stop{14, 23}, dest{3, 0};
    std::vector<std::int32_t> days{100, 102, 102};
    std::vector<double> good{0.25, -0.0, 1.5}, bad{0.25, 0.1 + 0.2, 1.5};
    const double* in[] = {good.data(), bad.data()};
    // Both outputs are int32 codes at two places with no float64 buffer, so 0.25 is stored as 25
    // and 1.5 as 150.
    const tessel::PlacedColumn outs[] = {{nullptr, codes.data(), 2}, {nullptr, codes2.data(), 2}};
    auto placed = tessel::place_rows<std::int16_t>(ids.data(), days.data(), 3, in, {first.data(), stop.data(), dest.data(), 2},
                                                   r.day_code.data(), 5, 100, false, outs, r.codes.data());
    EXPECT_EQ(placed.rows, 3);
    // failed flags each input column; the second fails on 0.1 + 0.2 while the rows are still
    // placed for the first.
    EXPECT_EQ(placed.failed, (std::vector<std::uint8_t>{0, 1}));
    EXPECT_EQ(codes, (std::vector<std::int32_t>{150, 0, 0, 25, tessel::kDecimalNegZero, 0, 0}));
    // The failed column's code buffer stays all zeros, even at the places whose values 0.25 and
    // 1.5 had codes.
    EXPECT_EQ(codes2, std::vector<std::int32_t>(7, 0));
    // The failed column written again as float64: the same places, without touching the date codes.
    const auto marks = r.codes;
    std::vector<double> floats(7, -9.0);
    const double* again[] = {bad.data()};
    const tessel::PlacedColumn as_floats[] = {{floats.data()}};
    placed = tessel::place_rows<std::int16_t>(ids.data(), days.data(), 3, again, {first.data(), stop.data(), dest.data(), 2},
                                              r.day_code.data(), 5, 100, false, as_floats, r.codes.data(), false);
    EXPECT_EQ(placed.rows, 3);
    EXPECT_EQ(placed.clashes, 0);
    EXPECT_EQ(floats, (std::vector<double>{1.5, -9.0, -9.0, 0.25, 0.1 + 0.2, -9.0, -9.0}));
    EXPECT_EQ(r.codes, marks);
}

}  // namespace
