/* The program table and its lookup memo, program creation with the
 * geometry-stage rule, and registration for prewarming. The table and the
 * memo belong to the executor's thread; jobs publish a program's results by
 * the atomic exchange of its state. */
#include "runtime/nvn/vulkan/pipelines/vk_calls_up.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"

#include <SDL3/SDL_timer.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_program_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_workers.h"

// An open-addressed table of programs keyed by vk_program_key; it starts with no slots, and the
// first probe allocates TABLE_FIRST of them.
vk_table g_program_table = {"program", nullptr, 0, 0};
// The primitive class read by program keys and geometry options; prewarming sets it for each
// record and then restores it.
uint8_t g_vk_prim_class = 3;
// Nonzero while vk_prewarm_registered runs; create copies it into prewarmed.
uint8_t g_vk_prewarming = 0;

namespace {

constexpr uint64_t FNV_BASIS = 0xcbf29ce484222325ull;
constexpr uint64_t FNV_PRIME = 0x100000001b3ull;
constexpr uint32_t TABLE_FIRST = 4096;
// The source size used for stage code that has no snapshot and a code_size of 0.
constexpr uint32_t CODE_SIZE_ZERO = 0x10000;
constexpr size_t REGISTERED_FIRST = 1024;

constexpr uint32_t STAGE_BIT_VERTEX = 1u << NVN_STAGE_VERTEX;
constexpr uint32_t STAGE_BIT_FRAGMENT = 1u << NVN_STAGE_FRAGMENT;
constexpr uint32_t STAGE_BIT_GEOMETRY = 1u << NVN_STAGE_GEOMETRY;

/* Programs whose draws the cliff batch may merge: (vertex, fragment) code
 * hashes. */
const uint64_t CLIFF_PAIRS[][2] = {
    {0x6828f5292e751f3aull, 0x43f073dbf7f3930eull}, {0x72ef96170d351f3aull, 0x3b4e3e20d272818aull},
    {0x76c9aa8fe4d50168ull, 0x98e65f584ae0f904ull}, {0xc18e109999489476ull, 0x908fc1e8bb471902ull},
    {0xc34f15891aaac80cull, 0x11da4a2af3065fbdull}, {0xe864e50bfe0a87a9ull, 0xf1958d10a7b81ce5ull},
};

// Raised by vk_program_table_reset, so a memo stored before a reset never hits after it.
uint32_t g_epoch = 1;

// A one-entry cache of the last lookup. A hit needs the same program pointer, epoch, prim class
// and stage mask, the same code and hash for each stage, and byte-equal options.
struct lookup_memo {
    const nvn_program *program = nullptr;
    uint32_t epoch = 0;
    uint8_t prim_class = 0;
    uint32_t stage_mask = 0;
    uint64_t code[3] = {}, hash[3] = {};
    maxwell_options vs{}, fs{};
    vk_program *result = nullptr;
    bool valid = false;
};
lookup_memo g_memo;

/* Registered programs. */
std::mutex g_reg_lock;
// A growable array of malloc'd program copies waiting for prewarming, guarded by g_reg_lock and
// handed off whole by vk_registered_take.
nvn_program **g_reg = nullptr;
size_t g_reg_count = 0, g_reg_cap = 0;
/* g_reg_count for readers without the lock (every draw's maintenance). */
std::atomic<size_t> g_reg_waiting{0};
// Registrations lost when the copy or the array growth failed; the next take reports it and resets
// it.
uint64_t g_reg_dropped = 0;
uint64_t g_reg_since_present = 0;

uint64_t fnv_bytes(uint64_t h, const void *data, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * FNV_PRIME;
    return h;
}

uint64_t fnv_u32(uint64_t h, uint32_t v)
{
    // Hashes the value as four bytes, low byte first, so the result does not depend on host byte
    // order.
    const unsigned char b[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                                (unsigned char)(v >> 24)};
    return fnv_bytes(h, b, 4);
}

bool has(const nvn_program *p, int slot) { return (p->stage_mask >> slot) & 1u; }
uint64_t stage_hash(const nvn_program *p, int slot) { return has(p, slot) ? p->stages[slot].code_hash : 0; }
uint64_t stage_code(const nvn_program *p, int slot) { return has(p, slot) ? p->stages[slot].code : 0; }
bool has_geometry(const nvn_program *p) { return has(p, NVN_STAGE_GEOMETRY) && stage_code(p, NVN_STAGE_GEOMETRY); }

bool memo_hit(const nvn_program *p, const maxwell_options *vs, const maxwell_options *fs)
{
    const lookup_memo &m = g_memo;
    if (!m.valid || m.program != p || m.epoch != g_epoch || m.prim_class != g_vk_prim_class ||
        m.stage_mask != p->stage_mask)
        return false;
    // The pointer alone is not enough, since the same nvn_program may have had its stages changed
    // since the memo was stored.
    for (int s = 0; s < 3; s++)
        if (m.code[s] != stage_code(p, s) || m.hash[s] != stage_hash(p, s)) return false;
    return std::memcmp(&m.vs, vs, sizeof *vs) == 0 && std::memcmp(&m.fs, fs, sizeof *fs) == 0;
}

void memo_store(const nvn_program *p, const maxwell_options *vs, const maxwell_options *fs, vk_program *result)
{
    lookup_memo &m = g_memo;
    m.program = p;
    m.epoch = g_epoch;
    m.prim_class = g_vk_prim_class;
    m.stage_mask = p->stage_mask;
    for (int s = 0; s < 3; s++) {
        m.code[s] = stage_code(p, s);
        m.hash[s] = stage_hash(p, s);
    }
    m.vs = *vs;
    m.fs = *fs;
    m.result = result;
    m.valid = true;
}

bool cliff_candidate(const nvn_program *p)
{
    // Only programs with exactly the vertex and fragment stages qualify, and only when their two
    // code hashes form one of the listed pairs.
    if (p->stage_mask != (STAGE_BIT_VERTEX | STAGE_BIT_FRAGMENT)) return false;
    for (const auto &pair : CLIFF_PAIRS)
        if (p->stages[NVN_STAGE_VERTEX].code_hash == pair[0] && p->stages[NVN_STAGE_FRAGMENT].code_hash == pair[1])
            return true;
    return false;
}

// When a snapshot exists, it is read instead of the live code address.
const void *source_of(const nvn_program_stage &s) { return s.snapshot ? s.snapshot : (const void *)s.code; }

/* The geometry stage's options: the position transforms move to where it
 * emits its vertices. */
maxwell_options geometry_options(const maxwell_options &vs)
{
    // Zeroed first, so every field not copied below is 0.
    maxwell_options g;
    std::memset(&g, 0, sizeof g);
    g.depth_remap = vs.depth_remap;
    g.flip_y = vs.flip_y;
    g.flip_x = vs.flip_x;
    g.glsl = 1;
    g.prim_class = g_vk_prim_class;
    g.uint_textures = vk_uint_texture_mask(2);
    return g;
}

vk_program *create(const nvn_program *p, const maxwell_options *vs, const maxwell_options *fs)
{
    // An allocation failure is fatal rather than returned.
    vk_program *v = new (std::nothrow) vk_program();
    if (!v) rt_fatal("FATAL: [vk] cannot allocate a program\n");
    const nvn_program_stage &sv = p->stages[NVN_STAGE_VERTEX], &sf = p->stages[NVN_STAGE_FRAGMENT],
                            &sg = p->stages[NVN_STAGE_GEOMETRY];
    v->cliff_candidate = cliff_candidate(p);
    v->vs_code = sv.code;
    v->vs_size = sv.code_size;
    v->vs_src = source_of(sv);
    v->vs_avail = vk_stage_source_bytes(&sv);
    // A fragment stage with no code counts as absent, and the fs fields then keep their defaults.
    v->no_fs = !has(p, NVN_STAGE_FRAGMENT) || sf.code == 0;
    if (!v->no_fs) {
        v->fs_code = sf.code;
        v->fs_size = sf.code_size;
        v->fs_src = source_of(sf);
        v->fs_avail = vk_stage_source_bytes(&sf);
    }
    v->vs_opt = *vs;
    v->fs_opt = *fs;
    if (has_geometry(p)) {
        v->gs_code = sg.code;
        v->gs_size = sg.code_size;
        v->gs_src = source_of(sg);
        v->gs_avail = vk_stage_source_bytes(&sg);
        v->gs_opt = geometry_options(*vs);
        // With a geometry stage, the depth remap and flips are cleared on the vertex stage, so
        // only the geometry stage applies them.
        v->vs_opt.depth_remap = v->vs_opt.flip_y = v->vs_opt.flip_x = 0;
    }
    v->t_created = SDL_GetTicksNS();
    v->prewarmed = g_vk_prewarming;
    return v;
}

void translate_job(void *object) { vk_translate_program(static_cast<vk_program *>(object)); }

}  // namespace

