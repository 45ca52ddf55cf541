/* GLSL to SPIR-V through shaderc, one compiler per thread (a shaderc
 * compiler is not safe to share), with the caches in front; the words
 * themselves are made as spirv_words.cpp makes them for every compilation. */
#include <shaderc/shaderc.h>

#define SPV_ENABLE_UTILITY_CODE
#include <spirv/unified1/spirv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/nvn/vulkan/pipelines/spirv_internal.h"
#include "runtime/nvn/vulkan/pipelines/spirv_words.h"
#include "runtime/nvn/vulkan/device/vk_context.h"

// Process-wide counters: hits rise on each lookup that returns words, and misses rise on each
// compilation that is started, including ones that then fail.
std::atomic<uint64_t> g_spirv_hits{0};
std::atomic<uint64_t> g_spirv_misses{0};

namespace {

constexpr uint64_t FNV_BASIS = 0xcbf29ce484222325ull;
constexpr uint64_t FNV_PRIME = 0x100000001b3ull;
constexpr uint32_t API_1_3 = VK_MAKE_API_VERSION(0, 1, 3, 0);
constexpr int FAILURES_SHOWN = 20;
constexpr uint64_t MISS_REPORT_EVERY = 50;

// Non-zero only after spirv_api_override. spirv_api then returns it instead of g_vk.api, so both
// the cache key and the compile target follow it.
std::atomic<uint32_t> g_api_override{0};
std::atomic<int> g_failures_shown{0};
// Compilations started on this thread, counted by count_miss and read back by
// spirv_thread_compiles and vk_spirv_thread_compiles.
thread_local uint32_t t_compiles = 0;

bool env_present(const char *name) { return std::getenv(name) != nullptr; }

bool caches_off()
{
    // The variable is read once, on the first call; a later change to the environment has no
    // effect for the rest of the process.
    static const bool off = env_present("TOLVENAR_VK_NO_SPIRV_CACHE");
    return off;
}

bool optimise()
{
    static const bool on = env_present("TOLVENAR_VK_OPT");
    return on;
}

/* The thread's compiler, released when the thread ends. */
struct thread_compiler {
    shaderc_compiler_t c = nullptr;
    ~thread_compiler()
    {
        if (c) shaderc_compiler_release(c);
    }
};
thread_local thread_compiler t_compiler;

shaderc_compiler_t compiler()
{
    if (!t_compiler.c) {
        t_compiler.c = shaderc_compiler_initialize();
        // A failed creation is fatal, so compiler() never hands a null compiler to
        // spirv_compile_words.
        if (!t_compiler.c) rt_fatal("FATAL: shaderc_compiler_initialize failed\n");
    }
    return t_compiler.c;
}

void report_failure(const char *glsl, int stage, const char *name, const char *message)
{
    const uint32_t api = spirv_api();
    std::fprintf(stderr, "[shader] compilation failure: GPU=%s vendor=%04x driver=%u target=%u.%u stage=%d name=%s\n",
                 g_vk.props.deviceName, g_vk.props.vendorID, g_vk.props.driverVersion, VK_API_VERSION_MAJOR(api),
                 VK_API_VERSION_MINOR(api), stage, name);
    if (env_present("TAVO_STRICT_RENDER")) rt_fatal("FATAL: [shader] %s: %s\n", name, message);
    // fetch_add counts every failure, so the summary line is always printed, but the message and
    // full GLSL are printed only for the first 20 failures of the process.
    if (g_failures_shown.fetch_add(1) < FAILURES_SHOWN)
        std::fprintf(stderr, "[shader] %s: GLSL compile failed:\n%s\n%s\n", name, message, glsl);
}

/* The thread's compiler with the target of the device's route. */
uint32_t *compile(const char *glsl, int stage, const char *name, size_t *out_words)
{
    std::string error;
    // The target comes from spirv_api(), the same value spirv_key used, so a stored module matches
    // its key. A null result with an empty error is not reported.
    uint32_t *words = spirv_compile_words(compiler(), glsl, stage, name, spirv_api(), optimise(), out_words, &error);
    if (!words && !error.empty()) report_failure(glsl, stage, name, error.c_str());
    return words;
}

void count_miss()
{
    // fetch_add returns the previous value, so misses is this miss's own number. Misses 50, 100,
    // 150 print a line unless TAVO_PRECOMPILING is set.
    const uint64_t misses = g_spirv_misses.fetch_add(1) + 1;
    t_compiles++;
    if (misses % MISS_REPORT_EVERY == 0 && !env_present("TAVO_PRECOMPILING"))
        std::fprintf(stderr, "[shader] spirv cache: %llu hits, %llu compiled%c", (unsigned long long)g_spirv_hits.load(),
                     (unsigned long long)misses, '\n');
}

}  // namespace

