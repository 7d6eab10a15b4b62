#include <dirent.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <new>
#include <string>
#include <iterator>
#include <map>
#include <unordered_map>
#include <vector>

#include "tessel/panel.hpp"

namespace tessel {
namespace {

constexpr std::size_t kHuge = std::size_t{1} << 21;
static_assert(kLargePanelBlock == 2 * kHuge);
constexpr std::size_t kMaxSpare = std::size_t{512} << 20;

// Large panels come from the system as fresh pages, which the kernel zeroes on first touch: for an output
// panel that costs about as much as writing it (far more on a virtual machine, where the host maps the page
// too). Freed large blocks are kept as spare address ranges (neighbours merged) for the next blocks: a block
// is cut from the smallest range that holds it, or else assembled at a fresh place from the pages of several
// ranges (moved there by remapping: no copy, no fault), fresh pages only making up what the spares lack. So a
// chain of operators, or an analysis run again, reuses pages instead of faulting in new ones, and the spares
// never make the memory held exceed what the blocks in use needed at once. Kept between calls: at most
// kMaxSpare bytes (enough for an analysis of a whole market's panels to find its blocks again); the smallest
// ranges go back to the system first.
//
// Large blocks are mapped directly (not through malloc, whose heap may keep a freed block's pages), in
// multiples of 2 MiB at 2 MiB boundaries, so that any piece of a range is whole huge pages and a range given
// back leaves the process.
struct BlockCache {
    std::mutex mutex;
    std::unordered_map<void*, std::size_t> sizes;      // large blocks handed out, by address
    std::map<std::uintptr_t, std::size_t> spares;      // free ranges by address, none adjacent to another
    std::size_t spare_bytes = 0;
    PanelMemoryStats stats;
};

BlockCache& cache() {
    static BlockCache* c = new BlockCache;  // never destroyed: blocks may be freed during interpreter exit
    return *c;
}

// Whether fresh blocks are advised for huge pages.
//
// Where the system keeps its free memory, a huge page faults in several times faster than 512 small ones and
// spares the TLB. A virtual machine whose host takes back the guest's free memory (a balloon device reporting
// free pages) turns that round: the guest reports only free blocks of 2 MiB and more - exactly what huge pages
// are made of - so each huge page faults in through hundreds of host faults (about 2 ms per MB measured), while
// 4 KiB pages come from the smaller free blocks the host left mapped (about 0.3 ms per MB): a fresh process's
// first GB of panels costs ~1.5 s more with huge pages there. Such a device says so in its feature bits (bit 5,
// free page reporting), which Linux lists under /sys.
bool host_takes_free_memory() {
    DIR* dir = opendir("/sys/bus/virtio/drivers/virtio_balloon");
    if (!dir) return false;
    bool reporting = false;
    while (const dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "virtio", 6) != 0) continue;
        const std::string path = std::string("/sys/bus/virtio/drivers/virtio_balloon/") + entry->d_name + "/features";
        if (FILE* f = std::fopen(path.c_str(), "r")) {
            char bits[8] = {};
            reporting |= std::fread(bits, 1, sizeof bits, f) == sizeof bits && bits[5] == '1';
            std::fclose(f);
        }
    }
    closedir(dir);
    return reporting;
}

bool use_huge_pages() {
    static const bool huge = !host_takes_free_memory();
    return huge;
}

