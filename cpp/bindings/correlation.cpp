#include "tessel/correlation.hpp"

#include <nanobind/stl/vector.h>

#include <vector>

#include "common.hpp"
#include "registry.hpp"

namespace tessel::py {

void register_correlation(nb::module_& m) {
    m.def(
        "correlation_by_row",
        [](In2<double> x, std::vector<In2<double>> ys, bool rank) {
            const std::size_t rows = x.shape(0), k = ys.size();
            std::vector<ConstPanel> views;
            for (const auto& y : ys) views.push_back(view(y));
            double* ic = nullptr;
            std::int64_t* pairs = nullptr;
            auto out_ic = new_array<double, 2>({rows, k}, ic);
            auto out_pairs = new_array<std::int64_t, 2>({rows, k}, pairs);
            {
                nb::gil_scoped_release release;
                correlation_by_row(view(x), views, rank, Panel(ic, rows, k), PanelView<std::int64_t>(pairs, rows, k));
            }
            return nb::make_tuple(out_ic, out_pairs);
        },
        nb::arg("x").noconvert(), nb::arg("ys"), nb::arg("rank"),
        "Per-row Pearson (or, with rank, Spearman) correlation of x against each panel of ys over the pairs "
        "where neither is NaN; returns (ic, pairs), each (rows x len(ys)). NaN with < 2 pairs or a constant side.");
}

}  // namespace tessel::py
