// Ranking of a row of doubles, the way pandas ranks along an axis (DataFrame.rank / Series.rank).
//
// The ranks are bit-for-bit those of pandas: integer positions, an average of tied positions computed as
// (sum of positions) / (tie count), and pct ranks divided by the row's count in one more division.
// Ordering is numeric with -inf and +inf as the smallest and largest ordinary values; -0.0 equals 0.0.
//
// Usage on a raw buffer (e.g. the valid pairs of one date, gathered by the caller):
//
//     tessel::RankScratch scratch;                 // reuse it for every row of a thread
//     tessel::RankOptions opt{.method = tessel::TieMethod::average};
//     Index valid = tessel::rank_row(x, n, out, opt, scratch);
//
// and on a panel, one row per date, OpenMP over rows:  tessel::rank_panel(x, out, opt);
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tessel/panel.hpp"

namespace tessel {

enum class TieMethod {
    average,  // mean of the positions the tied values occupy
    min,      // lowest of them
    max,      // highest of them
    first,    // positions in input order (left to right), in either direction
    dense,    // like min, but the rank rises by exactly 1 from one distinct value to the next
};

// Where missing values go: kept as NaN and not counted, or ranked as one tie group at the lowest ranks
// (top) or the highest ranks (bottom), whatever the direction.
enum class NaPlacement { keep, top, bottom };

struct RankOptions {
    TieMethod method = TieMethod::average;
    bool ascending = true;  // true: the smallest value gets rank 1
    bool pct = false;       // divide by the row's largest possible rank (count, or distinct count for dense)
    NaPlacement na = NaPlacement::keep;
};

// Parses "average", "min", "max", "first", "dense" / "keep", "top", "bottom"; throws std::invalid_argument.
TieMethod parse_tie_method(std::string_view name);
NaPlacement parse_na_placement(std::string_view name);

// Per-thread working memory, grown on demand and reused across rows: a hot loop allocates nothing.
struct RankScratch {
    std::vector<std::uint64_t> keys, keys_tmp;
    std::vector<std::uint32_t> order, order_tmp;
    std::vector<std::uint32_t> histogram;
    std::vector<std::uint64_t> words, words_tmp, key_at;
    // After sort_row: the sorted keys and positions (they point into the vectors above).
    const std::uint64_t* sorted_keys = nullptr;
    const std::uint32_t* sorted_order = nullptr;
};

// Ranks x[0..n) into out[0..n) (out may alias x). Returns the number of non-missing values.
// Missing values (NaN) are NaN in the output with NaPlacement::keep.
Index rank_row(const double* x, Index n, double* out, const RankOptions& opt, RankScratch& scratch);

// Sorts the values of x[0..n) that are not NaN in ascending (value, position) order: afterwards
// scratch.sorted_order[0..m) holds their positions and scratch.sorted_keys[0..m) order-preserving integer
// keys (equal keys <=> equal values). Returns m, the number of non-missing values. For kernels that need
// the sorted order itself rather than ranks.
Index sort_row(const double* x, Index n, RankScratch& scratch);

// sort_row restricted to the pairs: the positions where neither x nor partner is NaN.
Index sort_row_pairs(const double* x, const double* partner, Index n, RankScratch& scratch);

// sort_row's order packed for the rank correlations: packed[z] (m words) is the position of the z-th entry, its
// top bit set where a new value begins (entries up to the next set bit are ties). Positions stay below 2^31.
Index sort_row_packed(const double* x, Index n, RankScratch& scratch, std::uint32_t* packed);

// Ranks every row of x into out (same shape). OpenMP over rows; same bits for any thread count.
void rank_panel(ConstPanel x, Panel out, const RankOptions& opt);

}  // namespace tessel
