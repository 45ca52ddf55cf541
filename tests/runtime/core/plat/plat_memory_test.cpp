// The guest window: first-touch commits, explicit commit/protect/decommit,
// crash-hook routing of faults that are not ours, host I/O into guest memory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/core/plat/plat.h"
#include "tests/support/test_util.h"

namespace {

constexpr uint64_t kBlock = PLAT_COMMIT_BLOCK;

uint64_t committed()
{
    uint64_t c = 0;
    plat_mem_info(nullptr, nullptr, &c);
    return c;
}

bool readable(uint64_t addr)
{
    // Probes without faulting (and so without committing).
    uint64_t v;
    int fds[2];
    if (pipe(fds) != 0) return false;
    bool ok = write(fds[1], (const void *)addr, 1) == 1;
    (void)v;
    close(fds[0]);
    close(fds[1]);
    return ok;
}

// Each test takes fresh blocks so that the tests stay independent.
uint64_t fresh_area(uint64_t blocks)
{
    static std::atomic<uint64_t> next{0x7240000000ull + 0x10000000ull};
    return next.fetch_add((blocks + 1) * kBlock);
}

}  // namespace

TEST(PlatGuestMemory, WindowBoundsAndContains)
{
    EXPECT_EQ(plat_guest_low(), PLAT_GUEST_LOW);
    EXPECT_EQ(plat_guest_high(), PLAT_GUEST_HIGH);
    struct Case {
        uint64_t addr, size;
        bool inside;
    } cases[] = {
        {PLAT_GUEST_LOW, 1, true},
        {PLAT_GUEST_LOW - 1, 1, false},
        {PLAT_GUEST_HIGH - 1, 1, true},
        {PLAT_GUEST_HIGH, 1, false},
        {PLAT_GUEST_HIGH - 16, 16, true},
        {PLAT_GUEST_HIGH - 16, 17, false},
        {PLAT_GUEST_LOW, PLAT_GUEST_HIGH - PLAT_GUEST_LOW, true},
        {PLAT_GUEST_LOW + 8, UINT64_MAX, false},  // size wraps the address space
    };
    for (const Case &c : cases)
        EXPECT_EQ(plat_guest_contains(c.addr, c.size), c.inside) << std::hex << c.addr << "+" << c.size;
}

TEST(PlatGuestMemory, FirstTouchCommitsExactlyItsBlock)
{
    // Touch at the start, the middle and the last byte of a block.
    for (uint64_t offset : {uint64_t(0), uint64_t(12345), kBlock - 1}) {
        uint64_t area = fresh_area(3);
        uint64_t block = area + kBlock;
        uint64_t before = committed();
        ASSERT_FALSE(readable(block + offset));
        EXPECT_EQ(*(volatile uint8_t *)(block + offset), 0u) << "fresh memory reads as zero";
        EXPECT_EQ(committed() - before, kBlock);
        EXPECT_TRUE(readable(block));
        EXPECT_TRUE(readable(block + kBlock - 1));
        EXPECT_FALSE(readable(block - 1)) << "the block below stays reserved";
        EXPECT_FALSE(readable(block + kBlock)) << "the block above stays reserved";
        *(volatile uint64_t *)(block + (offset & ~7ull)) = 0x1122334455667788ull;
        EXPECT_EQ(*(volatile uint64_t *)(block + (offset & ~7ull)), 0x1122334455667788ull);
        EXPECT_EQ(committed() - before, kBlock) << "a second touch commits nothing";
    }
}

TEST(PlatGuestMemory, ConcurrentFirstTouchesAllSucceed)
{
    constexpr int kThreads = 8, kBlocks = 4, kRounds = 20;
    for (int round = 0; round < kRounds; round++) {
        uint64_t area = fresh_area(kBlocks);
        uint64_t before = committed();
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {}
                // Every thread writes into every block, interleaved with the others.
                for (int b = 0; b < kBlocks; b++) {
                    uint64_t at = area + (uint64_t)((b + t) % kBlocks) * kBlock + (uint64_t)t * 4096 + 8;
                    *(volatile uint64_t *)at = ((uint64_t)t << 32) | (uint64_t)b;
                }
            });
        }
        for (auto &th : threads) th.join();
        for (int t = 0; t < kThreads; t++)
            for (int b = 0; b < kBlocks; b++) {
                uint64_t at = area + (uint64_t)((b + t) % kBlocks) * kBlock + (uint64_t)t * 4096 + 8;
                ASSERT_EQ(*(volatile uint64_t *)at, ((uint64_t)t << 32) | (uint64_t)b);
            }
        EXPECT_EQ(committed() - before, kBlocks * kBlock);
    }
}

