/* Pipeline builds: the library table shared by every pipeline (one build
 * of each part; other requesters wait on its condition variable), linking
 * from the four parts, whole pipelines, and the background replacement of
 * linked pipelines by optimised ones, whose old handles are retired until
 * the GPU has passed them. */
#include <SDL3/SDL_timer.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline_internal.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/pipelines/vk_workers.h"

// Open-addressed table of library parts shared by every pipeline, probed linearly from a hash of
// the key with the slot count as a power-of-two mask. A key of 0 marks a never-used slot and ends
// a probe, which is why lookups map key 0 to 1.
vk_library_entry g_libraries[VK_LIBRARY_SLOTS];
// Per-thread bitmask of library kinds this thread built during the current pipeline build.
// vk_pipeline_build clears it, vk_library_get sets bit (key >> 62), and the build copies it into
// p->kinds_created.
thread_local uint8_t t_kinds_created = 0;
/* Never destroyed: builders may wait on it while the process exits. */
vk_library_sync &g_library_sync = *new vk_library_sync;

namespace {

constexpr uint64_t G = 0x9e3779b97f4a7c15ull;
// Clears the top two bits, which vk_library_key reserves for the library kind.
constexpr uint64_t LOW62 = 0x3fffffffffffffffull;
// Only the first ten library failures and the first ten pipeline failures are printed; the
// counters keep counting past that.
constexpr int FAILURE_LINES = 10;
// Capacity of the retired list; when it is full, optimise_job destroys the new whole pipeline and
// the linked one stays in use.
constexpr size_t RETIRED_MAX = 1024;

vk_library_sync &g_lib = g_library_sync;

// A handle replaced by its optimised pipeline, with the library entries it held references on. seq
// is 0 until the next sweep stamps it with the pending submission sequence.
struct retired_entry {
    VkPipeline pipeline;
    uint64_t seq;
    vk_library_entry *libs[4];
};
retired_entry g_retired[RETIRED_MAX];
// Guarded by g_lib.lock, like the array.
size_t g_retired_count = 0;
/* Whether the list holds anything: read without the lock by every draw's
 * maintenance. */
std::atomic<bool> g_retired_waiting{false};

std::once_flag g_done_once;
bool g_precompile_done = false;

// Unset variables give `absent`; set values go through atoi, so non-numeric text reads as 0
// (false).
bool env_number_nonzero(const char *name, bool absent)
{
    const char *v = std::getenv(name);
    return v ? std::atoi(v) != 0 : absent;
}

VkPipelineCreateFlags library_flags()
{
    // Read once per process; later changes to the environment are not seen.
    static const bool retain = env_number_nonzero("TAVO_GPL_RETAIN", false);
    return VK_PIPELINE_CREATE_LIBRARY_BIT_KHR |
           (retain ? VK_PIPELINE_CREATE_RETAIN_LINK_TIME_OPTIMIZATION_INFO_BIT_EXT : 0);
}

VkPipelineCreateFlags feedback_flag()
{
    // Added to the fragment-shader and output parts and to the link, so the parts and the linked
    // pipeline carry the same flag.
    return g_vk.attachment_feedback_loop ? VK_PIPELINE_CREATE_COLOR_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT : 0;
}

const vk_program *program_of(const vk_pipeline_key *k)
{
    // At run time the key's program field holds the vk_program pointer; in variant records it is
    // 0, which gives null here.
    return reinterpret_cast<const vk_program *>((uintptr_t)k->program);
}

/* Fold of the shader-part keys. */
uint64_t fold(uint64_t f) { return (f & LOW62) ^ (f >> 29) ^ (f >> 61) ^ (f >> 32); }

uint64_t chain(uint64_t start, const uint64_t *v, int n)
{
    // Each word is XORed into a shifted copy of the running value, which is then multiplied by G,
    // so the order of the words changes the result.
    uint64_t f = start * G;
    for (int i = 0; i < n; i++) f = (f ^ (f >> 29) ^ v[i]) * G;
    return f;
}

}  // namespace

