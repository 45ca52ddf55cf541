// Process set-up: the own log file, the fatal notice text, symbols and the
// crash hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "runtime/core/plat/plat.h"
#include "runtime/core/plat/plat_process.h"
#include "tests/support/test_util.h"

namespace {
// Formats the notice for a log tail into a 1024-byte buffer. The tail is passed with its length,
// so it need not end in a nul. The log path defaults to the one the expected texts quote.
std::string notice(const std::string &tail, const char *path = "/pkg/build/kestorn.log")
{
    char out[1024];
    plat_fatal_notice_text(tail.data(), tail.size(), path, out, sizeof out);
    return out;
}
// The start of the hint that the notice adds only after a quoted device-creation failure. The
// long-line case checks that it stays out.
const char *kHint = "Tolvenar needs a graphics driver with Vulkan 1.3";
}  // namespace

TEST(PlatFatalNotice, TextFromTheLogTail)
{
    // The tail holds two FATAL lines. The expected text quotes only the later one, then the hint,
    // and nothing of the line after it.
    std::string t = notice("[boot] x\nFATAL: first\n[vk] y\nFATAL: vkCreateDevice failed: -3 (device.cpp:10)\n[vk] after\n");
    EXPECT_EQ(t, std::string("Tolvenar stopped because of an error:\n\nFATAL: vkCreateDevice failed: -3 (device.cpp:10)\n\n") +
                     kHint + ": install the latest driver for your GPU (NVIDIA, AMD or Intel).\n\nDetails: /pkg/build/kestorn.log")
        << t;

    // With no FATAL line, the "*** " exception line is quoted instead, and no hint follows.
    t = notice("hello\n*** exception c0000005 accessing 0x10\nmore\n");
    EXPECT_EQ(t, "Tolvenar stopped because of an error:\n\n*** exception c0000005 accessing 0x10\n\nDetails: /pkg/build/kestorn.log");

    // With no marker line, the first sentence ends in a full stop rather than a colon, and nothing
    // is quoted.
    t = notice("nothing to see\n");
    EXPECT_EQ(t, "Tolvenar stopped because of an error.\n\nDetails: /pkg/build/kestorn.log");

    // "FATAL: " wins over a later "*** ", and the quoted line is cut at 600.
    std::string longline = "FATAL: " + std::string(700, 'x');
    t = notice(longline + "\n*** later\n");
    // The cap counts the whole quoted line: "FATAL: " is 7 characters, so 7 + 593 x's make exactly
    // 600, and a 594th x must be missing.
    EXPECT_NE(t.find(std::string(593, 'x')), std::string::npos);
    EXPECT_EQ(t.find(std::string(594, 'x')), std::string::npos);
    EXPECT_EQ(t.find("later"), std::string::npos);
    EXPECT_EQ(t.find(kHint), std::string::npos);
}

TEST(PlatProcess, ExePathAndSymbols)
{
    char path[512], dir[512];
    ASSERT_TRUE(plat_exe_path(path, sizeof path));
    EXPECT_NE(std::strstr(path, "plat_process_test"), nullptr);
    ASSERT_TRUE(plat_exe_dir(dir, sizeof dir));
    // A result of 0 from rfind(dir, 0) means the full path begins with the folder.
    EXPECT_EQ(std::string(path).rfind(dir, 0), 0u);
    char tiny[4];
    // A 4-byte buffer cannot hold the path, so the call has to report false.
    EXPECT_FALSE(plat_exe_path(tiny, sizeof tiny));

    // The offset is preset to 99 so that a call which leaves it alone cannot pass as 3.
    uint64_t off = 99;
    const char *name = plat_symbol((uint64_t)&plat_now_ns + 3, &off);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "plat_now_ns");
    EXPECT_EQ(off, 3u);
    // A libc function is named by its module, such as "libc.so.6", and not by a path.
    name = plat_symbol((uint64_t)&strlen, &off);
    ASSERT_NE(name, nullptr);
    EXPECT_NE(std::strstr(name, "libc.so"), nullptr) << name;
    EXPECT_EQ(std::strchr(name, '/'), nullptr) << "the module's name without its folder";
    // Address 0x10 lies in no loaded module, so no name is found.
    EXPECT_EQ(plat_symbol(0x10, &off), nullptr);
}

