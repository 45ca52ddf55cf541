#pragma once
// Benchmarks of what only a fresh process shows (a first frame, a first
// upload) measure it in a child of this program: the parent spawns
// /proc/self/exe in a folder of its own with TAVO_BENCH_CHILD naming the
// mode and --benchmark_filter naming the child's benchmark, which is
// registered only in children; the child writes "name value" lines into
// its folder and ends with _Exit (the device and its threads go with the
// process). Mesa's own shader disk cache is off in the children, so that
// only our caches count.
#include <map>
#include <string>
#include <vector>

using bench_results = std::map<std::string, double>;

// Runs argv in `dir` with this process's environment and `env` (NAME=VALUE
// entries replace same-named ones; a bare NAME removes one), output into
// `log` there; its exit status, or -1 when it could not start or did not
// exit.
int bench_spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &dir,
                const std::string &log);

// Whether this process is a child (for registering child benchmarks).
bool bench_in_child(void);
// The child's mode, after entering its folder.
bool bench_child(std::string *mode);
// Runs the child benchmark in `dir` with the mode; its results, empty on
// failure (its log is child_<mode>.log in the folder).
bench_results bench_child_run(const std::string &benchmark, const std::string &mode, const std::string &dir,
                              const std::vector<std::string> &env = {});
// The child's side: its results, for the parent to read.
void bench_child_write(const bench_results &r);
// A fresh empty folder under /tmp ("" when none can be made).
std::string bench_fresh_dir(void);
