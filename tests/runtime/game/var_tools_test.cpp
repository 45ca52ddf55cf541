// The developer tools for finding game variables, on synthetic guest
// memory with read-write, read-only, no-access and reserved pages: what
// each finds, pokes, traces, watches and snapshots, and that none of them
// commits a page.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/diag/diag_watch.h"
#include "runtime/game/var_tools.h"
#include "tests/runtime/game/game_test_kit.h"

namespace {

using game_kit::get;
using game_kit::put;

constexpr uint64_t P = 4096;
// The test computes this address's offset in the statesnap image as k_data_marker - VAR_DATA_LOW,
// so it must lie between VAR_DATA_LOW and VAR_DATA_HIGH.
constexpr uint64_t k_data_marker = 0x7000c00000ull;

// The last range handed to diag_watch_hook; the memwatch test expects a half-open range of four
// bytes, counter to counter + 4, for a 32-bit counter.
uint64_t g_watch_lo, g_watch_hi;
void record_watch(uint64_t lo, uint64_t hi)
{
    g_watch_lo = lo;
    g_watch_hi = hi;
}

const char *const k_tools[] = {"TAVO_FVALFIND", "TAVO_FLOATFIND", "TAVO_FLOATFIND_PAT", "TAVO_FLOATFIND_RATIO",
                               "TAVO_FLOATFIND_ALL", "TAVO_DELTAFIND", "TAVO_DELTAFIND_RANGE", "TAVO_DELTAFIND_PAT",
                               "TAVO_FPOKE", "TAVO_FTRACE", "TAVO_MEMWATCH", "TAVO_MEMWATCH_CLK",
                               "TAVO_MEMWATCH_STEPS", "TAVO_MEMWATCH_AUTO", "TAVO_STATESNAP"};

// Lower-case hex with no prefix or padding, the form the tools print addresses in: hex(0x1105) is
// "1105".
std::string hex(uint64_t v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%llx", (unsigned long long)v);
    return b;
}

// Eight pages: 0-3 read-write, 4-5 reserved, 6 read-only, 7 no access.
class VarTools : public testing::Test {
protected:
    void SetUp() override
    {
        // Every switch is unset first, so a value left in the process environment cannot change
        // what a test prints.
        for (const char *v : k_tools) env.unset(v);
        // Page 6 gets its 7.5f before plat_protect makes it read-only, since it cannot be written
        // afterwards; page 7 gets protection 0, no access.
        area = game_kit::heap_area(8 * P);
        ASSERT_TRUE(plat_reset_guest(area + 4 * P, area + 6 * P));
        put<float>(area + 6 * P + 0x20, 7.5f);
        ASSERT_EQ(plat_protect(area + 6 * P, P, 1), 0);
        ASSERT_EQ(plat_protect(area + 7 * P, P, 0), 0);
        // The delta search is bounded to the eight pages, from area to area + 8 * P, written as
        // two unprefixed hex numbers joined by a dash.
        env.set("TAVO_DELTAFIND_RANGE", (hex(area) + "-" + hex(area + 8 * P)).c_str());
        plat_commit(k_data_marker, P);
        put<uint64_t>(k_data_marker, 0x5a5a5a5a12345678ull);
        var_tools_test_reset();
        // The tools write relative paths such as build/memwatch.txt and build/snap_first.bin, so
        // each test runs inside its own temporary directory; getcwd(nullptr, 0) allocates the
        // saved path, which TearDown frees.
        old_cwd = getcwd(nullptr, 0);
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        // The memwatch auto pick reports through diag_watch_hook; record_watch catches it here,
        // and TearDown puts the previous hook back.
        saved_hook = diag_watch_hook;
        diag_watch_hook = record_watch;
        // The baseline is taken after the marker page is committed, so TearDown's comparison sees
        // only pages a tool committed during the test.
        before = game_kit::committed_bytes();
        // Capture stays open for the whole test; output() drains it and restarts it, and TearDown
        // ends the last one.
        testing::internal::CaptureStderr();
    }
    void TearDown() override
    {
        const std::string rest = testing::internal::GetCapturedStderr();
        EXPECT_EQ(game_kit::committed_bytes(), before) << "a tool committed a page";
        diag_watch_hook = saved_hook;
        EXPECT_EQ(chdir(old_cwd), 0);
        free(old_cwd);
        var_tools_test_reset();
        (void)rest;
    }
    // Returns only the lines since the previous call that start with the prefix, so a test can
    // check one frame's output and then the next separately.
    std::vector<std::string> output(const char *prefix)
    {
        const std::string out = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return game_kit::lines(out, prefix);
    }
    game_kit::env_scope env;
    tavo_test::TempDir dir;
    uint64_t area = 0, before = 0;
    char *old_cwd = nullptr;
    diag_watch_fn saved_hook = nullptr;
};

TEST_F(VarTools, FvalfindListsCloseValuesOfReadablePages)
{
    put<float>(area + 0x100, 1.25f);
    put<float>(area + P + 8, 1.2515f);
    put<float>(area + P + 12, 1.26f);  // outside the tolerance
    put<float>(area + 3 * P + 0x10, 7.5f);
    env.set("TAVO_FVALFIND", "5:1.25/7.5");
    // The switch names frame 5, so frame 4 prints nothing.
    var_tools_frame(4);
    EXPECT_TRUE(output("[fvalfind]").empty());
    var_tools_frame(5);
    var_tools_frame(6);
    // Hits come out in ascending address order and include the read-only page 6; the reserved
    // pages and the no-access page 7 add none, giving four in all.
    const std::vector<std::string> want = {
        "[fvalfind] " + hex(area + 0x100) + " = 1.250000", "[fvalfind] " + hex(area + P + 8) + " = 1.251500",
        "[fvalfind] " + hex(area + 3 * P + 0x10) + " = 7.500000", "[fvalfind] " + hex(area + 6 * P + 0x20) + " = 7.500000",
        "[fvalfind] 4 found"};
    EXPECT_EQ(output("[fvalfind]"), want);
}

TEST_F(VarTools, FloatfindFollowsThePatternAndTheRatio)
{
    const uint64_t x = area + 0x200, y = area + 0x204, z = area + 0x208, w = area + 0x20c;
    const float steps[3][4] = {{1, 1, 1, 1}, {2, 2, 1, 3}, {1.5f, 3, 1, 1}};
    env.set("TAVO_FLOATFIND", "1,2,3");
    env.set("TAVO_FLOATFIND_PAT", "ab");
    // x moves +1 then -0.5, a ratio of -0.5/1 = -0.5, and is kept; w moves +2 then -2, a ratio of
    // -1, and is dropped.
    env.set("TAVO_FLOATFIND_RATIO", "-0.5");
    for (int f = 0; f < 3; f++) {
        put<float>(x, steps[f][0]);  // up, then down by half as much: kept
        put<float>(y, steps[f][1]);  // up twice: not "b"
        put<float>(z, steps[f][2]);  // unchanged: not "a"
        put<float>(w, steps[f][3]);  // up, then down as much: the ratio drops it
        var_tools_frame((uint64_t)f + 1);
    }
    const std::vector<std::string> l = output("[floatfind]");
    // After step 2 the candidates are x and w; the ratio line keeps one of those two.
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[2], "[floatfind] frame 3 step 2: 2 candidates");
    EXPECT_EQ(l[3], "[floatfind] ratio -0.50: 1 of 2");
    EXPECT_EQ(l[4], "[floatfind]   " + hex(x) + ": 1 2 1.5");
}

