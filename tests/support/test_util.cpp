/*
 * Helpers for test binaries built on POSIX calls: a self-removing temporary folder, whole-file
 * reads and writes, tree removal, folder lookup that the environment can override, CRC-32, and a
 * prefix filter over lines. Two ways to run a child are offered. run captures stdout and stderr
 * over pipes, feeds stdin and kills the whole process group on timeout. start sends both outputs
 * to a log file and returns the pid at once.
 */
#include "tests/support/test_util.h"

#include "tavo_build_config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace tavo_test {

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    // mkdtemp rewrites the trailing XXXXXX in place, so the template is copied into a writable,
    // nul-terminated buffer. An empty TMPDIR is treated like an unset one.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tavo-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    // No test can go on without its folder, so failure aborts.
    if (!mkdtemp(buf.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    path = buf.data();
}

TempDir::~TempDir() { remove_tree(path); }

std::string read_file(const std::string &path, bool *ok)
{
    std::string data;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        if (ok) *ok = false;
        return data;
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    std::fclose(f);
    if (ok) *ok = true;
    return data;
}

bool write_file(const std::string &path, const std::string &data)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool good = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose is checked as well, because buffered bytes are written there. The result is true only
    // when both steps succeed.
    return std::fclose(f) == 0 && good;
}

bool file_exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symlink counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

static int remove_one(const char *p, const struct stat *, int, struct FTW *)
{
    return ::remove(p);
}

bool remove_tree(const std::string &path)
{
    if (!file_exists(path)) return true;
    // FTW_DEPTH visits contents before their folder, so each folder is already empty when remove
    // reaches it. FTW_PHYS removes symlinks themselves instead of their targets. A missing path
    // counts as removed.
    return nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

static std::string env_or(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    // An empty value falls back just like an unset one.
    return v && *v ? v : fallback;
}

std::string source_dir() { return env_or("TAVO_TEST_SOURCE_DIR", TAVO_SOURCE_DIR); }
std::string binary_dir() { return env_or("TAVO_TEST_BINARY_DIR", "."); }
std::string test_bin_dir() { return env_or("TAVO_TEST_BIN", "."); }
std::string package_dir() { return env_or("TAVO_PACKAGE_DIR", "."); }

uint32_t crc32(const std::vector<uint8_t> &bytes)
{
    uint32_t c = 0xffffffffu;
    for (uint8_t b : bytes) {
        c ^= b;
        // A bitwise reflected CRC-32. 0u - (c & 1) is all ones when the low bit is set, which
        // picks the polynomial without a branch. Empty input gives 0.
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

std::vector<std::string> lines_with(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // A last line without a newline is still checked, and a trailing newline adds no empty
        // line. rfind at 0 is a starts-with test, so an empty prefix matches every line.
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
        start = nl + 1;
    }
    return out;
}

bool copy_file(const std::string &from, const std::string &to)
{
    bool ok = false;
    std::string data = read_file(from, &ok);
    if (!ok || !write_file(to, data)) return false;
    struct stat st;
    if (stat(from.c_str(), &st) != 0) return false;
    // Only the permission bits (07777) are copied, after the contents.
    return chmod(to.c_str(), st.st_mode & 07777) == 0;
}

// Each call does one read. n == 0 means end of file, while EINTR and EAGAIN leave the stream open
// for the next poll.
static void drain(int fd, std::string &into, bool &open)
{
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0)
        into.append(buf, (size_t)n);
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        open = false;
}

pid_t start(const std::vector<std::string> &argv, const RunOptions &opt, const std::string &log)
{
    const pid_t pid = fork();
    // The parent returns the fork result right away. Everything below runs only in the child: exit
    // 126 means chdir failed, 127 means execv failed.
    if (pid != 0) return pid;
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
    for (const auto &v : opt.unset_env) unsetenv(v.c_str());
    for (const auto &[k, v] : opt.set_env) setenv(k.c_str(), v.c_str(), 1);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    dup2(fd, 1);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

RunResult run(const std::vector<std::string> &argv, const RunOptions &opt)
{
    RunResult r;
    int out_pipe[2], err_pipe[2], in_pipe[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the exec'd child. The copies made by dup2 do
    // not carry the flag.
    if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) || pipe2(in_pipe, O_CLOEXEC)) {
        r.err = "pipe failed";
        return r;
    }
    // The environment is built before fork from a map. Unsets are applied before sets, so a name
    // given in both ends up set.
    std::map<std::string, std::string> env;
    for (char **e = environ; *e; e++) {
        const char *eq = std::strchr(*e, '=');
        if (eq) env[std::string(*e, (size_t)(eq - *e))] = eq + 1;
    }
    for (auto &u : opt.unset_env) env.erase(u);
    for (auto &kv : opt.set_env) env[kv.first] = kv.second;
    std::vector<std::string> env_strs;
    for (auto &kv : env) env_strs.push_back(kv.first + "=" + kv.second);
    std::vector<char *> envp, args;
    for (auto &s : env_strs) envp.push_back(const_cast<char *>(s.c_str()));
    envp.push_back(nullptr);
    for (auto &s : argv) args.push_back(const_cast<char *>(s.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        // A new process group lets the timeout kill(-pid) reach the child's own children too.
        setpgid(0, 0);
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The close options run after dup2, so the chosen descriptor really starts closed.
        if (opt.close_stdin) close(0);
        if (opt.close_stdout) close(1);
        if (opt.close_stderr) close(2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(in_pipe[0]);
    if (!opt.stdin_data.empty()) {
        // SIGPIPE is ignored for the whole test process, so a child that exits without reading
        // does not kill the test.
        signal(SIGPIPE, SIG_IGN);
        ssize_t w = write(in_pipe[1], opt.stdin_data.data(), opt.stdin_data.size());
        (void)w;
    }
    // Closing the write end gives the child end of file on stdin.
    close(in_pipe[1]);
    bool out_open = true, err_open = true;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (out_open || err_open) {
        struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        // The 200 ms poll timeout lets the deadline be checked even when the child prints nothing.
        int n = poll(fds, 2, 200);
        if (n > 0) {
            if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) drain(out_pipe[0], r.out, out_open);
            if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) drain(err_pipe[0], r.err, err_open);
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Only whole seconds are compared: with timeout_s 120, the child is killed once the
        // seconds differ by 121.
        if (now.tv_sec - start.tv_sec > opt.timeout_s) {
            kill(-pid, SIGKILL);
            r.err += "\n[test] timed out, killed\n";
            break;
        }
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    // waitpid is retried on EINTR. A killed child reports 128 plus the signal, so SIGKILL (9)
    // gives 137.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
        r.exit_code = 128 + r.signal;
    }
    return r;
}

}  // namespace tavo_test
