// Memory layout helpers.
#pragma once

#include <cstdint>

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

}  // namespace tessel
