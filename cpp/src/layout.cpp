#include "tessel/layout.hpp"

#include <algorithm>
#include <cstring>

namespace tessel {

void transpose_to_row_major(const double* src, Index rows, Index cols, double* dst) {
    constexpr Index B = 32;  // 32 x 32 doubles: two tiles fit in L1
    const Index row_blocks = (rows + B - 1) / B;
#pragma omp parallel for schedule(static)
    for (Index rb = 0; rb < row_blocks; ++rb) {
        const Index i0 = rb * B, i1 = std::min(rows, i0 + B);
        for (Index j0 = 0; j0 < cols; j0 += B) {
            const Index j1 = std::min(cols, j0 + B);
            for (Index i = i0; i < i1; ++i)
                for (Index j = j0; j < j1; ++j) dst[i * cols + j] = src[j * rows + i];
        }
    }
}

void copy_block(DatePanel p, Index r0, Index nr, Index c0, Index nc, double* dst, Index ld) {
    if (!p.by_column) {
        for (Index r = 0; r < nr; ++r)
            std::memcpy(dst + r * ld, p.view.row_ptr(r0 + r) + c0, static_cast<std::size_t>(nc) * sizeof(double));
        return;
    }
    // Eight columns at a time: each destination row gets a whole cache line, and eight source runs are read
    // side by side.
    constexpr Index kStrip = 8;
    Index c = 0;
    for (; c + kStrip <= nc; c += kStrip) {
        const double* src[kStrip];
        for (Index s = 0; s < kStrip; ++s) src[s] = p.view.row_ptr(c0 + c + s) + r0;
        for (Index r = 0; r < nr; ++r) {
            double* d = dst + r * ld + c;
            for (Index s = 0; s < kStrip; ++s) d[s] = src[s][r];
        }
    }
    for (; c < nc; ++c) {
        const double* src = p.view.row_ptr(c0 + c) + r0;
        for (Index r = 0; r < nr; ++r) dst[r * ld + c] = src[r];
    }
}

void scatter_columns(const double* values, const std::int32_t* row_of, const std::int64_t* start,
                     const std::int64_t* stop, Index rows, Index cols, double* out) {
    constexpr Index kStrip = 8;
    const Index strips = (cols + kStrip - 1) / kStrip;
#pragma omp parallel for schedule(static)
    for (Index b = 0; b < strips; ++b) {
        const Index j0 = b * kStrip, j1 = std::min(cols, j0 + kStrip);
        for (Index t = 0; t < rows; ++t) std::fill(out + t * cols + j0, out + t * cols + j1, kNaN);
        for (Index j = j0; j < j1; ++j)
            for (std::int64_t k = start[j]; k < stop[j]; ++k) {
                const std::int32_t t = row_of[k];
                if (t >= 0 && t < rows) out[t * cols + j] = values[k];
            }
    }
}

int decimal_places(const double* values, Index n) {
    bool any = false;  // a value other than a missing one or -0.0
    for (Index i = 0; i < n && !any; ++i) {
        std::int32_t c;
        any = !encode_decimal(values[i], 1.0, c) || (c != kDecimalNaN && c != kDecimalNegZero);
    }
    if (!any) return -2;
    for (int k = 0; k <= kMaxDecimals; ++k) {
        const double scale = decimal_scale(k);
        Index i = 0;
        std::int32_t c;
        while (i < n && encode_decimal(values[i], scale, c)) ++i;
        if (i == n) return k;
    }
    return -1;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__GLIBC__)  // ifunc dispatch
__attribute__((target_clones("avx2", "default")))
#endif
void decode_run(const std::int32_t* __restrict codes, Index n, double scale, double* __restrict out) {
    for (Index i = 0; i < n; ++i) out[i] = decode_decimal(codes[i], scale);
}

void decode_decimals(const std::int32_t* codes, Index n, int k, double* out) {
    const double scale = decimal_scale(k);
    constexpr Index kRun = 1 << 14;
    const Index runs = (n + kRun - 1) / kRun;
#pragma omp parallel for schedule(static)
    for (Index r = 0; r < runs; ++r) decode_run(codes + r * kRun, std::min(kRun, n - r * kRun), scale, out + r * kRun);
}

namespace {

// Rows placed per step: their places stay on the stack (a batch-sized buffer would come as fresh pages on every
// call), and each column's values of the stretch are written while they are in cache.
constexpr Index kStretch = 2048;

// The codes of a stretch of values; false when a placed one (place >= 0; every one without `place`) has none. Compiled twice, the AVX2 copy
// chosen where the processor has it: on vectors this runs about twice as fast.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__GLIBC__)  // ifunc dispatch
__attribute__((target_clones("avx2", "default")))
#endif
bool encode_stretch(const double* __restrict v, const std::int64_t* __restrict place, Index len, double scale,
                    std::int32_t* __restrict code) {
    std::uint8_t ok[kStretch];
    for (Index u = 0; u < len; ++u) ok[u] = encode_decimal(v[u], scale, code[u]);
    std::uint8_t all = 1;
    if (place)
        for (Index u = 0; u < len; ++u) all &= ok[u] | (place[u] < 0);
    else
        for (Index u = 0; u < len; ++u) all &= ok[u];
    return all;
}

// Writes one column's values of a stretch of rows at their places (-1: not placed); a column of codes gets each
// value's code, and false (nothing written) when a placed value has none.
bool write_stretch(const double* v, const std::int64_t* place, Index len, const PlacedColumn& out) {
    if (!out.codes) {
        for (Index u = 0; u < len; ++u)
            if (place[u] >= 0) out.values[place[u]] = v[u];
        return true;
    }
    // The stretch's codes first (values in cache), then the writes.
    std::int32_t code[kStretch];
    if (!encode_stretch(v, place, len, decimal_scale(out.decimals), code)) return false;
    for (Index u = 0; u < len; ++u)
        if (place[u] >= 0) out.codes[place[u]] = code[u];
    return true;
}

}  // namespace

bool encode_decimals(const double* values, Index n, int k, std::int32_t* out) {
    const double scale = decimal_scale(k);
    const Index stretches = (n + kStretch - 1) / kStretch;
    bool all = true;
#pragma omp parallel for schedule(static) reduction(&& : all)
    for (Index s = 0; s < stretches; ++s) {
        const Index at = s * kStretch;
        all = encode_stretch(values + at, nullptr, std::min(kStretch, n - at), scale, out + at) && all;
    }
    return all;
}

template <class Code>
Placed place_rows(const std::int64_t* rowid, const std::int32_t* day, Index n, std::span<const double* const> values,
                  const RowRuns& runs, const std::int32_t* day_code, Index day_codes, std::int64_t day0,
                  bool by_date, std::span<const PlacedColumn> outs, Code* codes, bool mark) {
    Placed placed;
    placed.failed.assign(outs.size(), 0);
    std::int64_t place[kStretch];
    // A scan hands over ascending ids: the run is found by stepping forward, and searched for only when an id
    // goes back.
    const std::int64_t* first = runs.first;
    const std::int64_t* const first_end = runs.first + runs.count;
    Index r = -1;  // the last run starting at or before the id
    for (Index k0 = 0; k0 < n; k0 += kStretch) {
        const Index len = std::min(kStretch, n - k0);
        for (Index u = 0; u < len; ++u) {
            const Index k = k0 + u;
            const std::int64_t id = rowid[k];
            place[u] = -1;
            if (r >= 0 && id < first[r]) r = std::upper_bound(first, first_end, id) - first - 1;
            while (r + 1 < runs.count && first[r + 1] <= id) ++r;
            if (r < 0 || id >= runs.stop[r]) continue;
            const std::int64_t offset = static_cast<std::int64_t>(day[k]) - day0;
            const std::int32_t code = offset >= 0 && offset < day_codes ? day_code[offset] : -1;
            const std::int64_t p = runs.dest[r] + (by_date ? code : id - first[r]);
            if (code < 0 || (mark && codes[p] >= 0)) {
                ++placed.clashes;
                continue;
            }
            if (mark) codes[p] = static_cast<Code>(by_date ? 0 : code);
            place[u] = p;
            ++placed.rows;
        }
        for (std::size_t j = 0; j < values.size(); ++j)
            if (!placed.failed[j] && !write_stretch(values[j] + k0, place, len, outs[j])) placed.failed[j] = 1;
    }
    return placed;
}

#define TESSEL_PLACE_ROWS(Code)                                                                                   \
    template Placed place_rows<Code>(const std::int64_t*, const std::int32_t*, Index, std::span<const double* const>, \
                                     const RowRuns&, const std::int32_t*, Index, std::int64_t, bool,              \
                                     std::span<const PlacedColumn>, Code*, bool);
TESSEL_PLACE_ROWS(std::int8_t)
TESSEL_PLACE_ROWS(std::int16_t)
TESSEL_PLACE_ROWS(std::int32_t)
#undef TESSEL_PLACE_ROWS

}  // namespace tessel
