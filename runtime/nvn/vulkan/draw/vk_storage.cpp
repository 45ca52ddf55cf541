/* Storage writes of draws. Shader writes to guest memory and to storage
 * images become visible to later reads only after a barrier, and barriers
 * cannot be recorded inside a render pass: a draw that writes ends its
 * pass, and the next pass begins behind a memory barrier. The exception
 * keeps passes whole where it is cheap to prove safe: consecutive draws
 * that write guest memory only from their vertex shader, when no vertex or
 * index fetch reads what such a draw writes, share one pass. */
#include "runtime/nvn/vulkan/draw/vk_feedback.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/nvn/maxwell/maxwell.h"
#include "runtime/nvn/nvn_pools.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/draw/vk_bind.h"
#include "runtime/nvn/vulkan/exec/vk_exec_seam.h"
#include "runtime/nvn/vulkan/exec/vk_gmem.h"
#include "runtime/nvn/vulkan/exec/vk_alias.h"
#include "runtime/nvn/vulkan/exec/vk_exec_records.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

namespace {

constexpr int kStorageViewSite = 6127;
constexpr int kStorageWriteSite = 6766;
constexpr uint32_t kVertexWrites = 8; /* the vertex shader stage bit */
constexpr uint64_t kMirrorMaxStore = 1ull << 20;
/* Stages that read what storage writes leave behind: draw indirect, index
 * input and vertex attribute input. */
constexpr uint64_t kInputReaders = 0x3000000002ull;
constexpr int kGraphicsStages = 3;

struct vertex_writer {
    bool remembered;
    uint64_t pass;
} g_writer;
uint64_t g_hazard_pass;

const maxwell_result *stage_result(const vk_program *p, int s)
{
    const maxwell_result *r[kGraphicsStages] = {p->vs, p->fs, p->gs};
    return s >= 0 && s < kGraphicsStages ? r[s] : nullptr;
}

/* Calls fn(stage, slot, texture) for each slot of the stages [0, stages)
 * with a texture behind it (images: the alias source where one is live). */
template <class F> void each_slot(const vk_program *p, int stages, F fn)
{
    for (int s = 0; s < stages; s++) {
        const maxwell_result *r = stage_result(p, s);
        if (!r) continue;
        for (int k = 0; k < r->tex_count && k < MAXWELL_MAX_TEXTURES; k++) {
            const nvn_texture_pool_entry *e = vk_slot_entry(s, &r->tex[k]);
            nvn_texture *t = e ? reinterpret_cast<nvn_texture *>(e->texture) : nullptr;
            if (t && r->tex[k].image) t = vk_alias_follow(t);
            if (t) fn(s, r->tex[k], t);
        }
    }
}

bool writer_pass_on()
{
    static const bool on = vkx::env_number("TAVO_STG_WRITER_PASS", 1) != 0;
    return on;
}

bool holds_noted_address(uint64_t address, uint64_t size)
{
    const uint64_t *noted;
    const uint32_t n = vk_fetch_addresses(&noted);
    for (uint32_t i = 0; i < n; i++)
        if (noted[i] >= address && noted[i] - address < size) return true;
    return false;
}

/* A draw that writes guest memory from its vertex shader alone, whose
 * writes no vertex or index fetch can read back within the pass. */
bool shareable_writer(uint32_t writes, int captures)
{
    if (!writer_pass_on() || captures || writes != kVertexWrites) return false;
    const uint64_t *noted;
    if (!vk_mirrors_on() || vk_fetch_addresses(&noted) == 0) return true;
    for (const exec_range &b : g_exec.storage_buffers[0]) {
        if (!vk_exec_guest_range(b.address, b.size, 1) || b.size == 0 || b.size > kMirrorMaxStore) continue;
        if (vk_mirror_overlaps(b.address, b.size) || holds_noted_address(b.address, b.size)) return false;
    }
    return true;
}

bool is_target(const nvn_texture *t)
{
    if (t == g_exec.depth_target) return true;
    for (int i = 0; i < g_exec.color_count && i < EXEC_COLOR_TARGETS; i++)
        if (g_exec.color_targets[i] == t) return true;
    return false;
}

/* A texture or image that a storage image of the open pass wrote. */
void read_after_write(const vk_program *p)
{
    exec_vars &v = g_exec_vars;
    if (g_hazard_pass == g_pass.passes_begun) return;
    bool found = false, restart = false;
    each_slot(p, 2, [&](int, const maxwell_tex_slot &, nvn_texture *t) {
        const vk_tex_backend *b = t->backend;
        if (found || !b || b->written_pass != g_pass.passes_begun) return;
        found = true;
        restart = !is_target(t);
    });
    if (!found) return;
    g_hazard_pass = g_pass.passes_begun;
    g_pass.hazard = 1;
    if (restart && v.in_pass && !g_exec.pass_restart) g_exec.pass_restart = 1;
}

}  // namespace

