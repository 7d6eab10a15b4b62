/*
 * Checks the tessel correlation kernels against hand-worked values and against each other.
 * correlate_valid_pairs serves as the per-pair reference. correlation_by_row,
 * lagged_correlation_by_row and pooled_correlation_by_group, run on materialised forward returns,
 * are then the references that the fused ic_from_daily_returns and ic_from_sorted_returns must
 * match. The thread count set by set_num_threads is global state, so each threaded test sets it
 * back to 0 before it ends. Results are compared with memcmp, so the exact bits of each double,
 * and which cells are NaN, must agree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tessel/correlation.hpp"
#include "tessel/group_correlation.hpp"
#include "tessel/ic_decay.hpp"
#include "tessel/returns.hpp"

using tessel::ConstPanel;
using tessel::Index;
using tessel::kNaN;
using tessel::Panel;

TEST(Correlation, ValidPairsTiesAndDegenerateRows) {
    tessel::CorrelationScratch s;
    const double x[] = {1, 2, kNaN, 4, 3, 3};
    const double y[] = {10, 20, 5, kNaN, 40, 30};
    // valid pairs: (1,10) (2,20) (3,40) (3,30)
    auto p = tessel::correlate_valid_pairs(x, y, 6, false, s);
    // A pair counts only when both sides are non-NaN, so the 6 cells give 4 pairs, and the two 3s
    // in x form a tie.
    EXPECT_EQ(p.pairs, 4);
    EXPECT_NEAR(p.value, 0.9438798074485389, 1e-14);
    // ranks x: 1 2 3.5 3.5, y: 1 2 4 3
    auto r = tessel::correlate_valid_pairs(x, y, 6, true, s);
    EXPECT_NEAR(r.value, 0.9486832980505138, 1e-14);

    const double c[] = {2, 2, 2};
    const double z[] = {1, 2, 3};
    // A constant side has zero spread, so the result is NaN whichever argument is constant and
    // whether or not ranks are used.
    EXPECT_TRUE(std::isnan(tessel::correlate_valid_pairs(c, z, 3, true, s).value));
    EXPECT_TRUE(std::isnan(tessel::correlate_valid_pairs(z, c, 3, false, s).value));
    // squares beyond the double range: scaled, not 0 or NaN
    const double huge[] = {1e200, 3e200, 2e200};
    // Centred, huge is -1, 1, 0 times 1e200 and z is -1, 0, 1, so the cross sum is 1 and each sum
    // of squares is 2 in those units, giving 1 / sqrt(2 * 2) = 0.5; the raw squares near 1e400
    // would overflow a double.
    EXPECT_NEAR(tessel::correlate_valid_pairs(huge, z, 3, false, s).value, 0.5, 1e-14);
    const double one[] = {kNaN, kNaN, 1};
    // Only the third cell is present in both inputs, so one pair is counted, which is too few to
    // correlate and gives NaN.
    auto single = tessel::correlate_valid_pairs(one, z, 3, false, s);
    EXPECT_TRUE(std::isnan(single.value));
    EXPECT_EQ(single.pairs, 1);
}

// Each row is computed once with one thread and once with two; memcmp demands identical bits, so
// per-row sums must not depend on how the rows are split.
TEST(Correlation, SameBitsForAnyThreadCount) {
    const Index rows = 203, cols = 389;
    std::vector<double> x(rows * cols), y1(rows * cols), y2(rows * cols);
    for (Index k = 0; k < rows * cols; ++k) {
        // Every 11th factor cell is NaN and the rest are sines rounded to integers in -10..10,
        // giving many ties for the rank path; y1 is NaN at every 7th cell and y2 nowhere.
        x[k] = (k % 11 == 0) ? kNaN : std::round(10 * std::sin(0.3 * k));
        y1[k] = (k % 7 == 0) ? kNaN : std::cos(0.11 * k);
        y2[k] = std::sin(0.05 * k * k);
    }
    // Both return panels are correlated against the same factor, so ic and n are rows x 2, with
    // one column per panel.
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
        // memcmp compares raw bits, so a difference in the last ulp or in where NaN appears fails
        // the test.
        EXPECT_EQ(0, std::memcmp(ic1.data(), ic2.data(), ic1.size() * sizeof(double)));
        EXPECT_EQ(n1, n2);
    }
    // Setting the count back to 0, as every test here does, keeps later tests from inheriting the
    // 2-thread setting.
    tessel::set_num_threads(0);
}

namespace {

// The fused IC against correlation_by_row of the materialised forward returns, and its decay against
// lagged_correlation_by_row of them, bit for bit, with either memory order for both panels and 1 and 2 threads. Returns the pairs per (date, period) for checks on the fixture.
std::vector<std::int64_t> expect_fused_ic_matches(Index dates, Index cols, Index T, const std::vector<Index>& rows,
                                                  const std::vector<Index>& periods) {
    // x and r are row-major (date by instrument), while xt and rt hold the same values
    // column-major, so each fused call can run on either layout and must give the same bits.
    std::vector<double> x(dates * cols), xt(dates * cols), r(T * cols), rt(T * cols);
    for (Index i = 0; i < dates; ++i)
        for (Index j = 0; j < cols; ++j) {
            const Index k = i * cols + j;
            // factor ties and gaps
            x[k] = (k % 11 == 0) ? kNaN : (j % 4 == 0 ? std::round(3 * std::sin(0.3 * k)) : std::sin(0.37 * k));
            xt[j * dates + i] = x[k];
        }
    for (Index t = 0; t < T; ++t)
        for (Index j = 0; j < cols; ++j) {
            const Index k = t * cols + j;
            // Returns are NaN at every 17th cell, and the cosine's frequency depends on the
            // column, so instruments differ from one another.
            r[k] = (k % 17 == 0) ? kNaN : 0.02 * std::cos(0.11 * k * (j % 5 + 1));
            rt[j * T + t] = r[k];
        }
    const Index n = static_cast<Index>(periods.size());
    // There is one dates x cols panel per period, side by side in fwd. outs writes them and ys
    // reads the same memory, so the references see exactly what forward_returns_from_daily
    // produced.
    std::vector<double> fwd(n * dates * cols);
    std::vector<Panel> outs;
    std::vector<ConstPanel> ys;
    for (Index f = 0; f < n; ++f) {
        outs.emplace_back(fwd.data() + f * dates * cols, dates, cols);
        ys.emplace_back(fwd.data() + f * dates * cols, dates, cols);
    }
    // These materialised forward returns, one panel per period for each date's row, feed the
    // reference kernels, while the fused call below works from r and rows directly.
    tessel::forward_returns_from_daily(ConstPanel(r.data(), T, cols), rows, periods, outs);

    // The second DatePanel of each pair wraps the transposed buffer, so its ConstPanel is cols x
    // dates, and the flag true marks the column-major layout.
    const tessel::DatePanel factors[] = {tessel::DatePanel(ConstPanel(x.data(), dates, cols)),
                                         tessel::DatePanel(ConstPanel(xt.data(), cols, dates), true)};
    const tessel::DatePanel returns[] = {tessel::DatePanel(ConstPanel(r.data(), T, cols)),
                                         tessel::DatePanel(ConstPanel(rt.data(), cols, T), true)};
    // want_n is filled by the reference correlation_by_row, indexed date * n + period, and
    // returned for the caller's checks.
    std::vector<std::int64_t> want_n(dates * n);
    const Index lags = 6, groups = 3;
    // lagged_correlation_by_row takes DatePanel arguments, so the forward-return views are
    // converted.
    std::vector<tessel::DatePanel> fwd_panels(ys.begin(), ys.end());
    // Industries: per date (instruments moving between them, some in none) and one per instrument for every date.
    std::vector<std::int32_t> codes(dates * cols), fixed(cols);
    for (Index t = 0; t < dates; ++t)
        for (Index j = 0; j < cols; ++j) codes[t * cols + j] = static_cast<std::int32_t>((j + t / 7) % (groups + 1)) - 1;
    for (Index j = 0; j < cols; ++j) fixed[j] = static_cast<std::int32_t>(j % groups);
    // The reference pooled_correlation_by_group reads a full dates x cols code panel, so the fixed
    // codes are copied to every date.
    std::vector<std::int32_t> fixed_panel(dates * cols);
    for (Index t = 0; t < dates; ++t) std::copy(fixed.begin(), fixed.end(), fixed_panel.begin() + t * cols);
    const tessel::PanelView<const std::int32_t> code_views[] = {
        tessel::PanelView<const std::int32_t>(codes.data(), dates, cols),
        tessel::PanelView<const std::int32_t>(fixed.data(), dates, cols, 0)};
    const std::int32_t* code_panels[] = {codes.data(), fixed_panel.data()};
    for (bool rank : {false, true}) {
        std::vector<double> want(dates * n), want_decay(lags * dates * n), want_group[2];
        std::vector<std::int64_t> want_decay_n(lags * dates), want_group_n[2], want_members[2];
        // References for both code layouts are computed up front, because the loop below picks one
        // layout per case.
        for (int c = 0; c < 2; ++c) {
            want_group[c].resize(groups * n);
            want_group_n[c].resize(groups * n);
            want_members[c].resize(groups);
            tessel::pooled_correlation_by_group(ConstPanel(x.data(), dates, cols), ys,
                                                tessel::PanelView<const std::int32_t>(code_panels[c], dates, cols), groups,
                                                rank, Panel(want_group[c].data(), groups, n),
                                                tessel::PanelView<std::int64_t>(want_group_n[c].data(), groups, n),
                                                want_members[c]);
        }
        tessel::correlation_by_row(ConstPanel(x.data(), dates, cols), ys, rank, Panel(want.data(), dates, n),
                                   tessel::PanelView<std::int64_t>(want_n.data(), dates, n));
        // want_decay stacks lags blocks of dates rows, one column per period; its pair counts are
        // one per lag and date, shared by all panels.
        tessel::lagged_correlation_by_row(ConstPanel(x.data(), dates, cols), fwd_panels, lags, rank,
                                          Panel(want_decay.data(), lags * dates, n),
                                          tessel::PanelView<std::int64_t>(want_decay_n.data(), lags, dates));
        // This gives sixteen cases: two thread counts, both factor layouts, both return layouts,
        // and with or without the decay output.
        for (int threads : {1, 2})
            for (const auto& factor : factors)
                for (const auto& daily : returns)
                    for (Index with_lags : {Index{0}, lags}) {
                        // With lags 6, which is even, c follows the thread count alone: 1 thread
                        // uses per-instrument codes and 2 threads per-date codes, each with and
                        // without decay.
                        const int c = (threads + static_cast<int>(with_lags)) % 2;  // each code layout both ways
                        SCOPED_TRACE(testing::Message() << "rank " << rank << " threads " << threads
                                                        << " factor by column " << factor.by_column
                                                        << " returns by column " << daily.by_column << " lags " << with_lags
                                                        << " codes " << (c ? "per instrument" : "per date"));
                        std::vector<double> got(dates * n), got_decay(with_lags * dates * n), got_group(groups * n);
                        std::vector<std::int64_t> got_n(dates * n), got_decay_n(with_lags * dates), got_group_n(groups * n),
                            got_members(groups);
                        tessel::set_num_threads(threads);
                        // The fused call produces the IC, the decay (none when with_lags is 0) and
                        // the grouped IC from the daily returns, rows and periods, not from fwd.
                        tessel::ic_from_daily_returns(
                            factor, daily, rows, periods, rank, Panel(got.data(), dates, n),
                            tessel::PanelView<std::int64_t>(got_n.data(), dates, n),
                            {with_lags, Panel(got_decay.data(), with_lags * dates, n),
                             tessel::PanelView<std::int64_t>(got_decay_n.data(), with_lags, dates)},
                            {true, code_views[c], groups, Panel(got_group.data(), groups, n),
                             tessel::PanelView<std::int64_t>(got_group_n.data(), groups, n), got_members});
                        EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(double)));
                        EXPECT_EQ(want_n, got_n);
                        EXPECT_EQ(0, std::memcmp(want_group[c].data(), got_group.data(), got_group.size() * sizeof(double)));
                        EXPECT_EQ(want_group_n[c], got_group_n);
                        EXPECT_EQ(want_members[c], got_members);
                        // The decay buffers are empty when with_lags is 0, so they are compared
                        // only when lags were asked for; those cases then skip the sorted-returns
                        // check.
                        if (with_lags > 0) {
                            EXPECT_EQ(0, std::memcmp(want_decay.data(), got_decay.data(), want_decay.size() * sizeof(double)));
                            EXPECT_EQ(want_decay_n, got_decay_n);
                            continue;
                        }
                        // The sorted-returns route is checked only for the rank IC with a
                        // row-major factor, once for each remaining thread count and returns
                        // layout.
                        if (!rank || factor.by_column) continue;
                        // The same from the returns sorted once (the screen's shared side of the rank IC).
                        std::vector<std::uint32_t> packed(n * dates * cols);
                        std::vector<std::int64_t> counts(n * dates);
                        // Each period's forward returns are sorted into packed, with a count per
                        // period and date in counts; ic_from_sorted_returns then correlates the
                        // factor against them.
                        tessel::sort_forward_returns(daily, rows, periods, packed,
                                                     tessel::PanelView<std::int64_t>(counts.data(), n, dates));
                        // got is zeroed so that a result left by the fused call above cannot pass
                        // the comparison.
                        std::fill(got.begin(), got.end(), 0.0);
                        tessel::ic_from_sorted_returns(ConstPanel(x.data(), dates, cols), packed,
                                                       tessel::PanelView<const std::int64_t>(counts.data(), n, dates),
                                                       Panel(got.data(), dates, n),
                                                       tessel::PanelView<std::int64_t>(got_n.data(), dates, n));
                        EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(double)));
                        EXPECT_EQ(want_n, got_n);
                    }
    }
    tessel::set_num_threads(0);
    return want_n;
}

}  // namespace

TEST(Correlation, FromDailyReturnsEqualsCorrelationOfForwardReturns) {
    // A date the returns lack, a repeated date, dates near the returns' end, a period reaching past it.
    const Index dates = 70, T = 80;
    std::vector<Index> rows(dates);
    for (Index i = 0; i < dates; ++i) rows[i] = i + 10;
    // Row -1 marks a date the returns lack, so its pairs must be 0 for every period.
    rows[3] = -1;
    // Dates 4 and 5 now read the same return row.
    rows[4] = rows[5];
    // Period 0 sits alongside a 40-row period that reaches past the 80 return rows for late dates.
    const std::vector<Index> periods = {0, 1, 5, 40};
    const auto pairs = expect_fused_ic_matches(dates, 301, T, rows, periods);
    // The fixture reaches the cases: no 40-row forward return near the returns' end (a 5-row one still),
    // nothing at all off the returns.
    EXPECT_EQ(pairs[60 * 4 + 3], 0);
    EXPECT_GT(pairs[60 * 4 + 2], 100);
    // Date 3 has row -1, so period 1 finds nothing.
    EXPECT_EQ(pairs[3 * 4 + 1], 0);
}

TEST(Correlation, FromDailyReturnsOverManyDatesInAnyRowOrder) {
    // Enough dates for several chunks of the kernel's ring of compounded rows: rows with gaps wider than the
    // ring, and the same rows shuffled (no ring: the whole compounded panel).
    const Index dates = 700, T = 1500;
    std::vector<Index> rows(dates);
    // Dates 0..299 map to rows 0..299, dates 300..399 to none, and dates 400..699 to the even rows
    // 800..1398, a jump of 501 rows and then gaps of 2.
    for (Index i = 0; i < dates; ++i) rows[i] = i < 300 ? i : (i < 400 ? -1 : 2 * i);
    const std::vector<Index> periods = {1, 20};
    expect_fused_ic_matches(dates, 37, T, rows, periods);
    // A sequence of swaps only permutes the entries, so the same rows are checked in scrambled
    // order; for example, i = 1 swaps with entry 7919 % 700 = 219.
    for (Index i = 0; i < dates; ++i) std::swap(rows[i], rows[(i * 7919) % dates]);
    expect_fused_ic_matches(dates, 37, T, rows, periods);
}
