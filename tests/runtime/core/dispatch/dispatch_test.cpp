// Guest dispatch on game tables built by the test: the binary search, the
// per-thread cache, stubs, overrides, guest_call, unimplemented imports,
// traps, the fatal trace and the names of recompiled functions; then the
// same paths through a fake game-code library loaded by the real loader.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/loader/gamelib.h"
#include "runtime/core/dispatch/hle.h"

namespace {

// Which host function ran last, and on which target.
thread_local int t_called;
thread_local uint64_t t_pc;

template <int N>
void mark(guest_cpu *cpu)
{
    t_called = N;
    t_pc = cpu->pc;
    cpu->x[0] = 1000 + N;
}

// A record built in the test. Table 1's addresses are spaced unevenly so
// that the search meets every shape of interval.
struct test_record {
    std::vector<uint64_t> a1, a2;
    std::vector<hle_fn> f1, f2;
    uint64_t n1 = 0, n2 = 0;
    GameLibTables rec{};

    void install(bool clear_cache = true)
    {
        n1 = a1.size();
        n2 = a2.size();
        rec.version = GAMELIB_VERSION;
        rec.build_id = "test";
        rec.addr1 = a1.data();
        rec.addr2 = a2.data();
        rec.fn1 = f1.data();
        rec.fn2 = f2.data();
        rec.count1 = &n1;
        rec.count2 = &n2;
        dispatch_init_tables(&rec);
        if (clear_cache) dispatch_cache_clear();
    }
};

guest_cpu make_cpu(uint64_t pc, uint64_t lr = 0x7000000444ull)
{
    guest_cpu cpu{};
    cpu.pc = pc;
    cpu.x[30] = lr;
    return cpu;
}

// The function rt_dispatch ran for pc (0 when none ran).
int dispatched(uint64_t pc)
{
    t_called = 0;
    guest_cpu cpu = make_cpu(pc);
    rt_dispatch(&cpu);
    return t_called;
}

class Dispatch : public testing::Test {
protected:
    void TearDown() override
    {
        dispatch_init_tables(nullptr);
        dispatch_cache_clear();
    }
};

using DispatchDeath = Dispatch;

TEST_F(Dispatch, BinarySearchFindsEveryEntryAndNothingBetween)
{
    test_record r;
    const uint64_t base = 0x7000010000ull;
    const uint64_t gaps[] = {0, 4, 8, 0x40, 0x44, 0x1000, 0x1004, 0x20000, 0x20010};
    hle_fn fns[] = {mark<1>, mark<2>, mark<3>, mark<4>, mark<5>, mark<6>, mark<7>, mark<8>, mark<9>};
    for (size_t i = 0; i < std::size(gaps); i++) {
        r.a1.push_back(base + gaps[i]);
        r.f1.push_back(fns[i]);
    }
    r.install();
    for (size_t i = 0; i < std::size(gaps); i++) {
        EXPECT_EQ(dispatched(base + gaps[i]), (int)i + 1) << std::hex << gaps[i];
        EXPECT_EQ(t_pc, base + gaps[i]);
        EXPECT_EQ(dispatch_lookup(base + gaps[i]), fns[i]);
    }
    // Between entries, below the first and above the last: no entry.
    for (uint64_t a : {base - 4, base + 2, base + 0xc, base + 0x42, base + 0x1008, base + 0x20008, base + 0x20014})
        EXPECT_EQ(dispatch_lookup(a), nullptr) << std::hex << a;
}

TEST_F(Dispatch, SingleEntryAndEmptyTables)
{
    test_record r;
    r.a2 = {0x7004000100ull};
    r.f2 = {mark<2>};
    r.install(); // table 1 is empty: it has no range and never matches
    EXPECT_EQ(dispatch_lookup(0), nullptr);
    EXPECT_EQ(dispatch_lookup(0x7004000100ull), &mark<2>);
    EXPECT_EQ(dispatch_lookup(0x7004000104ull), nullptr);
    EXPECT_EQ(dispatched(0x7004000100ull), 2);

    // An empty table whose pointers still point somewhere stays empty.
    test_record e;
    e.a1 = {0};
    e.f1 = {mark<1>};
    e.install();
    e.n1 = 0;
    dispatch_init_tables(&e.rec);
    EXPECT_EQ(dispatch_lookup(0), nullptr);
}

TEST_F(Dispatch, TableTwoServesWhatTableOneLacks)
{
    test_record r;
    r.a1 = {0x7000000100ull, 0x7000000300ull};
    r.f1 = {mark<1>, mark<3>};
    r.a2 = {0x7000000200ull, 0x7000000300ull, 0x7004000000ull};
    r.f2 = {mark<20>, mark<30>, mark<40>};
    r.install();
    EXPECT_EQ(dispatched(0x7000000200ull), 20); // inside table 1's range, not in it
    EXPECT_EQ(dispatched(0x7000000300ull), 3);  // in both: table 1 first
    EXPECT_EQ(dispatched(0x7004000000ull), 40);
}

TEST_F(Dispatch, CacheCollisionsKeepTheirOwnFunctions)
{
    // Addresses 0x4000 apart share a cache entry.
    test_record r;
    for (int i = 0; i < 4; i++) r.a1.push_back(0x7000100000ull + 0x4000ull * i);
    r.f1 = {mark<1>, mark<2>, mark<3>, mark<4>};
    r.install();
    for (int round = 0; round < 3; round++)
        for (int i = 0; i < 4; i++) EXPECT_EQ(dispatched(0x7000100000ull + 0x4000ull * i), i + 1);
}

TEST_F(Dispatch, CachedEntriesAreNotSearchedAgain)
{
    test_record r;
    r.a1 = {0x7000200000ull};
    r.f1 = {mark<1>};
    r.install();
    EXPECT_EQ(dispatched(0x7000200000ull), 1);
    // The tables change under the cache: this thread keeps its entry, a new
    // thread searches the new tables.
    test_record s;
    s.a1 = {0x7000200000ull};
    s.f1 = {mark<2>};
    s.install(false);
    EXPECT_EQ(dispatched(0x7000200000ull), 1);
    int other = 0;
    std::thread([&] { other = dispatched(0x7000200000ull); }).join();
    EXPECT_EQ(other, 2);
    dispatch_cache_clear();
    EXPECT_EQ(dispatched(0x7000200000ull), 2);
}

TEST_F(Dispatch, StubsAnswerAcrossTheirSixteenBytes)
{
    const uint64_t stub = hle_register("dispatch_test_stub_mark7", mark<7>);
    for (uint64_t off = 0; off < HLE_STUB_SIZE; off++) EXPECT_EQ(dispatched(stub + off), 7) << off;
    // Stubs never enter the cache, so the next stub's function is reached
    // through the same cache entry.
    const uint64_t next = hle_register("dispatch_test_stub_mark8", mark<8>);
    EXPECT_EQ(dispatched(next), 8);
    EXPECT_EQ(dispatched(stub), 7);
}

TEST_F(Dispatch, OverridesComeBeforeTheTablesButNotBeforeTheCache)
{
    test_record r;
    r.a1 = {0x7000300000ull, 0x7000300010ull};
    r.f1 = {mark<1>, mark<2>};
    r.install();
    EXPECT_EQ(dispatched(0x7000300010ull), 2); // cached on this thread

    const uint32_t before = hle_override_count();
    EXPECT_EQ(hle_override(0x7000300000ull, mark<11>, 0), before + 1);
    EXPECT_EQ(hle_override(0x7000300010ull, mark<12>, 0x1234), before + 2);
    EXPECT_EQ(hle_override(0x7000300020ull, mark<13>, 0), before + 3);
    EXPECT_EQ(hle_override_count(), before + 3);

    EXPECT_EQ(dispatched(0x7000300000ull), 11); // not cached: the override
    EXPECT_EQ(dispatched(0x7000300010ull), 2);  // cached before the override
    EXPECT_EQ(dispatched(0x7000300020ull), 13); // in no table
    int other = 0;
    std::thread([&] { other = dispatched(0x7000300010ull); }).join();
    EXPECT_EQ(other, 12);
    // The table search itself does not see overrides.
    EXPECT_EQ(dispatch_lookup(0x7000300000ull), &mark<1>);
}

TEST_F(Dispatch, GuestCallRunsToTheReturnAndKeepsTheLinkRegister)
{
    test_record r;
    r.a1 = {0x7000400000ull};
    r.f1 = {[](guest_cpu *cpu) {
        t_called = 1;
        t_pc = cpu->x[30]; // the link register during the call
        cpu->x[0] = cpu->x[1] * 2;
    }};
    r.install();
    guest_cpu cpu = make_cpu(0, 0x7000000abcull);
    cpu.x[1] = 21;
    t_pc = 99;
    guest_call(&cpu, 0x7000400000ull);
    EXPECT_EQ(t_called, 1);
    EXPECT_EQ(t_pc, 0u);
    EXPECT_EQ(cpu.x[0], 42u);
    EXPECT_EQ(cpu.x[30], 0x7000000abcull);
    EXPECT_EQ(cpu.pc, 0x7000400000ull);
}

TEST_F(Dispatch, UnimplementedImportsLogThreeTimesAndAnswerZero)
{
    const uint64_t stub = hle_register("dispatch_test_unimplemented_import", nullptr);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 4; i++) {
        guest_cpu cpu = make_cpu(stub + (uint64_t)i, 0x7000000010ull + (uint64_t)i);
        cpu.x[0] = 0xdead;
        cpu.x[1] = 0x100u + (uint64_t)i;
        rt_dispatch(&cpu);
        EXPECT_EQ(cpu.x[0], 0u);
    }
    const std::string out = testing::internal::GetCapturedStderr();
    std::string want;
    for (int i = 0; i < 3; i++)
        want += "[hle] UNIMPLEMENTED dispatch_test_unimplemented_import (x0=dead x1=10" + std::to_string(i) +
                " lr=700000001" + std::to_string(i) + ") -> returning 0\n";
    EXPECT_EQ(out, want);
}

