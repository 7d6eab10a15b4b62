#include "tessel/linalg.hpp"

#include <nanobind/stl/vector.h>

#include <vector>

#include "common.hpp"
#include "registry.hpp"

namespace tessel::py {

void register_linalg(nb::module_& m) {
    m.def(
        "cross_section_residuals",
        [](In2<double> y, std::vector<In2<double>> xs, bool add_const) {
            const std::size_t rows = y.shape(0), cols = y.shape(1);
            std::vector<ConstPanel> panels;
            panels.reserve(xs.size());
            for (const auto& x : xs) panels.push_back(view(x));
            double* out = nullptr;
            auto result = new_array<double, 2>({rows, cols}, out);
            {
                nb::gil_scoped_release release;
                cross_section_residuals(view(y), panels, add_const, Panel(out, rows, cols));
            }
            return result;
        },
        nb::arg("y").noconvert(), nb::arg("xs").noconvert(), nb::arg("add_const") = true,
        "Per-date least-squares residuals of y on the regressor panels xs (NaN where any input is not finite).");
    m.def(
        "cross_section_residuals_cube",
        [](In2<double> y, In3<double> cube, bool add_const) {
            const std::size_t rows = y.shape(0), cols = y.shape(1);
            if (cube.shape(0) != rows || cube.shape(1) != cols)
                throw std::invalid_argument("cross_section_residuals: the cube must be (dates, instruments, K)");
            double* out = nullptr;
            auto result = new_array<double, 2>({rows, cols}, out);
            {
                nb::gil_scoped_release release;
                cross_section_residuals(view(y), cube.data(), static_cast<Index>(cube.shape(2)), add_const,
                                        Panel(out, rows, cols));
            }
            return result;
        },
        nb::arg("y").noconvert(), nb::arg("cube").noconvert(), nb::arg("add_const") = true,
        "Per-date least-squares residuals of y on a C-ordered (dates, instruments, K) regressor cube.");
}

}  // namespace tessel::py
