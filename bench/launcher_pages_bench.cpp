// Launcher pages: the CPU time of one GUI frame of Controls (35 binding
// rows), Mods (200 mods) and Diagnostics (32 environment rows), each against
// a bare Dear ImGui frame with as many plain buttons; and create_report
// against bsdtar run by hand on the same files.
#include <benchmark/benchmark.h>

#if TAVO_BENCH_LAUNCHER
#include <SDL3/SDL.h>
#include <imgui.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "launcher/launcher_pages.h"
#include "launcher/launcher_report.h"
#include "launcher/launcher_shell.h"
#include "shared/vk_probe.h"
#include "tests/support/test_util.h"

extern char **environ;

namespace {

// A GUI context without a window: frames are built to draw lists and never
// rasterised, so the time is the pages' own CPU work.
struct headless_gui {
    tavo_test::TempDir root;
    headless_gui()
    {
        SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD);
        ImGui::CreateContext();
        ImGuiIO &io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1100, 820);
        io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
        io.Fonts->AddFontDefault();
        launcher_state_reset();
        g_launcher.package_root = root.path;
        g_launcher.settings = launcher_defaults();
        gpu_probe();  // once per process, as in the launcher
    }
    ~headless_gui()
    {
        ImGui::DestroyContext();
        SDL_Quit();
    }
    template <class F> void frame(F &&draw)
    {
        ImGuiIO &io = ImGui::GetIO();
        io.DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("content", nullptr, ImGuiWindowFlags_NoDecoration);
        draw();
        ImGui::End();
        ImGui::Render();
    }
};

headless_gui &gui()
{
    static headless_gui g;
    return g;
}

void mods(int count)
{
    mkdir(gui().root.file("mods").c_str(), 0755);
    for (int i = 0; i < count; i++) {
        std::string dir = gui().root.file("mods/mod_" + std::to_string(1000 + i));
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/romfs").c_str(), 0755);
    }
}

void env_rows(int count)
{
    launcher_settings &s = g_launcher.settings;
    s.env_count = count;
    for (int i = 0; i < count; i++) {
        snprintf(s.env_entries[i].name, sizeof s.env_entries[i].name, "VAR_%d", i);
        snprintf(s.env_entries[i].value, sizeof s.env_entries[i].value, "%d", i);
    }
}

// Page numbers (launcher_shell.h) with the buttons of their bare peer: the
// page's interactive items (Controls: 35 x 2 key buttons, 16 pad buttons and
// 9 other controls; Mods: 200 switches and 2 buttons; Diagnostics: 32 x 3
// row items and 2 buttons).
const struct {
    int page;
    int buttons;
} kPages[] = {{PAGE_CONTROLS, 95}, {PAGE_MODS, 202}, {PAGE_DIAGNOSTICS, 98}};

void prepare(int page)
{
    headless_gui &g = gui();
    if (page == PAGE_MODS && !g_launcher.mods_scanned) mods(200);
    if (page == PAGE_DIAGNOSTICS) env_rows(32);
    g.frame([&] { launcher_draw_page(page); });  // the first visit's one-time work
}

void BM_LauncherPageFrame(benchmark::State &state)
{
    const int page = kPages[state.range(0)].page;
    prepare(page);
    for (auto _ : state) gui().frame([&] { launcher_draw_page(page); });
    state.SetLabel(launcher_page_name(page));
}
BENCHMARK(BM_LauncherPageFrame)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_BareButtonsFrame(benchmark::State &state)
{
    const int buttons = kPages[state.range(0)].buttons;
    gui();
    for (auto _ : state)
        gui().frame([&] {
            for (int i = 0; i < buttons; i++) {
                ImGui::PushID(i);
                ImGui::Button("button");
                ImGui::PopID();
            }
        });
    state.SetLabel(std::to_string(buttons) + " buttons");
}
BENCHMARK(BM_BareButtonsFrame)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// A package root with a report's worth of files and bsdtar alone on PATH.
struct report_root {
    tavo_test::TempDir dir, bin;
    std::vector<std::string> files;
    report_root()
    {
        mkdir(dir.file("build").c_str(), 0755);
        mkdir(dir.file("crash").c_str(), 0755);
        const std::string log(256 * 1024, 'l');
        files = {"build/last_game.log", "build/launcher.log", "build/kestorn.log", "tavo.ini",
                 "crash/crash_20250101_000000.txt", "crash/crash_20250101_000000.dmp"};
        for (const std::string &f : files) tavo_test::write_file(dir.file(f), log);
        symlink("/usr/bin/bsdtar", bin.file("bsdtar").c_str());
    }
};

void BM_CreateReport(benchmark::State &state)
{
    report_root r;
    launcher_state_reset();
    g_launcher.package_root = r.dir.path;
    launcher_env_set(g_launcher.start_env, "PATH", r.bin.path);
    for (auto _ : state) {
        create_report();
        state.PauseTiming();
        if (g_launcher.status_text.rfind("Report created", 0) != 0) state.SkipWithError(g_launcher.status_text.c_str());
        tavo_test::remove_tree(r.dir.file("reports"));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CreateReport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BsdtarByHand(benchmark::State &state)
{
    report_root r;
    const std::string archive = r.dir.file("by_hand.zip");
    std::vector<std::string> args = {"/usr/bin/bsdtar", "-a", "-c", "-f", archive};
    args.insert(args.end(), r.files.begin(), r.files.end());
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, r.dir.path.c_str());
    for (auto _ : state) {
        pid_t pid = 0;
        int status = 0;
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid ||
            status != 0) {
            state.SkipWithError("bsdtar failed");
            break;
        }
        state.PauseTiming();
        unlink(archive.c_str());
        state.ResumeTiming();
    }
    posix_spawn_file_actions_destroy(&fa);
}
BENCHMARK(BM_BsdtarByHand)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
#endif
