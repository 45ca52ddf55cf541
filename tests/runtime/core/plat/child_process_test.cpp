/*
 * Tests the platform layer that starts, waits for and stops child programs. plat_spawn takes an
 * argument vector, and plat_spawn_env also an explicit environment. Both send stdout and stderr to
 * an optional file and return a handle that plat_proc_wait, plat_proc_kill and plat_process_id
 * work on. plat_child_group reports the process group that live children share, and it drops back
 * to 0 once the last one is reaped. Tests about the runtime dying or exiting fork a process that
 * spawns a child and then ends. The test process marks itself as child subreaper first, so the
 * orphaned child is reparented here and waitpid can collect it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "runtime/core/plat/child_process.h"
#include "tests/support/test_util.h"

using tavo_test::TempDir;

namespace {

void sleep_ms(long ms)
{
    // Milliseconds are split into seconds and nanoseconds: 1500 gives {1, 500000000}.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

// Polls until the file exists (bounded, so a broken start cannot hang the test).
bool wait_for_file(const std::string &path)
{
    // 1000 tries of 10 ms each bound the wait at roughly ten seconds.
    for (int i = 0; i < 1000; i++) {
        if (tavo_test::file_exists(path)) return true;
        sleep_ms(10);
    }
    return false;
}

TEST(ChildProcess, ArgumentsAreAVectorNotACommandLine)
{
    TempDir dir;
    std::string out = dir.file("out.txt");
    // printf repeats its format for each argument, so each one shows between brackets exactly as
    // passed. That includes the empty string, the quote, the backslashes and the unexpanded $HOME
    // and *.
    const char *argv[] = {"printf", "[%s]", "two words", "", "quote\"inside", "back\\slash\\", "$HOME", "*", nullptr};
    plat_process *p = plat_spawn(argv, out.c_str(), false);
    ASSERT_NE(p, nullptr);
    // With true, the call blocks and returns the exit code.
    EXPECT_EQ(plat_proc_wait(p, true), 0);
    EXPECT_EQ(tavo_test::read_file(out), "[two words][][quote\"inside][back\\slash\\][$HOME][*]");
}

TEST(ChildProcess, OwnEnvironmentAndOutputModes)
{
    TempDir dir;
    std::string out = dir.file("env.txt");
    const char *argv[] = {"/usr/bin/env", nullptr};
    const char *envp[] = {"ALPHA=1", "BETA=two words", nullptr};
    plat_process *p = plat_spawn_env(argv, envp, out.c_str(), false);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(plat_proc_wait(p, true), 0);
    // The child sees exactly the two given variables and nothing inherited.
    EXPECT_EQ(tavo_test::read_file(out), "ALPHA=1\nBETA=two words\n");

    // Appending keeps what is there; the default environment is ours.
    setenv("TAVO_CHILD_TEST_MARK", "inherited", 1);
    p = plat_spawn(argv, out.c_str(), true);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(plat_proc_wait(p, true), 0);
    std::string text = tavo_test::read_file(out);
    // rfind at position 0 checks that the file still starts with the earlier output.
    EXPECT_EQ(text.rfind("ALPHA=1\nBETA=two words\n", 0), 0u);
    EXPECT_NE(text.find("TAVO_CHILD_TEST_MARK=inherited\n"), std::string::npos);
    unsetenv("TAVO_CHILD_TEST_MARK");

    // Without append the file starts empty; errors go to the same file.
    const char *ls[] = {"ls", "/nonexistent-tavo-path", nullptr};
    p = plat_spawn(ls, out.c_str(), false);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(plat_proc_wait(p, true), 0);
    text = tavo_test::read_file(out);
    EXPECT_EQ(text.find("ALPHA"), std::string::npos);
    EXPECT_NE(text.find("nonexistent-tavo-path"), std::string::npos);
}

TEST(ChildProcess, OnlyStandardDescriptorsAreInherited)
{
    TempDir dir;
    int fd = open(dir.file("leak").c_str(), O_WRONLY | O_CREAT, 0644);   // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 3);
    std::string proc_fd = "/proc/self/fd/" + std::to_string(fd);
    const char *argv[] = {"readlink", proc_fd.c_str(), nullptr};
    // With no output file, readlink fails on the descriptor, which is not open in the child, and
    // exits 1.
    plat_process *p = plat_spawn(argv, nullptr, false);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(plat_proc_wait(p, true), 1);
    const char *in[] = {"readlink", "/proc/self/fd/0", nullptr};
    std::string out = dir.file("in.txt");
    // The child's standard input is /dev/null.
    p = plat_spawn(in, out.c_str(), false);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(plat_proc_wait(p, true), 0);
    EXPECT_EQ(tavo_test::read_file(out), "/dev/null\n");
    close(fd);
}

TEST(ChildProcess, StartFailures)
{
    TempDir dir;
    const char *missing[] = {"/nonexistent/program", nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(plat_spawn(missing, nullptr, false), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    // Error 2 is ENOENT, and the start failure is reported on stderr with no handle returned.
    EXPECT_EQ(err, "[plat] could not start /nonexistent/program (error 2)\n");

    // A name without a slash is searched for on PATH and fails the same way.
    const char *unknown[] = {"tavo-no-such-program-name", nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(plat_spawn(unknown, nullptr, false), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("could not start tavo-no-such-program-name"),
              std::string::npos);

    // Not executable.
    ASSERT_TRUE(tavo_test::write_file(dir.file("data.txt"), "x"));
    std::string data = dir.file("data.txt");
    const char *noexec[] = {data.c_str(), nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(plat_spawn(noexec, nullptr, false), nullptr);
    // Error 13 is EACCES: the file exists but cannot be executed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[plat] could not start " + data + " (error 13)\n");

    // An output file that cannot be opened fails silently.
    const char *ok[] = {"true", nullptr};
    std::string bad_out = dir.file("no/such/folder/out.txt");
    testing::internal::CaptureStderr();
    EXPECT_EQ(plat_spawn(ok, bad_out.c_str(), false), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ChildProcess, WaitAndKill)
{
    const char *sleeper[] = {"sleep", "100", nullptr};
    plat_process *p = plat_spawn(sleeper, nullptr, false);
    ASSERT_NE(p, nullptr);
    // With false, the call does not block: -1 means still running.
    EXPECT_EQ(plat_proc_wait(p, false), -1);
    EXPECT_EQ(plat_proc_wait(p, false), -1);   // the handle stays valid
    int pid = plat_process_id(p);
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    // A child ended by a signal reports 255, not the signal number.
    EXPECT_EQ(plat_proc_wait(p, true), 255);   // ended by a signal

    p = plat_spawn(sleeper, nullptr, false);
    ASSERT_NE(p, nullptr);
    pid = plat_process_id(p);
    plat_proc_kill(p);
    // A zombie still answers kill(pid, 0), so ESRCH shows that plat_proc_kill also reaped the
    // child.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);

    const char *exit3[] = {"sh", "-c", "exit 3", nullptr};   // a program of the test, not a command line of ours
    p = plat_spawn(exit3, nullptr, false);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(plat_proc_wait(p, true), 3);
}

TEST(ChildProcess, TheGroupIsForgottenOnceItsLastChildIsReaped)
{
    // An empty group's number may be handed to a stranger's group: neither
    // the next child nor the kill at exit may then use it.
    const char *sleeper[] = {"sleep", "100", nullptr};
    plat_process *a = plat_spawn(sleeper, nullptr, false);
    plat_process *b = plat_spawn(sleeper, nullptr, false);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both children must be in this one group.
    const int group = plat_child_group();
    EXPECT_GT(group, 0);
    EXPECT_EQ(getpgid(plat_process_id(a)), group);
    EXPECT_EQ(getpgid(plat_process_id(b)), group);
    plat_proc_kill(a);
    // Killing one child leaves the group in use while the other still runs.
    EXPECT_EQ(plat_child_group(), group) << "one child is left";
    kill(plat_process_id(b), SIGTERM);
    EXPECT_EQ(plat_proc_wait(b, true), 255);
    EXPECT_EQ(plat_child_group(), 0) << "the group emptied";

    // The next child leads a group of its own.
    plat_process *c = plat_spawn(sleeper, nullptr, false);
    ASSERT_NE(c, nullptr);
    // The new group is numbered after its leader, the new child.
    EXPECT_EQ(plat_child_group(), plat_process_id(c));
    EXPECT_EQ(getpgid(plat_process_id(c)), plat_process_id(c));
    plat_proc_kill(c);
    EXPECT_EQ(plat_child_group(), 0);

    // A child whose program cannot run is reaped at once.
    testing::internal::CaptureStderr();
    const char *dir_as_program[] = {"/", nullptr};
    // The directory cannot be executed, so spawn fails, and the child it forked leaves no group
    // behind.
    EXPECT_EQ(plat_spawn(dir_as_program, nullptr, false), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(plat_child_group(), 0);
}

TEST(ChildProcess, ChildOutlivesTheThreadThatStartedIt)
{
    plat_process *p = nullptr;
    std::thread([&] {
        const char *sleeper[] = {"sleep", "100", nullptr};
        p = plat_spawn(sleeper, nullptr, false);
    }).join();
    ASSERT_NE(p, nullptr);
    // The parent-death signal would have been delivered when the thread ended.
    sleep_ms(200);
    // Still running 200 ms after its starting thread ended.
    EXPECT_EQ(plat_proc_wait(p, false), -1);
    plat_proc_kill(p);
}

TEST(ChildProcess, ChildDiesWithTheRuntime)
{
    // Orphans come back to this process, so the child's end can be observed.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t runtime = fork();
    if (runtime == 0) {
        close(fds[0]);
        const char *sleeper[] = {"sleep", "100", nullptr};
        plat_process *p = plat_spawn(sleeper, nullptr, false);
        // On a failed spawn -1 is sent, so the parent's check fails instead of waiting forever.
        int pid = p ? plat_process_id(p) : -1;
        (void)!write(fds[1], &pid, sizeof pid);
        // Keeps this process alive until the parent kills it.
        pause();
        _exit(0);
    }
    close(fds[1]);
    int child = -1;
    ASSERT_EQ(read(fds[0], &child, sizeof child), (ssize_t)sizeof child);
    close(fds[0]);
    ASSERT_GT(child, 0);
    // SIGKILL gives this process no chance to run any cleanup, so the child's death must come from
    // the parent-death mechanism alone.
    kill(runtime, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(runtime, &status, 0), runtime);
    // Possible only because the subreaper setting reparented the orphan to this process.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Keeps a handle reachable in a process that exits without releasing it.
plat_process *g_kept;

TEST(ChildProcess, NormalExitKillsTheChildren)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t runtime = fork();
    if (runtime == 0) {
        close(fds[0]);
        const char *sleeper[] = {"sleep", "100", nullptr};
        g_kept = plat_spawn(sleeper, nullptr, false);
        int pid = g_kept ? plat_process_id(g_kept) : -1;
        (void)!write(fds[1], &pid, sizeof pid);
        // exit, not _exit, so the handlers that run at normal exit get to kill the child.
        exit(0);
    }
    close(fds[1]);
    int child = -1;
    ASSERT_EQ(read(fds[0], &child, sizeof child), (ssize_t)sizeof child);
    close(fds[0]);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(runtime, &status, 0), runtime);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(ChildProcess, ExecStartsAnotherProgramAndExits)
{
    TempDir dir;
    std::string mark = dir.file("started");
    pid_t runtime = fork();
    if (runtime == 0) {
        const char *argv[] = {"touch", mark.c_str(), nullptr};
        // If plat_exec works, the process exits with 0 and never reaches _exit(42).
        plat_exec(argv);
        _exit(42);
    }
    int status = 0;
    ASSERT_EQ(waitpid(runtime, &status, 0), runtime);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The new program runs on its own, so the mark is polled for rather than expected at once.
    EXPECT_TRUE(wait_for_file(mark));

    runtime = fork();
    if (runtime == 0) {
        const char *argv[] = {"/nonexistent/program", nullptr};
        // When the program cannot start, plat_exec returns 0 and the caller keeps running.
        _exit(plat_exec(argv) == 0 ? 42 : 1);
    }
    ASSERT_EQ(waitpid(runtime, &status, 0), runtime);
    EXPECT_EQ(WEXITSTATUS(status), 42);
}

TEST(ChildProcess, TerminateSkipsFlushing)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t runtime = fork();
    if (runtime == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        // Full buffering keeps "buffered" in the stdio buffer instead of writing it to the pipe.
        setvbuf(stdout, nullptr, _IOFBF, 4096);
        std::printf("buffered");
        // Exits with status 0 without flushing, so the buffered text is lost.
        plat_terminate();
    }
    // The parent closes its write end, so read returns 0 at end of file when nothing was written.
    close(fds[1]);
    char buf[16];
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(runtime, &status, 0), runtime);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(n, 0);
}

}  // namespace
