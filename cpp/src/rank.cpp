#include "tessel/rank.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace tessel {

TieMethod parse_tie_method(std::string_view name) {
    if (name == "average") return TieMethod::average;
    if (name == "min") return TieMethod::min;
    if (name == "max") return TieMethod::max;
    if (name == "first") return TieMethod::first;
    if (name == "dense") return TieMethod::dense;
    throw std::invalid_argument("unknown rank method '" + std::string(name) +
                                "'; expected average, min, max, first or dense");
}

NaPlacement parse_na_placement(std::string_view name) {
    if (name == "keep") return NaPlacement::keep;
    if (name == "top") return NaPlacement::top;
    if (name == "bottom") return NaPlacement::bottom;
    throw std::invalid_argument("unknown na_option '" + std::string(name) + "'; expected keep, top or bottom");
}

namespace {

constexpr std::uint64_t kSign = std::uint64_t{1} << 63;

// Unsigned integer order == numeric order of the doubles (-inf lowest, +inf highest); -0.0 maps as 0.0.
inline std::uint64_t order_key(double v) {
    const std::uint64_t u = std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v);
    return (u & kSign) ? ~u : (u | kSign);
}

// Stable LSD radix sort of (key, position) pairs; digits whose value is the same for every key are skipped.
// Returns through k/o the buffers that hold the sorted result.
// Only the digits of bits [Low, 64) are sorted on.
template <int Bits, int Low = 0>
void radix_sort(std::uint64_t*& k, std::uint32_t*& o, std::uint64_t* kt, std::uint32_t* ot, Index n,
                std::vector<std::uint32_t>& histogram) {
    constexpr int kBuckets = 1 << Bits;
    constexpr int kPasses = (64 - Low + Bits - 1) / Bits;
    constexpr std::uint64_t kMask = kBuckets - 1;
    histogram.assign(static_cast<std::size_t>(kPasses) * kBuckets, 0);
    std::uint32_t* h = histogram.data();
    for (Index i = 0; i < n; ++i) {
        const std::uint64_t key = k[i];
        for (int p = 0; p < kPasses; ++p) ++h[p * kBuckets + ((key >> (Low + p * Bits)) & kMask)];
    }
    for (int p = 0; p < kPasses; ++p) {
        std::uint32_t* hp = h + p * kBuckets;
        const int shift = Low + p * Bits;
        if (hp[(k[0] >> shift) & kMask] == static_cast<std::uint32_t>(n)) continue;
        std::uint32_t sum = 0;
        for (int b = 0; b < kBuckets; ++b) {
            const std::uint32_t c = hp[b];
            hp[b] = sum;
            sum += c;
        }
        for (Index i = 0; i < n; ++i) {
            const std::uint64_t key = k[i];
            const std::uint32_t dst = hp[(key >> shift) & kMask]++;
            kt[dst] = key;
            ot[dst] = o[i];
        }
        std::swap(k, kt);
        std::swap(o, ot);
    }
}

// Keys of the row (direction and NaN placement applied) into scratch; NaN cells are written to `nan_out`
// when it is given. Returns the number of entries to sort.
Index load_keys(const double* x, Index n, const RankOptions& opt, RankScratch& s, double* nan_out) {
    const std::size_t cap = static_cast<std::size_t>(n);
    if (s.keys.size() < cap) {
        s.keys.resize(cap);
        s.keys_tmp.resize(cap);
        s.order.resize(cap);
        s.order_tmp.resize(cap);
    }
    std::uint64_t* k = s.keys.data();
    std::uint32_t* o = s.order.data();
    const std::uint64_t flip = opt.ascending ? 0 : ~std::uint64_t{0};
    // No value maps to key 0 or to all ones, so those keep missing values in a group of their own.
    const std::uint64_t na_key = opt.na == NaPlacement::top ? 0 : ~std::uint64_t{0};
    Index m = 0;
    for (Index j = 0; j < n; ++j) {
        const double v = x[j];
        if (v != v) {
            if (opt.na == NaPlacement::keep) {
                if (nan_out) nan_out[j] = kNaN;
                continue;
            }
            k[m] = na_key;
        } else {
            k[m] = order_key(v) ^ flip;
        }
        o[m] = static_cast<std::uint32_t>(j);
        ++m;
    }
    return m;
}

// Stable insertion sort of k[begin, end) with its positions.
void insertion_sort(std::uint64_t* k, std::uint32_t* o, Index begin, Index end) {
    for (Index i = begin + 1; i < end; ++i) {
        const std::uint64_t key = k[i];
        const std::uint32_t pos = o[i];
        Index j = i;
        for (; j > begin && k[j - 1] > key; --j) {
            k[j] = k[j - 1];
            o[j] = o[j - 1];
        }
        k[j] = key;
        o[j] = pos;
    }
}

