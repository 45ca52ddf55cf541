#pragma once
/* Save-slot thumbnails: the game draws each save slot's thumbnail with
 * small draws into a 320 x 180 target and reads the result from the
 * texture's memory, and keeps the RGB source images of loaded saves in
 * buffers it sometimes swaps. Around such draws the draw entry puts the
 * right source image into the buffer the draw reads (the repair) and writes
 * the rendered thumbnail back into the target's guest storage (the
 * capture). Executor thread. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VK_THUMB_W 320u
#define VK_THUMB_H 180u
#define VK_THUMB_SLOTS 16u

/* The fragment fingerprints the thumbnails act on: the game's repair
 * shader (a constant of the game) and the capture shader (TAVO_THUMB_FS,
 * default 0xb515bb7fd9974090). No switch reaches the repair's: tests put
 * the fingerprint of their own program here. */
typedef struct vk_thumb_shaders {
    uint64_t repair;
    uint64_t capture;
} vk_thumb_shaders;
vk_thumb_shaders *vk_thumb_shaders_table(void);

/* A draw with exactly one colour target of 320 x 180 in NVN format 37, no
 * depth target, and a program with a fragment stage. */
int vk_thumb_draw(void);
/* Whether an RGB thumbnail buffer is blank: byte 0 is 0 or 243, and bytes
 * 16, 17, 86400, 86401 and 172799 are 0. */
int vk_thumb_blank(const uint8_t *rgb);

/* Before a thumbnail draw with the given fingerprint: the repair (when
 * TAVO_SLOT_THUMB does not begin with "0"). After it: the capture when the
 * fingerprint is the capture shader's. */
void vk_thumb_before(uint64_t fingerprint);
void vk_thumb_after(uint64_t fingerprint);

/* Where the repair reads the presented-frame number (renderer_present_count
 * unless a test sets its own; null restores it). */
void vk_thumb_frame_source(uint64_t (*frame)(void));

/* Copies made by the repair, captures written back (since the start). */
uint64_t vk_thumb_repairs(void);
uint64_t vk_thumb_captures(void);

#ifdef __cplusplus
}
#endif
