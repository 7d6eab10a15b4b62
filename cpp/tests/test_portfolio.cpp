#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "tessel/portfolio.hpp"

using tessel::ConstPanel;
using tessel::GroupCode;
using tessel::Index;
using tessel::kNaN;

namespace {

// Codes of a single factor row (placed on row 0, read back from row 1 where the analysis uses it).
std::vector<GroupCode> codes_of(const std::vector<double>& row, int q, bool ascending) {
    const Index n = static_cast<Index>(row.size());
    std::vector<double> x(row);
    x.resize(2 * row.size(), kNaN);
    std::vector<GroupCode> codes(2 * row.size());
    tessel::quantile_group_codes(ConstPanel(x.data(), 2, n), q, ascending, codes);
    for (Index j = 0; j < n; ++j) EXPECT_EQ(codes[j], -1) << "row 0 has no previous factor row";
    return {codes.begin() + n, codes.end()};
}

}  // namespace

TEST(QuantileGroupCodes, WorkedExamples) {
    struct Case {
        int q;
        Index n;
        std::vector<GroupCode> expected;  // group of ranks 1..n
    };
    const std::vector<Case> cases = {
        {5, 10, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4}},
        {5, 3, {0, 2, 4}},
        {5, 2, {0, 4}},
        {5, 1, {0}},
        {3, 7, {0, 0, 0, 1, 1, 2, 2}},
        {1, 4, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // Values n, n-1, ..., 1: ascending ranks them in reverse column order.
        std::vector<double> row;
        for (Index j = 0; j < c.n; ++j) row.push_back(static_cast<double>(c.n - j));
        const auto asc = codes_of(row, c.q, true);
        const auto desc = codes_of(row, c.q, false);
        for (Index j = 0; j < c.n; ++j) {
            EXPECT_EQ(asc[j], c.expected[c.n - 1 - j]) << "q=" << c.q << " n=" << c.n << " col " << j;
            EXPECT_EQ(desc[j], c.expected[j]) << "q=" << c.q << " n=" << c.n << " col " << j;
        }
    }
}

TEST(QuantileGroupCodes, TiesInColumnOrderAndNaNUngrouped) {
    // Equal values are ranked in column order in both directions, so they may split across groups.
    const auto asc = codes_of({2.0, kNaN, 1.0, 1.0, 1.0, 3.0}, 5, true);
    EXPECT_EQ(asc, (std::vector<GroupCode>{3, -1, 0, 1, 2, 4}));
    const auto desc = codes_of({2.0, kNaN, 1.0, 1.0, 1.0, 3.0}, 5, false);
    EXPECT_EQ(desc, (std::vector<GroupCode>{1, -1, 2, 3, 4, 0}));
}

TEST(QuantilePeriodReturns, StaggeredSchedulesOfPeriodThree) {
    // Two instruments, two groups of one. A is in the low group on rows 1-4 (factor rows 0-3), B from row 5.
    // A doubles every row, B stays flat, so the low group's daily return under a schedule is 1 while it holds
    // A and 0 while it holds B. Schedule i rebalances on rows i, i+3, ...: on row 5 schedule 1 holds row 4's
    // groups (A), schedule 2 row 5's (B), schedule 3 row 3's (A); row 2 averages schedules 1 and 2 only.
    const Index T = 9, N = 2;
    std::vector<double> factor, cum;
    for (Index t = 0; t < T; ++t) {
        factor.insert(factor.end(), {t < 4 ? 1.0 : 2.0, t < 4 ? 2.0 : 1.0});
        cum.insert(cum.end(), {std::pow(2.0, static_cast<double>(t)), 1.0});
    }
    std::vector<GroupCode> codes(T * N);
    tessel::quantile_group_codes(ConstPanel(factor.data(), T, N), 2, true, codes);
    std::vector<double> ret(2 * T), turn(2 * T);
    tessel::quantile_period_returns(codes, ConstPanel(cum.data(), T, N), 2, 3, ret, turn);
    const double third = 1.0 / 3.0;
    const std::vector<double> low = {kNaN, 1, 1, 1, 1, 2 * third, third, 0, 0};
    const std::vector<double> low_turnover = {kNaN, 0, 0, 0, 0, third, third, third, 0};
    for (Index t = 0; t < T; ++t) {
        if (t == 0) {
            EXPECT_TRUE(std::isnan(ret[0]) && std::isnan(ret[T]) && std::isnan(turn[0]) && std::isnan(turn[T]));
            continue;
        }
        EXPECT_NEAR(ret[t], low[t], 1e-15) << "row " << t;
        EXPECT_NEAR(ret[T + t], 1.0 - low[t], 1e-15) << "row " << t;
        EXPECT_NEAR(turn[t], low_turnover[t], 1e-15) << "row " << t;
        EXPECT_NEAR(turn[T + t], low_turnover[t], 1e-15) << "row " << t;
    }
}

