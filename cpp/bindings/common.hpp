// Shared binding helpers: array types, output allocation and the layout dispatch.
//
// Inputs are marked .noconvert() at the def site, so no dtype conversion happens behind the caller's back.
// Panels pandas hands over come as In2Any in whatever memory layout they have; per_date / on_rows below pick
// what the kernel reads. Other arrays (codes, flags, index vectors) are declared C-contiguous. Outputs are
// fresh numpy arrays owned by a capsule.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <type_traits>
#include <memory>
#include <utility>

#include "tessel/layout.hpp"
#include "tessel/panel.hpp"

namespace tessel::py {

namespace nb = nanobind;

template <class T>
using In1 = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
template <class T>
using In2 = nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
template <class T>
using In3 = nb::ndarray<const T, nb::ndim<3>, nb::c_contig, nb::device::cpu>;

template <class T, std::size_t D>
using Out = nb::ndarray<nb::numpy, T, nb::ndim<D>>;

// Uninitialised storage for an output array (tessel::allocate_panel_memory).
void* allocate_output(std::size_t bytes);
void free_output(void* p) noexcept;

// A numpy array of the given shape with uninitialised contents; `ptr` receives its buffer.
template <class T, std::size_t D>
Out<T, D> new_array(const std::size_t (&shape)[D], T*& ptr) {
    static_assert(std::is_trivially_destructible_v<T>);
    std::size_t bytes = sizeof(T);
    for (std::size_t s : shape) bytes = checked_bytes({s}, bytes);
    ptr = static_cast<T*>(allocate_output(bytes));
    nb::capsule owner(ptr, [](void* p) noexcept { free_output(p); });
    return Out<T, D>(ptr, D, shape, owner);
}

inline ConstPanel view(const In2<double>& a) {
    return ConstPanel(a.data(), static_cast<Index>(a.shape(0)), static_cast<Index>(a.shape(1)));
}

// A (dates x instruments) float64 input in whatever memory layout it comes: pandas keeps a float frame
// column-major, a frame made from a row-major array keeps it, and a slice may be strided. Python passes the
// frame's values as they are; the helpers below decide what a kernel reads.
using In2Any = nb::ndarray<const double, nb::ndim<2>, nb::device::cpu>;

// Whether an input is column-major with more than one row and column (a kernel's column variant reads it as is).
inline bool is_column_major(const In2Any& a) {
    return a.shape(0) > 1 && a.shape(1) > 1 && a.stride(0) == 1 && a.stride(1) == static_cast<std::int64_t>(a.shape(0));
}

// The memory of an In2Any as a kernel reads it: the array itself when it is row-major (rows contiguous) or
// column-major (`by_column`: the view is the transpose, instruments x dates), else a row-major copy owned here.
// Made with the GIL released (the copy may be a whole panel).

class DateInput {
public:
    // With `row_major`, a column-major array is laid out row-major too (kernels that only read rows).
    DateInput(const In2Any& a, bool row_major) {
        const auto rows = static_cast<Index>(a.shape(0)), cols = static_cast<Index>(a.shape(1));
        const auto s0 = static_cast<Index>(a.stride(0)), s1 = static_cast<Index>(a.stride(1));
        const bool by_rows = (cols <= 1 || s1 == 1) && (rows <= 1 || s0 == cols);
        const bool by_columns = (rows <= 1 || s0 == 1) && (cols <= 1 || s1 == rows);
        if (by_rows) {
            panel_ = DatePanel(ConstPanel(a.data(), rows, cols));
            return;
        }
        if (by_columns && !row_major) {
            panel_ = DatePanel(ConstPanel(a.data(), cols, rows), true);
            return;
        }
        copy_ = std::make_unique<PanelBuffer>(rows, cols);
        const Panel out = copy_->panel();
        if (by_columns) {
            transpose_to_row_major(a.data(), rows, cols, out.data);  // blocked and parallel
        } else {
            const double* src = a.data();
            for (Index i = 0; i < rows; ++i)
                for (Index j = 0; j < cols; ++j) out(i, j) = src[i * s0 + j * s1];
        }
        panel_ = DatePanel(copy_->view());
    }

    const DatePanel& panel() const { return panel_; }

private:
    DatePanel panel_{ConstPanel()};
    std::unique_ptr<PanelBuffer> copy_;
};

// The one place a per-date kernel gets its layout: inspects the input, runs by_rows(input, output) on rows
// (a strided input copied row-major first) or by_columns(input^T, output^T) on pandas' column-major memory as
// it is, into a fresh output of the input's shape and layout, with the GIL released. by_columns is nullptr
// for a kernel written for rows only, and `columns` false where the kernel's other inputs are not column-major:
// a column-major input is then laid out row-major.
template <class T = double, class ByRows, class ByColumns>
Out<T, 2> per_date(const In2Any& x, ByRows by_rows, ByColumns by_columns, bool columns = true) {
    constexpr bool has_columns = !std::is_same_v<ByColumns, std::nullptr_t>;
    const std::size_t rows = x.shape(0), cols = x.shape(1);
    const auto r = static_cast<Index>(rows), c = static_cast<Index>(cols);
    const bool column_major = has_columns && columns && is_column_major(x);
    T* out = static_cast<T*>(allocate_output(rows * cols * sizeof(T)));
    nb::capsule owner(out, [](void* p) noexcept { free_output(p); });
    const std::int64_t strides[2] = {column_major ? 1 : static_cast<std::int64_t>(cols),
                                     column_major ? static_cast<std::int64_t>(rows) : 1};
    const std::size_t shape[2] = {rows, cols};
    Out<T, 2> result(out, 2, shape, owner, strides);
    {
        nb::gil_scoped_release release;
        const DateInput in(x, !column_major);
        if constexpr (has_columns) {
            if (column_major)
                by_columns(in.panel().view, PanelView<T>(out, c, r));
            else
                by_rows(in.panel().view, PanelView<T>(out, r, c));
        } else {
            by_rows(in.panel().view, PanelView<T>(out, r, c));
        }
    }
    return result;
}

// The same for a kernel that reads rows only and writes outputs of another shape (allocated by the caller
// beforehand): runs f(rows) with the GIL released on x laid out row-major, copied first unless it is.
template <class F>
void on_rows(const In2Any& x, F&& f) {
    nb::gil_scoped_release release;
    const DateInput in(x, true);
    f(in.panel().view);
}

}  // namespace tessel::py
