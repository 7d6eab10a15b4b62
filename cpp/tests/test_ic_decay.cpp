#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "tessel/correlation.hpp"
#include "tessel/ic_decay.hpp"

using tessel::ConstPanel;
using tessel::Index;
using tessel::kNaN;
using tessel::Panel;
using tessel::PanelView;

namespace {

struct Lagged {
    std::vector<double> ic;
    std::vector<std::int64_t> pairs;
};

std::vector<double> transposed(const std::vector<double>& v, Index rows, Index cols) {
    std::vector<double> t(v.size());
    for (Index i = 0; i < rows; ++i)
        for (Index j = 0; j < cols; ++j) t[j * rows + i] = v[i * cols + j];
    return t;
}

// The kernel on row-major panels, or with `by_column` on the same panels laid out column-major.
Lagged run(const std::vector<double>& x, const std::vector<std::vector<double>>& ys, Index rows, Index cols, Index lags,
           bool rank, bool by_column = false) {
    std::vector<std::vector<double>> memory;
    const auto panel = [&](const std::vector<double>& v) {
        if (!by_column) return tessel::DatePanel(ConstPanel(v.data(), rows, cols));
        memory.push_back(transposed(v, rows, cols));
        return tessel::DatePanel(ConstPanel(memory.back().data(), cols, rows), true);
    };
    memory.reserve(ys.size() + 1);
    const tessel::DatePanel xp = panel(x);
    std::vector<tessel::DatePanel> views;
    for (const auto& y : ys) views.push_back(panel(y));
    const Index k = static_cast<Index>(ys.size());
    Lagged r{std::vector<double>(lags * rows * k), std::vector<std::int64_t>(lags * rows)};
    tessel::lagged_correlation_by_row(xp, views, lags, rank, Panel(r.ic.data(), lags * rows, k),
                                      PanelView<std::int64_t>(r.pairs.data(), lags, rows));
    return r;
}

// Plain Spearman of the pairs: average ranks by counting (infinities order as values), then Pearson.
double plain_spearman(const std::vector<double>& a, const std::vector<double>& b) {
    const auto ranks = [](const std::vector<double>& v) {
        std::vector<double> r(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            double below = 0, equal = 0;
            for (double w : v) {
                below += w < v[i];
                equal += w == v[i];
            }
            r[i] = below + (equal + 1) / 2;
        }
        return r;
    };
    const auto ra = ranks(a), rb = ranks(b);
    const double n = static_cast<double>(a.size());
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ma += ra[i] / n;
        mb += rb[i] / n;
    }
    double saa = 0, sbb = 0, sab = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        saa += (ra[i] - ma) * (ra[i] - ma);
        sbb += (rb[i] - mb) * (rb[i] - mb);
        sab += (ra[i] - ma) * (rb[i] - mb);
    }
    // Ranks are multiples of 1/2: a constant side leaves only rounding in its sum of squares.
    return a.size() < 2 || saa < 1e-9 || sbb < 1e-9 ? kNaN : sab / std::sqrt(saa * sbb);
}

// A panel with missing values, heavy ties (values on a coarse grid), infinities and a constant row.
std::vector<double> awkward(Index rows, Index cols, unsigned seed, double missing) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> unit;
    std::vector<double> v(rows * cols);
    for (Index c = 0; c < rows * cols; ++c) {
        const double u = unit(gen);
        v[c] = u < missing ? kNaN : std::round(normal(gen) * 4) / 4;
        if (u > 0.995) v[c] = u > 0.9975 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    }
    for (Index i = 0; i < cols; ++i) v[3 * cols + i] = 1.5;
    return v;
}

bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(LaggedCorrelation, EqualsCorrelatingTheMaskedRows) {
    // Row t of lag d: the factor of row t masked to the instruments where it and every panel's row t + d are
    // present, against each panel's row t + d. Rank and Pearson, lags past the last row, the same bits as the
    // per-pair routine, and the rank correlation as plain average ranks give it.
    const Index rows = 37, cols = 53, lags = 5;
    const auto x = awkward(rows, cols, 1, 0.1);
    const std::vector<std::vector<double>> ys = {awkward(rows, cols, 2, 0.2), awkward(rows, cols, 3, 0.05)};
    for (bool rank : {true, false}) {
        const Lagged got = run(x, ys, rows, cols, lags, rank);
        tessel::CorrelationScratch scratch;
        std::vector<double> masked(cols);
        for (Index d = 1; d <= lags; ++d)
            for (Index t = 0; t < rows; ++t) {
                const Index at = (d - 1) * rows + t;
                if (t + d >= rows) {
                    EXPECT_EQ(got.pairs[at], 0);
                    for (Index f = 0; f < 2; ++f) EXPECT_TRUE(std::isnan(got.ic[at * 2 + f]));
                    continue;
                }
                Index n = 0;
                for (Index i = 0; i < cols; ++i) {
                    bool keep = !std::isnan(x[t * cols + i]);
                    for (const auto& y : ys) keep = keep && !std::isnan(y[(t + d) * cols + i]);
                    masked[i] = keep ? x[t * cols + i] : kNaN;
                    n += keep;
                }
                ASSERT_EQ(got.pairs[at], n) << "lag " << d << " row " << t;
                for (Index f = 0; f < 2; ++f) {
                    const double want =
                        tessel::correlate_valid_pairs(masked.data(), ys[f].data() + (t + d) * cols, cols, rank, scratch).value;
                    if (rank) {
                        std::vector<double> a, b;
                        for (Index i = 0; i < cols; ++i)
                            if (!std::isnan(masked[i])) {
                                a.push_back(masked[i]);
                                b.push_back(ys[f][(t + d) * cols + i]);
                            }
                        const double plain = plain_spearman(a, b);
                        EXPECT_TRUE(std::isnan(plain) ? std::isnan(want) : std::abs(plain - want) < 1e-12)
                            << "lag " << d << " row " << t << ": " << want << " vs plain " << plain;
                    }
                    EXPECT_TRUE(same(got.ic[at * 2 + f], want))
                        << (rank ? "rank" : "pearson") << " lag " << d << " row " << t << ": " << got.ic[at * 2 + f]
                        << " vs " << want;
                }
            }
    }
}

TEST(LaggedCorrelation, DegenerateRowsAndShapes) {
    // 4 dates x 3 instruments: date 1's returns leave one complete instrument, date 2's none.
    const std::vector<double> x = {1, 2, 3, 3, 1, 2, 2, 2, 2, 1, 2, 3};
    const std::vector<double> y = {1, 2, 3, kNaN, kNaN, 5, kNaN, kNaN, kNaN, 3, 2, 1};
    const Lagged r = run(x, {y}, 4, 3, 6, true);
    EXPECT_EQ(r.pairs[0], 1);  // lag 1, date 0 pairs with date 1: one pair, no correlation
    EXPECT_TRUE(std::isnan(r.ic[0]));
    EXPECT_EQ(r.pairs[1], 0);  // date 1 with date 2: nothing
    EXPECT_EQ(r.pairs[2], 3);  // date 2 (constant factor) with date 3
    EXPECT_TRUE(std::isnan(r.ic[2]));
    EXPECT_EQ(r.pairs[4 + 0], 0);  // lag 2, date 0 with date 2
    EXPECT_EQ(r.pairs[4 + 1], 3);  // date 1 with date 3: ranks 3 1 2 against 3 2 1
    EXPECT_DOUBLE_EQ(r.ic[4 + 1], 0.5);
    EXPECT_DOUBLE_EQ(run(x, {y}, 4, 3, 3, false).ic[8], -1.0);  // lag 3, date 0 with date 3
    for (Index at = 3 * 4; at < 6 * 4; ++at) EXPECT_EQ(r.pairs[at], 0);  // lags 4..6 reach past the end
    // No return panel: the pairs are the factor's present values.
    const Lagged none = run(x, {}, 4, 3, 1, true);
    EXPECT_EQ(none.pairs, (std::vector<std::int64_t>{3, 3, 3, 0}));
    std::vector<double> out(4);
    std::vector<std::int64_t> pairs(4);
    const std::vector<tessel::DatePanel> ys = {ConstPanel(y.data(), 4, 3)};
    EXPECT_THROW(tessel::lagged_correlation_by_row(ConstPanel(x.data(), 4, 3), ys, 2, true, Panel(out.data(), 4, 1),
                                                   PanelView<std::int64_t>(pairs.data(), 2, 2)),
                 std::invalid_argument);
}

TEST(LaggedCorrelation, SameBitsForAnyThreadCountAndLayout) {
    // Enough dates for several chunks, so rows are sorted by different threads in different chunks.
    const Index rows = 301, cols = 97, lags = 9;  // 301 dates: three chunks
    const auto x = awkward(rows, cols, 4, 0.1);
    const std::vector<std::vector<double>> ys = {awkward(rows, cols, 5, 0.1), awkward(rows, cols, 6, 0.1),
                                                 awkward(rows, cols, 7, 0.3)};
    for (bool rank : {true, false}) {
        tessel::set_num_threads(1);
        const Lagged a = run(x, ys, rows, cols, lags, rank);
        tessel::set_num_threads(2);
        for (bool by_column : {false, true}) {
            const Lagged b = run(x, ys, rows, cols, lags, rank, by_column);
            EXPECT_EQ(0, std::memcmp(a.ic.data(), b.ic.data(), a.ic.size() * sizeof(double)));
            EXPECT_EQ(a.pairs, b.pairs);
        }
    }
    tessel::set_num_threads(0);
}
