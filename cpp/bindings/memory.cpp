// numpy's array memory routed to the panel allocator, inside tessel's own calls only.
//
// numpy lets a program choose where array data comes from (a data memory handler, kept in a context
// variable) and remembers in every array the handler that made it, which frees it whenever the array dies.
// A large array from malloc is mapped fresh and handed back on free, so each temporary panel of an analysis
// (pandas' and numpy's included) faults in new pages; from the panel allocator it finds a block a previous
// one freed.
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "common.hpp"
#include "registry.hpp"

namespace tessel::py {
namespace {

// numpy's PyDataMem_Handler, version 1 (numpy/ndarraytypes.h), a part of numpy's ABI.
struct ArrayAllocator {
    void* ctx;
    void* (*malloc)(void* ctx, std::size_t size);
    void* (*calloc)(void* ctx, std::size_t nelem, std::size_t elsize);
    void* (*realloc)(void* ctx, void* ptr, std::size_t new_size);
    void (*free)(void* ctx, void* ptr, std::size_t size);
};

struct ArrayMemoryHandler {
    char name[127];
    std::uint8_t version;
    ArrayAllocator allocator;
};

// numpy's C API table slot of PyDataMem_SetHandler (numpy/__multiarray_api.h; fixed since numpy 1.22).
constexpr int kSetHandlerSlot = 304;
constexpr const char* kHandlerCapsule = "mem_handler";

// numpy expects NULL on failure; no C++ exception may reach it.
void* array_malloc(void*, std::size_t size) noexcept {
    try {
        return allocate_panel_memory(size);
    } catch (...) {
        return nullptr;
    }
}

void* array_calloc(void*, std::size_t nelem, std::size_t elsize) noexcept {
    if (elsize != 0 && nelem > SIZE_MAX / elsize) return nullptr;
    try {
        return allocate_zeroed_panel_memory(nelem * elsize);
    } catch (...) {
        return nullptr;
    }
}

void* array_realloc(void*, void* ptr, std::size_t size) noexcept {
    try {
        return resize_panel_memory(ptr, size);
    } catch (...) {
        return nullptr;
    }
}

void array_free(void*, void* ptr, std::size_t) noexcept { free_panel_memory(ptr); }

ArrayMemoryHandler handler = {"tessel_panel_memory", 1,
                              {nullptr, array_malloc, array_calloc, array_realloc, array_free}};

nb::object handler_capsule() {
    static PyObject* capsule = PyCapsule_New(&handler, kHandlerCapsule, nullptr);  // kept for good
    if (!capsule) throw nb::python_error();
    return nb::borrow(capsule);
}

using SetHandler = PyObject* (*)(PyObject*);

SetHandler set_handler_function() {
    static SetHandler found = [] {
        nb::object core = nb::module_::import_("numpy._core._multiarray_umath");
        nb::object api = core.attr("_ARRAY_API");
        auto** table = static_cast<void**>(PyCapsule_GetPointer(api.ptr(), nullptr));
        if (!table) throw nb::python_error();
        return reinterpret_cast<SetHandler>(table[kSetHandlerSlot]);
    }();
    return found;
}

}  // namespace

void register_memory(nb::module_& m) {
    m.def("panel_array_memory", &handler_capsule,
          "numpy's data memory handler that takes array memory from the panel allocator (for "
          "set_array_memory).");
    m.def(
        "set_array_memory",
        [](nb::handle handler) {
            if (!handler.is_none() && !PyCapsule_IsValid(handler.ptr(), kHandlerCapsule))
                throw std::invalid_argument("set_array_memory: expect a numpy data memory handler or None");
            PyObject* before = set_handler_function()(handler.is_none() ? nullptr : handler.ptr());
            if (!before) throw nb::python_error();
            return nb::steal(before);
        },
        nb::arg("handler").none(),
        "Makes `handler` numpy's data memory handler of the current context (None: numpy's default) and returns "
        "the one it replaces. Arrays keep the handler that made them and free their memory through it.");
    m.def(
        "panel_memory_stats",
        [] {
            const PanelMemoryStats s = panel_memory_stats();
            nb::dict out;
            out["mapped_blocks"] = s.mapped_blocks;
            out["mapped_bytes"] = s.mapped_bytes;
            out["reused_blocks"] = s.reused_blocks;
            out["live_bytes"] = s.live_bytes;
            out["spare_bytes"] = s.spare_bytes;
            out["pages"] = s.huge_pages ? "huge" : "4 KiB";
            return out;
        },
        "The panel allocator's figures: large blocks mapped fresh (count, bytes) and served from the spares "
        "since the start, bytes in use and kept as spares now, and the pages fresh blocks are advised for ('huge', or '4 KiB' "
        "on a virtual machine whose host takes back free memory).");
    m.def("release_panel_memory", &release_spare_panel_memory,
          "Gives the panel allocator's spare blocks back to the system.");
}

}  // namespace tessel::py
