#include "tessel/portfolio.hpp"

#include <limits>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <stdexcept>
#include <vector>

#include "spearman.hpp"
#include "tessel/rank.hpp"
#include "tessel/stats.hpp"
#include "vector_width.hpp"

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

// Groups few enough to count a row's members (and stayers) one group at a time.
constexpr Index kFewGroups = 16;

// Per group k < Q: how many of the row's N codes are k (and, with `before`, are k in both rows). One pass per
// group in vectors of 32-bit counts (a pass over at most 2^30 columns each); integer sums, the same in every
// version below. Groups `wanted` (when given) leaves out count 0.
[[gnu::always_inline]] inline void count_codes_body(const GroupCode* c, const GroupCode* before, Index N, Index Q,
                                                    const char* wanted, std::int64_t* out) {
    constexpr Index kPass = Index{1} << 30;
    for (Index k = 0; k < Q; ++k) {
        out[k] = 0;
        if (wanted && !wanted[k]) continue;
        const GroupCode g = static_cast<GroupCode>(k);
        std::int64_t total = 0;
        for (Index j0 = 0; j0 < N; j0 += kPass) {
            const Index j1 = std::min(N, j0 + kPass);
            std::int32_t n = 0;
            if (before) {
#pragma omp simd reduction(+ : n)
                for (Index j = j0; j < j1; ++j) n += (c[j] == g) & (before[j] == g);
            } else {
#pragma omp simd reduction(+ : n)
                for (Index j = j0; j < j1; ++j) n += c[j] == g;
            }
            total += n;
        }
        out[k] = total;
    }
}

using CountCodes = void (*)(const GroupCode*, const GroupCode*, Index, Index, const char*, std::int64_t*);

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx512f,avx512bw")]] void count_codes_avx512(const GroupCode* c, const GroupCode* before, Index N,
                                                            Index Q, const char* wanted, std::int64_t* out) {
    count_codes_body(c, before, N, Q, wanted, out);
}

[[gnu::target("avx2")]] void count_codes_avx2(const GroupCode* c, const GroupCode* before, Index N, Index Q,
                                              const char* wanted, std::int64_t* out) {
    count_codes_body(c, before, N, Q, wanted, out);
}
#endif

void count_codes_plain(const GroupCode* c, const GroupCode* before, Index N, Index Q, const char* wanted,
                       std::int64_t* out) {
    count_codes_body(c, before, N, Q, wanted, out);
}

// count_codes_body in the version for this CPU.
void count_codes(const GroupCode* c, const GroupCode* before, Index N, Index Q, const char* wanted,
                 std::int64_t* out) {
    static const CountCodes run = [] {
        switch (vector_width()) {
#if defined(__x86_64__) && defined(__GNUC__)
            case VectorWidth::avx512: return count_codes_avx512;
            case VectorWidth::avx2: return count_codes_avx2;
#endif
            default: return count_codes_plain;
        }
    }();
    run(c, before, N, Q, wanted, out);
}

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
        if (Q <= kFewGroups) {
            count_codes(c, nullptr, N, Q, nullptr, cnt);
        } else {
            for (Index j = 0; j < N; ++j)
                if (c[j] >= 0 && c[j] < q) ++cnt[c[j]];
        }
        bool any = false;
        for (Index k = 0; k < Q; ++k) any = any || cnt[k] > 0;
        present[static_cast<std::size_t>(s)] = any;
    }
    return {std::move(counts), std::move(present)};
}

// Each block's scratch: the sums and counts of its (rebalance row, group, row) values, the transposed tile of
// prices, and the members whose whole run of prices is finite and non-zero (no relative price can be NaN): those
// are added without the tests, counted per (rebalance row, group), and their count added to every row's
// afterwards (the counts are whole numbers: the same values either way).
struct GroupBlockScratch {
    std::vector<double> sum, count, tile;
    std::vector<std::int64_t> clean_members;
    std::vector<char> clean;
    std::vector<std::int32_t> picked;  // a tile's members of the groups wanted
};

