/*
 * Tests the wrappers that heaps_wrap puts around the SDK's heap functions, with a fake register
 * file and a fake SDK callback standing in for the real allocators. Each test loads argument
 * registers and a link register, runs heaps_wrap, and then checks four things: what fake_sdk saw
 * in x0 to x2, what it left in x0, what went to stderr, and how many enlarged blocks
 * heaps_unit_blocks counts. SetUp and TearDown unset both environment variables and clear the heap
 * table and the cached configuration. Because of that, each test reads the scale and log settings
 * afresh.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/dispatch/heaps.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/plat/plat.h"
#include "runtime/core/kernel/svc.h"

// These are the bounds of the linker-gathered sections of HLE rows and reset rows. The tests walk
// them to check that the heap wrappers and heaps_reset were registered.
extern "C" hle_row __start_hle_rows[];
extern "C" hle_row __stop_hle_rows[];
extern "C" rst_row __start_rst_rows[];
extern "C" rst_row __stop_rst_rows[];

namespace {

// A guest context: x0 to x30 at its start.
struct fake_cpu {
    // The array is 16-byte aligned so it can be passed where a guest_cpu is expected. The tests
    // themselves read and write only x0 to x2 and x30.
    alignas(16) uint64_t x[128];
};

bool in_area(uint64_t addr, uint64_t size)
{
    // The size is compared with the room left after addr, not addr + size with the end, so a huge
    // size cannot wrap around. For example, addr = END - 0x1000 passes with size 0x1000 and fails
    // with 0x1001.
    return addr >= HEAPS_UNIT_AREA_BASE && addr < HEAPS_UNIT_AREA_END && size <= HEAPS_UNIT_AREA_END - addr;
}

// Stands for the SDK's own allocators: records what it was given and answers
// as the test sets it up.
struct fake_sdk_state {
    // Calls per HEAPS_* function index, so a test can check that the SDK was reached and how
    // often.
    int calls[HEAPS_FN_COUNT];
    // The argument registers at the last SDK call, that is, what the wrapper passed on after any
    // rewriting.
    uint64_t seen_x0, seen_x1, seen_x2;
    bool fail;           // allocations return 0, heap creation returns 0
    bool block_ok;       // the memory passed in was zeroed and writable
};
// SetUp zeroes this before each test.
fake_sdk_state g_sdk;

// Passed to heaps_wrap as the real implementation. The argument which is the HEAPS_* index of the
// wrapped function.
void fake_sdk(guest_cpu *cpu, int which)
{
    // The context begins with x0 to x30, so it is read as an array of words.
    uint64_t *x = reinterpret_cast<uint64_t *>(cpu);
    g_sdk.calls[which]++;
    g_sdk.seen_x0 = x[0];
    g_sdk.seen_x1 = x[1];
    g_sdk.seen_x2 = x[2];
    x[30] = 0xdead;   // the SDK code clobbers the link register
    switch (which) {
    case HEAPS_CREATE_UNIT_HEAP: {
        // Touch the memory given, as a unit heap builds its free list: the
        // start of it and its last page (the game's own 4 KiB otherwise).
        auto *mem = reinterpret_cast<uint8_t *>(x[0]);
        // An enlarged block lies in the unit-heap area. A block the wrapper left alone is the
        // test's 4 KiB guest_memory.
        const bool enlarged = in_area(x[0], x[1]);
        // At most 0x40000 bytes of an enlarged block are touched, one per page, or a single page
        // of the game's memory. For example, a 0x4000 block in the area gives four touches.
        const uint64_t span = std::min<uint64_t>(x[1], enlarged ? 0x40000 : 0x1000);
        g_sdk.block_ok = true;
        auto touch = [&](uint64_t i) {
            // A nonzero byte means the block came back holding old data. The 0x5a marker written
            // here makes a reused but unzeroed block show through.
            if (mem[i] != 0) g_sdk.block_ok = false;
            mem[i] = 0x5a;
        };
        for (uint64_t i = 0; i < span; i += 4096) touch(i);
        // Touching the last byte checks that the block is mapped and zeroed up to its end.
        if (enlarged) touch(x[1] - 1);
        // On success the block address itself serves as the heap handle. A failure returns a null
        // handle.
        x[0] = g_sdk.fail ? 0 : x[0];
        break;
    }
    case HEAPS_DESTROY_UNIT_HEAP: break;
    // Allocations and the other creation calls answer a fixed nonzero value, or 0 when fail is
    // set.
    default: x[0] = g_sdk.fail ? 0 : 0x123450; break;
    }
}

// Bytes the platform layer reports as committed, used to see a destroyed block given back.
uint64_t committed()
{
    uint64_t c = 0;
    plat_mem_info(nullptr, nullptr, &c);
    return c;
}

class Heaps : public testing::Test {
protected:
    void SetUp() override
    {
        // Unsetting these before the reset makes the next wrapped call see the defaults.
        unsetenv("TOLVENAR_UNIT_HEAP_SCALE");
        unsetenv("TOLVENAR_LOG_HEAPS");
        heaps_reset();
        heaps_reset_config();
        g_sdk = {};
    }
    void TearDown() override
    {
        heaps_reset();
        heaps_reset_config();
        unsetenv("TOLVENAR_UNIT_HEAP_SCALE");
        unsetenv("TOLVENAR_LOG_HEAPS");
    }
    // Zeroes the context, puts args in x0 upward and lr in x30, then runs the wrapper. The result
    // is left in cpu.x[0].
    guest_cpu *call(int which, std::vector<uint64_t> args, uint64_t lr)
    {
        std::memset(&cpu, 0, sizeof cpu);
        for (size_t i = 0; i < args.size(); i++) cpu.x[i] = args[i];
        cpu.x[30] = lr;
        heaps_wrap(reinterpret_cast<guest_cpu *>(&cpu), which, fake_sdk);
        return reinterpret_cast<guest_cpu *>(&cpu);
    }
    fake_cpu cpu;
    // Stands for the game memory a unit heap is built in. Its 0x1000 bytes match the size most
    // calls pass.
    std::vector<uint8_t> guest_memory = std::vector<uint8_t>(0x1000);
};

TEST_F(Heaps, UnitHeapsGetFourTimesTheMemory)
{
    uint64_t guest = reinterpret_cast<uint64_t>(guest_memory.data());
    setenv("TOLVENAR_LOG_HEAPS", "", 1);
    testing::internal::CaptureStderr();
    // x5 is zero, so no heap head is given.
    call(HEAPS_CREATE_UNIT_HEAP, {guest, 0x1000, 0x40, 0, 0, 0}, 0x71000);
    std::string err = testing::internal::GetCapturedStderr();
    // With the variable unset the scale is 4, so the SDK is handed 4 × 0x1000 = 0x4000 bytes.
    EXPECT_EQ(heaps_unit_scale(), 4);
    EXPECT_EQ(g_sdk.seen_x1, 0x4000u);
    // The game's buffer is replaced by a block from the unit-heap area, aligned to the platform's
    // commit block.
    EXPECT_NE(g_sdk.seen_x0, guest);
    EXPECT_EQ(g_sdk.seen_x0 % PLAT_COMMIT_BLOCK, 0u);
    EXPECT_TRUE(in_area(g_sdk.seen_x0, g_sdk.seen_x1));
    EXPECT_TRUE(g_sdk.block_ok);
    EXPECT_EQ(heaps_unit_blocks(), 1);
    // The log line ends with the returned handle, which fake_sdk makes the block address.
    uint64_t heap = cpu.x[0];
    char want[200];
    std::snprintf(want, sizeof want,
                  "[heaps] unit heap 0x1000 bytes, unit 0x40 (64 units, x4) from lr 71000 -> %llx\n",
                  (unsigned long long)heap);
    EXPECT_EQ(err, want);

    // Destroying passes the handle through unchanged and drops the block from the table.
    call(HEAPS_DESTROY_UNIT_HEAP, {heap}, 0x71004);
    EXPECT_EQ(g_sdk.calls[HEAPS_DESTROY_UNIT_HEAP], 1);
    EXPECT_EQ(g_sdk.seen_x0, heap);
    EXPECT_EQ(heaps_unit_blocks(), 0);
}

TEST_F(Heaps, EnlargedBlocksAreGuestMemoryThatTheKernelTakes)
{
    // A word inside an enlarged heap is a guest word: the supervisor calls'
    // address checks must take it (they answered 0xCC01 for host memory).
    uint64_t guest = reinterpret_cast<uint64_t>(guest_memory.data());
    call(HEAPS_CREATE_UNIT_HEAP, {guest, 0x1000, 0x40}, 1);
    const uint64_t a = g_sdk.seen_x0, heap_a = cpu.x[0];
    // 0x30000 × 4 = 0xC0000 bytes, a block much larger than the first.
    call(HEAPS_CREATE_UNIT_HEAP, {guest, 0x30000, 0x40}, 1);
    const uint64_t b = g_sdk.seen_x0, size_b = g_sdk.seen_x1, heap_b = cpu.x[0];
    ASSERT_TRUE(in_area(a, 0x4000));
    ASSERT_TRUE(in_area(b, size_b));
    EXPECT_TRUE(b >= a + 0x4000 || a >= b + size_b) << "the two blocks overlap";
    // Checks one word near the start of the first block and the last word of the second.
    for (uint64_t word : {a + 0x100, b + size_b - 4}) {
        EXPECT_TRUE(plat_guest_contains(word, 4));
        guest_cpu c{};
        *reinterpret_cast<volatile uint32_t *>(word) = 0x1234;
        c.x[0] = word;
        rt_svc(&c, 0x1B, 0x7000001000ull);  // ArbitrateUnlock without waiters frees the word
        EXPECT_EQ(c.x[0], KERNEL_OK) << std::hex << word;
        EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(word), 0u);
    }

    // A destroyed heap gives its memory back; the next heap of that size
    // takes the range again, zeroed, and is committed only where touched.
    const uint64_t before = committed();
    call(HEAPS_DESTROY_UNIT_HEAP, {heap_a}, 2);
    EXPECT_EQ(before - committed(), 0x10000u) << "the destroyed block is decommitted";
    call(HEAPS_CREATE_UNIT_HEAP, {guest, 0x1000, 0x40}, 1);
    // The freed range is handed out again to the next heap of the same size.
    EXPECT_EQ(g_sdk.seen_x0, a);
    EXPECT_TRUE(g_sdk.block_ok) << "memory of the old heap shows through";
    call(HEAPS_DESTROY_UNIT_HEAP, {cpu.x[0]}, 2);
    call(HEAPS_DESTROY_UNIT_HEAP, {heap_b}, 2);
    EXPECT_EQ(heaps_unit_blocks(), 0);
}

TEST_F(Heaps, AFullAreaKeepsTheGamesMemory)
{
    uint64_t guest = reinterpret_cast<uint64_t>(guest_memory.data());
    // The size of the whole unit-heap area.
    const uint64_t area = HEAPS_UNIT_AREA_END - HEAPS_UNIT_AREA_BASE;
    // Scale 4: a heap of a quarter of the area and one byte does not fit.
    testing::internal::CaptureStderr();
    // (area / 4 + 1) × 4 is larger than the area, so no block is taken and the SDK gets the game's
    // memory and size unchanged.
    call(HEAPS_CREATE_UNIT_HEAP, {guest, area / 4 + 1, 0x40}, 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_sdk.seen_x0, guest);
    EXPECT_EQ(g_sdk.seen_x1, area / 4 + 1);
    EXPECT_EQ(heaps_unit_blocks(), 0);
    char want[128];
    std::snprintf(want, sizeof want, "[heaps] the unit-heap area has no room for %#llx bytes: the heap keeps the game's memory\n",
                  (unsigned long long)(4 * (area / 4 + 1)));
    EXPECT_NE(err.find(want), std::string::npos) << err;
    // Exactly the area fits.
    call(HEAPS_CREATE_UNIT_HEAP, {guest, area / 4, 0x40}, 1);
    // The table is empty, so a heap filling exactly the whole area starts at its base.
    EXPECT_EQ(g_sdk.seen_x0, HEAPS_UNIT_AREA_BASE);
    EXPECT_EQ(heaps_unit_blocks(), 1);
}

TEST_F(Heaps, ScaleSettings)
{
    uint64_t guest = reinterpret_cast<uint64_t>(guest_memory.data());
    struct Case {
        const char *value;
        int scale;
    } cases[] = {{"1", 1}, {"8", 8}, {"0", 1}, {"-3", 1}, {"abc", 1}, {"2", 2}};
    for (const Case &c : cases) {
        // The cached configuration is cleared so that each case reads the variable again.
        heaps_reset_config();
        setenv("TOLVENAR_UNIT_HEAP_SCALE", c.value, 1);
        call(HEAPS_CREATE_UNIT_HEAP, {guest, 0x1000, 0x40}, 1);
        EXPECT_EQ(heaps_unit_scale(), c.scale) << c.value;
        EXPECT_EQ(g_sdk.seen_x1, 0x1000u * c.scale) << c.value;
        // Only scale 1 passes the game's own memory through.
        EXPECT_EQ(g_sdk.seen_x0 == guest, c.scale == 1) << c.value;
        call(HEAPS_DESTROY_UNIT_HEAP, {cpu.x[0]}, 2);
        EXPECT_EQ(heaps_unit_blocks(), 0);
    }
    // Read once: a later change of the variable does not count.
    setenv("TOLVENAR_UNIT_HEAP_SCALE", "16", 1);
    // The last case set 2, and that cached value stays.
    EXPECT_EQ(heaps_unit_scale(), 2);
}

TEST_F(Heaps, UnitSizeZeroAndFailedCreationKeepNothing)
{
    uint64_t guest = reinterpret_cast<uint64_t>(guest_memory.data());
    // A unit size of 0 is passed through unscaled, and no block is taken.
    call(HEAPS_CREATE_UNIT_HEAP, {guest, 0x1000, 0}, 1);
    EXPECT_EQ(g_sdk.seen_x0, guest);
    EXPECT_EQ(g_sdk.seen_x1, 0x1000u);
    EXPECT_EQ(heaps_unit_blocks(), 0);

    g_sdk.fail = true;
    // The scaled size still reaches the SDK, but the block is given back because the SDK returned
    // 0.
    call(HEAPS_CREATE_UNIT_HEAP, {guest, 0x1000, 0x40}, 1);
    EXPECT_EQ(g_sdk.seen_x1, 0x4000u);
    EXPECT_EQ(heaps_unit_blocks(), 0);
    // With a heap head given, the head names the heap.
    call(HEAPS_CREATE_UNIT_HEAP, {guest, 0x1000, 0x40, 0, 0, 0x7777}, 1);
    EXPECT_EQ(heaps_unit_blocks(), 1);
    g_sdk.fail = false;
    // Destroying by that head address releases the block.
    call(HEAPS_DESTROY_UNIT_HEAP, {0x7777}, 1);
    EXPECT_EQ(heaps_unit_blocks(), 0);
}

TEST_F(Heaps, TableOf256AndReset)
{
    uint64_t guest = reinterpret_cast<uint64_t>(guest_memory.data());
    // Creates three heaps beyond the table's capacity. The extras are not recorded.
    for (int i = 0; i < HEAPS_MAX_UNIT_HEAPS + 3; i++) call(HEAPS_CREATE_UNIT_HEAP, {guest, 0x1000, 0x40}, 1);
    EXPECT_EQ(heaps_unit_blocks(), HEAPS_MAX_UNIT_HEAPS);
    // heaps_reset empties the table; it is also the function registered as a reset row.
    heaps_reset();
    EXPECT_EQ(heaps_unit_blocks(), 0);
}

TEST_F(Heaps, FailedAllocationsReportedOncePerSite)
{
    g_sdk.fail = true;
    testing::internal::CaptureStderr();
    call(HEAPS_ALLOCATE_FROM_UNIT_HEAP, {0x5000}, 0x100);
    // The same lr as before, so the second failure prints nothing.
    call(HEAPS_ALLOCATE_FROM_UNIT_HEAP, {0x5000}, 0x100);
    call(HEAPS_ALLOCATE_FROM_FRAME_HEAP, {0x5000, 0x80, 16}, 0x200);
    call(HEAPS_STANDARD_ALLOCATE, {0x6000, 0x90}, 0x300);
    call(HEAPS_STANDARD_ALLOCATE, {0x6000, 0x90}, 0x300);
    // A zero-size request that returns null is not reported.
    call(HEAPS_STANDARD_ALLOCATE, {0x6000, 0}, 0x310);   // size 0: no report
    call(HEAPS_STANDARD_ALLOCATE_ALIGNED, {0x6000, 0xa0, 64}, 0x400);
    // A site already reported stays quiet for another kind too.
    call(HEAPS_STANDARD_ALLOCATE, {0x6000, 0x90}, 0x100);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[heaps] unit heap allocation FAILED (size 0) from lr 100\n"
              "[heaps] frame heap allocation FAILED (size 0x80) from lr 200\n"
              "[heaps] standard allocation FAILED (size 0x90) from lr 300\n"
              "[heaps] standard allocation (aligned) FAILED (size 0xa0) from lr 400\n");
    EXPECT_EQ(cpu.x[0], 0u);
    EXPECT_EQ(cpu.x[30], 0xdeadu);   // the wrapper itself leaves the registers to the SDK call

    // Successful allocations are silent.
    g_sdk.fail = false;
    testing::internal::CaptureStderr();
    call(HEAPS_STANDARD_ALLOCATE, {0x6000, 0x90}, 0x999);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(cpu.x[0], 0x123450u);
}

TEST_F(Heaps, AfterSixtyFourSitesEveryNewSiteIsPrinted)
{
    g_sdk.fail = true;
    testing::internal::CaptureStderr();
    // Fills the table of reported sites with lrs 1 to 64.
    for (uint64_t site = 1; site <= HEAPS_MAX_REPORTED_SITES; site++) call(HEAPS_STANDARD_ALLOCATE, {1, 8}, site);
    // A full table cannot remember this site, so each of the three failures from 0x9999 prints.
    // That gives 64 + 3 lines.
    for (int i = 0; i < 3; i++) call(HEAPS_STANDARD_ALLOCATE, {1, 8}, 0x9999);
    // lr 5 is in the table, so this failure is silent.
    call(HEAPS_STANDARD_ALLOCATE, {1, 8}, 5);
    std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (char c : err) lines += c == '\n';
    EXPECT_EQ(lines, (size_t)HEAPS_MAX_REPORTED_SITES + 3);
}

TEST_F(Heaps, CreationLogs)
{
    setenv("TOLVENAR_LOG_HEAPS", "0", 1);   // presence is what counts
    testing::internal::CaptureStderr();
    call(HEAPS_CREATE_FRAME_HEAP, {0x1000, 0x20000, 0}, 0xa0);
    call(HEAPS_STANDARD_INITIALIZE, {0x6000, 0x1000, 0x30000}, 0xb0);
    call(HEAPS_STANDARD_INITIALIZE_FLAG, {0x6000, 0x1000, 0x40000, 1}, 0xc0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[heaps] frame heap 0x20000 bytes from lr a0\n"
              "[heaps] standard allocator 0x30000 bytes from lr b0\n"
              "[heaps] standard allocator 0x40000 bytes (b) from lr c0\n");
    // With the cache cleared and the variable unset, logging is off, yet the call still reaches
    // the SDK.
    heaps_reset_config();
    unsetenv("TOLVENAR_LOG_HEAPS");
    testing::internal::CaptureStderr();
    call(HEAPS_CREATE_FRAME_HEAP, {0x1000, 0x20000, 0}, 0xa0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_sdk.calls[HEAPS_CREATE_FRAME_HEAP], 2);
}

// Linear scan of the gathered rows by exact name; rows without a name are skipped.
const hle_row *find_row(const char *name)
{
    for (hle_row *r = __start_hle_rows; r < __stop_hle_rows; r++)
        if (r->name && std::strcmp(r->name, name) == 0) return r;
    return nullptr;
}

TEST_F(Heaps, RowsForEveryWrappedFunction)
{
    for (int i = 0; i < HEAPS_FN_COUNT; i++) EXPECT_NE(find_row(g_heaps_symbols[i]), nullptr) << g_heaps_symbols[i];
    bool reset_row = false;
    // Reset rows are function pointers, so heaps_reset must appear among them.
    for (rst_row *r = __start_rst_rows; r < __stop_rst_rows; r++) reset_row |= *r == heaps_reset;
    EXPECT_TRUE(reset_row);
}

TEST_F(Heaps, MissingSdkImplementationIsFatal)
{
    // The test binary binds no SDK code for this symbol, so calling the row directly must abort
    // with this message.
    const hle_row *row = find_row(g_heaps_symbols[HEAPS_STANDARD_ALLOCATE]);
    ASSERT_NE(row, nullptr);
    fake_cpu c{};
    EXPECT_DEATH(row->fn(reinterpret_cast<guest_cpu *>(&c)),
                 "FATAL: heaps: no SDK implementation of _ZN2nn3mem17StandardAllocator8AllocateEm");
}

}  // namespace