TEST(PlatGuestMemory, CommitProtectAndDecommit)
{
    uint64_t area = fresh_area(2);
    uint64_t before = committed();
    plat_commit(area + 100, 5000);  // pages 0 and 1 of the block
    EXPECT_EQ(committed() - before, 2 * PLAT_PAGE_SIZE);
    EXPECT_TRUE(readable(area));
    EXPECT_TRUE(readable(area + 8191));
    EXPECT_FALSE(readable(area + 8192));
    plat_commit(area, 0);
    EXPECT_EQ(committed() - before, 2 * PLAT_PAGE_SIZE) << "size 0 commits nothing";

    std::memset((void *)area, 0xAB, 8192);
    ASSERT_TRUE(plat_reset_guest(area, area + 8192));
    EXPECT_EQ(committed(), before);
    EXPECT_FALSE(readable(area));
    EXPECT_EQ(*(volatile uint8_t *)(area + 17), 0u) << "decommitted pages read back as zero";

    // Protecting an uncommitted range commits it, then makes it inaccessible.
    uint64_t p = area + kBlock;
    EXPECT_EQ(plat_protect(p, 4096, 0), 0);
    EXPECT_FALSE(readable(p));
    EXPECT_FALSE(plat_guest_io_prepare(p, 16, 0)) << "a no-access page is not made accessible for I/O";
    EXPECT_EQ(plat_protect(p, 4096, 1), 0);
    EXPECT_TRUE(readable(p));
    EXPECT_TRUE(plat_guest_io_prepare(p, 16, 0));
    EXPECT_FALSE(plat_guest_io_prepare(p, 16, 1)) << "read-only pages refuse host writes";
    EXPECT_EQ(plat_protect(p, 4096, 2), 0);
    *(volatile uint32_t *)p = 7;
    EXPECT_EQ(*(volatile uint32_t *)p, 7u);

    EXPECT_FALSE(plat_reset_guest(PLAT_GUEST_LOW - 4096, PLAT_GUEST_LOW + 4096)) << "outside the window";
}

TEST(PlatGuestMemory, HostReadIntoUntouchedGuestPage)
{
    tavo_test::TempDir dir;
    std::string data(200000, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7 + 3);
    ASSERT_TRUE(tavo_test::write_file(dir.file("blob"), data));
    int fd = open(dir.file("blob").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);

    // The trap this helper exists for: the kernel does not fault a
    // reserved page in for a system call, it fails the call.
    uint64_t plain = fresh_area(1);
    errno = 0;
    EXPECT_EQ(pread(fd, (void *)plain, 100, 0), -1);
    EXPECT_EQ(errno, EFAULT);

    uint64_t area = fresh_area(4) + 1000;  // unaligned, spans four blocks
    ASSERT_EQ(plat_guest_pread(fd, area, data.size(), 0), (ssize_t)data.size());
    EXPECT_EQ(std::memcmp((const void *)area, data.data(), data.size()), 0);
    uint64_t mid = fresh_area(1);
    ASSERT_EQ(plat_guest_pread(fd, mid, 1000, 199500), 500) << "short at the end of the file";
    EXPECT_EQ(std::memcmp((const void *)mid, data.data() + 199500, 500), 0);
    close(fd);
}