// The values of the blocks' rebalance rows of block b (GroupValues), written into `value`; only the groups
// `wanted` when given. Written once, compiled for each instruction set below: its steps are per element, or
// integer counts, so every version gives the same bits.
[[gnu::always_inline]] inline void group_value_block(std::span<const GroupCode> codes, ConstPanel cum, int q,
                                                     Index depth, Index kBlockRows, const std::vector<char>& present,
                                                     const char* wanted, Index b, GroupBlockScratch& scratch,
                                                     double* value) {
    constexpr Index kTileCols = 64;
    const Index T = cum.rows, N = cum.cols, Q = q;
    auto& [sum, count, tile, clean_members, clean, picked] = scratch;
    const Index s0 = std::max<Index>(1, b * kBlockRows), s1 = std::min(T, (b + 1) * kBlockRows);
    if (s0 >= s1) return;
    // Price rows s0 - 1 .. last - 1 of the tile, transposed: tile[j * span + (t - (s0 - 1))].
    const Index last = std::min(T, s1 - 1 + depth), span = last - (s0 - 1);
    const auto cells = static_cast<std::size_t>((s1 - s0) * Q * depth);
    sum.assign(cells, 0.0);
    count.assign(cells, 0.0);
    clean_members.assign(static_cast<std::size_t>((s1 - s0) * Q), 0);
    clean.resize(static_cast<std::size_t>(kTileCols));
    picked.resize(static_cast<std::size_t>(kTileCols));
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
            const Index len = std::min(depth, T - s);
            // Inlined, so it runs in the instruction set of the version it is part of.
            const auto add = [&](Index j, GroupCode g) __attribute__((always_inline)) {
                const double* x = tile.data() + j * span + (s - s0);  // x[0]: row s - 1
                const double inv_base = 1.0 / x[0];
                const auto at = static_cast<std::size_t>(((s - s0) * Q + g) * depth);
                double* a = sum.data() + at;
                if (clean[static_cast<std::size_t>(j)]) {
                    ++clean_members[static_cast<std::size_t>((s - s0) * Q + g)];
#pragma omp simd
                    for (Index d = 0; d < len; ++d) a[d] += x[d + 1] * inv_base;
                    return;
                }
                double* n = count.data() + at;
#pragma omp simd
                for (Index d = 0; d < len; ++d) {
                    const double r = x[d + 1] * inv_base;
                    const bool ok = r == r;
                    a[d] += ok ? r : 0.0;
                    n[d] += ok ? 1.0 : 0.0;
                }
            };
            // The members (of the groups wanted) listed first: no branch on the codes, which follow no pattern
            // when only some groups are wanted.
            Index m = 0;
            for (Index j = 0; j < w; ++j) {
                const bool in = static_cast<std::uint32_t>(c[j]) < static_cast<std::uint32_t>(q);
                picked[static_cast<std::size_t>(m)] = static_cast<std::int32_t>(j);
                m += in && (!wanted || wanted[in ? c[j] : 0]);
            }
            for (Index z = 0; z < m; ++z) add(picked[static_cast<std::size_t>(z)], c[picked[static_cast<std::size_t>(z)]]);
        }
    }
    for (Index s = s0; s < s1; ++s)
        for (Index k = 0; k < Q; ++k) {
            const auto extra = static_cast<double>(clean_members[static_cast<std::size_t>((s - s0) * Q + k)]);
            for (Index d = 0; d < std::min(depth, T - s); ++d) {
                const auto at = static_cast<std::size_t>(((s - s0) * Q + k) * depth + d);
                const double n = count[at] + extra;
                if (n > 0) value[static_cast<std::size_t>((s * depth + d) * Q + k)] = sum[at] / n;
            }
        }
}

