#include "runtime/core/plat/child_process.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

struct plat_process {
    pid_t pid;
    pid_t pgid;  // the job group it was put into
};

namespace {

/* The parent-death signal is sent when the thread that forked the child
 * ends, not when the process does. Children are therefore forked by one
 * thread that lives as long as the process, whatever thread asked. */
struct spawn_request {
    const char *path;
    const char *const *argv;
    const char *const *envp;
    int out_fd;
    int in_fd;
    pid_t pid;
    pid_t pgid;
    int error;
    bool done;
};

// Never destroyed: the spawner thread still waits on them while the process
// exits, and destroying a condition variable with a waiter blocks. A forked
// copy builds them afresh in place (see fork_child).
alignas(std::mutex) unsigned char g_mutex_storage[sizeof(std::mutex)];
alignas(std::condition_variable) unsigned char g_cv_storage[sizeof(std::condition_variable)];
std::mutex *const g_spawn_mutex_p = new (g_mutex_storage) std::mutex;
std::condition_variable *const g_spawn_cv_p = new (g_cv_storage) std::condition_variable;
std::mutex &spawn_mutex() { return *g_spawn_mutex_p; }
std::condition_variable &spawn_cv() { return *g_spawn_cv_p; }
spawn_request *g_pending;        // guarded by spawn_mutex()
bool g_spawner_running;          // guarded by spawn_mutex()
std::once_flag g_hooks_once;
/* The process group of the runtime's children and how many of them are
 * not reaped yet. Once the last is reaped the group may be empty, and its
 * number free for the system to hand to somebody else's group: it is then
 * forgotten, so that neither a later child nor the kill at exit reaches a
 * stranger's group. */
std::mutex g_job_lock;
pid_t g_job_pgid;   // 0: none
int g_job_children;

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void child_exec(const spawn_request &r, pid_t parent, pid_t pgid, int err_fd)
{
    setpgid(0, pgid);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the line above took effect.
    if (getppid() != parent) _exit(127);
    // Ignored signals would stay ignored across exec.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < 32; s++)
        if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(r.in_fd, 0) < 0 || dup2(r.out_fd, 1) < 0 || dup2(r.out_fd, 2) < 0) {
        int e = errno;
        (void)!write(err_fd, &e, sizeof e);
        _exit(127);
    }
    // Nothing but the standard descriptors reaches the program.
    syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    execve(r.path, const_cast<char *const *>(r.argv), const_cast<char *const *>(r.envp));
    int e = errno;
    (void)!write(err_fd, &e, sizeof e);
    _exit(127);
}

bool group_alive(pid_t pgid) { return pgid > 0 && (kill(-pgid, 0) == 0 || errno == EPERM); }

void job_child_reaped(pid_t pgid)
{
    std::lock_guard<std::mutex> job(g_job_lock);
    if (pgid != g_job_pgid || g_job_children <= 0) return;  // a group already forgotten
    if (--g_job_children == 0) g_job_pgid = 0;
}

void run_request(spawn_request &r)
{
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        r.error = errno;
        return;
    }
    pid_t parent = getpid();
    // Held from the choice of the group until the child is counted in it, so
    // that a reaper cannot forget the group in between.
    std::unique_lock<std::mutex> job(g_job_lock);
    pid_t pgid = g_job_children > 0 && group_alive(g_job_pgid) ? g_job_pgid : 0;
    pid_t pid = fork();
    if (pid == 0) child_exec(r, parent, pgid, pipefd[1]);
    close(pipefd[1]);
    if (pid < 0) {
        r.error = errno;
        close(pipefd[0]);
        return;
    }
    // Set it from this side as well so that it holds before we return.
    setpgid(pid, pgid ? pgid : pid);
    if (!pgid) {
        g_job_pgid = pid;
        g_job_children = 0;
    }
    g_job_children++;
    job.unlock();
    int e = 0;
    ssize_t n;
    do n = read(pipefd[0], &e, sizeof e);
    while (n < 0 && errno == EINTR);
    close(pipefd[0]);
    if (n == (ssize_t)sizeof e) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        job_child_reaped(pgid ? pgid : pid);
        r.error = e ? e : ENOEXEC;
        return;
    }
    r.pid = pid;
    r.pgid = pgid ? pgid : pid;
}

void spawner_main()
{
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    std::unique_lock<std::mutex> lock(spawn_mutex());
    for (;;) {
        spawn_cv().wait(lock, [] { return g_pending != nullptr; });
        spawn_request *r = g_pending;
        // Not held across fork: the fork hooks below take it.
        lock.unlock();
        run_request(*r);
        lock.lock();
        g_pending = nullptr;
        r->done = true;
        spawn_cv().notify_all();
    }
}

// Kills what is left of the children (and their own children) at a normal exit.
void kill_job_at_exit()
{
    std::lock_guard<std::mutex> job(g_job_lock);
    if (g_job_children > 0 && group_alive(g_job_pgid)) kill(-g_job_pgid, SIGKILL);
}

// A forked copy of the runtime has no spawner thread and its children are
// not ours: it starts both afresh when it spawns.
void fork_prepare() { spawn_mutex().lock(); }
void fork_parent() { spawn_mutex().unlock(); }
void fork_child()
{
    new (&g_job_lock) std::mutex;
    g_job_children = 0;
    // The old condition variable still counts the parent's spawner thread as
    // a waiter, which does not exist here; both are built again in place.
    new (g_mutex_storage) std::mutex;
    new (g_cv_storage) std::condition_variable;
    g_spawner_running = false;
    g_pending = nullptr;
    g_job_pgid = 0;
}