TEST(PlatGuestMemory, DumpAndFind)
{
    uint64_t a = fresh_area(3);
    const char pat[] = "tavo-needle-42";
    plat_commit(a, 3 * kBlock);
    std::memcpy((void *)(a + 10), pat, sizeof pat);
    std::memcpy((void *)(a + kBlock + 77), pat, sizeof pat);
    std::memcpy((void *)(a + 2 * kBlock + 5), pat, sizeof pat);
    uint64_t out[8] = {};
    EXPECT_EQ(plat_guest_find(pat, sizeof pat, out, 0), 0);
    int n = plat_guest_find(pat, sizeof pat, out, 8);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(out[0], a + 10);
    EXPECT_EQ(out[1], a + kBlock + 77);
    EXPECT_EQ(out[2], a + 2 * kBlock + 5);
    EXPECT_EQ(plat_guest_find(pat, sizeof pat, out, 2), 2);

    // A no-access page in the middle splits the dump and is left out.
    ASSERT_EQ(plat_protect(a + kBlock, 4096, 0), 0);
    tavo_test::TempDir dir;
    uint64_t bytes = plat_guest_dump(dir.file("dump").c_str());
    std::string d = tavo_test::read_file(dir.file("dump"));
    uint64_t total = 0;
    bool saw_first = false, saw_after_hole = false, saw_hole = false;
    uint64_t prev_end = 0;
    for (size_t off = 0; off < d.size();) {
        ASSERT_LE(off + 16, d.size());
        uint64_t base, len;
        std::memcpy(&base, d.data() + off, 8);
        std::memcpy(&len, d.data() + off + 8, 8);
        ASSERT_LE(off + 16 + len, d.size());
        EXPECT_GE(base, prev_end) << "records are in ascending order";
        prev_end = base + len;
        if (base <= a && a + 10 + sizeof pat <= base + len) {
            saw_first = std::memcmp(d.data() + off + 16 + (a + 10 - base), pat, sizeof pat) == 0;
        }
        if (base == a + kBlock + 4096) saw_after_hole = true;
        if (base <= a + kBlock && a + kBlock < base + len) saw_hole = true;
        total += len;
        off += 16 + len;
    }
    EXPECT_EQ(total, bytes);
    EXPECT_TRUE(saw_first);
    EXPECT_TRUE(saw_after_hole);
    EXPECT_FALSE(saw_hole);
    EXPECT_EQ(plat_guest_dump("/nonexistent-dir/x"), 0u);
}

// The committed-range query lists what the page-state table says, and the
// safe read copies up to the first page it cannot read; neither commits.
TEST(PlatGuestMemory, CommittedRangesAndSafeReads)
{
    const uint64_t a = fresh_area(2);
    plat_commit(a, 8 * 4096);
    ASSERT_EQ(plat_protect(a + 2 * 4096, 4096, 1), 0);  // read-only
    ASSERT_EQ(plat_protect(a + 4 * 4096, 4096, 0), 0);  // no access
    // a + 5 pages .. a + 8 pages stay read-write; the rest of the area is reserved.
    for (uint64_t p = 0; p < 8; p++)
        if (p != 2 && p != 4) std::memset((void *)(a + p * 4096), (int)(p + 1), 4096);
    struct Case {
        bool writable_only;
        std::vector<std::pair<uint64_t, uint64_t>> want;  // page offsets: first, count
    } cases[] = {
        {true, {{0, 2}, {3, 1}, {5, 3}}},
        {false, {{0, 4}, {5, 3}}},
    };
    const uint64_t before = committed();
    for (const Case &c : cases) {
        std::vector<std::pair<uint64_t, uint64_t>> got;
        plat_guest_committed_ranges(a, a + 2 * kBlock, c.writable_only, [](uint64_t base, uint64_t size, void *ctx) {
            static_cast<std::vector<std::pair<uint64_t, uint64_t>> *>(ctx)->push_back({base, size});
            return true;
        }, &got);
        ASSERT_EQ(got.size(), c.want.size()) << c.writable_only;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].first, a + c.want[i].first * 4096) << i;
            EXPECT_EQ(got[i].second, c.want[i].second * 4096) << i;
        }
    }
    // A range that starts and ends inside a page is clipped to itself.
    std::pair<uint64_t, uint64_t> clipped{0, 0};
    plat_guest_committed_ranges(a + 100, a + 300, true, [](uint64_t base, uint64_t n, void *ctx) {
        *static_cast<std::pair<uint64_t, uint64_t> *>(ctx) = {base, n};
        return false;
    }, &clipped);
    EXPECT_EQ(clipped.first, a + 100);
    EXPECT_EQ(clipped.second, 200u);

    std::vector<uint8_t> buf(8 * 4096, 0xEE);
    EXPECT_EQ(plat_guest_read_safe(a + 100, buf.data(), 4 * 4096), 4 * 4096 - 100) << "stops at the no-access page";
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[3 * 4096], 4) << "the read-only page reads";
    EXPECT_EQ(plat_guest_read_safe(a + 4 * 4096, buf.data(), 16), 0u);
    EXPECT_EQ(plat_guest_read_safe(a + 8 * 4096, buf.data(), 4096), 0u) << "a reserved page is not committed by a read";
    EXPECT_EQ(committed(), before);
    EXPECT_FALSE(readable(a + 8 * 4096));
}