/* One library part of a key: the create info with only that part's state. */
VkResult vk_library_create_part(const vk_pipeline_key *key, int kind, VkPipeline *out)
{
    vk_pipeline_state s;
    // Fills the full create state from the key; each part below takes only its own subset.
    vk_pipeline_state_fill(&s, key);
    static const VkDynamicState dyn0[] = {VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY, VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE};
    static const VkDynamicState dyn1[] = {VK_DYNAMIC_STATE_VIEWPORT,  VK_DYNAMIC_STATE_SCISSOR,
                                          VK_DYNAMIC_STATE_DEPTH_BIAS, VK_DYNAMIC_STATE_CULL_MODE,
                                          VK_DYNAMIC_STATE_FRONT_FACE, VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE};
    static const VkDynamicState dyn2[] = {
        VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK, VK_DYNAMIC_STATE_STENCIL_WRITE_MASK, VK_DYNAMIC_STATE_STENCIL_REFERENCE,
        VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,    VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE, VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,
        VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE,  VK_DYNAMIC_STATE_STENCIL_OP};
    static const VkDynamicState dyn3[] = {VK_DYNAMIC_STATE_BLEND_CONSTANTS};
    // The ndyn counts (2, 6, 8, 1) must match the lengths of dyn0..dyn3.
    static const struct {
        VkGraphicsPipelineLibraryFlagsEXT part;
        const VkDynamicState *dyn;
        uint32_t ndyn;
    } parts[4] = {
        {VK_GRAPHICS_PIPELINE_LIBRARY_VERTEX_INPUT_INTERFACE_BIT_EXT, dyn0, 2},
        {VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT, dyn1, 6},
        {VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT, dyn2, 8},
        {VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_OUTPUT_INTERFACE_BIT_EXT, dyn3, 1},
    };
    const vk_program *p = program_of(key);
    VkGraphicsPipelineLibraryCreateInfoEXT lib{};
    lib.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT;
    lib.flags = parts[kind].part;
    // The pre-rasterization and fragment-shader parts get an empty rendering info; only the output
    // interface part carries the real attachment formats (s.rendering).
    VkPipelineRenderingCreateInfo empty_rendering{};
    empty_rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    VkPipelineDynamicStateCreateInfo dyn{};
    dyn.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dyn.dynamicStateCount = parts[kind].ndyn;
    dyn.pDynamicStates = parts[kind].dyn;
    // All-default depth/stencil state: the fragment part still needs the struct, but its depth and
    // stencil settings are dynamic (dyn2).
    VkPipelineDepthStencilStateCreateInfo empty_ds{};
    empty_ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;

    VkGraphicsPipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    ci.pNext = &lib;
    ci.flags = library_flags();
    ci.pDynamicState = &dyn;
    // Holds the stages picked for part 1 (every stage except fragment) or part 2 (the fragment
    // stage only).
    VkPipelineShaderStageCreateInfo stages[3];
    switch (kind) {
    case 0:
        ci.pVertexInputState = &s.vertex_input;
        ci.pInputAssemblyState = &s.input_assembly;
        break;
    case 1:
        for (uint32_t i = 0; i < s.stage_count; i++)
            if (s.stages[i].stage != VK_SHADER_STAGE_FRAGMENT_BIT) stages[ci.stageCount++] = s.stages[i];
        ci.pStages = stages;
        ci.pViewportState = &s.viewport;
        ci.pRasterizationState = &s.raster;
        lib.pNext = &empty_rendering;
        ci.layout = p->layout;
        break;
    case 2:
        for (uint32_t i = 0; i < s.stage_count; i++)
            if (s.stages[i].stage == VK_SHADER_STAGE_FRAGMENT_BIT) stages[ci.stageCount++] = s.stages[i];
        ci.pStages = stages;
        ci.pMultisampleState = &s.multisample;
        ci.pDepthStencilState = &empty_ds;
        lib.pNext = &empty_rendering;
        ci.layout = p->layout;
        ci.flags |= feedback_flag();
        break;
    // Kind 3, the fragment output interface: blend, multisample and the real rendering formats.
    default:
        ci.pColorBlendState = &s.blend;
        ci.pMultisampleState = &s.multisample;
        lib.pNext = &s.rendering;
        ci.flags |= feedback_flag();
        break;
    }
    // The crash flag is not read here; a driver crash comes back as a failing result, so
    // vk_library_get marks the part failed.
    bool crashed = false;
    return vk_pipeline_create_raw(&ci, out, &crashed);
}

