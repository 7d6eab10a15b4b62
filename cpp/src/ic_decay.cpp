#include "tessel/ic_decay.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "grouped_cells.hpp"
#include "spearman.hpp"
#include "tessel/correlation.hpp"
#include "tessel/layout.hpp"
#include "tessel/rank.hpp"
#include "tessel/returns.hpp"

namespace tessel {

namespace {

// Dates per chunk. With lags, a chunk's forward-return rows (its dates' and those of the `lags` dates after
// them) are formed and sorted once into a window the threads share, then its dates are correlated at every lag:
// 128 dates keep the window a few MB (fresh memory costs more to fault in than to compute) and still give each
// thread dozens of dates between the chunk's barriers. The IC alone keeps no window: longer chunks, fewer
// barriers.
inline Index chunk_dates(Index lags) { return lags > 0 ? 128 : 256; }
constexpr Index kColumnBlock = 64;  // columns per layout / compounding task

// The forward-return rows of a window of dates, slot = date modulo the window: which instruments have each
// return (and every return) present, and each return row's tie bounds by position (rank) or the row as it is
// (Pearson).
class ForwardRows {
public:
    ForwardRows(Index slots, Index k, Index cols, bool rank) : slots_(slots), k_(k), cols_(cols) {
        const auto s = static_cast<std::size_t>(slots), kk = static_cast<std::size_t>(k),
                   c = static_cast<std::size_t>(cols);
        present_.resize(checked_bytes({s, kk + 1, c}, 1));
        if (rank) {
            bounds_.resize(checked_bytes({s, 2 * kk, c}, sizeof(std::uint32_t)) / sizeof(std::uint32_t));
            count_.resize(s * kk);
        } else {
            values_.resize(checked_bytes({s, kk, c}, sizeof(double)) / sizeof(double));
        }
    }

    // Fills date r's slot from its k forward-return rows y[f] (cols values each).
    void fill(Index r, const double* const* y, RankScratch& scratch) {
        std::uint8_t* all = present_.data() + (slot(r) * (k_ + 1) + k_) * cols_;
        std::fill_n(all, cols_, std::uint8_t{1});
        for (Index f = 0; f < k_; ++f) {
            const double* v = y[f];
            std::uint8_t* p = present_.data() + (slot(r) * (k_ + 1) + f) * cols_;
            for (Index i = 0; i < cols_; ++i) {
                p[i] = v[i] == v[i];
                all[i] &= p[i];
            }
            const Index at = slot(r) * k_ + f;
            if (bounds_.empty()) {
                std::copy_n(v, cols_, values_.data() + at * cols_);
                continue;
            }
            const Index m = sort_row(v, cols_, scratch);
            // Missing entries get bounds too (never a pair's, but read by the dense passes).
            std::uint32_t* lo = bounds_.data() + 2 * at * cols_;
            std::fill_n(lo, 2 * cols_, 0u);
            detail::tie_bounds(scratch.sorted_keys, scratch.sorted_order, m, lo, lo + cols_);
            count_[at] = m;
        }
    }

    const std::uint8_t* present(Index r, Index f) const { return present_.data() + (slot(r) * (k_ + 1) + f) * cols_; }
    const std::uint8_t* complete(Index r) const { return present(r, k_); }
    // The tie bounds lo, then hi, of each return row (cols entries each).
    const std::uint32_t* bounds(Index r, Index f) const { return bounds_.data() + 2 * (slot(r) * k_ + f) * cols_; }
    Index count(Index r, Index f) const { return count_[slot(r) * k_ + f]; }
    const double* values(Index r, Index f) const { return values_.data() + (slot(r) * k_ + f) * cols_; }

private:
    Index slot(Index r) const { return r % slots_; }

    Index slots_, k_, cols_;
    std::vector<std::uint8_t> present_;  // slots x (k + 1) x cols: each return present, then all of them
    std::vector<std::uint32_t> bounds_;  // slots x k x (lo, hi) x cols
    std::vector<Index> count_;           // slots x k: entries (present values) of each sorted row
    std::vector<double> values_;         // slots x k x cols (Pearson)
};

// Per-thread buffers of the rank correlation of one factor row with return rows.
struct RankPasses {
    std::vector<std::uint32_t> packed_x, groups, before, start;
    std::vector<std::int32_t> deviation;
    Index mx = 0;
    detail::TieGroups ties;

