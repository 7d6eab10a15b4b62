#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "tessel/panel.hpp"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Every test starts and ends with no spares, so the figures below are this test's own.
class PanelMemory : public ::testing::Test {
protected:
    void SetUp() override { tessel::release_spare_panel_memory(); }
    void TearDown() override { tessel::release_spare_panel_memory(); }
    static std::size_t mapped() { return tessel::panel_memory_stats().mapped_bytes; }
    static std::size_t spare() { return tessel::panel_memory_stats().spare_bytes; }
};

bool all_bytes(const void* p, std::size_t n, unsigned char v) {
    const auto* b = static_cast<const unsigned char*>(p);
    return std::all_of(b, b + n, [v](unsigned char x) { return x == v; });
}

TEST_F(PanelMemory, FreedBlockServesTheNextOnesCutFromIt) {
    void* a = tessel::allocate_panel_memory(80 * kMiB);
    std::memset(a, 1, 80 * kMiB);
    tessel::free_panel_memory(a);
    const std::size_t before = mapped();
    void* b = tessel::allocate_panel_memory(10 * kMiB);  // cut from the spare's start
    void* c = tessel::allocate_panel_memory(69 * kMiB + 1);  // the rest, rounded up to whole 2 MiB pages
    EXPECT_EQ(b, a);
    EXPECT_EQ(c, static_cast<char*>(a) + 10 * kMiB);
    EXPECT_EQ(mapped(), before);
    EXPECT_TRUE(all_bytes(c, 69 * kMiB, 1));
    void* d = tessel::allocate_panel_memory(8 * kMiB);  // nothing left: fresh pages
    EXPECT_EQ(mapped(), before + 8 * kMiB);
    for (void* p : {b, c, d}) tessel::free_panel_memory(p);
    EXPECT_EQ(spare(), 88 * kMiB);
    EXPECT_EQ(tessel::panel_memory_stats().live_bytes, 0u);
}

TEST_F(PanelMemory, SparesApartMakeOneLargerBlock) {
    // Two freed blocks with a block in use between them: a block as large as both takes both blocks' pages
    // (the first's contents, then the second's) and maps nothing fresh.
    void* a = tessel::allocate_panel_memory(20 * kMiB);
    void* between = tessel::allocate_panel_memory(4 * kMiB);
    void* b = tessel::allocate_panel_memory(30 * kMiB);
    std::memset(a, 1, 20 * kMiB);
    std::memset(b, 2, 30 * kMiB);
    tessel::free_panel_memory(a);
    tessel::free_panel_memory(b);
    const std::size_t before = mapped();
    auto* big = static_cast<unsigned char*>(tessel::allocate_panel_memory(50 * kMiB));
    EXPECT_EQ(mapped(), before);
    EXPECT_EQ(spare(), 0u);
    // The larger range comes first.
    EXPECT_TRUE(all_bytes(big, 30 * kMiB, 2));
    EXPECT_TRUE(all_bytes(big + 30 * kMiB, 20 * kMiB, 1));
    std::memset(big, 3, 50 * kMiB);
    // Larger than the spares: they give what they have, fresh pages the rest.
    tessel::free_panel_memory(big);
    auto* bigger = static_cast<unsigned char*>(tessel::allocate_panel_memory(60 * kMiB));
    EXPECT_EQ(mapped(), before + 10 * kMiB);
    EXPECT_TRUE(all_bytes(bigger, 50 * kMiB, 3));
    EXPECT_TRUE(all_bytes(bigger + 50 * kMiB, 10 * kMiB, 0));
    tessel::free_panel_memory(bigger);
    tessel::free_panel_memory(between);
}

TEST_F(PanelMemory, SparesAreKeptWithinTheBound) {
    const std::size_t bytes = 76 * kMiB;
    std::vector<void*> blocks;
    for (int k = 0; k < 8; ++k) blocks.push_back(tessel::allocate_panel_memory(bytes));
    for (void* p : blocks) std::memset(p, 7, bytes);
    for (void* p : blocks) tessel::free_panel_memory(p);
    EXPECT_EQ(spare(), 512 * kMiB);  // 608 MiB freed, the bound kept
    const std::size_t before = mapped();
    blocks.clear();
    for (int k = 0; k < 8; ++k) blocks.push_back(tessel::allocate_panel_memory(bytes));
    EXPECT_EQ(mapped(), before + 8 * bytes - 512 * kMiB);  // only what the spares lack is fresh
    std::size_t kept = 0;
    for (void* p : blocks)
        for (std::size_t at = 0; at < bytes; at += 2 * kMiB) kept += static_cast<unsigned char*>(p)[at] == 7;
    EXPECT_EQ(kept * 2 * kMiB, 512 * kMiB);
    for (void* p : blocks) tessel::free_panel_memory(p);
}

TEST_F(PanelMemory, ZeroedAndResizedBlocks) {
    void* a = tessel::allocate_panel_memory(12 * kMiB);
    std::memset(a, 5, 12 * kMiB);
    tessel::free_panel_memory(a);
    void* z = tessel::allocate_zeroed_panel_memory(12 * kMiB);  // reused pages, cleared
    EXPECT_EQ(z, a);
    EXPECT_TRUE(all_bytes(z, 12 * kMiB, 0));
    void* small = tessel::allocate_zeroed_panel_memory(1000);
    EXPECT_TRUE(all_bytes(small, 1000, 0));
    tessel::free_panel_memory(small);

    std::memset(z, 9, 12 * kMiB);
    void* shrunk = tessel::resize_panel_memory(z, 6 * kMiB);  // in place; its end a spare
    EXPECT_EQ(shrunk, z);
    EXPECT_EQ(spare(), 6 * kMiB);
    void* grown = tessel::resize_panel_memory(shrunk, 40 * kMiB);
    EXPECT_TRUE(all_bytes(grown, 6 * kMiB, 9));
    void* to_small = tessel::resize_panel_memory(grown, 100);
    EXPECT_TRUE(all_bytes(to_small, 100, 9));
    void* from_small = tessel::resize_panel_memory(to_small, 5 * kMiB);
    EXPECT_TRUE(all_bytes(from_small, 100, 9));
    tessel::free_panel_memory(from_small);
    EXPECT_EQ(tessel::panel_memory_stats().live_bytes, 0u);
}

TEST_F(PanelMemory, ConcurrentAllocationAndRelease) {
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
    EXPECT_EQ(tessel::panel_memory_stats().live_bytes, 0u);
}

}  // namespace
