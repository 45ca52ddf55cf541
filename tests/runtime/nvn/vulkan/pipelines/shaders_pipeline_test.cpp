// Pipelines on lavapipe with the validation layers: canonical keys, builds
// for a table of keys (topology classes, line fill, divisors, logic op, eight
// targets, depth-stencil formats), linked then optimised, one library for
// many concurrent requests, and a driver that crashes inside creation.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

extern "C" {
#include "demo/gamelib/demo_shaders.h"
}
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline_internal.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/pipelines/vk_workers.h"
#include "tests/runtime/nvn/vulkan/pipelines/shaders_kit.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace {

// Format codes as the pipeline key stores them. The tests below use them only through these names,
// and the key's own comments name the others they use.
constexpr uint32_t RGBA8 = 37, RGBA32F = 109, D24S8 = 129, D32S8 = 130, R32UI = 98;

// Each test gets a fresh working folder with no caches (wd) and a device. The compiled program is
// a static shared by every test in the fixture.
struct Pipelines : testing::Test {
    shk::work_dir wd;
    static vk_program *program;
    void SetUp() override
    {
        vkt::device_up();
        // The program is built by the first test only; later tests reuse the same vk_program, so
        // keys from different tests share their program field.
        if (program) return;
        // Static so the record outlives SetUp.
        static nvn_program p{};
        const demo_shader *vs = demo_shader_find("vs_colour"), *fs = demo_shader_find("fs_colour");
        // The stage code fields hold addresses of the demo shaders' words, stored as 64-bit
        // integers.
        p.stages[0].code = (uint64_t)(uintptr_t)vs->code;
        p.stages[1].code = (uint64_t)(uintptr_t)fs->code;
        p.stages[0].code_hash = 11;
        p.stages[1].code_hash = 12;
        // Bits 0 and 1 mark the two stages filled in above.
        p.stage_mask = 3;
        maxwell_options o;
        std::memset(&o, 0, sizeof o);
        o.glsl = 1;
        program = vk_program_lookup(&p, &o, &o);
        ASSERT_NE(program, nullptr);
        // Blocks until the program's build ends. A failure stops SetUp, so no test runs with a
        // half-built program.
        ASSERT_TRUE(vk_build_wait(&program->state, program));
    }
    // The baseline key has one RGBA8 target writing all four channels and one sample. Stream 0 has
    // a stride of 32, holding two RGBA32F attributes at offsets 0 and 16 (16 bytes each, so 32 per
    // vertex).
    static vk_pipeline_key base()
    {
        vk_pipeline_key k;
        // Zeroing first matters because keys are compared with memcmp and hashed whole, so padding
        // and unused slots must match.
        std::memset(&k, 0, sizeof k);
        k.program = (uint64_t)(uintptr_t)program;
        k.color_formats[0] = RGBA8;
        k.target_count = 1;
        k.samples = 1;
        k.write_masks[0] = 0xf;
        k.attr_mask = 3;
        k.attr_formats[0] = k.attr_formats[1] = RGBA32F;
        k.attr_offsets[1] = 16;
        k.stream_mask = 1;
        k.stream_strides[0] = 32;
        k.topology_class = 2;
        k.fill = 1;
        for (int i = 0; i < 8; i++) {
            // Byte 0 holds the target index. Bytes 3 to 7 are the same values canonicalisation
            // writes into alpha fields that cannot show (see want1 below).
            const uint8_t def[8] = {(uint8_t)i, 2, 1, 2, 1, 1, 1, 0};
            std::memcpy(k.blend[i], def, 8);
        }
        return k;
    }
    // Builds as a shader worker would and waits for any optimisation.
    static vk_pipeline *build(vk_pipeline_key k)
    {
        // Canonicalise before lookup, so equivalent keys reach one entry.
        vk_pipeline_canon(&k);
        vk_pipeline *p = vk_pipeline_lookup(&k);
        // A build starts only for an entry still pending with nobody working on it. Otherwise this
        // waits on whoever holds it.
        if (p->state == VK_BUILD_PENDING && !p->pending) {
            // Pending is raised before the build, as a worker does; the build lowers it when it
            // finishes.
            __atomic_fetch_add(&p->pending, 1u, __ATOMIC_ACQ_REL);
            vk_pipeline_build(p);
        }
        while (__atomic_load_n(&p->pending, __ATOMIC_ACQUIRE)) sched_yield();
        return p;
    }
};
vk_program *Pipelines::program = nullptr;