extern "C" {

void vk_storage_images_step(const vk_program *p)
{
    static const bool full = std::getenv("TAVO_SIMG_FULL") != nullptr;
    static int atomics_said;
    bool any = false;
    each_slot(p, kGraphicsStages, [&](int s, const maxwell_tex_slot &slot, nvn_texture *t) {
        if (!slot.image) return;
        any = true;
        if (slot.image_atomic && atomics_said < 4) {
            atomics_said++;
            std::fprintf(stderr, "[vk] SUATOM image: nvn fmt %#x %ux%u (stage %d)\n", t->format, t->width, t->height, s);
        }
        const vk_tex_backend *b = vk_tex(t, 0);
        if (!b || b->storage || b->storage_tried) return;
        vk_pass_finish(kStorageViewSite);
        g_exec.pass_restart = 1;
        vk_tex_add_storage(t, vk_cmd());
    });
    // A forced full barrier: the pass begin takes the barrier state as lost.
    if (full && any) g_pass.barrier_valid = 0;
}

void vk_storage_hazards(const vk_program *p, uint32_t writes, int captures)
{
    exec_vars &v = g_exec_vars;
    const bool remembered = g_writer.remembered;
    g_writer.remembered = false;
    if (v.in_pass && !g_exec.pass_restart) {
        const bool same = remembered && g_writer.pass == g_pass.passes_begun;
        bool restart;
        if (!remembered)
            restart = writes != 0;
        else if (!writes)
            restart = same;
        else
            restart = !(same && shareable_writer(writes, captures));
        if (restart) g_exec.pass_restart = 1;
    }
    g_pass.pending_src |= writes;
    read_after_write(p);
}

void vk_storage_stamp(const vk_program *p)
{
    const uint64_t pass = g_pass.passes_begun;
    each_slot(p, kGraphicsStages, [pass](int, const maxwell_tex_slot &slot, nvn_texture *t) {
        vk_tex_backend *b = t->backend;
        if (!b) return;
        b->pass_stamp = pass;
        if (slot.image) b->written_pass = pass;
    });
    g_pass.pending_dst |= kInputReaders;
}

void vk_storage_after(const vk_program *p, uint32_t writes, int captures)
{
    static const long mem_barrier = vkx::env_number("TAVO_MEM_BARRIER", 7);
    for (int s = 0; s < 2; s++) {
        const maxwell_result *r = stage_result(p, s);
        bool written = false;
        for (int k = 0; r && k < r->tex_count && k < MAXWELL_MAX_TEXTURES; k++)
            written |= r->tex[k].image && (r->tex[k].image_written || r->tex[k].image_atomic);
        if (written) g_exec_vars.feedback_epoch++;
    }
    if (shareable_writer(writes, captures) && g_exec_vars.in_pass) {
        g_writer = {true, g_pass.passes_begun};
        return;
    }
    if (!writes) return;
    vk_pass_finish(kStorageWriteSite);
    g_exec.pass_restart = 1;
    // Bit 0 clear: the next pass begin takes the memory barrier alone.
    if (!(mem_barrier & 1)) g_exec_vars.pass_ended = 0;
    vk_mirror_stores(0);
    vk_mirror_stores(1);
}

}  // extern "C"
