/* Prewarming: a newly registered program gets the programs, library parts
 * and pipelines of its recorded shader variants queued before the game
 * draws with it (only its default library parts when no variant names it);
 * entries wait in three queues until their program has finished, then go to
 * the worker pool. The present of a loading frame is held while such work
 * is outstanding. */
#include <SDL3/SDL_timer.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_prewarm_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_program_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_variants.h"
#include "runtime/nvn/vulkan/pipelines/vk_workers.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

namespace {

// Caps on the three queues: queue_prebuild, prewarm_defaults and queue_variant_lib add nothing
// more once their queue holds this many entries.
constexpr size_t PREBUILDS_MAX = 8192, PROGRAM_LIBS_MAX = 4096, VARIANT_LIBS_MAX = 8192;
// How many distinct variant-library values one program's queued_values remembers; values past the
// sixteenth are still queued, but they are no longer checked for repeats.
constexpr int VARIANT_LIBS_REMEMBERED = 16;
// Only the first 200 holds that actually waited print a line to stderr.
constexpr uint64_t HOLD_MESSAGES = 200;
constexpr uint64_t NS_PER_MS = 1000000;

// One queued variant-library job: the program, plus the fixed-function values that build_parts
// keys its parts with. It is allocated in queue_variant_lib and deleted either by variant_lib_job
// after building or by the sweep when the program failed.
struct variant_lib {
    vk_program *program;
    uint8_t fill, samples, a2c;
};

// All three queues are guarded by lock. total mirrors their summed sizes so vk_prewarm_queued can
// read it without the lock, and holds counts holds that waited. The object is never destroyed, so
// no static destructor runs for it.
struct queues {
    std::mutex lock;
    std::vector<vk_pipeline *> prebuilds;
    std::vector<vk_program *> program_libs;
    std::vector<variant_lib *> variant_libs;
    std::atomic<uint32_t> total{0};
    uint64_t holds = 0;
} &g_q = *new queues;

// Callers hold g_q.lock; the store publishes the sum for lock-free readers.
void count_queued() { g_q.total.store((uint32_t)(g_q.prebuilds.size() + g_q.program_libs.size() + g_q.variant_libs.size())); }

// The acquire load pairs with the job's atomic exchange of the state, so a program seen as ready
// also has its published results visible.
uint32_t program_state(const vk_program *p) { return __atomic_load_n(&p->state, __ATOMIC_ACQUIRE); }

// Part 1 is the pre-rasterization part and part 2 the fragment part, matching the vk_library_key
// calls in build_parts.
VkResult create_pre(const vk_pipeline_key *k, VkPipeline *out) { return vk_library_create_part(k, 1, out); }
VkResult create_fs(const vk_pipeline_key *k, VkPipeline *out) { return vk_library_create_part(k, 2, out); }

/* The pre-rasterization part and, with a fragment module, the fragment
 * part of a program for the given fixed-function values. */
void build_parts(vk_program *p, uint8_t fill, uint8_t samples, uint8_t a2c)
{
    // Skips programs that are not ready or that lack a vertex module or layout, and adds no parts
    // once live libraries reach the library budget.
    if (program_state(p) != VK_BUILD_READY || !p->vs_module || !p->layout) return;
    if (g_pipeline_totals.libraries_live.load() >= (uint64_t)vk_budgets_current()->libraries) return;
    // Zeroing the whole key first leaves every field this function does not set at 0 rather than
    // stack contents.
    vk_pipeline_key k;
    std::memset(&k, 0, sizeof k);
    k.program = (uint64_t)(uintptr_t)p;
    k.fill = fill;
    k.samples = samples;
    k.alpha_to_coverage = a2c;
    vk_library_entry *e = nullptr;
    // e only receives the entry found or made; this function does not use it.
    vk_library_get(vk_library_key(&k, 1), create_pre, &k, &e);
    if (p->fs_module) vk_library_get(vk_library_key(&k, 2), create_fs, &k, &e);
}

// The values used for a program no variant record named: fill 1, one sample, no alpha-to-coverage.
void program_lib_job(void *o) { build_parts(static_cast<vk_program *>(o), 1, VK_SAMPLE_COUNT_1_BIT, 0); }

void variant_lib_job(void *o)
{
    variant_lib *v = static_cast<variant_lib *>(o);
    build_parts(v->program, v->fill, v->samples, v->a2c);
    // A posted entry has already left the queue, so this job owns it and frees it.
    delete v;
}

void pipeline_job(void *o) { vk_pipeline_build(static_cast<vk_pipeline *>(o)); }

// A job gathered under the queue lock and posted after the lock is released, so vk_shader_job_post
// never runs while g_q.lock is held.
struct post {
    vk_job_fn fn;
    void *object;
};

/* Keeps the entries whose program is still pending; hands ready ones to
 * `ready`, failed ones to `failed`. */
template <class T, class Program, class Ready, class Failed>
void sweep_queue(std::vector<T> &q, Program program_of, Ready ready, Failed failed)
{
    // Compacts in place: keep trails the read position, so pending entries move down in order and
    // the vector is then cut to them. For example, states pending, ready, pending leave the two
    // pending entries at indices 0 and 1, with size 2.
    size_t keep = 0;
    for (T e : q) {
        const uint32_t s = program_state(program_of(e));
        if (s == VK_BUILD_PENDING)
            q[keep++] = e;
        else if (s == VK_BUILD_READY)
            ready(e);
        else
            failed(e);
    }
    q.resize(keep);
}

// The key stores its program's address as an integer, as build_parts and prewarm_variants set it,
// and this casts it back.
const vk_program *program_of_pipeline(const vk_pipeline *p)
{
    return reinterpret_cast<const vk_program *>((uintptr_t)p->key.program);
}

/* A prebuild the draw has not queued itself (or finished) already. */
bool untouched(vk_pipeline *p)
{
    // True only while nothing has started the pipeline: it is still pending, no build has raised
    // pending, and it has no handle.
    return __atomic_load_n(&p->state, __ATOMIC_ACQUIRE) == VK_BUILD_PENDING &&
           !__atomic_load_n(&p->pending, __ATOMIC_ACQUIRE) && !vk_pipeline_handle(p);
}

bool same_stages(const variant_record &r, const nvn_program *np)
{
    // A stage missing from the mask counts as hash 0.
    auto hash = [np](int s) { return (np->stage_mask >> s & 1) ? np->stages[s].code_hash : 0; };
    // Geometry counts only when its mask bit is set and its code is nonzero, the same rule
    // has_geometry in vk_program.cpp applies.
    const bool geometry = (np->stage_mask >> NVN_STAGE_GEOMETRY & 1) && np->stages[NVN_STAGE_GEOMETRY].code;
    if (r.vs_hash != hash(NVN_STAGE_VERTEX) || r.fs_hash != hash(NVN_STAGE_FRAGMENT) || r.geometry != geometry)
        return false;
    // The geometry hashes are compared only when both sides have a geometry stage.
    return !geometry || r.gs_hash == hash(NVN_STAGE_GEOMETRY);
}

/* Per registered program: the variant-library values already queued. */
struct queued_values {
    uint32_t v[VARIANT_LIBS_REMEMBERED];
    int n = 0;
    bool has(uint32_t x) const
    {
        for (int i = 0; i < n; i++)
            if (v[i] == x) return true;
        return false;
    }
};

void queue_variant_lib(vk_program *p, const vk_pipeline_key &k, queued_values &seen)
{
    // Packs fill, samples and alpha-to-coverage into one word, then XORs in the program's address.
    // For example, fill 1, samples 1 and a2c 0 give 0x01000100 before the XOR.
    const uint32_t v = ((uint32_t)k.fill << 24 | k.samples << 8 | k.alpha_to_coverage) ^ (uint32_t)(uintptr_t)p;
    // Runs with g_q.lock held by prewarm_variants.
    if (seen.has(v) || g_q.variant_libs.size() >= VARIANT_LIBS_MAX) return;
    // A failed allocation skips this entry instead of aborting.
    variant_lib *e = new (std::nothrow) variant_lib{p, k.fill, (uint8_t)k.samples, k.alpha_to_coverage};
    if (!e) return;
    g_q.variant_libs.push_back(e);
    if (seen.n < VARIANT_LIBS_REMEMBERED) seen.v[seen.n++] = v;
}

void queue_prebuild(const vk_pipeline_key &k)
{
    // Keys whose formats the device cannot use are never prebuilt.
    if (g_q.prebuilds.size() >= PREBUILDS_MAX || !vk_variant_formats_usable(&k)) return;
    int created = 0;
    vk_pipeline *pl = vk_pipeline_find(&k, &created);
    // Only a pipeline this call created is queued; one that already existed is left alone.
    if (!created) return;
    // Marks the pipeline prebuilt and stamps last_use with the current present count.
    pl->flags = VK_PIPELINE_PREBUILT;
    pl->last_use = renderer_present_count();
    g_q.prebuilds.push_back(pl);
    g_pipeline_totals.prewarmed_pipelines++;
}

/* Step a of one registered program; whether any record named it. */
bool prewarm_variants(const nvn_program *np, size_t j)
{
    const variant_record *list = nullptr;
    const size_t n = vk_variants_known(&list);
    const vk_budgets *b = vk_budgets_current();
    const bool prebuild = vk_prebuild_libraries(), by_libs = vk_prewarm_by_libraries();
    queued_values seen;
    bool matched = false;
    for (size_t i = 0; i < n; i++) {
        const variant_record &r = list[i];
        if (!same_stages(r, np)) continue;
        matched = true;
        // Program keys and geometry options read g_vk_prim_class, so it is set to the record's
        // value before the lookup; vk_prewarm_registered restores the old value afterwards.
        g_vk_prim_class = r.prim_class;
        vk_program *p = vk_program_lookup(np, &r.vs_opt, &r.fs_opt);
        if (!p) continue;
        vk_pipeline_key k;
        vk_variant_key_for_device(&r.key, vk_depth24_stencil8(), &k);
        k.program = (uint64_t)(uintptr_t)p;
        vk_pipeline_canon(&k);
        // The lock covers only the queue changes; the lookup above runs without it.
        std::lock_guard<std::mutex> lk(g_q.lock);
        if (prebuild) queue_variant_lib(p, k, seen);
        // Through libraries, whole pipelines are prebuilt only with prelink on and live libraries
        // under budget. Otherwise only the first whole_batch registered programs (j counts them)
        // get whole pipelines; with whole_batch 32, programs 0 to 31 prebuild and later ones do
        // not.
        if (by_libs ? (!b->prelink || g_pipeline_totals.libraries_live.load() >= (uint64_t)b->libraries)
                    : (long)j >= b->whole_batch)
            continue;
        queue_prebuild(k);
    }
    return matched;
}

// Used when no variant record named the program: only its library parts, with default options, are
// queued.
void prewarm_defaults(const nvn_program *np)
{
    if (!vk_prebuild_libraries()) return;
    {
        std::lock_guard<std::mutex> lk(g_q.lock);
        // Checked before the lookup so a full queue also skips creating the program.
        if (g_q.program_libs.size() >= PROGRAM_LIBS_MAX) return;
    }
    maxwell_options vs, fs;
    std::memset(&vs, 0, sizeof vs);
    std::memset(&fs, 0, sizeof fs);
    // Default options are depth remap on and GLSL output for both stages, with everything else
    // zero.
    vs.depth_remap = 1;
    vs.glsl = fs.glsl = 1;
    vk_program *p = vk_program_lookup(np, &vs, &fs);
    if (!p) return;
    std::lock_guard<std::mutex> lk(g_q.lock);
    g_q.program_libs.push_back(p);
}

int64_t now_ns() { return (int64_t)SDL_GetTicksNS(); }

// Everything the hold waits for: shader jobs queued and running, pending translations, registered
// programs not yet taken, and the three queues.
uint64_t outstanding()
{
    uint32_t q[3];
    vk_prewarm_queue_counts(q);
    return (uint64_t)g_shader_jobs_queued.load() + (uint64_t)g_shader_jobs_running.load() +
           (uint64_t)g_translation_pending.load() + vk_registered_pending() + q[0] + q[1] + q[2];
}

const vk_hold_settings &hold_settings()
{
    // Read from the environment once, on first use; later changes to the variables have no effect.
    static const vk_hold_settings s = vk_hold_settings_of(vk_env_get);
    return s;
}

}  // namespace