TEST(PipelineKey, CanonicalFormHidesBlendStateThatCannotShow)
{
    vk_program no_fs{};
    no_fs.no_fs = 1;
    vk_pipeline_key a;
    std::memset(&a, 0, sizeof a);
    a.target_count = 2;
    a.write_masks[0] = 0;  // nothing written: its blend state cannot show
    a.write_masks[1] = 0x7; // colour only: alpha factors cannot show
    // Both targets ask for blending before canonicalisation.
    a.blend_mask = 3;
    const uint8_t b0[8] = {0, 5, 6, 5, 6, 1, 1, 3};
    std::memcpy(a.blend[0], b0, 8);
    std::memcpy(a.blend[1], b0, 8);
    vk_pipeline_key b = a;
    b.blend[0][1] = 9;  // another factor on the unwritten target
    b.blend[1][3] = 7;  // another alpha factor on the colour-only target
    b.blend[1][6] = 4;
    vk_pipeline_canon(&a);
    vk_pipeline_canon(&b);
    // The keys differ only in fields hidden by the write masks, so after canonicalisation they are
    // byte for byte equal.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(vk_pipeline_hash(&a), vk_pipeline_hash(&b));
    // Target 0 writes nothing, so its bit leaves blend_mask: 3 becomes 2.
    EXPECT_EQ(a.blend_mask, 2);
    const uint8_t want1[8] = {0, 5, 6, 2, 1, 1, 1, 0};
    // Target 1 keeps its colour bytes 5 and 6; its alpha bytes return to the default row.
    EXPECT_EQ(std::memcmp(a.blend[1], want1, 8), 0);
    // A colour factor that shows keeps the keys apart.
    vk_pipeline_key c = b;
    c.blend[1][1] = 9;
    vk_pipeline_canon(&c);
    EXPECT_NE(vk_pipeline_hash(&c), vk_pipeline_hash(&a));
    // Without a fragment shader every target is unwritten and unblended.
    vk_pipeline_key d = c;
    // The key's program field is a vk_program address; this one has no fragment shader.
    d.program = (uint64_t)(uintptr_t)&no_fs;
    vk_pipeline_canon(&d);
    EXPECT_EQ(d.blend_mask, 0);
    for (int i = 0; i < 8; i++) EXPECT_EQ(d.write_masks[i], 0u);
}

