/*
 * Exposes to Python a per-row mean and standard deviation of a float64 panel, returned as a tuple
 * of two new arrays with one entry per row.
 */
#include "tessel/stats.hpp"

#include "common.hpp"
#include "registry.hpp"

namespace tessel::py {

void register_stats(nb::module_& m) {
    m.def(
        "row_mean_std",
        [](In2Any x, int ddof) {
            const std::size_t rows = x.shape(0);
            double* mean = nullptr;
            double* sd = nullptr;
            // new_array sets mean and sd to the new arrays' storage, which row_mean_std fills
            // through on_rows.
            auto out_mean = new_array<double, 1>({rows}, mean);
            auto out_std = new_array<double, 1>({rows}, sd);
            on_rows(x, [&](ConstPanel in) { row_mean_std(in, {mean, rows}, {sd, rows}, ddof); });
            return nb::make_tuple(out_mean, out_std);
        },
        nb::arg("x").noconvert(), nb::arg("ddof") = 1,
        "Per-row NaN-aware mean and standard deviation of a float64 panel in any memory layout.");
}

}  // namespace tessel::py
