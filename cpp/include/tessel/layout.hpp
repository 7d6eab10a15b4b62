// Memory layout helpers.
#pragma once

#include "tessel/panel.hpp"

namespace tessel {

// Copy a column-major (Fortran-ordered) rows x cols block into a row-major one. pandas keeps a float
// DataFrame column-major, while every per-date kernel wants rows contiguous; a cache-blocked parallel
// transpose does this several times faster than numpy's element-order copy.
void transpose_to_row_major(const double* col_major, Index rows, Index cols, double* row_major);

}  // namespace tessel
