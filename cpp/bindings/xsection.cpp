/*
 * Registers the cross-sectional transforms with Python: scale, demean, zscore, qcut and
 * select_extremes. Each wraps per_date around a row-major panel kernel and, where one exists, a
 * second kernel for the *_columns layout. The x argument uses noconvert, so nanobind converts
 * nothing implicitly. Options are captured by value in the kernels.
 */
#include "tessel/xsection.hpp"

#include <cstdint>

#include "common.hpp"
#include "registry.hpp"

namespace tessel::py {

void register_xsection(nb::module_& m) {
    m.def(
        "scale", [](In2Any x, double to) {
            // The first lambda calls the panel kernel and the second the *_columns one, both
            // scaled by the same `to`.
            return per_date(x, [to](ConstPanel in, Panel out) { scale_panel(in, out, to); },
                            [to](ConstPanel in, Panel out) { scale_columns(in, out, to); });
        },
        nb::arg("x").noconvert(), nb::arg("to") = 1.0,
        "Each row divided by the sum of its finite absolute values, times `to`.");
    m.def(
        "demean", [](In2Any x) {
            return per_date(x, [](ConstPanel in, Panel out) { demean_panel(in, out); },
                            [](ConstPanel in, Panel out) { demean_columns(in, out); });
        },
        nb::arg("x").noconvert(), "Each row minus the mean of its finite values.");
    m.def(
        "zscore", [](In2Any x, int ddof) {
            // ddof passes unchanged to both layouts, so the two give the same divisor.
            return per_date(x, [ddof](ConstPanel in, Panel out) { zscore_panel(in, out, ddof); },
                            [ddof](ConstPanel in, Panel out) { zscore_columns(in, out, ddof); });
        },
        nb::arg("x").noconvert(), nb::arg("ddof") = 1,
        "Each row minus the mean of its finite values, divided by their standard deviation.");
    m.def(
        "qcut", [](In2Any x, int bins, bool ascending) {
            // qcut has only a row-major kernel, so per_date gets nullptr for the column layout.
            return per_date(x, [=](ConstPanel in, Panel out) { qcut_panel(in, out, bins, ascending); }, nullptr);
        },
        nb::arg("x").noconvert(), nb::arg("bins"), nb::arg("ascending") = true,
        "Quantile bucket (1..bins) of every value within its row, with pandas.qcut's edges.");
    m.def(
        "select_extremes", [](In2Any x, double threshold, bool pct, bool largest) {
            // The output is an int64 panel holding the 0/1 selection flags, not float64.
            return per_date<std::int64_t>(x, [=](ConstPanel in, PanelView<std::int64_t> out) {
                select_extremes(in, out, threshold, pct, largest);
            }, nullptr);
        },
        nb::arg("x").noconvert(), nb::arg("threshold"), nb::arg("pct"), nb::arg("largest"),
        "1 for the highest (largest) or lowest values of each row by 'first' rank, else 0.");
}

}  // namespace tessel::py
