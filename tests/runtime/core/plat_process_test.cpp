// Process set-up: the own log file, the fatal notice text, symbols and the
// crash hooks.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "runtime/core/plat.h"
#include "runtime/core/plat_process.h"
#include "tests/support/test_util.h"

namespace {
std::string notice(const std::string &tail, const char *path = "/pkg/build/kestorn.log")
{
    char out[1024];
    plat_fatal_notice_text(tail.data(), tail.size(), path, out, sizeof out);
    return out;
}
// Hint line that the first case expects after a quoted vkCreateDevice failure and that the
// long-line case expects to be absent.
const char *kHint = "Tolvenar needs a graphics driver with Vulkan 1.3";
}  // namespace

TEST(PlatFatalNotice, TextFromTheLogTail)
{
    // With two FATAL: lines in the tail, the notice quotes the last one, not the first, and it
    // drops the non-FATAL line after it.
    std::string t = notice("[boot] x\nFATAL: first\n[vk] y\nFATAL: vkCreateDevice failed: -3 (device.cpp:10)\n[vk] after\n");
    EXPECT_EQ(t, std::string("Tolvenar stopped because of an error:\n\nFATAL: vkCreateDevice failed: -3 (device.cpp:10)\n\n") +
                     kHint + ": install the latest driver for your GPU (NVIDIA, AMD or Intel).\n\nDetails: /pkg/build/kestorn.log")
        << t;

    // With no FATAL: line, a line starting with *** is quoted instead.
    t = notice("hello\n*** exception c0000005 accessing 0x10\nmore\n");
    EXPECT_EQ(t, "Tolvenar stopped because of an error:\n\n*** exception c0000005 accessing 0x10\n\nDetails: /pkg/build/kestorn.log");

    // With neither marker, the headline ends in a full stop instead of a colon and no line is
    // quoted.
    t = notice("nothing to see\n");
    EXPECT_EQ(t, "Tolvenar stopped because of an error.\n\nDetails: /pkg/build/kestorn.log");

    // "FATAL: " wins over a later "*** ", and the quoted line is cut at 600.
    std::string longline = "FATAL: " + std::string(700, 'x');
    t = notice(longline + "\n*** later\n");
    // The quoted line is cut to 600 characters: 7 for the "FATAL: " prefix plus 593 x's. So a run
    // of 593 x's is found and a run of 594 is not.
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
    // rfind with position 0 only matches at the start, so this checks that the directory is a
    // prefix of the path.
    EXPECT_EQ(std::string(path).rfind(dir, 0), 0u);
    char tiny[4];
    // A 4-byte buffer cannot hold the path, so the call must return false.
    EXPECT_FALSE(plat_exe_path(tiny, sizeof tiny));

    // off starts at 99 so the check below shows that plat_symbol wrote the offset.
    uint64_t off = 99;
    // An address 3 bytes into plat_now_ns must resolve to that function's name with offset 3.
    const char *name = plat_symbol((uint64_t)&plat_now_ns + 3, &off);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "plat_now_ns");
    EXPECT_EQ(off, 3u);
    // For a libc function, the returned name must contain the module name libc.so with no slash,
    // that is, without its directory.
    name = plat_symbol((uint64_t)&strlen, &off);
    ASSERT_NE(name, nullptr);
    EXPECT_NE(std::strstr(name, "libc.so"), nullptr) << name;
    EXPECT_EQ(std::strchr(name, '/'), nullptr) << "the module's name without its folder";
    // An address this low lies in no loaded module, so no name is returned.
    EXPECT_EQ(plat_symbol(0x10, &off), nullptr);
}

using PlatProcessDeathTest = testing::Test;

TEST(PlatProcessDeathTest, AbortPrintsItsBacktrace)
{
    // The death test runs the block in a child process. Once the crash hook is installed, abort
    // must print a [crash] line naming abort() followed by the first backtrace frame, #0.
    EXPECT_DEATH(
        {
            plat_crash_handler_install();
            std::abort();
        },
        "\\[crash\\] abort\\(\\) called\n  #0 ");
}

