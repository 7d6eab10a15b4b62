/*
 * Binds lagged correlation and the combined forward-return IC to Python. LagArrays and
 * group_outputs allocate numpy outputs under the GIL and keep the kernels' views of them. The
 * bound functions then release the GIL, lay the panels out with DateInput (column-major data read
 * in place), and call the kernel. capped_lags bounds the lag count before anything is allocated.
 * ic_from_daily_returns returns a dict that has group entries only when codes are passed.
 */
#include "tessel/ic_decay.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "common.hpp"
#include "registry.hpp"

namespace tessel::py {

namespace {

// Lags past the last date pair nothing: the outputs hold at most dates - 1 of them, whatever was asked.
Index capped_lags(Index lags, std::size_t dates) {
    // This throws under the GIL, before anything is allocated.
    if (lags < 0) throw nb::value_error("lags must be >= 0");
    // For example, 5 lags on 3 dates give 2, and any lags on 0 dates give 0, which makes the decay
    // arrays zero-sized.
    return std::min<Index>(lags, dates > 0 ? static_cast<Index>(dates) - 1 : 0);
}

// Arrays for lags 1..lags of k correlations by date, and the kernel's view of them.
struct LagArrays {
    // Correlations laid out as lags x dates x k.
    Out<double, 3> values;
    // One pair count per lag and date, with no k dimension.
    Out<std::int64_t, 2> pairs;
    // The kernel's view treats values as one (lags * dates) x k panel, so the block for 0-based
    // lag index l begins at row l * dates.
    LaggedCorrelations view;

