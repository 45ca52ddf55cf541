// The launcher's Graphics page: the GPU probe (it blocks the UI thread once)
// against `vulkaninfo --summary` doing the same enumeration as a program of
// its own; and the CPU time of one Graphics page frame against a bare ImGui
// frame with as many plain widgets.
#include <benchmark/benchmark.h>

#if TAVO_BENCH_LAUNCHER
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <imgui.h>

#include <string>

#include "launcher/launcher_graphics.h"
#include "launcher/launcher_shell.h"

extern char **environ;

namespace {

// The page draws about this many widgets with its headers closed.
constexpr int kPageWidgets = 48;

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

// An ImGui context without a renderer: frames are built, never drawn.
struct imgui_frames {
    imgui_frames()
    {
        ImGui::CreateContext();
        ImGuiIO &io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1100, 820);
        io.DeltaTime = 1.0f / 60.0f;
        io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    }
    ~imgui_frames() { ImGui::DestroyContext(); }
    template <typename F> void frame(F &&body)
    {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
        body();
        ImGui::End();
        ImGui::Render();
    }
};

void BM_GraphicsPageFrame(benchmark::State &state)
{
    offscreen_video video;
    launcher_state_reset();
    gpu_probe();   // the page's first frame probes; later frames do not
    imgui_frames ui;
    for (auto _ : state) ui.frame([] { graphics_page(); });
    gpu_probe_clear();
}
BENCHMARK(BM_GraphicsPageFrame)->Unit(benchmark::kMicrosecond);

void BM_PlainWidgetsFrame(benchmark::State &state)
{
    imgui_frames ui;
    bool flag = false;
    for (auto _ : state)
        ui.frame([&] {
            for (int i = 0; i < kPageWidgets; i++) {
                ImGui::PushID(i);
                if (i % 3 == 0) {
                    if (ImGui::BeginCombo("combo", "item")) ImGui::EndCombo();
                } else if (i % 3 == 1) {
                    ImGui::Checkbox("check", &flag);
                } else {
                    ImGui::TextDisabled("a line of text");
                }
                ImGui::PopID();
            }
        });
}
BENCHMARK(BM_PlainWidgetsFrame)->Unit(benchmark::kMicrosecond);

} // namespace
#endif
