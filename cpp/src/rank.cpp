#include "tessel/rank.hpp"

#include "spearman.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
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

// Unsigned integer order == numeric order of the doubles (-inf lowest, +inf highest); -0.0 maps as 0.0 (adding
// +0.0 turns -0.0 into +0.0 and leaves every other value as it is). Branch-free: the signs in a row are random.
// (The sign masks are built with logical shifts, which every vector instruction set has for 64-bit lanes.)
inline std::uint64_t order_key(double v) {
    const std::uint64_t u = std::bit_cast<std::uint64_t>(v + 0.0);
    return u ^ ((0 - (u >> 63)) | kSign);
}

// A 32-bit digest of the value with the order of order_key (a < b => digest(a) <= digest(b), equal values give
// equal digests): the order key of the value rounded to float, clamped into the float range. The double's 11
// exponent bits are mostly unused by a row's values; the float's 8 leave three more mantissa bits to the radix
// digits, so fewer distinct values share the digits the passes sort on.
inline std::uint32_t order_digest(double v) {
    constexpr double kFloatMax = std::numeric_limits<float>::max();
    double c = v + 0.0;
    c = c < -kFloatMax ? -kFloatMax : c;
    c = c > kFloatMax ? kFloatMax : c;
    const auto u = std::bit_cast<std::uint32_t>(static_cast<float>(c));
    return u ^ ((0u - (u >> 31)) | 0x80000000u);
}

// The sort moves one 64-bit word per entry: the digest in the high half, the entry's position in the low half.
// The radix passes order the words by the digest's top bits; the positions then give the whole keys, which
// finish the order.
constexpr std::uint64_t kPositionMask = 0xffffffffu;

void reserve(RankScratch& s, Index n) {
    // Each buffer on its own: the long packed sorts grow some of them only.
    const std::size_t cap = static_cast<std::size_t>(n);
    for (auto* v : {&s.keys, &s.words, &s.words_tmp, &s.key_at})
        if (v->size() < cap) v->resize(cap);
    if (s.order.size() < cap) s.order.resize(cap);
}

// Rows longer than this sort on their whole 32-bit digest (three passes of 11 bits).
constexpr Index kLongRow = 65536;
// Packed sorts of rows longer than this one (pooled samples) spread the entries into buckets sorted in cache.
constexpr Index kSpreadRow = Index{1} << 19;

// Radix digits: Bits wide over the word bits [Low, 64), the digest's (rows have < 2^32 entries).
template <int Bits, int Low>
struct Digits {
    static constexpr int kBuckets = 1 << Bits;
    static constexpr int kPasses = (64 - Low + Bits - 1) / Bits;
    static constexpr std::uint64_t kMask = kBuckets - 1;
    static_assert(Low >= 32);
};

// Every position's whole key and word; a position left out (NaN with NaPlacement::keep, or a NaN partner) gets
// the word kLeftOut in the high half, which no value's digest equals. No store here depends on the data, so the
// loop vectorises; where the CPU has wider vectors than the build assumes, a copy for them is picked at load
// time (integer work and one conversion to float: the same words whichever copy runs).
constexpr std::uint64_t kLeftOut = ~kPositionMask;

template <bool WithPartner, bool WithKeys>
[[gnu::always_inline]] inline void fill_words(const double* __restrict x, const double* __restrict partner, Index n,
                                              std::uint64_t flip, std::uint64_t na_key, std::uint64_t na_word,
                                              std::uint64_t* __restrict key_at, std::uint64_t* __restrict word_at) {
    const auto digest_flip = static_cast<std::uint32_t>(flip);
    for (Index j = 0; j < n; ++j) {
        const double v = x[j];
        bool missing = v != v;
        if constexpr (WithKeys) key_at[j] = missing ? na_key : order_key(v) ^ flip;
        if constexpr (WithPartner) missing |= partner[j] != partner[j];
        const std::uint64_t word = static_cast<std::uint64_t>(order_digest(v) ^ digest_flip) << 32;
        word_at[j] = (missing ? na_word : word) | static_cast<std::uint64_t>(j);
    }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__GLIBC__)  // ifunc dispatch
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
void fill_words(const double* x, const double* partner, Index n, std::uint64_t flip, std::uint64_t na_key,
                std::uint64_t na_word, std::uint64_t* key_at, std::uint64_t* word_at) {
    // Without key_at (long packed sorts) only the words are written.
    if (!key_at)
        fill_words<false, false>(x, nullptr, n, flip, na_key, na_word, nullptr, word_at);
    else if (partner)
        fill_words<true, true>(x, partner, n, flip, na_key, na_word, key_at, word_at);
    else
        fill_words<false, true>(x, nullptr, n, flip, na_key, na_word, key_at, word_at);
}