vk_hold_settings vk_hold_settings_of(vk_env_fn env)
{
    // When a variable is absent or not a number, the defaults are 150 draws, 8000 ms, 16
    // registrations and 3000 ms.
    return {vk_env_num(env("TAVO_LOAD_HOLD_DRAWS"), 150), vk_env_num(env("TAVO_LOAD_HOLD_MS"), 8000),
            vk_env_num(env("TAVO_REG_HOLD"), 16), vk_env_num(env("TAVO_REG_HOLD_MS"), 3000)};
}

long vk_hold_limit(const vk_hold_settings *s, uint64_t draws, uint64_t registered, int sync)
{
    // A negative load_draws makes every present a scene.
    const bool scene = s->load_draws < 0 || draws > (uint64_t)s->load_draws;
    const bool by_registrations = s->reg >= 1 && registered >= (uint64_t)s->reg && s->reg_ms > 0;
    // Never holds when load_ms is 0 or shaders build synchronously. A scene is held only when
    // enough programs registered since the last present.
    if (s->load_ms == 0 || sync || (scene && !by_registrations)) return -1;
    // A scene held by registrations takes the shorter limit. With the defaults, 200 draws and 20
    // registrations give 3000 ms; 100 draws give 8000 ms; 200 draws and 5 registrations give -1.
    return scene && s->reg_ms < s->load_ms ? s->reg_ms : s->load_ms;
}