// A function that only the program's own symbol table names.
static __attribute__((noinline)) void tavo_test_static_frame(void (*then)())
{
    then();
    // The empty volatile asm after the call keeps the call from becoming a tail jump. This frame
    // stays on the stack while `then` runs, so the backtrace can pass through it.
    __asm__ volatile("");
}

TEST(PlatProcess, StaticFunctionsAreNamedFromTheProgramsSymbolTable)
{
    uint64_t off = 99;
    const char *name = plat_symbol((uint64_t)&tavo_test_static_frame + 2, &off);
    ASSERT_NE(name, nullptr);
    EXPECT_NE(std::strstr(name, "tavo_test_static_frame"), nullptr) << name;
    EXPECT_EQ(off, 2u);
    // A backtrace through it names it instead of printing an offset.
    testing::internal::CaptureStderr();
    tavo_test_static_frame(plat_print_backtrace);
    const std::string bt = testing::internal::GetCapturedStderr();
    EXPECT_NE(bt.find("tavo_test_static_frame"), std::string::npos) << bt;
}

using PlatProcessDeathTest = testing::Test;

[[noreturn]] static __attribute__((noinline)) void tavo_test_backtrace_and_exit()
{
    plat_print_backtrace();
    // _exit skips the stdio flush, so anything still buffered would be lost before the death test
    // reads standard error.
    std::fflush(stderr);
    _exit(3);
}

// Ends in a call that never returns, as a function ending in rt_fatal does:
// its return address lies one byte past its own end.
[[noreturn]] static __attribute__((noinline)) void tavo_test_ends_in_a_call_that_never_returns(volatile int *n)
{
    *n = *n + 1;
    tavo_test_backtrace_and_exit();
}

TEST(PlatProcessDeathTest, FramesEndingInACallThatNeverReturnsAreNamed)
{
    // The child must exit with code 3, and its backtrace must name the frame whose return address
    // lies past its end.
    EXPECT_EXIT(
        {
            volatile int n = 0;
            tavo_test_ends_in_a_call_that_never_returns(&n);
        },
        testing::ExitedWithCode(3), "tavo_test_ends_in_a_call_that_never_returns");
}

TEST(PlatProcessDeathTest, AbortPrintsItsBacktrace)
{
    // The pattern is a regex, hence the escapes. The report's first line must be followed directly
    // by the first frame, "  #0 ".
    EXPECT_DEATH(
        {
            plat_crash_handler_install();
            std::abort();
        },
        "\\[crash\\] abort\\(\\) called\n  #0 ");
}

namespace {

// Each search restarts one character past the last match, so overlapping matches count: "aa"
// occurs twice in "aaa".
size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

}  // namespace

TEST(PlatProcessDeathTest, TwoThreadsFaultingAtOnceGiveOneWholeReport)
{
    // A copy of this process whose standard error the test reads: two of
    // its threads fault at the same moment.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        // The crash report goes to standard error, which now feeds the pipe that the parent reads.
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        plat_crash_handler_install();
        std::atomic<int> ready{0};
        // Each thread spins until both have arrived, so the two faults happen as close together as
        // possible.
        auto fault = [&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {}
            *(volatile int *)0x7400000000ull = 1;
        };
        std::thread a(fault), b(fault);
        a.join();
        b.join();
        // This is reached only if neither fault ended the process, and the WIFSIGNALED check below
        // then fails.
        _exit(0);
    }
    // The parent must close its write end, or read would never see end-of-file after the child
    // dies.
    close(fds[1]);
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << err;
    EXPECT_EQ(WTERMSIG(status), SIGABRT) << "the report must end in its abort\n" << err;
    // There are two faulting threads, yet the report must contain exactly one exception line and
    // one backtrace header.
    EXPECT_EQ(count_of(err, "*** exception c0000005 accessing 0x7400000000"), 1u) << err;
    EXPECT_EQ(count_of(err, "host backtrace (guest functions are f_<addr>):\n"), 1u) << err;
}

