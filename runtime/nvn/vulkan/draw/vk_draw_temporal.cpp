/* The draw's side of temporal upscaling: once per present the jitter and a
 * fresh camera search; per draw whether it is jittered (scene draws until
 * the HUD begins), the camera found in the vertex stage's constant buffers,
 * the game's velocity target, and the HUD's start. The HUD begins at the
 * first draw into the scene target (the presented texture that jittered
 * draws render into) that is not a scene draw: that draw notes it, and the
 * pass ending before it copies the scene (the HUD snapshot). Scene draws
 * into a presented texture each start a pass of their own, so that such a
 * pass end exists whichever draw turns out to begin the HUD. A texture of
 * the game's window counts as presented before its first present, so the
 * HUD is the game's from the first frame on. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/nvn_state.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/nvn_window.h"
#include "runtime/nvn/vulkan/draw/vk_bind.h"
#include "runtime/nvn/vulkan/draw/vk_draw_internal.h"
#include "runtime/nvn/vulkan/draw/vk_draw_temporal.h"
#include "runtime/nvn/vulkan/exec/vk_exec_records.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/frame/output_scale.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

namespace {

constexpr int kCameraBuffers = 14;
constexpr uint32_t kCacheSlots = 128;
constexpr uint64_t kHeapBase = 0x7240000000ull;
constexpr int kNotSceneLines = 20;
constexpr int kFrameLines = 12;
constexpr int kVelFindLines = 8;
constexpr uint64_t kFrameLineEvery = 60;
constexpr int kHudNoteSite = 6150; /* a pass ended for the HUD snapshot */

/* Fragment shaders that sample the game's velocity target: code hash, unit. */
struct velocity_row {
    uint64_t hash;
    int unit;
};
constexpr velocity_row kVelocity[] = {
    {0xbb44ef3b36ad9cebull, 0}, {0x7e44df8503cc1e3dull, 4}, {0x920e4c73a20a21beull, 3},
    {0x99e2b215439c052dull, 2}, {0xfc143ddc53c1c59eull, 0}, {0x1abac2378f5ba855ull, 0},
    {0x21ec426dc97769c6ull, 2}, {0xec955aaaac94168aull, 4}, {0x9afc15fdfd34bf79ull, 5},
    {0x565bcdfbb1b87719ull, 5}, {0x7053600a7399c690ull, 4}, {0x1626d8d25e7c6aeeull, 4},
    {0x71721e8cf70be93bull, 2}, {0xe14a094d7bb38c80ull, 2}, {0x5587ed44ae49cb8full, 2},
    {0xaf42f7bfcaac8f78ull, 2}, {0x6c9d5853f7c5ee06ull, 0},
};

struct camera_slot {
    uint64_t address, frame;
    uint8_t result;
};

struct frame_counts {
    int jittered, after_hud, others;
};

struct temporal_state {
    bool on = false;
    uint64_t frame = ~0ull;
    vk_temporal_capture capture{};
    vk_temporal_note note{};
    bool camera_seen = false;
    uint64_t camera_frame = 0;
    int64_t last_jittered = -1;
    camera_slot cache[kCacheSlots]{};
    uint32_t pass_draws = 0;
    uint64_t pass_seen = 0;
    bool jittered = false; /* the current draw */
    frame_counts counts{};
    int not_scene_lines = 0, frame_lines = 0, vel_lines = 0;
} g_t;

bool presence(const char *name) { return std::getenv(name) != nullptr; }

/* A texture the game presents: one presented already, or a window texture
 * that has not been yet (the first frames). */
bool presents(nvn_texture *t) { return t && (renderer_texture_presented(t) || nvn_window_texture(t)); }

/* The present's first draw: a fresh camera search and the present's jitter. */
void new_frame(uint64_t frame)
{
    static const bool log = presence("TAVO_TMP_LOG");
    if (log && g_t.frame != ~0ull && g_t.frame % kFrameLineEvery == 0 && g_t.frame_lines < kFrameLines) {
        g_t.frame_lines++;
        std::fprintf(stderr, "[tmp] frame %llu: %d draws jittered, %d scene draws after the HUD began (not jittered), %d others\n",
                     (unsigned long long)g_t.frame, g_t.counts.jittered, g_t.counts.after_hud, g_t.counts.others);
    }
    g_t.frame = frame;
    g_t.counts = frame_counts{};
    g_t.on = tmp_enabled() != 0;
    if (!g_t.on) return;
    g_t.note.valid = 0;
    g_t.capture.camera.valid = 0;
    tmp_jitter(g_t.note.jitter);
}

bool camera_at(uint64_t address, uint64_t size, uint64_t frame, tmp_camera *out)
{
    if (size < TMP_CAMERA_MATRIX_BYTES || address < kHeapBase ||
        !vk_exec_guest_range(address, TMP_CAMERA_MATRIX_BYTES, 1))
        return false;
    camera_slot &s = g_t.cache[vk_camera_cache_index(address)];
    if (s.address == address && s.frame == frame && !out) return s.result;
    const int r = vk_camera_check(reinterpret_cast<const void *>(address), out);
    s = {address, frame, (uint8_t)r};
    return r != 0;
}

