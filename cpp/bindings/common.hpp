// Shared binding helpers: array types and output allocation.
//
// Inputs are declared C-contiguous float64 and marked .noconvert() at the def site, so a copy can only happen
// visibly in Python (tessel._panel.as_array). Outputs are fresh numpy arrays owned by a capsule.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <initializer_list>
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

// Uninitialised storage for an output array. Large buffers are 2 MiB aligned and advised for transparent
// huge pages: first-touch page faults otherwise cost more than the kernel writing a panel.
void* allocate_output(std::size_t bytes);
void free_output(void* p) noexcept;

// A numpy array of the given shape with uninitialised contents; `ptr` receives its buffer.
template <class T, std::size_t D>
Out<T, D> new_array(const std::size_t (&shape)[D], T*& ptr) {
    static_assert(std::is_trivially_destructible_v<T>);
    std::size_t n = 1;
    for (std::size_t s : shape) n *= s;
    ptr = static_cast<T*>(allocate_output(n * sizeof(T)));
    nb::capsule owner(ptr, [](void* p) noexcept { free_output(p); });
    return Out<T, D>(ptr, D, shape, owner);
}

inline ConstPanel view(const In2<double>& a) {
    return ConstPanel(a.data(), static_cast<Index>(a.shape(0)), static_cast<Index>(a.shape(1)));
}

}  // namespace tessel::py