/* ---- the table shared with pipelines ---- */

vk_table_slot *vk_table_probe(vk_table *t, uint64_t key)
{
    // Grows when cap is below 2*count+2, which keeps at least half the slots free. A 4096-slot
    // table grows to 8192 on the first probe with count 2048 (4096 < 4098). Doubling keeps cap a
    // power of two, so the masks work.
    if (t->cap == 0 || t->cap < 2 * t->count + 2) {
        const uint32_t grown = t->cap ? t->cap * 2 : TABLE_FIRST;
        vk_table_slot *next = static_cast<vk_table_slot *>(std::calloc(grown, sizeof *next));
        if (!next) rt_fatal("FATAL: [vk] cannot grow the %s table to %u\n", t->name, grown);
        for (uint32_t i = 0; i < t->cap; i++) {
            // Key 0 marks an empty slot, which is why every key producer returns 1 in place of 0.
            if (!t->slots[i].key) continue;
            const uint64_t k = t->slots[i].key;
            // Uses the same slot formula as the lookup below, with linear probing on collision.
            uint32_t s = (uint32_t)((k ^ (k >> 31)) & (grown - 1));
            while (next[s].key) s = (s + 1) & (grown - 1);
            next[s] = t->slots[i];
        }
        if (t->cap) std::fprintf(stderr, "[vk] %s table: %u entries, grown to %u%c", t->name, t->count, grown, '\n');
        std::free(t->slots);
        t->slots = next;
        t->cap = grown;
    }
    // Returns either the slot that holds key or the first empty slot in its probe run; the caller
    // fills an empty slot and raises count itself.
    uint32_t s = (uint32_t)((key ^ (key >> 31)) & (t->cap - 1));
    while (t->slots[s].key && t->slots[s].key != key) s = (s + 1) & (t->cap - 1);
    return &t->slots[s];
}