// The log file: a probe program copied into a folder of its own, started
// with and without standard error.
class PlatLog : public testing::Test {
protected:
    tavo_test::TempDir dir;
    std::string probe;
    void SetUp() override
    {
        // The probe runs from a copy in the temporary directory, and the tests look for
        // kestorn.log and kestorn.prev.log next to that copy.
        probe = dir.file("probe");
        ASSERT_TRUE(tavo_test::copy_file(tavo_test::test_bin_dir() + "/plat_log_probe", probe));
    }
    // close_stderr starts the probe without standard error, and close_all also closes standard
    // output and input. Every run drops KESTORN_LOG_APPEND from the inherited environment; the
    // append check supplies it through env.
    tavo_test::RunResult run(bool close_stderr, bool close_all = false,
                             std::map<std::string, std::string> env = {})
    {
        tavo_test::RunOptions o;
        o.close_stderr = close_stderr;
        o.close_stdout = close_all;
        o.close_stdin = close_all;
        o.set_env = env;
        o.unset_env = {"KESTORN_LOG_APPEND"};
        return tavo_test::run({probe}, o);
    }
};

TEST_F(PlatLog, WithStandardErrorNoLogIsWritten)
{
    // With standard error open, output stays on it, the probe reports an empty log path, and no
    // log file appears.
    auto r = run(false);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("probe: to stderr"), std::string::npos);
    EXPECT_NE(r.err.find("probe: log path ''"), std::string::npos);
    EXPECT_FALSE(tavo_test::file_exists(dir.file("kestorn.log")));
}

TEST_F(PlatLog, WithoutStandardErrorTheLogMovesAndChildrenAppend)
{
    // A stale log is planted first so the run can be checked to move it to kestorn.prev.log and
    // start a fresh log.
    ASSERT_TRUE(tavo_test::write_file(dir.file("kestorn.log"), "old run\n"));
    auto r = run(true);
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(tavo_test::read_file(dir.file("kestorn.prev.log")), "old run\n");
    std::string log = tavo_test::read_file(dir.file("kestorn.log"));
    EXPECT_EQ(log.find("old run"), std::string::npos) << "the new log starts empty";
    EXPECT_NE(log.find("probe: to stderr"), std::string::npos) << log;
    EXPECT_NE(log.find("probe: to stdout"), std::string::npos) << "standard output goes to the log too";
    EXPECT_NE(log.find("probe: child appended"), std::string::npos) << "a child appends to the same log";
    EXPECT_NE(log.find("probe: log path '" + dir.file("kestorn.log") + "'"), std::string::npos) << log;
    EXPECT_NE(log.find("probe: file fd ok"), std::string::npos) << log;

    // With KESTORN_LOG_APPEND the log is kept and appended to.
    r = run(true, false, {{"KESTORN_LOG_APPEND", "1"}});
    ASSERT_EQ(r.exit_code, 0);
    std::string again = tavo_test::read_file(dir.file("kestorn.log"));
    // rfind with position 0 checks that the first run's whole log is a prefix of the new one.
    EXPECT_EQ(again.rfind(log, 0), 0u) << "appended after the first run's lines";
    EXPECT_GT(again.size(), log.size());
    // In append mode the log is not rotated again, so kestorn.prev.log still holds the planted
    // text.
    EXPECT_EQ(tavo_test::read_file(dir.file("kestorn.prev.log")), "old run\n");
}

TEST_F(PlatLog, StandardDescriptorsAreNeverReused)
{
    // With all three standard descriptors closed, the lowest free descriptor would be one of 0 to
    // 2. The test expects the probe's "file fd ok" line, which by the test's name reports that its
    // file did not land on one of them.
    auto r = run(true, true);
    ASSERT_EQ(r.exit_code, 0);
    std::string log = tavo_test::read_file(dir.file("kestorn.log"));
    EXPECT_NE(log.find("probe: file fd ok"), std::string::npos) << log;
}
