// The widest vectors the CPU runs, for kernels compiled once per width (one function per instruction set, the
// same source, picked at run time): per-element steps and fixed-order sums give the same bits in every version.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace tessel {

enum class VectorWidth { plain, avx2, avx512 };

// Asked once per process. The environment variable TESSEL_VECTOR_WIDTH (plain or avx2) caps it, so that the
// tests can hold every version to the same bits on one machine.
inline VectorWidth vector_width() {
    static const VectorWidth width = [] {
        VectorWidth found = VectorWidth::plain;
#if defined(__x86_64__) && defined(__GNUC__)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) found = VectorWidth::avx512;
        else if (__builtin_cpu_supports("avx2")) found = VectorWidth::avx2;
#endif
        const char* cap = std::getenv("TESSEL_VECTOR_WIDTH");
        const std::string_view asked = cap ? cap : "";
        if (asked == "plain") return VectorWidth::plain;
        if (asked == "avx2") return std::min(found, VectorWidth::avx2);
        return found;
    }();
    return width;
}

}  // namespace tessel