/* The first vertex constant buffer 0..13 holding camera matrices. */
bool vertex_camera(uint64_t frame, tmp_camera *out)
{
    for (int i = 0; i < kCameraBuffers; i++) {
        const exec_range &cb = g_exec.uniform_buffers[NVN_STAGE_VERTEX][i];
        if (camera_at(cb.address, cb.size, frame, nullptr)) {
            if (out) camera_at(cb.address, cb.size, frame, out);
            return true;
        }
    }
    return false;
}

void search_camera(nvn_texture *depth, bool scene_sized, uint8_t depth_remap, uint64_t frame)
{
    tmp_camera cam;
    if (!vertex_camera(frame, &cam)) return;
    if (!scene_sized) {
        if (g_t.not_scene_lines < kNotSceneLines) {
            g_t.not_scene_lines++;
            std::fprintf(stderr, "[tmp] frame %llu: camera on a %ux%u depth target: not the scene\n",
                         (unsigned long long)frame, depth->width, depth->height);
        }
        return;
    }
    g_t.capture.camera = cam;
    g_t.capture.depth = vk_tex(depth, 1);
    g_t.camera_seen = true;
    g_t.camera_frame = frame;
    g_t.note.valid = 1;
    g_t.note.present = frame;
    g_t.note.capture = &g_t.capture;
    g_t.note.depth_range = depth_remap;
}

void note_velocity(const nvn_program *np)
{
    const int unit = vk_velocity_unit(np->stages[NVN_STAGE_FRAGMENT].code_hash);
    if (unit < 0) return;
    maxwell_tex_slot slot{};
    slot.handle_offset = 32 + 8 * (uint32_t)unit;
    slot.type = 1;
    nvn_texture *t = vk_unit_texture(NVN_STAGE_FRAGMENT, &slot);
    vk_tex_backend *b = t ? t->backend : nullptr;
    if (!b || !b->image) return;
    tmp_set_velocity(b);
    static const bool find = presence("TAVO_VEL_FIND");
    if (find && g_t.vel_lines < kVelFindLines) {
        g_t.vel_lines++;
        std::fprintf(stderr, "[vel] fs %016llx (code %llx) unit %d: %ux%u fmt %#x addr %llx\n",
                     (unsigned long long)np->stages[NVN_STAGE_FRAGMENT].code_hash,
                     (unsigned long long)np->stages[NVN_STAGE_FRAGMENT].code, unit, t->width, t->height, t->format,
                     (unsigned long long)t->address);
    }
}

/* The first draw into the scene target that is not a scene draw begins the
 * HUD: the scene is copied at the end of the pass before it. */
void note_scene_target(uint64_t frame, bool eligible)
{
    nvn_texture *first = g_exec.color_count > 0 ? g_exec.color_targets[0] : nullptr;
    vk_tex_backend *scene = first ? first->backend : nullptr;
    if (eligible || !scene || !scene->scene_target || g_t.last_jittered != (int64_t)frame || tmp_hud_started()) return;
    if (g_pass.scene_noted_frame == frame + 1) return;
    g_pass.scene_noted_frame = frame + 1;
    if (g_exec_vars.in_pass && g_pass.main_target == scene) {
        g_exec.pass_restart = 1;
        return;
    }
    // The scene's own pass has ended already: copy it now, outside any pass.
    vk_pass_finish(kHudNoteSite);
    tmp_hud_snapshot(vk_cmd(), scene);
}

}  // namespace