TEST(PipelineKey, BlendFactorsAndUnknownOnesOnce)
{
    const struct {
        uint32_t nvn;
        VkBlendFactor vk;
    } table[] = {{1, VK_BLEND_FACTOR_ZERO}, {2, VK_BLEND_FACTOR_ONE}, {6, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
                 {11, VK_BLEND_FACTOR_SRC_ALPHA_SATURATE}, {16, VK_BLEND_FACTOR_SRC1_COLOR},
                 {19, VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA}, {97, VK_BLEND_FACTOR_CONSTANT_COLOR},
                 {100, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA}};
    // Known NVN factors map straight to their Vulkan factor.
    for (const auto &t : table) EXPECT_EQ(vk_blend_factor(t.nvn), t.vk) << t.nvn;
    testing::internal::CaptureStderr();
    // Unknown code 12 falls back to ONE. The message, 0xc being 12 in hex, prints only once for
    // both calls.
    EXPECT_EQ(vk_blend_factor(12), VK_BLEND_FACTOR_ONE);
    EXPECT_EQ(vk_blend_factor(12), VK_BLEND_FACTOR_ONE);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[vk] unknown blend factor 0xc\n");
}

TEST_F(Pipelines, TableOfKeysBuildsLinkedOrWhole)
{
    struct tcase {
        const char *what;
        void (*change)(vk_pipeline_key &);
    } cases[] = {
        {"triangles", [](vk_pipeline_key &) {}},
        {"points", [](vk_pipeline_key &k) { k.topology_class = 0; }},
        {"lines", [](vk_pipeline_key &k) { k.topology_class = 1; }},
        {"class 7 as triangles", [](vk_pipeline_key &k) { k.topology_class = 7; }},
        {"line fill", [](vk_pipeline_key &k) { k.fill = 0; }},
        {"divisor 1",
         [](vk_pipeline_key &k) {
             // A second stream of stride 16 carries attribute 1 at offset 0 and steps per instance
             // with divisor 1.
             k.stream_mask = 3, k.stream_strides[1] = 16, k.stream_divisors[1] = 1, k.attr_bindings[1] = 1,
             k.attr_offsets[1] = 0;
         }},
        {"divisor 3",
         [](vk_pipeline_key &k) {
             k.stream_mask = 3, k.stream_strides[1] = 16, k.stream_divisors[1] = 3, k.attr_bindings[1] = 1,
             k.attr_offsets[1] = 0;
         }},
        {"logic op xor", [](vk_pipeline_key &k) { k.logic_op = 1 + VK_LOGIC_OP_XOR; }},
        {"blending", [](vk_pipeline_key &k) { k.blend_mask = 1, k.blend[0][1] = 5, k.blend[0][2] = 6; }},
        {"eight targets",
         [](vk_pipeline_key &k) {
             k.target_count = 8;
             // Target 3 uses an integer format, the others RGBA8.
             for (int i = 0; i < 8; i++) k.color_formats[i] = i == 3 ? R32UI : RGBA8, k.write_masks[i] = 0xf;
             // 0x81 sets bits 0 and 7, so only targets 0 and 7 blend, and the integer target 3
             // stays unblended.
             k.blend_mask = 0x81;
         }},
        {"D24S8", [](vk_pipeline_key &k) { k.depth_format = k.stencil_format = D24S8; }},
        {"D32S8", [](vk_pipeline_key &k) { k.depth_format = k.stencil_format = D32S8; }},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.what);
        vk_pipeline_key k = base();
        c.change(k);
        vk_pipeline *p = build(k);
        EXPECT_EQ(p->state, (uint32_t)VK_BUILD_READY);
        EXPECT_NE(vk_pipeline_handle(p), VK_NULL_HANDLE);
        const int kind = p->flags & VK_PIPELINE_KIND_MASK;
        // With pipeline libraries a build is linked from parts or found cached; without them it
        // must be one whole pipeline.
        if (g_vk.pipeline_libraries)
            EXPECT_TRUE(kind == VK_PIPELINE_LINKED || kind == VK_PIPELINE_CACHED) << kind;
        else
            EXPECT_EQ(kind, VK_PIPELINE_WHOLE);
        // Built once: the same key finds the same object.
        vk_pipeline_canon(&k);
        // The canonicalised key finds the entry the build used.
        EXPECT_EQ(vk_pipeline_lookup(&k), p);
    }
    vkt::expect_validation_clean();
}

TEST_F(Pipelines, WithoutLibrariesOnlyWholePipelines)
{
    const uint8_t had = g_vk.pipeline_libraries;
    // Libraries are switched off for this one build and restored before any check, so a failing
    // expectation cannot leave them off for later tests.
    g_vk.pipeline_libraries = 0;
    vk_pipeline_key k = base();
    k.color_formats[0] = 91; // R16G16B16A16_UNORM: a key of its own
    vk_pipeline *p = build(k);
    g_vk.pipeline_libraries = had;
    EXPECT_EQ(p->state, (uint32_t)VK_BUILD_READY);
    EXPECT_EQ(p->flags & VK_PIPELINE_KIND_MASK, VK_PIPELINE_WHOLE);
    // No library part was made for this pipeline.
    EXPECT_EQ(p->kinds_created, 0);
    vkt::expect_validation_clean();
}