void vk_prewarm_queue_counts(uint32_t counts[3])
{
    std::lock_guard<std::mutex> lk(g_q.lock);
    counts[0] = (uint32_t)g_q.prebuilds.size();
    counts[1] = (uint32_t)g_q.program_libs.size();
    counts[2] = (uint32_t)g_q.variant_libs.size();
}

int vk_prebuild_libraries(void)
{
    // Decided once. When TAVO_PREBUILD_LIBS is set it decides; otherwise the feature is on for any
    // device that is not an integrated GPU. Either way it needs pipeline library support.
    static const int on = [] {
        const char *v = std::getenv("TAVO_PREBUILD_LIBS");
        const bool wanted = v ? vk_env_num(v, 0) != 0 : g_vk.props.deviceType != VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
        return g_vk.pipeline_libraries && wanted;
    }();
    return on;
}

void vk_prewarm_registered(void)
{
    nvn_program **list = nullptr;
    uint64_t dropped = 0;
    // Takes ownership of the list and its copies, so later registrations start a new list.
    const size_t n = vk_registered_take(&list, &dropped);
    if (dropped) std::fprintf(stderr, "[prewarm] %d registered programs dropped (out of memory)\n", (int)dropped);
    vk_variants_load();
    // Saved because prewarm_variants overwrites g_vk_prim_class for each record.
    const uint8_t prim_class = g_vk_prim_class;
    // While set, create marks the programs it makes as prewarmed.
    g_vk_prewarming = 1;
    for (size_t j = 0; j < n; j++)
        if (!prewarm_variants(list[j], j)) prewarm_defaults(list[j]);
    g_vk_prim_class = prim_class;
    g_vk_prewarming = 0;
    // The entries are the malloc'd copies from vk_program_registered, freed once used.
    for (size_t j = 0; j < n; j++) std::free(list[j]);
    std::free(list);
    {
        std::lock_guard<std::mutex> lk(g_q.lock);
        count_queued();
    }
    // Posts at once any queued work whose program is already finished.
    vk_build_sweep();
}

