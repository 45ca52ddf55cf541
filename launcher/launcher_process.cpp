/*
 * Starts, polls and kills child processes with fork and execve. Each child gets its argument
 * vector, whole environment, working directory and optional log file. A failed exec is reported
 * back through a close-on-exec pipe: the child writes its errno into the pipe, while a successful
 * exec closes it, so the parent's read sees end-of-file. Poll and stop take the handle that spawn
 * returned and empty it once the child is reaped. Helpers read and edit NAME=VALUE environment
 * lists.
 */
#include "launcher/launcher_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace {

// Nice value of the preparation children: below the game and the launcher.
constexpr int kPrepareNice = 10;

// The pointers borrow from v's strings, so v must outlive the result and stay unchanged. The
// trailing null ends the list, as execve needs.
std::vector<char *> c_vector(const std::vector<std::string> &v)
{
    std::vector<char *> out;
    out.reserve(v.size() + 1);
    for (const std::string &s : v) out.push_back(const_cast<char *>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Runs in the forked child: only async-signal-safe calls until execve.
[[noreturn]] void child_exec(const launcher_spawn_request &req, char *const *argv, char *const *envp, int log_fd,
                             int report_fd, pid_t parent)
{
    int err = 0;
    // Detached children get a new session; all others lead a new process group whose id is their
    // own pid.
    if (req.kind == SPAWN_DETACHED) {
        if (setsid() < 0) err = errno;
    } else {
        if (setpgid(0, 0) < 0) err = errno;
        if (!err && req.kind == SPAWN_BUILDER) {
            // A builder is killed when its parent dies.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) err = errno;
            // The launcher may have died before the signal was armed.
            else if (getppid() != parent) _exit(1);
        }
        // The user waits for a waited child, and the tool is the user's: both keep
        // the launcher's priority.
        if (!err && req.kind != SPAWN_TOOL && req.kind != SPAWN_WAITED) (void)setpriority(PRIO_PROCESS, 0, kPrepareNice);
    }
    // Standard output and standard error both go to the log.
    if (!err && log_fd >= 0 && (dup2(log_fd, 1) < 0 || dup2(log_fd, 2) < 0)) err = errno;
    if (!err && !req.cwd.empty() && chdir(req.cwd.c_str()) < 0) err = errno;
    if (!err) {
        // The launcher's blocked signals and ignored SIGPIPE are not the child's business.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execve(argv[0], argv, envp);
        // Reached only when execve failed.
        err = errno;
    }
    ssize_t w;
    // The errno goes to the parent through the pipe, and the child exits with 127.
    do w = write(report_fd, &err, sizeof err);
    while (w < 0 && errno == EINTR);
    _exit(127);
}

uint64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Monotonic milliseconds, so changes to the wall clock do not move the stop deadlines.
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

} // namespace

launcher_child launcher_spawn(const launcher_spawn_request &req, int *error)
{
    launcher_child child;
    *error = 0;
    // An empty argv has no program path, so this fails with EINVAL before forking.
    if (req.argv.empty()) {
        *error = EINVAL;
        return child;
    }
    std::vector<char *> argv = c_vector(req.argv);
    std::vector<char *> envp = c_vector(req.env);
    int log_fd = -1;
    // If the log cannot be opened, log_fd stays -1 and the child keeps the launcher's output.
    if (!req.log_path.empty()) log_fd = open(req.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int report[2];
    // Close-on-exec keeps the write end out of the exec'd program, which is what lets a successful
    // exec close the pipe.
    if (pipe2(report, O_CLOEXEC) < 0) {
        *error = errno;
        if (log_fd >= 0) close(log_fd);
        return child;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        child_exec(req, argv.data(), envp.data(), log_fd, report[1], parent);
    }
    // errno is saved before the closes below can change it.
    int fork_errno = errno;
    // The parent must close its own copy of the write end, or the read below would never see
    // end-of-file.
    close(report[1]);
    if (log_fd >= 0) close(log_fd);
    if (pid < 0) {
        close(report[0]);
        *error = fork_errno;
        return child;
    }
    // The pipe closes on a successful exec; otherwise it carries the errno.
    int err = 0;
    ssize_t n;
    do n = read(report[0], &err, sizeof err);
    while (n < 0 && errno == EINTR);
    close(report[0]);
    // A full int read means the exec failed. The child is then reaped here, and an errno of 0 is
    // reported as EIO.
    if (n == (ssize_t)sizeof err) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        *error = err ? err : EIO;
        return child;
    }
    child.pid = pid;
    // Only non-detached children are later killed as a whole group.
    child.group = req.kind != SPAWN_DETACHED;
    return child;
}

bool launcher_child_poll(launcher_child &child, int *exit_code)
{
    if (!child) return false;
    int status = 0;
    pid_t r;
    do r = waitpid(child.pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    // 0 means the child is still running, and the handle is kept.
    if (r == 0) return false;
    // A waitpid error is reported as exit code 1 and still empties the handle.
    if (r < 0) *exit_code = 1;
    else if (WIFEXITED(status)) *exit_code = WEXITSTATUS(status);
    else *exit_code = 255;
    child = launcher_child{};
    return true;
}

bool launcher_child_stop(launcher_child &child, int wait_ms)
{
    if (!child) return true;
    bool ended = false;
    // A negative pid sends the signal to the whole process group.
    if (child.group) kill(-child.pid, SIGKILL);
    else kill(child.pid, SIGKILL);
    uint64_t deadline = now_ms() + (uint64_t)wait_ms;
    for (;;) {
        int status;
        pid_t r = waitpid(child.pid, &status, WNOHANG);
        // Anything other than still-running or an interrupt ends the wait, and a waitpid error
        // counts as ended too.
        if (r != 0 && !(r < 0 && errno == EINTR)) {
            ended = true;
            break;
        }
        if (now_ms() >= deadline) break;
        // A bounded wait for a killed child: it ends within moments.
        struct timespec ts = {0, 5 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    child = launcher_child{};
    return ended;
}

std::vector<std::string> launcher_current_env(void)
{
    std::vector<std::string> env;
    for (char **e = environ; e && *e; e++) env.emplace_back(*e);
    return env;
}

void launcher_env_set(std::vector<std::string> &env, const std::string &name, const std::string &value)
{
    std::string entry = name + "=" + value;
    for (std::string &e : env) {
        // Matches only NAME followed by '='; for example, setting PATH leaves PATHX=1 alone. The
        // first match is replaced, and a missing name is appended.
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
            e = entry;
            return;
        }
    }
    env.push_back(entry);
}

const char *launcher_env_get(const std::vector<std::string> &env, const char *name)
{
    size_t len = strlen(name);
    for (const std::string &e : env)
        if (e.size() > len && e.compare(0, len, name) == 0 && e[len] == '=') return e.c_str() + len + 1;
    return nullptr;
}
