// The kernel under the demo game, through the program: nn::init::Start on
// its own guest thread with both modules' initialisers, then one scenario of
// the game's main function, checked by its output and the exit code.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

#include "tavo_build_config.h"
#include "tests/runtime/core/dispatch/font_fixtures.h"
#include "tests/support/test_util.h"

namespace {

using tavo_test::RunOptions;
using tavo_test::RunResult;

// Runs the built program with the package's targets folder as its argument and TAVO_DEMO_SCENARIO
// naming the scenario, so one executable serves every test below; the working folder defaults to
// the package folder.
RunResult run_scenario(const std::string &scenario, RunOptions opt = {})
{
    opt.set_env["TAVO_DEMO_SCENARIO"] = scenario;
    // Only variables the caller did not set are removed from the child's environment, so a test
    // that sets TAVO_STRICT or TOLVENAR_UNIT_HEAP_SCALE keeps its value while the host shell's own
    // settings can never change the output the tests compare.
    for (const char *v : {"TAVO_RELAUNCH", "TOLVENAR_HLE_SKIP", "TAVO_STRICT", "TOLVENAR_TRACE_SVC",
                          "TOLVENAR_PROF_SVC", "TOLVENAR_UNIT_HEAP_SCALE", "TOLVENAR_LOG_HEAPS", "TOLVENAR_FONT", "TOLVENAR_GAME_LIB",
                          "TAVO_DETERMINISTIC"})
        if (!opt.set_env.count(v)) opt.unset_env.push_back(v);
    // An explicit cwd is kept as given; the font test depends on this to run in a folder holding
    // its own fonts.
    if (opt.cwd.empty()) opt.cwd = tavo_test::package_dir();
    return tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt);
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Lower-case hex with no prefix or padding, the form the program prints, so 0x800000 becomes
// "800000".
std::string hex(uint64_t v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", (unsigned long long)v);
    return buf;
}

// The start-up before every scenario: Start on the main guest thread (its
// handle 0x101), both initialisers, then the scenario.
void expect_start(const RunResult &r, const std::string &scenario)
{
    // Each later marker is searched from the position of the Start line, so copies printed before
    // Start cannot satisfy the order checks.
    const std::string start = "[demo] nn::init::Start (thread handle 101)\n";
    size_t at = r.err.find(start);
    ASSERT_NE(at, std::string::npos) << r.err;
    size_t sdk = r.err.find("[demo] sdk initialiser (demo-sdk 1.0)\n", at);
    size_t main = r.err.find("[demo] main static initialiser\n", at);
    size_t run = r.err.find("[demo] scenario " + scenario + ": ", at);
    EXPECT_LT(sdk, main) << r.err;
    EXPECT_LT(main, run) << r.err;
    // A missing line yields npos, the largest size_t, which fails the order check it sits on the
    // left of; the scenario line is last, so without this check its absence would pass
    // EXPECT_LT(main, run).
    EXPECT_NE(run, std::string::npos) << r.err;
}

TEST(KernelDemo, BootThroughExitProcess)
{
    RunResult r = run_scenario("kernel-boot");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    expect_start(r, "kernel-boot");
    EXPECT_TRUE(has(r.err, "[demo] kernel-boot: on guest thread 80, host thread \"guest t80 p44 f\"\n")) << r.err;
    EXPECT_TRUE(has(r.err, "[demo] kernel-boot: SetHeapSize 800000 -> 0, heap at 7240000000\n")) << r.err;
    uint64_t sum = 0;
    // Recomputes the sum the line must report: one term per 4 KiB page over the 0x800000-byte
    // heap, 2048 terms, the page at offset 0x1000 adding 0x3001.
    for (uint64_t off = 0; off < 0x800000; off += 0x1000) sum += off * 3 + 1;
    EXPECT_TRUE(has(r.err, "[demo] kernel-boot: 2048 heap pages written, sum " + hex(sum) + "\n")) << r.err;

    // The unmapped range after the heap runs from its end, 0x7240000000 + 0x800000, up to
    // 0x8000000000, so queries at two different addresses inside it must both report this same
    // base and size.
    const std::string gap = "base 7240800000 size " + hex(0x8000000000ull - 0x7240800000ull) + " state 0 perm 0\n";
    EXPECT_TRUE(has(r.err, "query 7240001234 -> 0: base 7240000000 size 800000 state 5 perm 3\n")) << r.err;
    // The size of this region is left open in the pattern; only its base, state and permission are
    // pinned.
    EXPECT_TRUE(std::regex_search(r.err, std::regex("query 7000000010 -> 0: base 7000000000 size [0-9a-f]+ "
                                                    "state 3 perm 5\n")))
        << r.err;
    EXPECT_TRUE(has(r.err, "query 7240801000 -> 0: " + gap)) << r.err;
    EXPECT_TRUE(has(r.err, "query 7400000000 -> 0: " + gap)) << r.err;
    EXPECT_TRUE(has(r.err, "[demo] kernel-boot: query into host memory -> cc01\n")) << r.err;

    // Every GetInfo id the scenario asks about and the value it must get with result 0; id 18 must
    // equal the program id from the build configuration.
    const struct {
        unsigned id;
        uint64_t value;
    } infos[] = {{0, 0xF},           {2, 0x7100000000},  {3, 0x100000000},  {4, 0x7240000000},
                 {5, 0xD0000000},    {6, 0xCD500000},    {7, 0x1000000},    {12, 0x7000000000},
                 {13, 0x320000000},  {14, 0x7200000000}, {15, 0x40000000},  {18, TAVO_PROGRAM_ID}};
    for (const auto &i : infos)
        EXPECT_TRUE(has(r.err, "[demo] kernel-boot: info " + std::to_string(i.id) + " -> 0: " + hex(i.value) + "\n"))
            << i.id << r.err;
    // Id 10 is not answered: the kernel's warning must come directly before the scenario's line
    // showing result f001 and value 0.
    EXPECT_TRUE(has(r.err, "[kernel] GetInfo unknown id 10/0\n[demo] kernel-boot: info 10 -> f001: 0\n")) << r.err;

    // The empty text ends its own line: the next one starts clean.
    EXPECT_TRUE(has(r.err, "\n[guest] hello from the guest\n[guest] two\nlines\n[guest] \n"
                           "[demo] kernel-boot: debug text past the window -> cc01\n"))
        << r.err;
    EXPECT_TRUE(has(r.err, "[demo] kernel-boot: ExitProcess\nExitProcess\n")) << r.err;
    // Neither a "still running" line nor any FATAL line may appear anywhere in the output.
    EXPECT_FALSE(has(r.err, "still running")) << r.err;
    EXPECT_FALSE(has(r.err, "FATAL")) << r.err;
}

// A run's status is what its game's main returned (0 ends through
// ExitProcess, see the threads scenario); anything else is passed on, as
// the console's ExitProcess has no status of its own.
TEST(KernelDemo, TheExitStatusIsWhatMainReturned)
{
    // Main returns 1 for a scenario it does not know; that status becomes the exit code and, being
    // non-zero, the run never reaches ExitProcess.
    const RunResult unknown = run_scenario("no-such-scenario");
    EXPECT_EQ(unknown.exit_code, 1) << unknown.err;
    EXPECT_TRUE(has(unknown.err, "[demo] unknown scenario no-such-scenario")) << unknown.err;
    EXPECT_TRUE(has(unknown.err, "[demo] main returned 1\n")) << unknown.err;
    EXPECT_FALSE(has(unknown.err, "ExitProcess")) << unknown.err;
    EXPECT_FALSE(has(unknown.err, "FATAL")) << unknown.err;
}

TEST(KernelDemo, ThreadsAndEverythingTheyWaitOn)
{
    RunResult r = run_scenario("threads");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    expect_start(r, "threads");
    // Exactly four threads are created, one for each worker the scenario reports as ended.
    EXPECT_EQ(tavo_test::lines_with(r.err, "[kernel] CreateThread entry=").size(), 4u) << r.err;
    // Each count must reach its full total, so a lost update or a lost wake among the workers
    // shows as a smaller number.
    for (const char *line : {"[demo] threads: 4 workers ended\n", "[demo] threads: counter 20000 of 20000\n",
                             "[demo] threads: items produced 4002000 consumed 4002000 of 4002000\n",
                             "[demo] threads: tickets 400 of 400\n", "[demo] threads: passed 4 4 4 4 4\n",
                             "[demo] threads: ok\n[demo] main returned 0\nExitProcess\n"})
        EXPECT_TRUE(has(r.err, line)) << line << r.err;
    EXPECT_FALSE(has(r.err, "still running")) << r.err;
    EXPECT_FALSE(has(r.err, "FATAL")) << r.err;
    EXPECT_FALSE(has(r.err, "ThreadSanitizer")) << r.err;
}

TEST(KernelDemo, UnknownSupervisorCallStopsTheRun)
{
    // The empty string leaves TAVO_STRICT unset, as run_scenario removes it; with or without
    // strict mode an unknown supervisor call must end the run with a non-zero code.
    for (const char *strict : {"", "1"}) {
        SCOPED_TRACE(strict);
        RunOptions opt;
        if (*strict) opt.set_env["TAVO_STRICT"] = strict;
        RunResult r = run_scenario("bad-svc", opt);
        EXPECT_NE(r.exit_code, 0) << r.err;
        expect_start(r, "bad-svc");
        EXPECT_TRUE(has(r.err, "[kernel] Break notification 80000000\n[demo] bad-svc: Break notification -> 0\n"))
            << r.err;
        // The fatal line must name svc 0x7f and the first three argument registers the scenario
        // passed, followed by a host backtrace.
        EXPECT_TRUE(std::regex_search(r.err, std::regex("\nFATAL: unimplemented svc 0x7f at 70000[0-9a-f]+ "
                                                        "\\(x0=11 x1=22 x2=33\\)\nhost backtrace")))
            << r.err;
        // The fatal trace shows the calling guest thread's registers.
        EXPECT_TRUE(std::regex_search(r.err, std::regex("\nguest: sp=[0-9a-f]+ lr=[0-9a-f]+\n  x0  0000000000000011 "
                                                        " x1  0000000000000022  x2  0000000000000033  x3  "
                                                        "0000000000000044\n")))
            << r.err;
        EXPECT_FALSE(has(r.err, "still running")) << r.err;
        // Every frame of the program is named, also those whose return
        // address lies past the end of a function ending in rt_fatal.
        EXPECT_FALSE(has(r.err, " kestorn+")) << r.err;
    }
}

TEST(KernelDemo, StrictModeStopsAtAnUnimplementedImport)
{
    // Without strict mode both the unknown GetInfo id and the unimplemented MountRom import are
    // answered and main returns 0.
    RunResult r = run_scenario("strict");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "[kernel] GetInfo unknown id 10/0\n[demo] strict: unknown GetInfo id -> f001\n")) << r.err;
    EXPECT_TRUE(has(r.err, "[demo] strict: MountRom answered 0\n[demo] main returned 0\n")) << r.err;

    RunOptions opt;
    opt.set_env["TAVO_STRICT"] = "1";
    // In strict mode the GetInfo line still appears before the stop, but the run ends at MountRom,
    // so its answer line is never printed.
    r = run_scenario("strict", opt);
    EXPECT_NE(r.exit_code, 0) << r.err;
    // An unknown information id is answered; the import is where it stops.
    EXPECT_TRUE(has(r.err, "[demo] strict: unknown GetInfo id -> f001\n")) << r.err;
    EXPECT_TRUE(has(r.err, "STRICT MODE: guest called the unimplemented import _ZN2nn2fs8MountRomEPKcPvm\n")) << r.err;
    EXPECT_FALSE(has(r.err, "MountRom answered")) << r.err;
}

