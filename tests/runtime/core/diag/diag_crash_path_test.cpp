// The fault path when the process is in a bad way: a fault inside the
// allocator (with its lock held) still gets its report and ends; a report
// that cannot end is ended by the deadline with the fault's signal; old
// crash files make room for new ones.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>
#include <set>
#include <string>

#include "runtime/core/diag/diag_crash_internal.h"
#include "tests/support/test_util.h"

namespace {

using tavo_test::RunOptions;
using tavo_test::RunResult;
using tavo_test::TempDir;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::set<std::string> names_in(const std::string &folder)
{
    std::set<std::string> out;
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

// The probe (diag_crash_probe.cpp) in a folder of its own, which is also
// its working folder: its log file and crash folder land there.
struct probe_run {
    TempDir dir;
    RunResult r;
    std::string report;  // the crash report's text
    void run(const std::vector<std::string> &args, RunOptions opt = {})
    {
        const std::string probe = dir.file("probe");
        ASSERT_TRUE(tavo_test::copy_file(tavo_test::test_bin_dir() + "/diag_crash_probe", probe));
        std::vector<std::string> argv = {probe};
        argv.insert(argv.end(), args.begin(), args.end());
        opt.cwd = dir.path;
        // Without the fix the process never ends: the run is bounded well
        // below the 90 s deadline, so that a hang fails here.
        opt.timeout_s = 45;
        for (const char *v : {"TAVO_NO_MINIDUMP", "KESTORN_LOG_APPEND"}) opt.unset_env.push_back(v);
        r = tavo_test::run(argv, opt);
        // In name order the newest report comes last.
        for (const std::string &name : names_in(dir.file("crash")))
            if (name.rfind("crash_", 0) == 0 && name.compare(name.size() - 4, 4, ".txt") == 0)
                report = tavo_test::read_file(dir.file("crash/" + name));
    }
};

TEST(CrashPath, AFaultInsideTheAllocatorGetsItsReportAndEnds)
{
    probe_run p;
    p.run({"malloc"});
    ASSERT_EQ(p.r.signal, SIGABRT) << "the fault path must end in its abort\n" << p.r.err;
    EXPECT_TRUE(std::regex_search(p.r.err, std::regex(R"(\[crash\] report crash/crash_\d{8}_\d{6}\.txt, minidump crash/crash_\d{8}_\d{6}\.dmp \(written, helper exit 0\)\n)")))
        << p.r.err;
    EXPECT_TRUE(has(p.r.err, "\n*** exception c0000005 accessing 0x10\n")) << p.r.err;
    // Frames are named on the fault path: the faulting function and the
    // allocator it runs in.
    EXPECT_TRUE(has(p.r.err, "probe_fault_with_the_lock_held")) << p.r.err;
    EXPECT_TRUE(std::regex_search(p.r.err, std::regex(R"(\n  #\d+ +[0-9a-f]{16} malloc\+[0-9a-f]+\n)"))) << p.r.err;
    EXPECT_EQ(p.report.rfind("tavo crash report\nexception c0000005 at host pc ", 0), 0u) << p.report;
    EXPECT_FALSE(has(p.r.err, "did not end within")) << p.r.err;
}

// The runtime's own log (no standard error) and a display: the fatal
// notice reads the log's end and would show a message box, which allocates.
TEST(CrashPath, TheFatalNoticeOfAFaultInsideTheAllocator)
{
    probe_run p;
    RunOptions opt;
    opt.close_stderr = true;
    opt.set_env["DISPLAY"] = ":97";  // no such display: SDL could not show a box anyway
    opt.unset_env = {"SDL_VIDEO_DRIVER", "WAYLAND_DISPLAY"};
    p.run({"malloc"}, opt);
    const std::string log = tavo_test::read_file(p.dir.file("kestorn.log"));
    ASSERT_EQ(p.r.signal, SIGABRT) << log;
    EXPECT_TRUE(has(log, "\n*** exception c0000005 accessing 0x10\n")) << log;
    EXPECT_TRUE(has(log, "[crash] the stop lies inside the memory allocator: no message box\n")) << log;
    EXPECT_FALSE(p.report.empty());
}

TEST(CrashPath, TheDeadlineEndsAReportThatCannotEnd)
{
    probe_run p;
    p.run({"stderr", "3"});
    ASSERT_EQ(p.r.signal, SIGSEGV) << p.r.err;
    EXPECT_TRUE(has(p.r.err, "[crash] the report of signal 11 did not end within 3 s: the process ends with it\n"))
        << p.r.err;
    EXPECT_EQ(p.report.rfind("tavo crash report\nexception c0000005 at host pc ", 0), 0u) << p.report;
}

// Six crashes of earlier runs lie in the folder (one only as a dump, one
// only as a report), with files that are no crash's: the new crash makes
// five, and only crash files of the older stamps go.
TEST(CrashPath, ACrashKeepsTheFiveNewestCrashes)
{
    probe_run p;
    ASSERT_EQ(mkdir(p.dir.file("crash").c_str(), 0755), 0);
    const char *const old_files[] = {
        "crash_20200101_000000.txt", "crash_20200101_000000.dmp", "crash_20200101_000001.dmp",
        "crash_20200101_000002.txt", "crash_20200101_000002.dmp", "crash_20200102_000000.txt",
        "crash_20200102_000000.dmp", "crash_20200103_000000.txt", "crash_20200103_000000.dmp",
        "crash_20200104_000000.txt",
    };
    const char *const others[] = {"stall_1.txt", "notes.txt", "crash_2020010_000000.txt", "crash_20200101_000000.bin"};
    for (const char *name : old_files) ASSERT_TRUE(tavo_test::write_file(p.dir.file(std::string("crash/") + name), "old"));
    for (const char *name : others) ASSERT_TRUE(tavo_test::write_file(p.dir.file(std::string("crash/") + name), "x"));
    p.run({"malloc"});
    ASSERT_EQ(p.r.signal, SIGABRT) << p.r.err;
    std::set<std::string> left = names_in(p.dir.file("crash"));
    for (const char *name : others) EXPECT_EQ(left.erase(name), 1u) << name;
    for (const char *gone : {"crash_20200101_000000.txt", "crash_20200101_000000.dmp", "crash_20200101_000001.dmp"}) {
        EXPECT_EQ(left.count(gone), 0u) << gone;
        EXPECT_TRUE(has(p.r.err, std::string("[crash] removed the older crash file crash/") + gone +
                                     " (the 5 newest crashes are kept)\n"))
            << p.r.err;
    }
    std::set<std::string> stamps;
    for (const std::string &name : left) stamps.insert(name.substr(6, 15));
    EXPECT_EQ(stamps.size(), 5u) << p.r.err;
    EXPECT_EQ(*stamps.begin(), "20200101_000002");
    EXPECT_EQ(left.size(), 9u);
}

TEST(CrashPath, PruningKeepsTheNewestStamps)
{
    struct row {
        const char *what;
        std::vector<std::string> files;
        int keep;
        std::vector<std::string> left;
    };
    const row rows[] = {
        {"fewer than kept", {"crash_20240101_000000.txt", "crash_20240101_000000.dmp"}, 2,
         {"crash_20240101_000000.dmp", "crash_20240101_000000.txt"}},
        {"one stamp too many",
         {"crash_20240101_000000.txt", "crash_20240101_000001.txt", "crash_20240101_000001.dmp",
          "crash_20231231_235959.dmp"},
         2, {"crash_20240101_000000.txt", "crash_20240101_000001.dmp", "crash_20240101_000001.txt"}},
        {"keep one", {"crash_20240101_000000.txt", "crash_20250101_000000.dmp", "crash_20230101_000000.txt"}, 1,
         {"crash_20250101_000000.dmp"}},
        {"names of other kinds stay",
         {"crash_20200101_000000.log", "crash_2020010a_000000.txt", "crash_20200101-000000.txt",
          "crash_20240101_000000.txt"},
         1, {"crash_20200101-000000.txt", "crash_20200101_000000.log", "crash_2020010a_000000.txt",
             "crash_20240101_000000.txt"}},
    };
    for (const row &r : rows) {
        TempDir dir;
        for (const std::string &f : r.files) ASSERT_TRUE(tavo_test::write_file(dir.file(f), "x"));
        testing::internal::CaptureStderr();
        const int removed = diag_crash_prune(dir.path.c_str(), r.keep);
        testing::internal::GetCapturedStderr();
        const std::set<std::string> left = names_in(dir.path);
        EXPECT_EQ(left, std::set<std::string>(r.left.begin(), r.left.end())) << r.what;
        EXPECT_EQ(removed, (int)(r.files.size() - r.left.size())) << r.what;
    }
}

}  // namespace
