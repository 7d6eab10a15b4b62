/*
 * Routes the bindings' output allocation and release to the panel memory functions.
 */
#include "common.hpp"

namespace tessel::py {

void* allocate_output(std::size_t bytes) { return allocate_panel_memory(bytes); }

void free_output(void* p) noexcept { free_panel_memory(p); }

}  // namespace tessel::py
