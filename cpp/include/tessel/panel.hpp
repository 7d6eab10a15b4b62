// Panel views shared by every kernel family.
//
// A panel is a (rows = dates) x (cols = instruments) block of float64. Kernels take const views of their
// inputs and write into caller-provided outputs; they never own panel memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <cmath>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <span>
#include <stdexcept>

namespace tessel {

using Index = std::ptrdiff_t;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Row-major view; row_stride is in elements and is >= cols.
template <class T>
struct PanelView {
    T* data = nullptr;
    Index rows = 0;
    Index cols = 0;
    Index row_stride = 0;

    PanelView() = default;
    PanelView(T* d, Index r, Index c) : data(d), rows(r), cols(c), row_stride(c) {}
    PanelView(T* d, Index r, Index c, Index stride) : data(d), rows(r), cols(c), row_stride(stride) {}

    T* row_ptr(Index i) const { return data + i * row_stride; }
    std::span<T> row(Index i) const { return {row_ptr(i), static_cast<std::size_t>(cols)}; }
    T& operator()(Index i, Index j) const { return data[i * row_stride + j]; }
    Index size() const { return rows * cols; }
};

using ConstPanel = PanelView<const double>;
using Panel = PanelView<double>;

template <class T>
bool same_shape(const PanelView<T>& a, Index rows, Index cols) {
    return a.rows == rows && a.cols == cols;
}

// A (dates x instruments) input panel in either memory order. pandas keeps a float frame column-major, and a
// kernel that walks dates in blocks reads that memory as is rather than a transposed copy: with `by_column`,
// `view` is the transpose (instruments x dates, each instrument's dates contiguous).
struct DatePanel {
    ConstPanel view;
    bool by_column = false;

    // Implicit from a row-major view: every row-major panel is a DatePanel.
    DatePanel(ConstPanel v, bool column_major = false) : view(v), by_column(column_major) {}  // NOLINT

    Index rows() const { return by_column ? view.cols : view.rows; }
    Index cols() const { return by_column ? view.rows : view.cols; }
};

// Bytes of an array of the given extents, refused (std::length_error) when the product does not fit: a size
// derived from an argument must not wrap to a small buffer that is then written past its end.
inline std::size_t checked_bytes(std::initializer_list<std::size_t> extents, std::size_t element) {
    std::size_t n = element;
    for (std::size_t e : extents) {
        if (e != 0 && n > std::numeric_limits<std::size_t>::max() / 2 / e)
            throw std::length_error("array size out of range");
        n *= e;
    }
    return n;
}

// The first exception thrown on any thread of an OpenMP region, rethrown after it: an exception that leaves a
// region terminates the process. Threads stop taking work once one has failed; every thread still meets every
// worksharing construct of the region, so none waits at a barrier the others skipped.
class ThreadErrors {
public:
    // Runs f() unless a thread has failed; false when it did not run or threw.
    template <class F>
    bool run(F&& f) noexcept {
        if (failed()) return false;
        try {
            f();
            return true;
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!error_) error_ = std::current_exception();
            failed_.store(true, std::memory_order_relaxed);
            return false;
        }
    }
    bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::exception_ptr error_;
};

// f(i, scratch) for every row i in [0, rows), rows handed out to the threads in dynamic chunks of `chunk`, each
// thread with one Scratch of its own (its buffers grow to the widest row once); the first exception is rethrown
// after the region. For the kernels that work a row at a time with per-row buffers (ranking, quantiles,
// winsorizing).
template <class Scratch, class F>
void for_rows_with_scratch(Index rows, int chunk, F&& f) {
    ThreadErrors errors;
#pragma omp parallel
    {
        Scratch scratch;
#pragma omp for schedule(dynamic, chunk)
        for (Index i = 0; i < rows; ++i) errors.run([&] { f(i, scratch); });
    }
    errors.rethrow();
}

// Uninitialised storage for panel-sized buffers (kernel temporaries and the arrays handed to Python). Large ones
// are 2 MiB aligned and advised for transparent huge pages, whose first touch costs far less than 512 faults on
// 4 KiB pages - except on a virtual machine whose host takes back free memory, where huge pages are the dear
// ones and 4 KiB pages are advised instead (see memory.cpp).
// Blocks of kLargePanelBlock bytes or more are the large ones; smaller ones come from malloc.
inline constexpr std::size_t kLargePanelBlock = std::size_t{4} << 20;
void* allocate_panel_memory(std::size_t bytes);
// The same, zeroed (a block fresh from the system is zero already: only a reused one is cleared).
void* allocate_zeroed_panel_memory(std::size_t bytes);
void free_panel_memory(void* p) noexcept;
// realloc for such memory (the block may move; contents kept up to the smaller size).
void* resize_panel_memory(void* p, std::size_t bytes);
// Gives every kept spare block back to the system.
void release_spare_panel_memory() noexcept;

struct PanelMemoryStats {
    std::size_t mapped_blocks = 0, mapped_bytes = 0;  // large blocks taken fresh from the system, ever
    std::size_t reused_blocks = 0;                    // large blocks served from the spares, ever
    std::size_t live_bytes = 0, spare_bytes = 0;      // large blocks in use and kept now
    bool huge_pages = true;  // fresh blocks advised for huge pages (else 4 KiB pages)
};
PanelMemoryStats panel_memory_stats() noexcept;

// Maps the pages of a fresh block of such memory at once, both cores faulting in halves of it. For outputs
// written piecemeal while other threads allocate (a streamed read): faulting pages in one by one then
// contends on the process's memory map, and on a virtual machine each first touch of memory is dear.
void prefault_panel_memory(void* p, std::size_t bytes) noexcept;

// An owned, uninitialised rows x cols panel of doubles in such memory.
class PanelBuffer {
public:
    PanelBuffer(Index rows, Index cols)
        : data_(static_cast<double*>(allocate_panel_memory(
              checked_bytes({static_cast<std::size_t>(rows), static_cast<std::size_t>(cols)}, sizeof(double))))),
          rows_(rows),
          cols_(cols) {}
    PanelBuffer(const PanelBuffer&) = delete;
    PanelBuffer& operator=(const PanelBuffer&) = delete;
    ~PanelBuffer() { free_panel_memory(data_); }

    Panel panel() const { return Panel(data_, rows_, cols_); }
    ConstPanel view() const { return ConstPanel(data_, rows_, cols_); }

private:
    double* data_;
    Index rows_, cols_;
};

// Number of OpenMP threads the kernels will use; set_num_threads(0) restores the default.
int num_threads();
void set_num_threads(int n);

}  // namespace tessel
