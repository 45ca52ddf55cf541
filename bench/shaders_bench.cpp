// The shader road off the GPU: a SPIR-V cache hit against a shaderc
// compile of the same text (aim: 100x faster) and against a plain pread of
// the same bytes from the pack (aim: within 3x); and the time from posting a
// shader job to its start on a worker.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <shaderc/shaderc.h>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/shaders/spirv_internal.h"
#include "runtime/nvn/vulkan/vk_workers.h"

namespace {

const char TEXT[] = "#version 450\n"
                    "layout(location = 0) in vec4 p;\n"
                    "layout(location = 1) in vec4 c;\n"
                    "layout(set = 0, binding = 0) uniform U { mat4 mvp; vec4 k; } u;\n"
                    "layout(location = 0) out vec4 o;\n"
                    "void main() { o = c * u.k; gl_Position = u.mvp * p; }\n";

// A private working folder holding one cached module.
struct cache_folder {
    std::string dir, old;
    cache_folder()
    {
        char buf[4096];
        old = getcwd(buf, sizeof buf) ? buf : ".";
        dir = std::filesystem::temp_directory_path() / ("tavo_shaders_bench_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        if (chdir(dir.c_str()) != 0) std::abort();
        spirv_cache_reset();
        spirv_api_override((1u << 22) | (3u << 12));
        size_t n = 0;
        std::free(vk_glsl_to_spirv(TEXT, VK_STAGE_VERTEX, "bench", &n));
    }
    ~cache_folder()
    {
        spirv_cache_reset();
        spirv_api_override(0);
        if (chdir(old.c_str()) != 0) std::abort();
        std::filesystem::remove_all(dir);
    }
};

void BM_SpirvCacheHit(benchmark::State &state)
{
    cache_folder f;
    for (auto _ : state) {
        size_t n = 0;
        uint32_t *w = vk_glsl_to_spirv(TEXT, VK_STAGE_VERTEX, "bench", &n);
        benchmark::DoNotOptimize(w);
        std::free(w);
    }
}
BENCHMARK(BM_SpirvCacheHit);

void BM_ShadercCompile(benchmark::State &state)
{
    shaderc_compiler_t c = shaderc_compiler_initialize();
    shaderc_compile_options_t o = shaderc_compile_options_initialize();
    shaderc_compile_options_set_target_env(o, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
    for (auto _ : state) {
        shaderc_compilation_result_t r =
            shaderc_compile_into_spv(c, TEXT, sizeof TEXT - 1, shaderc_vertex_shader, "bench", "main", o);
        benchmark::DoNotOptimize(shaderc_result_get_bytes(r));
        shaderc_result_release(r);
    }
    shaderc_compile_options_release(o);
    shaderc_compiler_release(c);
}
BENCHMARK(BM_ShadercCompile);

void BM_PackPread(benchmark::State &state)
{
    cache_folder f;
    const int fd = open("cache/spirv.pack", O_RDONLY);
    const off_t size = lseek(fd, 0, SEEK_END);
    for (auto _ : state) {
        char *w = static_cast<char *>(std::malloc((size_t)size - 16));
        benchmark::DoNotOptimize(pread(fd, w, (size_t)size - 16, 16));
        std::free(w);
    }
    close(fd);
}
BENCHMARK(BM_PackPread);

void BM_ShaderJobPostToStart(benchmark::State &state)
{
    static std::atomic<uint64_t> started{0};
    uint64_t total = 0;
    for (auto _ : state) {
        started.store(0);
        const uint64_t t0 = plat_now_ns();
        vk_shader_job_post([](void *) { started.store(plat_now_ns()); }, nullptr);
        while (started.load() == 0) {
        }
        total += started.load() - t0;
    }
    state.counters["post_to_start_ns"] = benchmark::Counter((double)total / (double)state.iterations());
}
BENCHMARK(BM_ShaderJobPostToStart)->UseRealTime();

}  // namespace
