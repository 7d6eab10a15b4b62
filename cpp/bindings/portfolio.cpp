/*
 * Binds the quantile-group and factor-weighted portfolio kernels: group codes from a factor or
 * from pre-sorted rows, then per-group and long-short returns over staggered holding schedules,
 * optionally limited by trade flags. Bindings taking fixed-layout arrays check shapes, allocate
 * every output with new_array and call the kernel with the GIL released. Those accepting any
 * layout go through per_date or on_rows and read cum by rows through DateInput. Group outputs are
 * laid out group by group (q x dates), and the multi-period ones add a leading period axis.
 */
#include "tessel/portfolio.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "common.hpp"
#include "registry.hpp"

namespace tessel::py {

namespace {

// The number of groups of a q-group kernel, after checking that its two panels share their shape.
template <class A, class B>
std::size_t groups_of(const char* name, const char* pair, const A& a, const B& b, int q) {
    // Only the two panels' shapes are compared. q >= 1 is required because q sizes the group axis
    // of the outputs; q = 5 gives outputs of 5 x dates.
    if (a.shape(0) != b.shape(0) || a.shape(1) != b.shape(1))
        throw std::invalid_argument(std::string(name) + ": " + pair + " must have the same shape");
    if (q < 1) throw std::invalid_argument(std::string(name) + ": q must be >= 1");
    return static_cast<std::size_t>(q);
}

// Runs period(p, factor, cum, mean, spread) for each holding period p with the GIL released, on the factor's
// rows (shared centres and gross exposures, one pass) and the compounded prices', whatever their layouts.
template <class Period>
void over_periods(const In2Any& factor, const In2Any& cum, std::size_t k, Period period) {
    // mean and spread get one slot per date, filled once by factor_row_spread and shared by every
    // period p, so k periods cost a single spread pass.
    const std::size_t rows = factor.shape(0);
    on_rows(factor, [&](ConstPanel f) {
        // cum is read row by row whatever its layout, matching the factor rows that on_rows hands
        // in.
        const DateInput c(cum, true);
        std::vector<double> mean(rows), spread(rows);
        factor_row_spread(f, mean, spread);
        for (std::size_t p = 0; p < k; ++p) period(p, f, c.panel().view, mean, spread);
    });
}

}  // namespace

void register_portfolio(nb::module_& m) {
    m.def(
        "quantile_group_codes",
        [](In2Any factor, int q, bool ascending) {
            // Codes come out row-major whatever the factor's layout: the period kernels read them by rows.
            return per_date<GroupCode>(factor, [&](ConstPanel in, PanelView<GroupCode> out) {
                quantile_group_codes(in, q, ascending, {out.data, static_cast<std::size_t>(out.size())});
            }, nullptr);
        },
        nb::arg("factor").noconvert(), nb::arg("q"), nb::arg("ascending"),
        "Group code (0..q-1, -1 for none) of each cell, row t formed from factor row t - 1.");
    m.def(
        "quantile_codes_from_sorted",
        [](In2<std::uint32_t> sorted, In1<std::int64_t> counts, int q, bool ascending) {
            // The static_assert lets counts.data(), an int64 pointer, pass as a span of Index
            // without conversion.
            static_assert(std::is_same_v<Index, std::int64_t>);
            // counts must give one value per row of sorted; the column count comes from sorted
            // alone, and the input and output spans cover rows * cols values each.
            const std::size_t rows = sorted.shape(0), cols = sorted.shape(1);
            if (counts.shape(0) != rows)
                throw std::invalid_argument("quantile_codes_from_sorted: counts must hold one value per row");
            if (q < 1) throw std::invalid_argument("quantile_codes_from_sorted: q must be >= 1");
            GroupCode* out = nullptr;
            auto codes = new_array<GroupCode, 2>({rows, cols}, out);
            {
                nb::gil_scoped_release release;
                quantile_codes_from_sorted({sorted.data(), rows * cols}, {counts.data(), rows},
                                           static_cast<Index>(rows), static_cast<Index>(cols), q, ascending,
                                           {out, rows * cols});
            }
            return codes;
        },
        nb::arg("sorted").noconvert(), nb::arg("counts").noconvert(), nb::arg("q"), nb::arg("ascending"),
        "quantile_group_codes from the factor's rows sorted by ic_from_sorted_returns(keep_sorted=True).");
    m.def(
        "quantile_period_returns",
        [](In2<GroupCode> codes, In2<double> cum, int q, Index period, bool ends_only) {
            const std::size_t rows = cum.shape(0), cols = cum.shape(1);
            const std::size_t groups = groups_of("quantile_period_returns", "codes and cum", codes, cum, q);
            double* ret = nullptr;
            double* turn = nullptr;
            double* per_rebalance = nullptr;
            // Outputs are group-major, with out_ret[g][t] for group g on date t: a 250 x 3000 cum
            // with q = 5 gives 5 x 250 returns and turnovers and 5 per-rebalance turnovers.
            auto out_ret = new_array<double, 2>({groups, rows}, ret);
            auto out_turn = new_array<double, 2>({groups, rows}, turn);
            auto out_rebalance = new_array<double, 1>({groups}, per_rebalance);
            {
                nb::gil_scoped_release release;
                quantile_period_returns({codes.data(), rows * cols}, view(cum), q, period, {ret, groups * rows},
                                        {turn, groups * rows}, {per_rebalance, groups}, ends_only);
            }
            return nb::make_tuple(out_ret, out_turn, out_rebalance);
        },
        nb::arg("codes").noconvert(), nb::arg("cum").noconvert(), nb::arg("q"), nb::arg("period"),
        nb::arg("ends_only") = false,
        "Daily return and turnover of each group (q x dates), averaged over the period's staggered schedules, and "
        "each group's mean turnover per rebalance (q; each schedule's first rebalance excluded). ends_only: the "
        "first and the last group only, the others NaN.");
    // A second overload under the same name: nanobind chooses between them by argument type, an
    // integer period selecting the first and an int64 periods array this one.
    m.def(
        "quantile_period_returns",
        [](In2<GroupCode> codes, In2<double> cum, int q, In1<std::int64_t> periods, bool ends_only) {
            static_assert(std::is_same_v<Index, std::int64_t>);
            const std::size_t rows = cum.shape(0), cols = cum.shape(1), k = periods.shape(0);
            const std::size_t groups = groups_of("quantile_period_returns", "codes and cum", codes, cum, q);
            checked_bytes({k, groups, rows}, sizeof(double));
            double* ret = nullptr;
            double* turn = nullptr;
            double* per_rebalance = nullptr;
            // Period p's block starts at p * groups * rows; with 3 periods, q = 5 and 250 dates,
            // each 3-D output holds 3750 doubles.
            auto out_ret = new_array<double, 3>({k, groups, rows}, ret);
            auto out_turn = new_array<double, 3>({k, groups, rows}, turn);
            auto out_rebalance = new_array<double, 2>({k, groups}, per_rebalance);
            {
                nb::gil_scoped_release release;
                quantile_period_returns({codes.data(), rows * cols}, view(cum), q, {periods.data(), k},
                                        {ret, k * groups * rows}, {turn, k * groups * rows},
                                        {per_rebalance, k * groups}, ends_only);
            }
            return nb::make_tuple(out_ret, out_turn, out_rebalance);
        },
        nb::arg("codes").noconvert(), nb::arg("cum").noconvert(), nb::arg("q"), nb::arg("periods").noconvert(),
        nb::arg("ends_only") = false,
        "The same for several holding periods at once (periods x q x dates; per rebalance periods x q): each "
        "rebalance's group values measured once, for the longest period.");
    m.def(
        "tradable_group_codes",
        [](In2<GroupCode> codes, In2<std::uint8_t> flags, int q, Index period) {
            // held keeps the (dates, instruments) shape of codes, while entries and exits are
            // group-major like the return outputs.
            const std::size_t rows = codes.shape(0), cols = codes.shape(1);
            const std::size_t groups = groups_of("tradable_group_codes", "codes and flags", codes, flags, q);
            GroupCode* held = nullptr;
            double* entries = nullptr;
            double* exits = nullptr;
            auto out_held = new_array<GroupCode, 2>({rows, cols}, held);
            auto out_entries = new_array<double, 2>({groups, rows}, entries);
            auto out_exits = new_array<double, 2>({groups, rows}, exits);
            {
                nb::gil_scoped_release release;
                // groups_of has checked that flags shares codes' shape, so both go to the kernel
                // as flat spans of rows * cols.
                tradable_group_codes({codes.data(), rows * cols}, {flags.data(), rows * cols},
                                     static_cast<Index>(rows), static_cast<Index>(cols), q, period,
                                     {held, rows * cols}, {entries, groups * rows}, {exits, groups * rows});
            }
            return nb::make_tuple(out_held, out_entries, out_exits);
        },
        nb::arg("codes").noconvert(), nb::arg("flags").noconvert(), nb::arg("q"), nb::arg("period"),
        "Group codes the period's schedules could hold given the trade flags (1 no buy, 2 no sell) of the row "
        "before each rebalance, and the entries and exits blocked per group and rebalance row (q x dates).");
    m.def(
        "factor_period_returns",
        [](In2Any factor, In2Any cum, In1<std::int64_t> periods, bool ascending) {
            // daily has one row per holding period; all k periods go to the kernel in one call,
            // together with the mean and spread computed once per call.
            const std::size_t rows = factor.shape(0), k = periods.shape(0);
            double* out = nullptr;
            auto daily = new_array<double, 2>({k, rows}, out);
            static_assert(std::is_same_v<Index, std::int64_t>);
            on_rows(factor, [&](ConstPanel f) {
                const DateInput c(cum, true);
                std::vector<double> mean(rows), spread(rows);
                factor_row_spread(f, mean, spread);
                factor_period_returns(f, c.panel().view, {periods.data(), k}, ascending, mean, spread,
                                      {out, k * rows});
            });
            return daily;
        },
        nb::arg("factor").noconvert(), nb::arg("cum").noconvert(), nb::arg("periods").noconvert(),
        nb::arg("ascending"),
        "Daily return (periods x dates) of the factor-weighted long-short portfolio, averaged over the staggered "
        "schedules of each period.");
    m.def(
        "tradable_factor_period_returns",
        [](In2Any factor, In2Any cum, In2<std::uint8_t> flags, In1<std::int64_t> periods, bool ascending) {
            const std::size_t rows = factor.shape(0), cols = factor.shape(1), k = periods.shape(0);
            // Only flags is checked against the factor here; its flat span of rows * cols is read
            // by every period.
            if (flags.shape(0) != rows || flags.shape(1) != cols)
                throw std::invalid_argument("tradable_factor_period_returns: factor and flags must have the same shape");
            double* out = nullptr;
            double* buys = nullptr;
            double* sells = nullptr;
            auto daily = new_array<double, 2>({k, rows}, out);
            auto out_buys = new_array<double, 2>({k, rows}, buys);
            auto out_sells = new_array<double, 2>({k, rows}, sells);
            // over_periods calls this once per period, and period p writes row p of each k x rows
            // output: with 250 dates, p = 1 fills elements 250 to 499.
            over_periods(factor, cum, k, [&](std::size_t p, ConstPanel f, ConstPanel c, auto& mean, auto& spread) {
                factor_period_returns(f, c, static_cast<Index>(periods.data()[p]), ascending, mean, spread,
                                      {out + p * rows, rows}, {flags.data(), rows * cols}, {buys + p * rows, rows},
                                      {sells + p * rows, rows});
            });
            return nb::make_tuple(daily, out_buys, out_sells);
        },
        nb::arg("factor").noconvert(), nb::arg("cum").noconvert(), nb::arg("flags").noconvert(),
        nb::arg("periods").noconvert(), nb::arg("ascending"),
        "factor_period_returns when trades happen only where the trade flags (1 no buy, 2 no sell) of the row "
        "before each rebalance allow them: (daily returns, refused buys, refused sales), each periods x dates.");
}

}  // namespace tessel::py
