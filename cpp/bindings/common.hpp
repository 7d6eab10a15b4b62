// Shared binding helpers: array types and output allocation.
//
// Inputs are declared C-contiguous float64 and marked .noconvert() at the def site, so a copy can only happen
// visibly in Python (tessel._panel.as_array). Outputs are fresh numpy arrays owned by a capsule.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <type_traits>
#include <utility>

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

// Uninitialised storage for an output array (tessel::allocate_panel_memory: huge pages for large ones).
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

template <class T>
using In2F = nb::ndarray<const T, nb::ndim<2>, nb::f_contig, nb::device::cpu>;  // column-major

// Runs kernel(input, output) on a Fortran-ordered (column-major) input, pandas' own layout of a float frame:
// the kernel sees the transposed panel (instruments x dates) and writes a column-major output of the input's
// shape, so neither side is transposed.
template <class Kernel>
Out<double, 2> per_column(const In2F<double>& x, Kernel kernel) {
    const std::size_t rows = x.shape(0), cols = x.shape(1);
    auto* out = static_cast<double*>(allocate_output(checked_bytes({rows, cols}, sizeof(double))));
    nb::capsule owner(out, [](void* p) noexcept { free_output(p); });
    const std::size_t shape[2] = {rows, cols};
    const std::int64_t strides[2] = {1, static_cast<std::int64_t>(rows)};
    Out<double, 2> result(out, 2, shape, owner, strides);
    {
        nb::gil_scoped_release release;
        const auto r = static_cast<Index>(rows), c = static_cast<Index>(cols);
        kernel(ConstPanel(x.data(), c, r), Panel(out, c, r));
    }
    return result;
}

inline ConstPanel view(const In2<double>& a) {
    return ConstPanel(a.data(), static_cast<Index>(a.shape(0)), static_cast<Index>(a.shape(1)));
}

// A (dates x instruments) input in either memory order, for kernels that take a DatePanel.
using In2Any = nb::ndarray<const double, nb::ndim<2>, nb::device::cpu>;

inline DatePanel date_panel(const In2Any& a) {
    const auto rows = static_cast<Index>(a.shape(0)), cols = static_cast<Index>(a.shape(1));
    const auto s0 = static_cast<Index>(a.stride(0)), s1 = static_cast<Index>(a.stride(1));
    if (cols <= 1 || s1 == 1) return DatePanel(ConstPanel(a.data(), rows, cols, s0));
    if (rows <= 1 || s0 == 1) return DatePanel(ConstPanel(a.data(), cols, rows, s1), true);
    throw std::invalid_argument("expected a C- or Fortran-ordered float64 array");
}

}  // namespace tessel::py
