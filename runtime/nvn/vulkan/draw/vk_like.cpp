/* Like draws: the previous draw's outcome, kept with the generation numbers
 * it was made under. A draw whose record, program and state generation
 * equal it, in the same pass, submission, frame and guest-memory
 * generations, records its draw command alone: every step of the full path
 * would find what it found before and record nothing. Only draws whose
 * steps are known to repeat without effect are kept (uniform bindings
 * only, no textures or images, no guest-memory writes, no capture, no
 * tint split, no index-run merge); debug frames and jittered frames always
 * take the full path. */
#include <cstring>

#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/draw/vk_draw_internal.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/exec/vk_gmem.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"

namespace {

/* The generations a remembered draw was made under. */
struct like_key {
    uint64_t state, seq1, present, passes, gmem;
    uint32_t pages;
};

struct like_memo {
    bool valid;
    like_key key;
    vk_like_draw draw;
} g_like;

like_key key_now()
{
    return {g_exec_vars.state_generation, vk_pending_seq(), renderer_present_count(), g_pass.passes_begun,
            vk_gmem_generation(), vk_page_generation};
}

bool same_key(const like_key &a, const like_key &b)
{
    return a.state == b.state && a.seq1 == b.seq1 && a.present == b.present && a.passes == b.passes &&
           a.gmem == b.gmem && a.pages == b.pages;
}

uint32_t record_words(int indexed) { return indexed ? 7 : 5; }

bool no_textures(const maxwell_result *r) { return !r || r->tex_count == 0; }

}  // namespace

extern "C" {

int vk_like_program(const vk_program *p)
{
    if (p->cliff_candidate || !no_textures(p->vs) || !no_textures(p->fs) || !no_textures(p->gs)) return 0;
    for (uint32_t i = 0; i < p->binding_count; i++)
        if (p->bindings[i].type != VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER) return 0;
    return 1;
}

void vk_like_remember(const nvn_command_record *r, const vk_like_draw *d)
{
    g_like.valid = true;
    g_like.key = key_now();
    g_like.draw = *d;
    std::memcpy(g_like.draw.x, r->x, sizeof(uint64_t) * record_words(d->indexed));
}

void vk_like_forget(void) { g_like.valid = false; }

const vk_like_draw *vk_like_match(const nvn_command_record *r, int indexed)
{
    const vk_like_draw &d = g_like.draw;
    if (!g_like.valid || d.indexed != (indexed != 0) || d.np != g_exec.bound_program) return nullptr;
    if (std::memcmp(d.x, r->x, sizeof(uint64_t) * record_words(indexed)) != 0) return nullptr;
    if (g_debug_frame || vk_draw_temporal_active()) return nullptr;
    if (!g_exec_vars.in_pass || g_exec.pass_restart || !same_key(g_like.key, key_now())) return nullptr;
    if (__atomic_load_n(&d.p->state, __ATOMIC_ACQUIRE) != VK_BUILD_READY) return nullptr;
    if (__atomic_load_n(&d.pl->state, __ATOMIC_ACQUIRE) != VK_BUILD_READY) return nullptr;
    if (vk_pipeline_handle(d.pl) != d.handle) return nullptr;
    return &d;
}

}  // extern "C"
