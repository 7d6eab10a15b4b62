#include "tessel/groups.hpp"

#include <cstdint>

#include "common.hpp"
#include "registry.hpp"

namespace tessel::py {

namespace {

using GroupKernel = void (*)(ConstPanel, std::span<const std::int32_t>, std::int32_t, Panel);

template <GroupKernel kernel>
Out<double, 2> run(In2<double> x, In1<std::int32_t> codes, std::int32_t n_groups) {
    const std::size_t rows = x.shape(0), cols = x.shape(1);
    double* out = nullptr;
    auto result = new_array<double, 2>({rows, cols}, out);
    {
        nb::gil_scoped_release release;
        kernel(view(x), {codes.data(), codes.shape(0)}, n_groups, Panel(out, rows, cols));
    }
    return result;
}

template <GroupKernel kernel>
Out<double, 2> run_columns(In2F<double> x, In1<std::int32_t> codes, std::int32_t n_groups) {
    return per_column(x, [&](ConstPanel xt, Panel out) { kernel(xt, {codes.data(), codes.shape(0)}, n_groups, out); });
}

}  // namespace

void register_groups(nb::module_& m) {
    m.def("group_demean", &run<&group_demean>, nb::arg("x").noconvert(), nb::arg("codes").noconvert(),
          nb::arg("n_groups"), "Per-date demeaning within fixed column groups; non-finite cells become NaN.");
    m.def("group_mean_fill", &run<&group_mean_fill>, nb::arg("x").noconvert(), nb::arg("codes").noconvert(),
          nb::arg("n_groups"), "Per-date fill of non-finite cells with their column group's mean of finite cells.");
    // pandas' column-major memory as is
    m.def("group_demean", &run_columns<&group_demean_columns>, nb::arg("x").noconvert(),
          nb::arg("codes").noconvert(), nb::arg("n_groups"));
    m.def("group_mean_fill", &run_columns<&group_mean_fill_columns>, nb::arg("x").noconvert(),
          nb::arg("codes").noconvert(), nb::arg("n_groups"));
}

}  // namespace tessel::py
