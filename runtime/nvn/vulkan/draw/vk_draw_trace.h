#pragma once
/* Developer traces and dumps of the draw: per-draw state lines, attribute
 * and constant-buffer contents, texture lists and texture files, stencil
 * and depth histograms, vertex-stream hashes, transform-feedback contents
 * and per-shader state dumps. Almost all run only on debug frames and only
 * under their switch; none changes what is drawn, but some end the render
 * pass to read data back. Every guest read stays inside the guest window.
 * Executor thread. */
#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

struct nvn_program;
struct vk_program;
struct vk_pipeline_key;

/* What the traces read of a draw beyond the executor's state. */
typedef struct vk_draw_desc {
    const struct nvn_program *np;
    const struct vk_program *p;
    uint8_t indexed;
    uint32_t mode, count, instances, first_instance, first_vertex;
    int32_t base_vertex;
    uint64_t fingerprint; /* the current fragment fingerprint */
} vk_draw_desc;

/* Before the pass begin: the debug-frame lines and dumps and the
 * copy-trace line. */
void vk_draw_trace_before(const vk_draw_desc *d);
/* After the draw: vertex-stream hashes (TAVO_DUMP_VB), the state dumps of
 * TAVO_DUMP_FS_HASH (any frame; "BLUE" when the draw took the colour fix)
 * and, for a capturing draw, its captured bytes (TAVO_DUMP_XFB, the range
 * given). */
void vk_draw_trace_after(const vk_draw_desc *d, uint64_t xfb_address, uint64_t xfb_size);

/* TAVO_TRACE_VP on a debug frame: the viewport the draw records. */
void vk_draw_trace_viewport_set(const VkViewport *vp);
/* The debug frame's viewport line of a draw: its Vulkan viewport and
 * scissor, the game's scissor and the pass (fs_hash: the fragment code
 * hash). */
void vk_draw_trace_viewport(const VkViewport *vp, const VkRect2D *scissor, uint64_t fs_hash);

/* "[tex-fix] pipeline of fragment shader" line of the key's vertex input
 * (24 in a run at most). */
void vk_pipeline_layout_dump(const struct vk_pipeline_key *key, uint64_t fingerprint);
/* A D32_SFLOAT_S8_UINT image's depth as an 8-bit PGM scaled between its
 * smallest and largest value; other formats are not dumped. Submits and
 * waits. */
void vk_depth_dump(VkImage image, VkFormat format, uint32_t width, uint32_t height, const char *path);

/* The depth histogram's file name for the pass number the switch names
 * ("build/depth_<n>.pgm"); the pixel byte of a depth value (0 for 0, else
 * its low 30 bits modulo 48, times 4, plus 64). */
void vk_depth_hist_path(long pass, char *out, uint32_t size);
uint8_t vk_depth_hist_byte(uint32_t value);

/* Whether a texture at this guest address may be dumped: a new address
 * while fewer than 96 were dumped in the run (then remembered), or one
 * dumped before (0: not again). */
int vk_tex_dump_admit(uint64_t address);
/* Texture dumps made so far (96 at most in a run). */
uint32_t vk_tex_dumps(void);

#ifdef __cplusplus
}
#endif
