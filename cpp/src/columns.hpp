// Helpers of the kernels that sweep the transposed layout (instruments x dates, pandas' own memory).
//
// Streaming (non-temporal) writes of output rows, for kernels whose whole output panel is written once: such an
// output is only read back by the caller, long after it has left the caches: plain stores would first
// read every output line from memory (read for ownership) and push the inputs out of the caches. Values are
// computed into a small buffer by a vectorised loop, then copied out with SSE2 streaming stores; other
// targets fall back to plain stores. Call stream_fence() once a thread has written its rows.
#pragma once

#include <algorithm>
#include <cstdint>

#include "tessel/panel.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessel::detail {

// Dates per chunk when `dates` are split into chunks of at most `cap` dates, a whole number of chunks per
// thread so that a static schedule gives every thread the same share. Results never depend on the chunking.
inline Index balanced_chunk(Index dates, Index cap) {
    const Index threads = std::max(1, num_threads());
    const Index per_thread = (dates + threads - 1) / threads;
    const Index pieces = std::max<Index>(1, (per_thread + cap - 1) / cap);
    return std::max<Index>(1, (dates + threads * pieces - 1) / (threads * pieces));
}

// Writes o[0, n) block by block: fill(buffer, t, len) computes o[t, t + len) into an aligned buffer, which
// streaming stores then copy out. Only whole 64-byte lines are streamed: the partial lines at both ends get
// plain stores, so a row written in pieces (a chunk of dates at a time) never streams half a line, which
// would cost a read-modify-write of the line in memory.
template <class Fill>
inline void stream_blocks(double* o, Index n, Fill fill) {
    constexpr Index kBuffer = 256, kLine = 64 / sizeof(double);
    alignas(64) double buffer[kBuffer];
    Index t = 0;
#if defined(__SSE2__)
    const auto address = reinterpret_cast<std::uintptr_t>(o);
    if (address % alignof(double) == 0) {
        const Index head = std::min<Index>(n, static_cast<Index>((64 - address % 64) % 64 / sizeof(double)));
        if (head > 0) {
            fill(buffer, t, head);
            std::copy(buffer, buffer + head, o);
            t = head;
        }
        while (n - t >= kLine) {
            const Index len = std::min(kBuffer, (n - t) / kLine * kLine);
            fill(buffer, t, len);
            for (Index u = 0; u < len; u += 2) _mm_stream_pd(o + t + u, _mm_load_pd(buffer + u));
            t += len;
        }
    }
#endif
    while (t < n) {
        const Index len = std::min(kBuffer, n - t);
        fill(buffer, t, len);
        std::copy(buffer, buffer + len, o + t);
        t += len;
    }
}

// o[t] = value(t) for t in [0, n).
template <class Value>
inline void stream_row(double* o, Index n, Value value) {
    stream_blocks(o, n, [&value](double* buffer, Index t, Index len) {
#pragma omp simd
        for (Index u = 0; u < len; ++u) buffer[u] = value(t + u);
    });
}

// Orders this thread's streaming stores before anything it does next (they bypass the usual store ordering).
inline void stream_fence() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

}  // namespace tessel::detail
