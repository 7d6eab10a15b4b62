#include "tessel/rank.hpp"

#include <nanobind/stl/string.h>

#include <string>

#include "common.hpp"
#include "registry.hpp"

namespace tessel::py {

void register_rank(nb::module_& m) {
    m.def(
        "rank",
        [](In2<double> x, const std::string& method, bool ascending, bool pct, const std::string& na_option) {
            RankOptions opt;
            opt.method = parse_tie_method(method);
            opt.na = parse_na_placement(na_option);
            opt.ascending = ascending;
            opt.pct = pct;
            const std::size_t rows = x.shape(0), cols = x.shape(1);
            double* out = nullptr;
            auto result = new_array<double, 2>({rows, cols}, out);
            {
                nb::gil_scoped_release release;
                rank_panel(view(x), Panel(out, static_cast<Index>(rows), static_cast<Index>(cols)), opt);
            }
            return result;
        },
        nb::arg("x").noconvert(), nb::arg("method") = "average", nb::arg("ascending") = true,
        nb::arg("pct") = false, nb::arg("na_option") = "keep",
        "Rank each row of a C-contiguous float64 panel as DataFrame.rank(axis=1, ...) does.");
}

}  // namespace tessel::py
