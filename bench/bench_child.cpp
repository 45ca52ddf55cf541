// Child processes of the benchmark program (bench_child.h).
#include "bench/bench_child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

// The environment this process inherited; bench_spawn copies it into each child's environment.
extern char **environ;

namespace {

// Set in a child to its mode; its presence alone is what bench_in_child tests.
constexpr const char *kChildMode = "TAVO_BENCH_CHILD";
// The folder a child enters before it runs anything.
constexpr const char *kChildDir = "TAVO_BENCH_CHILD_DIR";
// A relative path: the child writes it in its own folder after bench_child has moved there, and
// the parent reads it from that folder.
constexpr const char *kResults = "bench_child_result.txt";

}  // namespace

bool bench_in_child(void) { return std::getenv(kChildMode) != nullptr; }

bool bench_child(std::string *mode)
{
    const char *m = std::getenv(kChildMode), *dir = std::getenv(kChildDir);
    // Both variables must be set; a process missing either is treated as not a child here.
    if (!m || !dir) return false;
    // The folder this program made for itself at start stays empty in a
    // child, which ends with _Exit: it goes now.
    char own[4096];
    // When getcwd fails, the program's own folder is simply left behind; rmdir also removes it
    // only while it is empty.
    const bool have_own = getcwd(own, sizeof own) != nullptr;
    if (chdir(dir) != 0) {
        std::fprintf(stderr, "bench child: cannot enter %s\n", dir);
        // _Exit skips static destructors; exit status 2 reaches the parent through bench_spawn as
        // a failed run.
        std::_Exit(2);
    }
    if (have_own) rmdir(own);
    *mode = m;
    return true;
}

int bench_spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &dir,
                const std::string &log)
{
    std::vector<std::string> all;
    // Inherited entries whose name appears in env are dropped: with env {"A=1", "B"}, both A=… and
    // B=… go, and only A=1 is added back.
    for (char **e = environ; *e; e++) {
        const std::string v = *e;
        bool replaced = false;
        for (const std::string &n : env) {
            const std::string name = n.substr(0, n.find('='));
            replaced = replaced || v.compare(0, name.size() + 1, name + "=") == 0;
        }
        if (!replaced) all.push_back(v);
    }
    for (const std::string &n : env)
        if (n.find('=') != std::string::npos) all.push_back(n);
    std::vector<char *> envp, args;
    // envp and args point into all and a, which stay alive past posix_spawn; a is a copy because
    // argv's const strings give no writable char *.
    for (std::string &v : all) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> a = argv;
    for (std::string &v : a) args.push_back(v.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in the order added: the child changes folder, then opens the log as its
    // stdout.
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    const std::string path = dir + "/" + log;
    // Appending keeps the output of earlier runs of the same mode in that log.
    posix_spawn_file_actions_addopen(&fa, 1, path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    // posix_spawn does no PATH search, so args[0] must be a path.
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bench_results bench_child_run(const std::string &benchmark, const std::string &mode, const std::string &dir,
                              const std::vector<std::string> &env)
{
    std::vector<std::string> all = {std::string(kChildMode) + "=" + mode, std::string(kChildDir) + "=" + dir,
                                    "MESA_SHADER_CACHE_DISABLE=true"};
    all.insert(all.end(), env.begin(), env.end());
    bench_results out;
    // The slash after the name lets the filter match only names that continue with a suffix (an
    // argument or iterations:1), not other benchmarks whose names merely start the same way.
    if (bench_spawn({"/proc/self/exe", "--benchmark_filter=^" + benchmark + "/"}, all, dir, "child_" + mode + ".log") != 0)
        return out;
    const std::string path = dir + "/" + kResults;
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) return out;
    char name[64];
    double v;
    while (std::fscanf(f, "%63s %lf", name, &v) == 2) out[name] = v;
    std::fclose(f);
    // Removed, so a later run in the same folder cannot read stale results.
    std::remove(path.c_str());
    return out;
}

void bench_child_write(const bench_results &r)
{
    // Exit status 3 reaches the parent as a failed run, leaving its results empty.
    FILE *f = std::fopen(kResults, "w");
    if (!f) std::_Exit(3);
    for (const auto &kv : r) std::fprintf(f, "%s %.4f\n", kv.first.c_str(), kv.second);
    std::fclose(f);
}

std::string bench_fresh_dir(void)
{
    // mkdtemp rewrites the XXXXXX in place, so tmpl must be a writable array; d points into it and
    // is copied into the returned string.
    char tmpl[] = "/tmp/tavo_bench_child_XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "";
}