// Words of the entries to sort (direction and NaN placement applied), their digit histograms, and every
// entry's whole key by position. With `partner`, only positions where the partner is not NaN are entries.
// NaN cells are written to `nan_out` when it is given. Returns the number of entries. Without `Keys` the whole keys
// are not written (key_at needs no room).
template <int Bits, int Low, bool Keys = true>
Index load_words(const double* x, const double* partner, Index n, const RankOptions& opt, RankScratch& s,
                 double* nan_out) {
    using D = Digits<Bits, Low>;
    s.histogram.assign(static_cast<std::size_t>(D::kPasses) * D::kBuckets, 0);
    std::uint32_t* h = s.histogram.data();
    std::uint64_t* w = s.words.data();
    std::uint64_t* all = s.words_tmp.data();  // free until the radix passes
    const bool keep = opt.na == NaPlacement::keep;
    const std::uint64_t flip = opt.ascending ? 0 : ~std::uint64_t{0};
    // No value maps to key (or digest) 0 or to all ones, so those keep missing values in a group of their own.
    const std::uint64_t na_key = opt.na == NaPlacement::top ? 0 : ~std::uint64_t{0};
    fill_words(x, partner, n, flip, na_key, keep ? kLeftOut : na_key << 32, Keys ? s.key_at.data() : nullptr, all);
    // Only NaPlacement::keep leaves positions out (a partner comes with it); otherwise every position is an
    // entry (a high half never equals 1).
    const std::uint64_t left_out = keep ? kLeftOut : 1;
    Index m = 0;
    for (Index j = 0; j < n; ++j) {
        const std::uint64_t word = all[j];
        // Branch-free compaction: write always, advance only for an entry.
        w[m] = word;
        const std::uint32_t entry = (word & ~kPositionMask) != left_out;
        m += entry;
        for (int p = 0; p < D::kPasses; ++p) h[p * D::kBuckets + ((word >> (Low + p * Bits)) & D::kMask)] += entry;
    }
    if (keep && nan_out)
        for (Index j = 0; j < n; ++j)
            if (x[j] != x[j]) nan_out[j] = kNaN;
    return m;
}

