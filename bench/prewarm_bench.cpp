// Shader preparation ahead of play.
// Precompile: programs of the demo's shaders (each with options of its own,
// so every text is new) built by vk_precompile_program on 1, 2 and 4
// threads in an empty cache folder, as programs per second, with the share
// of the threads' time spent holding the translation lock (translation is
// serial; the rest overlaps). The peer: shaderc compiling the same programs'
// GLSL texts on as many threads, without translation or caches.
// First frame: the largest build wait of the demo's first-frames scenario
// through the program, with the SPIR-V cache and the recorded variants of a
// first run in place, with prewarming on and off (TAVO_PREWARM=0).
// Maintenance: vk_build_maintain with nothing to do, which every draw runs,
// against an empty call.
// Run with VK_DRIVER_FILES naming lavapipe and SDL_VIDEO_DRIVER=offscreen.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <shaderc/shaderc.h>

extern "C" {
#include "demo/gamelib/demo_shaders.h"
}
#include "runtime/nvn/maxwell/maxwell.h"
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/pipelines/spirv_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline.h"
#include "runtime/nvn/vulkan/pipelines/vk_program_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_variants.h"
#if TAVO_BENCH_PROGRAM
#include "tests/support/test_util.h"
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kOptionSets = 6;  // per pair of shaders
const char *const kPairs[][2] = {{"vs_colour", "fs_colour"},
                                 {"vs_instanced", "fs_colour"},
                                 {"vs_colour", "fs_cb3"},
                                 {"vs_colour", "fs_texel"}};

struct bench_program {
    nvn_program image{};
    maxwell_options vs{}, fs{};
};

// The programs: every pair with option sets whose texts all differ.
std::vector<bench_program> programs()
{
    std::vector<bench_program> out;
    for (const auto &pair : kPairs)
        for (int k = 0; k < kOptionSets; k++) {
            bench_program p;
            for (int s = 0; s < 2; s++) {
                const demo_shader *sh = demo_shader_find(pair[s]);
                p.image.stages[s].stage = (uint32_t)s;
                p.image.stages[s].code = (uint64_t)(uintptr_t)sh->code;
                p.image.stages[s].code_size = sh->size;
                p.image.stages[s].code_hash = nvn_program_code_hash(sh->code, sh->size, 0);
            }
            p.image.stage_mask = 3;
            p.vs.glsl = p.fs.glsl = 1;
            p.vs.depth_remap = (uint8_t)(k & 1);
            p.vs.flip_y = (uint8_t)(k >> 1 & 1);
            p.fs.alpha_func = (uint8_t)(k >> 1);
            p.fs.alpha_ref = 0x3800;
            out.push_back(p);
        }
    return out;
}

void device_once()
{
    static const bool up = [] {
        setenv("TOLVENAR_HIDDEN", "1", 0);
        ui_window_init();
        return true;
    }();
    (void)up;
}

