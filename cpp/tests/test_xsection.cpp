/*
 * Checks the cross-sectional kernels on single rows and on panels. Scale, demean and zscore are
 * tested on rows with infinities and on constant or empty rows. qcut is tested for bucket numbers,
 * rows that cannot be cut, and pandas-style placement of infinities, and select_extremes for its
 * per-row picks. The panel and column-layout kernels must give identical bytes for one and two
 * threads, and the transposed kernels must agree with the row kernels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "tessel/xsection.hpp"

using tessel::ConstPanel;
using tessel::Index;
using tessel::kNaN;
using tessel::Panel;

namespace {

const double inf = std::numeric_limits<double>::infinity();

void expect_row(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t j = 0; j < got.size(); ++j) {
        // EXPECT_DOUBLE_EQ allows only a few ulps, so a wanted 0 effectively requires an exact
        // zero.
        if (std::isnan(want[j]))
            EXPECT_TRUE(std::isnan(got[j])) << "at " << j << " got " << got[j];
        else
            EXPECT_DOUBLE_EQ(got[j], want[j]) << "at " << j;
    }
}

using RowFn = std::function<void(const double*, Index, double*)>;

std::vector<double> run_row(const RowFn& fn, std::vector<double> x) {
    std::vector<double> out(x.size());
    fn(x.data(), static_cast<Index>(x.size()), out.data());
    return out;
}

}  // namespace

TEST(Xsection, StatisticsSkipInfinitiesButKeepThem) {
    const RowFn scale2 = [](const double* x, Index n, double* o) { tessel::scale_row(x, n, o, 2.0); };
    const RowFn scale1 = [](const double* x, Index n, double* o) { tessel::scale_row(x, n, o, 1.0); };
    const RowFn demean = [](const double* x, Index n, double* o) { tessel::demean_row(x, n, o); };
    const RowFn zscore = [](const double* x, Index n, double* o) { tessel::zscore_row(x, n, o); };
    struct Case {
        const char* name;
        RowFn fn;
        std::vector<double> x, want;
    };
    // scale divides by the sum of absolute finite values and multiplies by the target: {1, -3}
    // sums to 4, so with 2.0 the row becomes 0.5, -1.5. demean subtracts the finite mean, 1.5 for
    // {1, 2, inf}. zscore uses the sample sd, so {1, 2, 3} has mean 2 and sd 1. Infinities are
    // kept in place. A zero sum, an all-missing demean, a single value and a constant zscore each
    // give NaN everywhere.
    const std::vector<Case> cases = {
        {"scale", scale2, {1, -3, kNaN}, {0.5, -1.5, kNaN}},
        {"scale inf", scale1, {1, inf, -1}, {0.5, inf, -0.5}},
        {"scale zero row", scale1, {0, 0, kNaN}, {kNaN, kNaN, kNaN}},
        {"demean inf", demean, {1, 2, inf}, {-0.5, 0.5, inf}},
        {"demean constant", demean, {0.1, 0.1, 0.1}, {0, 0, 0}},
        {"demean all missing", demean, {kNaN, inf}, {kNaN, kNaN}},
        {"zscore inf", zscore, {1, 2, 3, inf}, {-1, 0, 1, inf}},
        {"zscore one value", zscore, {kNaN, 4, -inf}, {kNaN, kNaN, kNaN}},
        {"zscore constant", zscore, {0.1, 0.1, 0.1}, {kNaN, kNaN, kNaN}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_row(run_row(c.fn, c.x), c.want);
    }
}

TEST(Xsection, QcutBucketsAndRowsThatCannotBeCut) {
    struct Case {
        const char* name;
        int bins;
        bool ascending;
        std::vector<double> x, want;
    };
    // With five distinct values and five buckets, each value gets its own bucket, and descending
    // reverses the numbers. A single value gives NaN, and so does a constant row with five
    // buckets, yet one bucket takes a constant row. With 4 buckets, {3, 1, 2} puts 3 in bucket 4.
    const std::vector<Case> cases = {
        {"five", 5, true, {10, 20, 30, 40, 50}, {1, 2, 3, 4, 5}},
        {"descending", 5, false, {10, 20, 30, 40, 50}, {5, 4, 3, 2, 1}},
        {"missing", 5, true, {10, kNaN, 30, 40, 50, 20}, {1, kNaN, 3, 4, 5, 2}},
        {"constant", 5, true, {7, 7, 7}, {kNaN, kNaN, kNaN}},
        {"one value", 3, true, {kNaN, 2, kNaN}, {kNaN, kNaN, kNaN}},
        {"one bucket", 1, true, {7, 7, kNaN}, {1, 1, kNaN}},
        {"no buckets", 0, true, {1, 2, 3}, {kNaN, kNaN, kNaN}},
        // Infinities as pandas.qcut places them: numpy's edges next to an infinity are inf or NaN.
        {"an infinity shares the last bucket", 5, true, {1, 2, 3, 4, inf}, {1, 2, 3, 4, 4}},
        {"infinities at both ends repeat a NaN edge", 5, true, {-inf, 1, 2, 3, 4, inf},
         {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}},
        {"a NaN first edge leaves the lowest unplaced", 5, true, {-inf, 1, 2, 3, 4, 5, 6}, {kNaN, kNaN, 2, 3, 4, 5, 5}},
        {"fewer values than buckets", 4, true, {3, 1, 2}, {4, 1, 2}},
    };
    // One QcutScratch is reused across all the cases in order.
    tessel::QcutScratch scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_row(run_row([&](const double* x, Index n, double* o) { tessel::qcut_row(x, n, o, c.bins, c.ascending, scratch); },
                         c.x),
                   c.want);
    }
}

TEST(Xsection, SelectExtremesByFirstRank) {
    // Read as a 2x4 panel, row 0 is {3, 1, NaN, 2} and row 1 is {5, 5, 1, 0}. A 1 in the output
    // marks a selected cell.
    const std::vector<double> x = {3, 1, kNaN, 2, 5, 5, 1, 0};
    std::vector<std::int64_t> out(8);
    const tessel::PanelView<std::int64_t> o(out.data(), 2, 4);
    tessel::select_extremes(ConstPanel(x.data(), 2, 4), o, 2, false, true);
    // Picking 2 per row takes 3 and 2 in row 0 and both 5s in row 1. The NaN is never picked.
    EXPECT_EQ(out, (std::vector<std::int64_t>{1, 0, 0, 1, 1, 1, 0, 0}));
    tessel::select_extremes(ConstPanel(x.data(), 2, 4), o, 1, false, true);
    EXPECT_EQ(out, (std::vector<std::int64_t>{1, 0, 0, 0, 1, 0, 0, 0}));  // of two equal values the left wins
    tessel::select_extremes(ConstPanel(x.data(), 2, 4), o, 0.5, true, false);
    // With 0.5 and both flags flipped, the smallest values are taken: 1 of the 3 present values in
    // row 0 and 2 of the 4 in row 1, which is half the present count rounded down.
    EXPECT_EQ(out, (std::vector<std::int64_t>{0, 1, 0, 0, 0, 0, 1, 1}));
}

TEST(Xsection, SameBitsForAnyThreadCount) {
    const Index rows = 61, cols = 1999;
    std::vector<double> x(rows * cols);
    // Values are rounded to thirds, so qcut meets many ties, and every nineteenth cell is missing.
    for (Index k = 0; k < rows * cols; ++k) x[k] = (k % 19 == 0) ? kNaN : std::round(std::sin(0.7 * k) * 50) / 3;
    const ConstPanel in(x.data(), rows, cols);
    const std::vector<std::function<void(Panel)>> kernels = {
        [&](Panel o) { tessel::zscore_panel(in, o); },
        [&](Panel o) { tessel::scale_panel(in, o, 1.0); },
        [&](Panel o) { tessel::qcut_panel(in, o, 10, true); },
    };
    for (const auto& k : kernels) {
        std::vector<double> a(x.size()), b(x.size());
        tessel::set_num_threads(1);
        k(Panel(a.data(), rows, cols));
        tessel::set_num_threads(2);
        k(Panel(b.data(), rows, cols));
        tessel::set_num_threads(0);
        // Each kernel's one-thread and two-thread outputs must match byte for byte.
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(double)));
    }
}

TEST(Xsection, ColumnLayoutMatchesRowLayout) {
    // The transposed-layout kernels against the row kernels: same values (up to summation order), and the
    // same bits for one and two threads. 37 dates is not a multiple of the date block.
    const Index dates = 37, names = 501;
    std::vector<double> x(dates * names), xt(dates * names);
    for (Index i = 0; i < dates; ++i)
        for (Index j = 0; j < names; ++j) {
            const Index k = i * names + j;
            // NaN and -inf are placed first. Row 3 is otherwise a constant 0.1, a date whose cells
            // demean maps to 0 and zscore maps to NaN.
            x[k] = (k % 23 == 0) ? kNaN : (k % 97 == 0) ? -inf : (i == 3 ? 0.1 : std::sin(0.3 * k) * 9);
            // xt is the transpose, with one row per name and the dates along it, the layout the
            // *_columns kernels read.
            xt[j * dates + i] = x[k];
        }
    using RowKernel = std::function<void(ConstPanel, Panel)>;
    const std::vector<std::pair<RowKernel, RowKernel>> pairs = {
        {[](ConstPanel a, Panel o) { tessel::scale_panel(a, o, 2.0); }, [](ConstPanel a, Panel o) { tessel::scale_columns(a, o, 2.0); }},
        {[](ConstPanel a, Panel o) { tessel::demean_panel(a, o); }, [](ConstPanel a, Panel o) { tessel::demean_columns(a, o); }},
        {[](ConstPanel a, Panel o) { tessel::zscore_panel(a, o); }, [](ConstPanel a, Panel o) { tessel::zscore_columns(a, o); }},
    };
    for (const auto& [by_row, by_column] : pairs) {
        std::vector<double> want(x.size()), one(x.size()), two(x.size());
        by_row(ConstPanel(x.data(), dates, names), Panel(want.data(), dates, names));
        tessel::set_num_threads(1);
        // The column kernels read the transposed panel, names by dates, and write their output in
        // that layout.
        by_column(ConstPanel(xt.data(), names, dates), Panel(one.data(), names, dates));
        tessel::set_num_threads(2);
        by_column(ConstPanel(xt.data(), names, dates), Panel(two.data(), names, dates));
        tessel::set_num_threads(0);
        EXPECT_EQ(0, std::memcmp(one.data(), two.data(), one.size() * sizeof(double)));
        for (Index i = 0; i < dates; ++i)
            for (Index j = 0; j < names; ++j) {
                const double w = want[i * names + j], g = one[j * dates + i];
                // NaN and infinities must match exactly. Finite values may differ through
                // summation order, so they must agree within 1e-12 relative to max(1, |w|).
                if (std::isnan(w) || std::isinf(w))
                    ASSERT_TRUE(std::isnan(w) ? std::isnan(g) : g == w) << i << "," << j;
                else
                    ASSERT_NEAR(g, w, 1e-12 * std::max(1.0, std::fabs(w))) << i << "," << j;
            }
    }
}
