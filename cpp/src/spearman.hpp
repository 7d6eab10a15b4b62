// The exact Spearman sums: the one implementation behind every rank correlation of the kernels (per-date IC,
// IC decay, pooled IC by group, correlate_valid_pairs).
//
// Ranks are handled as D = 2 * (average rank - mean rank), an integer, so the sums of squares and products are
// integer sums: exact, independent of the order of the pairs and of how a kernel found them, and free of the
// latency of chained float adds. A correlation needs
//   - the factor's side: its row sorted once (sort_row), packed with its tie groups (pack_sorted), then filtered
//     to the pairs of each partner (factor_deviations: D of every pair by position, and the sum of D^2);
//   - the partner's side: its values of exactly those pairs in sorted order, as sort_row_pairs gives them
//     (KeyedRow, cross_sums), or its packed sorted row filtered to the pairs on the way (cross_sums_of_pairs):
//     one walk for the sum of D^2 and the sum of products.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "tessel/panel.hpp"

namespace tessel::detail {

// A packed sorted row holds one word per entry: the position, top bit set where a tie group opens, so passes
// over it move 4 bytes per entry. Positions stay below 2^31.
inline constexpr std::uint32_t kOpensGroup = 0x80000000u;

// Rank sums stay exact in 64-bit integers below this many pairs (every sum of D^2 or D*D' is below pairs^3).
inline constexpr Index kExactRankSums = Index{1} << 21;

// The sum of the squared doubled rank deviations of m untied values, (m - 1) m (m + 1) / 3; a tie group of
// length L takes its own such sum off. Exact in integers: one of the three factors is a multiple of 3, divided
// first.
template <class Sum>
inline Sum squared_deviations(Index m) {
    if constexpr (std::is_floating_point_v<Sum>) {
        const Sum a = static_cast<Sum>(m);
        return (a - 1) * a * (a + 1) / 3;
    } else {
        const Sum a = m - 1, b = m, c = m + 1;
        return a % 3 == 0 ? a / 3 * b * c : b % 3 == 0 ? a * (b / 3) * c : a * b * (c / 3);
    }
}

// The tie groups of two or more entries of a sorted row: how many, and how many entries they hold.
struct TieGroups {
    Index count = 0, entries = 0;
};

// Packs the m entries of a sorted row (keys/order from sort_row) and, with `groups`, lists its tie groups of
// two or more entries as [start, end) pairs of sorted places.
inline TieGroups pack_sorted(const std::uint64_t* keys, const std::uint32_t* order, Index m, std::uint32_t* packed,
                             std::uint32_t* groups = nullptr) {
    TieGroups ties;
    for (Index z = 0; z < m; ++z) packed[z] = order[z] | (z == 0 || keys[z] != keys[z - 1] ? kOpensGroup : 0u);
    if (groups)
        for (Index z = 0; z + 1 < m; ++z) {
            if (keys[z + 1] != keys[z]) continue;  // ties are few: one well-predicted compare per entry
            Index end = z + 2;
            while (end < m && keys[end] == keys[z]) ++end;
            groups[2 * ties.count] = static_cast<std::uint32_t>(z);
            groups[2 * ties.count + 1] = static_cast<std::uint32_t>(end);
            ++ties.count;
            ties.entries += end - z;
            z = end - 1;
        }
    return ties;
}

// The tie groups of a packed sorted row (as sort_row_packed leaves it), listed as pack_sorted lists them.
inline TieGroups tie_groups_of(const std::uint32_t* packed, Index m, std::uint32_t* groups) {
    TieGroups ties;
    for (Index z = 1; z < m; ++z) {
        if (packed[z] & kOpensGroup) continue;  // ties are few: one well-predicted test per entry
        Index end = z + 1;
        while (end < m && !(packed[end] & kOpensGroup)) ++end;
        groups[2 * ties.count] = static_cast<std::uint32_t>(z - 1);
        groups[2 * ties.count + 1] = static_cast<std::uint32_t>(end);
        ++ties.count;
        ties.entries += end - (z - 1);
        z = end - 1;
    }
    return ties;
}

// The factor's side of the m pairs: its packed sorted row (mx entries, tie groups as pack_sorted listed them)
// filtered by `valid`, which keeps m entries. Sets rx[pos] to D for every pair (other positions get values
// nobody reads); before and start need mx + 1 entries. Returns the sum of D^2.
template <class Sum, class Valid>
inline Sum factor_deviations(const std::uint32_t* packed, Index mx, const std::uint32_t* groups, TieGroups ties,
                             Valid&& valid, Index m, std::int32_t* rx, std::uint32_t* before, std::uint32_t* start) {
    // D of a pair whose tie group spans the pairs [a, b) is a + b - m (untied: 2a + 1 - m); before[z] counts the
    // pairs among the first z sorted entries.
    std::uint32_t count = 0;
    if (ties.count * 16 <= mx) {
        // Few tie groups: every pair's untied D in one pass, then each group's members get the group's.
        for (Index z = 0; z < mx; ++z) {
            const std::uint32_t pos = packed[z] & ~kOpensGroup;
            before[z] = count;
            rx[pos] = static_cast<std::int32_t>(2 * static_cast<std::int64_t>(count) + 1 - m);
            count += valid(pos) ? 1u : 0u;
        }
        before[mx] = count;
        Sum tied = 0;
        for (Index g = 0; g < ties.count; ++g) {
            const std::uint32_t first = groups[2 * g], end = groups[2 * g + 1];
            const auto d = static_cast<std::int32_t>(static_cast<std::int64_t>(before[first]) + before[end] - m);
            for (Index z = first; z < end; ++z) rx[packed[z] & ~kOpensGroup] = d;
            tied += squared_deviations<Sum>(before[end] - before[first]);
        }
        return squared_deviations<Sum>(m) - tied;
    }
    // Many tie groups (a coarse factor): each would cost a mispredicted loop exit. Instead the
    // pairs are listed in sorted order with the place where each one's group begins among them (kept, first:
    // no branch on the data), then walked backwards, carrying where the group ends.
    std::uint32_t* kept = before;
    std::uint32_t* first = start;
    std::uint32_t group = 0;
    for (Index z = 0; z < mx; ++z) {
        const std::uint32_t word = packed[z];
        // A group begins at the number of pairs before its first entry, whether or not that entry pairs.
        group = std::max(group, count & (0u - (word >> 31)));
        kept[count] = word & ~kOpensGroup;
        first[count] = group;
        count += valid(word & ~kOpensGroup) ? 1u : 0u;
    }
    first[count] = count;
    Sum sxx = 0;
    Index last = m - 1;
    for (Index z = m - 1; z >= 0; --z) {
        last = first[z + 1] == static_cast<std::uint32_t>(z + 1) ? z : last;
        const std::int64_t d = static_cast<std::int64_t>(first[z]) + last + 1 - m;
        rx[kept[z]] = static_cast<std::int32_t>(d);
        sxx += static_cast<Sum>(d) * static_cast<Sum>(d);
    }
    return sxx;
}

// The partner's values of the pairs in sorted order, as sort_row_pairs leaves them (ties: equal keys).
struct KeyedRow {
    const std::uint64_t* keys;
    const std::uint32_t* order;
    std::uint32_t pos(Index z) const { return order[z]; }
    bool ties_previous(Index z) const { return keys[z] == keys[z - 1]; }
};

// The same as a packed row holding exactly the pairs.
struct PackedRow {
    const std::uint32_t* words;
    std::uint32_t pos(Index z) const { return words[z] & ~kOpensGroup; }
    bool ties_previous(Index z) const { return (words[z] & kOpensGroup) == 0; }
};

template <class Sum>
struct RankSums {
    Sum sxy, syy;
};

// The tie groups' part of cross_sums: each group's members share the deviation start + end - m instead of
// their untied ones (2z + 1 - m at sorted place z).
template <class Sum, class Row>
inline RankSums<Sum> add_tie_groups(const Row& row, Index m, const std::int32_t* rx, Sum sxy) {
    Sum ties = 0;
    for (Index z = 1; z < m; ++z) {
        if (!row.ties_previous(z)) continue;  // ties are few: one well-predicted test per entry
        const Index start = z - 1;
        Index end = z + 1;
        while (end < m && row.ties_previous(end)) ++end;
        const Index d = start + end - m;
        for (Index t = start; t < end; ++t)
            sxy += static_cast<Sum>(rx[row.pos(t)]) * static_cast<Sum>(d - (2 * t + 1 - m));
        ties += squared_deviations<Sum>(end - start);
        z = end - 1;
    }
    return {sxy, squared_deviations<Sum>(m) - ties};
}

// The partner's side of the m pairs (row holds exactly them, sorted) against the factor's deviations rx:
// the sum of products and the partner's sum of D^2.
inline constexpr Index kLookAhead = 32;

template <class Sum, class Row>
inline RankSums<Sum> cross_sums(const Row& row, Index m, const std::int32_t* rx) {
    if constexpr (std::is_integral_v<Sum>) {
        // Integer sums (exact in any order): each tie group [b, z) adds (b + z - m) times the sum of its
        // deviations, closed where the next group opens; one pass, no branch on the data (long samples hold
        // many tie groups), no second visit of the tied entries. Prefix sums |P| <= m^2, each term <= m^3.
        if (m == 0) return {0, 0};
        Sum sxy = 0, cubes = 0, prefix = rx[row.pos(0)], at_open = 0, open = 0;
        for (Index z = 1; z < m; ++z) {
            const bool opens = !row.ties_previous(z);
            const Sum length = z - open;
            sxy += opens ? (open + z - m) * (prefix - at_open) : 0;
            cubes += opens ? length * length * length - length : 0;
            open = opens ? z : open;
            at_open = opens ? prefix : at_open;
            prefix += rx[row.pos(z)];
            // A long sample's deviations lie far beyond the cache, looked up in the partner's order.
            if (z + kLookAhead < m) __builtin_prefetch(rx + row.pos(z + kLookAhead));
        }
        const Sum length = m - open;
        sxy += open * (prefix - at_open);
        cubes += length * length * length - length;
        // squared_deviations(L) = (L^3 - L) / 3, each exact.
        const Sum mm = m;
        return {sxy, (mm * mm * mm - mm - cubes) / 3};
    } else {
        Sum sxy = 0;
        for (Index z = 0; z < m; ++z) sxy += static_cast<Sum>(rx[row.pos(z)]) * static_cast<Sum>(2 * z + 1 - m);
        return add_tie_groups(row, m, rx, sxy);
    }
}

// cross_sums of a packed sorted row (n entries) filtered to the m pairs `valid` picks, in one pass: the kept
// entries go to `kept` (n entries of room), each opening a tie group where the group of any entry since the
// previous kept one opened (the kept members of a group stay one group).
template <class Sum, class Valid>
inline RankSums<Sum> cross_sums_of_pairs(const std::uint32_t* packed, Index n, Valid&& valid, Index m,
                                         const std::int32_t* rx, std::uint32_t* kept) {
    Index c = 0;
    Sum sxy = 0;
    std::uint32_t pending = kOpensGroup;
    for (Index z = 0; z < n; ++z) {
        // Pairs come in no pattern a branch predictor could learn: write always, advance only for a pair.
        const std::uint32_t word = packed[z], pos = word & ~kOpensGroup;
        pending |= word & kOpensGroup;
        kept[c] = word | pending;
        const bool keep = valid(pos);
        // The product of every entry, counted for a pair only: a multiply by 0 or 1, not a branch.
        sxy += static_cast<Sum>(rx[pos]) * static_cast<Sum>(2 * c + 1 - m) * static_cast<Sum>(keep);
        c += keep;
        pending = keep ? 0u : pending;
    }
    return add_tie_groups(PackedRow{kept}, m, rx, sxy);
}

// A sorted row's tie groups by position: the entry at position i lies in the group of sorted places
// [lo[i], hi[i]). With them a row's side of any subset of its entries comes from dense passes by position, no
// walk in sorted order: the subset's D of an entry is (lo - E[lo]) + (hi - E[hi]) - m, E[z] counting the entries
// left out whose group opens before place z.
inline void tie_bounds(const std::uint64_t* keys, const std::uint32_t* order, Index m, std::uint32_t* lo,
                       std::uint32_t* hi) {
    std::uint32_t first = 0;
    for (Index z = 0; z < m; ++z) {
        first = z == 0 || keys[z] != keys[z - 1] ? static_cast<std::uint32_t>(z) : first;
        lo[order[z]] = first;
    }
    std::uint32_t end = static_cast<std::uint32_t>(m);
    for (Index z = m - 1; z >= 0; --z) {
        end = z + 1 == m || keys[z + 1] != keys[z] ? static_cast<std::uint32_t>(z + 1) : end;
        hi[order[z]] = end;
    }
}

// cross_sums of a row given by its tie bounds (n entries, at the positions `present` marks among cols; bounds
// of other positions within [0, n]) filtered to the m pairs `valid` marks among them, against the factor's
// deviations rx (read at the pairs only; present and valid are 0/1 bytes). `below` needs n + 1 entries of room.
// Exact integer sums for rows of fewer than kExactRankSums entries.
RankSums<std::int64_t> cross_sums_of_bounds(const std::uint32_t* lo, const std::uint32_t* hi, const std::uint8_t* present,
                                            const std::uint8_t* valid, Index cols, Index n, Index m,
                                            const std::int32_t* rx, std::uint32_t* below);

// The correlation from the sums of D (four times those of the ranks; the factors cancel); NaN for a constant
// side.
template <class Sum>
inline double rank_correlation(Sum sxx, Sum syy, Sum sxy) {
    if (sxx == 0 || syy == 0) return kNaN;
    const double r = static_cast<double>(sxy) / std::sqrt(static_cast<double>(sxx) * static_cast<double>(syy));
    return std::clamp(r, -1.0, 1.0);
}

// The Spearman correlation of m pairs: the factor's side (as for factor_deviations) against the partner's
// (`row`, exactly the pairs, sorted). Exact 64-bit sums while they fit, doubles beyond.
template <class Valid, class Row>
inline double spearman_pairs(const std::uint32_t* packed_x, Index mx, const std::uint32_t* groups, TieGroups ties,
                             Valid&& valid, Index m, const Row& row, std::int32_t* rx, std::uint32_t* before,
                             std::uint32_t* start) {
    if (m < 2) return kNaN;
    if (m < kExactRankSums) {
        const auto sxx = factor_deviations<std::int64_t>(packed_x, mx, groups, ties, valid, m, rx, before, start);
        const auto sums = cross_sums<std::int64_t>(row, m, rx);
        return rank_correlation(sxx, sums.syy, sums.sxy);
    }
    const auto sxx = factor_deviations<double>(packed_x, mx, groups, ties, valid, m, rx, before, start);
    const auto sums = cross_sums<double>(row, m, rx);
    return rank_correlation(sxx, sums.syy, sums.sxy);
}

}  // namespace tessel::detail
