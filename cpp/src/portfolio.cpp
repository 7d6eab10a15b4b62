#include "tessel/portfolio.hpp"

#include <limits>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <stdexcept>
#include <vector>

#include "spearman.hpp"
#include "tessel/rank.hpp"
#include "tessel/stats.hpp"

namespace tessel {

namespace {

void check_panel(ConstPanel x, Index rows, Index cols, const char* what) {
    if (!same_shape(x, rows, cols)) throw std::invalid_argument(std::string(what) + ": shape mismatch");
}

void check_period(Index period) {
    if (period < 1) throw std::invalid_argument("holding period must be a positive integer");
}

// First row of the block that holds row t under schedule i (requires t >= i).
inline Index block_start(Index t, Index i, Index period) { return i + period * ((t - i) / period); }

}  // namespace

void quantile_rank_edges(Index n, int q, std::span<double> upper) {
    if (q < 1) throw std::invalid_argument("quantile_rank_edges: q must be >= 1");
    if (static_cast<Index>(upper.size()) != q)
        throw std::invalid_argument("quantile_rank_edges: output length must equal q");
    // Same arithmetic as interpolating the sorted ranks 1..n at numpy.linspace(0, 1, q + 1): the level is
    // k * (1 / q) (exactly 1 for the last), and the edge is a + (b - a) * fraction with the position
    // truncated. Reproducing it bit for bit keeps a rank that sits on an edge in the same group.
    const double step = 1.0 / static_cast<double>(q);
    for (int k = 1; k <= q; ++k) {
        const double level = k == q ? 1.0 : static_cast<double>(k) * step;
        const double idx = level * static_cast<double>(n - 1);
        const Index pos = static_cast<Index>(idx);
        const double fraction = std::fmod(idx, 1.0);
        const double a = static_cast<double>(pos + 1);
        const double b = pos + 1 < n ? static_cast<double>(pos + 2) : 1.0;
        upper[k - 1] = a + (b - a) * fraction;
    }
}

namespace {

// The group codes of one row from its m values sorted ascending and packed (positions, the top bit opening each
// tie group). Ranks as pandas' "first" method gives them: ties in column order whichever the direction, so
// descending the tie groups come in reverse order and their members in column order.
class SortedRowCodes {
public:
    explicit SortedRowCodes(int q) : q_(q), upper_(static_cast<std::size_t>(q)) {}