TEST_F(Pipelines, LinkedPipelineIsReplacedByAnOptimisedOne)
{
    if (!g_vk.pipeline_libraries) GTEST_SKIP() << "no pipeline libraries on this device";
    vk_pipeline_key k = base();
    k.color_formats[0] = 44; // B8G8R8A8_UNORM: a key of its own
    vk_pipeline_canon(&k);
    vk_pipeline *p = vk_pipeline_lookup(&k);
    vk_pipeline_counts before{};
    vk_pipeline_counters(&before);
    const size_t retired = vk_pipeline_retired_count();
    // Pending is raised by hand because vk_pipeline_build is called directly, not through build().
    __atomic_fetch_add(&p->pending, 1u, __ATOMIC_ACQ_REL);
    // The shader parts first, so that the build links.
    for (int kind = 1; kind <= 2; kind++) {
        vk_library_entry *e = nullptr;
        EXPECT_NE(vk_library_get(vk_library_key(&k, kind),
                                 kind == 1 ? [](const vk_pipeline_key *key, VkPipeline *out) {
                                     // Capture-free lambdas convert to function pointers, so each
                                     // one fixes its kind as a literal.
                                     return vk_library_create_part(key, 1, out);
                                 } : [](const vk_pipeline_key *key, VkPipeline *out) {
                                     return vk_library_create_part(key, 2, out);
                                 },
                                 &k, &e),
                  VK_NULL_HANDLE);
        EXPECT_TRUE(vk_library_ready(vk_library_key(&k, kind)));
    }
    vk_pipeline_build(p);
    // The kind is read right after the build returns, while the entry still shows LINKED, before
    // the optimised replacement is installed.
    const int kind = p->flags & VK_PIPELINE_KIND_MASK;
    while (__atomic_load_n(&p->pending, __ATOMIC_ACQUIRE)) sched_yield();
    vk_pipeline_counts after{};
    vk_pipeline_counters(&after);
    ASSERT_EQ(p->state, (uint32_t)VK_BUILD_READY);
    EXPECT_EQ(kind, VK_PIPELINE_LINKED);
    {
        // One linked build, then one optimised build, and the linked pipeline moves to the retired
        // list.
        EXPECT_EQ(after.linked, before.linked + 1);
        EXPECT_EQ(after.optimised, before.optimised + 1);
        EXPECT_EQ(vk_pipeline_retired_count(), retired + 1);
        for (int i = 0; i < 4; i++) EXPECT_EQ(p->libs[i], nullptr) << "references moved to the retired entry";
        // The retired pipeline goes once the GPU has passed its sequence.
        vk_build_maintain();
        vk_full_barrier(vk_cmd());
        renderer_submit();
        renderer_sync();
        vk_build_maintain();
        EXPECT_EQ(vk_pipeline_retired_count(), 0u) << "every retired pipeline was passed by the GPU";
    }
    EXPECT_NE(vk_pipeline_handle(p), VK_NULL_HANDLE);
    vkt::expect_validation_clean();
}

TEST_F(Pipelines, ConcurrentRequestsShareOneLibrary)
{
    static std::atomic<int> entered{0}, created{0};
    constexpr int THREADS = 32;
    // The top two bits are set to 3; the failure message below reports such a key as kind 3.
    const uint64_t key = 0x1234567ull | (3ull << 62);
    // The creator holds every caller until all 32 threads have entered, so every request arrives
    // while one creation is in flight.
    auto create = [](const vk_pipeline_key *, VkPipeline *out) {
        created++;
        while (entered.load() < THREADS) sched_yield();
        *out = (VkPipeline)(uintptr_t)0xfeed0000;
        return VK_SUCCESS;
    };
    std::vector<std::thread> threads;
    VkPipeline got[THREADS] = {};
    vk_library_entry *entries[THREADS] = {};
    for (int i = 0; i < THREADS; i++)
        threads.emplace_back([&, i] {
            entered++;
            got[i] = vk_library_get(key, create, nullptr, &entries[i]);
        });
    for (std::thread &t : threads) t.join();
    // 32 requests, exactly one creation.
    EXPECT_EQ(created.load(), 1);
    for (int i = 0; i < THREADS; i++) {
        EXPECT_EQ(got[i], (VkPipeline)(uintptr_t)0xfeed0000) << i;
        EXPECT_EQ(entries[i], entries[0]) << i;
    }
    EXPECT_TRUE(vk_library_ready(key));
    // A failed library stays failed: later requests get none at once.
    const uint64_t bad = 0x777ull | (3ull << 62);
    auto fail = [](const vk_pipeline_key *, VkPipeline *out) {
        created++;
        *out = VK_NULL_HANDLE;
        return VK_ERROR_INITIALIZATION_FAILED;
    };
    vk_library_entry *e = nullptr;
    testing::internal::CaptureStderr();
    // Two requests for a failed key raise the creation count from 1 to 2 only: the second gets no
    // handle without calling fail again.
    EXPECT_EQ(vk_library_get(bad, fail, nullptr, &e), VK_NULL_HANDLE);
    EXPECT_EQ(vk_library_get(bad, fail, nullptr, &e), VK_NULL_HANDLE);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(created.load(), 2);
    // -3 is the value of VK_ERROR_INITIALIZATION_FAILED, the code fail returns.
    EXPECT_NE(err.find("[vk] pipeline library failed: -3 (kind 3)"), std::string::npos) << err;
    // Clean up the fake entry so no later build links against it.
    e->key = 0;
    entries[0]->state = VK_BUILD_EVICTED;
}

