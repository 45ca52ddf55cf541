// The crash report through the program: the demo game's guest thread
// faults, the runtime writes the report and has its helper write the core
// file, which readelf and gdb open; then the fatal access report.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <regex>
#include <string>
#include <sys/user.h>
#include <vector>

#include "tests/runtime/core/diag/core_file.h"
#include "tests/support/test_util.h"

namespace {

using tavo_test::RunOptions;
using tavo_test::RunResult;
using tavo_test::TempDir;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string program() { return tavo_test::package_dir() + "/build/tavo"; }

// Runs a scenario in its own working folder (where "crash/" goes).
RunResult run_scenario(const TempDir &cwd, const std::string &scenario, RunOptions opt = {})
{
    // Variables the caller did not set are removed, so the calling shell's environment cannot
    // change the run; a test that sets one, such as TAVO_NO_MINIDUMP, keeps it.
    opt.set_env["TAVO_DEMO_SCENARIO"] = scenario;
    opt.set_env["TOLVENAR_DATA_ROOT"] = tavo_test::package_dir();
    for (const char *v : {"TAVO_RELAUNCH", "TAVO_NO_MINIDUMP", "TAVO_STALL", "TAVO_WATCHDOG", "TAVO_DETERMINISTIC"})
        if (!opt.set_env.count(v)) opt.unset_env.push_back(v);
    opt.cwd = cwd.path;
    return tavo_test::run({program(), tavo_test::package_dir() + "/targets"}, opt);
}

// Entry names in the crash folder, without dot entries, sorted; the list is empty when the folder
// was never made.
std::vector<std::string> crash_files(const TempDir &cwd)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(cwd.file("crash").c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// One crashing run: its result, the report and dump paths taken from the [crash] line, the
// report's text, and the host pc read from that text (0 when not found).
struct crash_run {
    RunResult r;
    std::string report_path, dump_path, report;
    uint64_t pc = 0;
};

crash_run crash(const TempDir &cwd, const std::string &scenario)
{
    crash_run c;
    c.r = run_scenario(cwd, scenario);
    std::smatch m;
    // Only a line saying both files were written and the helper exited with 0 matches. Without it
    // the paths and report stay empty, and the tests assert on that.
    const std::regex line(R"(\[crash\] report (crash/crash_\d{8}_\d{6}\.txt), minidump (crash/crash_\d{8}_\d{6}\.dmp) \(written, helper exit 0\)\n)");
    if (std::regex_search(c.r.err, m, line)) {
        c.report_path = cwd.file(m[1]);
        c.dump_path = cwd.file(m[2]);
        c.report = tavo_test::read_file(c.report_path);
    }
    std::smatch p;
    // The pc is the hex after "at host pc 0x", so "at host pc 0x7f12" gives 0x7f12. It ties
    // together the report, the fatal access report, the core's rip and gdb's frame 0.
    if (std::regex_search(c.report, p, std::regex("at host pc 0x([0-9a-f]+)"))) c.pc = std::stoull(p[1], nullptr, 16);
    return c;
}

TEST(CrashReport, AGuestThreadWritingToTheNullPage)
{
    TempDir cwd;
    const crash_run c = crash(cwd, "crash");
    ASSERT_FALSE(c.report.empty()) << c.r.err;
    // After writing its report the process ends by abort, not by the segmentation fault itself.
    EXPECT_EQ(c.r.signal, SIGABRT) << c.r.err;
    // The report, then the fatal access report naming the same pc.
    const size_t report_at = c.r.err.find("[crash] report ");
    const size_t fatal_at = c.r.err.find("\n*** exception c0000005 accessing 0x10\n");
    EXPECT_LT(report_at, fatal_at) << c.r.err;
    char pc_line[64];
    // The fatal access report prints the pc as bare hex, without 0x or padding, followed by " (".
    std::snprintf(pc_line, sizeof pc_line, "    host pc %llx (", (unsigned long long)c.pc);
    EXPECT_TRUE(has(c.r.err, pc_line)) << c.r.err;

    // The report's head is matched line by line from its start: the exception, the pc, the access
    // kind and address, the last frame, two register lines, then the guest thread list.
    EXPECT_TRUE(std::regex_search(c.report, std::regex(R"(^tavo crash report\nexception c0000005 at host pc 0x[0-9a-f]+, write to address 10\nlast presented frame 0\nrip [0-9a-f]{16} rsp [0-9a-f]{16} rbp [0-9a-f]{16}\nrax [0-9a-f]{16} rbx [0-9a-f]{16} rcx [0-9a-f]{16} rdx [0-9a-f]{16}\n\nguest threads:\n\[wd\] anchor kernel_dump_threads=)")))
        << c.report;
    char rip[32];
    std::snprintf(rip, sizeof rip, "rip %016llx ", (unsigned long long)c.pc);
    EXPECT_TRUE(has(c.report, rip)) << c.report;
    // The crashing guest thread (handle 102) and the main one.
    EXPECT_TRUE(has(c.report, " h=102 prio 44 entry ")) << c.report;
    EXPECT_TRUE(has(c.report, " h=101 prio 44 entry ")) << c.report;
    EXPECT_TRUE(has(c.report, "[wd] 2 threads, 1 blocked in the kernel\n")) << c.report;
    // The report names its dump relative to the working folder: crash/ and the dump's file name.
    EXPECT_TRUE(has(c.report, "\nminidump: crash/" + c.dump_path.substr(c.dump_path.rfind('/') + 1) + "\n")) << c.report;

    // The core file: the crashing thread first, stopped by SIGSEGV at the pc.
    const core_file::core core = core_file::read(c.dump_path);
    ASSERT_TRUE(core.ok);
    const auto threads = core_file::threads(core);
    ASSERT_GE(threads.size(), 3u);
    EXPECT_EQ(threads[0].pr_cursig, SIGSEGV);
    user_regs_struct regs;
    // pr_reg holds the registers in user_regs_struct's layout, so copying it out gives rip.
    std::memcpy(&regs, &threads[0].pr_reg, sizeof regs);
    EXPECT_EQ(regs.rip, c.pc);
    // These notes describe the process and must appear once each, while NT_PRSTATUS appears once
    // per thread.
    for (uint32_t type : {NT_PRPSINFO, NT_SIGINFO, NT_AUXV, NT_FILE}) EXPECT_EQ(core_file::count(core, type), 1) << type;
    bool kestrum = false, tavo = false;
    for (const std::string &f : core.files) {
        // The mapped file names must include both the game module and the runtime binary, matched
        // by path suffix.
        kestrum |= f.size() > 11 && f.compare(f.size() - 11, 11, "/kestrum.so") == 0;
        tavo |= f.size() > 5 && f.compare(f.size() - 5, 5, "/tavo") == 0;
    }
    EXPECT_TRUE(kestrum && tavo);
    // No dumped segment may overlap the range from 0x7000000000 up to 0x7320000000: each must end
    // at or below its start or begin at or above its end.
    for (const auto &s : core.loads)
        EXPECT_TRUE(s.vaddr + s.size <= 0x7000000000ull || s.vaddr >= 0x7320000000ull) << std::hex << s.vaddr;

    // readelf comes from the READELF variable, and its count of NT_PRSTATUS entries must match the
    // threads parsed here.
    const RunResult re = tavo_test::run({std::getenv("READELF"), "-n", c.dump_path});
    int prstatus = 0;
    for (size_t at = 0; (at = re.out.find("NT_PRSTATUS", at)) != std::string::npos; at++) prstatus++;
    EXPECT_EQ(prstatus, (int)threads.size()) << re.out;
    EXPECT_TRUE(has(re.out, "NT_AUXV") && has(re.out, "NT_FILE")) << re.out;

    const char *gdb = std::getenv("GDB");
    // gdb is optional; without it the test is reported as skipped after the checks above have run.
    if (!gdb || !*gdb) GTEST_SKIP() << "no gdb on this machine (scripts/setup.sh installs it)";
    RunOptions quiet;
    quiet.timeout_s = 300;
    const RunResult g = tavo_test::run({gdb, "-batch", "-nx", "-ex", "info sharedlibrary", "-ex", "bt 1", program(),
                                        c.dump_path},
                                       quiet);
    const std::string all = g.out + g.err;
    EXPECT_TRUE(has(all, "Program terminated with signal SIGSEGV, Segmentation fault.")) << all;
    char frame0[64];
    // gdb prints frame 0's address padded to 16 hex digits, and that frame's function name must
    // start with demo_.
    std::snprintf(frame0, sizeof frame0, "#0  0x%016llx in demo_", (unsigned long long)c.pc);
    EXPECT_TRUE(has(all, frame0)) << all;
    // In gdb's shared library list the game module must show "Yes", meaning its symbols were read.
    EXPECT_TRUE(std::regex_search(all, std::regex(R"(\n0x[0-9a-f]+ +0x[0-9a-f]+ +Yes.*/gamebuild/kestrum\.so\n)"))) << all;
}

TEST(CrashReport, ReadsAndWritesAreTold)
{
    TempDir cwd;
    const crash_run c = crash(cwd, "crash-read");
    ASSERT_FALSE(c.report.empty()) << c.r.err;
    // This scenario faults on a read at 0x28, and both the report and the fatal access report name
    // it.
    EXPECT_TRUE(has(c.report, ", read of address 28\n")) << c.report;
    EXPECT_TRUE(has(c.r.err, "\n*** exception c0000005 accessing 0x28\n")) << c.r.err;
}

TEST(CrashReport, TwoThreadsCrashingAtOnceGiveOneReport)
{
    TempDir cwd;
    const crash_run c = crash(cwd, "crash-two");
    ASSERT_FALSE(c.report.empty()) << c.r.err;
    // Two threads faulting at once still give one [crash] line and one report with one dump.
    EXPECT_EQ(tavo_test::lines_with(c.r.err, "[crash] ").size(), 1u) << c.r.err;
    EXPECT_EQ(crash_files(cwd).size(), 2u);  // one report, one dump
}

TEST(CrashReport, NoMinidumpMeansNoFiles)
{
    TempDir cwd;
    RunOptions opt;
    // Setting the variable, even to an empty value, turns the files off, yet the process still
    // aborts with the fatal access report.
    opt.set_env["TAVO_NO_MINIDUMP"] = "";
    const RunResult r = run_scenario(cwd, "crash", opt);
    EXPECT_EQ(r.signal, SIGABRT) << r.err;
    EXPECT_TRUE(has(r.err, "\n*** exception c0000005 accessing 0x10\n")) << r.err;
    EXPECT_FALSE(has(r.err, "[crash] report")) << r.err;
    EXPECT_TRUE(crash_files(cwd).empty());
}

}  // namespace
