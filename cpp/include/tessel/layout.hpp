// Memory layout helpers.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "tessel/panel.hpp"

namespace tessel {

// Copy a column-major (Fortran-ordered) rows x cols block into a row-major one. pandas keeps a float
// DataFrame column-major, while every per-date kernel wants rows contiguous; a cache-blocked parallel
// transpose does this several times faster than numpy's element-order copy.
void transpose_to_row_major(const double* col_major, Index rows, Index cols, double* row_major);

// Copies rows [r0, r0 + nr) x columns [c0, c0 + nc) of p into dst, row-major with `ld` elements per row:
// how kernels that walk dates read a block of a column-major panel (one short contiguous run per column).
void copy_block(DatePanel p, Index r0, Index nr, Index c0, Index nc, double* dst, Index ld);

// Lays a long (instrument-major) column out as a row-major rows x cols panel, NaN where it has no value:
// column j's values are values[start[j], stop[j]), each landing on panel row row_of[k] (rows outside
// [0, rows) are dropped); start[j] == stop[j] for a column without values. Columns are laid out eight at a
// time, so every write of a block lands on the one cache line per row that the block owns.
void scatter_columns(const double* values, const std::int32_t* row_of, const std::int64_t* start,
                     const std::int64_t* stop, Index rows, Index cols, double* out);

// Row ids of a stored table in runs: run r covers the ids [first[r], stop[r]) (runs ascending and disjoint),
// and its rows go, in id order, to the places dest[r], dest[r] + 1, ... of the output.
struct RowRuns {
    const std::int64_t* first = nullptr;
    const std::int64_t* stop = nullptr;
    const std::int64_t* dest = nullptr;
    Index count = 0;
};

// Decimal codes: a column whose values all have at most k decimals (exposures stored as np.round(x, 4), a
// vendor file's 4-6 places) is held losslessly as int32 codes c = nearbyint(x * 10^k) at half the bytes: x is
// the double nearest the decimal c / 10^k, and IEEE division is correctly rounded, so c / 10^k gives x back bit
// for bit. Each value's code is checked to decode to exactly its double when it is made; a missing value (the
// quiet NaN) and -0.0 have codes of their own. Dividing by 10^k (exact in a double for k <= 9) is what makes the
// decoding exact: multiplying by 1e-k would not be.
inline constexpr std::int32_t kDecimalNaN = INT32_MIN;
inline constexpr std::int32_t kDecimalNegZero = INT32_MIN + 1;
inline constexpr double kDecimalLimit = 2147483646.0;  // the largest |code| of a value
inline constexpr int kMaxDecimals = 9;

inline double decimal_scale(int k) {
    constexpr double scales[kMaxDecimals + 1] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    return scales[k];
}

inline double decode_decimal(std::int32_t c, double scale) {
    const double q = static_cast<double>(c) / scale;
    return c == kDecimalNaN ? kNaN : c == kDecimalNegZero ? -0.0 : q;
}

// The code of v with the scale 10^k; false when v has none (more decimals, too large, infinite, a NaN other than
// the quiet NaN missing values come as). Without branches, so that a loop of it runs on vectors.
inline bool encode_decimal(double v, double scale, std::int32_t& code) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    // Rounded to the nearest integer by adding and taking away 1.5 * 2^52: exact below 2^51 in magnitude (wrong
    // only far outside the codes' range, which the range check turns away), and no library call.
    constexpr double kRound = 6755399441055744.0;
    const double r = (v * scale + kRound) - kRound;
    const bool in_range = std::fabs(r) <= kDecimalLimit;  // false for inf and NaN
    const std::int32_t c = static_cast<std::int32_t>(in_range ? r : 0.0);
    const bool exact = in_range & (static_cast<double>(c) / scale == v);  // +0.0 for -0.0: see neg_zero
    const bool missing = bits == std::bit_cast<std::uint64_t>(kNaN);
    const bool neg_zero = bits == std::bit_cast<std::uint64_t>(-0.0);
    code = missing ? kDecimalNaN : neg_zero ? kDecimalNegZero : c;
    return exact | missing;
}

// The fewest decimals k <= kMaxDecimals with which every one of the n values has a code; -1 when no k does,
// -2 when any k does (only missing values and -0.0).
int decimal_places(const double* values, Index n);

// out[i] = the code of values[i] with k decimals (in parallel); false when some value has none (out then
// holds garbage).
bool encode_decimals(const double* values, Index n, int k, std::int32_t* out);

// out[i] = the value of code codes[i] with k decimals (in parallel).
void decode_decimals(const std::int32_t* codes, Index n, int k, double* out);

// The same for a short run, on the calling thread: on vectors where the processor has AVX2 (the division is
// most of the cost, and vectors divide several values at once).
void decode_run(const std::int32_t* codes, Index n, double scale, double* out);

// An output column of place_rows: float64 values, or the decimal codes of `decimals` places.
struct PlacedColumn {
    double* values = nullptr;
    std::int32_t* codes = nullptr;
    int decimals = -1;  // >= 0 with codes
};

struct Placed {
    Index rows = 0;     // rows written
    Index clashes = 0;  // rows not written: their place was taken already, or their day has no code
    std::vector<std::uint8_t> failed;  // per output: 1 when a value had no code (the column was left unfinished)
};

// Places a batch of n rows of a scan by their row ids, whatever order the batches come in. Row k, of id
// rowid[k] in run r and day day[k] with code c = day_code[day[k] - day0], lands at
//   p = dest[r] + rowid[k] - first[r]   (by_date false: the runs' rows one after the other; codes[p] = c)
//   p = dest[r] + c                     (by_date true: dest[r] is the run's column of a panel; codes[p] = 0)
// and its values[j][k] at outs[j] place p (as its decimal code for a column of codes). Rows in no run are
// skipped. codes must hold -1 wherever nothing was placed yet: a row whose place holds a code already, or whose
// day is outside day_code or maps to -1, is a clash and is not written. With `mark` false the codes are neither
// read nor written (the values of a batch written again, into a column that had to change its type). A column
// of codes meeting a value without one is marked failed and gets no more writes from the batch; the others go
// on. The caller checks the places exist (every dest[r] + stop[r] - first[r], or dest[r] + 1 + the largest day
// code with by_date, within the outputs).
template <class Code>
Placed place_rows(const std::int64_t* rowid, const std::int32_t* day, Index n, std::span<const double* const> values,
                  const RowRuns& runs, const std::int32_t* day_code, Index day_codes, std::int64_t day0,
                  bool by_date, std::span<const PlacedColumn> outs, Code* codes, bool mark = true);

}  // namespace tessel
