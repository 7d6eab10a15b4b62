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

    m.def(
        "ic_from_daily_returns",
        [](In2Any factor, In2Any returns, In1<std::int64_t> rows, In1<std::int64_t> periods, bool rank) {
            const std::size_t n = rows.shape(0), k = periods.shape(0);
            double* ic = nullptr;
            std::int64_t* pairs = nullptr;
            auto out_ic = new_array<double, 2>({n, k}, ic);
            auto out_pairs = new_array<std::int64_t, 2>({n, k}, pairs);
            {
                nb::gil_scoped_release release;
                const DateInput x(factor, false), r(returns, false);
                ic_from_daily_returns(x.panel(), r.panel(), {rows.data(), n}, {periods.data(), k}, rank, Panel(ic, n, k),
                                      PanelView<std::int64_t>(pairs, n, k));
            }
            return nb::make_tuple(out_ic, out_pairs);
        },
        nb::arg("factor").noconvert(), nb::arg("returns").noconvert(), nb::arg("rows").noconvert(),
        nb::arg("periods").noconvert(), nb::arg("rank"),
        "correlation_by_row of the factor against its forward returns (forward_returns of the daily returns for "
        "`rows` and `periods`) without materialising them; either panel in any memory layout. (ic, pairs).");
}

}  // namespace tessel::py