    void operator()(const std::uint32_t* packed, Index m, Index cols, bool ascending, GroupCode* out) {
        std::fill_n(out, cols, GroupCode{-1});
        if (m == 0) return;
        // Ranks 1..m fall into q contiguous ranges.
        quantile_rank_edges(m, q_, upper_);
        group_of_rank_.resize(static_cast<std::size_t>(m));
        GroupCode g = 0;
        for (Index r = 1; r <= m; ++r) {
            while (g < q_ - 1 && static_cast<double>(r) > upper_[static_cast<std::size_t>(g)]) ++g;
            group_of_rank_[static_cast<std::size_t>(r - 1)] = g;
        }
        constexpr std::uint32_t kOpens = detail::kOpensGroup;
        if (ascending) {
            for (Index z = 0; z < m; ++z) out[packed[z] & ~kOpens] = group_of_rank_[static_cast<std::size_t>(z)];
            return;
        }
        for (Index a = 0; a < m;) {
            Index b = a + 1;
            while (b < m && !(packed[b] & kOpens)) ++b;
            for (Index z = a; z < b; ++z)
                out[packed[z] & ~kOpens] = group_of_rank_[static_cast<std::size_t>(m - b + (z - a))];
            a = b;
        }
    }

private:
    int q_;
    std::vector<double> upper_;
    std::vector<GroupCode> group_of_rank_;
};

}  // namespace

void quantile_group_codes(ConstPanel factor, int q, bool ascending, std::span<GroupCode> codes) {
    const Index rows = factor.rows, cols = factor.cols;
    if (q < 1) throw std::invalid_argument("quantile_group_codes: q must be >= 1");
    if (static_cast<Index>(codes.size()) != rows * cols)
        throw std::invalid_argument("quantile_group_codes: output size must equal the panel size");
    if (cols >= (Index{1} << 31)) throw std::invalid_argument("quantile_group_codes: row too long");
    if (rows == 0) return;
    std::fill_n(codes.data(), cols, GroupCode{-1});

    ThreadErrors errors;
#pragma omp parallel
    {
        RankScratch scratch;
        std::vector<std::uint32_t> packed;
        std::optional<SortedRowCodes> row_codes;
        errors.run([&] {
            packed.resize(static_cast<std::size_t>(cols));
            row_codes.emplace(q);
        });
#pragma omp for schedule(static)
        for (Index t = 1; t < rows; ++t) errors.run([&] {
            if (!row_codes) return;  // its room could not be had: the error is kept
            const Index m = sort_row_packed(factor.row_ptr(t - 1), cols, scratch, packed.data());
            (*row_codes)(packed.data(), m, cols, ascending, codes.data() + t * cols);
        });
    }
    errors.rethrow();
}

void quantile_codes_from_sorted(std::span<const std::uint32_t> sorted, std::span<const std::int64_t> counts,
                                Index rows, Index cols, int q, bool ascending, std::span<GroupCode> codes) {
    if (q < 1) throw std::invalid_argument("quantile_codes_from_sorted: q must be >= 1");
    if (rows < 0 || cols < 0 || (cols > 0 && rows > std::numeric_limits<Index>::max() / cols) ||
        static_cast<Index>(sorted.size()) != rows * cols || static_cast<Index>(counts.size()) != rows ||
        static_cast<Index>(codes.size()) != rows * cols)
        throw std::invalid_argument("quantile_codes_from_sorted: sorted and codes must be rows x cols, counts one "
                                    "per row");
    if (rows == 0) return;
    std::fill_n(codes.data(), cols, GroupCode{-1});
    ThreadErrors errors;
#pragma omp parallel
    {
        std::optional<SortedRowCodes> row_codes;
        errors.run([&] { row_codes.emplace(q); });
#pragma omp for schedule(static)
        for (Index t = 1; t < rows; ++t) errors.run([&] {
            if (!row_codes) return;  // its room could not be had: the error is kept
            const std::uint32_t* row = sorted.data() + (t - 1) * cols;
            const Index m = counts[static_cast<std::size_t>(t - 1)];
            if (m < 0 || m > cols) throw std::invalid_argument("quantile_codes_from_sorted: counts out of range");
            for (Index z = 0; z < m; ++z)
                if (static_cast<Index>(row[z] & ~detail::kOpensGroup) >= cols)
                    throw std::invalid_argument("quantile_codes_from_sorted: position out of range");
            (*row_codes)(row, m, cols, ascending, codes.data() + t * cols);
        });
    }
    errors.rethrow();
}

namespace {

// Members per (row, group) of the groups formed on each row, and whether the row formed any group.
struct GroupCounts {
    std::vector<std::int64_t> counts;
    std::vector<char> present;
};

GroupCounts count_group_members(std::span<const GroupCode> codes, Index T, Index N, int q) {
    const Index Q = q;
    std::vector<std::int64_t> counts(static_cast<std::size_t>(T * Q), 0);
    std::vector<char> present(static_cast<std::size_t>(T), 0);
#pragma omp parallel for schedule(static)
    for (Index s = 0; s < T; ++s) {
        const GroupCode* c = codes.data() + s * N;
        std::int64_t* cnt = counts.data() + s * Q;
        for (Index j = 0; j < N; ++j)
            if (c[j] >= 0 && c[j] < q) ++cnt[c[j]];
        bool any = false;
        for (Index k = 0; k < Q; ++k) any = any || cnt[k] > 0;
        present[static_cast<std::size_t>(s)] = any;
    }
    return {std::move(counts), std::move(present)};
}

// Group values relative to the rebalance of every block, for its first `depth` rows: value[(s * depth + d) * Q + k]
// is, for the block starting on row s (rebalanced on the codes of row s and the prices of row s - 1), the mean of
// cum[s + d] / cum[s - 1] over group k's members with a valid figure (NaN where none; rows past the panel NaN).
// A block's values do not depend on the holding period, which only decides how many of its rows are held, so
// one pass with depth = the longest period serves every period.
//
// Blocks of rows split across threads; within one, the instruments are walked in column order in tiles whose
// price rows are first transposed, so a member adds its contiguous run of depth relative prices to its group's
// run: no gathers, and each (block, row, group) sum adds its members in column order, as a member list would.
class GroupValues {
public:
    GroupValues(std::span<const GroupCode> codes, ConstPanel cum, int q, Index depth, const std::vector<char>& present)
        : Q_(q), depth_(depth) {
        const Index T = cum.rows, N = cum.cols;
        value_.assign(checked_bytes({static_cast<std::size_t>(T), static_cast<std::size_t>(depth),
                                     static_cast<std::size_t>(Q_)}, sizeof(double)) / sizeof(double), kNaN);
        // Up to 32 rebalance rows a block, fewer where long periods would make its sums outgrow the cache.
        constexpr Index kTileCols = 64;
        const Index kBlockRows = std::clamp<Index>((Index{1} << 16) / std::max<Index>(1, Q_ * depth_), 1, 32);
        const Index blocks = (T + kBlockRows - 1) / kBlockRows;
        ThreadErrors errors;
#pragma omp parallel
        {
            std::vector<double> sum, count, tile;
            // Members whose whole run of prices is finite and non-zero (no relative price can be NaN) are added
            // without the tests; they are counted per (rebalance row, group) and their count added to every row's
            // afterwards (the counts are whole numbers: the same values either way).
            std::vector<std::int64_t> clean_members;
            std::vector<char> clean;
#pragma omp for schedule(dynamic, 1)
            for (Index b = 0; b < blocks; ++b) errors.run([&] {
                const Index s0 = std::max<Index>(1, b * kBlockRows), s1 = std::min(T, (b + 1) * kBlockRows);
                if (s0 >= s1) return;
                // Price rows s0 - 1 .. last - 1 of the tile, transposed: tile[j * span + (t - (s0 - 1))].
                const Index last = std::min(T, s1 - 1 + depth), span = last - (s0 - 1);
                const auto cells = static_cast<std::size_t>((s1 - s0) * Q_ * depth_);
                sum.assign(cells, 0.0);
                count.assign(cells, 0.0);
                clean_members.assign(static_cast<std::size_t>((s1 - s0) * Q_), 0);
                clean.resize(static_cast<std::size_t>(kTileCols));
                tile.resize(static_cast<std::size_t>(kTileCols * span));
                for (Index j0 = 0; j0 < N; j0 += kTileCols) {
                    const Index w = std::min(kTileCols, N - j0);
                    for (Index t = s0 - 1; t < last; ++t) {
                        const double* row = cum.row_ptr(t) + j0;
                        double* to = tile.data() + (t - (s0 - 1));
                        for (Index j = 0; j < w; ++j) to[j * span] = row[j];
                    }
                    for (Index j = 0; j < w; ++j) {
                        const double* x = tile.data() + j * span;
                        std::int64_t bad = 0;  // NaN, infinite (x - x is NaN) or zero
#pragma omp simd reduction(+ : bad)
                        for (Index t = 0; t < span; ++t) bad += !(x[t] - x[t] == 0.0) | (x[t] == 0.0);
                        clean[static_cast<std::size_t>(j)] = bad == 0;
                    }
                    for (Index s = s0; s < s1; ++s) {
                        if (!present[static_cast<std::size_t>(s)]) continue;
                        const GroupCode* c = codes.data() + s * N + j0;
                        const Index len = std::min(depth_, T - s);
                        for (Index j = 0; j < w; ++j) {
                            const GroupCode g = c[j];
                            if (g < 0 || g >= q) continue;
                            const double* x = tile.data() + j * span + (s - s0);  // x[0]: row s - 1
                            const double inv_base = 1.0 / x[0];
                            const auto at = static_cast<std::size_t>(((s - s0) * Q_ + g) * depth_);
                            double* a = sum.data() + at;
                            if (clean[static_cast<std::size_t>(j)]) {
                                ++clean_members[static_cast<std::size_t>((s - s0) * Q_ + g)];
#pragma omp simd
                                for (Index d = 0; d < len; ++d) a[d] += x[d + 1] * inv_base;
                                continue;
                            }
                            double* n = count.data() + at;
#pragma omp simd
                            for (Index d = 0; d < len; ++d) {
                                const double r = x[d + 1] * inv_base;
                                const bool ok = r == r;
                                a[d] += ok ? r : 0.0;
                                n[d] += ok ? 1.0 : 0.0;
                            }
                        }
                    }
                }
                for (Index s = s0; s < s1; ++s)
                    for (Index k = 0; k < Q_; ++k) {
                        const auto extra = static_cast<double>(clean_members[static_cast<std::size_t>((s - s0) * Q_ + k)]);
                        for (Index d = 0; d < std::min(depth_, T - s); ++d) {
                            const auto at = static_cast<std::size_t>(((s - s0) * Q_ + k) * depth_ + d);
                            const double n = count[at] + extra;
                            if (n > 0) value_[static_cast<std::size_t>((s * depth_ + d) * Q_ + k)] = sum[at] / n;
                        }
                    }
            });
        }
        errors.rethrow();
    }