uint64_t spirv_key(const char *glsl, int stage, uint32_t api, bool opt)
{
    // The seed mixes in the stage, the optimisation switch and the API version (shifted left by
    // 17). The loop then hashes the text's bytes FNV-1a style, up to its NUL. Changing any of
    // these gives a new key, so words built for another target are never found.
    uint64_t k = ((FNV_BASIS ^ (uint64_t)(int64_t)stage) + 3) ^ (opt ? 0x6f7074696d697a65ull : 0) ^
                 0x544b323530000001ull ^ ((uint64_t)api << 17);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(glsl); *p; p++) {
        k ^= *p;
        k *= FNV_PRIME;
    }
    return k;
}

// In the SPIR-V header's version encoding, these are versions 1.5 and 1.6. spirv_accept rejects a
// module whose version word is higher than the value for the current API.
uint32_t spirv_max_version(uint32_t api) { return api < API_1_3 ? 0x10500u : 0x10600u; }

uint32_t spirv_api(void)
{
    const uint32_t o = g_api_override.load(std::memory_order_relaxed);
    return o ? o : g_vk.api;
}

void spirv_api_override(uint32_t api) { g_api_override.store(api); }

uint32_t spirv_thread_compiles(void) { return t_compiles; }

bool spirv_optimise(void) { return optimise(); }

bool spirv_accept(const uint32_t *words, size_t bytes, uint32_t max_version)
{
    if (bytes % 4 || bytes < 20 || bytes > 16777216) return false;
    // A version word of 0xffff or less has a major version of 0. Together with the magic word,
    // this rejects words that are not a module header.
    if (words[0] != SPIRV_MAGIC || words[1] <= 0xffff || words[1] > max_version) return false;
    const uint32_t bound = words[3];
    // With a bound of 0, no id could be valid. Word 4 is the header's reserved schema word and
    // must be 0.
    if (bound == 0 || words[4] != 0) return false;
    const size_t count = bytes / 4;
    size_t i = 5;
    while (i < count) {
        const uint32_t wc = words[i] >> 16;
        // The word count sits in the high 16 bits. A count of 0 would loop forever, and one larger
        // than the words left would read past the buffer.
        if (wc == 0 || wc > count - i) return false;
        bool has_result = false, has_type = false;
        SpvHasResultAndType(static_cast<SpvOp>(words[i] & 0xffff), &has_result, &has_type);
        // For example, OpLoad has a type and a result, so its result id is at i+2 and it needs at
        // least 3 words. OpTypeInt has only a result, which is at i+1.
        const uint32_t result_at = has_type ? 2 : 1;
        if (has_type && (wc < 2 || words[i + 1] >= bound)) return false;
        if (has_result && (wc <= result_at || words[i + result_at] >= bound)) return false;
        i += wc;
    }
    return i == count;
}

