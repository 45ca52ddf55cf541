#pragma once
/* Render passes of the executor: the pass variables that draws and clears
 * read, and the barrier decision taken at each pass begin. Executor thread
 * only. */
#include <stdint.h>

#include <vulkan/vulkan.h>

#include "runtime/nvn/vulkan/exec/vk_exec_state.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Barrier statistics (exported; the statistics report prints and clears them). */
enum { BAR_WHY_ENDED, BAR_WHY_DIRTY, BAR_WHY_HAZARD, BAR_WHY_ALIAS, BAR_WHY_FORCED, BAR_WHY_WAR, BAR_WHY_COUNT };
extern uint64_t stat_bar_full;
extern uint64_t stat_bar_why[BAR_WHY_COUNT];
extern uint64_t stat_bar_gfx;
extern uint64_t stat_bar_mem;
extern uint64_t stat_bar_att;
extern uint64_t stat_bar_none;

typedef struct vk_pass_vars {
    uint32_t att_count; /* colour slots passed to Vulkan */
    uint32_t width, height;
    uint32_t samples;
    VkFormat color_formats[EXEC_COLOR_TARGETS];
    VkFormat depth_format, stencil_format;
    float scale[2];      /* render scale of the first attachment */
    float scale_copy[2]; /* taken at pass begin; the scissor mapping uses it */
    float offset[2];     /* per-pass offsets, 0 at pass begin */
    void *main_target;   /* backend of colour target 0, or null */
    void *color_backends[EXEC_COLOR_TARGETS]; /* attached colour slots (NaN check), null where empty */
    void *feedback_list[EXEC_COLOR_TARGETS];
    uint32_t feedback_count;
    uint32_t feedback_mask; /* bit n: colour slot n is also sampled by the draw */
    uint32_t barrier_epoch;    /* starts at 1 */
    uint32_t attachment_epoch; /* starts at 1 */
    uint8_t barrier_valid;
    uint8_t hazard;
    uint64_t pending_src;  /* stages of shader storage writes not yet made visible */
    uint64_t pending_dst;  /* stages that will read them */
    uint64_t pending_read; /* stages that read memory written by earlier work */
    uint64_t passes_begun;
    int32_t frame_passes; /* passes ended in the presented frame */
    uint64_t frame_of_passes;
    uint64_t passes_ended; /* running count (pass pictures without a frame number) */
    /* Presented-frame number + 1 of the frame in which the draw noted the
     * scene target (the HUD snapshot is taken only in that frame). */
    uint64_t scene_noted_frame;
} vk_pass_vars;
extern vk_pass_vars g_pass;

/* Opens the render pass for the targets of exec_state unless one is open
 * for unchanged targets. */
void vk_pass_begin(void);
/* The scissor rectangle of scissor 0 in attachment pixels. */
VkRect2D vk_scissor_rect(void);
/* Counts a skipped draw for the site; prints at powers of two. */
void vk_draw_skip(int site);
/* Passes counted in the presented frame (diagnostic lines). */
int vk_pass_frame_passes(void);
/* Pass ends per site while profiling: calls fn for each site with ends,
 * in site order, then clears every count. */
void vk_pass_ends_take(void (*fn)(int site, uint64_t ends, void *arg), void *arg);

/* The barrier taken at a pass begin. */
typedef enum vk_bar_kind { VK_BAR_NONE, VK_BAR_FULL, VK_BAR_GFX, VK_BAR_MEM, VK_BAR_ATT } vk_bar_kind;
typedef struct vk_bar_inputs {
    uint8_t aliases;     /* copy aliases exist */
    uint8_t forced;      /* TOLVENAR_VK_PASS_BARRIER=full */
    uint8_t valid;       /* barrier_valid */
    uint8_t was_open;    /* a pass was open at entry */
    uint8_t pass_ended;
    uint8_t hazard;
    uint8_t gfx_on;      /* TAVO_GFX_BARRIER */
    uint8_t mem_bits;    /* TAVO_MEM_BARRIER */
    uint8_t read;        /* a target was sampled in this barrier epoch */
    uint8_t rewritten;   /* a target was rendered in this attachment epoch */
    uint64_t pending_src, pending_read;
} vk_bar_inputs;
typedef struct vk_bar_choice {
    vk_bar_kind kind;
    int why;       /* reason of a full barrier, BAR_WHY_* */
    uint8_t with_att; /* a memory barrier that also carries the attachment barrier */
} vk_bar_choice;
vk_bar_choice vk_pass_barrier_choice(const vk_bar_inputs *in);

/* The scissor mapping: scissor {x, y, w, h} scaled by (sx, sy) with offsets
 * (ox, oy), clamped to limit_w x limit_h. Computed in 64-bit and doubles. */
VkRect2D vk_scissor_map(const int32_t sc[4], float sx, float sy, float ox, float oy, uint32_t limit_w,
                        uint32_t limit_h);

/* ---- the targets of a pass (vk_pass_targets.cpp) ---- */

/* What the bound targets' stamps say against the current epochs. */
typedef struct vk_pass_stamps {
    uint8_t read;      /* a target was sampled in the current barrier epoch */
    uint8_t rewritten; /* a target was rendered in the current attachment epoch */
} vk_pass_stamps;
void vk_pass_target_stamps(vk_pass_stamps *out);
/* Collects the attachments, stamps them, begins rendering, sets in_pass. */
void vk_pass_open(void);
/* Ends rendering and returns feedback-loop images to the general layout. */
void vk_pass_close(void);
/* Width and height of the first colour target with a texture (else the depth
 * target) times the render scale, rounded; 0 when there is no target. */
int vk_pass_target_size(uint32_t *width, uint32_t *height);

/* ---- pass-end diagnostics (vk_pass_checks.cpp) ---- */

/* Texels of a tightly packed w x h image of format `format` with an
 * all-ones exponent (NaN or Inf) in any component; the first one's index
 * goes to *first. -1 when the format is not one the check reads. */
int64_t vk_nan_count(const void *texels, uint32_t w, uint32_t h, VkFormat format, uint64_t *first);
/* Bytes per texel of a format the check reads, else 0. */
uint32_t vk_nan_texel_bytes(VkFormat format);
/* The diagnostics of an ended pass: NaN/Inf check, pass pictures, pass hashes. */
void vk_pass_diagnostics(int pass_in_frame);

/* The executor's bound pipeline (cleared with the dynamic state). */
extern VkPipeline g_exec_bound_pipeline;

#ifdef __cplusplus
}
#endif