TEST(KernelDemo, UnitHeaps)
{
    // The expected unit count is 16 times the scale, with 4 when the variable is unset: 1 gives 16
    // and 8 gives 128.
    const struct {
        const char *scale;
        int units;
    } cases[] = {{nullptr, 64}, {"1", 16}, {"8", 128}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scale ? c.scale : "default");
        RunOptions opt;
        if (c.scale) opt.set_env["TOLVENAR_UNIT_HEAP_SCALE"] = c.scale;
        opt.set_env["TOLVENAR_LOG_HEAPS"] = "1";
        RunResult r = run_scenario("heaps", opt);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::string units = std::to_string(c.units);
        for (int round : {1, 2})
            EXPECT_TRUE(has(r.err, "[demo] heaps: round " + std::to_string(round) + ": " + units +
                                       " units of 64 bytes from a 1024-byte heap, span " +
                                       std::to_string(c.units * 64) + " bytes, again 0\n"))
                << r.err;
        // Both heaps were made through the wrapper; the empty heap is
        // reported once for its call site, though it failed four times.
        const int scale = c.scale ? std::atoi(c.scale) : 4;
        const std::string made = "[heaps] unit heap 0x400 bytes, unit 0x40 (16 units, x" +
                                 std::to_string(scale < 2 ? 1 : scale) + ") from lr ";
        EXPECT_EQ(tavo_test::lines_with(r.err, made).size(), 2u) << r.err;
        // Only one failure line is expected for the empty heap's call site, though allocation from
        // it fails more than once.
        std::vector<std::string> failed = tavo_test::lines_with(r.err, "[heaps] unit heap allocation FAILED (size 0) from lr ");
        EXPECT_EQ(failed.size(), 1u) << r.err;
        EXPECT_TRUE(has(r.err, "[demo] main returned 0\n")) << r.err;
    }
}

