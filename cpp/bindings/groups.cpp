/*
 * Binds the group kernels. pooled_group_stats reduces a panel to five per-group arrays, while
 * group_demean and group_mean_fill transform a panel per date within fixed column groups. The
 * per-date pair goes through run, which hands per_date both a row kernel and its column-major
 * counterpart. That way a pandas column-major frame is read in place and the output keeps the same
 * layout.
 */
#include "tessel/groups.hpp"

#include <cstdint>
#include <stdexcept>

#include "common.hpp"
#include "registry.hpp"

namespace tessel::py {

namespace {

using GroupKernel = void (*)(ConstPanel, std::span<const std::int32_t>, std::int32_t, Panel);

// The two kernels are template arguments, so each m.def gets its own instantiation with both
// function pointers fixed at compile time. Here codes holds one group per column.
template <GroupKernel by_rows, GroupKernel by_columns>
Out<double, 2> run(In2Any x, In1<std::int32_t> codes, std::int32_t n_groups) {
    // Both lambdas capture c and n_groups by reference. per_date calls them before run returns, so
    // the references stay valid.
    const std::span<const std::int32_t> c{codes.data(), codes.shape(0)};
    return per_date(x, [&](ConstPanel in, Panel out) { by_rows(in, c, n_groups, out); },
                    [&](ConstPanel in, Panel out) { by_columns(in, c, n_groups, out); });
}

}  // namespace

void register_groups(nb::module_& m) {
    m.def(
        "pooled_group_stats",
        [](In2Any x, In2<std::int32_t> codes, std::int32_t n_groups) {
            // Unlike the column-group kernels, this one takes a full dates x instruments panel of
            // codes, one code per cell.
            if (codes.shape(0) != x.shape(0) || codes.shape(1) != x.shape(1))
                throw std::invalid_argument("pooled_group_stats: codes must have the shape of x");
            // A negative n_groups would wrap to a huge size_t in G, so it is rejected first.
            if (n_groups < 0) throw std::invalid_argument("pooled_group_stats: negative number of groups");
            const auto G = static_cast<std::size_t>(n_groups);
            double *n = nullptr, *mean = nullptr, *sd = nullptr, *lo = nullptr, *hi = nullptr;
            auto out_n = new_array<double, 1>({G}, n);
            auto out_mean = new_array<double, 1>({G}, mean);
            auto out_sd = new_array<double, 1>({G}, sd);
            auto out_lo = new_array<double, 1>({G}, lo);
            auto out_hi = new_array<double, 1>({G}, hi);
            // on_rows lays x out row-major, the layout codes is required to have. Flat cell i *
            // cols + j of the view therefore pairs with the same index of codes.
            on_rows(x, [&](ConstPanel in) {
                pooled_group_stats(in, {codes.data(), x.shape(0) * x.shape(1)}, n_groups, {n, G}, {mean, G}, {sd, G},
                                   {lo, G}, {hi, G});
            });
            return nb::make_tuple(out_n, out_mean, out_sd, out_lo, out_hi);
        },
        nb::arg("x").noconvert(), nb::arg("codes").noconvert(), nb::arg("n_groups"),
        "Count, mean, std (ddof 1), min and max of x's finite cells per group code (a panel of x's shape; "
        "negative: none), all dates pooled.");
    // Each binding pairs a row kernel with its column variant, and per_date picks between them
    // from x's layout.
    m.def("group_demean", &run<&group_demean, &group_demean_columns>, nb::arg("x").noconvert(),
          nb::arg("codes").noconvert(),
          nb::arg("n_groups"), "Per-date demeaning within fixed column groups; non-finite cells become NaN.");
    m.def("group_mean_fill", &run<&group_mean_fill, &group_mean_fill_columns>, nb::arg("x").noconvert(),
          nb::arg("codes").noconvert(), nb::arg("n_groups"),
          "Per-date fill of non-finite cells with their column group's mean of finite cells.");
}

}  // namespace tessel::py