// Stable LSD radix passes over the digits counted by load_words; a digit whose value is the same for every
// word is skipped. Returns through w/t the buffers that hold the result.
template <int Bits, int Low>
void radix_passes(std::uint64_t*& w, std::uint64_t*& t, Index m, std::uint32_t* h) {
    using D = Digits<Bits, Low>;
    for (int p = 0; p < D::kPasses; ++p) {
        std::uint32_t* hp = h + p * D::kBuckets;
        const int shift = Low + p * Bits;
        if (hp[(w[0] >> shift) & D::kMask] == static_cast<std::uint32_t>(m)) continue;
        std::uint32_t sum = 0;
        for (int b = 0; b < D::kBuckets; ++b) {
            const std::uint32_t c = hp[b];
            hp[b] = sum;
            sum += c;
        }
        for (Index i = 0; i < m; ++i) {
            const std::uint64_t word = w[i];
            t[hp[(word >> shift) & D::kMask]++] = word;
        }
        std::swap(w, t);
    }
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

// Stable LSD radix sort of (key, position) pairs on all 64 key bits; digits shared by every key are skipped.
void radix_sort_pairs(std::uint64_t* k, std::uint32_t* o, std::uint64_t* kt, std::uint32_t* ot, Index n,
                      std::vector<std::uint32_t>& histogram) {
    constexpr int kBits = 11, kBuckets = 1 << kBits, kPasses = (64 + kBits - 1) / kBits;
    constexpr std::uint64_t kMask = kBuckets - 1;
    histogram.assign(static_cast<std::size_t>(kPasses) * kBuckets, 0);
    std::uint32_t* h = histogram.data();
    for (Index i = 0; i < n; ++i)
        for (int p = 0; p < kPasses; ++p) ++h[p * kBuckets + ((k[i] >> (p * kBits)) & kMask)];
    std::uint64_t *sk = k, *dk = kt;
    std::uint32_t *so = o, *dst_o = ot;
    for (int p = 0; p < kPasses; ++p) {
        std::uint32_t* hp = h + p * kBuckets;
        const int shift = p * kBits;
        if (hp[(sk[0] >> shift) & kMask] == static_cast<std::uint32_t>(n)) continue;
        std::uint32_t sum = 0;
        for (int b = 0; b < kBuckets; ++b) {
            const std::uint32_t c = hp[b];
            hp[b] = sum;
            sum += c;
        }
        for (Index i = 0; i < n; ++i) {
            const std::uint32_t dst = hp[(sk[i] >> shift) & kMask]++;
            dk[dst] = sk[i];
            dst_o[dst] = so[i];
        }
        std::swap(sk, dk);
        std::swap(so, dst_o);
    }
    if (sk != k) {
        std::copy_n(sk, n, k);
        std::copy_n(so, n, o);
    }
}

// Positions and whole keys of the words, which the radix passes left ordered by the word bits [low, 64) and by
// position within equal such bits. The whole keys finish the order: a key smaller than the one before moves
// back into place (an insertion sort: stable, so ties stay in position order). After the radix passes such
// moves are few and short, the runs sharing those digest bits holding ties or values within a relative
// 0.01%; should they add up (long runs of tightly packed values), each run gets a sort of its own instead, so
// no row is quadratic.
void unpack_words(const std::uint64_t* w, Index m, int low, RankScratch& s) {
    std::uint64_t* k = s.keys.data();
    std::uint32_t* o = s.order.data();
    const std::uint64_t* key_at = s.key_at.data();
    Index budget = 4 * m + 1024;
    bool disorder = false;
    // The order is decided on the words' digests where they differ (no wait for the gathered key); only words
    // sharing them compare their whole keys.
    const std::uint64_t high_mask = ~kPositionMask;
    std::uint64_t previous_high = 0, previous = 0;
    for (Index i = 0; i < m; ++i) {
        const std::uint64_t word = w[i];
        const auto pos = static_cast<std::uint32_t>(word & kPositionMask);
        const std::uint64_t key = key_at[pos];
        const std::uint64_t high = word & high_mask;
        if (high > previous_high || disorder || (high == previous_high && key >= previous)) {
            k[i] = key;
            o[i] = pos;
            previous_high = high;
            previous = key;
            continue;
        }
        Index j = i;
        for (; j > 0 && k[j - 1] > key; --j) {
            k[j] = k[j - 1];
            o[j] = o[j - 1];
        }
        k[j] = key;
        o[j] = pos;
        budget -= i - j;
        disorder = budget < 0;
    }
    if (disorder) {
        // An entry never moves back past a smaller digest, so the runs of equal sorted bits keep the places the
        // radix passes gave them: the words tell where they lie.
        constexpr Index kShortRun = 64;
        const int shift = low;
        // Room for the run sorts, sized only when a row needs them (a pooled sample is millions of entries).
        if (s.keys_tmp.size() < static_cast<std::size_t>(m)) {
            s.keys_tmp.resize(static_cast<std::size_t>(m));
            s.order_tmp.resize(static_cast<std::size_t>(m));
        }
        for (Index b = 0; b < m;) {
            Index e = b + 1;
            while (e < m && (w[e] >> shift) == (w[b] >> shift)) ++e;
            if (e - b <= kShortRun)
                insertion_sort(k, o, b, e);
            else
                radix_sort_pairs(k + b, o + b, s.keys_tmp.data(), s.order_tmp.data(), e - b, s.histogram);
            b = e;
        }
    }
    s.sorted_keys = k;
    s.sorted_order = o;
}

// Radix passes over the digest's top bits only (sign, exponent, about thirteen mantissa bits); the whole keys
// then finish the short runs that share them: two or three passes instead of six or eight.
template <int Bits, int Low>
Index sort_entries(const double* x, const double* partner, Index n, const RankOptions& opt, RankScratch& s,
                   double* nan_out) {
    const Index m = load_words<Bits, Low>(x, partner, n, opt, s, nan_out);
    std::uint64_t* w = s.words.data();
    std::uint64_t* t = s.words_tmp.data();
    if (m > 0) radix_passes<Bits, Low>(w, t, m, s.histogram.data());
    unpack_words(w, m, Low, s);
    return m;
}

Index sort_entries(const double* x, const double* partner, Index n, const RankOptions& opt, RankScratch& s,
                   double* nan_out) {
    reserve(s, n);
    // 11-bit digits for wide rows, 8-bit ones where clearing 2048 counters would cost more than the row.
    if (n < 2048) return sort_entries<8, 40>(x, partner, n, opt, s, nan_out);
    // Long arrays (pooled samples of whole industries) put many entries under each top-bits value: a third
    // pass (the whole digest) keeps the runs the whole keys must finish short.
    if (n > kLongRow) return sort_entries<11, 32>(x, partner, n, opt, s, nan_out);
    return sort_entries<11, 42>(x, partner, n, opt, s, nan_out);
}

// The packed sort of a long row (a pooled sample): radix passes over the whole 32-bit digest order the entries
// by it, so only runs of entries sharing a digest (ties, or values a float does not tell apart) need their whole
// keys, made from their values. Reading every entry's key at its position, a random access into a row far
// larger than the cache, is what the sort would otherwise spend most of its time on.
Index sort_long_packed(const double* x, Index n, RankScratch& s, std::uint32_t* packed) {
    const auto cap = static_cast<std::size_t>(n);
    for (auto* v : {&s.words, &s.words_tmp})
        if (v->size() < cap) v->resize(cap);
    const Index m = load_words<11, 32, false>(x, nullptr, n, RankOptions{}, s, nullptr);
    std::uint64_t* w = s.words.data();
    std::uint64_t* t = s.words_tmp.data();
    if (m > 0) radix_passes<11, 32>(w, t, m, s.histogram.data());
    constexpr Index kShortRun = 64;
    const std::uint64_t high_mask = ~kPositionMask;
    // The values of entries a little ahead are asked for early: a run's whole keys read them all over the row.
    constexpr Index kAhead = 64;
    const auto ahead = [&](Index z) {
        if (z + kAhead < m) __builtin_prefetch(x + static_cast<std::uint32_t>(w[z + kAhead]));
    };
    for (Index b = 0; b < m;) {
        const std::uint64_t high = w[b] & high_mask;
        Index e = b + 1;
        while (e < m && (w[e] & high_mask) == high) ++e;
        // A new digest is a new value.
        if (e - b == 1) {
            ahead(b);
            packed[b] = static_cast<std::uint32_t>(w[b]) | detail::kOpensGroup;
            b = e;
            continue;
        }
        // A run sharing its digest, in position order: sorted stably on the whole keys, a group opening where
        // the key changes.
        const Index len = e - b;
        if (s.keys.size() < static_cast<std::size_t>(len)) {
            s.keys.resize(static_cast<std::size_t>(len));
            s.order.resize(static_cast<std::size_t>(len));
        }
        std::uint64_t* k = s.keys.data();
        std::uint32_t* o = s.order.data();
        for (Index z = 0; z < len; ++z) {
            ahead(b + z);
            o[z] = static_cast<std::uint32_t>(w[b + z]);
            k[z] = order_key(x[o[z]]);
        }
        if (len <= kShortRun) {
            insertion_sort(k, o, 0, len);
        } else {
            if (s.keys_tmp.size() < static_cast<std::size_t>(len)) {
                s.keys_tmp.resize(static_cast<std::size_t>(len));
                s.order_tmp.resize(static_cast<std::size_t>(len));
            }
            radix_sort_pairs(k, o, s.keys_tmp.data(), s.order_tmp.data(), len, s.histogram);
        }
        for (Index z = 0; z < len; ++z) packed[b + z] = o[z] | (z == 0 || k[z] != k[z - 1] ? detail::kOpensGroup : 0u);
        b = e;
    }
    return m;
}

}  // namespace

