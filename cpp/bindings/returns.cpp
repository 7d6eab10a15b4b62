/*
 * Binds compounding and forward returns over a daily returns panel in any memory layout: the input
 * is read as it is through DateInput, while the outputs are new arrays that the kernels fill with
 * the GIL released.
 */
#include "tessel/returns.hpp"

#include <stdexcept>
#include <vector>

#include "common.hpp"
#include "registry.hpp"

namespace tessel::py {

void register_returns(nb::module_& m) {
    m.def(
        "compound",
        [](In2Any returns) {
            const std::size_t rows = returns.shape(0), cols = returns.shape(1);
            double* out = nullptr;
            auto result = new_array<double, 2>({rows, cols}, out);  // row-major: the portfolio kernels read rows
            {
                nb::gil_scoped_release release;
                const DateInput in(returns, false);  // pandas' column-major memory read as it is
                compound(in.panel(), Panel(out, static_cast<Index>(rows), static_cast<Index>(cols)));
            }
            return result;
        },
        nb::arg("returns").noconvert(),
        "Running product of (1 + r) down each column; missing returns count as 0 and stay NaN.");

    m.def(
        "forward_returns",
        [](In2Any returns, In1<std::int64_t> rows, In1<std::int64_t> periods) {
            // rows picks which rows of the returns get forward returns; n = rows.shape(0) is the
            // output's middle extent and does not depend on the returns' row count.
            const std::size_t k = periods.shape(0), n = rows.shape(0), cols = returns.shape(1);
            double* out = nullptr;
            auto result = new_array<double, 3>({k, n, cols}, out);
            std::vector<Panel> panels;
            // One Panel per period over a slice of the 3-D output: with n = 10 rows and 500
            // columns, period f starts f * 5000 doubles in.
            for (std::size_t f = 0; f < k; ++f) panels.emplace_back(out + f * n * cols, n, cols);
            {
                nb::gil_scoped_release release;
                const DateInput daily(returns, false);
                forward_returns_from_daily(daily.panel(), {rows.data(), n}, {periods.data(), k}, panels);
            }
            return result;
        },
        nb::arg("returns").noconvert(), nb::arg("rows").noconvert(), nb::arg("periods").noconvert(),
        "Forward returns (periods x rows x cols) of the given rows of a daily returns panel: "
        "C[row + p] / C[row] - 1 with C the compounded value; NaN past the panel's end or for a row of -1. "
        "The returns may be in any memory layout.");
}

}  // namespace tessel::py
