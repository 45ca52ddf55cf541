// Start-up: the run modes, the usage text, the relaunch while the guest
// window is taken, and main's loading of the demo game; plus the small
// helpers that main uses.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "runtime/core/boot.h"
#include "runtime/core/loader/loader.h"
#include "tests/support/demo_description.h"
#include "tests/support/test_util.h"

// The process environment, copied by TheCopyDiesWithItsParent so the spawned program gets the
// test's variables without TAVO_RELAUNCH.
extern char **environ;

namespace {

using tavo_test::RunOptions;
using tavo_test::RunResult;

// The usage text exactly as expected: UsageWithoutArguments compares the whole of standard error
// with it, and ExitsWithTheCopysCode only looks for it inside the output.
const char k_usage[] = "usage: tavo_boot <dump dir with exefs/ and romfs/> [seconds]\n";

std::string tavo() { return tavo_test::package_dir() + "/build/tavo"; }
std::string demo() { return tavo_test::package_dir() + "/targets"; }

// Returns the variable's value, or "" while marking the test failed, so the test still runs on
// instead of dereferencing null.
std::string env_or_fail(const char *name)
{
    const char *v = std::getenv(name);
    EXPECT_TRUE(v && *v) << name << " is not set";
    return v ? v : "";
}

// Options are taken by value, so the defaults and the unset variables below change only this run
// and not the caller's options.
RunResult run_tavo(const std::vector<std::string> &args, RunOptions opt = {})
{
    std::vector<std::string> argv{tavo()};
    argv.insert(argv.end(), args.begin(), args.end());
    // In the package folder, as the launcher starts it: the demo game-code
    // library is found in its gamebuild folder.
    if (opt.cwd.empty()) opt.cwd = tavo_test::package_dir();
    opt.unset_env.push_back("TOLVENAR_GAME_LIB");
    opt.unset_env.push_back("TOLVENAR_DATA_ROOT");
    opt.unset_env.push_back("TAVO_RELAUNCH");
    opt.unset_env.push_back("TOLVENAR_HLE_SKIP");
    opt.unset_env.push_back("TAVO_LIST_IMPORTS");
    return tavo_test::run(argv, opt);
}

// The boot line expected for one try; again is true for tries that start another copy and false
// for the try that gives up.
std::string relaunch_line(int tries, bool again)
{
    return "[boot] guest address range 7000000000-7320000000 is not free (try " + std::to_string(tries) + ")" +
           (again ? ": starting again" : "");
}

const char k_fatal_taken[] = "FATAL: guest address range 7000000000-7320000000 is not free";

// ---- helpers of main ----

TEST(BootHelpers, RelaunchCount)
{
    // Expected counts: leading digits are read and trailing text is dropped ("12x" gives 12); a
    // sign gives 0; a leading blank is skipped; more than 15 characters of zeros hide the 9; a
    // huge value is capped at 1000000.
    const struct {
        const char *value;
        int want;
    } cases[] = {
        {nullptr, 0}, {"", 0},  {"abc", 0}, {"0", 0}, {"3", 3},        {"8", 8},
        {"12x", 12},  {"-2", 0}, {" 5", 5}, {"000000000000000000009", 0}, // only 15 characters count
        {"99999999999999", 1000000},
    };
    // Null is printed as "(null)" because streaming a null char pointer into the failure message
    // is not allowed.
    for (const auto &c : cases) EXPECT_EQ(boot_relaunch_count(c.value), c.want) << (c.value ? c.value : "(null)");
}

TEST(BootHelpers, PathsFitOrFail)
{
    // 1007 'd's plus the 16 characters of "/exefs/main.npdm" make a 1023-character npdm path,
    // which is accepted; one more character is refused.
    boot_paths p;
    ASSERT_TRUE(boot_make_paths("targets", &p));
    EXPECT_STREQ(p.exefs, "targets/exefs");
    EXPECT_STREQ(p.romfs, "targets/romfs");
    EXPECT_STREQ(p.npdm, "targets/exefs/main.npdm");
    // The npdm path is the longest: dump + "/exefs/main.npdm" (16 more).
    EXPECT_TRUE(boot_make_paths(std::string(1023 - 16, 'd').c_str(), &p));
    EXPECT_EQ(std::strlen(p.npdm), 1023u);
    EXPECT_FALSE(boot_make_paths(std::string(1024 - 16, 'd').c_str(), &p));
}

TEST(BootHelpers, MainThreadParametersFromNpdm)
{
    tavo_test::TempDir dir;
    // Builds a file of the given size that starts with up to 4 bytes of magic, holds 0x1C at
    // offset 0x0E and, when there are at least 0x20 bytes, a 32-bit value 0x40000 in host byte
    // order at offset 0x1C.
    auto npdm = [](size_t size, const char *magic) {
        std::string d(size, '\0');
        std::memcpy(&d[0], magic, std::min<size_t>(4, size));
        if (size > 0x0E) d[0x0E] = 0x1C;
        if (size >= 0x20) {
            const uint32_t stack = 0x40000;
            std::memcpy(&d[0x1C], &stack, 4);
        }
        return d;
    };
    // Only a file of at least 128 bytes with "META" is read; every other case returns false and
    // yields 44 and 0x100000.
    const struct {
        const char *name;
        std::string contents;
        bool exists;
        bool from_file;
        int prio;
        uint32_t stack;
    } cases[] = {
        {"full header", npdm(128, "META"), true, true, 0x1C, 0x40000},
        {"longer file", npdm(0x400, "META"), true, true, 0x1C, 0x40000},
        {"127 bytes", npdm(127, "META"), true, false, 44, 0x100000},
        {"wrong magic", npdm(128, "METB"), true, false, 44, 0x100000},
        {"empty", "", true, false, 44, 0x100000},
        {"missing", "", false, false, 44, 0x100000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses its own file; for "missing", nothing is written, so the path does not
        // exist.
        const std::string path = dir.file(std::string(c.name) + ".npdm");
        if (c.exists) {
            ASSERT_TRUE(tavo_test::write_file(path, c.contents));
        }
        // The outputs start at values that no case expects, so each case shows that the function
        // writes them, including when it fails.
        int prio = -1;
        uint32_t stack = 0;
        EXPECT_EQ(boot_read_npdm(path.c_str(), &prio, &stack), c.from_file);
        EXPECT_EQ(prio, c.prio);
        EXPECT_EQ(stack, c.stack);
    }
}

TEST(BootHelpers, ModuleInitialiserWithoutEntriesCallsNothing)
{
    // An init array of zero entries only: nothing is called (a call would
    // stop the test), and the line reports the module's table.
    uint64_t zeros[3] = {0, 0, 0};
    // The global module table is filled by hand for slot 1; it is reset at the end so that later
    // tests see no modules.
    g_nmodules = 2;
    g_modules[1] = {};
    g_modules[1].name = "sdk";
    g_modules[1].init_array = (uint64_t)(uintptr_t)zeros;
    // init_arraysz is in bytes: 3 entries of 8 bytes make 24, which the line reports as 3
    // init_array entries.
    g_modules[1].init_arraysz = sizeof zeros;
    testing::internal::CaptureStderr();
    rtld_init_sdk(nullptr);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "init sdk (DT_INIT 0, 3 init_array entries)\n");
    g_nmodules = 0;
    g_modules[1] = {};
}

// ---- the program ----

TEST(BootProgram, UsageWithoutArguments)
{
    RunResult r = run_tavo({});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, k_usage);
}