namespace {

VkResult create_kind0(const vk_pipeline_key *k, VkPipeline *out) { return vk_library_create_part(k, 0, out); }
VkResult create_kind1(const vk_pipeline_key *k, VkPipeline *out) { return vk_library_create_part(k, 1, out); }
VkResult create_kind2(const vk_pipeline_key *k, VkPipeline *out) { return vk_library_create_part(k, 2, out); }
VkResult create_kind3(const vk_pipeline_key *k, VkPipeline *out) { return vk_library_create_part(k, 3, out); }
// Indexed by kind, so link() can pass vk_library_get a create function for each part.
const vk_library_create_fn CREATE_KIND[4] = {create_kind0, create_kind1, create_kind2, create_kind3};

// Caller holds g_lib.lock. Evicted slots keep their key so probe chains through them stay intact,
// but a matching evicted entry is skipped. The probe stops at the first empty slot or after
// visiting every slot.
vk_library_entry *find_entry(uint64_t key)
{
    uint32_t s = (uint32_t)(((key >> 29) ^ key) & (VK_LIBRARY_SLOTS - 1));
    for (uint32_t n = 0; n < VK_LIBRARY_SLOTS; n++, s = (s + 1) & (VK_LIBRARY_SLOTS - 1)) {
        if (g_libraries[s].key == key && g_libraries[s].state != VK_BUILD_EVICTED) return &g_libraries[s];
        if (g_libraries[s].key == 0) return nullptr;
    }
    return nullptr;
}

// Atomic exchange with acquire-release, so a thread that sees the new state also sees the handle
// and flags stored before it.
void set_state(vk_pipeline *p, uint32_t s) { __atomic_exchange_n(&p->state, s, __ATOMIC_ACQ_REL); }
// Each queued build or optimise job calls this exactly once when it ends.
void pending_done(vk_pipeline *p) { __atomic_fetch_sub(&p->pending, 1u, __ATOMIC_ACQ_REL); }

void count_time(int kind, uint64_t start)
{
    // kind is a VK_PIPELINE_* value (1..3) here, or a library kind elsewhere; both index the same
    // four totals.
    g_pipeline_totals.kind_ns[kind].fetch_add(SDL_GetTicksNS() - start);
    g_pipeline_totals.kind_count[kind].fetch_add(1);
}

bool precompile_done()
{
    // The marker file is checked only once per process.
    std::call_once(g_done_once, [] {
        struct stat st;
        g_precompile_done = stat("cache/precompile_done.txt", &st) == 0;
    });
    return g_precompile_done;
}

/* Prewarming through libraries builds every part a pipeline needs ahead
 * of it, so linking is always the way; otherwise only when the shader parts
 * are there already. */
bool libraries_ready(const vk_pipeline *p)
{
    if (vk_prewarm_by_libraries()) return true;
    const vk_program *prog = program_of(&p->key);
    // The fragment-shader part is needed only when the program has a fragment module.
    return vk_library_ready(vk_library_key(&p->key, 1)) &&
           (!prog->fs_module || vk_library_ready(vk_library_key(&p->key, 2)));
}

/* Step "link": true when the pipeline was linked and published. */
bool link(vk_pipeline *p)
{
    // Shared hold over fetching the parts, linking and counting references, so an exclusive holder
    // of g_lib.use can never run in between.
    std::shared_lock<std::shared_mutex> use(g_lib.use);
    vk_library_entry *e[4] = {};
    VkPipeline parts[4];
    for (int k = 0; k < 4; k++) {
        parts[k] = vk_library_get(vk_library_key(&p->key, k), CREATE_KIND[k], &p->key, &e[k]);
        // On any failed part, this returns false without touching state or pending;
        // vk_pipeline_build then compiles a whole pipeline.
        if (!parts[k]) return false;
    }
    const uint64_t start = SDL_GetTicksNS();
    VkPipelineLibraryCreateInfoKHR libs{};
    libs.sType = VK_STRUCTURE_TYPE_PIPELINE_LIBRARY_CREATE_INFO_KHR;
    libs.libraryCount = 4;
    libs.pLibraries = parts;
    VkGraphicsPipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    ci.pNext = &libs;
    ci.flags = feedback_flag();
    ci.layout = program_of(&p->key)->layout;
    VkPipeline linked = VK_NULL_HANDLE;
    bool crashed = false;
    if (vk_pipeline_create_raw(&ci, &linked, &crashed) != VK_SUCCESS || !linked) return false;
    {
        std::lock_guard<std::mutex> lk(g_lib.lock);
        // Each linked pipeline holds one reference on each of its parts; vk_library_release drops
        // them once the retired linked handle is destroyed.
        for (int k = 0; k < 4; k++) e[k]->refs++;
    }
    use.unlock();
    g_pipeline_totals.linked.fetch_add(1);
    count_time(VK_PIPELINE_LINKED, start);
    p->kinds_created = t_kinds_created;
    p->t_build_end = SDL_GetTicksNS();
    // The handle is published with release semantics before the state becomes READY.
    __atomic_store_n(&p->handle, linked, __ATOMIC_RELEASE);
    for (int k = 0; k < 4; k++) p->libs[k] = e[k];
    const bool prebuilt = p->flags & VK_PIPELINE_PREBUILT;
    // Replaces the kind bits with LINKED. Prebuilt pipelines are marked for optimisation on draw
    // instead of being optimised now.
    p->flags = (uint8_t)((p->flags & ~VK_PIPELINE_KIND_MASK) | VK_PIPELINE_LINKED |
                         (prebuilt ? VK_PIPELINE_OPTIMIZE_ON_DRAW : 0));
    g_pipeline_totals.built.fetch_add(1);
    set_state(p, VK_BUILD_READY);
    static const bool optimise = env_number_nonzero("TAVO_GPL_OPTIMIZE", true);
    if (!prebuilt && !vk_sync_shaders() && optimise) {
        // pending is raised for the optimise job before this build's own pending_done, so the
        // count never drops to zero while work is still queued.
        __atomic_fetch_add(&p->pending, 1u, __ATOMIC_ACQ_REL);
        vk_pipeline_optimize_post(p);
    }
    pending_done(p);
    return true;
}

// Compiles the whole pipeline in the background and swaps it in atomically. The old linked handle
// goes to the retired list with the part references, and p->libs is cleared. On failure the linked
// pipeline stays bound.
void optimise_job(void *object)
{
    vk_pipeline *p = static_cast<vk_pipeline *>(object);
    VkPipeline whole = VK_NULL_HANDLE;
    if (vk_pipeline_create_guarded(&p->key, 0, &whole) == VK_SUCCESS && whole) {
        std::lock_guard<std::mutex> lk(g_lib.lock);
        if (g_retired_count == RETIRED_MAX) {
            vkDestroyPipeline(g_vk.dev, whole, nullptr);
        } else {
            retired_entry &r = g_retired[g_retired_count++];
            g_retired_waiting.store(true, std::memory_order_release);
            r.pipeline = __atomic_exchange_n(&p->handle, whole, __ATOMIC_ACQ_REL);
            // A seq of 0 asks the next sweep to stamp the entry, so the stamp comes after the last
            // submission that could still use the old handle.
            r.seq = 0;
            for (int k = 0; k < 4; k++) {
                r.libs[k] = p->libs[k];
                p->libs[k] = nullptr;
            }
            g_pipeline_totals.optimised.fetch_add(1);
        }
    }
    pending_done(p);
}

}  // namespace

