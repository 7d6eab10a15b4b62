// Panel views shared by every kernel family.
//
// A panel is a (rows = dates) x (cols = instruments) block of float64. Kernels take const views of their
// inputs and write into caller-provided outputs; they never own panel memory.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

namespace tessel {

using Index = std::ptrdiff_t;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Row-major view; row_stride is in elements and is >= cols.
template <class T>
struct PanelView {
    T* data = nullptr;
    Index rows = 0;
    Index cols = 0;
    Index row_stride = 0;

    PanelView() = default;
    PanelView(T* d, Index r, Index c) : data(d), rows(r), cols(c), row_stride(c) {}
    PanelView(T* d, Index r, Index c, Index stride) : data(d), rows(r), cols(c), row_stride(stride) {}

    T* row_ptr(Index i) const { return data + i * row_stride; }
    std::span<T> row(Index i) const { return {row_ptr(i), static_cast<std::size_t>(cols)}; }
    T& operator()(Index i, Index j) const { return data[i * row_stride + j]; }
    Index size() const { return rows * cols; }
};

using ConstPanel = PanelView<const double>;
using Panel = PanelView<double>;

template <class T>
bool same_shape(const PanelView<T>& a, Index rows, Index cols) {
    return a.rows == rows && a.cols == cols;
}

// Number of OpenMP threads the kernels will use; set_num_threads(0) restores the default.
int num_threads();
void set_num_threads(int n);

}  // namespace tessel