TEST(QuantilePeriodReturns, TurnoverCountsOnlyJoiners) {
    // Two groups over four instruments; factor rows swap the middle pair, so on each rebalance one member of
    // each group of two is new: turnover 1/2 there.
    const Index T = 4, N = 4;
    std::vector<double> factor = {1, 2, 3, 4, 1, 3, 2, 4, 1, 2, 3, 4, 1, 3, 2, 4};
    std::vector<double> cum(T * N, 1.0);
    std::vector<GroupCode> codes(T * N);
    tessel::quantile_group_codes(ConstPanel(factor.data(), T, N), 2, true, codes);
    std::vector<double> ret(2 * T), turn(2 * T);
    tessel::quantile_period_returns(codes, ConstPanel(cum.data(), T, N), 2, 1, ret, turn);
    for (Index k = 0; k < 2; ++k) {
        EXPECT_DOUBLE_EQ(turn[k * T + 1], 0.0);
        EXPECT_DOUBLE_EQ(turn[k * T + 2], 0.5);
        EXPECT_DOUBLE_EQ(turn[k * T + 3], 0.5);
        EXPECT_DOUBLE_EQ(ret[k * T + 2], 0.0);
    }
}

TEST(FactorPeriodReturns, TwoInstrumentLongShort) {
    // Factor 1 and 3 on row 0: descending weights -0.5 / +0.5 on row 1, ascending the opposite.
    const Index T = 2, N = 2;
    std::vector<double> factor = {1.0, 3.0, kNaN, kNaN};
    std::vector<double> cum = {1.0, 1.0, 1.1, 0.8};
    std::vector<double> daily(T);
    tessel::factor_period_returns(ConstPanel(factor.data(), T, N), ConstPanel(cum.data(), T, N), 1, false, daily);
    EXPECT_TRUE(std::isnan(daily[0]));
    EXPECT_NEAR(daily[1], -0.5 * 0.1 + 0.5 * -0.2, 1e-15);
    tessel::factor_period_returns(ConstPanel(factor.data(), T, N), ConstPanel(cum.data(), T, N), 1, true, daily);
    EXPECT_NEAR(daily[1], 0.5 * 0.1 - 0.5 * -0.2, 1e-15);
}

TEST(PortfolioKernels, SameBitsForAnyThreadCount) {
    const Index T = 97, N = 1100;  // more than two column chunks
    std::vector<double> factor(T * N), cum(T * N);
    for (Index k = 0; k < T * N; ++k) {
        factor[k] = (k % 13 == 0) ? kNaN : std::sin(0.37 * static_cast<double>(k));
        cum[k] = (k % 29 == 0) ? kNaN : 1.0 + 0.1 * std::cos(0.11 * static_cast<double>(k));
    }
    auto run = [&](int threads) {
        tessel::set_num_threads(threads);
        std::vector<GroupCode> codes(T * N);
        tessel::quantile_group_codes(ConstPanel(factor.data(), T, N), 5, false, codes);
        std::vector<double> out(5 * T), turn(5 * T), daily(T);
        tessel::quantile_period_returns(codes, ConstPanel(cum.data(), T, N), 5, 4, out, turn);
        tessel::factor_period_returns(ConstPanel(factor.data(), T, N), ConstPanel(cum.data(), T, N), 4, true, daily);
        out.insert(out.end(), turn.begin(), turn.end());
        out.insert(out.end(), daily.begin(), daily.end());
        std::vector<std::uint8_t> flags(T * N);
        for (Index k = 0; k < T * N; ++k) flags[k] = static_cast<std::uint8_t>((k * 7919) % 11 < 3 ? k % 4 : 0);
        std::vector<double> mean(T), spread(T), buys(T), sells(T);
        tessel::factor_row_spread(ConstPanel(factor.data(), T, N), mean, spread);
        tessel::factor_period_returns(ConstPanel(factor.data(), T, N), ConstPanel(cum.data(), T, N), 4, true, mean,
                                      spread, daily, flags, buys, sells);
        out.insert(out.end(), daily.begin(), daily.end());
        out.insert(out.end(), buys.begin(), buys.end());
        out.insert(out.end(), sells.begin(), sells.end());
        tessel::set_num_threads(0);
        return out;
    };
    const auto one = run(1), two = run(2);
    ASSERT_EQ(one.size(), two.size());
    EXPECT_EQ(0, std::memcmp(one.data(), two.data(), one.size() * sizeof(double)));
}

