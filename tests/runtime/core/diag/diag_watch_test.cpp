// The guest page watch: accessors named once per (function, offset), every
// access let through, silence outside the range, at most 64 keys, a block
// that never moves, and host I/O into the watched block.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "runtime/core/diag/diag_watch.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/plat/plat.h"
#include "tests/support/test_util.h"

extern "C" __attribute__((noinline)) void watch_test_store_a(uint64_t addr, uint64_t v)
{
    *(volatile uint64_t *)addr = v;
}
extern "C" __attribute__((noinline)) void watch_test_store_b(uint64_t addr, uint64_t v)
{
    *(volatile uint64_t *)addr = v;
}

namespace {

constexpr uint64_t kRangeOffset = 0x100, kRangeSize = 0x40;

// One block for the whole binary: an armed block is never moved.
uint64_t block()
{
    static uint64_t b = [] {
        crash_handler_install();  // the fault handler asks the watch only with the hooks in place
        const uint64_t mem = hle_alloc(3 * WATCH_BLOCK_SIZE);
        return (mem + WATCH_BLOCK_SIZE - 1) & ~(WATCH_BLOCK_SIZE - 1);
    }();
    return b;
}

uint64_t lo() { return block() + kRangeOffset; }

bool closed(uint64_t addr)
{
    uint64_t v;
    return !plat_read_word_safe(addr, &v);
}

// Waits until the watch thread has taken the access away (again).
bool wait_closed()
{
    const uint64_t end = plat_now_ns() + 20000000000ull;
    while (!closed(lo()))
        if (plat_now_ns() > end) return false;
    return true;
}

uint64_t read_back(uint64_t addr)
{
    uint64_t v = 0;
    EXPECT_TRUE(plat_read_word_safe(addr, &v));
    return v;
}

TEST(Watch, NamesEachAccessorOncePerOffsetAndLetsEveryWriteThrough)
{
    testing::internal::CaptureStderr();
    diag_watch_hook(lo(), lo() + kRangeSize);
    EXPECT_EQ(g_watch_lo, lo());
    struct {
        void (*store)(uint64_t, uint64_t);
        uint64_t offset;  // from the range's low end
    } writes[] = {
        {watch_test_store_a, 8},   {watch_test_store_a, 8},      {watch_test_store_b, 8},
        {watch_test_store_a, 0x10}, {watch_test_store_a, -0x100ull}, {watch_test_store_a, kRangeSize},
    };
    uint64_t value = 0x1000;
    for (const auto &w : writes) {
        ASSERT_TRUE(wait_closed());
        w.store(lo() + w.offset, ++value);
        EXPECT_EQ(read_back(lo() + w.offset), value);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    char page[64];
    std::snprintf(page, sizeof page, "[watch] page %llx protect -> 0\n", (unsigned long long)block());
    EXPECT_NE(err.find(page), std::string::npos) << err;
    EXPECT_EQ(tavo_test::lines_with(err, "[watch] +"),
              (std::vector<std::string>{"[watch] +0x8 by watch_test_store_a", "[watch] +0x8 by watch_test_store_b",
                                        "[watch] +0x10 by watch_test_store_a"}))
        << err;
}

TEST(Watch, AtMost64KeysAreNamedButEveryAccessIsLetThrough)
{
    diag_watch_hook(lo(), lo() + 0x1000);
    testing::internal::CaptureStderr();
    for (uint64_t i = 0; i < 100; i++) EXPECT_TRUE(rt_fault_watch(lo() + 0x100 + i, (uint64_t)&watch_test_store_b));
    const std::string err = testing::internal::GetCapturedStderr();
    // Three keys were taken by the test before.
    EXPECT_EQ(tavo_test::lines_with(err, "[watch] +").size(), (size_t)WATCH_KEYS_MAX - 3) << err;
    EXPECT_FALSE(rt_fault_watch(block() + WATCH_BLOCK_SIZE, (uint64_t)&watch_test_store_b));
    EXPECT_FALSE(rt_fault_watch(block() - 8, (uint64_t)&watch_test_store_b));
}

TEST(Watch, HostReadsIntoTheWatchedBlockLand)
{
    tavo_test::TempDir dir;
    const std::string path = dir.file("data.bin");
    ASSERT_TRUE(tavo_test::write_file(path, std::string("0123456789abcdef", 16)));
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_closed());
    EXPECT_EQ(plat_guest_pread(fd, lo() + 0x20, 16, 0), 16);
    close(fd);
    EXPECT_EQ(std::string((const char *)(lo() + 0x20), 16), "0123456789abcdef");
}

TEST(Watch, ASecondRangeMovesTheReportButNotTheBlock)
{
    const uint64_t other = block() + 2 * WATCH_BLOCK_SIZE;
    watch_set_range(other, other + 0x40);
    EXPECT_EQ(g_watch_lo, other);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rt_fault_watch(other + 8, (uint64_t)&watch_test_store_a));  // not the armed block
    EXPECT_TRUE(rt_fault_watch(lo() + 0x30, (uint64_t)&watch_test_store_a));  // armed block, outside the range
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
