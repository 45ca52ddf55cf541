// Launcher window under Xvfb: the CPU its loop takes over ten seconds once
// idle, against the same loop kept rendering every frame; and the time from
// start-up to the first presented frame, against a bare SDL window and
// renderer presenting one cleared frame.
#include <benchmark/benchmark.h>

#if TAVO_BENCH_LAUNCHER
#include <SDL3/SDL.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "launcher/launcher_shell.h"
#include "tests/launcher/launcher_package.h"

namespace {

double clock_s(clockid_t id)
{
    timespec ts;
    clock_gettime(id, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// CPU seconds (user + system) of another process, from /proc/<pid>/stat.
double process_cpu_s(int pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Fields after the command name (which may hold blanks) start after ')'.
    const char *p = strrchr(buf, ')');
    unsigned long long utime = 0, stime = 0;
    if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return 0;
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// One Xvfb for all launcher benchmarks; the SDL video driver pointed at it
// while a benchmark runs, restored afterwards.
struct x_display {
    Xvfb server;
    std::string old_driver, old_display;
    bool had_driver = false, had_display = false;
    // Points SDL at the server; false (the benchmark skipped) without one.
    bool enter(benchmark::State &state)
    {
        if (server.display.empty()) {
            state.SkipWithError("Xvfb did not start");
            return false;
        }
        const char *d = getenv("SDL_VIDEO_DRIVER");
        const char *x = getenv("DISPLAY");
        had_driver = d, had_display = x;
        old_driver = d ? d : "", old_display = x ? x : "";
        setenv("SDL_VIDEO_DRIVER", "x11", 1);
        setenv("DISPLAY", server.display.c_str(), 1);
        return true;
    }
    void leave()
    {
        if (had_driver) setenv("SDL_VIDEO_DRIVER", old_driver.c_str(), 1);
        else unsetenv("SDL_VIDEO_DRIVER");
        if (had_display) setenv("DISPLAY", old_display.c_str(), 1);
        else unsetenv("DISPLAY");
    }
};

x_display &display()
{
    static x_display d;
    return d;
}

char g_arg0[] = "tavo_launcher";
char *g_argv[] = {g_arg0, nullptr};

// Runs the launcher's loop for `seconds` after it has had time to fall idle,
// and returns the CPU seconds the process and the X server spent meanwhile.
void run_loop(bool every_frame, double seconds, double *own_cpu, double *server_cpu, int64_t *frames)
{
    x_display &x = display();
    *own_cpu = *server_cpu = 0;
    *frames = 0;
    if (launcher_start(1, g_argv) != 0) return;
    if (every_frame) g_launcher.idle_after_ms = UINT64_MAX;
    int rc = 0;
    // The loop waits between frames only after 1.5 s without input.
    double settle = clock_s(CLOCK_MONOTONIC) + 2.0;
    while (clock_s(CLOCK_MONOTONIC) < settle && launcher_frame(&rc)) {
    }
    double cpu0 = clock_s(CLOCK_PROCESS_CPUTIME_ID), server0 = process_cpu_s(x.server.pid);
    double end = clock_s(CLOCK_MONOTONIC) + seconds;
    while (clock_s(CLOCK_MONOTONIC) < end && launcher_frame(&rc)) ++*frames;
    *own_cpu = clock_s(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    *server_cpu = process_cpu_s(x.server.pid) - server0;
    launcher_finish();
}

void BM_LauncherIdleCpu(benchmark::State &state)
{
    x_display &x = display();
    if (!x.enter(state)) return;
    const double seconds = 10.0;
    double idle = 0, idle_server = 0, busy = 0, busy_server = 0;
    int64_t idle_frames = 0, busy_frames = 0;
    for (auto _ : state) {
        run_loop(false, seconds, &idle, &idle_server, &idle_frames);
        run_loop(true, seconds, &busy, &busy_server, &busy_frames);
    }
    x.leave();
    state.counters["idle_cpu_pct"] = 100.0 * idle / seconds;
    state.counters["every_frame_cpu_pct"] = 100.0 * busy / seconds;
    state.counters["idle_over_every_frame"] = busy > 0 ? idle / busy : 0;
    state.counters["xvfb_idle_cpu_pct"] = 100.0 * idle_server / seconds;
    state.counters["xvfb_every_frame_cpu_pct"] = 100.0 * busy_server / seconds;
    state.counters["idle_fps"] = (double)idle_frames / seconds;
    state.counters["every_frame_fps"] = (double)busy_frames / seconds;
}
BENCHMARK(BM_LauncherIdleCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// From nothing to the first frame on the screen: the launcher's start-up
// (SDL with gamepads, window, renderer, Dear ImGui, fonts, settings files)
// and its first frame.
void BM_LauncherFirstFrame(benchmark::State &state)
{
    x_display &x = display();
    if (!x.enter(state)) return;
    for (auto _ : state) {
        int rc = 0;
        if (launcher_start(1, g_argv) != 0) {
            state.SkipWithError("launcher start-up failed");
            break;
        }
        launcher_frame(&rc);
        state.PauseTiming();
        launcher_finish();
        state.ResumeTiming();
    }
    x.leave();
}
BENCHMARK(BM_LauncherFirstFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The floor: SDL video, one window, its renderer, one cleared frame.
void BM_BareSdlFirstFrame(benchmark::State &state)
{
    x_display &x = display();
    if (!x.enter(state)) return;
    for (auto _ : state) {
        if (!SDL_Init(SDL_INIT_VIDEO)) {
            state.SkipWithError(SDL_GetError());
            break;
        }
        SDL_Window *w = SDL_CreateWindow("bench", 1100, 820, 0);
        SDL_Renderer *r = w ? SDL_CreateRenderer(w, nullptr) : nullptr;
        if (r) {
            SDL_SetRenderDrawColor(r, 9, 13, 18, 255);
            SDL_RenderClear(r);
            SDL_RenderPresent(r);
        }
        state.PauseTiming();
        if (r) SDL_DestroyRenderer(r);
        if (w) SDL_DestroyWindow(w);
        SDL_Quit();
        state.ResumeTiming();
        if (!r) {
            state.SkipWithError("no window or renderer");
            break;
        }
    }
    x.leave();
}
BENCHMARK(BM_BareSdlFirstFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

} // namespace
#endif