// Mixes the words two at a time as one 64-bit value; an odd last word is mixed in byte by byte
// with a second multiplier. For example, n = 3 mixes (v[0], v[1]) as one pair, then the four bytes
// of v[2].
uint64_t vk_word_mix(uint64_t h, const uint32_t *v, size_t n)
{
    size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        h ^= (uint64_t)v[i] | (uint64_t)v[i + 1] << 32;
        h *= G;
        h ^= h >> 29;
    }
    if (i < n)
        for (int b = 0; b < 4; b++) h = (h ^ ((v[i] >> (8 * b)) & 0xff)) * 0x100000001b3ull;
    return h;
}

bool vk_pipeline_libraries_usable(void)
{
    static const bool det = std::getenv("TAVO_GPL_DET") != nullptr;
    // Requires device support, and either asynchronous shader compilation or TAVO_GPL_DET set.
    return g_vk.pipeline_libraries && (!vk_sync_shaders() || det);
}

void vk_pipeline_precompile_done_reset(void) { g_precompile_done = false; }

void vk_retired_sweep(void)
{
    // Every draw's maintenance comes here: the lock and the completed
    // sequence (a driver call) only when something waits.
    if (!g_retired_waiting.load(std::memory_order_acquire)) return;
    const uint64_t pending = vk_pending_seq(), done = vk_completed_seq();
    std::lock_guard<std::mutex> lk(g_lib.lock);
    for (size_t i = 0; i < g_retired_count;) {
        retired_entry &r = g_retired[i];
        // Example: retired while the pending sequence is 120 and 118 has completed, the entry is
        // stamped 120 and destroyed at the first sweep that sees 120 or later completed.
        if (r.seq == 0) r.seq = pending;
        if (done < r.seq) {
            i++;
            continue;
        }
        vkDestroyPipeline(g_vk.dev, r.pipeline, nullptr);
        vk_library_release(r.libs);
        // Swap-remove: the last entry moves into slot i, and i is not advanced, so the moved entry
        // is checked next.
        r = g_retired[--g_retired_count];
    }
    // Lets later sweeps return before taking the lock once the list is empty.
    g_retired_waiting.store(g_retired_count != 0, std::memory_order_release);
}