void install_hooks()
{
    std::atexit(kill_job_at_exit);
    pthread_atfork(fork_prepare, fork_parent, fork_child);
}

std::string env_value(const char *const *envp, const char *name)
{
    size_t n = std::strlen(name);
    for (; envp && *envp; envp++)
        if (!std::strncmp(*envp, name, n) && (*envp)[n] == '=') return *envp + n + 1;
    return {};
}

// The program a name stands for: itself when it holds a "/", else the first
// executable file of that name in PATH.
std::string resolve_program(const char *name, const char *const *envp)
{
    if (std::strchr(name, '/')) return name;
    std::string path = env_value(envp, "PATH");
    if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string::npos) return {};
        start = colon + 1;
    }
}

}  // namespace

extern "C" {

plat_process *plat_spawn_env(const char *const *argv, const char *const *envp, const char *output_path, bool append)
{
    if (!argv || !argv[0]) return nullptr;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int out_fd = ::open(output_path ? output_path : "/dev/null", flags, 0644);
    if (out_fd < 0) return nullptr;
    int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in_fd < 0) {
        ::close(out_fd);
        return nullptr;
    }
    const char *const *env = envp ? envp : const_cast<const char *const *>(environ);
    std::string program = resolve_program(argv[0], env);

    spawn_request r{};
    r.path = program.c_str();
    r.argv = argv;
    r.envp = env;
    r.out_fd = out_fd;
    r.in_fd = in_fd;
    if (program.empty()) {
        r.error = ENOENT;
    } else {
        std::call_once(g_hooks_once, install_hooks);
        std::unique_lock<std::mutex> lock(spawn_mutex());
        if (!g_spawner_running) {
            std::thread(spawner_main).detach();
            g_spawner_running = true;
        }
        spawn_cv().wait(lock, [] { return g_pending == nullptr; });
        g_pending = &r;
        spawn_cv().notify_all();
        spawn_cv().wait(lock, [&] { return r.done; });
    }
    ::close(out_fd);
    ::close(in_fd);
    if (!r.pid) {
        std::fprintf(stderr, "[plat] could not start %s (error %lu)\n", argv[0], (unsigned long)r.error);
        return nullptr;
    }
    auto *p = static_cast<plat_process *>(std::malloc(sizeof(plat_process)));
    if (!p) {
        kill(r.pid, SIGKILL);
        waitpid(r.pid, nullptr, 0);
        job_child_reaped(r.pgid);
        return nullptr;
    }
    p->pid = r.pid;
    p->pgid = r.pgid;
    return p;
}

plat_process *plat_spawn(const char *const *argv, const char *output_path, bool append)
{
    return plat_spawn_env(argv, nullptr, output_path, append);
}

int plat_process_id(const plat_process *proc) { return proc ? proc->pid : -1; }

int plat_child_group(void)
{
    std::lock_guard<std::mutex> job(g_job_lock);
    return g_job_pgid;
}

int plat_proc_wait(plat_process *proc, bool block)
{
    if (!proc) return 255;
    int status = 0;
    pid_t r;
    do r = waitpid(proc->pid, &status, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) return -1;
    if (r < 0) return 255;
    job_child_reaped(proc->pgid);
    std::free(proc);
    // A child ended by a signal has no exit code of its own.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

void plat_proc_kill(plat_process *proc)
{
    if (!proc) return;
    kill(proc->pid, SIGKILL);
    while (waitpid(proc->pid, nullptr, 0) < 0 && errno == EINTR) {}
    job_child_reaped(proc->pgid);
    std::free(proc);
}

int plat_exec(const char *const *argv)
{
    std::vector<std::string> own;
    std::vector<const char *> own_argv;
    std::string program;
    if (!argv) {
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) return 0;
        exe[n] = 0;
        program = exe;
        FILE *f = std::fopen("/proc/self/cmdline", "rbe");
        if (!f) return 0;
        std::string arg;
        int c;
        while ((c = std::fgetc(f)) != EOF) {
            if (c == 0) {
                own.push_back(arg);
                arg.clear();
            } else {
                arg.push_back((char)c);
            }
        }
        std::fclose(f);
        if (own.empty()) own.push_back(program);
        for (const std::string &a : own) own_argv.push_back(a.c_str());
        own_argv.push_back(nullptr);
        argv = own_argv.data();
    } else {
        if (!argv[0]) return 0;
        program = resolve_program(argv[0], const_cast<const char *const *>(environ));
        if (program.empty()) return 0;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return 0;
    pid_t pid = fork();
    if (pid == 0) {
        // The new program is not one of our children: it must outlive us.
        setsid();
        execve(program.c_str(), const_cast<char *const *>(argv), environ);
        int e = errno;
        (void)!write(pipefd[1], &e, sizeof e);
        _exit(127);
    }
    close(pipefd[1]);
    if (pid < 0) {
        close(pipefd[0]);
        return 0;
    }
    int e = 0;
    ssize_t n;
    do n = read(pipefd[0], &e, sizeof e);
    while (n < 0 && errno == EINTR);
    close(pipefd[0]);
    if (n == (ssize_t)sizeof e) {
        waitpid(pid, nullptr, 0);
        return 0;
    }
    _exit(0);
}

[[noreturn]] void plat_terminate(void) { _exit(0); }

}  // extern "C"