TEST_F(Dispatch, ConcurrentOverridesAndDispatch)
{
    test_record r;
    r.a1 = {0x7000500000ull};
    r.f1 = {mark<1>};
    r.install();
    // The reader's address is an override: never cached, so every dispatch
    // reads the override rows while the writers append.
    hle_override(0x7000500100ull, mark<9>, 0);
    const uint32_t before = hle_override_count();
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, reads{0};
    std::thread reader([&] {
        while (!stop.load() || reads.load() < 100) {
            t_called = 0;
            guest_cpu cpu = make_cpu(reads.load() % 2 ? 0x7000500100ull : 0x7000500000ull);
            const int want = cpu.pc == 0x7000500100ull ? 9 : 1;
            rt_dispatch(&cpu);
            if (t_called != want) wrong++;
            reads++;
        }
    });
    std::vector<std::thread> writers;
    std::vector<std::vector<uint32_t>> counts(4);
    for (int t = 0; t < 4; t++)
        writers.emplace_back([t, &counts] {
            for (int i = 0; i < 25; i++)
                counts[(size_t)t].push_back(hle_override(0x7000600000ull + 0x10ull * (uint64_t)(t * 25 + i), mark<5>, 0));
        });
    for (auto &w : writers) w.join();
    stop = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(hle_override_count(), before + 100);
    std::vector<uint32_t> all;
    for (auto &c : counts) all.insert(all.end(), c.begin(), c.end());
    std::sort(all.begin(), all.end());
    for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(all[i], before + 1 + i);
    for (int i = 0; i < 100; i++) EXPECT_EQ(dispatched(0x7000600000ull + 0x10ull * (uint64_t)i), 5);
}