    // lags must already be capped and non-negative, because it is cast to size_t for the shapes.
    LagArrays(Index lags, std::size_t dates, std::size_t k) {
        const auto l = static_cast<std::size_t>(lags);
        double* v = nullptr;
        std::int64_t* p = nullptr;
        values = new_array<double, 3>({l, dates, k}, v);
        pairs = new_array<std::int64_t, 2>({l, dates}, p);
        view = {lags, Panel(v, lags * static_cast<Index>(dates), static_cast<Index>(k)),
                PanelView<std::int64_t>(p, lags, static_cast<Index>(dates))};
    }
};

using Codes = nb::ndarray<const std::int32_t, nb::c_contig, nb::device::cpu>;

// The group outputs, added to `result`, and the kernel's view of them and of the codes (one row of codes
// for every date when they come as one per instrument).
PooledByGroup group_outputs(const Codes& codes, std::size_t dates, Index n_groups, std::size_t k, nb::dict& result) {
    // Both checks run before any array is added to result, so a bad argument leaves result without
    // group entries.
    if (codes.ndim() != 1 && codes.ndim() != 2) throw nb::value_error("codes must be 1- or 2-dimensional");
    if (n_groups < 0) throw nb::value_error("n_groups must be >= 0");
    const auto g = static_cast<std::size_t>(n_groups);
    double* values = nullptr;
    std::int64_t *pairs = nullptr, *members = nullptr;
    result["group_ic"] = new_array<double, 2>({g, k}, values);
    result["group_pairs"] = new_array<std::int64_t, 2>({g, k}, pairs);
    result["members"] = new_array<std::int64_t, 1>({g}, members);
    // 2-D codes give one code per date and instrument; 1-D codes give one per instrument.
    const bool per_date = codes.ndim() == 2;
    const auto cols = static_cast<Index>(codes.shape(per_date ? 1 : 0));
    PooledByGroup out;
    // asked is set only here, which marks for the kernel that group outputs exist.
    out.asked = true;
    // With 1-D codes the view has dates rows and a row stride of 0, so every date reads the same
    // row. For example, with 250 dates and 500 codes, cell (t, j) reads codes[j] for every t.
    out.codes = PanelView<const std::int32_t>(codes.data(), per_date ? static_cast<Index>(codes.shape(0))
                                                                     : static_cast<Index>(dates),
                                              cols, per_date ? cols : 0);
    out.n_groups = n_groups;
    out.values = Panel(values, n_groups, static_cast<Index>(k));
    out.pairs = PanelView<std::int64_t>(pairs, n_groups, static_cast<Index>(k));
    out.members = {members, g};
    return out;
}

}  // namespace

void register_ic_decay(nb::module_& m) {
    m.def(
        "lagged_correlation_by_row",
        [](In2Any x, std::vector<In2Any> ys, Index lags, bool rank) {
            // The outputs are sized from x: rows dates and one column per panel of ys.
            const std::size_t rows = x.shape(0), k = ys.size();
            LagArrays out(capped_lags(lags, rows), rows, k);
            {
                nb::gil_scoped_release release;
                // Passing false keeps column-major panels in place. The kernel receives the
                // DatePanel, which carries the layout, rather than a bare view.
                const DateInput xin(x, false);
                // inputs owns any copies that the views point into, so it must outlive the kernel
                // call.
                std::vector<std::unique_ptr<DateInput>> inputs;
                std::vector<DatePanel> views;
                for (const auto& y : ys) views.push_back(inputs.emplace_back(std::make_unique<DateInput>(y, false))->panel());
                lagged_correlation_by_row(xin.panel(), views, out.view.lags, rank, out.view.values, out.view.pairs);
            }
            return nb::make_tuple(out.values, out.pairs);
        },
        nb::arg("x").noconvert(), nb::arg("ys"), nb::arg("lags"), nb::arg("rank"),
        "For lags d = 1..min(lags, rows - 1): per-row Pearson (or, with rank, Spearman) correlation of x row t "
        "against row t + d of each panel of ys, over the instruments where x(t) and every ys(t + d) are present; "
        "every panel in any memory layout. Returns (ic, pairs): (those lags x rows x len(ys)) and (those lags x "
        "rows); NaN with < 2 pairs or a constant side, pairs 0 past the last row.");

    m.def(
        "ic_from_daily_returns",
        [](In2Any factor, In2Any returns, In1<std::int64_t> rows, In1<std::int64_t> periods, bool rank, Index lags,
           std::optional<Codes> codes, Index n_groups) {
            // n counts the selected dates in rows, not the factor's dates, and it sizes ic, pairs
            // and the decay arrays.
            const std::size_t n = rows.shape(0), k = periods.shape(0);
            double* ic = nullptr;
            std::int64_t* pairs = nullptr;
            nb::dict result;
            result["ic"] = new_array<double, 2>({n, k}, ic);
            result["pairs"] = new_array<std::int64_t, 2>({n, k}, pairs);
            // The decay lags are capped by n, the number of selected dates.
            LagArrays decay(capped_lags(lags, n), n, k);
            result["decay"] = decay.values;
            result["decay_pairs"] = decay.pairs;
            // Without codes, groups stays default-constructed and result gets no group entries.
            PooledByGroup groups;
            // 1-D codes are spread over factor.shape(0) dates, which is every row of the factor
            // and not just the selected ones.
            if (codes) groups = group_outputs(*codes, factor.shape(0), n_groups, k, result);
            {
                nb::gil_scoped_release release;
                // Factor and returns are each laid out on their own, so they may come in different
                // layouts.
                const DateInput x(factor, false), r(returns, false);
                ic_from_daily_returns(x.panel(), r.panel(), {rows.data(), n}, {periods.data(), k}, rank, Panel(ic, n, k),
                                      PanelView<std::int64_t>(pairs, n, k), decay.view, groups);
            }
            return result;
        },
        nb::arg("factor").noconvert(), nb::arg("returns").noconvert(), nb::arg("rows").noconvert(),
        nb::arg("periods").noconvert(), nb::arg("rank"), nb::arg("lags") = 0, nb::arg("codes").noconvert() = nb::none(),
        nb::arg("n_groups") = 0,
        "correlation_by_row of the factor against its forward returns (forward_returns of the daily returns for "
        "`rows` and `periods`) without materialising them; with `lags` the decay (lagged_correlation_by_row of "
        "the factor against them for lags 1..min(lags, rows - 1)), from the same sorts; with int32 `codes` "
        "(dates x instruments, or one per instrument for every date) the IC by group over every date pooled "
        "(pooled_correlation_by_group). Factor and returns in any memory layout. Returns a dict: ic, pairs "
        "(dates x periods), decay, decay_pairs, and with codes group_ic, group_pairs (n_groups x periods), "
        "members (n_groups,).");
}

}  // namespace tessel::py