// After a stable radix sort on the key bits [Low, 64), orders each run of keys sharing those bits by the whole
// key. In ordinary rows such runs hold ties or a few values within a relative 0.1% of each other: insertion
// sort. A long run (values packed tightly, e.g. around a large number) gets a radix sort of its own, whose
// passes over the bits the run shares are skipped.
template <int Low>
void finish_runs(std::uint64_t* k, std::uint32_t* o, Index m, std::uint64_t* kt, std::uint32_t* ot,
                 std::vector<std::uint32_t>& histogram) {
    constexpr Index kShortRun = 64;
    for (Index i = 0; i < m;) {
        const std::uint64_t high = k[i] >> Low;
        Index e = i + 1;
        while (e < m && (k[e] >> Low) == high) ++e;
        const Index n = e - i;
        if (n <= kShortRun) {
            insertion_sort(k, o, i, e);
        } else if (std::all_of(k + i + 1, k + e, [&](std::uint64_t key) { return key == k[i]; })) {
            // One tie group: already in position order.
        } else {
            std::uint64_t* rk = k + i;
            std::uint32_t* ro = o + i;
            if (n < 2048)
                radix_sort<8>(rk, ro, kt, ot, n, histogram);
            else
                radix_sort<11>(rk, ro, kt, ot, n, histogram);
            if (rk != k + i) {
                std::copy_n(rk, n, k + i);
                std::copy_n(ro, n, o + i);
            }
        }
        i = e;
    }
}

void sort_keys(Index m, RankScratch& s) {
    std::uint64_t* k = s.keys.data();
    std::uint32_t* o = s.order.data();
    if (m < 64) {
        // Insertion sort: stable, and cheaper than clearing histograms for a handful of values.
        insertion_sort(k, o, 0, m);
    } else {
        // Radix passes over the top bits only (sign, exponent, about ten mantissa bits), then the short runs
        // that share them are finished on the whole key: two or three passes instead of six or eight.
        auto spare_k = [&] { return k == s.keys.data() ? s.keys_tmp.data() : s.keys.data(); };
        auto spare_o = [&] { return o == s.order.data() ? s.order_tmp.data() : s.order.data(); };
        if (m < 2048) {
            radix_sort<8, 40>(k, o, s.keys_tmp.data(), s.order_tmp.data(), m, s.histogram);
            finish_runs<40>(k, o, m, spare_k(), spare_o(), s.histogram);
        } else {
            radix_sort<11, 42>(k, o, s.keys_tmp.data(), s.order_tmp.data(), m, s.histogram);
            finish_runs<42>(k, o, m, spare_k(), spare_o(), s.histogram);
        }
    }
    s.sorted_keys = k;
    s.sorted_order = o;
}

}  // namespace

Index sort_row(const double* x, Index n, RankScratch& scratch) {
    if (n >= (Index{1} << 32)) throw std::invalid_argument("sort_row: row too long");
    const Index m = load_keys(x, n, RankOptions{}, scratch, nullptr);
    sort_keys(m, scratch);
    return m;
}

Index rank_row(const double* x, Index n, double* out, const RankOptions& opt, RankScratch& s) {
    if (n >= (Index{1} << 32)) throw std::invalid_argument("rank_row: row too long");
    const Index m = load_keys(x, n, opt, s, out);
    sort_keys(m, s);
    const std::uint64_t* k = s.sorted_keys;
    const std::uint32_t* o = s.sorted_order;

    // Walk the tie groups [start, end) of the sorted keys; positions are 1-based as in pandas.
    Index groups = 0;
    for (Index start = 0; start < m;) {
        Index end = start + 1;
        while (end < m && k[end] == k[start]) ++end;
        const Index dups = end - start;
        ++groups;
        switch (opt.method) {
            case TieMethod::average: {
                // pandas accumulates the integer positions, then divides once by the tie count.
                const std::int64_t sum = static_cast<std::int64_t>((start + 1 + end) * dups / 2);
                const double r = static_cast<double>(sum) / static_cast<double>(dups);
                for (Index z = start; z < end; ++z) out[o[z]] = r;
                break;
            }
            case TieMethod::min:
                for (Index z = start; z < end; ++z) out[o[z]] = static_cast<double>(start + 1);
                break;
            case TieMethod::max:
                for (Index z = start; z < end; ++z) out[o[z]] = static_cast<double>(end);
                break;
            case TieMethod::first:
                for (Index z = start; z < end; ++z) out[o[z]] = static_cast<double>(z + 1);
                break;
            case TieMethod::dense:
                for (Index z = start; z < end; ++z) out[o[z]] = static_cast<double>(groups);
                break;
        }
        start = end;
    }
    if (opt.pct && m > 0) {
        const double denom = static_cast<double>(opt.method == TieMethod::dense ? groups : m);
        for (Index z = 0; z < m; ++z) out[o[z]] /= denom;
    }
    Index valid = m;
    if (opt.na != NaPlacement::keep)
        for (Index j = 0; j < m; ++j) valid -= (k[j] == 0 || k[j] == ~std::uint64_t{0});
    return valid;
}

void rank_panel(ConstPanel x, Panel out, const RankOptions& opt) {
    if (!same_shape(out, x.rows, x.cols)) throw std::invalid_argument("rank_panel: output shape differs from input");
    if (x.cols >= (Index{1} << 32)) throw std::invalid_argument("rank_panel: row too long");
#pragma omp parallel
    {
        RankScratch scratch;
#pragma omp for schedule(dynamic, 8)
        for (Index i = 0; i < x.rows; ++i) rank_row(x.row_ptr(i), x.cols, out.row_ptr(i), opt, scratch);
    }
}

}  // namespace tessel