    explicit RankPasses(Index cols)
        : packed_x(static_cast<std::size_t>(cols)), groups(packed_x.size()), before(packed_x.size() + 1),
          start(before.size()), deviation(packed_x.size()) {}

    void sort_factor(const double* x, Index cols, RankScratch& scratch) {
        mx = sort_row(x, cols, scratch);
        ties = detail::pack_sorted(scratch.sorted_keys, scratch.sorted_order, mx, packed_x.data(), groups.data());
    }

    // The factor's side of the m pairs `valid` picks: their rank deviations, for correlate(); the sum of D^2.
    template <class Valid>
    std::int64_t pair_factor(Valid&& valid, Index m) {
        return detail::factor_deviations<std::int64_t>(packed_x.data(), mx, groups.data(), ties, valid, m,
                                                       deviation.data(), before.data(), start.data());
    }

    // The rank correlation of those m pairs with a return row given by its tie bounds (my entries, at the
    // positions `present` marks): the pairs are the entries `valid` marks too.
    double correlate(const std::uint32_t* bounds, const std::uint8_t* present, const std::uint8_t* valid, Index cols,
                     Index my, Index m, std::int64_t sxx) {
        // `before` is free once the factor's deviations are made.
        const auto sums = detail::cross_sums_of_bounds(bounds, bounds + cols, present, valid, cols, my, m,
                                                       deviation.data(), before.data());
        return detail::rank_correlation(sxx, sums.syy, sums.sxy);
    }
};

// What one thread needs: sort scratch (the factor's and the returns' sorts take turns), the rank passes,
// Pearson scratch, the factor row's presence and pair masks, room for k formed return rows, and for gathering
// cells by group a factor row and a cursor per group.
struct ThreadState {
    RankScratch sort;
    RankPasses passes;
    CorrelationScratch scratch;
    std::vector<std::uint8_t> x_present, valid;
    std::vector<double> masked, formed, x_row;
    std::vector<const double*> y;
    std::vector<Index> cursor;