    // Value of group k on row s + d of the block starting on row s (d < depth).
    double operator()(Index s, Index d, Index k) const { return value_[static_cast<std::size_t>((s * depth_ + d) * Q_ + k)]; }

private:
    Index Q_, depth_;
    std::vector<double> value_;
};

void daily_group_returns(const GroupValues& value, const std::vector<char>& present, Index T, Index p,
                         Index Q, std::span<double> group_returns) {
    // Daily returns: within a holding block, the change of the group value from the previous row, the last
    // valid value carried over gaps; the block's base is the rebalance value 1. Blocks never mix, so a group
    // whose value is missing on a rebalance row does not divide by a value measured from an older rebalance.
    ThreadErrors errors;
#pragma omp parallel for schedule(static)
    for (Index k = 0; k < Q; ++k) errors.run([&] {
        std::vector<double> sum(static_cast<std::size_t>(T), 0.0);
        std::vector<std::int64_t> n(static_cast<std::size_t>(T), 0);
        for (Index i = 1; i <= p && i < T; ++i) {
            for (Index s = i; s < T; s += p) {
                if (!present[static_cast<std::size_t>(s)]) continue;
                double last = kNaN;
                for (Index t = s; t < std::min(s + p, T); ++t) {
                    const double v = value(s, t - s, k);
                    double d;
                    if (v == v) {
                        d = (last == last ? v / last : v) - 1.0;
                        last = v;
                    } else {
                        d = last / last - 1.0;  // no move over a gap; NaN before any value in the block
                    }
                    if (d == d) {
                        sum[static_cast<std::size_t>(t)] += d;
                        ++n[static_cast<std::size_t>(t)];
                    }
                }
            }
        }
        double* out = group_returns.data() + k * T;
        for (Index t = 0; t < T; ++t) {
            const auto u = static_cast<std::size_t>(t);
            out[t] = n[u] > 0 ? sum[u] / static_cast<double>(n[u]) : kNaN;
        }
    });
    errors.rethrow();

}

// Groups few enough to count a row's stayers one group at a time.
constexpr Index kFewGroups = 16;

void turnover_tables(std::span<const GroupCode> codes, Index T, Index N, int q, Index p,
                     const std::vector<std::int64_t>& counts, const std::vector<char>& present,
                     std::span<double> turnover, std::span<double> per_rebalance) {
    const Index Q = q;
    // Turnover. prev[s][k]: the latest earlier rebalance row of the same schedule where group k had members.
    std::vector<Index> prev(static_cast<std::size_t>(T * Q), -1);
    for (Index s = 1 + p; s < T; ++s)
        for (Index k = 0; k < Q; ++k) {
            const Index b = s - p;
            prev[static_cast<std::size_t>(s * Q + k)] =
                counts[static_cast<std::size_t>(b * Q + k)] > 0 ? b : prev[static_cast<std::size_t>(b * Q + k)];
        }
    std::vector<double> joined(static_cast<std::size_t>(T * Q), kNaN);
    ThreadErrors errors;
#pragma omp parallel
    {
        std::vector<std::int64_t> stayed;
        const bool ready = errors.run([&] { stayed.resize(static_cast<std::size_t>(Q)); });
#pragma omp for schedule(static)
        for (Index s = 1; s < T; ++s) {
            if (!ready || !present[static_cast<std::size_t>(s)]) continue;
            std::fill(stayed.begin(), stayed.end(), 0);
            const GroupCode* c = codes.data() + s * N;
            const Index* pv = prev.data() + s * Q;
            if (s > p && Q <= kFewGroups && std::all_of(pv, pv + Q, [&](Index b) { return b == s - p; })) {
                // Every group's previous rebalance is row s - p (the usual case): a member stayed where both rows
                // hold its group. Counted group by group over the two rows, without a count that depends on the
                // last (a code not in 0..q-1 matches no group).
                const GroupCode* before = codes.data() + (s - p) * N;
                for (Index k = 0; k < Q; ++k) {
                    std::int64_t n = 0;
                    const GroupCode g = static_cast<GroupCode>(k);
#pragma omp simd reduction(+ : n)
                    for (Index j = 0; j < N; ++j) n += (c[j] == g) & (before[j] == g);
                    stayed[static_cast<std::size_t>(k)] = n;
                }
            } else {
                for (Index j = 0; j < N; ++j) {
                    const GroupCode g = c[j];
                    if (g < 0 || g >= q) continue;
                    // Whether a member stayed is close to a coin flip: counted without a branch on it.
                    const Index b = pv[g];
                    stayed[static_cast<std::size_t>(g)] +=
                        (b >= 0) & (codes[static_cast<std::size_t>(std::max<Index>(b, 0) * N + j)] == g);
                }
            }
            for (Index k = 0; k < Q; ++k) {
                const std::int64_t members = counts[static_cast<std::size_t>(s * Q + k)];
                if (members == 0) continue;
                joined[static_cast<std::size_t>(s * Q + k)] =
                    pv[k] < 0 ? 0.0
                              : static_cast<double>(members - stayed[static_cast<std::size_t>(k)]) /
                                    static_cast<double>(members);
            }
        }
    }
    errors.rethrow();
    // Rows in order, so the sum does not depend on the thread count.
    for (Index k = 0; k < static_cast<Index>(per_rebalance.size()); ++k) {
        double sum = 0.0;
        Index n = 0;
        for (Index s = 1 + p; s < T; ++s) {
            const double share = joined[static_cast<std::size_t>(s * Q + k)];
            if (prev[static_cast<std::size_t>(s * Q + k)] < 0 || share != share) continue;
            sum += share;
            ++n;
        }
        per_rebalance[static_cast<std::size_t>(k)] = n > 0 ? sum / static_cast<double>(n) : kNaN;
    }
#pragma omp parallel for schedule(static)
    for (Index t = 0; t < T; ++t) {
        for (Index k = 0; k < Q; ++k) {
            double sum = 0.0;
            Index n = 0;
            for (Index i = 1; i <= std::min(p, t); ++i) {
                const Index s = block_start(t, i, p);
                if (counts[static_cast<std::size_t>(s * Q + k)] == 0) continue;
                sum += t == s ? joined[static_cast<std::size_t>(s * Q + k)] : 0.0;
                ++n;
            }
            turnover[static_cast<std::size_t>(k * T + t)] = n > 0 ? sum / static_cast<double>(n) : kNaN;
        }
    }
}

}  // namespace

void quantile_period_returns(std::span<const GroupCode> codes, ConstPanel cum, int q, Index period,
                             std::span<double> group_returns, std::span<double> turnover,
                             std::span<double> per_rebalance) {
    const Index periods[] = {period};
    quantile_period_returns(codes, cum, q, periods, group_returns, turnover, per_rebalance);
}

void quantile_period_returns(std::span<const GroupCode> codes, ConstPanel cum, int q, std::span<const Index> periods,
                             std::span<double> group_returns, std::span<double> turnover,
                             std::span<double> per_rebalance) {
    for (Index period : periods) check_period(period);
    const Index T = cum.rows, N = cum.cols, P = static_cast<Index>(periods.size());
    if (q < 1) throw std::invalid_argument("quantile_period_returns: q must be >= 1");
    if (static_cast<Index>(codes.size()) != T * N)
        throw std::invalid_argument("quantile_period_returns: codes must have the shape of cum");
    const std::size_t table = checked_bytes({static_cast<std::size_t>(P), static_cast<std::size_t>(q),
                                             static_cast<std::size_t>(T)}, 1);
    if (group_returns.size() != table || turnover.size() != table)
        throw std::invalid_argument("quantile_period_returns: outputs must hold periods x q x dates values");
    if (!per_rebalance.empty() && static_cast<Index>(per_rebalance.size()) != P * q)
        throw std::invalid_argument("quantile_period_returns: the per-rebalance output must hold periods x q values");
    std::fill(per_rebalance.begin(), per_rebalance.end(), kNaN);
    if (T == 0 || P == 0) return;
    const Index Q = q;
    // A period of the panel's length or longer has every schedule hold from its rebalance to the last row, as
    // one of exactly the panel's length does: the per-schedule buffers stay within the panel.
    const auto held = [T](Index period) { return std::min(period, std::max<Index>(T, 1)); };
    Index depth = 1;
    for (Index period : periods) depth = std::max(depth, held(period));

    const GroupCounts members = count_group_members(codes, T, N, q);
    const GroupValues value(codes, cum, q, depth, members.present);
    for (Index f = 0; f < P; ++f) {
        const Index p = held(periods[static_cast<std::size_t>(f)]);
        const auto at = static_cast<std::size_t>(f * Q * T);
        daily_group_returns(value, members.present, T, p, Q, group_returns.subspan(at, Q * T));
        turnover_tables(codes, T, N, q, p, members.counts, members.present, turnover.subspan(at, Q * T),
                        per_rebalance.empty() ? per_rebalance : per_rebalance.subspan(f * Q, Q));
    }
}

void tradable_group_codes(std::span<const GroupCode> codes, std::span<const std::uint8_t> flags, Index rows,
                          Index cols, int q, Index period, std::span<GroupCode> held,
                          std::span<double> blocked_entries, std::span<double> blocked_exits) {
    check_period(period);
    if (q < 1) throw std::invalid_argument("tradable_group_codes: q must be >= 1");
    if (rows < 0 || cols < 0 || (cols > 0 && rows > std::numeric_limits<Index>::max() / cols))
        throw std::invalid_argument("tradable_group_codes: bad shape");
    const Index T = rows, N = cols, Q = q, p = std::min(period, std::max<Index>(rows, 1));
    if (static_cast<Index>(codes.size()) != T * N || static_cast<Index>(flags.size()) != T * N ||
        static_cast<Index>(held.size()) != T * N)
        throw std::invalid_argument("tradable_group_codes: codes, flags and held must have the same shape");
    if (static_cast<Index>(blocked_entries.size()) != Q * T || static_cast<Index>(blocked_exits.size()) != Q * T)
        throw std::invalid_argument("tradable_group_codes: outputs must hold q x dates values");
    std::fill(held.begin(), held.end(), GroupCode{-1});
    std::fill(blocked_entries.begin(), blocked_entries.end(), 0.0);
    std::fill(blocked_exits.begin(), blocked_exits.end(), 0.0);
    // Row s needs row s - p only: rows in order, the instruments of a row in parallel.
    for (Index s = 1; s < T; ++s) {
        const GroupCode* want = codes.data() + s * N;
        const std::uint8_t* flag = flags.data() + (s - 1) * N;
        const GroupCode* before = s - p >= 1 ? held.data() + (s - p) * N : nullptr;
        GroupCode* out = held.data() + s * N;
#pragma omp parallel for schedule(static) if (N > 4096)
        for (Index j = 0; j < N; ++j) {
            const GroupCode prev = before ? before[j] : GroupCode{-1};
            const GroupCode w = (want[j] >= 0 && want[j] < q) ? want[j] : GroupCode{-1};
            GroupCode got = w;
            if (w != prev) {
                if (prev >= 0 && (flag[j] & kNoSell)) got = prev;
                else if (w >= 0 && (flag[j] & kNoBuy)) got = -1;
            }
            out[j] = got;
        }
    }
    // Counts per rebalance row, each row its own output cells.
#pragma omp parallel for schedule(static)
    for (Index s = 1; s < T; ++s) {
        const GroupCode* want = codes.data() + s * N;
        const GroupCode* got = held.data() + s * N;
        const GroupCode* before = s - p >= 1 ? held.data() + (s - p) * N : nullptr;
        for (Index j = 0; j < N; ++j) {
            const GroupCode prev = before ? before[j] : GroupCode{-1};
            const GroupCode w = (want[j] >= 0 && want[j] < q) ? want[j] : GroupCode{-1};
            if (w == prev) continue;
            if (prev >= 0 && got[j] == prev) blocked_exits[static_cast<std::size_t>(prev * T + s)] += 1.0;
            else if (w >= 0 && got[j] < 0) blocked_entries[static_cast<std::size_t>(w * T + s)] += 1.0;
        }
    }
}

namespace {

// Each row's daily return from the p schedules' sums wr (partial: per row, from partial + t * stride, one value
// per (schedule, column chunk), added in chunk order): per schedule the change of 1 + wr (last valid value carried, as a price series), or
// wr itself on the schedule's rebalance rows; then the mean over the schedules, `idle` never-started ones
// counting as zeros.
void schedule_means(const double* partial, Index stride, Index T, Index p, Index chunks, Index idle,
                    double* daily) {
    std::vector<double> level(static_cast<std::size_t>(p), kNaN);
    daily[0] = kNaN;
    for (Index i = 1; i <= p; ++i) level[static_cast<std::size_t>(i - 1)] = 1.0;  // wr is 0 on row 0
    for (Index t = 1; t < T; ++t) {
        double sum = 0.0;
        Index n = 0;
        for (Index i = 1; i <= p; ++i) {
            double wr = 0.0;
            if (t >= i) {
                const double* part = partial + t * stride + (i - 1) * chunks;
                for (Index c = 0; c < chunks; ++c) wr += part[c];
            }
            double& prev = level[static_cast<std::size_t>(i - 1)];
            const double cur = wr == wr ? 1.0 + wr : prev;
            double res = cur / prev - 1.0;
            if (t >= i && (t - i) % p == 0) res = wr;
            prev = cur;
            if (res == res) {
                sum += res;
                ++n;
            }
        }
        // The idle schedules' zeros come last in the schedule order: adding them leaves the sum's bits alone.
        daily[t] = n > 0 || idle > 0 ? sum / (static_cast<double>(n) + static_cast<double>(idle)) : kNaN;
    }
}

// Columns per chunk of the factor-return kernels: each chunk's partial sums are added in chunk order, so the
// result does not depend on the thread count (nor, being fixed, on anything but the data).
constexpr Index kFactorChunk = 512;

// Per schedule and column of a chunk: the held weight w, the held base b, and w / b, so that a held position's
// contribution w * (c / b - 1) is one multiply-subtract per row.
struct HeldWeights {
    std::vector<double> weight, base, scaled;