TEST_F(Dispatch, StubsRegisteredWhileOthersDispatch)
{
    // Another thread always dispatches the newest stub: it must find the
    // entry whole (name and function) as soon as the count covers it.
    const uint32_t first = hle_stub_count();
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, seen{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const uint32_t n = hle_stub_count();
            if (n <= first) continue;
            t_called = 0;
            guest_cpu cpu = make_cpu(HLE_STUB_BASE + HLE_STUB_SIZE * (n - 1));
            rt_dispatch(&cpu);
            if (t_called != 6) wrong++;
            seen++;
        }
    });
    for (int i = 0; i < 200; i++) hle_register(("dispatch_test_race_" + std::to_string(i)).c_str(), mark<6>);
    while (seen.load() < 10) std::this_thread::yield();
    stop = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(hle_stub_count(), first + 200);
}

// ---- names of recompiled functions ----

// Host "functions" for naming: addresses inside one object of this program,
// far enough apart to tell them from each other.
alignas(4096) unsigned char g_code[0x300000];

TEST_F(Dispatch, HostNamesOfRecompiledFunctions)
{
    const uint64_t h0 = (uint64_t)(uintptr_t)&g_code[0x1000];
    const uint64_t h1 = (uint64_t)(uintptr_t)&g_code[0x2000];
    test_record r;
    r.a1 = {0x7000001000ull, 0x7000002000ull};
    r.f1 = {(hle_fn)(uintptr_t)h1, (hle_fn)(uintptr_t)h0}; // host order differs from guest order
    r.a2 = {0x7004000040ull};
    r.f2 = {nullptr}; // no function: never named
    r.install();

    uint64_t off = 7;
    EXPECT_EQ(rt_host_fn_name(h0 - 1, &off), nullptr);
    const char *name = rt_host_fn_name(h0, &off);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "f_7000002000");
    EXPECT_EQ(off, 0u);
    EXPECT_STREQ(rt_host_fn_name(h1 - 1, &off), "f_7000002000");
    EXPECT_EQ(off, 0xfffu);
    EXPECT_STREQ(rt_host_fn_name(h1 + 0x30, &off), "f_7000001000");
    EXPECT_EQ(off, 0x30u);
    // Up to 1 MiB past the last function still names it; one byte more not.
    EXPECT_STREQ(rt_host_fn_name(h1 + DISPATCH_HOST_NAME_SPAN, &off), "f_7000001000");
    EXPECT_EQ(off, DISPATCH_HOST_NAME_SPAN);
    EXPECT_EQ(rt_host_fn_name(h1 + DISPATCH_HOST_NAME_SPAN + 1, &off), nullptr);
    EXPECT_STREQ(rt_host_sym(h0 + 4, &off), "f_7000002000");

    // New tables, new names.
    test_record s;
    s.a1 = {0x7000009000ull};
    s.f1 = {(hle_fn)(uintptr_t)h0};
    s.install();
    EXPECT_STREQ(rt_host_fn_name(h0, nullptr), "f_7000009000");
    EXPECT_EQ(rt_host_fn_name(h1 + DISPATCH_HOST_NAME_SPAN, nullptr), nullptr);
}