    ThreadState(Index cols, Index k, Index n_groups)
        : passes(cols), x_present(static_cast<std::size_t>(cols)), valid(x_present.size()), masked(x_present.size()),
          formed(checked_bytes({static_cast<std::size_t>(cols), static_cast<std::size_t>(k)}, 1)),
          x_row(x_present.size()), y(static_cast<std::size_t>(k)), cursor(static_cast<std::size_t>(n_groups)) {}
};

// The outputs: lag 0 (the IC, each return paired where it and the factor are present) when `with_ic`, lags
// 1..decay.lags, and with `plan` each date's cells listed by group (their instruments) into `index`.
struct LagOutputs {
    bool with_ic = false;
    Panel ic;
    PanelView<std::int64_t> ic_pairs;
    LaggedCorrelations decay;
    const detail::CellPlan* plan = nullptr;
    std::uint32_t* index = nullptr;
    PanelView<const std::int32_t> codes;
};

// Date t's cells listed by group, from its factor row xt.
void gather_by_group(Index t, const double* xt, Index cols, ThreadState& s, const LagOutputs& out) {
    if (out.plan) detail::gather_indexes(*out.plan, t, out.codes.row_ptr(t), xt, cols, out.index, s.cursor.data());
}

// Lag 0 of date t: each return against the factor where both are present.
void correlate_lag0(Index t, const double* xt, const ForwardRows& rows, Index k, Index cols, bool rank,
                    ThreadState& s, const LagOutputs& out) {
    const std::uint8_t* xp = s.x_present.data();
    for (Index f = 0; f < k; ++f) {
        if (!rank) {
            const Correlation c = correlate_valid_pairs(xt, rows.values(t, f), cols, false, s.scratch);
            out.ic(t, f) = c.value;
            out.ic_pairs(t, f) = c.pairs;
            continue;
        }
        const std::uint8_t* yp = rows.present(t, f);
        Index m = 0;
        for (Index i = 0; i < cols; ++i) m += xp[i] & yp[i];
        out.ic_pairs(t, f) = m;
        if (m < 2) {
            out.ic(t, f) = kNaN;
            continue;
        }
        // The factor's sorted entries filtered to those with the return, the return's to those with the factor.
        const std::int64_t sxx = s.passes.pair_factor([yp](std::uint32_t pos) { return yp[pos] != 0; }, m);
        out.ic(t, f) = s.passes.correlate(rows.bounds(t, f), yp, xp, cols, rows.count(t, f), m, sxx);
    }
}

// Lag d >= 1 of date t: every return of date t + d against the factor where the factor and all of them are present.
void correlate_lag(Index t, Index d, Index dates, const double* xt, const ForwardRows& rows, Index k, Index cols,
                   bool rank, ThreadState& s, const LagOutputs& out) {
    const Index r = t + d, at = (d - 1) * dates + t;
    Panel values = out.decay.values;
    if (r >= dates) {
        out.decay.pairs(d - 1, t) = 0;
        for (Index f = 0; f < k; ++f) values(at, f) = kNaN;
        return;
    }
    const std::uint8_t* complete = rows.complete(r);
    std::uint8_t* valid = s.valid.data();
    Index n = 0;
    for (Index i = 0; i < cols; ++i) {
        valid[i] = s.x_present[i] & complete[i];
        n += valid[i];
    }
    out.decay.pairs(d - 1, t) = n;
    if (!rank) {
        // The factor masked to those instruments: the pairs are then exactly those.
        for (Index i = 0; i < cols; ++i) s.masked[i] = valid[i] ? xt[i] : kNaN;
        for (Index f = 0; f < k; ++f)
            values(at, f) = correlate_valid_pairs(s.masked.data(), rows.values(r, f), cols, false, s.scratch).value;
        return;
    }
    if (n < 2) {
        for (Index f = 0; f < k; ++f) values(at, f) = kNaN;
        return;
    }
    const auto is_pair = [valid](std::uint32_t pos) { return valid[pos] != 0; };
    const std::int64_t sxx = s.passes.pair_factor(is_pair, n);
    for (Index f = 0; f < k; ++f)
        values(at, f) = s.passes.correlate(rows.bounds(r, f), rows.present(r, f), valid, cols, rows.count(r, f), n, sxx);
}

// Every lag of date t from one sort of its factor row.
void correlate_date(Index t, Index dates, const double* xt, const ForwardRows& rows, Index k, Index cols, bool rank,
                    ThreadState& s, const LagOutputs& out) {
    for (Index i = 0; i < cols; ++i) s.x_present[i] = xt[i] == xt[i];
    if (rank) s.passes.sort_factor(xt, cols, s.sort);
    if (out.with_ic) correlate_lag0(t, xt, rows, k, cols, rank, s, out);
    for (Index d = 1; d <= out.decay.lags; ++d) correlate_lag(t, d, dates, xt, rows, k, cols, rank, s, out);
}

// A chunk: its dates [i0, i1) are correlated; the forward rows of dates [done, formed) are made for it (those of
// [i0, done) were made for the chunk before); returns rows [t0, t1) are compounded for them.
struct Chunk {
    Index i0 = 0, i1 = 0, done = 0, formed = 0, t0 = 0, t1 = 0;
};

// Forward returns given as panels (dates x instruments, either layout); column-major ones have a chunk's rows
// laid out row-major first.
class ReturnPanels {
public:
    ReturnPanels(std::span<const DatePanel> ys, Index dates, Index cols, Index lags) : ys_(ys), cols_(cols) {
        bool by_column = false;
        for (const DatePanel& y : ys) by_column |= y.by_column;
        window_ = std::min(dates, chunk_dates(lags) + lags);
        if (by_column) buffer_.emplace(checked_rows(window_, static_cast<Index>(ys.size())), cols);
    }

    Chunk plan(Index i0, Index done, Index dates, Index lags, Index&) const {
        const Index i1 = std::min(dates, i0 + chunk_dates(lags));
        return {i0, i1, done, std::min(dates, i1 + lags), 0, 0};
    }

    void prepare(const Chunk& c, Index j0, Index w) const {
        if (!buffer_) return;
        for (std::size_t f = 0; f < ys_.size(); ++f)
            if (ys_[f].by_column)
                copy_block(ys_[f], c.done, c.formed - c.done, j0, w, laid_out(c, static_cast<Index>(f), c.done) + j0,
                           cols_);
    }

