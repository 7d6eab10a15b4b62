#include "tessel/layout.hpp"

#include "common.hpp"
#include "registry.hpp"

namespace tessel::py {

void register_layout(nb::module_& m) {
    m.def(
        "to_row_major",
        [](nb::ndarray<const double, nb::ndim<2>, nb::f_contig, nb::device::cpu> x) {
            const std::size_t rows = x.shape(0), cols = x.shape(1);
            double* out = nullptr;
            auto result = new_array<double, 2>({rows, cols}, out);
            {
                nb::gil_scoped_release release;
                transpose_to_row_major(x.data(), static_cast<Index>(rows), static_cast<Index>(cols), out);
            }
            return result;
        },
        nb::arg("x").noconvert(), "Row-major copy of a Fortran-ordered float64 2-D array.");
}

}  // namespace tessel::py