using GroupValueBlock = void (*)(std::span<const GroupCode>, ConstPanel, int, Index, Index, const std::vector<char>&,
                                 const char*, Index, GroupBlockScratch&, double*);

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx512f")]] void group_value_block_avx512(std::span<const GroupCode> codes, ConstPanel cum, int q,
                                                         Index depth, Index rows, const std::vector<char>& present,
                                                         const char* wanted, Index b, GroupBlockScratch& k, double* value) {
    group_value_block(codes, cum, q, depth, rows, present, wanted, b, k, value);
}

[[gnu::target("avx2")]] void group_value_block_avx2(std::span<const GroupCode> codes, ConstPanel cum, int q,
                                                    Index depth, Index rows, const std::vector<char>& present,
                                                    const char* wanted, Index b, GroupBlockScratch& k, double* value) {
    group_value_block(codes, cum, q, depth, rows, present, wanted, b, k, value);
}
#endif

void group_value_block_plain(std::span<const GroupCode> codes, ConstPanel cum, int q, Index depth, Index rows,
                             const std::vector<char>& present, const char* wanted, Index b, GroupBlockScratch& k, double* value) {
    group_value_block(codes, cum, q, depth, rows, present, wanted, b, k, value);
}

GroupValueBlock group_value_block_for_cpu() {
    switch (vector_width()) {
#if defined(__x86_64__) && defined(__GNUC__)
        case VectorWidth::avx512: return group_value_block_avx512;
        case VectorWidth::avx2: return group_value_block_avx2;
#endif
        default: return group_value_block_plain;
    }
}

