// The services dispatch gives host implementations inside the guest window:
// the HLE heap, cached guest symbols, and the memory dump of the fatal trace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/loader/loader.h"
#include "runtime/core/loader/loader_internal.h"
#include "runtime/core/plat/plat.h"
#include "tests/support/test_util.h"

extern "C" rst_row __start_rst_rows[];
extern "C" rst_row __stop_rst_rows[];

namespace {

bool all_zero(uint64_t addr, uint64_t size)
{
    const auto *p = (const unsigned char *)(uintptr_t)addr;
    for (uint64_t i = 0; i < size; i++)
        if (p[i]) return false;
    return true;
}

TEST(HleHeap, BumpsInStepsOf64AndHandsOutZeroedMemory)
{
    hle_heap_reset();
    const uint64_t a = hle_alloc(1);
    EXPECT_EQ(a, HLE_HEAP_BASE);
    const uint64_t b = hle_alloc(100);
    EXPECT_EQ(b, HLE_HEAP_BASE + 64);
    const uint64_t c = hle_alloc(0);
    EXPECT_EQ(c, HLE_HEAP_BASE + 64 + 128);
    const uint64_t d = hle_alloc(64);
    EXPECT_EQ(d, c);
    EXPECT_EQ(hle_alloc(8), d + 64);

    std::memset((void *)(uintptr_t)b, 0xAB, 100);
    hle_heap_reset();
    EXPECT_EQ(hle_alloc(1), HLE_HEAP_BASE);
    const uint64_t again = hle_alloc(100);
    EXPECT_EQ(again, b);
    EXPECT_TRUE(all_zero(again, 100));

    // A block larger than one commit unit is committed whole.
    const uint64_t big = hle_alloc(3 * PLAT_COMMIT_BLOCK + 5);
    EXPECT_EQ(big % 64, 0u);
    EXPECT_TRUE(all_zero(big, 3 * PLAT_COMMIT_BLOCK + 5));
    std::memset((void *)(uintptr_t)big, 1, 3 * PLAT_COMMIT_BLOCK + 5);
}

TEST(HleHeap, TheResetIsARowOfTheResetTable)
{
    bool found = false;
    for (rst_row *r = __start_rst_rows; r < __stop_rst_rows; r++) found |= *r == hle_heap_reset;
    EXPECT_TRUE(found);
    hle_alloc(64);
    for (rst_row *r = __start_rst_rows; r < __stop_rst_rows; r++)
        if (*r == hle_heap_reset) (*r)();
    EXPECT_EQ(hle_alloc(1), HLE_HEAP_BASE);
}

// A block the guest's data sizes may be refused instead of stopping the
// run, and the last block handed out may come back.
TEST(HleHeap, TryAllocRefusesAndTheLastBlockComesBack)
{
    hle_heap_reset();
    const uint64_t a = hle_alloc(100);
    const uint64_t top = hle_alloc(0);
    EXPECT_EQ(hle_try_alloc(HLE_HEAP_END - top + 1), 0u);
    EXPECT_EQ(hle_try_alloc(~0ull - 10), 0u);
    EXPECT_EQ(hle_alloc(0), top) << "a refusal takes nothing";
    const uint64_t b = hle_try_alloc(200);
    ASSERT_EQ(b, top);
    std::memset((void *)(uintptr_t)b, 0xCD, 200);
    EXPECT_FALSE(hle_give_back(a, 100)) << "not the last block";
    EXPECT_FALSE(hle_give_back(b, 64)) << "not the whole block";
    EXPECT_FALSE(hle_give_back(b + 256, 64)) << "past the pointer";
    EXPECT_TRUE(hle_give_back(b, 200));
    EXPECT_EQ(hle_alloc(0), b);
    const uint64_t again = hle_alloc(200);
    EXPECT_EQ(again, b);
    EXPECT_TRUE(all_zero(again, 200)) << "handed out anew, zeroed";
    hle_heap_reset();
}

TEST(HleHeapDeath, Exhausted)
{
    hle_heap_reset();
    const uint64_t left = HLE_HEAP_END - HLE_HEAP_BASE - 64;
    EXPECT_DEATH(
        {
            hle_alloc(1);
            hle_alloc(left + 1);
        },
        "FATAL: HLE heap exhausted\nhost backtrace");
    EXPECT_DEATH(hle_alloc(~0ull - 10), "FATAL: HLE heap exhausted\n");
}

// ---- guest symbols ----

class GuestSym : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        testing::internal::CaptureStderr();
        loader_load((tavo_test::package_dir() + "/targets/exefs").c_str());
        testing::internal::GetCapturedStderr();
    }
    static void TearDownTestSuite()
    {
        loader_reset();
        plat_reset_guest(LOADER_MAIN_BASE, LOADER_SDK_END);
    }
};

