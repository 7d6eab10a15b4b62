// Spearman correlation from rows sorted once (tessel::sort_row) and reused against several partners: the
// sorted row is filtered down to the valid pairs by a linear pass instead of being sorted again.
// Internal to the kernels that correlate one sorted side with many (ic_decay.cpp, group_correlation.cpp).
//
// A sorted row is packed one word per entry: the position, top bit set where a tie group opens, so the passes
// over it move 4 bytes per entry instead of a 64-bit key and a position. Ranks are handled as
// D = 2 * (average rank - mean rank), an integer, so sums of squares and products are integer sums: exact,
// independent of the order of the pairs, and free of the latency of chained float adds.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tessel/panel.hpp"

namespace tessel::detail {

inline constexpr std::uint32_t kOpensGroup = 0x80000000u;  // positions stay below 2^31

// Packs the entries of a sorted row (keys/order of its m non-NaN values, from sort_row) whose position passes
// `valid` into packed, in sorted order; the tie groups are those of the kept entries. Returns their count.
template <class Valid>
inline Index pack_sorted_if(const std::uint64_t* keys, const std::uint32_t* order, Index m, Valid&& valid,
                            std::uint32_t* packed) {
    Index c = 0;
    std::uint64_t previous = m > 0 ? ~keys[0] : 0;  // differs from the first key: it opens a group
    for (Index z = 0; z < m; ++z) {
        const std::uint32_t pos = order[z];
        const std::uint64_t key = keys[z];
        const bool keep = valid(pos);
        packed[c] = pos | (key != previous ? kOpensGroup : 0u);
        previous = keep ? key : previous;
        c += keep;
    }
    return c;
}

// Keeps the entries of a packed row whose position passes `valid`: their positions in kept[0..c) and in
// first[z] the kept index where entry z's tie group begins (first[c] = c closes the last group). first and
// kept need room for m + 1 entries. Returns c.
template <class Valid>
inline Index keep_sorted_if(const std::uint32_t* packed, Index m, Valid&& valid, std::uint32_t* kept,
                            std::uint32_t* first) {
    Index c = 0;
    std::uint32_t group = 0;
    for (Index z = 0; z < m; ++z) {
        const std::uint32_t word = packed[z], pos = word & ~kOpensGroup;
        // A tie group of the kept entries begins at the number of entries kept before the group's first entry,
        // whether or not that entry is kept: no dependence on the previous kept entry. Ties and valid pairs
        // come in no pattern a branch predictor could learn: a mask and a max (c never falls below group)
        // instead of a branch, and a branch-free compaction (write always, advance only for a valid pair).
        const std::uint32_t opens = 0u - (word >> 31);
        group = std::max(group, static_cast<std::uint32_t>(c) & opens);
        kept[c] = pos;
        first[c] = group;
        c += valid(pos) ? 1 : 0;
    }
    first[c] = static_cast<std::uint32_t>(c);
    return c;
}

// Calls f(pos, D) for the c kept entries (from keep_sorted_if), D = 2 * (the average 1-based rank of the
// entry's tie group - the mean rank (c + 1) / 2) = first + last + 1 - c, last ending the group.
template <class F>
inline void for_each_rank_deviation(const std::uint32_t* kept, const std::uint32_t* first, Index c, F&& f) {
    Index last = c - 1;
    for (Index z = c - 1; z >= 0; --z) {
        last = first[z + 1] == static_cast<std::uint32_t>(z + 1) ? z : last;
        f(kept[z], static_cast<std::int64_t>(first[z]) + last + 1 - c);
    }
}

// The correlation from the sums of squares and products of the rank deviations D (four times those of the
// ranks); NaN for a constant side.
inline double rank_correlation(double dxx, double dyy, double dxy) {
    if (dxx == 0.0 || dyy == 0.0) return kNaN;
    return std::clamp(0.25 * dxy / std::sqrt((0.25 * dxx) * (0.25 * dyy)), -1.0, 1.0);
}

}  // namespace tessel::detail
