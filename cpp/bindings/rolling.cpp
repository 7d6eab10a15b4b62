#include "tessel/rolling.hpp"

#include <stdexcept>
#include <string>

#include <nanobind/stl/string.h>

#include "common.hpp"
#include "registry.hpp"

namespace tessel::py {

namespace {

using Kernel = void (*)(ConstPanel, Panel, Index, Index);

Out<double, 2> run(const In2<double>& x, auto&& kernel) {
    double* ptr = nullptr;
    auto out = new_array<double, 2>({x.shape(0), x.shape(1)}, ptr);
    const Panel o(ptr, static_cast<Index>(x.shape(0)), static_cast<Index>(x.shape(1)));
    {
        nb::gil_scoped_release release;
        kernel(view(x), o);
    }
    return out;
}

void def_window(nb::module_& m, const char* name, Kernel kernel, const char* doc) {
    m.def(
        name,
        [kernel](In2<double> x, Index window, Index min_periods) {
            return run(x, [&](ConstPanel v, Panel o) { kernel(v, o, window, min_periods); });
        },
        nb::arg("x").noconvert(), nb::arg("window"), nb::arg("min_periods"), doc);
}

RankMethod rank_method(const std::string& s) {
    if (s == "average") return RankMethod::average;
    if (s == "min") return RankMethod::min;
    if (s == "max") return RankMethod::max;
    throw std::invalid_argument("method must be one of 'average', 'min', 'max', got '" + s + "'");
}

LagOp lag_op(const std::string& s) {
    if (s == "ref") return LagOp::ref;
    if (s == "delta") return LagOp::delta;
    if (s == "pct_change") return LagOp::pct_change;
    throw std::invalid_argument("unknown lag op '" + s + "'");
}

}  // namespace

void register_rolling(nb::module_& m) {
    def_window(m, "rolling_sum", &rolling_sum, "Trailing-window sum per column (NaN skipped).");
    def_window(m, "rolling_mean", &rolling_mean, "Trailing-window mean per column (NaN skipped).");
    def_window(m, "rolling_min", &rolling_min, "Trailing-window minimum per column (NaN skipped).");
    def_window(m, "rolling_max", &rolling_max, "Trailing-window maximum per column (NaN skipped).");
    m.def(
        "rolling_std",
        [](In2<double> x, Index window, Index min_periods, int ddof) {
            return run(x, [&](ConstPanel v, Panel o) { rolling_std(v, o, window, min_periods, ddof); });
        },
        nb::arg("x").noconvert(), nb::arg("window"), nb::arg("min_periods"), nb::arg("ddof"),
        "Trailing-window standard deviation per column (NaN skipped).");
    m.def(
        "rolling_rank",
        [](In2<double> x, Index window, Index min_periods, const std::string& method, bool pct) {
            const RankMethod how = rank_method(method);
            return run(x, [&](ConstPanel v, Panel o) { rolling_rank(v, o, window, min_periods, how, pct); });
        },
        nb::arg("x").noconvert(), nb::arg("window"), nb::arg("min_periods"), nb::arg("method"), nb::arg("pct"),
        "Rank of each date's value within its trailing window, per column.");
    m.def(
        "rolling_corr",
        [](In2<double> x, In2<double> y, Index window, Index min_periods) {
            if (x.shape(0) != y.shape(0) || x.shape(1) != y.shape(1))
                throw std::invalid_argument("rolling_corr: x and y must have one shape");
            return run(x, [&](ConstPanel v, Panel o) { rolling_corr(v, view(y), o, window, min_periods); });
        },
        nb::arg("x").noconvert(), nb::arg("y").noconvert(), nb::arg("window"), nb::arg("min_periods"),
        "Trailing-window Pearson correlation of two panels, per column.");
    m.def(
        "lag_series",
        [](In2<double> x, Index n, const std::string& op) {
            const LagOp how = lag_op(op);
            return run(x, [&](ConstPanel v, Panel o) { lag_series(v, o, n, how); });
        },
        nb::arg("x").noconvert(), nb::arg("n"), nb::arg("op"),
        "lag along each row: one instrument's series per row.");
    m.def(
        "lag",
        [](In2<double> x, Index n, const std::string& op) {
            const LagOp how = lag_op(op);
            return run(x, [&](ConstPanel v, Panel o) { lag(v, o, n, how); });
        },
        nb::arg("x").noconvert(), nb::arg("n"), nb::arg("op"),
        "Value n dates back ('ref'), difference ('delta') or relative change ('pct_change').");
}

}  // namespace tessel::py
