/*
 * Exposes the cross-sectional least-squares kernels to Python: per-date residuals on a list of
 * regressor panels or on one (dates, instruments, K) cube, a symmetric orthogonalisation sum, and
 * residuals with industry dummies whose first regressors may come from a long table. Each binding
 * checks the shapes it relies on, allocates its output with new_array, wraps the numpy buffers as
 * panel views and runs the kernel with the GIL released. Both grouped bindings meet in
 * grouped_residuals; the long one first fills a LongRegressors with raw pointers into its own
 * arguments.
 */
#include "tessel/linalg.hpp"

#include <nanobind/stl/vector.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "common.hpp"
#include "registry.hpp"

namespace tessel::py {

namespace {

// Wraps each 2-D array as a read-only panel over the array's own buffer. With transposed the two
// extents swap, so a 3 x 5 array is seen as 5 rows of 3 over the same memory.
template <class Array>
std::vector<ConstPanel> views(const std::vector<Array>& arrays, bool transposed = false) {
    std::vector<ConstPanel> panels;
    panels.reserve(arrays.size());
    for (const auto& a : arrays) {
        const auto r = static_cast<Index>(a.shape(0)), c = static_cast<Index>(a.shape(1));
        panels.emplace_back(a.data(), transposed ? c : r, transposed ? r : c);
    }
    return panels;
}

// The output takes y's shape, while codes keeps its own extents in code_view and each xs panel
// keeps its own; the kernel gets everything as views and fills the new array in place.
Out<double, 2> grouped_residuals(const In2<double>& y, const LongRegressors& long_xs, const std::vector<In2<double>>& xs,
                                 const In2<std::int32_t>& codes) {
    const std::size_t rows = y.shape(0), cols = y.shape(1);
    const std::vector<ConstPanel> panels = views(xs);
    PanelView<const std::int32_t> code_view(codes.data(), static_cast<Index>(codes.shape(0)),
                                            static_cast<Index>(codes.shape(1)));
    // new_array points out at the new array's buffer, which the kernel writes through the Panel
    // below; result is the Python-side array over that buffer.
    double* out = nullptr;
    auto result = new_array<double, 2>({rows, cols}, out);
    {
        // The GIL is released only around the kernel, which works on plain buffers; it is taken
        // back when release leaves scope, before result is handed to Python.
        nb::gil_scoped_release release;
        cross_section_residuals_grouped(view(y), long_xs, panels, code_view, Panel(out, rows, cols));
    }
    return result;
}

}  // namespace

void register_linalg(nb::module_& m) {
    m.def(
        "cross_section_residuals",
        [](In2Any y, std::vector<In2Any> xs, bool add_const) {
            // pandas' column-major memory as is when every panel has it; otherwise all laid out by rows.
            bool columns = is_column_major(y);
            // columns stays true only if y and every x are column-major: one row-major regressor
            // among ten sends all of them through the row path; with xs empty, y alone decides.
            for (const auto& x : xs) columns = columns && is_column_major(x);
            // The flag is inverted: the row kernel calls regressors(false) and gets DateInput(x,
            // true), while the column kernel gets DateInput(x, false), the argument returns.cpp
            // uses to read column-major memory as it is.
            const auto regressors = [&](bool transposed) {
                std::vector<DateInput> in;
                in.reserve(xs.size());
                for (const auto& x : xs) in.emplace_back(x, !transposed);
                return in;
            };
            // Only the views are collected; they can point into memory the DateInput objects hold,
            // so the vector passed in must outlive the kernel call.
            const auto panels = [](const std::vector<DateInput>& in) {
                std::vector<ConstPanel> out;
                for (const auto& x : in) out.push_back(x.panel().view);
                return out;
            };
            return per_date(
                y,
                [&](ConstPanel in, Panel out) {
                    // xs_in is a named local so its DateInputs live until the kernel returns; the
                    // regressors are prepared inside each kernel call.
                    const auto xs_in = regressors(false);
                    cross_section_residuals(in, panels(xs_in), add_const, out);
                },
                [&](ConstPanel in, Panel out) {
                    const auto xs_in = regressors(true);
                    cross_section_residuals_columns(in, panels(xs_in), add_const, out);
                },
                columns);
        },
        nb::arg("y").noconvert(), nb::arg("xs").noconvert(), nb::arg("add_const") = true,
        "Per-date least-squares residuals of y on the regressor panels xs (NaN where any input is not finite); "
        "the panels in any memory layout.");
    m.def(
        "cross_section_residuals_cube",
        [](In2<double> y, In3<double> cube, bool add_const) {
            const std::size_t rows = y.shape(0), cols = y.shape(1);
            // For y of 250 dates x 3000 instruments the cube must be 250 x 3000 x K; K =
            // cube.shape(2) is passed as the regressor count with a bare pointer, so the kernel
            // relies on the cube's C order.
            if (cube.shape(0) != rows || cube.shape(1) != cols)
                throw std::invalid_argument("cross_section_residuals: the cube must be (dates, instruments, K)");
            double* out = nullptr;
            auto result = new_array<double, 2>({rows, cols}, out);
            {
                nb::gil_scoped_release release;
                cross_section_residuals(view(y), cube.data(), static_cast<Index>(cube.shape(2)), add_const,
                                        Panel(out, rows, cols));
            }
            return result;
        },
        nb::arg("y").noconvert(), nb::arg("cube").noconvert(), nb::arg("add_const") = true,
        "Per-date least-squares residuals of y on a C-ordered (dates, instruments, K) regressor cube.");
    m.def(
        "symmetric_orth_sum",
        [](std::vector<In2<double>> zs) {
            // The output shape is read from zs[0], so an empty list is refused before that index;
            // the other panels' shapes are not compared here.
            if (zs.empty()) throw std::invalid_argument("symmetric_orth_sum: at least one panel is required");
            const std::size_t rows = zs[0].shape(0), cols = zs[0].shape(1);
            const std::vector<ConstPanel> panels = views(zs);
            double* out = nullptr;
            auto result = new_array<double, 2>({rows, cols}, out);
            {
                nb::gil_scoped_release release;
                symmetric_orth_sum(panels, Panel(out, rows, cols));
            }
            return result;
        },
        nb::arg("zs").noconvert(),
        "Per-date symmetric orthogonalisation of the panels zs, summed with equal weights (NaN where undefined).");
    m.def(
        "cross_section_residuals_grouped",
        [](In2<double> y, std::vector<In2<double>> xs, In2<std::int32_t> codes) {
            // A default-constructed LongRegressors stands in for the long table, so the regressors
            // come only from the panels xs.
            return grouped_residuals(y, LongRegressors{}, xs, codes);
        },
        nb::arg("y").noconvert(), nb::arg("xs").noconvert(), nb::arg("codes").noconvert(),
        "Per-date least-squares residuals of y on the intercept, one dummy per int32 industry code (negative: "
        "unclassified) and the regressor panels xs, without building the dummies.");
    m.def(
        "cross_section_residuals_grouped_long",
        [](In2<double> y, std::vector<nb::ndarray<nb::ro, nb::ndim<1>, nb::c_contig, nb::device::cpu>> values,
           In1<std::int32_t> date, In1<std::int64_t> start, In1<std::int64_t> stop, In1<std::int32_t> row_date,
           std::vector<In2<double>> xs, In2<std::int32_t> codes, std::vector<int> decimals) {
            const std::size_t rows = y.shape(0), cols = y.shape(1);
            const std::size_t n_rows = date.shape(0);
            // An empty decimals means every table column is float64; otherwise it needs one entry
            // per column, so three value columns need three entries.
            if (!decimals.empty() && decimals.size() != values.size())
                throw std::invalid_argument("cross_section_residuals_grouped: one entry of decimals per column is required");
            for (const auto& v : values)
                if (v.shape(0) != n_rows)
                    throw std::invalid_argument("cross_section_residuals_grouped: one date code per table row is required");
            // start and stop are indexed by y's columns and row_date by y's rows, so each length
            // must match that extent of y.
            if (start.shape(0) != cols || stop.shape(0) != cols)
                throw std::invalid_argument("cross_section_residuals_grouped: start and stop need one entry per column");
            if (row_date.shape(0) != rows)
                throw std::invalid_argument("cross_section_residuals_grouped: row_date needs one entry per row");
            std::vector<const double*> columns;
            std::vector<const std::int32_t*> code_columns;
            std::vector<int> places;
            for (std::size_t j = 0; j < values.size(); ++j) {
                // k = -1 marks a float64 column and k >= 0 an int32 code column: with decimals
                // [-1, 2], column 0 must be float64 and column 1 int32, else the dtype check
                // throws.
                const int k = decimals.empty() ? -1 : decimals[j];
                const bool coded = k >= 0;
                if (values[j].dtype() != (coded ? nb::dtype<std::int32_t>() : nb::dtype<double>()))
                    throw std::invalid_argument(coded ? "cross_section_residuals_grouped: a column of decimal codes must be int32"
                                                      : "cross_section_residuals_grouped: a column of values must be float64");
                // The three vectors stay parallel by column index: exactly one of columns[j] and
                // code_columns[j] is non-null, and places[j] repeats k.
                columns.push_back(coded ? nullptr : static_cast<const double*>(values[j].data()));
                code_columns.push_back(coded ? static_cast<const std::int32_t*>(values[j].data()) : nullptr);
                places.push_back(k);
            }
            // long_xs holds only raw pointers into the argument arrays, which stay alive until
            // this lambda returns, after grouped_residuals is done with them.
            LongRegressors long_xs;
            long_xs.values = columns;
            long_xs.codes = code_columns;
            long_xs.decimals = places;
            long_xs.date = date.data();
            long_xs.start = start.data();
            long_xs.stop = stop.data();
            long_xs.row_date = row_date.data();
            long_xs.n_rows = static_cast<Index>(n_rows);
            return grouped_residuals(y, long_xs, xs, codes);
        },
        nb::arg("y").noconvert(), nb::arg("values").noconvert(), nb::arg("date").noconvert(),
        nb::arg("start").noconvert(), nb::arg("stop").noconvert(), nb::arg("row_date").noconvert(),
        nb::arg("xs").noconvert(), nb::arg("codes").noconvert(), nb::arg("decimals") = std::vector<int>(),
        "cross_section_residuals_grouped with the first regressors read in place from a long table grouped by "
        "column: column i owns rows [start[i], stop[i]) with increasing int32 date codes ``date``; panel row t "
        "takes the rows of date code row_date[t] (none when negative). A table column is float64, or int32 "
        "decimal codes (see decode_decimals) where its entry of ``decimals`` is k >= 0. The other regressors are "
        "the panels xs.");
}

}  // namespace tessel::py
