/*
 * Checks tessel's row ranking and row sorting against values worked by hand or by direct O(n^2)
 * counts. rank_row is driven through the ranked helper for every tie method, both directions,
 * percentage ranks and the placement of missing values. rank_panel is run with one and with two
 * threads and the two outputs are compared byte for byte. sort_row_pairs and sort_row_packed are
 * checked against sort_row and against a stable std::sort of the present positions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "tessel/rank.hpp"

using tessel::Index;
using tessel::kNaN;
using tessel::RankOptions;
using tessel::TieMethod;

namespace {

// Takes x by value and gives rank_row a new scratch on each call, so no case sees buffers left by
// another. The output has one entry per input, NaN entries included.
std::vector<double> ranked(std::vector<double> x, RankOptions opt) {
    std::vector<double> out(x.size());
    tessel::RankScratch scratch;
    tessel::rank_row(x.data(), static_cast<Index>(x.size()), out.data(), opt, scratch);
    return out;
}

void expect_row(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t j = 0; j < got.size(); ++j) {
        if (std::isnan(want[j]))
            EXPECT_TRUE(std::isnan(got[j])) << "at " << j;
        else
            EXPECT_EQ(got[j], want[j]) << "at " << j;
    }
}

}  // namespace

TEST(RankRow, TieMethodsDirectionsAndMissing) {
    const double inf = std::numeric_limits<double>::infinity();
    // Sorted ascending, the present values are -inf, the tie -0.0/0.0, 1, the tie 2/2, then inf.
    // Under average the zeros share positions 2 and 3 (2.5) and the twos share 5 and 6 (5.5).
    // Under dense the twos get 4 and inf gets 5. The NaN stays NaN in every case.
    const std::vector<double> x = {2, 1, kNaN, 2, -inf, inf, -0.0, 0.0};
    struct Case {
        TieMethod method;
        bool ascending;
        std::vector<double> want;
    };
    const std::vector<Case> cases = {
        {TieMethod::average, true, {5.5, 4, kNaN, 5.5, 1, 7, 2.5, 2.5}},
        {TieMethod::min, true, {5, 4, kNaN, 5, 1, 7, 2, 2}},
        {TieMethod::max, true, {6, 4, kNaN, 6, 1, 7, 3, 3}},
        {TieMethod::first, true, {5, 4, kNaN, 6, 1, 7, 2, 3}},
        {TieMethod::dense, true, {4, 3, kNaN, 4, 1, 5, 2, 2}},
        {TieMethod::average, false, {2.5, 4, kNaN, 2.5, 7, 1, 5.5, 5.5}},
        {TieMethod::first, false, {2, 4, kNaN, 3, 7, 1, 5, 6}},
        {TieMethod::dense, false, {2, 3, kNaN, 2, 5, 1, 4, 4}},
    };
    for (const auto& c : cases) {
        // Labels a failing case with a number built from the method's enum value and the
        // direction.
        SCOPED_TRACE(static_cast<int>(c.method) * 2 + c.ascending);
        expect_row(ranked(x, {.method = c.method, .ascending = c.ascending}), c.want);
    }
    // pct divides by the count (dense: by the number of distinct values).
    expect_row(ranked({1, 2, 2, kNaN}, {.pct = true}), {1.0 / 3, 2.5 / 3, 2.5 / 3, kNaN});
    // Dense ranks 1, 2, 2 are divided by the two distinct values, giving 0.5, 1, 1. The average
    // case above instead divides 1, 2.5, 2.5 by the three present values.
    expect_row(ranked({1, 2, 2, kNaN}, {.method = TieMethod::dense, .pct = true}), {0.5, 1, 1, kNaN});
}

TEST(RankRow, MissingValuesAtTopOrBottom) {
    const std::vector<double> x = {1, kNaN, kNaN, 3};
    // Descending, 3 ranks 1 and 1 ranks 2. Under first the two NaNs follow in position order as 3
    // and 4.
    expect_row(ranked(x, {.method = TieMethod::first, .ascending = false, .na = tessel::NaPlacement::bottom}),
               {2, 3, 4, 1});
    // With NaN on top under dense, both NaNs form one group ranked 1, and then 1 and 3 take ranks
    // 2 and 3. Dividing by the three groups gives 1/3, 1/3, 2/3 and 1.
    expect_row(ranked(x, {.method = TieMethod::dense, .pct = true, .na = tessel::NaPlacement::top}),
               {2.0 / 3, 1.0 / 3, 1.0 / 3, 1});
}

TEST(RankRow, RadixPathsAgreeWithInsertionSort) {
    // Rows long enough for both radix widths, with many ties; compared against a direct O(n^2) count.
    for (Index n : {63, 700, 5000}) {
        std::vector<double> x(n);
        // sin * 40 rounded to integers and divided by 4 leaves only 81 possible values in [-10,
        // 10], so every row is full of ties. Every eleventh entry is missing.
        for (Index j = 0; j < n; ++j) x[j] = (j % 11 == 0) ? kNaN : std::round(std::sin(1.7 * j) * 40) / 4;
        // Under min, every member of a tie group gets the count of values strictly below it plus
        // one, which the inner loop recomputes.
        const auto got = ranked(x, {.method = TieMethod::min});
        for (Index j = 0; j < n; ++j) {
            if (std::isnan(x[j])) {
                EXPECT_TRUE(std::isnan(got[j]));
                continue;
            }
            Index below = 0;
            for (Index i = 0; i < n; ++i) below += x[i] < x[j];
            ASSERT_EQ(got[j], static_cast<double>(below + 1)) << "n=" << n << " j=" << j;
        }
    }
}

TEST(RankRow, ValuesSharingTheirHighBits) {
    // Values packed around a large number (long runs sharing the high key bits), values a few ulps apart, long
    // tie groups, and magnitudes beyond float range either way (the sort's float digest clamps them to the same
    // few digests): 'first' ranks check the order within ties too.
    for (Index n : {100, 5000}) {
        for (int kind : {0, 1, 2, 3}) {
            std::vector<double> x(n);
            for (Index j = 0; j < n; ++j) {
                // As j grows, the stride 7919 walks through every residue 0..n/3, so each step
                // value recurs about three times and its ties lie far apart in position.
                const double step = static_cast<double>((j * 7919) % (n / 3 + 1));
                // In kind 3 with n = 5000, the exponent step % 1200 - 600 spans -600 to 599, well
                // past float's exponent range. The sign alternates with j.
                x[j] = kind == 0   ? 1e9 + step * 1e-3
                       : kind == 1 ? std::nextafter(1.0, 2.0) + step * 4.440892098500626e-16
                       : kind == 2 ? (j % 3 == 0 ? 5.0 : 1e9)  // long tie groups
                                   : (j % 2 ? -1.0 : 1.0) * std::ldexp(1.0 + step / n, static_cast<int>(step) % 1200 - 600);
            }
            // A single missing value in the middle. The check below skips it, so only the ranks of
            // present values are verified.
            x[n / 2] = kNaN;
            const auto got = ranked(x, {.method = TieMethod::first});
            for (Index j = 0; j < n; ++j) {
                if (std::isnan(x[j])) continue;
                Index before = 0;
                // Under first, ties are ordered by position, so an equal value earlier in the row
                // counts as before.
                for (Index i = 0; i < n; ++i) before += x[i] < x[j] || (x[i] == x[j] && i < j);
                ASSERT_EQ(got[j], static_cast<double>(before + 1)) << "n=" << n << " kind=" << kind << " j=" << j;
            }
        }
    }
}

TEST(RankPanel, SameBitsForAnyThreadCount) {
    const Index rows = 97, cols = 3001;
    std::vector<double> x(rows * cols), a(rows * cols), b(rows * cols);
    // Integers in [-1000, 1000] with many repeats, and every thirteenth cell missing, ranked as
    // percentages.
    for (Index k = 0; k < rows * cols; ++k) x[k] = (k % 13 == 0) ? kNaN : std::round(std::cos(0.11 * k) * 1e3);
    const RankOptions opt{.pct = true};
    // The panel is ranked once with one thread and once with two, and the setting is set to 0
    // after both runs.
    tessel::set_num_threads(1);
    tessel::rank_panel(tessel::ConstPanel(x.data(), rows, cols), tessel::Panel(a.data(), rows, cols), opt);
    tessel::set_num_threads(2);
    tessel::rank_panel(tessel::ConstPanel(x.data(), rows, cols), tessel::Panel(b.data(), rows, cols), opt);
    tessel::set_num_threads(0);
    // memcmp compares raw bytes, so a difference in the last bit of any percentage, or a NaN
    // written differently, fails the test.
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(double)));
}

TEST(SortRow, PairsSortTheValuesWhosePartnerIsPresent) {
    for (Index n : {40, 3001}) {
        std::vector<double> x(n), partner(n), masked(n);
        for (Index j = 0; j < n; ++j) {
            x[j] = (j % 7 == 0) ? kNaN : std::round(std::sin(0.9 * j) * 30) / 3;
            partner[j] = (j % 5 == 0) ? kNaN : 1.0;
            // masked is x with NaN wherever partner is missing, so sort_row on it keeps exactly
            // the positions where both values are present.
            masked[j] = std::isnan(partner[j]) ? kNaN : x[j];
        }
        tessel::RankScratch a, b;
        // m is the number of entries sorted, and only the first m entries of each scratch's arrays
        // are compared.
        const Index m = tessel::sort_row_pairs(x.data(), partner.data(), n, a);
        ASSERT_EQ(m, tessel::sort_row(masked.data(), n, b));
        EXPECT_EQ(0, std::memcmp(a.sorted_order, b.sorted_order, m * sizeof(std::uint32_t)));
        EXPECT_EQ(0, std::memcmp(a.sorted_keys, b.sorted_keys, m * sizeof(std::uint64_t)));
    }
}

// The packed sort against the plain definition: positions in (value, position) order, a group opening exactly
// where the value changes, for rows of every length (a date's row, pooled samples): values a float does not
// tell apart (short and long runs), long tie groups, NaN, infinities and -0.0. One scratch serves every row,
// long ones first, as a thread's scratch does.
TEST(SortRowPacked, OrderAndTieGroupsOfShortAndLongRows) {
    const double inf = std::numeric_limits<double>::infinity();
    tessel::RankScratch scratch;
    // Kinds run 2, 0, 1, 3 and lengths fall from 600001 to 3001, all through one scratch, so each
    // shorter row reuses buffers grown for a longer one.
    for (int kind : {2, 0, 1, 3}) {
        for (Index n : {600001, 150000, 3001}) {
            std::vector<double> x(n);
            for (Index j = 0; j < n; ++j) {
                const double s = std::sin(0.37 * static_cast<double>(j) + kind);
                // Kind 1 rounds to quarters in [-1, 1], leaving 9 values and long ties. Kind 2
                // adds multiples of 2^-40 to 1.0, giving distinct doubles very close together.
                // Kind 3 multiplies by 1, 1+2^-40 or 1+2^-39, which makes short runs of nearly
                // equal values.
                x[j] = kind == 0   ? s * 1e3
                       : kind == 1 ? std::round(s * 4) / 4                                  // long tie groups
                       : kind == 2 ? 1.0 + std::ldexp(static_cast<double>(j % 5000), -40)  // one float digest
                                   : std::round(s * 1e4) * (1.0 + std::ldexp(j % 3, -40));  // short runs
                // Every eleventh entry from position 3 is missing, whatever the kind. The fixed
                // positions 5, 17, 29 and 41 below fall outside that pattern.
                if (j % 11 == 3) x[j] = kNaN;
            }
            // -0.0 at 29 and 0.0 at 41 compare equal, so the stable order keeps -0.0 first and no
            // group opens between them.
            x[5] = inf, x[17] = -inf, x[29] = -0.0, x[41] = 0.0;
            std::vector<std::uint32_t> packed(n);
            const Index m = tessel::sort_row_packed(x.data(), n, scratch, packed.data());
            std::vector<std::uint32_t> want;
            for (Index j = 0; j < n; ++j)
                if (!std::isnan(x[j])) want.push_back(static_cast<std::uint32_t>(j));
            // stable_sort on the present positions gives (value, position) order, which the packed
            // output must reproduce.
            std::stable_sort(want.begin(), want.end(), [&](std::uint32_t a, std::uint32_t b) { return x[a] < x[b]; });
            ASSERT_EQ(m, static_cast<Index>(want.size()));
            for (Index z = 0; z < m; ++z) {
                // The top bit marks the first entry of each tie group and the low bits hold the
                // position. Positions stay below 2^31 at these lengths.
                const std::uint32_t opens = z == 0 || x[want[z]] != x[want[z - 1]] ? 0x80000000u : 0u;
                ASSERT_EQ(packed[z], want[z] | opens) << "n=" << n << " kind=" << kind << " z=" << z;
            }
            tessel::RankScratch plain;
            // sort_row on the same row must report the same count and the same position order.
            ASSERT_EQ(tessel::sort_row(x.data(), n, plain), m);
            for (Index z = 0; z < m; ++z) ASSERT_EQ(plain.sorted_order[z], want[z]);
        }
    }
}