TEST_F(Dispatch, HostNamesAreReadWithoutAllocating)
{
    // The fatal trace names every frame, maybe on a thread that crashed
    // inside the allocator: the names are built with the tables, and
    // reading them allocates nothing (nor takes a lock).
    const uint64_t base = (uint64_t)(uintptr_t)&g_code[0];
    test_record r;
    for (uint64_t i = 0; i < 512; i++) {
        r.a1.push_back(0x7000100000ull + 16 * i);
        r.f1.push_back((hle_fn)(uintptr_t)(base + 0x1000 + 0x100 * i));
    }
    r.install();
    const size_t before = mallinfo2().uordblks;
    for (uint64_t i = 0; i < 512; i++) {
        uint64_t off = 0;
        const char *name = rt_host_fn_name(base + 0x1000 + 0x100 * i + 0x10, &off);
        ASSERT_NE(name, nullptr) << i;
        EXPECT_EQ(std::strtoull(name + 2, nullptr, 16), 0x7000100000ull + 16 * i);
        EXPECT_EQ(off, 0x10u);
    }
    EXPECT_EQ(mallinfo2().uordblks, before) << "naming recompiled functions allocated memory";
}

extern "C" char _end[]; // the end of this program's last segment

TEST_F(Dispatch, HostNamesStopAtTheObjectsEnd)
{
    // A function at the very end of this program: the span after it lies
    // outside every loaded object (the C heap, or nothing) and is not
    // named after it.
    const uint64_t last = (uint64_t)(uintptr_t)_end - 16;
    test_record r;
    r.a1 = {0x7000001000ull};
    r.f1 = {(hle_fn)(uintptr_t)last};
    r.install();
    EXPECT_STREQ(rt_host_fn_name(last + 8, nullptr), "f_7000001000");
    EXPECT_EQ(rt_host_fn_name(last + 0x2000, nullptr), nullptr);
    EXPECT_EQ(rt_host_fn_name(last + DISPATCH_HOST_NAME_SPAN, nullptr), nullptr);
    // The program's own functions keep their symbols.
    uint64_t off = 0;
    const char *name = rt_host_sym((uint64_t)(uintptr_t)&rt_dispatch + 2, &off);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "rt_dispatch");
    EXPECT_EQ(off, 2u);
}

// ---- stops ----