// The in-place read hands out the same runs cut at 64 KiB blocks, each with
// its block held: a protection change of the block waits until fn returns.
TEST(PlatGuestMemory, InPlaceReadsOfCommittedRunsHoldTheirBlock)
{
    const uint64_t a = fresh_area(2);
    const uint64_t lo = a + kBlock - 2 * 4096;  // two pages before the block boundary
    plat_commit(lo, 6 * 4096);
    ASSERT_EQ(plat_protect(lo + 4 * 4096, 4096, 1), 0);  // read-only
    for (uint64_t p = 0; p < 6; p++)
        if (p != 4) std::memset((void *)(lo + p * 4096), (int)(p + 1), 4096);
    struct Scan {
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        uint64_t sum = 0;
        bool protect_done_inside = false;
        std::atomic<bool> protect_done{false};
        std::thread other;
    } scan;
    const uint64_t before = committed();
    plat_guest_read_committed(a, a + 2 * kBlock, true, [](uint64_t base, uint64_t size, void *ctx) {
        auto &sc = *static_cast<Scan *>(ctx);
        sc.runs.push_back({base, size});
        for (uint64_t i = 0; i < size; i += 4096) sc.sum += *(const volatile uint8_t *)(base + i);
        if (sc.runs.size() == 1) {
            sc.other = std::thread([&sc, base] {
                plat_protect(base, 4096, 0);
                sc.protect_done = true;
            });
            for (int i = 0; i < 300 && !sc.protect_done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sc.protect_done_inside = sc.protect_done;
        }
        return true;
    }, &scan);
    scan.other.join();
    // Cut at the block boundary; the read-only page is left out.
    const std::vector<std::pair<uint64_t, uint64_t>> want = {
        {lo, 2 * 4096}, {a + kBlock, 2 * 4096}, {a + kBlock + 3 * 4096, 4096}};
    EXPECT_EQ(scan.runs, want);
    EXPECT_EQ(scan.sum, 1u + 2 + 3 + 4 + 6) << "every page read in place";
    EXPECT_FALSE(scan.protect_done_inside) << "the block was changed while fn read it";
    EXPECT_TRUE(scan.protect_done);
    EXPECT_FALSE(readable(lo)) << "the change went through once fn returned";
    EXPECT_EQ(committed(), before);
    // fn stops the walk by returning false.
    int calls = 0;
    plat_guest_read_committed(a, a + 2 * kBlock, false, [](uint64_t, uint64_t, void *ctx) {
        ++*static_cast<int *>(ctx);
        return false;
    }, &calls);
    EXPECT_EQ(calls, 1);
}

// Faults that are not first touches must reach the crash hooks, not be committed.
using PlatGuestMemoryDeathTest = testing::Test;

TEST(PlatGuestMemoryDeathTest, FaultOutsideWindowReachesCrashHook)
{
    EXPECT_DEATH(
        {
            plat_crash_handler_install();
            *(volatile int *)0x7400000000ull = 1;
        },
        "\\*\\*\\* exception c0000005 accessing 0x7400000000");
}

TEST(PlatGuestMemoryDeathTest, NoAccessPageReachesCrashHook)
{
    uint64_t a = fresh_area(1);
    EXPECT_DEATH(
        {
            plat_crash_handler_install();
            plat_protect(a, 4096, 0);
            (void)*(volatile int *)(a + 64);
        },
        "\\*\\*\\* exception c0000005 accessing");
}

TEST(PlatGuestMemoryDeathTest, ExecuteFaultIsNotCommitted)
{
    uint64_t a = fresh_area(1);
    EXPECT_DEATH(
        {
            plat_crash_handler_install();
            ((void (*)(void))a)();
        },
        "\\*\\*\\* exception c0000005");
}

namespace {

// One thread reads the area while another commits it, writes it, changes
// its protection and resets it, over and over. Every read must resolve as a
// first touch or a retry; none may reach the crash hooks. Rounds from
// TAVO_STRESS_ROUNDS for a longer run.
void reads_racing_resets(int rounds)
{
    constexpr uint64_t kBlocks = 4;
    const uint64_t area = fresh_area(kBlocks), size = kBlocks * kBlock;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::thread reader([&] {
        uint64_t at = 0, n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            (void)__atomic_load_n((uint64_t *)(area + at), __ATOMIC_RELAXED);
            at = ((at + 4096 * 7 + 8) % (size - 8)) & ~7ull;
            n++;
        }
        reads = n;
    });
    for (int i = 0; i < rounds; i++) {
        if (i % 2)
            plat_commit(area, size);
        else
            plat_protect(area + kBlock, 2 * kBlock, 2);
        __atomic_store_n((uint64_t *)(area + (uint64_t)(i % kBlocks) * kBlock), (uint64_t)i, __ATOMIC_RELAXED);
        if (!plat_reset_guest(area, area + size)) _exit(3);
    }
    stop = true;
    reader.join();
    _exit(reads.load() > 0 ? 0 : 4);
}

}  // namespace

