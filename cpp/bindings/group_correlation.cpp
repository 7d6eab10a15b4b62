/*
 * Exposes pooled_correlation_by_group to Python: one correlation per group code and per panel of
 * ys, with every date pooled. x and every panel of ys are laid out row-major through DateInput
 * before the kernel runs. The three outputs are sized by n_groups and the number of ys panels.
 */
#include "tessel/group_correlation.hpp"

#include <nanobind/stl/vector.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common.hpp"
#include "registry.hpp"

namespace tessel::py {

void register_group_correlation(nb::module_& m) {
    m.def(
        "pooled_correlation_by_group",
        [](In2Any x, std::vector<In2Any> ys, In2<std::int32_t> codes, Index n_groups, bool rank) {
            // A negative n_groups gives zero-sized outputs instead of wrapping to a huge size_t.
            // The kernel still receives the raw n_groups.
            const std::size_t g = static_cast<std::size_t>(n_groups < 0 ? 0 : n_groups), k = ys.size();
            // codes is declared C-contiguous, so a plain row-major view over its own shape fits
            // it.
            PanelView<const std::int32_t> code_view(codes.data(), static_cast<Index>(codes.shape(0)),
                                                    static_cast<Index>(codes.shape(1)));
            double* out = nullptr;
            std::int64_t* pairs = nullptr;
            std::int64_t* members = nullptr;
            auto out_ic = new_array<double, 2>({g, k}, out);
            auto out_pairs = new_array<std::int64_t, 2>({g, k}, pairs);
            auto out_members = new_array<std::int64_t, 1>({g}, members);
            {
                nb::gil_scoped_release release;
                // The gather walks rows: panels in another layout are laid out row-major first.
                const DateInput xin(x, true);
                // inputs owns any row-major copies and views point into them, so inputs must stay
                // alive until the kernel returns.
                std::vector<std::unique_ptr<DateInput>> inputs;
                std::vector<ConstPanel> views;
                for (const auto& y : ys) views.push_back(inputs.emplace_back(std::make_unique<DateInput>(y, true))->panel().view);
                pooled_correlation_by_group(xin.panel().view, views, code_view, n_groups, rank, Panel(out, g, k),
                                            PanelView<std::int64_t>(pairs, g, k), {members, g});
            }
            return nb::make_tuple(out_ic, out_pairs, out_members);
        },
        nb::arg("x").noconvert(), nb::arg("ys"), nb::arg("codes").noconvert(), nb::arg("n_groups"),
        nb::arg("rank"),
        "One Pearson (or, with rank, Spearman) correlation per group and panel of ys over all cells whose "
        "int32 code is that group, dates pooled; negative codes belong to no group. Returns (ic, pairs, "
        "members): (n_groups x len(ys)), (n_groups x len(ys)), (n_groups,). x and ys in any memory layout.");
}

}  // namespace tessel::py