extern "C" {

void vk_shaders_init(void)
{
    shaderc_compiler_t c = shaderc_compiler_initialize();
    if (!c) rt_fatal("FATAL: shaderc_compiler_initialize failed\n");
    shaderc_compiler_release(c);
}

uint32_t *vk_glsl_to_spirv(const char *glsl, int stage, const char *name, size_t *out_words)
{
    int cached = 0;
    // Same as vk_glsl_to_spirv_from, with the cached flag thrown away.
    return vk_glsl_to_spirv_from(glsl, stage, name, out_words, &cached);
}

uint32_t *vk_glsl_to_spirv_from(const char *glsl, int stage, const char *name, size_t *out_words, int *cached)
{
    *out_words = 0;
    *cached = 0;
    if (!glsl) return nullptr;
    if (!name) name = "shader";
    const uint32_t api = spirv_api();
    const uint64_t key = spirv_key(glsl, stage, api, optimise());
    // Stays 0 unless the lookup found a pack entry of this key that was dropped or unreadable.
    // Passing it to the store makes append write a new record instead of returning early because
    // the key is present.
    uint64_t damaged = 0;
    if (!caches_off()) {
        if (uint32_t *hit = spirv_cache_lookup(key, spirv_max_version(api), out_words, &damaged)) {
            g_spirv_hits.fetch_add(1);
            *cached = 1;
            return hit;
        }
    }
    count_miss();
    size_t n = 0;
    uint32_t *words = compile(glsl, stage, name, &n);
    // Returned words are malloc'ed, whether from the cache or the compiler; vk_with_spirv releases
    // them with free.
    if (!words) return nullptr;
    // A failed store is silent; the compiled words are still returned.
    if (!caches_off()) spirv_cache_store(key, words, n, damaged);
    *out_words = n;
    return words;
}

uint32_t vk_spirv_thread_compiles(void) { return t_compiles; }

int vk_spirv_cached(const char *glsl, int stage)
{
    if (!glsl) return 0;
    // Reports presence only: a pack entry not dropped in this run, or a loose file above the
    // minimum size. The words themselves are not read or checked.
    return spirv_cache_has(spirv_key(glsl, stage, spirv_api(), optimise())) ? 1 : 0;
}

VkShaderModule vk_module(const uint32_t *words, size_t count)
{
    if (!words || !count) return VK_NULL_HANDLE;
    VkShaderModuleCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // count is in words, while Vulkan takes the size in bytes.
    ci.codeSize = count * 4;
    ci.pCode = words;
    VkShaderModule m = VK_NULL_HANDLE;
    if (vkCreateShaderModule(g_vk.dev, &ci, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
    return m;
}

void vk_spirv_forget(const char *glsl, int stage)
{
    // Drops the key under the current API and optimisation switch, so this run's next lookup
    // misses and the next store replaces the entry.
    if (glsl && !caches_off()) spirv_cache_drop(spirv_key(glsl, stage, spirv_api(), optimise()));
}

int vk_with_spirv(const char *glsl, int stage, const char *name, int (*make)(void *ctx, const uint32_t *words,
                                                                               size_t count),
                  void *ctx, int *cached)
{
    *cached = 0;
    // Runs at most twice. If make fails on cached words, the key is forgotten and the second pass
    // compiles afresh. If make fails on freshly compiled words, make's result is returned at once.
    // The words are freed right after make, so make must not keep the pointer.
    for (int attempt = 0; attempt < 2; attempt++) {
        size_t n = 0;
        uint32_t *words = vk_glsl_to_spirv_from(glsl, stage, name, &n, cached);
        if (!words) return 0;
        const int made = make(ctx, words, n);
        std::free(words);
        if (made || !*cached) return made;
        std::fprintf(stderr, "[shader] %s: what its cached SPIR-V made failed: compiled again\n", name ? name : "shader");
        vk_spirv_forget(glsl, stage);
    }
    return 0;
}

VkShaderModule vk_module_glsl(const char *glsl, int stage, const char *name, int *cached)
{
    VkShaderModule m = VK_NULL_HANDLE;
    // The lambda captures nothing, so it converts to the plain function pointer vk_with_spirv
    // takes; ctx points at m. If no module was made, m stays VK_NULL_HANDLE.
    vk_with_spirv(
        glsl, stage, name,
        [](void *out, const uint32_t *words, size_t count) {
            *static_cast<VkShaderModule *>(out) = vk_module(words, count);
            return *static_cast<VkShaderModule *>(out) != VK_NULL_HANDLE ? 1 : 0;
        },
        &m, cached);
    return m;
}

VkResult vk_compute_pipeline(VkShaderModule module, VkPipelineLayout layout, const VkSpecializationInfo *constants,
                             VkPipeline *out)
{
    VkComputePipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = module;
    ci.stage.pName = "main";
    ci.stage.pSpecializationInfo = constants;
    ci.layout = layout;
    // The pipeline is created through g_vk.pcache with entry point "main". Unlike vk_module, the
    // VkResult goes back to the caller.
    return vkCreateComputePipelines(g_vk.dev, g_vk.pcache, 1, &ci, nullptr, out);
}

VkShaderModule vk_compile_glsl(const char *glsl, int stage, const char *name)
{
    int cached = 0;
    // The cached flag is thrown away.
    return vk_module_glsl(glsl, stage, name, &cached);
}

}  // extern "C"
