/*
 * Binds the trailing-window and lag kernels. The plain window functions share def_window and run,
 * which hand the input to per_date with no column-major kernel, so it is laid out by rows. String
 * options are turned into enums before run is reached, so an unknown name throws before any output
 * is made. Only lag supplies a second kernel for column-major memory.
 */
#include "tessel/rolling.hpp"

#include <stdexcept>
#include <string>

#include <nanobind/stl/string.h>

#include "common.hpp"
#include "registry.hpp"

namespace tessel::py {

namespace {

using Kernel = void (*)(ConstPanel, Panel, Index, Index);

// The rolling kernels step down the dates with the instruments of a block side by side, so they read rows:
// a column-major panel is laid out row-major first (per_date), as a strided one is.
Out<double, 2> run(const In2Any& x, auto&& kernel) { return per_date(x, kernel, nullptr); }

// kernel is captured by value because the lambda is kept by nanobind and called long after
// def_window has returned.
void def_window(nb::module_& m, const char* name, Kernel kernel, const char* doc) {
    m.def(
        name,
        [kernel](In2Any x, Index window, Index min_periods) {
            return run(x, [&](ConstPanel v, Panel o) { kernel(v, o, window, min_periods); });
        },
        nb::arg("x").noconvert(), nb::arg("window"), nb::arg("min_periods"), doc);
}

// Only these three tie methods are accepted; any other string throws std::invalid_argument, which
// nanobind raises in Python as ValueError.
RankMethod rank_method(const std::string& s) {
    if (s == "average") return RankMethod::average;
    if (s == "min") return RankMethod::min;
    if (s == "max") return RankMethod::max;
    throw std::invalid_argument("method must be one of 'average', 'min', 'max', got '" + s + "'");
}

// As with rank_method, any name outside the three lag operations throws before any computation.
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
        [](In2Any x, Index window, Index min_periods, int ddof) {
            return run(x, [&](ConstPanel v, Panel o) { rolling_std(v, o, window, min_periods, ddof); });
        },
        nb::arg("x").noconvert(), nb::arg("window"), nb::arg("min_periods"), nb::arg("ddof"),
        "Trailing-window standard deviation per column (NaN skipped).");
    m.def(
        "rolling_rank",
        [](In2Any x, Index window, Index min_periods, const std::string& method, bool pct) {
            const RankMethod how = rank_method(method);
            return run(x, [&](ConstPanel v, Panel o) { rolling_rank(v, o, window, min_periods, how, pct); });
        },
        nb::arg("x").noconvert(), nb::arg("window"), nb::arg("min_periods"), nb::arg("method"), nb::arg("pct"),
        "Rank of each date's value within its trailing window, per column.");
    m.def(
        "rolling_corr",
        [](In2Any x, In2Any y, Index window, Index min_periods) {
            // x and y must match exactly; y is laid out by rows inside the kernel call, matching
            // the row-major view per_date gives of x.
            if (x.shape(0) != y.shape(0) || x.shape(1) != y.shape(1))
                throw std::invalid_argument("rolling_corr: x and y must have one shape");
            return run(x, [&](ConstPanel v, Panel o) {
                const DateInput other(y, true);
                rolling_corr(v, other.panel().view, o, window, min_periods);
            });
        },
        nb::arg("x").noconvert(), nb::arg("y").noconvert(), nb::arg("window"), nb::arg("min_periods"),
        "Trailing-window Pearson correlation of two panels, per column.");
    m.def(
        "lag",
        [](In2Any x, Index n, const std::string& op) {
            const LagOp how = lag_op(op);
            // Column-major memory seen transposed holds one instrument's series per row: lagged along the rows.
            return per_date(x, [&](ConstPanel v, Panel o) { lag(v, o, n, how); },
                            [&](ConstPanel v, Panel o) { lag_series(v, o, n, how); });
        },
        nb::arg("x").noconvert(), nb::arg("n"), nb::arg("op"),
        "Value n dates back ('ref'), difference ('delta') or relative change ('pct_change').");
}

}  // namespace tessel::py
