// Memory layout helpers.
#pragma once

#include <cstdint>
#include <span>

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

struct Placed {
    Index rows = 0;     // rows written
    Index clashes = 0;  // rows not written: their place was taken already, or their day has no code
};

// Places a batch of n rows of a scan by their row ids, whatever order the batches come in. Row k, of id
// rowid[k] in run r and day day[k] with code c = day_code[day[k] - day0], lands at
//   p = dest[r] + rowid[k] - first[r]   (by_date false: the runs' rows one after the other; codes[p] = c)
//   p = dest[r] + c                     (by_date true: dest[r] is the run's column of a panel; codes[p] = 0)
// and its values[j][k] at outs[j][p]. Rows in no run are skipped. codes must hold -1 wherever nothing was
// placed yet: a row whose place holds a code already, or whose day is outside day_code or maps to -1, is a
// clash and is not written. The caller checks the places exist (every dest[r] + stop[r] - first[r], or
// dest[r] + 1 + the largest day code with by_date, within the outputs).
template <class Code>
Placed place_rows(const std::int64_t* rowid, const std::int32_t* day, Index n, std::span<const double* const> values,
                  const RowRuns& runs, const std::int32_t* day_code, Index day_codes, std::int64_t day0,
                  bool by_date, std::span<double* const> outs, Code* codes);

}  // namespace tessel