TEST_F(VarTools, DeltafindNarrowsSmallCounters)
{
    const uint64_t c = area + 2 * P + 5;
    put<uint64_t>(area + P + 0xf00, 0x7000b35210ull);  // a vtable 0x1105 bytes before
    // l[5] shows the pointer slot found by scanning: the word at area + 3P + 0x100 plus 5 reaches
    // c.
    put<uint64_t>(area + 3 * P + 0x100, c - 5);         // a pointer to 5 bytes before
    // Frame 1 records the start values, and frames 2 and 3 each require a change of 1: c goes 3,
    // 4, 5 and passes, while c + 1 goes 3, 4, 4 and fails at step 2.
    env.set("TAVO_DELTAFIND", "1,2:1,3:1");
    const uint8_t values[3][2] = {{3, 3}, {4, 4}, {5, 4}};
    for (int f = 0; f < 3; f++) {
        put<uint8_t>(c, values[f][0]);
        put<uint8_t>(c + 1, values[f][1]);
        var_tools_frame((uint64_t)f + 1);
    }
    const std::vector<std::string> l = output("[deltafind]");
    ASSERT_GE(l.size(), 6u);
    EXPECT_EQ(l[2], "[deltafind] frame 3 step 2 (delta 1): 1 candidates");
    EXPECT_EQ(l[3], "[deltafind]   " + hex(c) + " = 5 (3 4 5 0 0 0 0)");
    EXPECT_EQ(l[4], "[deltafind]     " + hex(c) + ": vtable 7000b35210 at -" + hex(c - (area + P + 0xf00)));
    EXPECT_EQ(l[5], "[deltafind]     " + hex(c) + " <- [" + hex(area + 3 * P + 0x100) + "] + 5");
}