// Matches vkCreateGraphicsPipelines' signature so it can be installed as g_vk_create_pipelines.
VKAPI_ATTR VkResult VKAPI_CALL crashing_create(VkDevice, VkPipelineCache, uint32_t, const VkGraphicsPipelineCreateInfo *,
                                               const VkAllocationCallbacks *, VkPipeline *)
{
    // An integer division by zero, as a faulty driver makes it (written out:
    // the compiler turns 1 / x into comparisons).
    asm volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx", "cc");
    return VK_SUCCESS;
}

TEST_F(Pipelines, DriverCrashBecomesAFailure)
{
    vk_pipeline_key k = base();
    k.color_formats[0] = 50; // R8G8B8A8_SRGB: a key no other test builds
    vk_pipeline_canon(&k);
    vk_pipeline *p = vk_pipeline_lookup(&k);
    // Every pipeline creation now faults inside the hook.
    g_vk_create_pipelines = crashing_create;
    const uint64_t crashes = g_pipeline_totals.crashes.load();
    testing::internal::CaptureStderr();
    // The build catches the fault: the entry ends FAILED with pending back at 0.
    __atomic_fetch_add(&p->pending, 1u, __ATOMIC_ACQ_REL);
    vk_pipeline_build(p);
    // Starts non-null so the check below shows that the guarded call clears it on a crash.
    VkPipeline out = (VkPipeline)(uintptr_t)1;
    const VkResult r = vk_pipeline_create_guarded(&k, 0, &out);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(out, VK_NULL_HANDLE);
    EXPECT_EQ(p->state, (uint32_t)VK_BUILD_FAILED);
    EXPECT_EQ(p->pending, 0u);
    char want[512];
    // The report names the program's vs and fs code and every key field. Colour format 50, attrs 3
    // (bits 0 and 1), stride 32, and attribute 1 at offset 16 come from base().
    std::snprintf(want, sizeof want,
                  "(divide by zero) in a pipeline: vs %llx fs %llx gs 0 | ncolor 1 color 50(mask f blend 0) | depth 0 "
                  "stencil 0 | samples 1 a2c 0 | topo 2 fill 1 logic 0 | no_fs 0 | attrs 3 streams 1 | s0(stride 32 "
                  "div 0) | fmt a0:109@0/b0 a1:109@16/b0\n",
                  (unsigned long long)program->vs_code, (unsigned long long)program->fs_code);
    EXPECT_NE(err.find(want), std::string::npos) << err;
    EXPECT_NE(err.find("[vk] pipeline creation failed: -3\n"), std::string::npos) << err;
    // Only the first 40 crashes print; later ones still fail.
    const uint64_t n = g_pipeline_totals.crashes.load();
    ASSERT_GT(n, crashes);
    testing::internal::CaptureStderr();
    // Starting from the current crash count n, the loop adds crashes until the total reaches 41.
    // Crash #40 is the last that prints; #41 is silent.
    for (uint64_t i = n; i < 41; i++) vk_pipeline_create_guarded(&k, 0, &out);
    const std::string more = testing::internal::GetCapturedStderr();
    EXPECT_NE(more.find("DRIVER CRASH #40 "), std::string::npos);
    EXPECT_EQ(more.find("DRIVER CRASH #41 "), std::string::npos);
    // Silent crashes still return the failure.
    EXPECT_EQ(vk_pipeline_create_guarded(&k, 0, &out), VK_ERROR_INITIALIZATION_FAILED);
    // Later tests go back to the real driver.
    g_vk_create_pipelines = nullptr;
}

}  // namespace
