// The shader road: a SPIR-V cache hit against a shaderc compile of the same
// text (aim: 100x faster) and against a plain pread of the same bytes from
// the pack (aim: within 3x); the time from posting a shader job to its start
// on a worker; and on lavapipe a pipeline linked from its four library parts
// against the same pipeline created whole.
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
#include "runtime/nvn/vulkan/pipelines/spirv_internal.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_workers.h"

namespace {

// A small vertex shader with two inputs, one uniform block and one output; it is the text that
// both the cache hit and the shaderc peer compile.
const char TEXT[] = "#version 450\n"
                    "layout(location = 0) in vec4 p;\n"
                    "layout(location = 1) in vec4 c;\n"
                    "layout(set = 0, binding = 0) uniform U { mat4 mvp; vec4 k; } u;\n"
                    "layout(location = 0) out vec4 o;\n"
                    "void main() { o = c * u.k; gl_Position = u.mvp * p; }\n";

// A private working folder holding one cached module.
struct cache_folder {
    // dir is named by pid so that concurrent runs do not share a folder; old is the folder the
    // destructor returns to.
    std::string dir, old;
    cache_folder()
    {
        char buf[4096];
        old = getcwd(buf, sizeof buf) ? buf : ".";
        dir = std::filesystem::temp_directory_path() / ("tavo_shaders_bench_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        // The working folder changes so that the cache's relative paths, such as cache/spirv.pack
        // read by BM_PackPread, land inside dir.
        if (chdir(dir.c_str()) != 0) std::abort();
        spirv_cache_reset();
        // The value is Vulkan 1.3 packed as VK_MAKE_API_VERSION does it, with the major version at
        // bit 22 and the minor at bit 12; shaderc's peer targets the same version.
        spirv_api_override((1u << 22) | (3u << 12));
        size_t n = 0;
        // One compile fills the cache with this text's module, so each later vk_glsl_to_spirv call
        // in BM_SpirvCacheHit is a hit; the returned words themselves are not kept.
        std::free(vk_glsl_to_spirv(TEXT, VK_STAGE_VERTEX, "bench", &n));
    }
    ~cache_folder()
    {
        spirv_cache_reset();
        // Zero undoes the override before the old folder is restored.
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
        // The caller owns the returned words, so each iteration frees them, as the priming compile
        // does.
        std::free(w);
    }
}
BENCHMARK(BM_SpirvCacheHit);

void BM_ShadercCompile(benchmark::State &state)
{
    // The compiler and its options are made once, outside the loop, so only compile time is
    // measured.
    shaderc_compiler_t c = shaderc_compiler_initialize();
    shaderc_compile_options_t o = shaderc_compile_options_initialize();
    shaderc_compile_options_set_target_env(o, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
    for (auto _ : state) {
        shaderc_compilation_result_t r =
            shaderc_compile_into_spv(c, TEXT, sizeof TEXT - 1, shaderc_vertex_shader, "bench", "main", o);
        // Reading the result's bytes keeps the compile from being discarded.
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
    // The path is relative to the cache folder made above; the file's size comes from seeking to
    // its end.
    const int fd = open("cache/spirv.pack", O_RDONLY);
    const off_t size = lseek(fd, 0, SEEK_END);
    for (auto _ : state) {
        // Allocating in each iteration matches the cache hit, which returns freshly allocated
        // words; the first 16 bytes are skipped and the rest are read, so a 1,040-byte pack reads
        // 1,024 bytes from offset 16.
        char *w = static_cast<char *>(std::malloc((size_t)size - 16));
        benchmark::DoNotOptimize(pread(fd, w, (size_t)size - 16, 16));
        std::free(w);
    }
    close(fd);
}
BENCHMARK(BM_PackPread);

void BM_ShaderJobPostToStart(benchmark::State &state)
{
    // Static so that the capture-free lambda, which converts to a plain function pointer for
    // vk_shader_job_post, can reach it; zero means the job has not started yet.
    static std::atomic<uint64_t> started{0};
    uint64_t total = 0;
    for (auto _ : state) {
        started.store(0);
        const uint64_t t0 = plat_now_ns();
        vk_shader_job_post([](void *) { started.store(plat_now_ns()); }, nullptr);
        // Spins on the posting thread until the worker stores its start time, so the measured gap
        // includes the worker's wake-up.
        while (started.load() == 0) {
        }
        total += started.load() - t0;
    }
    // The counter is the mean gap in nanoseconds over all iterations.
    state.counters["post_to_start_ns"] = benchmark::Counter((double)total / (double)state.iterations());
}
BENCHMARK(BM_ShaderJobPostToStart)->UseRealTime();

// A program of two small stages and a one-target key for it.
struct pipeline_fixture {
    vk_program program{};
    vk_pipeline_key key{};
    pipeline_fixture()
    {
        setenv("TOLVENAR_HIDDEN", "1", 0);
        // The window and device are initialised once per process, even though each pipeline
        // benchmark builds its own fixture.
        static const bool up = (ui_window_init(), true);
        (void)up;
        program.vs_module = vk_compile_glsl("#version 450\nlayout(location=0) in vec4 p;\n"
                                            "void main() { gl_Position = p; }\n", VK_STAGE_VERTEX, "bench.vert");
        program.fs_module = vk_compile_glsl("#version 450\nlayout(location=0) out vec4 o;\n"
                                            "void main() { o = vec4(1.0); }\n", VK_STAGE_FRAGMENT, "bench.frag");
        vk_program_layout(&program, 2, VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT);
        // The key refers to program by its address, so the fixture must outlive every pipeline
        // made from the key.
        key.program = (uint64_t)(uintptr_t)&program;
        key.color_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
        key.target_count = 1;
        key.samples = 1;
        // 0xf enables all four colour components of the one target.
        key.write_masks[0] = 0xf;
        key.attr_mask = 1;
        key.attr_formats[0] = VK_FORMAT_R32G32B32A32_SFLOAT;
        key.stream_mask = 1;
        // A stride of 16 bytes fits one R32G32B32A32_SFLOAT attribute, which is four 4-byte
        // floats.
        key.stream_strides[0] = 16;
        key.topology_class = 2;
        key.fill = 1;
    }
};

void BM_PipelineWhole(benchmark::State &state)
{
    pipeline_fixture f;
    for (auto _ : state) {
        VkPipeline p = VK_NULL_HANDLE;
        // Each iteration creates and then destroys the pipeline, so the time covers one full
        // creation.
        vk_pipeline_create_guarded(&f.key, 0, &p);
        vkDestroyPipeline(g_vk.dev, p, nullptr);
    }
}
BENCHMARK(BM_PipelineWhole)->Unit(benchmark::kMicrosecond);

void BM_PipelineLinked(benchmark::State &state)
{
    pipeline_fixture f;
    // Without pipeline library support the linked path cannot be built, so the benchmark stops
    // with an error.
    if (!g_vk.pipeline_libraries) {
        state.SkipWithError("no pipeline libraries");
        return;
    }
    VkPipeline parts[4];
    // The four parts are built once, outside timing, so each iteration measures only linking them.
    for (int k = 0; k < 4; k++) vk_library_create_part(&f.key, k, &parts[k]);
    VkPipelineLibraryCreateInfoKHR libs{VK_STRUCTURE_TYPE_PIPELINE_LIBRARY_CREATE_INFO_KHR};
    libs.libraryCount = 4;
    libs.pLibraries = parts;
    VkGraphicsPipelineCreateInfo ci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    ci.pNext = &libs;
    ci.layout = f.program.layout;
    for (auto _ : state) {
        VkPipeline p = VK_NULL_HANDLE;
        // The link request carries nothing but the libraries and the program's layout, and it goes
        // through the same pipeline cache, g_vk.pcache.
        vkCreateGraphicsPipelines(g_vk.dev, g_vk.pcache, 1, &ci, nullptr, &p);
        vkDestroyPipeline(g_vk.dev, p, nullptr);
    }
    // The parts are destroyed only after every linked pipeline made from them has been destroyed.
    for (VkPipeline part : parts) vkDestroyPipeline(g_vk.dev, part, nullptr);
}
BENCHMARK(BM_PipelineLinked)->Unit(benchmark::kMicrosecond);

}  // namespace