// Group values relative to the rebalance of every block, for its first `depth` rows: value[(s * depth + d) * Q + k]
// is, for the block starting on row s (rebalanced on the codes of row s and the prices of row s - 1), the mean of
// cum[s + d] / cum[s - 1] over group k's members with a valid figure (NaN where none; rows past the panel NaN).
// A block's values do not depend on the holding period, which only decides how many of its rows are held, so
// one pass with depth = the longest period serves every period. Groups not `wanted` are left out (their values NaN).
//
// Blocks of rows split across threads; within one, the instruments are walked in column order in tiles whose
// price rows are first transposed, so a member adds its contiguous run of depth relative prices to its group's
// run: no gathers, and each (block, row, group) sum adds its members in column order, as a member list would.
class GroupValues {
public:
    GroupValues(std::span<const GroupCode> codes, ConstPanel cum, int q, Index depth, const std::vector<char>& present,
                const std::vector<char>& wanted)
        : Q_(q), depth_(depth) {
        const Index T = cum.rows;
        value_.assign(checked_bytes({static_cast<std::size_t>(T), static_cast<std::size_t>(depth),
                                     static_cast<std::size_t>(Q_)}, sizeof(double)) / sizeof(double), kNaN);
        // Up to 32 rebalance rows a block, fewer where long periods would make its sums outgrow the cache.
        const Index kBlockRows = std::clamp<Index>((Index{1} << 16) / std::max<Index>(1, Q_ * depth_), 1, 32);
        const Index blocks = (T + kBlockRows - 1) / kBlockRows;
        const GroupValueBlock run = group_value_block_for_cpu();
        const bool all_wanted = std::all_of(wanted.begin(), wanted.end(), [](char k) { return k != 0; });
        ThreadErrors errors;
#pragma omp parallel
        {
            GroupBlockScratch scratch;
#pragma omp for schedule(dynamic, 1)
            for (Index b = 0; b < blocks; ++b)
                errors.run([&] {
                    run(codes, cum, q, depth_, kBlockRows, present, all_wanted ? nullptr : wanted.data(), b, scratch,
                        value_.data());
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

void daily_group_returns(const GroupValues& value, const std::vector<char>& present, const std::vector<char>& wanted,
                         Index T, Index p, Index Q, std::span<double> group_returns) {
    // Daily returns: within a holding block, the change of the group value from the previous row, the last
    // valid value carried over gaps; the block's base is the rebalance value 1. Blocks never mix, so a group
    // whose value is missing on a rebalance row does not divide by a value measured from an older rebalance.
    ThreadErrors errors;
#pragma omp parallel for schedule(static)
    for (Index k = 0; k < Q; ++k) errors.run([&] {
        if (!wanted[static_cast<std::size_t>(k)]) {
            std::fill_n(group_returns.data() + k * T, T, kNaN);
            return;
        }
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

void turnover_tables(std::span<const GroupCode> codes, Index T, Index N, int q, Index p,
                     const std::vector<std::int64_t>& counts, const std::vector<char>& present,
                     const std::vector<char>& wanted, std::span<double> turnover, std::span<double> per_rebalance) {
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
                count_codes(c, codes.data() + (s - p) * N, N, Q, wanted.data(), stayed.data());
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
        if (!wanted[static_cast<std::size_t>(k)]) {
            per_rebalance[static_cast<std::size_t>(k)] = kNaN;
            continue;
        }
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
            if (!wanted[static_cast<std::size_t>(k)]) {
                turnover[static_cast<std::size_t>(k * T + t)] = kNaN;
                continue;
            }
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
                             std::span<double> per_rebalance, bool ends_only) {
    const Index periods[] = {period};
    quantile_period_returns(codes, cum, q, periods, group_returns, turnover, per_rebalance, ends_only);
}

void quantile_period_returns(std::span<const GroupCode> codes, ConstPanel cum, int q, std::span<const Index> periods,
                             std::span<double> group_returns, std::span<double> turnover,
                             std::span<double> per_rebalance, bool ends_only) {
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

    std::vector<char> wanted(static_cast<std::size_t>(Q), 1);
    if (ends_only)
        for (Index k = 1; k + 1 < Q; ++k) wanted[static_cast<std::size_t>(k)] = 0;
    const GroupCounts members = count_group_members(codes, T, N, q);
    const GroupValues value(codes, cum, q, depth, members.present, wanted);
    for (Index f = 0; f < P; ++f) {
        const Index p = held(periods[static_cast<std::size_t>(f)]);
        const auto at = static_cast<std::size_t>(f * Q * T);
        daily_group_returns(value, members.present, wanted, T, p, Q, group_returns.subspan(at, Q * T));
        turnover_tables(codes, T, N, q, p, members.counts, members.present, wanted, turnover.subspan(at, Q * T),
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
// on each other's latency, and the bits do not depend on the instruction set. Written with vectors of L lanes
// (8 / L of them per schedule, lane l of vector u holding sum u * L + l): two-lane ones, which every x86-64 and
// ARM64 CPU has, so the compiler need not find the vectors itself; four- and eight-lane ones in the versions
// below for CPUs with AVX2 or AVX-512, whose sums are the same.
template <int L>
struct LaneTypes;
template <>
struct LaneTypes<2> {
    typedef double Lanes __attribute__((vector_size(16)));
    typedef std::int64_t Mask __attribute__((vector_size(16)));
};
template <>
struct LaneTypes<4> {
    typedef double Lanes __attribute__((vector_size(32)));
    typedef std::int64_t Mask __attribute__((vector_size(32)));
};
template <>
struct LaneTypes<8> {
    typedef double Lanes __attribute__((vector_size(64)));
    typedef std::int64_t Mask __attribute__((vector_size(64)));
};
template <int L>
using Lanes = typename LaneTypes<L>::Lanes;
template <int L>
using LaneMask = typename LaneTypes<L>::Mask;

template <int L>
[[gnu::always_inline]] inline Lanes<L> load_lanes(const double* p) {
    Lanes<L> v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A schedule's value from its eight running sums (V vectors of L lanes) over the columns before j, the columns
// j.. w adding to sums 0, 1, ... in turn.
template <int L>
[[gnu::always_inline]] inline double held_sum(const Lanes<L>* sums, const double* scaled, const double* weight,
                                              const double* cum, Index j, Index w) {
    double sum[8];
    std::memcpy(sum, sums, sizeof sum);
    for (Index u = 0, k = j; k < w; ++k, ++u) {
        const double prod = scaled[k] * cum[k] - weight[k];
        sum[u] += prod == prod ? prod : 0.0;
    }
    return ((sum[0] + sum[1]) + (sum[2] + sum[3])) + ((sum[4] + sum[5]) + (sum[6] + sum[7]));
}

template <int L>
[[gnu::always_inline]] inline Lanes<L> valid_only(Lanes<L> v) {
    return reinterpret_cast<Lanes<L>>(reinterpret_cast<LaneMask<L>>(v) & (v == v));
}

// The K schedules' values from their rows of scaled and weight (`stride` apart) into out[0], out[step], ...:
// each load of the prices serves all K, whose sums run side by side (independent adds). With a second price
// row (cum1, out1) the values on it too, from the same loads of the schedules' rows.
template <int K, int L, bool TwoRows = false>
[[gnu::always_inline]] inline void held_group(const double* scaled, const double* weight, Index stride,
                                               const double* cum, Index w, double* out, Index step,
                                               const double* cum1 = nullptr, double* out1 = nullptr) {
    constexpr int V = 8 / L;  // vectors per schedule
    Lanes<L> s[K][V] = {}, s1[TwoRows ? K : 1][V] = {};
    Index j = 0;
    for (; j + 8 <= w; j += 8)
        for (int u = 0; u < V; ++u) {
            const Lanes<L> c = load_lanes<L>(cum + j + u * L);
            Lanes<L> c1 = {};
            if constexpr (TwoRows) c1 = load_lanes<L>(cum1 + j + u * L);
            for (int i = 0; i < K; ++i) {
                const Lanes<L> x = load_lanes<L>(scaled + i * stride + j + u * L);
                const Lanes<L> y = load_lanes<L>(weight + i * stride + j + u * L);
                s[i][u] += valid_only<L>(x * c - y);
                if constexpr (TwoRows) s1[i][u] += valid_only<L>(x * c1 - y);
            }
        }
    for (int i = 0; i < K; ++i) {
        out[i * step] = held_sum<L>(s[i], scaled + i * stride, weight + i * stride, cum, j, w);
        if constexpr (TwoRows) out1[i * step] = held_sum<L>(s1[i], scaled + i * stride, weight + i * stride, cum1, j, w);
    }
}

// K schedules at a time (as many as the registers hold side by side), the rest one by one; on one price row, or
// on two (cum1, out1).
template <int K, int L, bool TwoRows = false>
[[gnu::always_inline]] inline void held_groups(const double* scaled, const double* weight, Index stride,
                                                Index count, const double* cum, Index w, double* out, Index step,
                                                const double* cum1 = nullptr, double* out1 = nullptr) {
    Index i = 0;
    for (; i + K <= count; i += K)
        held_group<K, L, TwoRows>(scaled + i * stride, weight + i * stride, stride, cum, w, out + i * step, step,
                                  cum1, TwoRows ? out1 + i * step : nullptr);
    for (; i < count; ++i)
        held_group<1, L, TwoRows>(scaled + i * stride, weight + i * stride, stride, cum, w, out + i * step, step,
                                  cum1, TwoRows ? out1 + i * step : nullptr);
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx512f")]] void held_values_avx512(const double* scaled, const double* weight, Index stride,
                                                   Index count, const double* cum, Index w, double* out, Index step) {
    held_groups<4, 8>(scaled, weight, stride, count, cum, w, out, step);
}

[[gnu::target("avx2")]] void held_values_avx2(const double* scaled, const double* weight, Index stride,
                                              Index count, const double* cum, Index w, double* out, Index step) {
    held_groups<2, 4>(scaled, weight, stride, count, cum, w, out, step);
}
#endif

void held_values_plain(const double* scaled, const double* weight, Index stride, Index count, const double* cum,
                       Index w, double* out, Index step) {
    held_groups<1, 2>(scaled, weight, stride, count, cum, w, out, step);
}

using HeldValues = void (*)(const double*, const double*, Index, Index, const double*, Index, double*, Index);

HeldValues held_values_for_cpu() {
    switch (vector_width()) {
#if defined(__x86_64__) && defined(__GNUC__)
        case VectorWidth::avx512: return held_values_avx512;
        case VectorWidth::avx2: return held_values_avx2;
#endif
        default: return held_values_plain;
    }
}

// The values of `count` schedules (rows of scaled and weight `stride` apart) on one row into out[i * step]: the
// version for this CPU (each gives the same bits).
void held_values(const double* scaled, const double* weight, Index stride, Index count, const double* cum, Index w,
                 double* out, Index step) {
    static const HeldValues run = held_values_for_cpu();
    run(scaled, weight, stride, count, cum, w, out, step);
}

inline double held_value(const double* scaled, const double* cum, const double* weight, Index w) {
    double value;
    held_values(scaled, weight, 0, 1, cum, w, &value, 1);
    return value;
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

namespace {

// What every column chunk's walk of factor_period_returns reads, and where it writes its partial sums.
struct FactorWalk {
    ConstPanel factor, cum;
    const double *mean, *spread;
    double sign;
    const Index *p, *first;  // per period: schedules run, and where its schedules start among all S
    Index P, S, longest, chunks;
    double* partial;
};

// One column chunk walking all rows once with the held weights and bases of every schedule. K, L: schedules
// whose values are summed side by side, lanes of the vectors (held_groups); Paired: rows taken two at a time
// (where the registers hold both rows' sums). Written once, compiled for each instruction set below: every
// step is per element or the sums of held_group, so every version gives the same bits.
template <int K, int L, bool Paired>
[[gnu::always_inline]] inline void walk_factor_chunk(const FactorWalk& a, Index c, HeldWeights& held_weights,
                                                     std::vector<double>& fresh) {
    auto& [weight, base, scaled] = held_weights;
    const Index T = a.factor.rows, N = a.factor.cols, S = a.S, P = a.P, chunks = a.chunks;
    const Index j0 = c * kFactorChunk, j1 = std::min(N, j0 + kFactorChunk), w = j1 - j0;
    held_weights.reset(S, w);
    // The weights of the row's rebalance, which every period's rebalancing schedule takes (each row rebalances
    // one schedule of every period).
    fresh.resize(static_cast<std::size_t>(w));
    double* wt = fresh.data();
    const double sign = a.sign;
    // The schedule of period f rebalancing on row t: (t - i) % p == 0 with 1 <= i <= p.
    const auto rebalancing = [&a](Index f, Index t) { return a.first[f] + (t - 1) % a.p[f]; };
    const auto rebalance = [&](Index t) __attribute__((always_inline)) {
        const double* fr = a.factor.row_ptr(t - 1) + j0;
        const double* cb = a.cum.row_ptr(t - 1) + j0;
        if (t + 1 < T) {
            prefetch_row(a.cum.row_ptr(t + 1) + j0, w);
            prefetch_row(a.factor.row_ptr(t) + j0, w);
        }
        const double m = a.mean[t - 1];
        const double sp = a.spread[t - 1];
#pragma omp simd
        for (Index j = 0; j < w; ++j) wt[j] = sign * ((fr[j] - m) / sp);
        for (Index f = 0; f < P; ++f) {
            const Index r = rebalancing(f, t);
            double* wi = weight.data() + r * w;
            double* bi = base.data() + r * w;
            double* si = scaled.data() + r * w;
            // Selects instead of branches, so the divisions go several at a time.
#pragma omp simd
            for (Index j = 0; j < w; ++j) {
                const double held = wt[j] == wt[j] ? wt[j] : wi[j];
                const double at = cb[j] == cb[j] ? cb[j] : bi[j];
                wi[j] = held;
                bi[j] = at;
                si[j] = held / at;
            }
        }
    };
    const auto row_partial = [&](Index t) { return a.partial + t * S * chunks + c; };
    // The values of the schedules first .. first + count - 1 on row t (and, with Two, on row t + 1).
    const auto values = [&](Index first, Index count, Index t, auto two) __attribute__((always_inline)) {
        constexpr bool Two = decltype(two)::value;
        held_groups<K, L, Two>(scaled.data() + first * w, weight.data() + first * w, w, count,
                               a.cum.row_ptr(t) + j0, w, row_partial(t) + first * chunks, chunks,
                               Two ? a.cum.row_ptr(t + 1) + j0 : nullptr, Two ? row_partial(t + 1) + first * chunks : nullptr);
    };
    for (Index t = 1; t < T; ++t) {
        rebalance(t);
        if (t < a.longest) {
            // The started schedules (1 <= i <= min(p, t)) of each period.
            for (Index f = 0; f < P; ++f) values(a.first[f], std::min(a.p[f], t), t, std::false_type{});
            continue;
        }
        if (!Paired || t + 1 >= T) {
            // Every schedule has started: all in one run (they lie next to each other).
            values(0, S, t, std::false_type{});
            continue;
        }
        // Rows t and t + 1 together: the schedules that keep their weights on row t + 1 (all but one of each
        // period) read each of their weights once for both rows; the ones rebalancing on row t + 1 take row t
        // now and row t + 1 after their rebalance. Each value adds the same terms in the same order either way.
        Index from = 0;
        for (Index f = 0; f < P; ++f) {
            const Index r = rebalancing(f, t + 1);
            values(from, r - from, t, std::true_type{});
            values(r, 1, t, std::false_type{});
            from = r + 1;
        }
        values(from, S - from, t, std::true_type{});
        rebalance(t + 1);
        for (Index f = 0; f < P; ++f) values(rebalancing(f, t + 1), 1, t + 1, std::false_type{});
        ++t;
    }
}

using WalkFactorChunk = void (*)(const FactorWalk&, Index, HeldWeights&, std::vector<double>&);

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx512f")]] void walk_factor_chunk_avx512(const FactorWalk& a, Index c, HeldWeights& h,
                                                         std::vector<double>& fresh) {
    walk_factor_chunk<4, 8, true>(a, c, h, fresh);
}

[[gnu::target("avx2")]] void walk_factor_chunk_avx2(const FactorWalk& a, Index c, HeldWeights& h,
                                                    std::vector<double>& fresh) {
    walk_factor_chunk<2, 4, true>(a, c, h, fresh);
}
#endif

void walk_factor_chunk_plain(const FactorWalk& a, Index c, HeldWeights& h, std::vector<double>& fresh) {
    walk_factor_chunk<1, 2, false>(a, c, h, fresh);
}

WalkFactorChunk walk_factor_chunk_for_cpu() {
    switch (vector_width()) {
#if defined(__x86_64__) && defined(__GNUC__)
        case VectorWidth::avx512: return walk_factor_chunk_avx512;
        case VectorWidth::avx2: return walk_factor_chunk_avx2;
#endif
        default: return walk_factor_chunk_plain;
    }
}

}  // namespace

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
    const Index longest = *std::max_element(p.begin(), p.end());
    const Index chunks = std::max<Index>(1, (N + kFactorChunk - 1) / kFactorChunk);
    std::vector<double> partial(checked_bytes({static_cast<std::size_t>(T), static_cast<std::size_t>(S),
                                               static_cast<std::size_t>(chunks)}, sizeof(double)) / sizeof(double),
                                0.0);
    const FactorWalk walk{factor, cum, mean.data(), spread.data(), sign, p.data(), first.data(), P, S, longest, chunks,
                          partial.data()};
    const WalkFactorChunk run = walk_factor_chunk_for_cpu();
    ThreadErrors errors;
#pragma omp parallel
    {
        HeldWeights held_weights;
        std::vector<double> fresh;
#pragma omp for schedule(dynamic, 1)
        for (Index c = 0; c < chunks; ++c) errors.run([&] { run(walk, c, held_weights, fresh); });
    }
    errors.rethrow();
    for (Index f = 0; f < P; ++f)
        schedule_means(partial.data() + first[f] * chunks, S * chunks, T, p[f], chunks, periods[f] - p[f],
                       daily.data() + f * T);
}

}  // namespace tessel