void vk_table_clear(vk_table *t)
{
    // Drops the entries without freeing their objects, and keeps the slot memory and capacity.
    if (t->slots) std::memset(t->slots, 0, sizeof *t->slots * t->cap);
    t->count = 0;
}

uint32_t vk_program_epoch(void) { return g_epoch; }

uint64_t vk_program_key(const nvn_program *p, const maxwell_options *vs, const maxwell_options *fs, uint8_t prim_class,
                        uint32_t gs_uint_textures)
{
    // Starts from whether vertex and fragment code exist, then mixes in each stage's hash, with
    // absent stages as 0.
    uint64_t h = (FNV_BASIS ^ (stage_code(p, NVN_STAGE_VERTEX) ? 1u : 0u)) * FNV_PRIME;
    h = (h ^ (stage_code(p, NVN_STAGE_FRAGMENT) ? 1u : 0u)) * FNV_PRIME;
    for (int s = 0; s < 3; s++) h = (h ^ stage_hash(p, s)) * FNV_PRIME;
    h = fnv_bytes(h, vs, sizeof *vs);
    // Of the fs options, only target types, uint textures and, when an alpha function is set, its
    // reference and function enter the key.
    h = fnv_bytes(h, fs->target_types, sizeof fs->target_types);
    h = fnv_u32(h, fs->uint_textures);
    if (fs->alpha_func) h = (h ^ (((uint64_t)fs->alpha_ref << 8) | fs->alpha_func)) * FNV_PRIME;
    // The prim class and the geometry uint-texture mask enter the key only with a geometry stage,
    // since only geometry_options reads them.
    if (has_geometry(p)) {
        h = (h ^ prim_class) * FNV_PRIME;
        h = fnv_u32(h, gs_uint_textures);
    }
    // 0 is the table's empty-slot marker.
    return h ? h : 1;
}

/* A snapshot carries the size it was copied with (the heap may have grown
 * since, so the size cannot be worked out again here); code without a
 * snapshot is read in place. */
uint32_t vk_stage_source_bytes(const nvn_program_stage *s)
{
    if (!s->snapshot) return s->code_size ? s->code_size : CODE_SIZE_ZERO;
    return nvn_program_snapshot_size(s->snapshot);
}

size_t vk_registered_programs(const nvn_program *const **list)
{
    // Returns the live array; it stays valid only until a registration reallocs it or a take hands
    // it off.
    std::lock_guard<std::mutex> lk(g_reg_lock);
    *list = g_reg;
    return g_reg_count;
}

size_t vk_registered_take(nvn_program ***list, uint64_t *dropped)
{
    std::lock_guard<std::mutex> lk(g_reg_lock);
    *list = g_reg;
    *dropped = g_reg_dropped;
    const size_t n = g_reg_count;
    // The caller now owns the array and each copy, and the next registration starts a fresh array.
    g_reg = nullptr;
    g_reg_count = g_reg_cap = 0;
    g_reg_dropped = 0;
    g_reg_waiting.store(0, std::memory_order_release);
    return n;
}