// A tied factor with NaN cells and cumulative prices with NaN cells, a zero base (row 5, column 3) and an
// infinite one (row 9, column inf_col): the awkward inputs the multi-period kernels are checked on.
static std::pair<std::vector<double>, std::vector<double>> awkward_factor_and_prices(Index T, Index N, Index inf_col) {
    std::vector<double> factor(T * N), cum(T * N);
    for (Index k = 0; k < T * N; ++k) {
        factor[k] = (k % 17 == 0) ? kNaN : std::round(4.0 * std::sin(0.29 * static_cast<double>(k)));
        cum[k] = (k % 23 == 0) ? kNaN : 1.0 + 0.2 * std::cos(0.13 * static_cast<double>(k));
    }
    cum[5 * N + 3] = 0.0;
    cum[9 * N + inf_col] = std::numeric_limits<double>::infinity();
    return {std::move(factor), std::move(cum)};
}

TEST(PortfolioKernels, SeveralPeriodsInOneCallGiveTheBitsOfOneCallEach) {
    // More rows than a block of rebalance rows and columns than a tile; NaN prices, a zero and an infinite
    // base; periods out of order, repeated, and longer than the panel.
    const Index T = 83, N = 150;
    const int q = 4;
    const auto [factor, cum] = awkward_factor_and_prices(T, N, 4);
    std::vector<GroupCode> codes(T * N);
    tessel::quantile_group_codes(ConstPanel(factor.data(), T, N), q, true, codes);
    const std::vector<Index> periods = {5, 1, 20, 5, T, 3 * T};
    const std::size_t P = periods.size(), cells = static_cast<std::size_t>(q * T);
    for (int threads : {1, 2}) {
        tessel::set_num_threads(threads);
        std::vector<double> ret(P * cells), turn(P * cells), per(P * q);
        tessel::quantile_period_returns(codes, ConstPanel(cum.data(), T, N), q, periods, ret, turn, per);
        for (std::size_t f = 0; f < P; ++f) {
            std::vector<double> r1(cells), t1(cells), p1(q);
            tessel::quantile_period_returns(codes, ConstPanel(cum.data(), T, N), q, periods[f], r1, t1, p1);
            EXPECT_EQ(0, std::memcmp(r1.data(), ret.data() + f * cells, cells * sizeof(double))) << "period " << periods[f];
            EXPECT_EQ(0, std::memcmp(t1.data(), turn.data() + f * cells, cells * sizeof(double))) << "period " << periods[f];
            EXPECT_EQ(0, std::memcmp(p1.data(), per.data() + f * q, q * sizeof(double))) << "period " << periods[f];
        }
        tessel::set_num_threads(0);
    }
}

TEST(PortfolioKernels, FactorReturnsOfSeveralPeriodsInOneWalkGiveTheBitsOfTheScheduleWalk) {
    // The one-walk kernel against the walk of the tradable kernel with no trade refused (its own code path):
    // columns over two chunks, NaN weights and prices, a zero and an infinite base, periods out of order,
    // repeated and longer than the panel, both directions, one and two threads.
    const Index T = 61, N = 1100;
    const auto [factor, cum] = awkward_factor_and_prices(T, N, 700);
    const std::vector<Index> periods = {5, 1, 20, 5, T, 3 * T};
    const std::size_t P = periods.size();
    std::vector<double> mean(T), spread(T);
    tessel::factor_row_spread(ConstPanel(factor.data(), T, N), mean, spread);
    const std::vector<std::uint8_t> flags(T * N, 0);
    for (bool ascending : {false, true})
        for (int threads : {1, 2}) {
            tessel::set_num_threads(threads);
            std::vector<double> all(P * T);
            tessel::factor_period_returns(ConstPanel(factor.data(), T, N), ConstPanel(cum.data(), T, N), periods,
                                          ascending, mean, spread, all);
            for (std::size_t f = 0; f < P; ++f) {
                std::vector<double> one(T), buys(T), sells(T);
                tessel::factor_period_returns(ConstPanel(factor.data(), T, N), ConstPanel(cum.data(), T, N),
                                              periods[f], ascending, mean, spread, one, flags, buys, sells);
                EXPECT_EQ(0, std::memcmp(one.data(), all.data() + f * T, T * sizeof(double)))
                    << "period " << periods[f] << (ascending ? " ascending" : "") << ", threads " << threads;
                EXPECT_TRUE(std::isnan(all[f * T]));
                EXPECT_FALSE(std::isnan(all[f * T + T - 1]));
            }
            tessel::set_num_threads(0);
        }
}

TEST(PortfolioKernels, RejectBadArguments) {
    std::vector<double> x(4, 1.0), out(2);
    std::vector<GroupCode> codes(4);
    EXPECT_THROW(tessel::quantile_group_codes(ConstPanel(x.data(), 2, 2), 0, true, codes), std::invalid_argument);
    EXPECT_THROW(tessel::factor_period_returns(ConstPanel(x.data(), 2, 2), ConstPanel(x.data(), 2, 2), 0, true, out),
                 std::invalid_argument);
    std::vector<double> ret(2), turn(2);
    EXPECT_THROW(tessel::quantile_period_returns(codes, ConstPanel(x.data(), 2, 2), 1, -1, ret, turn),
                 std::invalid_argument);
}