extern "C" {

uint32_t vk_prewarm_queued(void) { return g_q.total.load(std::memory_order_acquire); }

int vk_prewarm_by_libraries(void)
{
    // Whole pipelines replace the library path when TAVO_PREWARM_WHOLE is nonzero or library
    // prebuilding is off.
    static const int on = vk_prebuild_libraries() && vk_env_num(std::getenv("TAVO_PREWARM_WHOLE"), 0) == 0;
    return on;
}

void vk_build_sweep(void)
{
    std::vector<post> posts;
    {
        std::lock_guard<std::mutex> lk(g_q.lock);
        sweep_queue(
            g_q.program_libs, [](vk_program *p) { return p; },
            [&](vk_program *p) { posts.push_back({program_lib_job, p}); }, [](vk_program *) {});
        sweep_queue(
            g_q.variant_libs, [](variant_lib *v) { return v->program; },
            [&](variant_lib *v) { posts.push_back({variant_lib_job, v}); }, [](variant_lib *v) { delete v; });
        sweep_queue(
            g_q.prebuilds, program_of_pipeline,
            [&](vk_pipeline *p) {
                // A prebuild that a draw already queued or finished still leaves the queue, since
                // only entries with pending programs are kept.
                if (!untouched(p)) return;
                // pending is raised before posting, so untouched reports the pipeline as taken
                // from then on.
                __atomic_fetch_add(&p->pending, 1u, __ATOMIC_ACQ_REL);
                posts.push_back({pipeline_job, p});
            },
            [](vk_pipeline *p) {
                // A prebuild whose program failed is marked failed, unless something else has
                // already taken it.
                if (untouched(p)) __atomic_exchange_n(&p->state, (uint32_t)VK_BUILD_FAILED, __ATOMIC_ACQ_REL);
            });
        count_queued();
    }
    // Posting happens here, outside the lock.
    for (const post &p : posts) vk_shader_job_post(p.fn, p.object);
}

uint8_t vk_prewarm_hold(uint64_t draws)
{
    // Reading the count also resets it, so each present sees only the registrations since the
    // previous one.
    const uint64_t registered = vk_registered_since_present_take();
    const long limit = vk_hold_limit(&hold_settings(), draws, registered, vk_sync_shaders());
    // Even without a hold, one maintenance step still runs.
    if (limit < 0) {
        vk_build_maintain();
        return 0;
    }
    const int64_t start = now_ns();
    int64_t first = -1;
    uint64_t left = 0;
    for (;;) {
        vk_build_maintain();
        left = outstanding();
        // first is the work outstanding at the first check, and it becomes the build count in the
        // message.
        if (first < 0) first = (int64_t)left;
        // Polls every millisecond until nothing is outstanding or the limit passes; with a 3000 ms
        // limit that means about 3000 sleeps plus maintenance at most.
        if (!left || now_ns() - start >= (int64_t)limit * (int64_t)NS_PER_MS) break;
        SDL_DelayNS(NS_PER_MS);
    }
    // Nothing was outstanding at the start, so the present was not held.
    if (first < 1) return 0;
    if (g_q.holds++ < HOLD_MESSAGES)
        std::fprintf(stderr, "[prewarm] %s (%llu draws, %d programs registered) held %llu ms for %d builds%s\n",
                     draws > (uint64_t)hold_settings().load_draws ? "scene start" : "loading frame",
                     (unsigned long long)draws, (int)registered,
                     (unsigned long long)((now_ns() - start) / (int64_t)NS_PER_MS), (int)first,
                     left ? " (time limit: some left)" : "");
    // 1 tells the caller that this present waited.
    return 1;
}

}  // extern "C"
