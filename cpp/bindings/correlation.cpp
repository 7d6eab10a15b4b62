/*
 * Registers three Python functions: a per-row correlation of one panel against several, and a
 * two-step rank IC in which sort_forward_returns packs sorted forward returns once and
 * ic_from_sorted_returns reuses them for each factor. Each function allocates its numpy outputs
 * with new_array while it holds the GIL. It releases the GIL only around the kernel call, so
 * kernels never touch Python objects. The packed and counts arrays from the second function are
 * meant to be passed unchanged to the third, which checks their shapes against the factor.
 */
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
            // The outputs take x's row count and one column per panel of ys.
            const std::size_t rows = x.shape(0), k = ys.size();
            // These are non-owning views over each array of ys, which keeps the memory alive for
            // the whole call.
            std::vector<ConstPanel> views;
            for (const auto& y : ys) views.push_back(view(y));
            double* ic = nullptr;
            std::int64_t* pairs = nullptr;
            // Both outputs are allocated before the GIL is released, because creating a numpy
            // array and its capsule is Python work. The kernel then fills the buffers in place.
            auto out_ic = new_array<double, 2>({rows, k}, ic);
            auto out_pairs = new_array<std::int64_t, 2>({rows, k}, pairs);
            {
                nb::gil_scoped_release release;
                // new_array leaves the buffers uninitialised, so Python sees whatever the kernel
                // writes into these rows x k views.
                correlation_by_row(view(x), views, rank, Panel(ic, rows, k), PanelView<std::int64_t>(pairs, rows, k));
            }
            // From here on the capsules inside the returned tuple own the buffers.
            return nb::make_tuple(out_ic, out_pairs);
        },
        nb::arg("x").noconvert(), nb::arg("ys"), nb::arg("rank"),
        "Per-row Pearson (or, with rank, Spearman) correlation of x against each panel of ys over the pairs "
        "where neither is NaN; returns (ic, pairs), each (rows x len(ys)). NaN with < 2 pairs or a constant side.");

    m.def(
        "sort_forward_returns",
        [](In2Any returns, In1<std::int64_t> rows, In1<std::int64_t> periods) {
            // n is the number of selected dates and k the number of periods. Each (period,
            // selected date) pair gets one packed row of cols values.
            const std::size_t n = rows.shape(0), k = periods.shape(0), cols = returns.shape(1);
            std::uint32_t* packed = nullptr;
            std::int64_t* counts = nullptr;
            auto out_packed = new_array<std::uint32_t, 3>({k, n, cols}, packed);
            auto out_counts = new_array<std::int64_t, 2>({k, n}, counts);
            {
                nb::gil_scoped_release release;
                // With row_major false, a column-major returns panel is read in place as its
                // transpose. Any other strided layout is copied row-major.
                const DateInput r(returns, false);
                // The packed output goes to the kernel as one flat span of k * n * cols elements,
                // which matches the 3-D array allocated above.
                sort_forward_returns(r.panel(), {rows.data(), n}, {periods.data(), k}, {packed, k * n * cols},
                                     PanelView<std::int64_t>(counts, k, n));
            }
            return nb::make_tuple(out_packed, out_counts);
        },
        nb::arg("returns").noconvert(), nb::arg("rows").noconvert(), nb::arg("periods").noconvert(),
        "The forward returns of ic_from_daily_returns (daily returns, `rows`, `periods`), each (period, date) row "
        "sorted and packed once: (packed uint32 (periods x dates x cols), counts int64 (periods x dates)), for "
        "ic_from_sorted_returns.");

    m.def(
        "ic_from_sorted_returns",
        [](In2<double> factor, In3<std::uint32_t> packed, In2<std::int64_t> counts, bool keep_sorted) {
            // The factor gives the dates and instruments and counts gives the periods. packed must
            // agree with all three.
            const std::size_t n = factor.shape(0), cols = factor.shape(1), k = counts.shape(0);
            // The shapes are checked before any output is allocated, so a mismatch throws and
            // nothing is created.
            if (packed.shape(0) != k || packed.shape(1) != n || packed.shape(2) != cols || counts.shape(1) != n)
                throw std::invalid_argument("ic_from_sorted_returns: packed must be (periods x factor rows x cols) "
                                            "and counts (periods x factor rows)");
            double* ic = nullptr;
            std::int64_t* pairs = nullptr;
            std::uint32_t* sorted = nullptr;
            std::int64_t* sorted_counts = nullptr;
            auto out_ic = new_array<double, 2>({n, k}, ic);
            auto out_pairs = new_array<std::int64_t, 2>({n, k}, pairs);
            // Without keep_sorted these are zero-sized arrays and the kernel gets empty spans. For
            // example, n = 250 and cols = 500 give a 250 x 500 array only when keep_sorted is set.
            auto out_sorted = new_array<std::uint32_t, 2>({keep_sorted ? n : 0, keep_sorted ? cols : 0}, sorted);
            auto out_sorted_counts = new_array<std::int64_t, 1>({keep_sorted ? n : 0}, sorted_counts);
            {
                nb::gil_scoped_release release;
                ic_from_sorted_returns(view(factor), {packed.data(), k * n * cols},
                                       PanelView<const std::int64_t>(counts.data(), k, n), Panel(ic, n, k),
                                       PanelView<std::int64_t>(pairs, n, k),
                                       {sorted, keep_sorted ? n * cols : 0}, {sorted_counts, keep_sorted ? n : 0});
            }
            // The sorted arrays are allocated either way. They are returned only with keep_sorted;
            // otherwise they are dropped along with the lambda's locals.
            if (keep_sorted) return nb::make_tuple(out_ic, out_pairs, out_sorted, out_sorted_counts);
            return nb::make_tuple(out_ic, out_pairs);
        },
        nb::arg("factor").noconvert(), nb::arg("packed").noconvert(), nb::arg("counts").noconvert(),
        nb::arg("keep_sorted") = false,
        "The rank IC of ic_from_daily_returns from sort_forward_returns' (packed, counts) of the same dates: "
        "only the factor's rows are sorted. (ic, pairs); with keep_sorted, (ic, pairs, sorted, sorted_counts): "
        "every factor row sorted and packed (uint32 dates x cols) with its count of values, for "
        "quantile_codes_from_sorted.");
}

}  // namespace tessel::py