TEST_F(VarTools, PokeAndTrace)
{
    const uint64_t a = area + 0x300;
    put<float>(a, 2.0f);
    // The vtable word sits 0x40 below a, and the poke line reports it as "at -40".
    put<uint64_t>(a - 0x40, 0x7000b44b08ull);
    env.set("TAVO_FPOKE", ("7:" + hex(a) + ":0.5,7:" + hex(area + 5 * P) + ":1").c_str());
    env.set("TAVO_FTRACE", (hex(a) + ":6:8").c_str());
    // Frame 6 is passed twice, yet l[0] and l[1] show a single trace line for it before the
    // frame-7 poke.
    for (uint64_t f : {5, 6, 6, 7, 8, 9}) var_tools_frame(f);
    // The poke value is added: 2.0 + 0.5 = 2.5.
    EXPECT_EQ(get<float>(a), 2.5f);
    const std::vector<std::string> l = output("[f");
    const std::vector<std::string> want_head = {
        "[ftrace] 6 2.00000",
        "[fpoke] frame 7 " + hex(a) + ": 2.0000 -> 2.5000",
        "[fpoke]   vtable 7000b44b08 at -40",
    };
    // Three head lines, four more lines of which only l[3] is checked, then the traces of frames 7
    // and 8.
    ASSERT_GE(l.size(), want_head.size() + 4 + 2);
    for (size_t i = 0; i < want_head.size(); i++) EXPECT_EQ(l[i], want_head[i]);
    EXPECT_EQ(l[3].substr(0, 10), "[fpoke]   ");
    EXPECT_EQ(l[7], "[ftrace] 7 2.50000");
    EXPECT_EQ(l[8], "[ftrace] 8 2.50000");
    EXPECT_EQ(l.size(), 9u) << "a reserved page is not poked, frame 9 is not traced";
}

// A page may lose its write access between the tool's look at the page
// table and its write (another thread protects it; done here behind the
// table's back): the poke is not made, and nothing faults.
TEST_F(VarTools, APokeIntoAPageThatTurnedReadOnlyWritesNothing)
{
    const uint64_t page = area + 2 * P, a = page + 0x40;
    put<float>(a, 3.0f);
    // mprotect is called directly rather than plat_protect, so the tool's page table still lists
    // the page as writable.
    ASSERT_EQ(mprotect(reinterpret_cast<void *>(page), P, PROT_READ), 0);
    env.set("TAVO_FPOKE", ("3:" + hex(a) + ":1").c_str());
    var_tools_frame(3);
    EXPECT_EQ(get<float>(a), 3.0f);
    EXPECT_TRUE(output("[fpoke]").empty());
    // Write access is restored so the area is left as SetUp made it.
    ASSERT_EQ(mprotect(reinterpret_cast<void *>(page), P, PROT_READ | PROT_WRITE), 0);
}

