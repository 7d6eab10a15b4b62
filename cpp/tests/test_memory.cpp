#include <gtest/gtest.h>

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