// A fresh block of `rounded` bytes (a multiple of kHuge) at a kHuge boundary, advised as above.
void* map_block(std::size_t rounded) {
    void* raw = mmap(nullptr, rounded + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto begin = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (begin + kHuge - 1) & ~(kHuge - 1);
    if (aligned > begin) munmap(raw, aligned - begin);
    if (const std::size_t tail = begin + kHuge - aligned; tail > 0)
        munmap(reinterpret_cast<void*>(aligned + rounded), tail);
    void* p = reinterpret_cast<void*>(aligned);
    madvise(p, rounded, use_huge_pages() ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    return p;
}

// Gives back spare ranges, smallest first, until `bytes` of them went back or none is left; the last one
// may go back in part (its end). Under the lock.
void release_spares(BlockCache& c, std::size_t bytes) noexcept {
    while (bytes > 0 && !c.spares.empty()) {
        auto smallest = std::min_element(c.spares.begin(), c.spares.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
        const auto [at, have] = *smallest;
        const std::size_t cut = std::min(have, (bytes + kHuge - 1) & ~(kHuge - 1));
        munmap(reinterpret_cast<void*>(at + have - cut), cut);
        if (cut == have) c.spares.erase(smallest);
        else smallest->second -= cut;
        c.spare_bytes -= cut;
        bytes -= std::min(bytes, cut);
    }
}

// Keeps [at, at + bytes) as a spare range, merged with its neighbours, within the bound. Under the lock.
void keep_spare(BlockCache& c, std::uintptr_t at, std::size_t bytes) noexcept {
    if (bytes > kMaxSpare) {
        munmap(reinterpret_cast<void*>(at), bytes);
        return;
    }
    auto next = c.spares.lower_bound(at);
    if (next != c.spares.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == at) {
            prev->second += bytes;
            if (next != c.spares.end() && at + bytes == next->first) {
                prev->second += next->second;
                c.spares.erase(next);
            }
            c.spare_bytes += bytes;
            if (c.spare_bytes > kMaxSpare) release_spares(c, c.spare_bytes - kMaxSpare);
            return;
        }
    }
    std::size_t merged = bytes;
    if (next != c.spares.end() && at + bytes == next->first) {
        merged += next->second;
        next = c.spares.erase(next);
    }
    try {
        c.spares.emplace_hint(next, at, merged);
    } catch (...) {  // no memory for the entry: the range goes back to the system instead
        munmap(reinterpret_cast<void*>(at), merged);
        c.spare_bytes -= merged - bytes;
        return;
    }
    c.spare_bytes += bytes;
    if (c.spare_bytes > kMaxSpare) release_spares(c, c.spare_bytes - kMaxSpare);
}

// A block of `rounded` bytes at a fresh place, its pages moved there from spare ranges (largest first, the last
// one maybe in part) as far as the spares go, the rest fresh pages. Moving pages remaps them (no copy, no fault):
// freed blocks serve a larger one even when they are not neighbours. Under the lock.
void* assembled_block(BlockCache& c, std::size_t rounded, bool& fresh) {
    void* p = map_block(rounded);
    const auto base = reinterpret_cast<std::uintptr_t>(p);
    std::size_t filled = 0;
    while (filled < rounded && !c.spares.empty()) {
        auto largest = std::max_element(c.spares.begin(), c.spares.end(),
                                        [](const auto& x, const auto& y) { return x.second < y.second; });
        const auto [at, have] = *largest;
        const std::size_t take = std::min(have, rounded - filled);
        void* moved = mremap(reinterpret_cast<void*>(at), take, take, MREMAP_MAYMOVE | MREMAP_FIXED,
                             reinterpret_cast<void*>(base + filled));
        if (moved == MAP_FAILED) break;  // the rest of the block stays fresh pages
        if (take == have) {
            c.spares.erase(largest);
        } else {  // the range's end is left
            auto node = c.spares.extract(largest);
            node.key() = at + take;
            node.mapped() = have - take;
            c.spares.insert(std::move(node));
        }
        c.spare_bytes -= take;
        filled += take;
    }
    fresh = filled == 0;
    if (filled > 0) ++c.stats.reused_blocks;
    if (filled < rounded) {
        ++c.stats.mapped_blocks;
        c.stats.mapped_bytes += rounded - filled;
    }
    return p;
}

// A large block (bytes >= kLargePanelBlock); `fresh` tells whether it was mapped now (so it reads as zero).
void* allocate_large(std::size_t bytes, bool& fresh) {
    fresh = false;
    if (bytes > SIZE_MAX - kLargePanelBlock) throw std::bad_alloc();
    const std::size_t rounded = (bytes + kHuge - 1) & ~(kHuge - 1);
    BlockCache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.sizes.reserve(c.sizes.size() + 1);  // may throw: before any range is taken
    // The smallest spare range that holds the block; the block is cut from its start.
    auto best = c.spares.end();
    for (auto it = c.spares.begin(); it != c.spares.end(); ++it)
        if (it->second >= rounded && (best == c.spares.end() || it->second < best->second)) best = it;
    if (best != c.spares.end()) {
        const auto [at, have] = *best;
        auto node = c.spares.extract(best);
        if (have > rounded) {  // the rest stays a spare (the same map node: nothing allocated)
            node.key() = at + rounded;
            node.mapped() = have - rounded;
            c.spares.insert(std::move(node));
        }
        c.spare_bytes -= rounded;
        void* p = reinterpret_cast<void*>(at);
        c.sizes[p] = rounded;
        ++c.stats.reused_blocks;
        return p;
    }
    void* p = assembled_block(c, rounded, fresh);
    c.sizes[p] = rounded;
    return p;
}

}  // namespace

void* allocate_panel_memory(std::size_t bytes) {
    if (bytes < kLargePanelBlock) {
        void* p = std::malloc(bytes == 0 ? 1 : bytes);
        if (!p) throw std::bad_alloc();
        return p;
    }
    bool fresh;
    return allocate_large(bytes, fresh);
}

void* allocate_zeroed_panel_memory(std::size_t bytes) {
    if (bytes < kLargePanelBlock) {
        void* p = std::calloc(bytes == 0 ? 1 : bytes, 1);
        if (!p) throw std::bad_alloc();
        return p;
    }
    bool fresh;
    void* p = allocate_large(bytes, fresh);
    if (!fresh) std::memset(p, 0, bytes);
    return p;
}

void free_panel_memory(void* p) noexcept {
    if (!p) return;
    BlockCache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.sizes.find(p);
    if (it == c.sizes.end()) {  // a small block from malloc
        std::free(p);
        return;
    }
    const std::size_t bytes = it->second;
    c.sizes.erase(it);
    keep_spare(c, reinterpret_cast<std::uintptr_t>(p), bytes);
}

void* resize_panel_memory(void* p, std::size_t bytes) {
    if (!p) return allocate_panel_memory(bytes);
    std::size_t have = 0;
    {
        BlockCache& c = cache();
        std::lock_guard<std::mutex> lock(c.mutex);
        auto it = c.sizes.find(p);
        if (it != c.sizes.end()) {
            have = it->second;
            if (bytes >= kLargePanelBlock && bytes <= have) {  // shrinks in place: its end becomes a spare
                const std::size_t rounded = (bytes + kHuge - 1) & ~(kHuge - 1);
                if (rounded < have) {
                    it->second = rounded;
                    keep_spare(c, reinterpret_cast<std::uintptr_t>(p) + rounded, have - rounded);
                }
                return p;
            }
        }
    }
    if (have == 0) {  // a small block from malloc
        if (bytes < kLargePanelBlock) {
            void* q = std::realloc(p, bytes == 0 ? 1 : bytes);
            if (!q) throw std::bad_alloc();
            return q;
        }
        have = malloc_usable_size(p);
    }
    void* q = allocate_panel_memory(bytes);
    std::memcpy(q, p, std::min(have, bytes));
    free_panel_memory(p);
    return q;
}

void release_spare_panel_memory() noexcept {
    BlockCache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    release_spares(c, c.spare_bytes);
}

PanelMemoryStats panel_memory_stats() noexcept {
    BlockCache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    PanelMemoryStats out = c.stats;
    out.spare_bytes = c.spare_bytes;
    out.huge_pages = use_huge_pages();
    for (const auto& [p, bytes] : c.sizes) out.live_bytes += bytes;
    return out;
}

void prefault_panel_memory(void* p, std::size_t bytes) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    if (bytes < kLargePanelBlock || begin % kHuge != 0) return;  // small blocks: their faults cost little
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