TEST(KernelDemo, SynchronisationOnWordsInsideAUnitHeap)
{
    // The enlarged heap lies outside the game's memory; scale 1 keeps it in
    // the game's own. Either way every word must be one the kernel takes.
    const struct {
        const char *scale;
        const char *where;
    } cases[] = {{nullptr, "outside"}, {"1", "inside"}};
    // Each case must report where the unit lies and still finish the worker with all four counts.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scale ? c.scale : "default");
        RunOptions opt;
        if (c.scale) opt.set_env["TOLVENAR_UNIT_HEAP_SCALE"] = c.scale;
        RunResult r = run_scenario("heap-sync", opt);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        expect_start(r, "heap-sync");
        for (const std::string &line :
             {"[demo] heap-sync: the unit lies " + std::string(c.where) + " the game's own memory\n",
              std::string("[demo] heap-sync: worker ended, counter 4 of 4\n"),
              std::string("[demo] heap-sync: ok\n[demo] main returned 0\n")})
            EXPECT_TRUE(has(r.err, line)) << line << "\n" << r.err;
        // No line containing "answered" may appear in either placement.
        EXPECT_FALSE(has(r.err, "answered")) << r.err;
    }
}

TEST(KernelDemo, SharedFontBytesAtTheReturnedAddress)
{
    // The run's working folder is this temporary one, so only the fonts written below can be
    // found.
    tavo_test::TempDir cwd;
    bool ok = false;
    // The test needs these two system font files present and readable.
    const std::string standard = tavo_test::read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", &ok);
    ASSERT_TRUE(ok);
    const std::string ext = tavo_test::read_file("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(mkdir(cwd.file("fonts").c_str(), 0755), 0);
    // Each font is stored scrambled under the fonts folder; the scenario must report the plain
    // file's size and checksum, so the bytes at the returned address have had the scramble undone.
    ASSERT_TRUE(tavo_test::write_file(cwd.file("fonts/nintendo_udsg-r_std_003.bfttf"),
                                      font_fixtures::scramble(standard, 0x7A3C5E1Du)));
    ASSERT_TRUE(tavo_test::write_file(cwd.file("fonts/nintendo_ext_003.bfttf"),
                                      font_fixtures::scramble(ext, 0x7A3C5E1Du)));
    // A zlib CRC-32 of the unscrambled bytes, printed as eight lower-case hex digits to match the
    // scenario's output.
    auto crc = [](const std::string &s) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08lx",
                      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef *>(s.data()), (uInt)s.size()));
        return std::string(buf);
    };
    // Fonts are looked up in the working folder; the game-code library is
    // named outright.
    RunOptions opt;
    opt.cwd = cwd.path;
    // The game-code library is given by full path, since the working folder is no longer the
    // package folder.
    opt.set_env["TOLVENAR_GAME_LIB"] = tavo_test::package_dir() + "/gamebuild/kestrum.so";
    RunResult r = run_scenario("font", opt);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Type 0 must hold the standard font and type 5 the extension font, each with state 1.
    EXPECT_TRUE(has(r.err, "[demo] font: type 0: state 1, " + std::to_string(standard.size()) + " bytes, crc " +
                               crc(standard) + "\n"))
        << r.err;
    EXPECT_TRUE(has(r.err, "[demo] font: type 5: state 1, " + std::to_string(ext.size()) + " bytes, crc " + crc(ext) +
                               "\n"))
        << r.err;
}

}  // namespace
