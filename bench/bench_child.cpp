// Child processes of the benchmark program (bench_child.h).
#include "bench/bench_child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

extern char **environ;

namespace {

constexpr const char *kChildMode = "TAVO_BENCH_CHILD";
constexpr const char *kChildDir = "TAVO_BENCH_CHILD_DIR";
constexpr const char *kResults = "bench_child_result.txt";

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

bool bench_in_child(void) { return std::getenv(kChildMode) != nullptr; }

bool bench_child(std::string *mode)
{
    const char *m = std::getenv(kChildMode), *dir = std::getenv(kChildDir);
    if (!m || !dir) return false;
    if (chdir(dir) != 0) {
        std::fprintf(stderr, "bench child: cannot enter %s\n", dir);
        std::_Exit(2);
    }
    *mode = m;
    return true;
}

bench_results bench_child_run(const std::string &benchmark, const std::string &mode, const std::string &dir)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        const std::string v = *e;
        if (starts_with(v, kChildMode) || starts_with(v, "MESA_SHADER_CACHE")) continue;
        env.push_back(v);
    }
    env.push_back(std::string(kChildMode) + "=" + mode);
    env.push_back(std::string(kChildDir) + "=" + dir);
    env.push_back("MESA_SHADER_CACHE_DISABLE=true");
    std::vector<char *> envp;
    for (std::string &v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--benchmark_filter=^" + benchmark + "/";
    char *argv[] = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = dir + "/child_" + mode + ".log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    bench_results out;
    if (rc != 0) return out;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return out;
    const std::string path = dir + "/" + kResults;
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) return out;
    char name[64];
    double v;
    while (std::fscanf(f, "%63s %lf", name, &v) == 2) out[name] = v;
    std::fclose(f);
    std::remove(path.c_str());
    return out;
}

void bench_child_write(const bench_results &r)
{
    FILE *f = std::fopen(kResults, "w");
    if (!f) std::_Exit(3);
    for (const auto &kv : r) std::fprintf(f, "%s %.4f\n", kv.first.c_str(), kv.second);
    std::fclose(f);
}

std::string bench_fresh_dir(void)
{
    char tmpl[] = "/tmp/tavo_bench_child_XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "";
}