    void rows(const Chunk& c, Index j, ThreadState& s) const {
        for (std::size_t f = 0; f < ys_.size(); ++f)
            s.y[f] = ys_[f].by_column ? laid_out(c, static_cast<Index>(f), j) : ys_[f].view.row_ptr(j);
    }

private:
    static Index checked_rows(Index window, Index k) {
        checked_bytes({static_cast<std::size_t>(window), static_cast<std::size_t>(k)}, 1);
        return window * k;
    }
    double* laid_out(const Chunk& c, Index f, Index j) const {
        return buffer_->panel().row_ptr(f * window_ + (j - c.done));
    }

    std::span<const DatePanel> ys_;
    Index cols_, window_ = 0;
    std::optional<PanelBuffer> buffer_;
};

// Forward returns formed from daily returns: the returns compounded on, chunk by chunk, into a ring of the rows
// the chunk's forward rows need (the whole compounded panel when the dates' returns rows are not in order).
class DailyReturns {
public:
    DailyReturns(DatePanel returns, std::span<const Index> rows, std::span<const Index> periods, Index lags,
                 bool keep_all = false)
        : returns_(returns), rows_(rows), periods_(periods), T_(returns.rows()), cols_(returns.cols()) {
        // A period reaching past the returns' last row has no forward return on any date: capping it at the row
        // count keeps the ring, and every row sum below, within the panel.
        for (Index p : periods) max_period_ = std::max(max_period_, std::min(p, T_));
        const Index dates = static_cast<Index>(rows.size());
        // A date's returns row, when it has one: dates off the returns pair nothing.
        first_.resize(static_cast<std::size_t>(dates) + 1);
        last_.resize(static_cast<std::size_t>(dates) + 1);
        first_[dates] = dates;
        for (Index i = dates - 1; i >= 0; --i) first_[i] = has_row(i) ? i : first_[i + 1];
        last_[0] = -1;
        for (Index i = 0; i < dates; ++i) {
            last_[i + 1] = has_row(i) ? i : last_[i];
            if (has_row(i) && last_[i] >= 0) increasing_ &= rows[i] >= rows[last_[i]];
        }
        // The ring holds a chunk's rows, and at least those of any one date and its lags.
        Index ring = std::min(T_, chunk_dates(lags) + lags + max_period_);
        if (increasing_)
            for (Index i = 0; i < dates; ++i) ring = std::max(ring, span(i, std::min(dates, i + 1 + lags)));
        // Kept whole (keep_all), the compounded rows give any date's forward returns after the pass.
        ring_rows_ = std::max<Index>(1, increasing_ && !keep_all ? ring : T_);
        ring_.emplace(ring_rows_, cols_);
        prod_.assign(static_cast<std::size_t>(cols_), 1.0);
        last_value_.assign(static_cast<std::size_t>(cols_), kNaN);
    }

    // The chunk from i0: up to chunk_dates(lags) dates whose forward rows (with the lags' dates) fit the ring; `next` is the
    // next returns row to compound (the same on every thread: the plan depends on nothing else).
    Chunk plan(Index i0, Index done, Index dates, Index lags, Index& next) const {
        Index i1 = i0 + 1;
        while (i1 < dates && i1 - i0 < chunk_dates(lags) && (!increasing_ || span(done, std::min(dates, i1 + 1 + lags)) <= ring_rows_))
            ++i1;
        const Index formed = std::min(dates, i1 + lags);
        Index high = -1;
        if (last_[formed] >= done) high = std::min(T_ - 1, rows_[last_[formed]] + max_period_);
        if (!increasing_ && next == 0) high = T_ - 1;
        Chunk c{i0, i1, done, formed, next, std::max(next, high + 1)};
        next = c.t1;
        return c;
    }

    void prepare(const Chunk& c, Index j0, Index w) {
        if (c.t1 > c.t0)
            compound_block(returns_, c.t0, c.t1, j0, w, prod_.data() + j0, last_value_.data() + j0, ring_->panel());
    }

    void rows(const Chunk&, Index j, ThreadState& s) const {
        const Index t = rows_[j];
        const ConstPanel c = ring_->view();
        for (std::size_t f = 0; f < periods_.size(); ++f) {
            double* y = s.formed.data() + static_cast<Index>(f) * cols_;
            // Past the end of the returns (or off them) the forward returns are all missing.
            if (has_row(j) && periods_[f] < T_ - t)
                forward_return_row(c.row_ptr((t + periods_[f]) % ring_rows_), c.row_ptr(t % ring_rows_), cols_, y);
            else
                std::fill_n(y, cols_, kNaN);
            s.y[f] = y;
        }
    }

