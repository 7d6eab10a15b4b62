#include "tessel/xsection.hpp"

#include <cstdint>

#include "common.hpp"
#include "registry.hpp"

namespace tessel::py {

namespace {

// Runs `kernel(input view, output view)` without the GIL into a fresh array of the input's shape.
template <class T, class Kernel>
Out<T, 2> per_row(const In2<double>& x, Kernel kernel) {
    const std::size_t rows = x.shape(0), cols = x.shape(1);
    T* out = nullptr;
    auto result = new_array<T, 2>({rows, cols}, out);
    {
        nb::gil_scoped_release release;
        kernel(view(x), PanelView<T>(out, static_cast<Index>(rows), static_cast<Index>(cols)));
    }
    return result;
}

}  // namespace

void register_xsection(nb::module_& m) {
    m.def(
        "scale", [](In2<double> x, double to) {
            return per_row<double>(x, [to](ConstPanel in, Panel out) { scale_panel(in, out, to); });
        },
        nb::arg("x").noconvert(), nb::arg("to") = 1.0,
        "Each row divided by the sum of its finite absolute values, times `to`.");
    m.def(
        "scale", [](In2F<double> x, double to) {
            return per_column(x, [to](ConstPanel in, Panel out) { scale_columns(in, out, to); });
        },
        nb::arg("x").noconvert(), nb::arg("to") = 1.0);
    m.def(
        "demean", [](In2<double> x) { return per_row<double>(x, [](ConstPanel in, Panel out) { demean_panel(in, out); }); },
        nb::arg("x").noconvert(), "Each row minus the mean of its finite values.");
    m.def(
        "demean", [](In2F<double> x) { return per_column(x, [](ConstPanel in, Panel out) { demean_columns(in, out); }); },
        nb::arg("x").noconvert());
    m.def(
        "zscore", [](In2<double> x, int ddof) {
            return per_row<double>(x, [ddof](ConstPanel in, Panel out) { zscore_panel(in, out, ddof); });
        },
        nb::arg("x").noconvert(), nb::arg("ddof") = 1,
        "Each row minus the mean of its finite values, divided by their standard deviation.");
    m.def(
        "zscore", [](In2F<double> x, int ddof) {
            return per_column(x, [ddof](ConstPanel in, Panel out) { zscore_columns(in, out, ddof); });
        },
        nb::arg("x").noconvert(), nb::arg("ddof") = 1);
    m.def(
        "qcut", [](In2<double> x, int bins, bool ascending) {
            return per_row<double>(x, [=](ConstPanel in, Panel out) { qcut_panel(in, out, bins, ascending); });
        },
        nb::arg("x").noconvert(), nb::arg("bins"), nb::arg("ascending") = true,
        "Quantile bucket (1..bins) of every value within its row, with pandas.qcut's edges.");
    m.def(
        "select_extremes", [](In2<double> x, double threshold, bool pct, bool largest) {
            return per_row<std::int64_t>(x, [=](ConstPanel in, PanelView<std::int64_t> out) {
                select_extremes(in, out, threshold, pct, largest);
            });
        },
        nb::arg("x").noconvert(), nb::arg("threshold"), nb::arg("pct"), nb::arg("largest"),
        "1 for the highest (largest) or lowest values of each row by 'first' rank, else 0.");
}

}  // namespace tessel::py
