// The allocator settings of the daemon, measured on this process's resident memory: large blocks freed on several
// threads are given back at once, and the trim after large work gives back the freed mid-sized blocks the heaps hold.
#include "common/allocator.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/sanitizer.hpp"

namespace tarq::allocator {
namespace {

long long rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
    return -1;
}

// One message's life on a worker: a large buffer, filled, a small allocation made while it lives (which pins the
// heap's top), then the buffer freed. Done twice, since the first free is the one that moves the threshold.

void large_message_rounds(std::vector<std::unique_ptr<char[]>>& pins) {
    constexpr size_t kLarge = 16u << 20;
    for (int round = 0; round < 2; ++round) {
        auto* block = static_cast<char*>(std::malloc(kLarge));
        ASSERT_NE(block, nullptr);
        std::memset(block, round + 1, kLarge);
        pins.emplace_back(new char[64]);
        std::free(block);
    }
}

#if defined(__GLIBC__)
// The sanitizer build replaces glibc's allocator with its own, which these settings do not reach.
constexpr const char* kSanitizerAllocator = "the sanitizer's allocator stands in for glibc's";

TEST(Allocator, LargeBlocksFreedOnSeveralThreadsAreGivenBack) {
    if (testing::kAddressSanitizer) GTEST_SKIP() << kSanitizerAllocator;
    tune_for_daemon();
    const long long before = rss_kb();
    std::vector<std::vector<std::unique_ptr<char[]>>> pins(4);
    std::vector<std::thread> threads;
    for (auto& p : pins) threads.emplace_back([&p] { large_message_rounds(p); });
    for (auto& t : threads) t.join();
    // Without the fixed threshold each thread's second block comes from its heap and stays there: 4 x 16 MiB.
    EXPECT_LT(rss_kb() - before, 8 * 1024) << "before " << before << " kB";
}

TEST(Allocator, TheTrimGivesBackFreedMidSizedBlocks) {
    if (testing::kAddressSanitizer) GTEST_SKIP() << kSanitizerAllocator;
    tune_for_daemon();
    constexpr size_t kBlock = 64 * 1024, kCount = 1024;  // below the threshold: from the heaps
    std::vector<char*> blocks;
    std::thread worker([&] {
        for (size_t i = 0; i < kCount; ++i) {
            blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
            std::memset(blocks.back(), 7, kBlock);
        }
        // Every block but each 64th is freed: the heap cannot shrink from its top, only the trim returns pages.
        for (size_t i = 0; i < kCount; ++i)
            if (i % 64 != 63) {
                std::free(blocks[i]);
                blocks[i] = nullptr;
            }
    });
    worker.join();
    const long long held = rss_kb();
    release_free_memory();
    const long long trimmed = rss_kb();
    EXPECT_GT(held - trimmed, 40 * 1024) << "held " << held << " kB, after the trim " << trimmed << " kB";
    for (char* b : blocks) std::free(b);
}
#endif

}  // namespace
}  // namespace tarq::allocator