    void reset(Index schedules, Index w) {
        for (auto* v : {&weight, &base, &scaled}) v->assign(static_cast<std::size_t>(schedules * w), kNaN);
    }
};

// A schedule's value on a row over the w columns of a chunk: the sum of the valid w * c / b - w (scaled = w / b).
// Eight running sums, column j adding to sum j % 8, combined in a fixed order: the adds of one sum do not wait
// on each other's latency, and the bits do not depend on the instruction set (written with two-lane vectors,
// which every x86-64 and ARM64 CPU has, so the compiler need not find the vectors itself).
using Lanes = double __attribute__((vector_size(16)));
using LaneMask = std::int64_t __attribute__((vector_size(16)));

inline Lanes load_lanes(const double* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline double held_value(const double* scaled, const double* cum, const double* weight, Index w) {
    Lanes s[4] = {};
    Index j = 0;
    for (; j + 8 <= w; j += 8)
        for (int u = 0; u < 4; ++u) {
            const Index k = j + 2 * u;
            const Lanes prod = load_lanes(scaled + k) * load_lanes(cum + k) - load_lanes(weight + k);
            s[u] += reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(prod) & (prod == prod));
        }
    double sum[8];
    std::memcpy(sum, s, sizeof sum);
    for (Index u = 0; j < w; ++j, ++u) {
        const double prod = scaled[j] * cum[j] - weight[j];
        sum[u] += prod == prod ? prod : 0.0;
    }
    return ((sum[0] + sum[1]) + (sum[2] + sum[3])) + ((sum[4] + sum[5]) + (sum[6] + sum[7]));
}

// Rows of a chunk are a page apart: the next row's cells are asked for while this row is worked on.
inline void prefetch_row(const double* row, Index w) {
    for (Index j = 0; j < w; j += 8) __builtin_prefetch(row + j);
}

}  // namespace

void factor_row_spread(ConstPanel factor, std::span<double> mean, std::span<double> spread) {
    const Index T = factor.rows, N = factor.cols;
    row_mean_std(factor, mean, spread, 0);
#pragma omp parallel for schedule(static)
    for (Index r = 0; r < T; ++r) {
        const double* x = factor.row_ptr(r);
        const double m = mean[static_cast<std::size_t>(r)];
        double a = 0.0;
        for (Index j = 0; j < N; ++j) {
            const double d = std::fabs(x[j] - m);
            if (d == d) a += d;
        }
        spread[static_cast<std::size_t>(r)] = a;
    }
}

void factor_period_returns(ConstPanel factor, ConstPanel cum, Index period, bool ascending,
                           std::span<double> daily) {
    std::vector<double> mean(static_cast<std::size_t>(factor.rows)), spread(static_cast<std::size_t>(factor.rows));
    factor_row_spread(factor, mean, spread);
    factor_period_returns(factor, cum, period, ascending, mean, spread, daily);
}

void factor_period_returns(ConstPanel factor, ConstPanel cum, Index period, bool ascending,
                           std::span<const double> mean, std::span<const double> spread, std::span<double> daily,
                           std::span<const std::uint8_t> flags, std::span<double> blocked_buys,
                           std::span<double> blocked_sells) {
    const bool tradable = !flags.empty() || !blocked_buys.empty() || !blocked_sells.empty();
    if (!tradable) {
        const Index periods[] = {period};
        factor_period_returns(factor, cum, periods, ascending, mean, spread, daily);
        return;
    }
    check_period(period);
    // Schedules starting past the last row never rebalance: each adds a return of 0 to every row's mean over
    // the `period` schedules. Only the first T - 1 are run; the rest enter the mean as that count of zeros.
    const Index T = factor.rows, N = factor.cols, p = std::min(period, std::max<Index>(T - 1, 1));
    const Index idle = period - p;
    check_panel(cum, T, N, "factor_period_returns: cum");
    if (static_cast<Index>(daily.size()) != T || static_cast<Index>(mean.size()) != T ||
        static_cast<Index>(spread.size()) != T)
        throw std::invalid_argument("factor_period_returns: row figures must have one value per row");
    if (static_cast<Index>(flags.size()) != T * N || static_cast<Index>(blocked_buys.size()) != T ||
        static_cast<Index>(blocked_sells.size()) != T)
        throw std::invalid_argument("factor_period_returns: flags must be dates x instruments, blocked counts one "
                                    "value per row");
    if (T == 0) return;

    const double sign = ascending ? -1.0 : 1.0;

    // Each column chunk walks all rows once with the held weights and bases of every schedule.
    const Index chunks = std::max<Index>(1, (N + kFactorChunk - 1) / kFactorChunk);
    std::vector<double> partial(static_cast<std::size_t>(T * p * chunks), 0.0);
    // Refused buys and sales per (row, chunk): each row is the rebalance row of one schedule only.
    std::vector<double> refused(static_cast<std::size_t>(2 * T * chunks), 0.0);
    ThreadErrors errors;
#pragma omp parallel
    {
        HeldWeights held_weights;
        auto& [weight, base, scaled] = held_weights;
#pragma omp for schedule(dynamic, 1)
        for (Index c = 0; c < chunks; ++c) errors.run([&] {
            const Index j0 = c * kFactorChunk, j1 = std::min(N, j0 + kFactorChunk), w = j1 - j0;
            held_weights.reset(p, w);
            for (Index t = 1; t < T; ++t) {
                const double* ct = cum.row_ptr(t) + j0;
                for (Index i = 1; i <= std::min(p, t); ++i) {
                    double* wi = weight.data() + (i - 1) * w;
                    double* bi = base.data() + (i - 1) * w;
                    double* si = scaled.data() + (i - 1) * w;
                    if ((t - i) % p == 0) {
                        const double* f = factor.row_ptr(t - 1) + j0;
                        const double* cb = cum.row_ptr(t - 1) + j0;
                        const double m = mean[static_cast<std::size_t>(t - 1)];
                        const double a = spread[static_cast<std::size_t>(t - 1)];
                        const std::uint8_t* fl = flags.data() + (t - 1) * N + j0;
                        double buys = 0.0, sells = 0.0;
                        for (Index j = 0; j < w; ++j) {
                            const double wt = sign * ((f[j] - m) / a);
                            const double held = wi[j] == wi[j] ? wi[j] : 0.0;
                            const double want = wt == wt ? wt : held;
                            if (want > held && (fl[j] & kNoBuy)) buys += 1.0;
                            else if (want < held && (fl[j] & kNoSell)) sells += 1.0;
                            else if (wt == wt) wi[j] = wt;
                            if (cb[j] == cb[j]) bi[j] = cb[j];
                            si[j] = wi[j] / bi[j];
                        }
                        refused[static_cast<std::size_t>(t * chunks + c)] = buys;
                        refused[static_cast<std::size_t>((T + t) * chunks + c)] = sells;
                    }
                    partial[static_cast<std::size_t>((t * p + (i - 1)) * chunks + c)] = held_value(si, ct, wi, w);
                }
            }
        });
    }
    errors.rethrow();
    for (Index t = 0; t < T; ++t) {
        double buys = 0.0, sells = 0.0;
        for (Index c = 0; c < chunks; ++c) {
            buys += refused[static_cast<std::size_t>(t * chunks + c)];
            sells += refused[static_cast<std::size_t>((T + t) * chunks + c)];
        }
        blocked_buys[static_cast<std::size_t>(t)] = buys;
        blocked_sells[static_cast<std::size_t>(t)] = sells;
    }
    schedule_means(partial.data(), p * chunks, T, p, chunks, idle, daily.data());
}

void factor_period_returns(ConstPanel factor, ConstPanel cum, std::span<const Index> periods, bool ascending,
                           std::span<const double> mean, std::span<const double> spread, std::span<double> daily) {
    for (Index period : periods) check_period(period);
    const Index T = factor.rows, N = factor.cols, P = static_cast<Index>(periods.size());
    check_panel(cum, T, N, "factor_period_returns: cum");
    if (static_cast<Index>(mean.size()) != T || static_cast<Index>(spread.size()) != T)
        throw std::invalid_argument("factor_period_returns: row figures must have one value per row");
    if (daily.size() != checked_bytes({static_cast<std::size_t>(P), static_cast<std::size_t>(T)}, 1))
        throw std::invalid_argument("factor_period_returns: the output must hold periods x dates values");
    if (T == 0 || P == 0) return;

    const double sign = ascending ? -1.0 : 1.0;
    // Per period: its schedules run (p; the rest idle, see above), where its schedules' state and partial sums
    // start among all periods'.
    std::vector<Index> p(static_cast<std::size_t>(P)), first(static_cast<std::size_t>(P) + 1, 0);
    for (Index f = 0; f < P; ++f) {
        p[f] = std::min(periods[f], std::max<Index>(T - 1, 1));
        first[f + 1] = first[f] + p[f];
    }
    const Index S = first[P];  // schedules of all periods
    const Index chunks = std::max<Index>(1, (N + kFactorChunk - 1) / kFactorChunk);
    std::vector<double> partial(checked_bytes({static_cast<std::size_t>(T), static_cast<std::size_t>(S),
                                               static_cast<std::size_t>(chunks)}, sizeof(double)) / sizeof(double),
                                0.0);
    ThreadErrors errors;
#pragma omp parallel
    {
        HeldWeights held_weights;
        auto& [weight, base, scaled] = held_weights;
        // The weights of the row's rebalance, which every period's rebalancing schedule takes (each row rebalances
        // one schedule of every period).
        std::vector<double> fresh;
#pragma omp for schedule(dynamic, 1)
        for (Index c = 0; c < chunks; ++c) errors.run([&] {
            const Index j0 = c * kFactorChunk, j1 = std::min(N, j0 + kFactorChunk), w = j1 - j0;
            held_weights.reset(S, w);
            fresh.resize(static_cast<std::size_t>(w));
            double* wt = fresh.data();
            for (Index t = 1; t < T; ++t) {
                const double* ct = cum.row_ptr(t) + j0;
                const double* fr = factor.row_ptr(t - 1) + j0;
                const double* cb = cum.row_ptr(t - 1) + j0;
                if (t + 1 < T) {
                    prefetch_row(cum.row_ptr(t + 1) + j0, w);
                    prefetch_row(factor.row_ptr(t) + j0, w);
                }
                const double m = mean[static_cast<std::size_t>(t - 1)];
                const double a = spread[static_cast<std::size_t>(t - 1)];
#pragma omp simd
                for (Index j = 0; j < w; ++j) wt[j] = sign * ((fr[j] - m) / a);
                for (Index f = 0; f < P; ++f) {
                    const Index pf = p[f];
                    // The schedule of this period rebalancing on row t: (t - i) % p == 0 with 1 <= i <= p.
                    const Index r = first[f] + (t - 1) % pf;
                    {
                        double* wi = weight.data() + r * w;
                        double* bi = base.data() + r * w;
                        double* si = scaled.data() + r * w;
                        // Selects instead of branches, so the divisions go two or four at a time.
#pragma omp simd
                        for (Index j = 0; j < w; ++j) {
                            const double held = wt[j] == wt[j] ? wt[j] : wi[j];
                            const double at = cb[j] == cb[j] ? cb[j] : bi[j];
                            wi[j] = held;
                            bi[j] = at;
                            si[j] = held / at;
                        }
                    }
                    for (Index i = 1; i <= std::min(pf, t); ++i) {
                        const double* wi = weight.data() + (first[f] + i - 1) * w;
                        const double* si = scaled.data() + (first[f] + i - 1) * w;
                        partial[static_cast<std::size_t>(((t * S) + first[f] + i - 1) * chunks + c)] =
                            held_value(si, ct, wi, w);
                    }
                }
            }
        });
    }
    errors.rethrow();
    for (Index f = 0; f < P; ++f)
        schedule_means(partial.data() + first[f] * chunks, S * chunks, T, p[f], chunks, periods[f] - p[f],
                       daily.data() + f * T);
}

}  // namespace tessel
