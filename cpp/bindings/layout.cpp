/*
 * Binds the table-to-panel layout kernels. place_rows writes batches of table rows into
 * preallocated outputs by row id. The decimal functions turn float64 columns into int32 decimal
 * codes and back, and empty_values and empty_codes preallocate outputs with their pages mapped.
 * to_row_major and scatter_columns build row-major panels. Each binding validates shapes and
 * ranges under the GIL and throws before its kernel runs, then releases the GIL around the kernel
 * call.
 */
#include "tessel/layout.hpp"

#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "common.hpp"
#include "registry.hpp"

namespace tessel::py {

namespace {

// Mut1<T> fixes the dtype of a writable 1-D array. Mut1Any accepts any dtype, so each output's
// dtype is checked by hand below.
template <class T>
using Mut1 = nb::ndarray<T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Mut1Any = nb::ndarray<nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// One overload of place_rows per type of the date codes (pandas keeps a level's codes in the smallest type).
// Each output is a float64 array, or an int32 array of decimal codes when its entry of `decimals` is >= 0.
template <class Code>
void def_place_rows(nb::module_& m) {
    // All validation below runs with the GIL held; only the placement itself releases it.
    m.def(
        "place_rows",
        [](In1<std::int64_t> rowid, In1<std::int32_t> day, std::vector<In1<double>> values, In1<std::int64_t> first,
           In1<std::int64_t> stop, In1<std::int64_t> dest, In1<std::int32_t> day_code, std::int64_t day0, bool by_date,
           std::vector<Mut1Any> outs, Mut1<Code> codes, std::vector<int> decimals, bool mark) {
            // n is the number of rows in the batch, and size is the length of codes, which every
            // output must share.
            const std::size_t n = rowid.shape(0), runs = first.shape(0);
            const auto size = static_cast<std::int64_t>(codes.shape(0));
            if (day.shape(0) != n) throw std::invalid_argument("place_rows: one day per row id is required");
            if (values.size() != outs.size()) throw std::invalid_argument("place_rows: one output per value column is required");
            // An empty decimals list means every output holds float64 values.
            if (!decimals.empty() && decimals.size() != outs.size())
                throw std::invalid_argument("place_rows: one entry of decimals per output is required");
            std::vector<const double*> in;
            std::vector<PlacedColumn> out;
            for (std::size_t j = 0; j < values.size(); ++j) {
                if (values[j].shape(0) != n) throw std::invalid_argument("place_rows: one value per row id is required");
                if (static_cast<std::int64_t>(outs[j].shape(0)) != size)
                    throw std::invalid_argument("place_rows: every output must have the codes' length");
                in.push_back(values[j].data());
                PlacedColumn column;
                // -1 selects the float64 path below.
                column.decimals = decimals.empty() ? -1 : decimals[j];
                // Only the upper bound is checked, because any negative entry already means
                // float64 values.
                if (column.decimals > kMaxDecimals) throw std::invalid_argument("place_rows: at most 9 decimals");
                if (column.decimals >= 0) {
                    // The dtype must match exactly: outputs are written in place, so a converted
                    // copy would lose the writes.
                    if (outs[j].dtype() != nb::dtype<std::int32_t>())
                        throw std::invalid_argument("place_rows: an output of decimal codes must be int32");
                    column.codes = static_cast<std::int32_t*>(outs[j].data());
                } else {
                    if (outs[j].dtype() != nb::dtype<double>())
                        throw std::invalid_argument("place_rows: an output of values must be float64");
                    column.values = static_cast<double*>(outs[j].data());
                }
                out.push_back(column);
            }
            if (stop.shape(0) != runs || dest.shape(0) != runs)
                throw std::invalid_argument("place_rows: first, stop and dest differ in length");
            // For example, day_code [0, 3, 1] gives codes_used 4, which is the width of every
            // by_date run. All-negative codes leave it at 0.
            std::int64_t codes_used = 0;  // 1 + the largest day code
            for (std::size_t d = 0; d < day_code.shape(0); ++d)
                codes_used = std::max<std::int64_t>(codes_used, static_cast<std::int64_t>(day_code(d)) + 1);
            // Every run is checked before the GIL is released, so a bad run throws before anything
            // is written.
            for (std::size_t r = 0; r < runs; ++r) {
                // Runs must be ascending and must not overlap: first(r) may equal stop(r - 1), and
                // an empty run with stop equal to first passes.
                if (first(r) < 0 || stop(r) < first(r) || (r > 0 && first(r) < stop(r - 1)))
                    throw std::invalid_argument("place_rows: runs must be ascending, disjoint ranges of row ids");
                // A by_date run takes one place per day code; any other run takes one place per
                // row id. For example, first 10 and stop 15 need 5 places starting at dest(r).
                const auto places = by_date ? codes_used : stop(r) - first(r);
                // places > size - dest(r) is the overflow-free form of dest(r) + places > size,
                // and it is safe because dest(r) <= size is tested first.
                if (dest(r) < 0 || dest(r) > size || places > size - dest(r))
                    throw std::invalid_argument("place_rows: a run's places lie outside the outputs");
            }
            // RowRuns keeps raw pointers into first, stop and dest, and those arrays stay alive
            // for the whole call.
            RowRuns row_runs{first.data(), stop.data(), dest.data(), static_cast<Index>(runs)};
            Placed placed;
            {
                nb::gil_scoped_release release;
                placed = place_rows<Code>(rowid.data(), day.data(), static_cast<Index>(n), in, row_runs, day_code.data(),
                                          static_cast<Index>(day_code.shape(0)), day0, by_date, out, codes.data(), mark);
            }
            // Turns the kernel's per-output flags into the list of indices of the outputs that
            // failed.
            std::vector<std::size_t> failed;
            for (std::size_t j = 0; j < placed.failed.size(); ++j)
                if (placed.failed[j]) failed.push_back(j);
            return std::make_tuple(placed.rows, placed.clashes, failed);
        },
        nb::arg("rowid").noconvert(), nb::arg("day").noconvert(), nb::arg("values").noconvert(),
        nb::arg("first").noconvert(), nb::arg("stop").noconvert(), nb::arg("dest").noconvert(),
        nb::arg("day_code").noconvert(), nb::arg("day0"), nb::arg("by_date"), nb::arg("outs").noconvert(),
        nb::arg("codes").noconvert(), nb::arg("decimals") = std::vector<int>(), nb::arg("mark") = true,
        "Writes a batch of table rows at places given by their row ids: a row of id i in run r (first[r] <= i < "
        "stop[r]) and day code c = day_code[day - day0] goes to dest[r] + i - first[r] (codes there set to c), or "
        "with by_date to dest[r] + c (a panel's column; codes there set to 0), values[j] into outs[j]. codes hold "
        "-1 where nothing is placed yet. Rows in no run are skipped. An output whose entry of ``decimals`` is k >= 0 "
        "is int32 and gets each value's decimal code with k places (see decode_decimals); a value without one "
        "marks the column failed, and the batch writes no more of it. With ``mark`` false the codes are neither "
        "checked nor set (a batch's values written again). Returns (rows written, clashes: rows whose place was "
        "taken or whose day has no code, left unwritten, the indices of the failed outputs).");
}

}  // namespace

void register_layout(nb::module_& m) {
    // The overloads are tried in this order. Because codes is noconvert, only the overload whose
    // Code matches the codes array's dtype binds.
    def_place_rows<std::int8_t>(m);
    def_place_rows<std::int16_t>(m);
    def_place_rows<std::int32_t>(m);
    m.def(
        "decimal_places",
        [](In1<double> values) {
            // The int result is cast to Python after the lambda returns, when the GIL is held
            // again.
            nb::gil_scoped_release release;
            return decimal_places(values.data(), static_cast<Index>(values.shape(0)));
        },
        nb::arg("values").noconvert(),
        "The fewest decimals k (0..9) with which every value has an int32 decimal code that decodes to it bit for "
        "bit (missing values, the quiet NaN, and -0.0 have codes of their own); -1 when no k does, -2 when the "
        "values are only missing values and -0.0.");
    m.def(
        "decimal_codes",
        [](In1<double> values) -> nb::object {
            const auto n = static_cast<Index>(values.shape(0));
            std::int32_t* out = nullptr;
            auto codes = new_array<std::int32_t, 1>({values.shape(0)}, out);
            int k;
            {
                nb::gil_scoped_release release;
                // The decimals of the first values first, then the whole column coded (on every thread, on
                // vectors) with as many or, where that fails, more.
                k = decimal_places(values.data(), std::min<Index>(n, 4096));
                // A sample with no valid k means the whole column has none either, so encoding is
                // skipped.
                if (k != -1) {
                    // -2 (only missing values and -0.0) starts the attempts at k = 0.
                    k = std::max(k, 0);
                    while (k <= kMaxDecimals && !encode_decimals(values.data(), n, k, out)) ++k;
                }
            }
            // When no k up to kMaxDecimals encodes every value, the half-written codes array is
            // dropped and Python gets None.
            if (k == -1 || k > kMaxDecimals) return nb::none();
            return nb::make_tuple(codes, k);
        },
        nb::arg("values").noconvert(),
        "(int32 decimal codes, decimals) of float64 values with the fewest decimals (0..9) that give every value a "
        "code decoding to it bit for bit (see decimal_places, decode_decimals); None when no number of decimals "
        "does.");
    m.def(
        "decode_decimals",
        [](In1<std::int32_t> codes, int decimals) {
            // This is checked before allocating, so a bad count creates no array.
            if (decimals < 0 || decimals > kMaxDecimals)
                throw std::invalid_argument("decode_decimals: decimals must be 0..9");
            const std::size_t n = codes.shape(0);
            double* out = nullptr;
            auto result = new_array<double, 1>({n}, out);
            {
                nb::gil_scoped_release release;
                decode_decimals(codes.data(), static_cast<Index>(n), decimals, out);
            }
            return result;
        },
        nb::arg("codes").noconvert(), nb::arg("decimals"),
        "float64 values of int32 decimal codes with the given number of decimals: code / 10**decimals (a "
        "division, exact), NaN for the missing code INT32_MIN, -0.0 for INT32_MIN + 1.");
    m.def(
        "empty_values",
        [](std::size_t n) {
            double* out = nullptr;
            auto result = new_array<double, 1>({n}, out);
            {
                nb::gil_scoped_release release;
                // Every page is touched with the GIL released, since mapping a large array takes
                // time.
                prefault_panel_memory(out, n * sizeof(double));
            }
            return result;
        },
        nb::arg("n"),
        "A float64 array of n values (contents undefined) in the kernels' panel memory, its pages mapped "
        "up front: for outputs written piecemeal while other threads allocate (a streamed read).");
    m.def(
        "empty_codes",
        [](std::size_t n) {
            std::int32_t* out = nullptr;
            auto result = new_array<std::int32_t, 1>({n}, out);
            {
                nb::gil_scoped_release release;
                prefault_panel_memory(out, n * sizeof(std::int32_t));
            }
            return result;
        },
        nb::arg("n"), "empty_values for an int32 array (decimal codes, see place_rows).");
    m.def(
        "to_row_major",
        [](nb::ndarray<const double, nb::ndim<2>, nb::f_contig, nb::device::cpu> x) {
            const std::size_t rows = x.shape(0), cols = x.shape(1);
            double* out = nullptr;
            auto result = new_array<double, 2>({rows, cols}, out);
            {
                nb::gil_scoped_release release;
                transpose_to_row_major(x.data(), static_cast<Index>(rows), static_cast<Index>(cols), out);
            }
            return result;
        },
        nb::arg("x").noconvert(), "Row-major copy of a Fortran-ordered float64 2-D array.");
    m.def(
        "scatter_columns",
        [](In1<double> values, In1<std::int32_t> row_of, In1<std::int64_t> start, In1<std::int64_t> stop,
           std::size_t rows) {
            // cols is the number of ranges, one per output column, and n is the length of the long
            // column.
            const std::size_t cols = start.shape(0), n = values.shape(0);
            if (row_of.shape(0) != n) throw std::invalid_argument("scatter_columns: one row per value is required");
            if (stop.shape(0) != cols) throw std::invalid_argument("scatter_columns: start and stop differ in length");
            // Each range is checked on its own against the length of values and must not be
            // reversed.
            for (std::size_t j = 0; j < cols; ++j)
                if (start(j) < 0 || start(j) > stop(j) || stop(j) > static_cast<std::int64_t>(n))
                    throw std::invalid_argument("scatter_columns: a column's range lies outside the values");
            double* out = nullptr;
            // The output is a row-major rows x cols panel, where cols is len(start).
            auto result = new_array<double, 2>({rows, cols}, out);
            {
                nb::gil_scoped_release release;
                scatter_columns(values.data(), row_of.data(), start.data(), stop.data(), static_cast<Index>(rows),
                                static_cast<Index>(cols), out);
            }
            return result;
        },
        nb::arg("values").noconvert(), nb::arg("row_of").noconvert(), nb::arg("start").noconvert(),
        nb::arg("stop").noconvert(), nb::arg("rows"),
        "Row-major (rows x len(start)) panel of a long column: column j holds values[start[j]:stop[j]] at rows "
        "row_of[start[j]:stop[j]] (others dropped), NaN elsewhere.");
}

}  // namespace tessel::py
