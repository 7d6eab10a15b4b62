/*
 * Registers winsorize with Python: the method name and bounds become one WinsorizeOptions, and
 * per_date runs winsorize on the input, writing a fresh output panel.
 */
#include "tessel/winsorize.hpp"

#include <string>

#include <nanobind/stl/string.h>

#include "common.hpp"
#include "registry.hpp"

namespace tessel::py {

void register_winsorize(nb::module_& m) {
    m.def(
        "winsorize",
        [](In2Any x, const std::string& method, double k, double lower_q, double upper_q) {
            // The method string is parsed once per call, before any row is touched; k and both
            // quantiles go into the options unchanged.
            const WinsorizeOptions opt{parse_winsorize_method(method), k, lower_q, upper_q};
            return per_date(x, [&opt](ConstPanel in, Panel out) { winsorize(in, out, opt); }, nullptr);
        },
        nb::arg("x").noconvert(), nb::arg("method"), nb::arg("k") = 3.0, nb::arg("lower_q") = 0.025,
        nb::arg("upper_q") = 0.975,
        "Clip each row to bounds estimated from its finite values: 'mad', 'percentile' or 'std'.");
}

}  // namespace tessel::py
