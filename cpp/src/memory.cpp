#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "tessel/panel.hpp"

namespace tessel {
namespace {

constexpr std::size_t kHuge = std::size_t{1} << 21;
constexpr std::size_t kMaxSpare = std::size_t{256} << 20;

// Large panels come from the system as fresh pages, which the kernel zeroes on first touch: for an output
// panel that costs about as much as writing it (more on a virtual machine, where the host maps the page too).
// Freed large blocks are kept for the next panels of a size they fit (not more than twice as large), so a chain
// of operators, or an analysis run again, reuses its blocks instead of faulting in new ones. The blocks kept
// hold kMaxSpare bytes at most in all; the oldest go back to the system first.
struct BlockCache {
    std::mutex mutex;
    std::unordered_map<void*, std::size_t> sizes;  // large blocks handed out, by address
    std::vector<std::pair<void*, std::size_t>> spares;  // oldest first
    std::size_t spare_bytes = 0;
};

BlockCache& cache() {
    static BlockCache* c = [] {
        auto* made = new BlockCache;  // never destroyed: blocks may be freed during interpreter exit
        // Every spare is at least 2 * kHuge bytes and all of them at most kMaxSpare, plus the one being added.
        made->spares.reserve(kMaxSpare / (2 * kHuge) + 1);
        return made;
    }();
    return *c;
}

}  // namespace

void* allocate_panel_memory(std::size_t bytes) {
    if (bytes < 2 * kHuge) {
        void* p = std::malloc(bytes == 0 ? 1 : bytes);
        if (!p) throw std::bad_alloc();
        return p;
    }
    const std::size_t rounded = (bytes + kHuge - 1) & ~(kHuge - 1);
    BlockCache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    // The smallest spare that fits; among equals the most recently freed (its pages likeliest in cache).
    std::size_t best = c.spares.size();
    for (std::size_t k = c.spares.size(); k-- > 0;) {
        const std::size_t have = c.spares[k].second;
        if (have >= rounded && have <= 2 * rounded && (best == c.spares.size() || have < c.spares[best].second))
            best = k;
    }
    if (best < c.spares.size()) {
        const auto [p, have] = c.spares[best];
        c.spares.erase(c.spares.begin() + static_cast<std::ptrdiff_t>(best));
        c.spare_bytes -= have;
        c.sizes[p] = have;
        return p;
    }
    void* p = std::aligned_alloc(kHuge, rounded);
    if (!p) throw std::bad_alloc();
    madvise(p, rounded, MADV_HUGEPAGE);
    c.sizes[p] = rounded;
    return p;
}

void free_panel_memory(void* p) noexcept {
    if (!p) return;
    BlockCache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.sizes.find(p);
    if (it == c.sizes.end() || it->second > kMaxSpare) {  // a small block from malloc, or too large to keep
        if (it != c.sizes.end()) c.sizes.erase(it);
        std::free(p);
        return;
    }
    const std::size_t bytes = it->second;
    c.sizes.erase(it);
    c.spares.emplace_back(p, bytes);  // within the capacity reserved up front: no allocation
    c.spare_bytes += bytes;
    std::size_t oldest = 0;
    while (c.spare_bytes > kMaxSpare) {
        c.spare_bytes -= c.spares[oldest].second;
        std::free(c.spares[oldest++].first);
    }
    c.spares.erase(c.spares.begin(), c.spares.begin() + static_cast<std::ptrdiff_t>(oldest));
}

void prefault_panel_memory(void* p, std::size_t bytes) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    if (bytes < 2 * kHuge || begin % kHuge != 0) return;  // small blocks: their faults cost little
    const auto chunks = static_cast<std::ptrdiff_t>((bytes + kHuge - 1) / kHuge);
#pragma omp parallel for schedule(static)
    for (std::ptrdiff_t c = 0; c < chunks; ++c) {
        char* q = static_cast<char*>(p) + static_cast<std::size_t>(c) * kHuge;
        const std::size_t len = std::min(kHuge, bytes - static_cast<std::size_t>(c) * kHuge);
#ifdef MADV_POPULATE_WRITE
        if (madvise(q, len, MADV_POPULATE_WRITE) == 0) continue;
#endif
        std::memset(q, 0, len);
    }
}

}  // namespace tessel
