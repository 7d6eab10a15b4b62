#include "tessel/ic_decay.hpp"

#include <nanobind/stl/vector.h>

#include <algorithm>
#include <vector>

#include "common.hpp"
#include "registry.hpp"

namespace tessel::py {

void register_ic_decay(nb::module_& m) {
    m.def(
        "lagged_correlation_by_row",
        [](In2<double> x, std::vector<In2<double>> ys, Index lags, bool rank) {
            if (lags < 0) throw nb::value_error("lagged_correlation_by_row: lags must be >= 0");
            // Lags past the last row pair nothing: the output holds at most rows - 1 of them, whatever was asked.
            const std::size_t rows = x.shape(0), k = ys.size();
            lags = std::min<Index>(lags, rows > 0 ? static_cast<Index>(rows) - 1 : 0);
            const auto l = static_cast<std::size_t>(lags);
            std::vector<ConstPanel> views;
            for (const auto& y : ys) views.push_back(view(y));
            double* ic = nullptr;
            std::int64_t* pairs = nullptr;
            auto out_ic = new_array<double, 3>({l, rows, k}, ic);
            auto out_pairs = new_array<std::int64_t, 2>({l, rows}, pairs);
            {
                nb::gil_scoped_release release;
                lagged_correlation_by_row(view(x), views, lags, rank, Panel(ic, lags * static_cast<Index>(rows), k),
                                          PanelView<std::int64_t>(pairs, lags, rows));
            }
            return nb::make_tuple(out_ic, out_pairs);
        },
        nb::arg("x").noconvert(), nb::arg("ys"), nb::arg("lags"), nb::arg("rank"),
        "For lags d = 1..min(lags, rows - 1): per-row Pearson (or, with rank, Spearman) correlation of x row t "
        "against row t + d of each panel of ys, over the instruments where x(t) and every ys(t + d) are present. "
        "Returns (ic, pairs): (those lags x rows x len(ys)) and (those lags x rows); NaN with < 2 pairs or a "
        "constant side, pairs 0 past the last row.");
}

}  // namespace tessel::py