Index sort_row_packed(const double* x, Index n, RankScratch& s, std::uint32_t* packed) {
    if (n >= (Index{1} << 31)) throw std::invalid_argument("sort_row: row too long");
    if (n > kLongRow) return sort_long_packed(x, n, s, packed);
    const Index m = sort_entries(x, nullptr, n, RankOptions{}, s, nullptr);
    detail::pack_sorted(s.sorted_keys, s.sorted_order, m, packed);
    return m;
}

Index sort_row(const double* x, Index n, RankScratch& scratch) {
    if (n >= (Index{1} << 32)) throw std::invalid_argument("sort_row: row too long");
    return sort_entries(x, nullptr, n, RankOptions{}, scratch, nullptr);
}

Index sort_row_pairs(const double* x, const double* partner, Index n, RankScratch& scratch) {
    if (n >= (Index{1} << 32)) throw std::invalid_argument("sort_row: row too long");
    return sort_entries(x, partner, n, RankOptions{}, scratch, nullptr);
}

Index rank_row(const double* x, Index n, double* out, const RankOptions& opt, RankScratch& s) {
    if (n >= (Index{1} << 32)) throw std::invalid_argument("rank_row: row too long");
    const Index m = sort_entries(x, nullptr, n, opt, s, out);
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
    for_rows_with_scratch<RankScratch>(x.rows, 8, [&](Index i, RankScratch& scratch) {
        rank_row(x.row_ptr(i), x.cols, out.row_ptr(i), opt, scratch);
    });
}

}  // namespace tessel