    // Date j's compounded row (base) and those its forward returns divide by it (ahead[f], nullptr where date j
    // has no forward return over period f), from the compounded rows kept whole.
    const double* forward_rows(Index j, const double** ahead) const {
        const ConstPanel c = ring_->view();
        for (std::size_t f = 0; f < periods_.size(); ++f)
            ahead[f] = has_row(j) && periods_[f] < T_ - rows_[j] ? c.row_ptr(rows_[j] + periods_[f]) : nullptr;
        return has_row(j) ? c.row_ptr(rows_[j]) : nullptr;
    }

private:
    bool has_row(Index i) const { return rows_[i] >= 0 && rows_[i] < T_; }

    // Returns rows the forward rows of dates [a, e) read (their rows in order): first to last + max period.
    Index span(Index a, Index e) const {
        const Index first = first_[a], last = last_[e];
        if (first >= e || last < a) return 0;
        return std::min(T_ - 1, rows_[last] + max_period_) - rows_[first] + 1;
    }

    DatePanel returns_;
    std::span<const Index> rows_, periods_;
    Index T_, cols_, max_period_ = 0, ring_rows_ = 1;
    bool increasing_ = true;
    std::vector<Index> first_, last_;  // first date with a returns row at or after i; last one before i
    std::optional<PanelBuffer> ring_;
    std::vector<double> prod_, last_value_;
};

// The driver: chunk by chunk, the returns rows laid out or compounded (by column blocks), every forward row of
// the chunk formed and sorted once (by dates), then every date correlated at every lag (by dates).
template <class Source>
void correlate_lags(DatePanel factor, Source& source, Index k, bool rank, const LagOutputs& out) {
    const Index dates = factor.rows(), cols = factor.cols(), lags = out.decay.lags;
    if (dates == 0 || (!out.with_ic && lags == 0)) return;
    // With lags, a date's forward rows serve several dates: each is made once into a window of slots. The IC
    // alone reads each once, right after forming it: the factor row sorted, then each return's pairs only.
    const bool window = lags > 0;
    ForwardRows rows(window ? std::min(dates, chunk_dates(lags) + lags) : 0, k, cols, rank);
    const PanelBuffer factor_rows(factor.by_column ? std::min(dates, chunk_dates(lags)) : 0, cols);
    const Index blocks = (cols + kColumnBlock - 1) / kColumnBlock;
    ThreadErrors errors;
#pragma omp parallel
    {
        std::optional<ThreadState> state;
        errors.run([&] { state.emplace(cols, k, out.plan ? out.plan->n_groups : 0); });
        Index next = 0;  // the next returns row to compound (daily returns)
        for (Index i0 = 0, done = 0; i0 < dates;) {
            const Chunk c = source.plan(i0, done, dates, lags, next);
#pragma omp for schedule(static)
            for (Index b = 0; b < blocks; ++b) {
                const Index j0 = b * kColumnBlock, w = std::min(kColumnBlock, cols - j0);
                source.prepare(c, j0, w);
                if (factor.by_column) copy_block(factor, c.i0, c.i1 - c.i0, j0, w, factor_rows.panel().data + j0, cols);
            }
#pragma omp for schedule(dynamic, 2)
            for (Index j = c.done; j < (window ? c.formed : c.done); ++j) errors.run([&] {
                source.rows(c, j, *state);
                rows.fill(j, state->y.data(), state->sort);
                if (!out.plan) return;
                // The factor row of a date the chunk's layout may not hold: read where it lies.
                const double* xj = factor.view.row_ptr(j);
                if (factor.by_column) {
                    for (Index i = 0; i < cols; ++i) state->x_row[i] = factor.view(i, j);
                    xj = state->x_row.data();
                }
                gather_by_group(j, xj, cols, *state, out);
            });
#pragma omp for schedule(dynamic, 2)
            for (Index t = c.i0; t < c.i1; ++t) errors.run([&] {
                const double* xt = factor.by_column ? factor_rows.view().row_ptr(t - c.i0) : factor.view.row_ptr(t);
                if (window) {
                    correlate_date(t, dates, xt, rows, k, cols, rank, *state, out);
                    return;
                }
                source.rows(c, t, *state);
                correlate_row(xt, state->y.data(), k, cols, rank, state->scratch, out.ic.row_ptr(t),
                              out.ic_pairs.row_ptr(t));
                gather_by_group(t, xt, cols, *state, out);
            });
            // Read after the loop's barrier: every thread sees the same flag and leaves at the same chunk.
            if (errors.failed()) break;
            i0 = c.i1;
            done = c.formed;
        }
    }
    errors.rethrow();
}

// The industry IC from the cells listed by group: each group's factor values and forward returns read back
// where they lie (the factor panel, the compounded returns kept whole) into a thread's buffers, group by group,
// so that only an instrument number per cell is kept across the pass. The same values in the same order as a
// gathered copy: the same correlations. Largest groups first, so that the threads finish together.
void correlate_listed_groups(DatePanel factor, const DailyReturns& source, const detail::CellPlan& plan,
                             std::span<const Index> start, const std::uint32_t* index, Index k, bool rank, Panel out,
                             PanelView<std::int64_t> pairs) {
    const Index n_groups = plan.n_groups, dates = factor.rows();
    const auto size = [&](Index g) { return start[g + 1] - start[g]; };
    std::vector<Index> by_size(static_cast<std::size_t>(n_groups));
    for (Index g = 0; g < n_groups; ++g) by_size[g] = g;
    std::stable_sort(by_size.begin(), by_size.end(), [&](Index a, Index b) { return size(a) > size(b); });
    Index widest = 0;
    for (Index g = 0; g < n_groups; ++g) widest = std::max(widest, size(g));
    // Rank deviations (|D| < pairs) are kept in 32 bits.
    if (widest >= (Index{1} << 31)) throw std::invalid_argument("ic_from_daily_returns: industry too large");
    // Group g's cells, date by date, in one walk: the factor into x, the forward returns of period f into
    // y + f * w (each as the pass formed them: the ratio of compounded rows, less one).
    const auto load = [&](Index g, double* x, double* y, std::size_t w, const double** ahead) {
        Index c = 0;
        for (Index t = 0; t < dates; ++t) {
            const Index a = plan.at[t * n_groups + g], e = t + 1 < dates ? plan.at[(t + 1) * n_groups + g] : start[g + 1];
            const double* base = source.forward_rows(t, ahead);
            for (Index p = a; p < e; ++p, ++c) {
                const Index i = index[p];
                if (p + 16 < e) {
                    const Index q = index[p + 16];
                    __builtin_prefetch(factor.by_column ? &factor.view(q, t) : &factor.view(t, q));
                    if (base) __builtin_prefetch(base + q);
                    for (Index f = 0; f < k; ++f)
                        if (ahead[f]) __builtin_prefetch(ahead[f] + q);
                }
                x[c] = factor.by_column ? factor.view(i, t) : factor.view(t, i);
                const double b = base ? base[i] : 0.0;
                for (Index f = 0; f < k; ++f) y[f * w + c] = ahead[f] ? ahead[f][i] / b - 1.0 : kNaN;
            }
        }
    };
    ThreadErrors errors;
#pragma omp parallel
    {
        const auto w = static_cast<std::size_t>(widest);
        std::vector<const double*> ahead(static_cast<std::size_t>(k));
        // The factor values, the k forward-return rows, then the packed factor order and its tie list (w + 1
        // words each) of the group at hand, in one block from the panel allocator: a second analysis finds
        // its pages again.
        std::optional<PanelBuffer> buffer;
        double *xs = nullptr, *ys = nullptr;
        std::uint32_t *packed_x = nullptr, *tie_list = nullptr;
        detail::PooledRankScratch scratch;
        CorrelationScratch pearson;
        errors.run([&] {
            const std::size_t room = checked_bytes({w + 1, static_cast<std::size_t>(k) + 3}, 1);
            buffer.emplace(1, static_cast<Index>(room));
            xs = buffer->panel().data, ys = xs + w;
            packed_x = reinterpret_cast<std::uint32_t*>(ys + static_cast<std::size_t>(k) * w), tie_list = packed_x + w + 1;
            if (rank) scratch.reserve(widest);
        });
#pragma omp for schedule(dynamic, 1)
        for (Index task = 0; task < (k > 0 ? n_groups : 0); ++task) errors.run([&] {
            const Index g = by_size[task], n = size(g);
            load(g, xs, ys, w, ahead.data());
            detail::TieGroups ties;
            if (rank) {
                sort_row_packed(xs, n, scratch.sort, packed_x);  // every listed factor value is present
                ties = detail::tie_groups_of(packed_x, n, tie_list);
            }
            for (Index f = 0; f < k; ++f) {
                const double* y = ys + static_cast<std::size_t>(f) * w;
                if (rank) {
                    out(g, f) = detail::pooled_rank_correlation(packed_x, n, tie_list, ties, y, scratch,
                                                                pairs(g, f));
                } else {
                    const Correlation c = correlate_valid_pairs(xs, y, n, false, pearson);
                    out(g, f) = c.value;
                    pairs(g, f) = c.pairs;
                }
            }
        });
    }
    errors.rethrow();
}

void check_lag_outputs(const char* name, const LaggedCorrelations& decay, Index dates, Index k) {
    if (decay.lags < 0) throw std::invalid_argument(std::string(name) + ": lags must be >= 0");
    if (dates > 0 && decay.lags > std::numeric_limits<Index>::max() / dates)
        throw std::invalid_argument(std::string(name) + ": lags out of range");
    if (!same_shape(decay.values, decay.lags * dates, k) || !same_shape(decay.pairs, decay.lags, dates))
        throw std::invalid_argument(std::string(name) +
                                    ": lag outputs must be ((lags * dates) x number of return panels) and (lags x dates)");
}

void check_groups(const PooledByGroup& groups, Index dates, Index cols, Index k) {
    if (groups.n_groups < 0) throw std::invalid_argument("ic_from_daily_returns: n_groups must be >= 0");
    if (groups.codes.rows != dates || groups.codes.cols != cols)
        throw std::invalid_argument("ic_from_daily_returns: codes must have the factor's shape");
    if (!same_shape(groups.values, groups.n_groups, k) || !same_shape(groups.pairs, groups.n_groups, k) ||
        static_cast<Index>(groups.members.size()) != groups.n_groups)
        throw std::invalid_argument("ic_from_daily_returns: group outputs must be (n_groups x number of periods)");
    // The plan holds an offset per date and group: no more groups than a date has instruments (plus a few).
    if (groups.n_groups > cols + 64)
        throw std::invalid_argument("ic_from_daily_returns: more groups than instruments; pool them from panels");
}

// Rank sums are exact integer sums while a row holds fewer than 2^21 values.
void check_row_length(const char* name, Index cols, bool rank) {
    if (cols >= (rank ? detail::kExactRankSums : Index{1} << 32))
        throw std::invalid_argument(std::string(name) + ": row too long");
}

}  // namespace

namespace detail {

// Integer work only (32-bit lanes: |D| <= 2 n; 64-bit sums): the same sums whichever copy runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__GLIBC__)  // ifunc dispatch
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
RankSums<std::int64_t> cross_sums_of_bounds(const std::uint32_t* lo, const std::uint32_t* hi, const std::uint8_t* present,
                                            const std::uint8_t* valid, Index cols, Index n, Index m,
                                            const std::int32_t* rx, std::uint32_t* below) {
    // The entries left out, marked one after the bound of their group's first place. Few are left out: their
    // positions are found 64 at a time, as the bits of 0/1 bytes gathered by a multiply.
    std::fill_n(below, n + 1, 0u);
    Index i0 = 0;
    for (; i0 + 64 <= cols; i0 += 64) {
        std::uint64_t out = 0;
        for (int q = 0; q < 8; ++q) {
            std::uint64_t p, v;
            std::memcpy(&p, present + i0 + 8 * q, 8);
            std::memcpy(&v, valid + i0 + 8 * q, 8);
            out |= (((p & ~v) * 0x0102040810204080ull) >> 56) << (8 * q);
        }
        for (; out != 0; out &= out - 1) ++below[lo[i0 + std::countr_zero(out)] + 1];
    }
    for (; i0 < cols; ++i0) below[lo[i0] + 1] += present[i0] & (valid[i0] ^ 1);
    // Counted up: below[z] = entries left out whose group opens before place z; eight places per step.
    using Lanes = std::uint32_t __attribute__((vector_size(32)));
    std::uint32_t run = 0;
    Index z = 1;
    for (; z + 8 <= n + 1; z += 8) {
        Lanes c;
        std::memcpy(&c, below + z, sizeof c);
        const Lanes zero = {};
        c += __builtin_shufflevector(zero, c, 7, 8, 9, 10, 11, 12, 13, 14);
        c += __builtin_shufflevector(zero, c, 6, 7, 8, 9, 10, 11, 12, 13);
        c += __builtin_shufflevector(zero, c, 4, 5, 6, 7, 8, 9, 10, 11);
        c += run;
        std::memcpy(below + z, &c, sizeof c);
        run = c[7];
    }
    for (; z <= n; ++z) run = below[z] += run;
    std::int64_t sxy = 0, syy = 0;
    const auto mm = static_cast<std::int32_t>(m);
    for (Index i = 0; i < cols; ++i) {
        const std::int32_t keep = -static_cast<std::int32_t>(present[i] & valid[i]);  // all ones for a pair
        const std::int32_t d = static_cast<std::int32_t>(lo[i]) - static_cast<std::int32_t>(below[lo[i]]) +
                               static_cast<std::int32_t>(hi[i]) - static_cast<std::int32_t>(below[hi[i]]) - mm;
        const std::int32_t x = rx[i] & keep, dk = d & keep;
        sxy += static_cast<std::int64_t>(x) * d;
        syy += static_cast<std::int64_t>(dk) * d;
    }
    return {sxy, syy};
}

}  // namespace detail

void lagged_correlation_by_row(DatePanel x, std::span<const DatePanel> ys, Index lags, bool rank, Panel out,
                               PanelView<std::int64_t> pairs) {
    const Index k = static_cast<Index>(ys.size()), rows = x.rows(), cols = x.cols();
    for (const DatePanel& y : ys)
        if (y.rows() != rows || y.cols() != cols)
            throw std::invalid_argument("lagged_correlation_by_row: every return panel must have the factor's shape");
    const LaggedCorrelations decay{lags, out, pairs};
    check_lag_outputs("lagged_correlation_by_row", decay, rows, k);
    check_row_length("lagged_correlation_by_row", cols, rank);
    ReturnPanels source(ys, rows, cols, lags);
    LagOutputs lagged;
    lagged.decay = decay;
    correlate_lags(x, source, k, rank, lagged);
}

void ic_from_daily_returns(DatePanel factor, DatePanel returns, std::span<const Index> rows,
                           std::span<const Index> periods, bool rank, Panel ic, PanelView<std::int64_t> pairs,
                           LaggedCorrelations decay, PooledByGroup groups) {
    const Index dates = factor.rows(), cols = factor.cols();
    const Index k = static_cast<Index>(periods.size());
    if (returns.cols() != cols)
        throw std::invalid_argument("ic_from_daily_returns: returns and factor differ in columns");
    if (static_cast<Index>(rows.size()) != dates)
        throw std::invalid_argument("ic_from_daily_returns: one returns row per factor row is required");
    if (!same_shape(ic, dates, k) || !same_shape(pairs, dates, k))
        throw std::invalid_argument("ic_from_daily_returns: outputs must be (factor rows x number of periods)");
    for (Index p : periods)
        if (p < 0) throw std::invalid_argument("ic_from_daily_returns: holding periods must not be negative");
    check_lag_outputs("ic_from_daily_returns", decay, dates, k);
    check_row_length("ic_from_daily_returns", cols, rank);
    if (groups.asked) check_groups(groups, dates, cols, k);

    // With industries, each listed cell keeps only its instrument (4 bytes, not a value per panel): the values
    // are read back per group after the pass, from the factor and the compounded returns kept whole.
    detail::GroupedCells cells;
    detail::CellPlan plan;
    std::optional<PanelBuffer> index;
    if (groups.asked) {
        plan = detail::plan_cells(factor, groups.codes, groups.n_groups, cells, groups.members);
        index.emplace(1, cells.start.back() / 2 + 1);
    }
    auto* listed = index ? reinterpret_cast<std::uint32_t*>(index->panel().data) : nullptr;
    DailyReturns source(returns, rows, periods, decay.lags, groups.asked);
    correlate_lags(factor, source, k, rank,
                   LagOutputs{true, ic, pairs, decay, groups.asked ? &plan : nullptr, listed, groups.codes});
    if (groups.asked)
        correlate_listed_groups(factor, source, plan, cells.start, listed, k, rank, groups.values, groups.pairs);
}

}  // namespace tessel
