// The launcher's Graphics page: the GPU probe (it blocks the UI thread once)
// against `vulkaninfo --summary` doing the same enumeration as a program of
// its own. (The page's frame is paired with its bare peer in
// launcher_pages_bench.cpp.)
#include <benchmark/benchmark.h>

#if TAVO_BENCH_LAUNCHER
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "launcher/launcher_graphics.h"
#include "launcher/launcher_shell.h"

extern char **environ;

namespace {

// SDL's offscreen driver while a benchmark runs (the probe needs a window).
struct offscreen_video {
    std::string old;
    bool had = false;
    offscreen_video()
    {
        const char *d = getenv("SDL_VIDEO_DRIVER");
        had = d;
        old = d ? d : "";
        setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
    }
    ~offscreen_video()
    {
        if (had) setenv("SDL_VIDEO_DRIVER", old.c_str(), 1);
        else unsetenv("SDL_VIDEO_DRIVER");
    }
};

void BM_GraphicsProbe(benchmark::State &state)
{
    offscreen_video video;
    for (auto _ : state) {
        gpu_probe_clear();
        gpu_probe();
        if (g_gpu_probe.error[0]) state.SkipWithError(g_gpu_probe.error);
        benchmark::DoNotOptimize(g_gpu_probe.count);
    }
    gpu_probe_clear();
}
BENCHMARK(BM_GraphicsProbe)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VulkaninfoSummary(benchmark::State &state)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    char arg0[] = "vulkaninfo", arg1[] = "--summary";
    char *argv[] = {arg0, arg1, nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        int status = 0;
        if (posix_spawnp(&pid, "vulkaninfo", &fa, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("vulkaninfo --summary did not run");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&fa);
}
BENCHMARK(BM_VulkaninfoSummary)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
#endif
