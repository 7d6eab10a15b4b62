#include "tessel/layout.hpp"

#include <algorithm>

namespace tessel {

void transpose_to_row_major(const double* src, Index rows, Index cols, double* dst) {
    constexpr Index B = 32;  // 32 x 32 doubles: two tiles fit in L1
    const Index row_blocks = (rows + B - 1) / B;
#pragma omp parallel for schedule(static)
    for (Index rb = 0; rb < row_blocks; ++rb) {
        const Index i0 = rb * B, i1 = std::min(rows, i0 + B);
        for (Index j0 = 0; j0 < cols; j0 += B) {
            const Index j1 = std::min(cols, j0 + B);
            for (Index i = i0; i < i1; ++i)
                for (Index j = j0; j < j1; ++j) dst[i * cols + j] = src[j * rows + i];
        }
    }
}

}  // namespace tessel