TEST_F(VarTools, MemwatchFindsClocksAlternatesAndHalves)
{
    const uint64_t clock = area + 0x400, alt = area + 0x404, half = area + 0x408;
    // The counter to watch lies in the game's data: the automatic pick looks
    // below the heap only.
    const uint64_t counter = k_data_marker + 0x10;
    env.set("TAVO_MEMWATCH", ("10:" + hex(area) + "-" + hex(area + P) + "," + hex(area + 6 * P) + "-" +
                              hex(area + 7 * P) + ":" + hex(k_data_marker) + "-" + hex(k_data_marker + P)).c_str());
    env.set("TAVO_MEMWATCH_AUTO", "cnt");
    // Frames 8 and 9 precede the start frame 10, and only eight frames, 10 to 17, are copied, so
    // 18 and 19 add nothing to the file.
    for (uint64_t f = 8; f < 20; f++) {
        put<uint32_t>(counter, (uint32_t)(100 + f));
        put<float>(clock, 1.0f + 0.25f * (float)f);
        put<uint32_t>(alt, f % 2 ? 9 : 5);
        put<uint32_t>(half, (uint32_t)(f / 2));
        var_tools_frame(f);
    }
    const std::vector<std::string> l = output("[memwatch]");
    ASSERT_EQ(l.size(), 3u) << testing::PrintToString(l);
    EXPECT_EQ(l[0], "[memwatch] 2 regions, 0.0 MB from frame 10") << "the read-only range has no read-write page";
    // 117 is 100 + 17, the counter's value in frame 17, the last copied frame.
    EXPECT_EQ(l[1], "[memwatch] auto-watching counter " + hex(counter) + " (117)");
    EXPECT_EQ(l[2], "[memwatch] 3 words written to build/memwatch.txt");
    EXPECT_EQ(g_watch_lo, counter);
    EXPECT_EQ(g_watch_hi, counter + 4);
    const std::string file = tavo_test::read_file(dir.file("build/memwatch.txt"));
    // The eight frames copied are 10 to 17.
    std::string want[3] = {hex(clock) + " clk ", hex(alt) + " alt ", hex(half) + " half"};
    for (uint64_t f = 10; f < 18; f++) {
        const float c = 1.0f + 0.25f * (float)f;
        uint32_t bits;
        std::memcpy(&bits, &c, 4);
        // Each value is one " %08x" word: the clock at frame 10 is 1 + 0.25 * 10 = 3.5f, written
        // as " 40600000".
        char words[3][16];
        std::snprintf(words[0], sizeof words[0], " %08x", bits);
        std::snprintf(words[1], sizeof words[1], " %08x", f % 2 ? 9u : 5u);
        std::snprintf(words[2], sizeof words[2], " %08x", (unsigned)(f / 2));
        for (int i = 0; i < 3; i++) want[i] += words[i];
    }
    EXPECT_EQ(file, want[0] + "\n" + want[1] + "\n" + want[2] + "\n");
}

TEST_F(VarTools, StatesnapWritesTheDataImageUnderPlainNames)
{
    // Of the four names, only "first" and "second" contain no path separator, and frame 3 prints
    // one line.
    env.set("TAVO_STATESNAP", "3:first,3:../outside,3:a/b,4:second");
    var_tools_frame(3);
    const std::vector<std::string> l = output("[statesnap]");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], "[statesnap] frame 3 -> build/snap_first.bin");
    bool ok = false;
    const std::string image = tavo_test::read_file(dir.file("build/snap_first.bin"), &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(image.size(), (size_t)(VAR_DATA_HIGH - VAR_DATA_LOW));
    uint64_t marker;
    // The marker word is found at its own offset inside the image, which spans VAR_DATA_LOW to
    // VAR_DATA_HIGH.
    std::memcpy(&marker, image.data() + (k_data_marker - VAR_DATA_LOW), 8);
    EXPECT_EQ(marker, 0x5a5a5a5a12345678ull);
    // Neither "../outside" nor "a/b" produces a file, either outside the directory or under build.
    EXPECT_FALSE(tavo_test::file_exists(dir.path + "/outside.bin"));
    EXPECT_FALSE(tavo_test::file_exists(dir.file("build/snap_outside.bin")));
    var_tools_frame(4);
    EXPECT_EQ(output("[statesnap]"), std::vector<std::string>{"[statesnap] frame 4 -> build/snap_second.bin"});
    std::remove(dir.file("build/snap_first.bin").c_str());
    std::remove(dir.file("build/snap_second.bin").c_str());
}

TEST_F(VarTools, MalformedSwitchesStayQuiet)
{
    // Each value fails to parse: a non-number, a single frame, an empty list item, a range ending
    // below its start, non-hex text, and a poke with no value.
    for (auto [name, value] : {std::pair{"TAVO_FVALFIND", "x"}, std::pair{"TAVO_FLOATFIND", "1"},
                               std::pair{"TAVO_DELTAFIND", "1,,2"}, std::pair{"TAVO_MEMWATCH", "5:10-5"},
                               std::pair{"TAVO_FTRACE", "zz"}, std::pair{"TAVO_FPOKE", "1:2"}})
        env.set(name, value);
    // Forty frames cover every frame number the values could be read as, such as 1, 5 or 10.
    for (uint64_t f = 0; f < 40; f++) var_tools_frame(f);
    // "[" matches every tool's prefix.
    EXPECT_TRUE(output("[").empty());
}

}  // namespace