// An empty cache folder for one measurement, left again afterwards.
struct empty_cache {
    std::string dir, old;
    empty_cache()
    {
        char buf[4096];
        old = getcwd(buf, sizeof buf) ? buf : ".";
        dir = fs::temp_directory_path() / ("tavo_prewarm_bench_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (chdir(dir.c_str()) != 0) std::abort();
        spirv_cache_reset();
    }
    ~empty_cache()
    {
        spirv_cache_reset();
        if (chdir(old.c_str()) != 0) std::abort();
        fs::remove_all(dir);
    }
};

template <class F> void on_threads(int n, size_t jobs, F job)
{
    std::atomic<size_t> next{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < n; i++)
        ts.emplace_back([&] {
            for (size_t j; (j = next++) < jobs;) job(j);
        });
    for (auto &t : ts) t.join();
}

void BM_PrecompilePrograms(benchmark::State &state)
{
    device_once();
    const int threads = (int)state.range(0);
    const std::vector<bench_program> ps = programs();
    uint64_t locked = 0, wall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        empty_cache folder;
        const uint64_t lock0 = vk_translate_locked_ns();
        const auto t0 = std::chrono::steady_clock::now();
        state.ResumeTiming();
        on_threads(threads, ps.size(), [&](size_t j) { vk_precompile_program(&ps[j].image, &ps[j].vs, &ps[j].fs, nullptr); });
        state.PauseTiming();
        wall += (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
        locked += vk_translate_locked_ns() - lock0;
        state.ResumeTiming();
    }
    state.counters["programs/s"] =
        benchmark::Counter((double)ps.size() * (double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["lock share"] = wall ? (double)locked / ((double)wall * threads) : 0.0;
}
BENCHMARK(BM_PrecompilePrograms)->Arg(1)->Arg(2)->Arg(4)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The peer: the programs' texts compiled by shaderc alone.
void BM_ShadercProgramTexts(benchmark::State &state)
{
    const int threads = (int)state.range(0);
    std::vector<std::pair<std::string, shaderc_shader_kind>> texts;
    for (const bench_program &p : programs()) {
        maxwell_options vs = p.vs, fs = p.fs;
        maxwell_result *v = maxwell_translate((const void *)p.image.stages[0].code, p.image.stages[0].code_size, 0, &vs);
        fs.prev_outputs = v->output_mask;
        maxwell_result *f = maxwell_translate((const void *)p.image.stages[1].code, p.image.stages[1].code_size, 1, &fs);
        if (v->text) texts.emplace_back(v->text, shaderc_glsl_vertex_shader);
        if (f->text) texts.emplace_back(f->text, shaderc_glsl_fragment_shader);
        maxwell_free(v);
        maxwell_free(f);
    }
    for (auto _ : state)
        on_threads(threads, texts.size(), [&](size_t j) {
            // A compiler per thread, as the runtime keeps one.
            thread_local struct compiler {
                shaderc_compiler_t c = shaderc_compiler_initialize();
                ~compiler() { shaderc_compiler_release(c); }
            } cc;
            shaderc_compile_options_t o = shaderc_compile_options_initialize();
            shaderc_compile_options_set_target_env(o, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
            shaderc_compilation_result_t r = shaderc_compile_into_spv(cc.c, texts[j].first.c_str(),
                                                                      texts[j].first.size(), texts[j].second, "bench",
                                                                      "main", o);
            shaderc_result_release(r);
            shaderc_compile_options_release(o);
        });
    state.counters["programs/s"] =
        benchmark::Counter((double)texts.size() / 2 * (double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ShadercProgramTexts)->Arg(1)->Arg(2)->Arg(4)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BuildMaintainIdle(benchmark::State &state)
{
    vk_build_maintain();  // decides the budgets and makes the first check
    for (auto _ : state) vk_build_maintain();
}
BENCHMARK(BM_BuildMaintainIdle);

__attribute__((noinline)) void empty_call() { benchmark::ClobberMemory(); }

void BM_EmptyCall(benchmark::State &state)
{
    for (auto _ : state) empty_call();
}
BENCHMARK(BM_EmptyCall);

#if TAVO_BENCH_PROGRAM
// One first-frames run in the folder; its largest build wait in ms (every
// wait reported), or a negative number when it failed.
double largest_wait(const std::string &cwd, bool prewarm)
{
    if (!std::getenv("TAVO_PACKAGE_DIR")) setenv("TAVO_PACKAGE_DIR", TAVO_BENCH_PACKAGE_DIR, 1);
    tavo_test::RunOptions opt;
    opt.cwd = cwd;
    opt.set_env = {{"TAVO_DEMO_SCENARIO", "first-frames"}, {"TOLVENAR_DATA_ROOT", tavo_test::package_dir()},
                   {"SDL_VIDEO_DRIVER", "offscreen"},     {"SDL_AUDIO_DRIVER", "dummy"},
                   {"TAVO_BUILD_WAIT_MS", "0"},           {"TAVO_PREWARM", prewarm ? "1" : "0"},
                   {"MESA_SHADER_CACHE_DISABLE", "true"}};
    const tavo_test::RunResult r =
        tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt);
    if (r.exit_code != 0) return -1.0;
    double most = 0;
    for (const std::string &l : tavo_test::lines_with(r.err, "[build-wait] ")) {
        double ms = 0;
        if (std::sscanf(l.c_str(), "[build-wait] %*s %lf ms", &ms) == 1 && ms > most) most = ms;
    }
    return most;
}

void BM_FirstFrameLargestWait(benchmark::State &state)
{
    const bool prewarm = state.range(0) != 0;
    tavo_test::TempDir prepared;
    if (largest_wait(prepared.path, true) < 0) {
        state.SkipWithError("the first-frames run failed");
        return;
    }
    for (auto _ : state) {
        tavo_test::TempDir run;
        fs::copy(prepared.file("cache"), run.file("cache"), fs::copy_options::recursive);
        fs::remove(run.file("cache/vk_pipelines.bin"));
        const double ms = largest_wait(run.path, prewarm);
        if (ms < 0) {
            state.SkipWithError("the first-frames run failed");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
    }
    state.SetLabel(prewarm ? "largest wait, prewarm on" : "largest wait, prewarm off");
}
BENCHMARK(BM_FirstFrameLargestWait)->Arg(1)->Arg(0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
