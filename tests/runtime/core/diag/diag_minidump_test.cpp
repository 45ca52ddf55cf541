// The minidump helper against a live process of ours: the core file it
// writes (threads, process notes, memory), and its answers to bad input,
// after which the process runs on.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/user.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/core/diag/diag_crash.h"
#include "tests/runtime/core/diag/core_file.h"
#include "tests/support/test_util.h"

namespace {

using tavo_test::TempDir;

// A child with three threads that sleep until it is killed.
struct sleeper {
    pid_t pid = -1;
    sleeper()
    {
        // In the child, two detached threads and the main thread each block in pause() until
        // killed, giving /proc three tasks; the child never leaves this branch.
        pid = fork();
        if (pid == 0) {
            for (int i = 0; i < 2; i++) std::thread([] { for (;;) pause(); }).detach();
            for (;;) pause();
        }
        // Its threads exist once /proc lists three tasks.
        for (int i = 0; i < 2000 && tasks() < 3; i++) usleep(1000);
    }
    ~sleeper()
    {
        // SIGKILL cannot be caught by the sleeping threads, and waitpid then reaps the child so
        // each test leaves no zombie behind.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    int tasks() const
    {
        // Each entry of /proc/<pid>/task is one thread, and ls prints one name per line when
        // writing to a pipe, so counting newlines counts threads.
        const std::string r = tavo_test::run({"/bin/ls", "/proc/" + std::to_string(pid) + "/task"}).out;
        int n = 0;
        for (char c : r) n += c == '\n';
        return n;
    }
    // The main thread's state: 't' while a tracer holds it.
    char state() const
    {
        const std::string s = tavo_test::read_file("/proc/" + std::to_string(pid) + "/stat");
        // The command name in parentheses may hold spaces or ')', so the state letter is taken two
        // characters after the last ')'; '?' if the file is unreadable or too short.
        const size_t at = s.rfind(')');
        return at == std::string::npos || at + 2 >= s.size() ? '?' : s[at + 2];
    }
};

int helper(std::vector<std::string> args)
{
    // The helper gets a command line as if started as "tavo --minidump ...", so argc counts these
    // two words as well.
    args.insert(args.begin(), {"tavo", "--minidump"});
    std::vector<char *> argv;
    // The pointers point into args, which lives until the helper returns.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return diag_minidump_helper((int)args.size(), argv.data());
}

TEST(MinidumpHelper, WritesEveryThreadOfALiveProcessAsAnElfCore)
{
    sleeper child;
    ASSERT_EQ(child.tasks(), 3);
    TempDir dir;
    const std::string path = dir.file("live.dmp");
    const std::string pid = std::to_string(child.pid);
    // Exit code 0 means the core was written, and the child must then be out of the traced stop
    // again.
    ASSERT_EQ(helper({pid, pid, "0", path}), 0);
    EXPECT_NE(child.state(), 't');  // released again

    const core_file::core c = core_file::read(path);
    ASSERT_TRUE(c.ok);
    const auto threads = core_file::threads(c);
    ASSERT_EQ(threads.size(), 3u);
    EXPECT_EQ(threads[0].pr_pid, child.pid);  // the named thread first
    EXPECT_EQ(threads[0].pr_cursig, 0);       // no crash record: no signal
    EXPECT_EQ(c.notes[0].type, (uint32_t)NT_PRSTATUS);
    // Process-wide notes appear once, while register notes such as NT_FPREGSET appear once per
    // thread, here three times.
    for (uint32_t type : {NT_PRPSINFO, NT_SIGINFO, NT_AUXV, NT_FILE}) EXPECT_EQ(core_file::count(c, type), 1) << type;
    EXPECT_EQ(core_file::count(c, NT_FPREGSET), 3);
    bool program = false;
    // The child is a fork of this test binary, so the NT_FILE list of mapped files names it.
    for (const std::string &f : c.files) program |= f.find("diag_minidump_test") != std::string::npos;
    EXPECT_TRUE(program);
    // Every thread's stack pointer lies in a written segment.
    for (const elf_prstatus &st : threads) {
        user_regs_struct regs;
        std::memcpy(&regs, &st.pr_reg, sizeof regs);
        bool covered = false;
        for (const auto &s : c.loads) covered |= regs.rsp >= s.vaddr && regs.rsp < s.vaddr + s.size;
        EXPECT_TRUE(covered) << std::hex << regs.rsp;
    }

    // readelf reads the notes without this test's core_file parser, as a second check of the same
    // file.
    const tavo_test::RunResult r = tavo_test::run({std::getenv("READELF"), "-n", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    int prstatus = 0;
    for (size_t at = 0; (at = r.out.find("NT_PRSTATUS", at)) != std::string::npos; at++) prstatus++;
    EXPECT_EQ(prstatus, 3) << r.out;
    EXPECT_NE(r.out.find("NT_AUXV"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("NT_FILE"), std::string::npos) << r.out;
}

TEST(MinidumpHelper, BadInputWritesNothingAndLeavesTheProcessRunning)
{
    sleeper child;
    TempDir dir;
    const std::string pid = std::to_string(child.pid);
    // A child that exits at once and is reaped gives a pid that the helper cannot attach to.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    struct {
        std::vector<std::string> args;
        int code;
        std::string path;
    } cases[] = {
        {{pid, pid, "0"}, 2, ""},
        {{std::to_string(gone), std::to_string(gone), "0", dir.file("gone.dmp")}, 3, dir.file("gone.dmp")},
        {{"12x", pid, "0", dir.file("bad.dmp")}, 3, dir.file("bad.dmp")},
        {{pid, pid, "0", dir.file("no/such/dir.dmp")}, 3, dir.file("no/such/dir.dmp")},
        {{pid, pid, "0", "/dev/full"}, 4, ""},
    };
    // The helper's error messages are captured and dropped so they do not clutter the test output.
    testing::internal::CaptureStderr();
    for (const auto &c : cases) {
        // Per the table: 2 for a missing output path; 3 for an exited pid, a malformed pid or a
        // missing directory; 4 when writing to /dev/full fails.
        EXPECT_EQ(helper(c.args), c.code) << c.args[0] << " " << (c.args.size() > 3 ? c.args[3] : "");
        if (!c.path.empty()) {
            EXPECT_FALSE(tavo_test::file_exists(c.path)) << c.path;
        }
        EXPECT_NE(child.state(), 't');
    }
    testing::internal::GetCapturedStderr();
}

}  // namespace
