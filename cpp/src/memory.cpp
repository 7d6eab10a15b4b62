#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "tessel/panel.hpp"

namespace tessel {
namespace {

constexpr std::size_t kHuge = std::size_t{1} << 21;
constexpr std::size_t kMaxSpare = std::size_t{256} << 20;

// Large panels come from the system as fresh pages, which the kernel zeroes on first touch: for an output
// panel that costs about as much as writing it. The most recently freed large block is kept for the next
// panel of a size it fits (not more than twice as large), so a chain of operators reuses one block instead
// of faulting in a new one each time. One block at most is held, and none larger than kMaxSpare.
struct BlockCache {
    std::mutex mutex;
    std::unordered_map<void*, std::size_t> sizes;  // large blocks handed out, by address
    void* spare = nullptr;
    std::size_t spare_bytes = 0;
};

BlockCache& cache() {
    static BlockCache* c = new BlockCache;  // never destroyed: blocks may be freed during interpreter exit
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
    if (c.spare && c.spare_bytes >= rounded && c.spare_bytes <= 2 * rounded) {
        void* p = c.spare;
        c.sizes[p] = c.spare_bytes;
        c.spare = nullptr;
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
    void* drop = p;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        auto it = c.sizes.find(p);
        if (it != c.sizes.end()) {
            const std::size_t bytes = it->second;
            c.sizes.erase(it);
            if (bytes <= kMaxSpare) {
                drop = c.spare;  // the older spare goes back to the system
                c.spare = p;
                c.spare_bytes = bytes;
            }
        }
    }
    std::free(drop);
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