void vk_library_release(vk_library_entry *const libs[4])
{
    // Skips null parts and never takes a count below zero.
    for (int k = 0; k < 4; k++)
        if (libs[k] && libs[k]->refs) libs[k]->refs--;
}

size_t vk_pipeline_retired_count(void)
{
    std::lock_guard<std::mutex> lk(g_lib.lock);
    return g_retired_count;
}

extern "C" {

// The top two bits carry the kind (00, 01, 10, 11 for kinds 0..3). The kind 0 mix and fold() both
// leave those bits clear, so key >> 62 recovers the kind in vk_library_get.
uint64_t vk_library_key(const vk_pipeline_key *k, int kind)
{
    const vk_program *p = program_of(k);
    if (kind == 0) {
        // Sized for the worst case: three header words, three words for each of the 32 attributes
        // and two for each of the 17 streams.
        uint32_t v[3 + 3 * 32 + 2 * 17];
        size_t n = 0;
        v[n++] = k->attr_mask;
        v[n++] = k->stream_mask;
        v[n++] = k->topology_class;
        // Only enabled attributes and streams are hashed, so leftover values in disabled slots do
        // not split one part into several keys.
        for (int a = 0; a < 32; a++)
            if (k->attr_mask >> a & 1) v[n++] = k->attr_formats[a], v[n++] = k->attr_offsets[a], v[n++] = k->attr_bindings[a];
        for (int s = 0; s < 17; s++)
            if (k->stream_mask >> s & 1) v[n++] = k->stream_strides[s], v[n++] = k->stream_divisors[s];
        const uint64_t h = vk_word_mix(G, v, n);
        return (h >> 32) ^ (h & LOW62);
    }
    if (kind == 1) {
        // A null program (variant records) hashes null handles instead of dereferencing.
        const uint64_t v[3] = {(uint64_t)(p ? p->gs_module : VK_NULL_HANDLE), (uint64_t)(p ? p->layout : VK_NULL_HANDLE),
                               k->fill};
        const uint64_t start = (uint64_t)(p ? p->vs_module : VK_NULL_HANDLE) ^ 0xc2b2ae3d27d4eb4full;
        return fold(chain(start, v, 3)) + (1ull << 62);
    }
    if (kind == 2) {
        const uint64_t v[3] = {(uint64_t)(p ? p->layout : VK_NULL_HANDLE), k->samples, k->alpha_to_coverage};
        const uint64_t start = (uint64_t)(p ? p->fs_module : VK_NULL_HANDLE) ^ 0x165667b19e3779f9ull;
        return fold(chain(start, v, 3)) + (1ull << 63);
    }
    uint32_t v[8 + 2 * 8];
    size_t n = 0;
    v[n++] = k->target_count;
    v[n++] = k->depth_format;
    v[n++] = k->stencil_format;
    v[n++] = k->samples;
    v[n++] = k->alpha_to_coverage;
    v[n++] = p ? p->no_fs : 0;
    v[n++] = k->blend_mask;
    v[n++] = k->logic_op;
    // Targets are capped at 8 to stay within the arrays, even if target_count is larger.
    const uint32_t targets = k->target_count < 8 ? k->target_count : 8;
    for (uint32_t t = 0; t < targets; t++) v[n++] = k->color_formats[t], v[n++] = k->write_masks[t];
    uint64_t h = vk_word_mix(0x27d4eb2f165667c5ull, v, n);
    h ^= h >> 32;
    for (uint32_t t = 0; t < targets; t++) {
        // Raw blend bytes count only for enabled targets below the cap.
        if (!(k->blend_mask >> t & 1)) continue;
        uint64_t b;
        std::memcpy(&b, k->blend[t], 8);
        h ^= b;
        h *= G;
        h ^= (h >> 29) ^ (h >> 61) ^ (h >> 32);
    }
    return h | (3ull << 62);
}

VkPipeline vk_library_get(uint64_t key, vk_library_create_fn create, const vk_pipeline_key *pk, vk_library_entry **out)
{
    // 0 marks an empty slot, so it cannot be used as a key.
    if (key == 0) key = 1;
    const uint64_t now = renderer_present_count();
    std::unique_lock<std::mutex> lk(g_lib.lock);
    uint32_t s = (uint32_t)(((key >> 29) ^ key) & (VK_LIBRARY_SLOTS - 1));
    vk_library_entry *evicted = nullptr, *empty = nullptr;
    for (uint32_t n = 0; n < VK_LIBRARY_SLOTS; n++, s = (s + 1) & (VK_LIBRARY_SLOTS - 1)) {
        vk_library_entry &e = g_libraries[s];
        if (e.key == key && e.state != VK_BUILD_EVICTED) {
            // Another thread is building this part; wait for its result. A failed part is returned
            // as null and is not built again while its entry lives.
            g_lib.cv.wait(lk, [&] { return e.state != VK_BUILD_PENDING; });
            e.last_use = now;
            *out = &e;
            return e.state == VK_BUILD_READY ? e.pipeline : VK_NULL_HANDLE;
        }
        // Remembers the first evicted slot on the probe path; it is reused before the empty slot
        // that ends the probe.
        if (e.state == VK_BUILD_EVICTED && e.key && !evicted) evicted = &e;
        if (e.key == 0) {
            empty = &e;
            break;
        }
    }
    vk_library_entry *e = evicted ? evicted : empty;
    // Here *out is left unset, and the caller gets a null pipeline.
    if (!e) return VK_NULL_HANDLE; /* the table is full */
    e->key = key;
    e->last_use = now;
    e->state = VK_BUILD_PENDING;
    e->pipeline = VK_NULL_HANDLE;
    // refs starts at 0; each successful link adds one.
    e->refs = 0;
    // The driver call runs outside the lock; requesters of this key wait on the condition variable
    // until the state leaves PENDING.
    lk.unlock();
    t_kinds_created |= (uint8_t)(1u << (key >> 62));
    VkPipeline made = VK_NULL_HANDLE;
    const VkResult r = create(pk, &made);
    lk.lock();
    e->pipeline = r == VK_SUCCESS ? made : VK_NULL_HANDLE;
    e->state = e->pipeline ? VK_BUILD_READY : VK_BUILD_FAILED;
    g_lib.cv.notify_all();
    lk.unlock();
    *out = e;
    if (!e->pipeline) {
        if (g_pipeline_totals.library_failures.fetch_add(1) < FAILURE_LINES)
            std::fprintf(stderr, "[vk] pipeline library failed: %d (kind %llu)\n", (int)r,
                         (unsigned long long)(key >> 62));
        return VK_NULL_HANDLE;
    }
    g_pipeline_totals.libraries.fetch_add(1);
    g_pipeline_totals.libraries_live.fetch_add(1);
    return made;
}

int vk_library_ready(uint64_t key)
{
    if (key == 0) key = 1;
    std::lock_guard<std::mutex> lk(g_lib.lock);
    const vk_library_entry *e = find_entry(key);
    return e && e->state == VK_BUILD_READY;
}

// Order: link when the parts are ready (or always under TAVO_GPL_DET). Otherwise try the driver
// cache with compile-required failing, then link. Any failure falls through to a whole compile.
void vk_pipeline_build(vk_pipeline *p)
{
    // Test delay, in milliseconds.
    if (const char *slow = std::getenv("TAVO_TEST_SLOW_BUILD"); slow && std::atoi(slow) > 0)
        SDL_DelayNS((uint64_t)std::atoi(slow) * 1000000ull);
    p->t_build_start = SDL_GetTicksNS();
    t_kinds_created = 0;
    static const bool det = std::getenv("TAVO_GPL_DET") != nullptr;
    if (vk_pipeline_libraries_usable()) {
        // A prebuilt pipeline, once the precompile marker exists, skips linking and tries the
        // driver cache first.
        const bool prebuilt_after_precompile = (p->flags & VK_PIPELINE_PREBUILT) && precompile_done();
        if (det || (libraries_ready(p) && !prebuilt_after_precompile)) {
            if (link(p)) return;
        } else {
            if (g_vk.pipeline_cache_control) {
                const uint64_t start = SDL_GetTicksNS();
                VkPipeline cached = VK_NULL_HANDLE;
                if (vk_pipeline_create_guarded(&p->key, VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT,
                                               &cached) == VK_SUCCESS &&
                    cached) {
                    __atomic_store_n(&p->handle, cached, __ATOMIC_RELEASE);
                    p->flags = (uint8_t)((p->flags & ~VK_PIPELINE_KIND_MASK) | VK_PIPELINE_CACHED);
                    g_pipeline_totals.cached.fetch_add(1);
                    g_pipeline_totals.built.fetch_add(1);
                    count_time(VK_PIPELINE_CACHED, start);
                    p->kinds_created = t_kinds_created;
                    p->t_build_end = SDL_GetTicksNS();
                    set_state(p, VK_BUILD_READY);
                    pending_done(p);
                    return;
                }
            }
            if (link(p)) return;
        }
    }
    // Also reached when libraries are unusable or linking failed.
    const uint64_t start = SDL_GetTicksNS();
    VkPipeline whole = VK_NULL_HANDLE;
    const VkResult r = vk_pipeline_create_guarded(&p->key, 0, &whole);
    count_time(VK_PIPELINE_WHOLE, start);
    p->kinds_created = t_kinds_created;
    p->t_build_end = SDL_GetTicksNS();
    p->flags = (uint8_t)((p->flags & ~VK_PIPELINE_KIND_MASK) | VK_PIPELINE_WHOLE);
    // On failure the handle is left as it was and the state becomes FAILED.
    if (r != VK_SUCCESS || !whole) {
        if (g_pipeline_totals.failures.fetch_add(1) < FAILURE_LINES)
            std::fprintf(stderr, "[vk] pipeline creation failed: %d\n", (int)r);
        set_state(p, VK_BUILD_FAILED);
    } else {
        __atomic_store_n(&p->handle, whole, __ATOMIC_RELEASE);
        set_state(p, VK_BUILD_READY);
    }
    // Counted as built even when creation failed.
    g_pipeline_totals.built.fetch_add(1);
    pending_done(p);
}

void vk_pipeline_optimize_post(vk_pipeline *p) { vk_background_job_post(optimise_job, p); }

}  // extern "C"