// The log file: a probe program copied into a folder of its own, started
// with and without standard error.
class PlatLog : public testing::Test {
protected:
    // The tests look for kestorn.log and kestorn.prev.log in this folder, next to the probe's
    // copy.
    tavo_test::TempDir dir;
    std::string probe;
    void SetUp() override
    {
        probe = dir.file("probe");
        ASSERT_TRUE(tavo_test::copy_file(tavo_test::test_bin_dir() + "/plat_log_probe", probe));
    }
    // close_all also closes standard input and output. The extra variables in env are set for the
    // probe.
    tavo_test::RunResult run(bool close_stderr, bool close_all = false,
                             std::map<std::string, std::string> env = {})
    {
        tavo_test::RunOptions o;
        o.close_stderr = close_stderr;
        o.close_stdout = close_all;
        o.close_stdin = close_all;
        o.set_env = env;
        // KESTORN_LOG_APPEND is removed so that an inherited value cannot switch the log to
        // appending.
        o.unset_env = {"KESTORN_LOG_APPEND"};
        return tavo_test::run({probe}, o);
    }
};

TEST_F(PlatLog, WithStandardErrorNoLogIsWritten)
{
    auto r = run(false);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("probe: to stderr"), std::string::npos);
    // With standard error open, the probe reports an empty log path and no file is created.
    EXPECT_NE(r.err.find("probe: log path ''"), std::string::npos);
    EXPECT_FALSE(tavo_test::file_exists(dir.file("kestorn.log")));
}

TEST_F(PlatLog, WithoutStandardErrorTheLogMovesAndChildrenAppend)
{
    ASSERT_TRUE(tavo_test::write_file(dir.file("kestorn.log"), "old run\n"));
    auto r = run(true);
    ASSERT_EQ(r.exit_code, 0);
    // The previous run's log is moved aside unchanged before the new one starts.
    EXPECT_EQ(tavo_test::read_file(dir.file("kestorn.prev.log")), "old run\n");
    std::string log = tavo_test::read_file(dir.file("kestorn.log"));
    EXPECT_EQ(log.find("old run"), std::string::npos) << "the new log starts empty";
    EXPECT_NE(log.find("probe: to stderr"), std::string::npos) << log;
    EXPECT_NE(log.find("probe: to stdout"), std::string::npos) << "standard output goes to the log too";
    // A child started without standard error runs the set-up itself and
    // appends; what the parent writes afterwards comes after it.
    const size_t mine = log.find("probe: to stderr"), child = log.find("probe: child appended (log path '" +
                                                                      dir.file("kestorn.log") + "')\n"),
                 after = log.find("probe: after the child\n");
    // The child's line must lie between the parent's first line and its line written after the
    // child.
    EXPECT_NE(child, std::string::npos) << log;
    EXPECT_LT(mine, child) << log;
    EXPECT_NE(after, std::string::npos) << log;
    EXPECT_LT(child, after) << log;
    EXPECT_NE(log.find("probe: log path '" + dir.file("kestorn.log") + "'"), std::string::npos) << log;
    EXPECT_NE(log.find("probe: file fd ok"), std::string::npos) << log;

    // With KESTORN_LOG_APPEND the log is kept and appended to.
    r = run(true, false, {{"KESTORN_LOG_APPEND", "1"}});
    ASSERT_EQ(r.exit_code, 0);
    std::string again = tavo_test::read_file(dir.file("kestorn.log"));
    // rfind(log, 0) == 0 means the new file begins with the whole first log, so nothing was
    // replaced.
    EXPECT_EQ(again.rfind(log, 0), 0u) << "appended after the first run's lines";
    EXPECT_GT(again.size(), log.size());
    // Appending leaves the moved-aside log as it was.
    EXPECT_EQ(tavo_test::read_file(dir.file("kestorn.prev.log")), "old run\n");
}

TEST_F(PlatLog, StandardDescriptorsAreNeverReused)
{
    // With descriptors 0 to 2 all closed, a newly opened file would take the lowest free one. The
    // probe's "file fd ok" line is what shows the log did not land there.
    auto r = run(true, true);
    ASSERT_EQ(r.exit_code, 0);
    std::string log = tavo_test::read_file(dir.file("kestorn.log"));
    EXPECT_NE(log.find("probe: file fd ok"), std::string::npos) << log;
}
