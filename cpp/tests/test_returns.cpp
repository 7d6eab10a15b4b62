#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tessel/returns.hpp"

using tessel::ConstPanel;
using tessel::Index;
using tessel::kNaN;
using tessel::Panel;

TEST(Compound, MissingReturnsCountAsZeroAndStayMissing) {
    const double inf = std::numeric_limits<double>::infinity();
    // columns: ordinary with a gap; leading NaN; an infinite return then a -100% one (product undefined)
    std::vector<double> r = {0.1, kNaN, inf,   //
                             kNaN, 0.5, -1.0,  //
                             0.2, 0.0, 0.5};
    std::vector<double> c(9);
    tessel::compound(ConstPanel(r.data(), 3, 3), Panel(c.data(), 3, 3));
    EXPECT_DOUBLE_EQ(c[0], 1.1);
    EXPECT_TRUE(std::isnan(c[3]));
    EXPECT_DOUBLE_EQ(c[6], 1.1 * 1.2);
    EXPECT_TRUE(std::isnan(c[1]));
    EXPECT_DOUBLE_EQ(c[4], 1.5);
    EXPECT_DOUBLE_EQ(c[7], 1.5);
    EXPECT_TRUE(std::isinf(c[2]));
    EXPECT_TRUE(std::isinf(c[5]));  // inf * 0 is undefined: the last defined value is held
    EXPECT_TRUE(std::isinf(c[8]));
}

TEST(ForwardReturns, WindowEndsAndOutsideRows) {
    // one column: returns 10%, missing, 20%, 50%
    std::vector<double> r = {0.1, kNaN, 0.2, 0.5};
    std::vector<Index> rows = {0, 1, 2, 3, -1, 2};
    std::vector<Index> periods = {1, 2};
    std::vector<double> o1(6), o2(6);
    std::vector<Panel> out = {Panel(o1.data(), 6, 1), Panel(o2.data(), 6, 1)};
    tessel::forward_returns_from_daily(ConstPanel(r.data(), 4, 1), rows, periods, out);
    EXPECT_TRUE(std::isnan(o1[0]));             // the return one row ahead is missing
    EXPECT_NEAR(o2[0], 1.2 - 1.0, 1e-15);       // a missing return inside the window counts as 0
    EXPECT_TRUE(std::isnan(o1[1]));             // missing at the window's start
    EXPECT_NEAR(o1[2], 0.5, 1e-15);
    EXPECT_TRUE(std::isnan(o2[2]) && std::isnan(o1[3]));  // past the panel's end
    EXPECT_TRUE(std::isnan(o1[4]) && std::isnan(o2[4]));  // a date absent from the returns
    EXPECT_EQ(o1[5], o1[2]);                              // a row asked for twice
    EXPECT_TRUE(std::isnan(o2[5]));
}

TEST(ForwardReturns, SameBitsForAnyThreadCount) {
    const Index rows = 301, cols = 517;
    std::vector<double> r(rows * cols);
    for (Index k = 0; k < rows * cols; ++k) r[k] = (k % 13 == 0) ? kNaN : 0.01 * std::sin(0.7 * k);
    std::vector<Index> want(rows);
    for (Index i = 0; i < rows; ++i) want[i] = i;
    std::vector<Index> periods = {1, 5, 20};
    std::vector<double> a(3 * rows * cols), b(3 * rows * cols);
    for (int threads : {1, 2}) {
        double* o = threads == 1 ? a.data() : b.data();
        std::vector<Panel> out;
        for (int k = 0; k < 3; ++k) out.emplace_back(o + k * rows * cols, rows, cols);
        tessel::set_num_threads(threads);
        tessel::forward_returns_from_daily(ConstPanel(r.data(), rows, cols), want, periods, out);
    }
    tessel::set_num_threads(0);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(double)));
}

TEST(ForwardReturns, ColumnMajorReturnsGiveTheSameBits) {
    // Sizes that are no multiple of the kernels' tiles; pandas hands its column-major memory over as is.
    const Index rows = 301, cols = 517;
    std::vector<double> r(rows * cols), rt(rows * cols);
    for (Index k = 0; k < rows * cols; ++k) r[k] = (k % 13 == 0) ? kNaN : 0.01 * std::sin(0.7 * k);
    for (Index i = 0; i < rows; ++i)
        for (Index j = 0; j < cols; ++j) rt[j * rows + i] = r[i * cols + j];
    const tessel::DatePanel by_row(ConstPanel(r.data(), rows, cols));
    const tessel::DatePanel by_column(ConstPanel(rt.data(), cols, rows), true);

    std::vector<double> a(rows * cols), b(rows * cols);
    tessel::compound(by_row, Panel(a.data(), rows, cols));
    tessel::compound(by_column, Panel(b.data(), rows, cols));
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(double)));

    std::vector<Index> want = {0, 7, 300, -1, 150, 299};
    std::vector<Index> periods = {0, 1, 20};
    const Index n = static_cast<Index>(want.size());
    std::vector<double> fa(3 * n * cols), fb(3 * n * cols);
    std::vector<Panel> oa, ob;
    for (int k = 0; k < 3; ++k) {
        oa.emplace_back(fa.data() + k * n * cols, n, cols);
        ob.emplace_back(fb.data() + k * n * cols, n, cols);
    }
    tessel::forward_returns_from_daily(by_row, want, periods, oa);
    tessel::forward_returns_from_daily(by_column, want, periods, ob);
    EXPECT_EQ(0, std::memcmp(fa.data(), fb.data(), fa.size() * sizeof(double)));
}