// It runs twice, with only the dump folder and with two extra arguments; both runs must print the
// same lines.
TEST(BootProgram, LoadsTheDemoGame)
{
    // From demo/demo_game.txt: main's dynamic symbols are the null one, its
    // imports and its global definitions; it binds nvnBootstrapLoader, three unit-heap,
    // three shared-font and four display functions and nine of the movie
    // library (host rows) and nn::fs::MountRom (nothing implements it) to stubs; the sdk has 17 and
    // binds nothing to stubs. Arguments after the dump folder are ignored.
    for (auto args : {std::vector<std::string>{demo()}, std::vector<std::string>{demo(), "30", "extra"}}) {
        RunResult r = run_tavo(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The expected symbol count is taken from the demo's description, so the test follows the
        // demo instead of a fixed number.
        const std::string main_syms = std::to_string(tavo_test::demo_module("main").dynamic_symbols());
        EXPECT_TRUE(std::regex_search(r.err, std::regex("(^|\n)loaded main  at 7000000000 size [0-9a-f]+ syms " +
                                                        main_syms + "\n")))
            << r.err;
        EXPECT_TRUE(std::regex_search(r.err, std::regex("\nloaded sdk   at 7004000000 size [0-9a-f]+ syms 17\n")))
            << r.err;
        EXPECT_NE(r.err.find("relocated main  (24 imports bound to host stubs)\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("relocated sdk   (0 imports bound to host stubs)\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
    }
}

// Started without standard error (as a launcher without a console starts
// it), the program writes its lines to build/kestorn.log beside it, even
// though descriptors were opened while the guest window was reserved.
TEST(BootProgram, WithoutStandardErrorTheLogIsTheProgramsFile)
{
    // The log is removed before the run so that only this run's lines are checked, and removed
    // again afterwards.
    const std::string log = tavo_test::package_dir() + "/build/kestorn.log";
    std::remove(log.c_str());
    RunOptions opt;
    opt.close_stderr = true;
    // Unsetting KESTORN_LOG_APPEND keeps the run's own setting from deciding how the log is
    // written.
    opt.unset_env = {"KESTORN_LOG_APPEND"};
    RunResult r = run_tavo({demo()}, opt);
    EXPECT_EQ(r.exit_code, 0);
    const std::string text = tavo_test::read_file(log);
    EXPECT_NE(text.find("relocated main  ("), std::string::npos) << text;
    EXPECT_NE(text.find("[demo] main returned 0"), std::string::npos) << text;
    std::remove(log.c_str());
}

TEST(BootProgram, DemoImportSwitches)
{
    // Skipping nvnBoot leaves one fewer import on a stub, so the count goes from 24 to 23.
    RunOptions skip;
    skip.set_env["TOLVENAR_HLE_SKIP"] = "nvnBoot";
    RunResult r = run_tavo({demo()}, skip);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("relocated main  (23 imports bound to host stubs)\n"), std::string::npos) << r.err;

    RunOptions list;
    // The variable is set but empty, and the only import line expected is the unimplemented
    // MountRom.
    list.set_env["TAVO_LIST_IMPORTS"] = "";
    r = run_tavo({demo()}, list);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tavo_test::lines_with(r.err, "[import]"),
              std::vector<std::string>{"[import] unimplemented main: _ZN2nn2fs8MountRomEPKcPvm"});
}

TEST(BootProgram, RunModes)
{
    // The precompile mode, on a dump without shader files: it ends before
    // anything of the game is loaded.
    tavo_test::TempDir empty;
    // The working folder is also the empty dump, so nothing from the package folder is found.
    RunOptions in_empty;
    in_empty.cwd = empty.path;
    RunResult r = run_tavo({"--precompile", empty.path}, in_empty);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("[precompile] no shader files under " + empty.path + "/romfs\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("loaded"), std::string::npos) << r.err;

    // The minidump helper's mode; no process has that id (above any pid_max):
    // nothing is written.
    r = run_tavo({"--minidump", "999999999", "2", "0x0", "/nonexistent/dump"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find("[crash] minidump: cannot attach to process 999999999"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("loaded"), std::string::npos) << r.err;

    // Too few values: the word is taken as the dump folder of a normal run.
    tavo_test::TempDir cwd;
    // Run in an empty temporary folder, so the relative paths "--precompile/exefs/main" and
    // "--minidump/exefs/main" do not exist and loading fails.
    RunOptions in_tmp;
    in_tmp.cwd = cwd.path;
    r = run_tavo({"--precompile"}, in_tmp);
    EXPECT_NE(r.err.find("FATAL: cannot load --precompile/exefs/main\n"), std::string::npos) << r.err;
    EXPECT_NE(r.exit_code, 0);
    // Three values after --minidump are too few, so this becomes a normal run with the word as the
    // dump folder.
    r = run_tavo({"--minidump", "1", "2", "3"}, in_tmp);
    EXPECT_NE(r.err.find("FATAL: cannot load --minidump/exefs/main\n"), std::string::npos) << r.err;
}

TEST(BootProgram, OverlongDumpFolder)
{
    // 1010 characters plus 16 make 1026, more than the 1023 that PathsFitOrFail accepts, so the
    // program stops before loading.
    RunResult r = run_tavo({std::string(1010, 'x')});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("FATAL: the dump folder's path is too long"), std::string::npos) << r.err;
}

// ---- the guest window taken ----

TEST(BootRelaunch, TriesNineTimesThenStops)
{
    RunOptions opt;
    // The preloaded library named by TAVO_WINDOW_TAKER keeps the range taken for every copy: tries
    // 1 to 8 start again, try 9 stops, and there is a single FATAL line.
    opt.set_env["LD_PRELOAD"] = env_or_fail("TAVO_WINDOW_TAKER");
    RunResult r = run_tavo({demo()}, opt);
    EXPECT_EQ(r.exit_code, 1);
    std::vector<std::string> want;
    for (int i = 1; i <= 8; i++) want.push_back(relaunch_line(i, true));
    want.push_back(relaunch_line(9, false));
    EXPECT_EQ(tavo_test::lines_with(r.err, "[boot] guest address range"), want) << r.err;
    EXPECT_EQ(tavo_test::lines_with(r.err, "FATAL:"), std::vector<std::string>{k_fatal_taken}) << r.err;
    EXPECT_EQ(r.err.find("loaded"), std::string::npos);
}

TEST(BootRelaunch, TryCountFromTheEnvironment)
{
    // The value counts the tries already made: "8" makes this the 9th and last try; "7" allows one
    // more copy; "42" is past the limit and gives up at once.
    const struct {
        const char *value;
        std::vector<std::string> want;
    } cases[] = {
        {"8", {relaunch_line(9, false)}},
        {"7", {relaunch_line(8, true), relaunch_line(9, false)}},
        {"42", {relaunch_line(43, false)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        RunOptions opt;
        opt.set_env["LD_PRELOAD"] = env_or_fail("TAVO_WINDOW_TAKER");
        std::vector<std::string> argv{tavo(), demo()};
        opt.set_env["TAVO_RELAUNCH"] = c.value;
        // Calls run directly, because run_tavo would unset TAVO_RELAUNCH.
        RunResult r = tavo_test::run(argv, opt);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(tavo_test::lines_with(r.err, "[boot] guest address range"), c.want) << r.err;
        EXPECT_EQ(tavo_test::lines_with(r.err, "FATAL:"), std::vector<std::string>{k_fatal_taken}) << r.err;
    }
}

// With BOOT_WINDOW_ONCE there is a single relaunch, and the parent exits with its copy's code: 2
// for usage, 0 for the demo, 255 when the copy is killed.
TEST(BootRelaunch, ExitsWithTheCopysCode)
{
    RunOptions opt;
    opt.set_env["LD_PRELOAD"] = env_or_fail("BOOT_WINDOW_ONCE");
    RunResult r = run_tavo({}, opt);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(tavo_test::lines_with(r.err, "[boot]"), std::vector<std::string>{relaunch_line(1, true)}) << r.err;
    EXPECT_NE(r.err.find(k_usage), std::string::npos) << r.err;

    r = run_tavo({demo()}, opt);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("relocated main  (24 imports bound to host stubs)\n"), std::string::npos) << r.err;

    // A copy killed by a signal has no exit code: the parent reports failure.
    opt.set_env["BOOT_TEST_CHILD_SIGNAL"] = std::to_string(SIGKILL);
    r = run_tavo({demo()}, opt);
    EXPECT_EQ(r.exit_code, 255) << r.err;
}

// No process counts as gone; otherwise the third field of /proc/<pid>/stat is read, where "Z"
// means a zombie and a failed read counts as gone.
bool gone_or_zombie(pid_t pid)
{
    if (kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_s, comm, state;
    stat >> pid_s >> comm >> state;
    return !stat || state == "Z";
}

TEST(BootRelaunch, TheCopyDiesWithItsParent)
{
    tavo_test::TempDir dir;
    const std::string pidfile = dir.file("child.pid");
    std::vector<std::string> env_strs;
    for (char **e = environ; *e; e++)
        if (std::strncmp(*e, "TAVO_RELAUNCH=", 14) != 0) env_strs.push_back(*e);
    // The copy writes its pid to this file, which is how the test finds it.
    env_strs.push_back("LD_PRELOAD=" + env_or_fail("BOOT_WINDOW_ONCE"));
    env_strs.push_back("BOOT_TEST_CHILD_PIDFILE=" + pidfile);
    std::vector<char *> envp, argv;
    for (auto &s : env_strs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = tavo(), dump = demo();
    argv = {exe.data(), dump.data(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard error goes to /dev/null, so the program runs without a console.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t parent;
    ASSERT_EQ(posix_spawn(&parent, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);

    pid_t child = 0;
    // Polls every 10 ms, for at most about 10 s, until the file holds a pid.
    for (int i = 0; i < 1000 && !child; i++) {
        std::ifstream f(pidfile);
        if (!(f >> child)) child = 0;
        if (!child) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(child, 0) << "the relaunched copy never started";
    EXPECT_FALSE(gone_or_zombie(child));
    // SIGKILL gives the parent no chance to end its copy itself; the copy must end on its own when
    // its parent dies.
    kill(parent, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(parent, &status, 0), parent);
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; i++) {
        gone = gone_or_zombie(child);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A copy that outlives its parent is killed, so no process is left after the test.
    if (!gone) kill(child, SIGKILL);
    EXPECT_TRUE(gone) << "the copy outlived its parent";
}

} // namespace