using GuestSymDeath = GuestSym;

TEST_F(GuestSym, CachedByTheNamePointer)
{
    static const char k_main[] = "nnMain";
    static const char k_start[] = "_ZN2nn4init5StartEmmPFvvES2_";
    const uint64_t main_addr = loader_find_symbol("nnMain");
    ASSERT_NE(main_addr, 0u);
    EXPECT_EQ(guest_sym(k_main), main_addr);
    EXPECT_EQ(guest_sym(k_start), loader_find_symbol(k_start));
    EXPECT_EQ(guest_sym(k_main), main_addr);
}

TEST_F(GuestSymDeath, MissingAndUncached)
{
    // Once cached, a name pointer is answered without the modules; another
    // pointer to the same text is looked up, and a name nobody defines stops.
    static const char k_frame[] = "demo_frame";
    const uint64_t frame = guest_sym(k_frame);
    ASSERT_NE(frame, 0u);
    const std::string copy = k_frame;
    EXPECT_DEATH(guest_sym("no_such_guest_symbol"), "FATAL: guest symbol no_such_guest_symbol not found\n");
    EXPECT_DEATH(
        {
            loader_reset();
            if (guest_sym(k_frame) == frame) guest_sym(copy.c_str());
        },
        "FATAL: guest symbol demo_frame not found\n");
    // With every slot taken a new name is still answered, only not kept.
    EXPECT_DEATH(
        {
            std::vector<std::string> names(GUEST_SYM_CACHE_SIZE + 1, "nnMain");
            for (auto &n : names) guest_sym(n.c_str());
            loader_reset();
            guest_sym(k_frame); // cached before the slots filled up
            guest_sym(names.back().c_str());
        },
        "FATAL: guest symbol nnMain not found\n");
}

// ---- the memory dump of the fatal trace ----

std::string dump_of(guest_cpu *cpu, const char *reg)
{
    setenv("TAVO_CRASH_DUMP_REG", reg, 1);
    testing::internal::CaptureStderr();
    rt_fatal_print_guest(cpu);
    unsetenv("TAVO_CRASH_DUMP_REG");
    const std::string out = testing::internal::GetCapturedStderr();
    const size_t at = out.find("dump at");
    return at == std::string::npos ? "" : out.substr(at);
}

TEST(FatalDump, ThirtyTwoWordsAtTheRegister)
{
    const uint64_t mem = hle_alloc(256);
    auto *w = (uint32_t *)(uintptr_t)mem;
    for (uint32_t i = 0; i < 64; i++) w[i] = 0x11110000u + i;
    guest_cpu cpu{};
    cpu.x[5] = mem;
    cpu.x[30] = mem + 8;
    char head[64];
    std::snprintf(head, sizeof head, "dump at x5=%llx:", (unsigned long long)mem);
    std::string want = head;
    for (int i = 0; i < 32; i++) {
        char word[16];
        std::snprintf(word, sizeof word, "%s%08x", i % 8 == 0 ? "\n  " : " ", 0x11110000u + (unsigned)i);
        want += word;
    }
    want += "\n";
    EXPECT_EQ(dump_of(&cpu, "5"), want);
    // The register's text is printed as given.
    std::snprintf(head, sizeof head, "dump at x30=%llx:\n  11110002 11110003", (unsigned long long)(mem + 8));
    EXPECT_EQ(dump_of(&cpu, "30").rfind(head, 0), 0u);

    // Outside the guest window, or too close to its end: no dump.
    cpu.x[5] = 0x1000;
    EXPECT_EQ(dump_of(&cpu, "5"), "");
    cpu.x[5] = PLAT_GUEST_HIGH - 127;
    EXPECT_EQ(dump_of(&cpu, "5"), "");
    // Memory that cannot be read shows as question marks, without a fault.
    cpu.x[5] = PLAT_GUEST_HIGH - 128;
    const std::string unread = dump_of(&cpu, "5");
    EXPECT_EQ(unread.rfind("dump at x5=731fffff80:\n  ???????? ????????", 0), 0u) << unread;
    EXPECT_EQ(unread.size(), std::string("dump at x5=731fffff80:").size() + 4 * 3 + 32 * 8 + 28 + 1);
}

} // namespace
