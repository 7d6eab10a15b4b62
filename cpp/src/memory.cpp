#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "tessel/panel.hpp"

namespace tessel {

void* allocate_panel_memory(std::size_t bytes) {
    constexpr std::size_t huge = std::size_t{1} << 21;
    void* p = nullptr;
    if (bytes >= 2 * huge) {
        const std::size_t rounded = (bytes + huge - 1) & ~(huge - 1);
        p = std::aligned_alloc(huge, rounded);
        if (p) madvise(p, rounded, MADV_HUGEPAGE);
    } else {
        p = std::malloc(bytes == 0 ? 1 : bytes);
    }
    if (!p) throw std::bad_alloc();
    return p;
}

void free_panel_memory(void* p) noexcept { std::free(p); }

}  // namespace tessel
