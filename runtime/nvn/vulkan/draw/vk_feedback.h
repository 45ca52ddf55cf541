#pragma once
/* Colour self-feedback and storage-write hazards of a draw: a draw that
 * samples one of its own render targets reads a snapshot copy (kept and
 * reused while the target is not written) or, where the device allows it,
 * the target itself in the attachment feedback-loop layout; draws that
 * write guest memory or storage images end or share render passes so that
 * later work sees the writes. Steps of the draw, in its order; executor
 * thread only. */
#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

struct nvn_texture;
struct vk_program;
struct maxwell_tex_slot;

#define VK_FEEDBACK_SNAPSHOTS 16
#define VK_FEEDBACK_REPLACEMENTS 9
#define VK_FBSTATS_MAX 64
#define VK_FBSTATS_TEXT 96

/* ---- colour self-feedback (vk_feedback.cpp) ---- */

/* The draw's feedback step: snapshots of sampled render targets (copied
 * outside the pass, which then restarts) or the native feedback-loop
 * layout through the pass's feedback target mask. Clears the draw's
 * replacement table first. Nothing with TOLVENAR_NO_FEEDBACK. */
void vk_feedback_step(const struct vk_program *program);
/* The draw's write notes: the write label becomes "draw-depthwrite" (and
 * the depth target's watch slot takes it) when depth test and write are on,
 * then "draw-colorwrite" for each colour target the fragment shader writes
 * through a nonzero channel mask. Notes do not move the feedback epoch. */
void vk_feedback_write_notes(const struct vk_program *program);
/* What the descriptor writer binds for a texture of a graphics stage in
 * this draw: 1 with the snapshot's view (layout general) or with the
 * texture's own view left as it is and the feedback-loop layout; 0 when the
 * texture is sampled as usual. */
int vk_feedback_substitute(const struct nvn_texture *texture, VkImageView *view, VkImageLayout *layout);
/* Empties the draw's replacement table (also after the draw, so that
 * dispatches never see it). */
void vk_feedback_table_clear(void);

/* Whether the slot samples the texture as a whole: no other format than
 * its own, base level and layer 0, identity swizzle. */
int vk_plain_view(int stage, const struct maxwell_tex_slot *slot, const struct nvn_texture *texture);
/* Whether a batched draw may sample this colour target through its
 * current snapshot (a written plain target whose snapshot was taken in
 * this epoch and frame from its current image). */
int vk_feedback_snapshot_valid(int stage, const struct maxwell_tex_slot *slot, const struct nvn_texture *texture,
                               const struct vk_program *program);

/* Snapshot copies made (all time), and the "[fbstats]" report of the
 * snapshot statistics (TAVO_FB_STATS): printed and cleared; nothing when
 * none were counted. renderer_stats calls it. */
uint64_t vk_feedback_copies(void);
void vk_fbstats_print(void);

/* The method decision: 1 when feedback is served natively (the device has
 * the feedback-loop layout and neither amd_fix nor
 * TOLVENAR_FEEDBACK_DIRECT=0 asks for copies). Decided once. */
int vk_feedback_native(void);

/* ---- storage writes and hazards (vk_storage.cpp) ---- */

/* Storage images of the draw's stages: alias sources followed, atomics
 * reported, storage views made (outside the pass). */
void vk_storage_images_step(const struct vk_program *program);
/* Before the pass begin: the stage write flags (vk_stage_write_flags) of
 * the draw, the shared-vertex-writer rule and the read-after-write check
 * of storage images; may set pass_restart. */
void vk_storage_hazards(const struct vk_program *program, uint32_t writes, int captures);
/* After the pass begin: the draw's textures and images stamped with the
 * pass number. */
void vk_storage_stamp(const struct vk_program *program);
/* After the draw: the feedback epoch for written storage images, then the
 * remembered vertex writer or the pass end with mirrors refreshed. */
void vk_storage_after(const struct vk_program *program, uint32_t writes, int captures);

#ifdef __cplusplus
}
#endif