TEST_F(DispatchDeath, NoFunctionAtAnAddress)
{
    test_record r;
    r.a1 = {0x7000700000ull, 0x7000700010ull};
    r.f1 = {mark<1>, nullptr};
    r.a2 = {0x7000700010ull, 0x7004000000ull};
    r.f2 = {mark<2>, mark<3>};
    r.install();
    // No symbol holds the link register (no modules are loaded): "?" and
    // the address itself as the offset.
    EXPECT_DEATH(dispatched(0x7000700008ull), "FATAL: no function at 7000700008 \\(lr=7000000444 \\?\\+7000000444\\)\n"
                                              "host backtrace \\(guest functions are f_<addr>\\):\n");
    // Table 1 has the address without a function: table 2 is not asked.
    EXPECT_DEATH(dispatched(0x7000700010ull), "FATAL: no function at 7000700010 ");
    EXPECT_EQ(dispatch_lookup(0x7000700010ull), nullptr);
    EXPECT_DEATH(dispatched(0x7100000000ull), "FATAL: no function at 7100000000 ");
    // Beyond the registered stubs the stub range has no function either.
    EXPECT_DEATH(dispatched(HLE_STUB_BASE + HLE_STUB_SIZE * (HLE_STUB_MAX - 1)), "FATAL: no function at 708000fff0 ");
}

TEST_F(DispatchDeath, Traps)
{
    guest_cpu cpu = make_cpu(0);
    EXPECT_DEATH(rt_udf(&cpu, 0x7000001234ull), "FATAL: undefined instruction / trap at 7000001234\n");
    EXPECT_DEATH(rt_brk(&cpu, 1000, 0x7000005678ull), "FATAL: brk #1000 at 7000005678\nhost backtrace");
}

TEST_F(DispatchDeath, TooManyOverrides)
{
    EXPECT_DEATH(
        {
            while (hle_override_count() < DISPATCH_OVERRIDE_MAX) hle_override(0x7000800000ull, mark<1>, 0);
            hle_override(0x7000800000ull, mark<1>, 0);
        },
        "FATAL: too many overrides\n");
}

[[noreturn]] void stop_in_recompiled_function(guest_cpu *) { rt_fatal_trace(); }

TEST_F(DispatchDeath, TheBacktraceNamesRecompiledFunctions)
{
    test_record r;
    r.a1 = {0x7000900040ull};
    r.f1 = {stop_in_recompiled_function};
    r.install();
    EXPECT_DEATH(dispatched(0x7000900040ull), "host backtrace \\(guest functions are f_<addr>\\):\n(.*\n)*"
                                              "  #[0-9 ]{2} [0-9a-f]{16} f_7000900040\\+[0-9a-f]+\n");
}

TEST_F(DispatchDeath, StrictModeStopsAtAnUnimplementedImport)
{
    // Strict mode is read once per process: the death test's own process
    // reads it with the variable set.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("TAVO_STRICT", "1", 1);
    const uint64_t stub = hle_register("dispatch_test_strict_import", nullptr);
    EXPECT_DEATH(dispatched(stub), "\\[hle\\] UNIMPLEMENTED dispatch_test_strict_import \\(x0=0 x1=0 lr=7000000444\\) "
                                   "-> returning 0\nSTRICT MODE: guest called the unimplemented import "
                                   "dispatch_test_strict_import\nhost backtrace");
    unsetenv("TAVO_STRICT");
}

// A thread that writes to standard error all the time never gets a line
// between a stop's message and the heading of its backtrace.
TEST_F(DispatchDeath, OtherThreadsLinesStayOutOfAStopsHeading)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            static std::atomic<int> writing{0};
            for (int t = 0; t < 4; t++)
                std::thread([] {
                    writing++;
                    for (int i = 0; i < 1000000; i++) std::fputs("noise\n", stderr);
                }).detach();
            while (writing < 4) {
            }
            for (int i = 0; i < 1000; i++) std::this_thread::yield();
            rt_fatal("FATAL: a stop beside a chatty thread\n");
        },
        "FATAL: a stop beside a chatty thread\nhost backtrace \\(guest functions are f_<addr>\\):\n");
}

// ---- the guest registers of the fatal trace ----

