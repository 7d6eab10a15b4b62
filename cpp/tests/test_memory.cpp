#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "tessel/panel.hpp"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(PanelMemory, LargeFreedBlockServesTheNextPanelThatFits) {
    void* a = tessel::allocate_panel_memory(80 * kMiB);
    std::memset(a, 1, 80 * kMiB);
    tessel::free_panel_memory(a);
    void* b = tessel::allocate_panel_memory(79 * kMiB);  // fits the spare: reused
    EXPECT_EQ(a, b);
    void* c = tessel::allocate_panel_memory(80 * kMiB);  // the spare is taken: a new block
    EXPECT_NE(b, c);
    std::memset(b, 2, 79 * kMiB);
    std::memset(c, 3, 80 * kMiB);
    tessel::free_panel_memory(b);
    tessel::free_panel_memory(c);
    void* small = tessel::allocate_panel_memory(10 * kMiB);  // far smaller than the spare: not given it
    EXPECT_NE(small, c);
    tessel::free_panel_memory(small);
}

TEST(PanelMemory, SeveralFreedBlocksAreKeptWithinTheBound) {
    // A kept block comes back with what was written into it; a block from the system comes back zeroed (its
    // address alone says nothing: the system may map a returned block at the same place again).
    const std::size_t bytes = 76 * kMiB;
    auto freed_marked = [&](int n) {
        std::vector<void*> blocks;
        for (int k = 0; k < n; ++k) blocks.push_back(tessel::allocate_panel_memory(bytes));
        for (void* p : blocks) std::memset(p, 7, bytes);
        for (void* p : blocks) tessel::free_panel_memory(p);
    };
    auto marked_again = [&](int n) {
        std::vector<void*> blocks;
        for (int k = 0; k < n; ++k) blocks.push_back(tessel::allocate_panel_memory(bytes));
        int marked = 0;
        for (void* p : blocks) marked += static_cast<unsigned char*>(p)[bytes / 2] == 7;
        for (void* p : blocks) std::memset(p, 0, bytes);
        for (void* p : blocks) tessel::free_panel_memory(p);
        return marked;
    };
    freed_marked(3);  // an analysis frees several panels of one size; the next run finds each of them again
    EXPECT_EQ(marked_again(3), 3);
    freed_marked(4);  // past the bound (304 MiB) the oldest go back to the system
    EXPECT_EQ(marked_again(4), 3);
}

TEST(PanelMemory, ConcurrentAllocationAndRelease) {
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([k] {
            for (int i = 0; i < 50; ++i) {
                const std::size_t bytes = (5 + (i + k) % 3) * kMiB;
                auto* p = static_cast<unsigned char*>(tessel::allocate_panel_memory(bytes));
                p[0] = p[bytes - 1] = static_cast<unsigned char>(i);
                EXPECT_EQ(p[bytes - 1], static_cast<unsigned char>(i));
                tessel::free_panel_memory(p);
            }
        });
    for (auto& t : threads) t.join();
}

}  // namespace
