/*
 * Binds row ranking of a float64 panel with pandas-style options: the strings are parsed into
 * RankOptions before any work, then per_date feeds rank_panel without a column-major variant.
 */
#include "tessel/rank.hpp"

#include <nanobind/stl/string.h>

#include <string>

#include "common.hpp"
#include "registry.hpp"

namespace tessel::py {

void register_rank(nb::module_& m) {
    m.def(
        "rank",
        [](In2Any x, const std::string& method, bool ascending, bool pct, const std::string& na_option) {
            RankOptions opt;
            opt.method = parse_tie_method(method);
            opt.na = parse_na_placement(na_option);
            opt.ascending = ascending;
            opt.pct = pct;
            return per_date(x, [&](ConstPanel in, Panel out) { rank_panel(in, out, opt); }, nullptr);
        },
        nb::arg("x").noconvert(), nb::arg("method") = "average", nb::arg("ascending") = true,
        nb::arg("pct") = false, nb::arg("na_option") = "keep",
        "Rank each row of a float64 panel as DataFrame.rank(axis=1, ...) does.");
}

}  // namespace tessel::py