extern "C" {

int vk_scene_sized(int32_t bw, int32_t bh, uint32_t tw, uint32_t th)
{
    if (bw <= 0 || bh <= 0 || !tw || !th) return 0;
    const uint64_t w = (uint64_t)bw, h = (uint64_t)bh;
    if (w < tw || w >= 2ull * tw || h < th || h >= 2ull * th) return 0;
    const uint64_t lhs = 99 * w * th, mid = 100 * tw * h, rhs = 101 * w * th;
    return lhs <= mid && mid <= rhs;
}

uint32_t vk_camera_cache_index(uint64_t address)
{
    return (uint32_t)((((address >> 8) & 0xffffff) * 0x31) & (kCacheSlots - 1));
}

int vk_velocity_unit(uint64_t fs_code_hash)
{
    for (const velocity_row &r : kVelocity)
        if (r.hash == fs_code_hash) return r.unit;
    return -1;
}

vk_jitter_out vk_jitter_decide(const vk_jitter_in *in)
{
    vk_jitter_out o{};
    if (!in->has_depth || !in->camera_seen) return o;
    o.eligible = in->same_image_rule ? in->same_image
                                     : (in->frame <= in->camera_frame + 1 && in->scene_sized);
    if (!o.eligible) return o;
    const bool depth_ok = in->depth_test || (in->nodepth_ok && in->camera_in_vs);
    o.jittered = depth_ok && !in->nojitter && !in->hud_started;
    return o;
}

int vk_split_decide(const vk_split_in *in)
{
    return in->temporal && in->in_pass && in->presented && in->jittered_this_frame && !in->hud_started &&
           in->pass_draws >= 1;
}

void vk_draw_temporal_before(const nvn_program *np, uint8_t depth_remap, float jitter[2])
{
    static const bool same_image_rule = presence("TAVO_TMP_JIT_SAME_IMAGE");
    static const bool nojitter = presence("TAVO_TMP_NOJITTER");
    static const bool nodepth_ok = [] {
        const char *v = std::getenv("TAVO_TMP_JIT_NODEPTH");
        return !(v && std::strcmp(v, "0") == 0);
    }();
    const uint64_t frame = renderer_present_count();
    if (frame != g_t.frame) new_frame(frame);
    jitter[0] = jitter[1] = 0.0f;
    g_t.jittered = false;
    if (!g_exec_vars.in_pass || g_exec.pass_restart || g_pass.passes_begun != g_t.pass_seen) g_t.pass_draws = 0;
    if (!g_t.on) return;

    nvn_texture *depth = g_exec.depth_target;
    if (depth && !renderer_format_is_depth(depth->format)) depth = nullptr;
    int32_t bw = 0, bh = 0;
    output_scale_base(&bw, &bh);
    const bool scene_sized = depth && vk_scene_sized(bw, bh, depth->width, depth->height);
    if (depth && !g_t.note.valid) search_camera(depth, scene_sized, depth_remap, frame);

    nvn_depth_stencil_state ds;
    std::memcpy(&ds, g_exec.depth_stencil_state, sizeof ds);
    vk_jitter_in in{};
    in.camera_seen = g_t.camera_seen;
    in.frame = frame;
    in.camera_frame = g_t.camera_frame;
    in.has_depth = depth != nullptr;
    in.scene_sized = scene_sized;
    in.same_image_rule = same_image_rule;
    in.same_image = depth && depth->backend && g_t.capture.depth && depth->backend->image == g_t.capture.depth->image;
    in.depth_test = ds.depth_test;
    in.nodepth_ok = nodepth_ok;
    in.camera_in_vs = depth && !ds.depth_test && vertex_camera(frame, nullptr);
    in.nojitter = nojitter;
    in.hud_started = (uint8_t)tmp_hud_started();
    const vk_jitter_out out = vk_jitter_decide(&in);
    g_t.jittered = out.jittered;
    if (out.jittered) {
        jitter[0] = g_t.note.jitter[0];
        jitter[1] = g_t.note.jitter[1];
    }
    g_t.counts.jittered += out.jittered;
    g_t.counts.after_hud += out.eligible && in.hud_started;
    g_t.counts.others += !out.eligible;

    note_velocity(np);
    note_scene_target(frame, out.eligible);
    nvn_texture *first = g_exec.color_count > 0 ? g_exec.color_targets[0] : nullptr;
    vk_split_in sp{};
    sp.temporal = 1;
    sp.in_pass = g_exec_vars.in_pass;
    sp.presented = presents(first);
    sp.jittered_this_frame = g_t.last_jittered == (int64_t)frame;
    sp.hud_started = (uint8_t)tmp_hud_started();
    sp.pass_draws = g_t.pass_draws;
    if (vk_split_decide(&sp)) g_exec.pass_restart = 1;
    if (g_exec.pass_restart) g_t.pass_draws = 0;
}

void vk_draw_temporal_after(void)
{
    g_t.pass_seen = g_pass.passes_begun;
    g_t.pass_draws++;
    if (!g_t.jittered) return;
    g_t.last_jittered = (int64_t)g_t.frame;
    nvn_texture *first = g_exec.color_count > 0 ? g_exec.color_targets[0] : nullptr;
    if (first && first->backend && presents(first)) first->backend->scene_target = 1;
}

void vk_draw_temporal_reset(void) { g_t = temporal_state{}; }

int vk_draw_temporal_active(void) { return g_t.on; }

const vk_temporal_note *vk_temporal_note_get(void) { return &g_t.note; }

void vk_temporal_note_inputs(struct vk_tex_backend **depth, const tmp_camera **camera)
{
    *depth = nullptr;
    *camera = nullptr;
    const vk_temporal_note &n = g_t.note;
    if (!n.valid || n.present != renderer_present_count() || !n.capture) return;
    *depth = n.capture->depth;
    *camera = &n.capture->camera;
}

void vk_temporal_record_released(struct vk_tex_backend *record)
{
    if (!record || g_t.capture.depth != record) return;
    g_t.capture.depth = nullptr;
    g_t.note.valid = 0;
}

}  // extern "C"
