/* Colour self-feedback. NVN lets a draw sample a texture it renders into;
 * on Vulkan that read is undefined unless the image sits in the attachment
 * feedback-loop layout. Where the device has that layout (and amd_fix does
 * not ask for copies) an unwritten target is sampled in place; otherwise
 * the draw samples a snapshot copy, taken outside the pass. Copies cost a
 * pass break each, so snapshots are kept (16 records) and reused while the
 * watch slot of their texture says nothing wrote it since, or, for a
 * target the draw itself writes, while the feedback epoch and the frame
 * are those of the copy. */
#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/draw/vk_draw_stats.h"
#include "runtime/nvn/vulkan/draw/vk_feedback.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/settings.h"
#include "runtime/nvn/maxwell/maxwell.h"
#include "runtime/nvn/nvn_pools.h"
#include "runtime/nvn/nvn_state.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/draw/vk_bind.h"
#include "runtime/nvn/vulkan/draw/vk_draw_trace.h"
#include "runtime/nvn/vulkan/exec/vk_copy.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_records.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

namespace {

// Site numbers handed to vk_pass_finish, one for each place where this file ends the pass.
constexpr int kCopySite = 4404;      /* pass end before snapshot copies */
constexpr int kMaskSite = 4432;      /* the feedback target mask changed */
constexpr int kNoLocalReadSite = 4447;
// Stage indices into the {vs, fs} result pairs walked below, so 0 is the vertex shader and 1 the
// fragment shader.
constexpr int kStageVertex = 0, kStageFragment = 1;
// The identity swizzle is R, G, B, A as kSwizzleR + 0..3, that is 2, 3, 4, 5; vk_plain_view
// rejects a channel that differs from its identity value only when that value is at most
// kSwizzleA.
constexpr uint32_t kSwizzleR = 2, kSwizzleA = 5;

/* One snapshot record: the copy of a texture's level 0, layer 0. */
struct snapshot {
    // Texture that owns the record; null once vk_feedback_snapshots_forget runs, so record_of
    // stops matching it while the image stays for the next taker.
    const nvn_texture *texture;
    VkImage image;
    VmaAllocation mem;
    VkFormat format;
    // Sample count, stored as at least 1 so it compares equal with the backend's count after a 0
    // is raised to 1.
    uint32_t width, height, samples;
    VkImageAspectFlags aspect; /* depth for depth formats, else colour */
    // Feedback epoch and present count when the copy was made; a snapshot of a target the draw
    // writes is reused only while both still match.
    uint64_t epoch, frame;
    // Backend image that was copied; if the texture's backend image changes, the snapshot no
    // longer counts as its contents.
    VkImage source;
    VkImageView view;
    // vk_view_gen when view was made; current_view rebuilds the view when the generation has moved
    // on.
    uint64_t view_gen;
    // Backend aspect passed to vk_image_init_layout when the fresh image gets its first layout.
    uint32_t backend_aspect; /* of the image's first-use barrier */
    // Set by take_record for a new image, cleared by record_copies after the initial layout is
    // recorded, so that layout is set once per image.
    uint8_t fresh;           /* made, not yet in the general layout */
};
// Snapshot records, handed out round-robin by g_snap_turn when a texture has none.
snapshot g_snaps[VK_FEEDBACK_SNAPSHOTS];
uint32_t g_snap_turn;
// Round-robin cursor over the executor's feedback watch slots, used when a copied texture has no
// slot yet.
uint32_t g_slot_turn;
// Total snapshot copies in the run, returned by vk_feedback_copies.
uint64_t g_copies;

/* The draw's replacements: a snapshot's view, or the texture's own view in
 * the feedback-loop layout (view null). */
struct replacement {
    const nvn_texture *texture;
    VkImageView view;
    VkImageLayout layout;
};
// Per-draw table of substitutions, emptied at the start of each vk_feedback_step;
// vk_feedback_substitute reads it while the draw binds textures.
replacement g_table[VK_FEEDBACK_REPLACEMENTS];
uint32_t g_table_count;

// A copy waiting for record_copies: source texture, destination record, and index of the watch
// slot to arm after the copy.
struct copy_entry {
    nvn_texture *texture;
    snapshot *snap;
    int slot;
};

// One distinct statistics line and its count; printed and reset by vk_fbstats_print.
struct fbstat {
    char text[VK_FBSTATS_TEXT];
    uint64_t count;
};
fbstat g_stats[VK_FBSTATS_MAX];
uint32_t g_stat_count;

// Feedback target mask of the previous step; a different mask inside a pass ends that pass.
uint32_t g_prev_mask;

bool env_present(const char *name) { return std::getenv(name) != nullptr; }

bool feedback_off()
{
    // Read once; with TOLVENAR_NO_FEEDBACK set, each step only clears the table, so no texture is
    // substituted.
    static const bool off = env_present("TOLVENAR_NO_FEEDBACK");
    return off;
}

bool cache_on()
{
    // Evaluated and logged on first use only; TAVO_FEEDBACK_CACHE defaults to 1, and 0 keeps
    // written targets off the snapshot-cache path (written stays false in candidate).
    static const bool on = [] {
        const bool v = vkx::env_number("TAVO_FEEDBACK_CACHE", 1) != 0;
        std::fprintf(stderr, "[vk] colour self-feedback: %s\n",
                     v ? "visibility-scoped copies" : "native feedback reference");
        return v;
    }();
    return on;
}

bool reuse_on()
{
    // TOLVENAR_NO_SNAPSHOT_REUSE makes reusable return false, so every candidate needing a
    // snapshot gets a fresh copy.
    static const bool on = !env_present("TOLVENAR_NO_SNAPSHOT_REUSE");
    return on;
}

nvn_texture_view view_of(const uint8_t bytes[EXEC_VIEW_BYTES])
{
    nvn_texture_view v{};
    // The executor keeps views as raw bytes; copying them into a typed value avoids reading the
    // byte array through a struct pointer.
    std::memcpy(&v, bytes, EXEC_VIEW_BYTES);
    return v;
}

// A layer count of 0 counts as one layer.
uint32_t layers_of(const nvn_texture *t) { return t->layout.layers ? t->layout.layers : 1; }

/* A [first, first + count) range of levels or layers. */
struct span {
    uint32_t first, count;
    // Half-open test: {2,3} covers 2..4 and overlaps {4,1} (2 < 5 and 4 < 5) but not {5,1} (5 < 5
    // fails); a range with count 0 never overlaps.
    bool overlaps(span o) const { return first < o.first + o.count && o.first < first + count; }
};

/* The rendered level and layers of the target slot holding t (-1 colour
 * slot means the depth target). */
void rendered(const nvn_texture *t, int color_slot, uint32_t *level, span *layers)
{
    // Level comes from the bound target view only when that view sets levels, else 0; layers
    // likewise from the view, else all layers of t.
    const bool set = color_slot < 0 ? g_exec.depth_view_set : g_exec.color_view_set[color_slot];
    const nvn_texture_view v = view_of(color_slot < 0 ? g_exec.depth_view : g_exec.color_views[color_slot]);
    *level = set && (v.set_mask & NVN_VIEW_SET_LEVELS) ? v.base_level : 0;
    *layers = set && (v.set_mask & NVN_VIEW_SET_LAYERS) ? span{v.base_layer, v.layer_count} : span{0, layers_of(t)};
}

/* Whether the slot samples the level and a layer the draw renders. */
bool same_level(int stage, const maxwell_tex_slot &slot, const nvn_texture *t, int color_slot)
{
    // TOLVENAR_FEEDBACK_ANY_LEVEL makes every sampled slot of a bound target a candidate, whatever
    // level or layers it reads.
    static const bool any_level = env_present("TOLVENAR_FEEDBACK_ANY_LEVEL");
    if (any_level) return true;
    uint32_t level;
    span rl;
    rendered(t, color_slot, &level, &rl);
    const nvn_texture_pool_entry *e = vk_slot_entry(stage, &slot);
    const nvn_texture_view *v = e && e->has_view ? reinterpret_cast<const nvn_texture_view *>(e->view) : nullptr;
    // The sampled range is the slot's view when it sets levels or layers, else the whole texture;
    // e.g. sampling levels {1,2} while rendering level 0 gives no overlap, so no feedback.
    const span sl = v && (v->set_mask & NVN_VIEW_SET_LEVELS) ? span{v->base_level, v->level_count} : span{0, t->levels};
    const span sy = v && (v->set_mask & NVN_VIEW_SET_LAYERS) ? span{v->base_layer, v->layer_count} : span{0, layers_of(t)};
    return sl.overlaps({level, 1}) && sy.overlaps(rl);
}

/* The colour slot holding t, -1 for the depth target, -2 for neither. */
int target_slot(const nvn_texture *t)
{
    // -2 for a null texture; colour slots are searched first and the lowest match wins, so a
    // texture bound as both colour and depth reports its colour slot.
    if (!t) return -2;
    for (int i = 0; i < g_exec.color_count && i < EXEC_COLOR_TARGETS; i++)
        if (g_exec.color_targets[i] == t) return i;
    return g_exec.depth_target == t ? -1 : -2;
}

/* Colour slots whose texture a storage image unit of the draw also names. */
uint32_t image_fed(const vk_program *p)
{
    // Bit i is set when a storage image unit of either stage names colour target i; those slots
    // never take the native path nor the written-snapshot path.
    uint32_t mask = 0;
    const maxwell_result *res[2] = {p->vs, p->fs};
    for (int s = 0; s < 2; s++) {
        if (!res[s]) continue;
        for (int k = 0; k < res[s]->tex_count && k < MAXWELL_MAX_TEXTURES; k++) {
            if (!res[s]->tex[k].image) continue;
            const nvn_texture_pool_entry *e = vk_slot_entry(s, &res[s]->tex[k]);
            const int c = e ? target_slot(reinterpret_cast<const nvn_texture *>(e->texture)) : -2;
            if (c >= 0) mask |= 1u << c;
        }
    }
    return mask;
}

/* The colour slots of t that the fragment shader writes. */
uint32_t written_slots(const nvn_texture *t, const vk_program *p)
{
    // Each colour slot owns 4 bits of output_mask and channel_mask; e.g. slot 1 with outputs 0x30
    // and channel_mask 0x20 shares bit 5 and counts as written, while channel_mask 0xc0 would not.
    const uint32_t outputs = p->fs ? p->fs->output_mask : 0;
    uint32_t mask = 0;
    for (int i = 0; i < g_exec.color_count && i < EXEC_COLOR_TARGETS; i++)
        if (g_exec.color_targets[i] == t && (outputs >> (4 * i) & 0xf) & (g_exec.channel_mask >> (4 * i) & 0xf))
            mask |= 1u << i;
    return mask;
}

// Every colour slot bound to t, whether or not the shader writes it; the native path marks all of
// them in the feedback mask.
uint32_t color_slots_of(const nvn_texture *t)
{
    uint32_t mask = 0;
    for (int i = 0; i < g_exec.color_count && i < EXEC_COLOR_TARGETS; i++)
        if (g_exec.color_targets[i] == t) mask |= 1u << i;
    return mask;
}

bool plain_slot(int stage, const maxwell_tex_slot &slot, const nvn_texture *t)
{
    // Only a single-level, single-layer texture sampled through a plain view can use the
    // written-target snapshot.
    return t->levels <= 1 && layers_of(t) <= 1 && vk_plain_view(stage, &slot, t);
}

exec_feedback_slot *watch_slot(const nvn_texture *t)
{
    // First watch slot naming t, or null when none does.
    for (exec_feedback_slot &f : g_exec_vars.feedback_slots)
        if (f.texture == t) return &f;
    return nullptr;
}

snapshot *record_of(const nvn_texture *t)
{
    for (snapshot &s : g_snaps)
        if (s.texture == t) return &s;
    return nullptr;
}

// Linear search; at most one entry per texture, since candidate skips textures already in the
// table.
const replacement *table_find(const nvn_texture *t)
{
    for (uint32_t i = 0; i < g_table_count; i++)
        if (g_table[i].texture == t) return &g_table[i];
    return nullptr;
}

void table_add(const nvn_texture *t, VkImageView view, VkImageLayout layout)
{
    // A full table drops the entry silently; snapshot_candidate checks for a full table before
    // copying, so no copy lacks its entry.
    if (g_table_count < VK_FEEDBACK_REPLACEMENTS) g_table[g_table_count++] = {t, view, layout};
}

bool depth_writing()
{
    // The depth-stencil state is stored as raw bytes and copied out; depth counts as written only
    // when both test and write are enabled.
    const nvn_depth_stencil_state ds = [] {
        nvn_depth_stencil_state v;
        std::memcpy(&v, g_exec.depth_stencil_state, sizeof v);
        return v;
    }();
    return ds.depth_test && ds.depth_write;
}

VkImageView make_view(const snapshot &s)
{
    // 2D view of level 0, layer 0 only, matching the single-level, single-layer snapshot image.
    VkImageViewCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    ci.image = s.image;
    ci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    ci.format = s.format;
    ci.subresourceRange = {s.aspect, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    VK_CHECK(vkCreateImageView(g_vk.dev, &ci, nullptr, &view));
    return view;
}

/* The snapshot's view for this view generation. */
VkImageView current_view(snapshot &s)
{
    // A view from an older generation is handed to vk_defer_view instead of being destroyed here.
    if (s.view && s.view_gen == vk_view_gen) return s.view;
    if (s.view) vk_defer_view(s.view);
    s.view = make_view(s);
    s.view_gen = vk_view_gen;
    return s.view;
}

void release_image(snapshot &s)
{
    // Handles are nulled so take_record sees no image and allocates again.
    if (s.view) vk_defer_view(s.view);
    if (s.image) vk_defer_image(s.image, s.mem);
    s.view = VK_NULL_HANDLE;
    s.image = VK_NULL_HANDLE;
    s.mem = VK_NULL_HANDLE;
}

/* The record of t, taken in turn when it has none; its image fits the
 * backend's format and size afterwards. */
snapshot *take_record(const nvn_texture *t, const vk_tex_backend *b)
{
    // Without a record one is taken in turn, possibly from another texture; that texture loses its
    // snapshot and gets a new copy when next needed.
    snapshot *d = record_of(t);
    if (!d) {
        d = &g_snaps[g_snap_turn++ % VK_FEEDBACK_SNAPSHOTS];
        d->texture = t;
    }
    // A backend sample count of 0 counts as 1.
    const uint32_t samples = b->samples ? b->samples : 1;
    // A kept image must match format, size and samples exactly, else it is released and rebuilt.
    if (d->image && (d->format != (VkFormat)b->format || d->width != b->width || d->height != b->height ||
                     d->samples != samples))
        release_image(*d);
    // Matching image kept: fresh keeps its earlier value, so the initial layout is not set twice.
    if (d->image) return d;
    d->format = (VkFormat)b->format;
    d->width = b->width;
    d->height = b->height;
    d->samples = samples;
    // Depth formats copy the depth aspect only; every other format copies colour.
    d->aspect = (b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = d->format;
    ci.extent = {d->width, d->height, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = (VkSampleCountFlagBits)samples;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Transfer source too: a debug frame's depth dump reads the snapshot back.
    ci.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VK_CHECK(vmaCreateImage(g_vk.vma, &ci, &ai, &d->image, &d->mem, NULL));
    // Its first-use barrier waits for the copies, outside the pass.
    d->backend_aspect = b->aspect;
    // Marked fresh so record_copies sets the initial layout before the first copy into it.
    d->fresh = 1;
    return d;
}

void count_stat(const char *text)
{
    // A known line just counts up; once VK_FBSTATS_MAX lines exist, new distinct lines are
    // dropped.
    for (uint32_t i = 0; i < g_stat_count; i++)
        if (std::strcmp(g_stats[i].text, text) == 0) return (void)g_stats[i].count++;
    if (g_stat_count == VK_FBSTATS_MAX) return;
    std::snprintf(g_stats[g_stat_count].text, VK_FBSTATS_TEXT, "%s", text);
    g_stats[g_stat_count++].count = 1;
}

/* The statistics line and copy trace of a new copy. */
void note_copy(const nvn_texture *t, const vk_tex_backend *b, bool written, const exec_feedback_slot *w,
               const vk_program *p)
{
    static const bool stats = env_present("TAVO_FB_STATS");
    // "was" is the label of the last draw that wrote the texture through vk_feedback_write_notes,
    // or "new" when it has no watch slot or label.
    const char *was = w && w->label ? w->label : "new";
    if (stats) {
        char line[VK_FBSTATS_TEXT];
        std::snprintf(line, sizeof line, "%s %s was=%s %ux%u f%#x fs %llx vs %llx",
                      (b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? "depth" : "color", written ? "rw" : "ro", was,
                      t->width, t->height, t->format, (unsigned long long)p->fs_code, (unsigned long long)p->vs_code);
        count_stat(line);
    }
    if (vk_copy_trace_on())
        std::fprintf(stderr, "[ct] snapshot %p %ux%u (was %s, si %d)\n", (const void *)t, t->width, t->height, was,
                     w ? (int)(w - g_exec_vars.feedback_slots) : -1);
}

/* Whether the record still holds what the draw must see. */
bool reusable(const snapshot *d, const nvn_texture *t, const vk_tex_backend *b, bool written)
{
    // Reuse needs an existing image and the reuse switch on.
    if (!d || !d->image || !reuse_on()) return false;
    // For a target the draw writes, the snapshot must come from this feedback epoch and frame and
    // from the same backend image, size and format.
    if (written)
        return d->epoch == g_exec_vars.feedback_epoch && d->frame == renderer_present_count() &&
               d->source == b->image && d->width == b->width && d->height == b->height &&
               d->format == (VkFormat)b->format;
    // Otherwise the armed watch slot shows that no write was noted since the copy; a depth target
    // under depth writing is reused regardless.
    const exec_feedback_slot *w = watch_slot(t);
    return w && (w->armed || (t == g_exec.depth_target && depth_writing()));
}

/* The snapshot path of one candidate: reuse or a new copy into `copies`. */
void snapshot_candidate(nvn_texture *t, bool written, const vk_program *p, copy_entry *copies, uint32_t *ncopies)
{
    // A full table leaves further candidates sampled directly.
    if (g_table_count == VK_FEEDBACK_REPLACEMENTS) return;
    // Without a backend image no entry is added, so the texture is bound as is.
    vk_tex_backend *b = vk_tex(t, 0);
    if (!b || !b->image) return;
    snapshot *d = record_of(t);
    // Reuse needs no copy and no pass break: the existing view goes in the table in the general
    // layout.
    if (reusable(d, t, b, written)) return table_add(t, current_view(*d), VK_IMAGE_LAYOUT_GENERAL);
    g_copies++;
    exec_feedback_slot *w = watch_slot(t);
    note_copy(t, b, written, w, p);
    d = take_record(t, b);
    // Stamps checked later by reusable and vk_feedback_snapshot_valid.
    d->epoch = g_exec_vars.feedback_epoch;
    d->frame = renderer_present_count();
    d->source = b->image;
    if (!w) {
        // A new watch slot is taken in turn, replacing whichever texture held it, unarmed and
        // without a label.
        w = &g_exec_vars.feedback_slots[g_slot_turn++ % EXEC_FEEDBACK_SLOTS];
        *w = {t, 0, nullptr};
    }
    // ncopies cannot pass the table size, since each copy also adds an entry and a full table
    // stops earlier.
    copies[(*ncopies)++] = {t, d, (int)(w - g_exec_vars.feedback_slots)};
    // View stays null until record_copies fills it after the copy.
    table_add(t, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL);  // the view comes with the copy
}

void record_copies(const copy_entry *copies, uint32_t n)
{
    // Numbers the source and snapshot depth dump pairs across the run.
    static int dump_no;
    // Copies are recorded outside a render pass, so the pass ends first.
    vk_pass_finish(kCopySite);
    VkCommandBuffer cb = vk_cmd();
    for (uint32_t i = 0; i < n; i++) {
        snapshot &d = *copies[i].snap;
        if (d.fresh) vk_image_init_layout(cb, d.image, d.backend_aspect);
        d.fresh = 0;
    }
    // Orders earlier work on the source images before the copies read them.
    vk_full_barrier(cb);
    for (uint32_t i = 0; i < n; i++) {
        snapshot &d = *copies[i].snap;
        const vk_tex_backend *b = copies[i].texture->backend;
        if (g_gpuprof_frame == 1) vk_gpuprof_mark(cb, "feedback snapshot %ux%u fmt %d", d.width, d.height, (int)d.format);
        vk_watch(d.image, "exec:1954 vkCmdCopyImage");
        VkImageCopy c{};
        c.srcSubresource = {d.aspect, 0, 0, 1};
        c.dstSubresource = {d.aspect, 0, 0, 1};
        c.extent = {d.width, d.height, 1};
        // Source and snapshot are both copied in the general layout.
        q_vkCmdCopyImage(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, d.image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
        if (g_debug_frame && d.aspect == VK_IMAGE_ASPECT_DEPTH_BIT) {
            char src[48], snap[48];
            std::snprintf(src, sizeof src, "build/fbdepth_%03d_src.pgm", dump_no);
            std::snprintf(snap, sizeof snap, "build/fbdepth_%03d_snap.pgm", dump_no++);
            vk_depth_dump(b->image, (VkFormat)b->format, b->width, b->height, src);
            vk_depth_dump(d.image, d.format, d.width, d.height, snap);
            // vk_depth_dump submits and waits, so the command buffer is fetched again before the
            // next copy.
            cb = vk_cmd();
        }
        // The table entry added by snapshot_candidate gets the snapshot's view now that the copy
        // exists.
        for (uint32_t k = 0; k < g_table_count; k++)
            if (g_table[k].texture == copies[i].texture) g_table[k].view = current_view(d);
        // Armed until vk_feedback_write_notes sees a draw write the texture.
        g_exec_vars.feedback_slots[copies[i].slot].armed = 1;
    }
    // The next draw begins a new pass.
    g_exec.pass_restart = 1;
}

/* The feedback target mask's pass breaks and the in-pass barrier of the
 * native path. */
void apply_mask(uint32_t mask, bool native_used)
{
    exec_vars &v = g_exec_vars;
    // A changed feedback mask cannot apply inside the current pass, so the pass ends and restarts.
    if (mask != g_prev_mask && v.in_pass) {
        vk_pass_finish(kMaskSite);
        g_exec.pass_restart = 1;
    }
    g_prev_mask = mask;
    g_pass.feedback_mask = mask;
    // The in-pass barrier is needed only when this draw reads a target natively inside a pass that
    // continues.
    if (!native_used || !v.in_pass || g_exec.pass_restart) return;
    if (!g_vk.dynamic_rendering_local_read) {
        // Without dynamic-rendering local read the pass is ended instead of barriered.
        vk_pass_finish(kNoLocalReadSite);
        g_exec.pass_restart = 1;
        return;
    }
    // By-region barrier making earlier colour attachment writes visible to sampled reads in the
    // fragment shader of the same pass.
    VkMemoryBarrier2 mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    mb.srcAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    mb.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    q_vkCmdPipelineBarrier2(vk_cmd(), &di);
}

/* One feedback candidate: the native path or a snapshot. */
void candidate(int stage, const maxwell_tex_slot &slot, nvn_texture *t, int color_slot, uint32_t fed,
               const vk_program *p, uint32_t *mask, bool *native_used, copy_entry *copies, uint32_t *ncopies)
{
    // Each texture is handled once per step, and only when the sampled level and layers overlap
    // the rendered ones.
    if (table_find(t) || !same_level(stage, slot, t, color_slot)) return;
    const bool depth = color_slot < 0;
    const bool image_fed = !depth && (fed >> color_slot & 1);
    // Written means: fragment stage, colour target, no storage image unit on its slot, cache
    // switch on, plain slot, and the shader writes one of its slots.
    const bool written = stage == kStageFragment && !image_fed && !depth && cache_on() && plain_slot(stage, slot, t) &&
                         written_slots(t, p) != 0;
    // The native layout serves only unwritten colour targets sampled by the fragment shader;
    // vertex-stage, depth and image-fed reads always go through snapshots.
    if (vk_feedback_native() && !written && stage == kStageFragment && !depth && !image_fed) {
        *mask |= color_slots_of(t);
        *native_used = true;
        table_add(t, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT);
        return;
    }
    snapshot_candidate(t, written, p, copies, ncopies);
}

}  // namespace

extern "C" {

int vk_feedback_native(void)
{
    static const int native = [] {
        const char *v = std::getenv("TOLVENAR_FEEDBACK_DIRECT");
        // TOLVENAR_FEEDBACK_DIRECT decides when set, else amd_fix equal to 1 selects copies;
        // native also needs the feedback-loop layout extension.
        const bool direct = v ? std::strtol(v, nullptr, 10) != 0 : g_settings.amd_fix != 1;
        const char *how = !direct ? "copies (amd_fix = on / TOLVENAR_FEEDBACK_DIRECT=0)"
                          : !g_vk.attachment_feedback_loop ? "copies (no VK_EXT_attachment_feedback_loop_layout)"
                                                           : "native feedback layout";
        std::fprintf(stderr, "[vk] colour attachment feedback: %s\n", how);
        return direct && g_vk.attachment_feedback_loop ? 1 : 0;
    }();
    return native;
}

void vk_feedback_table_clear(void) { g_table_count = 0; }

void vk_feedback_step(const vk_program *p)
{
    // Earlier substitutions are dropped first, also when feedback is switched off.
    vk_feedback_table_clear();
    if (feedback_off()) return;
    const uint32_t fed = image_fed(p);
    uint32_t mask = 0;
    bool native_used = false;
    copy_entry copies[VK_FEEDBACK_REPLACEMENTS];
    uint32_t ncopies = 0;
    const maxwell_result *res[2] = {p->vs, p->fs};
    for (int s = kStageVertex; s <= kStageFragment; s++) {
        if (!res[s]) continue;
        for (int k = 0; k < res[s]->tex_count && k < MAXWELL_MAX_TEXTURES; k++) {
            const maxwell_tex_slot &slot = res[s]->tex[k];
            // Storage image units are not substituted; image_fed only uses them to steer the
            // candidates.
            if (slot.image) continue;
            nvn_texture *t = vk_unit_texture(s, &slot);
            const int c = target_slot(t);
            if (c == -2) continue;
            candidate(s, slot, t, c, fed, p, &mask, &native_used, copies, &ncopies);
        }
    }
    // All copies run together with one pass break, before the mask decides any further break or
    // barrier.
    if (ncopies) record_copies(copies, ncopies);
    apply_mask(mask, native_used);
}

int vk_feedback_substitute(const nvn_texture *texture, VkImageView *view, VkImageLayout *layout)
{
    const replacement *r = table_find(texture);
    if (!r) return 0;
    // A native entry leaves the caller's view and changes only the layout.
    if (r->view) *view = r->view;
    *layout = r->layout;
    return 1;
}

void vk_feedback_write_notes(const vk_program *p)
{
    exec_vars &v = g_exec_vars;
    // write_label is set on each call, so when a draw writes depth and colour the colour label
    // wins; armed slots of the written texture take the label and are disarmed.
    auto note = [&v](const nvn_texture *t, const char *label) {
        v.write_label = label;
        for (exec_feedback_slot &f : v.feedback_slots)
            if (f.armed && f.texture == t) {
                f.label = label;
                f.armed = 0;
            }
    };
    // Depth counts as written only with depth test and write both enabled.
    if (g_exec.depth_target && depth_writing()) note(g_exec.depth_target, "draw-depthwrite");
    for (int i = 0; i < g_exec.color_count && i < EXEC_COLOR_TARGETS; i++) {
        const nvn_texture *t = g_exec.color_targets[i];
        if (t && written_slots(t, p) >> i & 1) note(t, "draw-colorwrite");
    }
}

void vk_feedback_snapshots_forget(struct nvn_texture *texture)
{
    // Only the owner pointer is cleared; image and view stay for the next texture that takes the
    // record.
    for (snapshot &s : g_snaps)
        if (s.texture == texture) s.texture = nullptr;
}

int vk_plain_view(int stage, const maxwell_tex_slot *slot, const nvn_texture *t)
{
    const nvn_texture_pool_entry *e = vk_slot_entry(stage, slot);
    const nvn_texture_view *v = e && e->has_view ? reinterpret_cast<const nvn_texture_view *>(e->view) : nullptr;
    // Any set format, a base level or base layer other than 0, or a non-identity swizzle makes the
    // view not plain.
    if (v && (v->set_mask & NVN_VIEW_SET_FORMAT) && v->format != t->format) return 0;
    if (v && (v->set_mask & NVN_VIEW_SET_LEVELS) && v->base_level != 0) return 0;
    if (v && (v->set_mask & NVN_VIEW_SET_LAYERS) && v->base_layer != 0) return 0;
    const uint8_t *sw = v && (v->set_mask & NVN_VIEW_SET_SWIZZLE) ? v->swizzle : t->swizzle;
    for (uint32_t c = 0; c < 4; c++)
        if (sw[c] != kSwizzleR + c && sw[c] <= kSwizzleA) return 0;
    return 1;
}

int vk_feedback_snapshot_valid(int stage, const maxwell_tex_slot *slot, const nvn_texture *t, const vk_program *p)
{
    // Switches are combined once on first call.
    static const bool on = cache_on() && reuse_on() && !feedback_off();
    if (!on || stage != kStageFragment || !t || t == g_exec.depth_target) return 0;
    if (!plain_slot(stage, *slot, t) || !written_slots(t, p)) return 0;
    const exec_feedback_slot *w = watch_slot(t);
    const snapshot *d = record_of(t);
    const vk_tex_backend *b = t->backend;
    // Valid only with a labelled watch slot and a record whose own image exists and differs from
    // the backend image.
    if (!w || !w->label || !d || !b || !d->image || d->image == b->image) return 0;
    return d->epoch == g_exec_vars.feedback_epoch && d->frame == renderer_present_count() && d->source == b->image &&
           d->width == b->width && d->height == b->height && d->format == (VkFormat)b->format;
}

uint64_t vk_feedback_copies(void) { return g_copies; }

void vk_fbstats_print(void)
{
    if (!g_stat_count) return;
    std::fputs("[fbstats]", stderr);
    for (uint32_t i = 0; i < g_stat_count; i++)
        std::fprintf(stderr, " | %s: %llu", g_stats[i].text, (unsigned long long)g_stats[i].count);
    std::fputc('\n', stderr);
    // Printed statistics are discarded, so each call reports only what was counted since the last.
    g_stat_count = 0;
}

}  // extern "C"
