/* The benchmarks run in a folder of their own: the runtime keeps its caches
 * (SPIR-V, pipelines, variants) under the current folder, and a run from a
 * checkout must neither write into it nor start warm from an earlier run's
 * files. The folder goes when the program ends. */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

struct bench_workdir {
    std::string path;

    bench_workdir()
    {
        char tmpl[] = "/tmp/tavo-bench-XXXXXX";
        if (!mkdtemp(tmpl) || chdir(tmpl) != 0) {
            std::perror("tavo_bench: working folder");
            std::exit(1);
        }
        path = tmpl;
    }
    ~bench_workdir()
    {
        std::error_code ec;
        if (chdir("/") == 0) std::filesystem::remove_all(path, ec);
    }
} g_workdir;

}  // namespace