size_t vk_registered_pending(void) { return g_reg_waiting.load(std::memory_order_acquire); }

uint64_t vk_registered_since_present_take(void)
{
    std::lock_guard<std::mutex> lk(g_reg_lock);
    const uint64_t n = g_reg_since_present;
    g_reg_since_present = 0;
    return n;
}

vk_program *vk_program_make(const nvn_program *p, const maxwell_options *vs, const maxwell_options *fs)
{
    return create(p, vs, fs);
}

uint64_t vk_registered_dropped(void)
{
    std::lock_guard<std::mutex> lk(g_reg_lock);
    return g_reg_dropped;
}

uint64_t vk_registered_since_present(void)
{
    std::lock_guard<std::mutex> lk(g_reg_lock);
    return g_reg_since_present;
}

extern "C" {

uint8_t vk_prim_class_of_mode(uint32_t mode)
{
    static const uint8_t table[12] = {1, 2, 2, 2, 3, 3, 3, 3, 3, 3, 2, 2};
    // Modes 12 and above map to 3, the same value g_vk_prim_class starts with.
    return mode < 12 ? table[mode] : 3;
}

vk_program *vk_program_lookup(const nvn_program *p, const maxwell_options *vs, const maxwell_options *fs)
{
    if (memo_hit(p, vs, fs)) return g_memo.result;
    vk_program *result = nullptr;
    // A program with no vertex stage yields null, and that result is memoized too.
    if (has(p, NVN_STAGE_VERTEX)) {
        // Geometry programs key on the geometry uint-texture mask; other programs pass 0.
        const uint64_t key = vk_program_key(p, vs, fs, g_vk_prim_class, has_geometry(p) ? vk_uint_texture_mask(2) : 0);
        vk_table_slot *slot = vk_table_probe(&g_program_table, key);
        if (slot->key) {
            result = static_cast<vk_program *>(slot->obj);
        } else {
            // On a first sighting the program is created and inserted, then translated at once
            // under synchronous shaders or else posted as a translation job.
            result = create(p, vs, fs);
            slot->key = key;
            slot->obj = result;
            g_program_table.count++;
            if (result->prewarmed) g_pipeline_totals.prewarmed_programs++;
            if (vk_sync_shaders())
                vk_translate_program(result);
            else
                vk_translation_job_post(translate_job, result);
        }
    }
    memo_store(p, vs, fs, result);
    return result;
}

void vk_program_table_reset(void)
{
    vk_table_clear(&g_program_table);
    // The epoch bump makes the memo miss, since its result may be gone from the cleared table.
    g_epoch++;
}

int vk_prewarm_enabled(void)
{
    static const int on = [] {
        const char *v = std::getenv("TAVO_PREWARM");
        // Decided once: on unless TAVO_PREWARM parses as 0 (atoi also gives 0 for non-numeric
        // text), and never with synchronous shaders.
        return (!v || std::atoi(v) != 0) && !vk_sync_shaders();
    }();
    return on;
}

void vk_program_registered(nvn_program *program)
{
    // Only programs with a vertex stage register. The count since the last present rises even when
    // the copy below fails.
    if (!program || !vk_prewarm_enabled() || !(program->stage_mask & STAGE_BIT_VERTEX)) return;
    std::lock_guard<std::mutex> lk(g_reg_lock);
    g_reg_since_present++;
    // The queue holds a private copy, not the caller's object, with link cleared.
    nvn_program *copy = static_cast<nvn_program *>(std::malloc(sizeof *copy));
    if (copy) {
        std::memcpy(copy, program, sizeof *copy);
        copy->link = 0;
    }
    // Grows by doubling from REGISTERED_FIRST. If realloc fails, the array stays as it was and the
    // copy is freed and counted as dropped.
    if (copy && g_reg_count == g_reg_cap) {
        const size_t cap = g_reg_cap ? g_reg_cap * 2 : REGISTERED_FIRST;
        nvn_program **grown = static_cast<nvn_program **>(std::realloc(g_reg, cap * sizeof *grown));
        if (grown) {
            g_reg = grown;
            g_reg_cap = cap;
        } else {
            std::free(copy);
            copy = nullptr;
        }
    }
    if (!copy) {
        g_reg_dropped++;
        return;
    }
    g_reg[g_reg_count++] = copy;
    // Published with release so that vk_registered_pending can read it without the lock.
    g_reg_waiting.store(g_reg_count, std::memory_order_release);
}

}  // extern "C"