TEST(DispatchFatalGuest, RegistersAsEightLinesOfFour)
{
    guest_cpu cpu{};
    for (int i = 0; i < 31; i++) cpu.x[i] = 0x1000u * (uint64_t)i + (uint64_t)i;
    cpu.x31 = 0xffffffffffffffffull;
    cpu.sp = 0x7200fff000ull;
    unsetenv("TAVO_CRASH_DUMP_REG");
    testing::internal::CaptureStderr();
    rt_fatal_print_guest(&cpu);
    const std::string out = testing::internal::GetCapturedStderr();
    std::string want = "guest: sp=7200fff000 lr=1e01e\n";
    char line[160];
    for (int r = 0; r < 32; r += 4) {
        auto v = [&](int i) { return (unsigned long long)(i < 31 ? cpu.x[i] : cpu.x31); };
        std::snprintf(line, sizeof line, "  x%-2d %016llx  x%-2d %016llx  x%-2d %016llx  x%-2d %016llx\n", r, v(r),
                      r + 1, v(r + 1), r + 2, v(r + 2), r + 3, v(r + 3));
        want += line;
    }
    EXPECT_EQ(out, want);
    EXPECT_NE(out.find("  x0  0000000000000000  x1  0000000000001001"), std::string::npos);
    EXPECT_NE(out.find("  x28 000000000001c01c  x29 000000000001d01d  x30 000000000001e01e  x31 ffffffffffffffff\n"),
              std::string::npos);

    // A register that holds no guest address, or a value that is no register
    // number, dumps nothing.
    for (const char *v : {"0", "31", "-1", "x3", "3x", "", "007"}) {
        setenv("TAVO_CRASH_DUMP_REG", v, 1);
        testing::internal::CaptureStderr();
        rt_fatal_print_guest(&cpu);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), want) << v;
    }
    unsetenv("TAVO_CRASH_DUMP_REG");
}

// ---- a fake game-code library through the real loader ----

TEST(DispatchGameLibrary, FakeLibraryAgreesOnTheLayout)
{
    const char *dir = std::getenv("GAMELIB_FIXTURE_DIR");
    ASSERT_TRUE(dir && *dir);
    const std::string lib = std::string(dir) + "/fake_ok.so";
    setenv("TOLVENAR_GAME_LIB", lib.c_str(), 1);
    char err[256] = "x";
    testing::internal::CaptureStderr();
    const bool ok = gamelib_load(nullptr, err, sizeof err);
    const std::string out = testing::internal::GetCapturedStderr();
    unsetenv("TOLVENAR_GAME_LIB");
    ASSERT_TRUE(ok) << err;
    EXPECT_STREQ(err, "");
    EXPECT_EQ(out, "[gamelib] " + lib + " (3 + 1 functions)\n");
    const GameLibTables *t = gamelib_tables();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(*t->count1, 3u);
    EXPECT_EQ(*t->count2, 1u);
    dispatch_init();
    dispatch_cache_clear();

    // Each field the library reads or writes, seen from the runtime's side.
    guest_cpu cpu{};
    cpu.pc = 0x7000100000ull;
    cpu.sp = 0x7200001230ull;
    cpu.tpidr_el0 = 0x10;
    cpu.tpidrro_el0 = 0x7090000200ull;
    cpu.exclusive_addr = ~0ull;
    cpu.thread = reinterpret_cast<guest_thread *>(0x1234);
    cpu.x31 = 0x31;
    cpu.x[30] = 0x3000;
    rt_dispatch(&cpu);
    EXPECT_EQ(cpu.x[0], 0x7200001230ull ^ 0x7000100000ull);
    EXPECT_EQ(cpu.x[1], 0x7090000210ull);
    EXPECT_EQ(cpu.x[2], ~0ull);
    EXPECT_EQ(cpu.x[3], 0x1234u);
    EXPECT_EQ(cpu.x[4], 0x3031u);
    for (int i = 0; i < 16; i++) EXPECT_EQ(cpu.v[0][i], 0xA0 + i);
    EXPECT_EQ(cpu.v[31][15], 0x5A);
    EXPECT_EQ(cpu.v[1][0], 0);
    EXPECT_EQ(cpu.lib_272, 0x272u);
    EXPECT_EQ(cpu.lib_304, 0x304u);
    for (uint8_t b : cpu.lib_320) EXPECT_EQ(b, 0xEE);

    // The library's indirect branch comes back through rt_dispatch to its
    // own function; its lookup export finds the same function.
    guest_cpu c2{};
    c2.x[0] = 0x7000100080ull; // fake_add
    c2.x[1] = 40;
    c2.x[2] = 2;
    c2.x[30] = 0x55;
    guest_call(&c2, 0x7000100040ull);
    EXPECT_EQ(c2.x[0], 42u);
    EXPECT_EQ(c2.x[30], 0x55u);
    c2.x[0] = 0x7000100080ull;
    guest_call(&c2, 0x7004100000ull);
    EXPECT_EQ(c2.x[0], 1u);
    c2.x[0] = 0x7000100000ull;
    guest_call(&c2, 0x7004100000ull);
    EXPECT_EQ(c2.x[0], 0u);
}

} // namespace
