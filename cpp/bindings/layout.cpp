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
    m.def(
        "scatter_columns",
        [](In1<double> values, In1<std::int32_t> row_of, In1<std::int64_t> start, In1<std::int64_t> stop,
           std::size_t rows) {
            const std::size_t cols = start.shape(0), n = values.shape(0);
            if (row_of.shape(0) != n) throw std::invalid_argument("scatter_columns: one row per value is required");
            if (stop.shape(0) != cols) throw std::invalid_argument("scatter_columns: start and stop differ in length");
            for (std::size_t j = 0; j < cols; ++j)
                if (start(j) < 0 || start(j) > stop(j) || stop(j) > static_cast<std::int64_t>(n))
                    throw std::invalid_argument("scatter_columns: a column's range lies outside the values");
            double* out = nullptr;
            auto result = new_array<double, 2>({rows, cols}, out);
            {
                nb::gil_scoped_release release;
                scatter_columns(values.data(), row_of.data(), start.data(), stop.data(), static_cast<Index>(rows),
                                static_cast<Index>(cols), out);
            }
            return result;
        },
        nb::arg("values").noconvert(), nb::arg("row_of").noconvert(), nb::arg("start").noconvert(),
        nb::arg("stop").noconvert(), nb::arg("rows"),
        "Row-major (rows x len(start)) panel of a long column: column j holds values[start[j]:stop[j]] at rows "
        "row_of[start[j]:stop[j]] (others dropped), NaN elsewhere.");
}

}  // namespace tessel::py