TEST(PlatGuestMemoryDeathTest, ReadsRacingResetsAndProtectionChangesNeverCrash)
{
    EXPECT_EXIT(
        {
            plat_crash_handler_install();
            const char *v = std::getenv("TAVO_STRESS_ROUNDS");
            reads_racing_resets(v ? std::atoi(v) : 1000);
        },
        testing::ExitedWithCode(0), "");
}

TEST(PlatGuestMemoryDeathTest, WithoutCrashHooksThePreviousHandlerRuns)
{
#if defined(TAVO_SANITIZE_TSAN)
    // The sanitizer's own handler was there first: it reports the fault.
    EXPECT_DEATH(*(volatile int *)0x7400000000ull = 1, "SEGV on unknown address 0x0*7400000000");
#else
    EXPECT_EXIT(*(volatile int *)0x7400000000ull = 1, testing::KilledBySignal(SIGSEGV), "");
#endif
}

// A library that installs its own SIGSEGV handler after us (SDL and the
// Vulkan driver may) must not break first touches once we check again, and
// still gets the faults that are not ours.
namespace {
sigjmp_buf g_foreign_jump;
volatile int g_foreign_hits;
void foreign_handler(int, siginfo_t *, void *)
{
    g_foreign_hits = g_foreign_hits + 1;
    siglongjmp(g_foreign_jump, 1);
}
}  // namespace

TEST(PlatGuestMemory, HandlerCheckReinstallsAndChains)
{
    struct sigaction ours, foreign, saved;
    ASSERT_EQ(sigaction(SIGSEGV, nullptr, &ours), 0);
    std::memset(&foreign, 0, sizeof foreign);
    foreign.sa_sigaction = foreign_handler;
    foreign.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&foreign.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &foreign, &saved), 0);
    plat_fault_handler_check();

    uint64_t a = fresh_area(1);
    EXPECT_EQ(*(volatile uint8_t *)(a + 5), 0u) << "first touch works again";
    g_foreign_hits = 0;
    if (sigsetjmp(g_foreign_jump, 1) == 0) *(volatile int *)0x7400000000ull = 1;
    EXPECT_EQ(g_foreign_hits, 1) << "a fault outside the window reaches the replaced handler";
    // Leave our handler in place with the default action behind it.
    signal(SIGSEGV, SIG_DFL);
    plat_fault_handler_check();
    (void)ours;
}

// An execute fault in a reserved page is no first touch: the crash text
// alone (above) would read the same if the block had been committed first.
TEST(PlatGuestMemory, ExecuteFaultLeavesTheBlockUncommitted)
{
    struct sigaction foreign, saved;
    std::memset(&foreign, 0, sizeof foreign);
    foreign.sa_sigaction = foreign_handler;
    foreign.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&foreign.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &foreign, &saved), 0);
    plat_fault_handler_check();  // ours again, the foreign one behind it

    uint64_t a = fresh_area(1) + 0x800;
    uint64_t before = committed();
    g_foreign_hits = 0;
    if (sigsetjmp(g_foreign_jump, 1) == 0) ((void (*)(void))a)();
    EXPECT_EQ(g_foreign_hits, 1) << "the execute fault was passed on";
    EXPECT_EQ(committed(), before) << "the execute fault committed memory";
    EXPECT_FALSE(readable(a));
    EXPECT_FALSE(readable(a & ~(kBlock - 1)));
    signal(SIGSEGV, SIG_DFL);
    plat_fault_handler_check();
}
