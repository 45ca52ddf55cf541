#pragma once
/* The temporal path's parts, for the units of this folder (the upscaler
 * bridges included), its tests and benchmarks: the temporal images and the
 * function that keeps them, the frame record the upscalers read, the colour
 * and velocity inputs, the prep pass, the diagnostics and the switches. */
#include <stdbool.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

#include "runtime/nvn/vulkan/temporal/vk_temporal.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Usages of the temporal images. The render-size ones are also copied out
 * (the diagnostics read motion and depth back, tests all four). */
#define TMP_USAGE_RENDER (VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT)
#define TMP_USAGE_COPIED (TMP_USAGE_RENDER | VK_IMAGE_USAGE_TRANSFER_SRC_BIT)
/* The snapshot is also read back by tests. */
#define TMP_USAGE_SNAPSHOT (VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT)

/* The render-size inputs of the upscalers and their output. */
typedef struct tmp_images {
    tmp_image color, motion, depth, reactive, output;
} tmp_images;
tmp_images *tmp_images_get(void);
/* Colour, motion, depth and reactive at render size, then the output at
 * output size. */
void tmp_images_keep(uint32_t render_w, uint32_t render_h, uint32_t out_w, uint32_t out_h);

/* One frame as the temporal path carries it to the upscalers. */
typedef struct tmp_frame {
    VkCommandBuffer cb;
    const tmp_images *images;
    const tmp_camera *camera; /* null when the frame failed its checks */
    float jitter[2];          /* after TAVO_TMP_JIT_SIGN */
    uint32_t render_w, render_h, out_w, out_h;
    float frame_ms;           /* 1 to 100 */
    uint8_t reset;
    uint8_t m_valid;
    double m[16];             /* the reprojection, row-major */
    uint8_t reactive;         /* a reactive mask is passed (TAVO_TMP_NO_REACTIVE off) */
} tmp_frame;

/* The history key: what a frame's history depends on. */
typedef struct tmp_history_key {
    uint32_t render_w, render_h, out_w, out_h, upscaler, quality;
} tmp_history_key;
/* The history step of a frame: a changed key or a reset request resets
 * (the previous camera forgotten); else, with a previous camera, M and its
 * validity and the camera-cut reset. Fills f's reset, m and m_valid. The
 * caller stores the camera as the previous one afterwards. */
void tmp_history_decide(const tmp_camera *camera, const tmp_history_key *key, tmp_frame *f);
/* Keeps the frame's camera as the previous one (its valid word tells
 * whether the next frame has one). */
void tmp_history_remember(const tmp_camera *camera);

/* What the decision asks of the upscaler bridges; tests put their own in
 * (null restores the real ones). */
typedef struct tmp_bridges {
    bool (*fsr4_available)(void);
    bool (*ffx_load)(void);
    bool (*dlss_available)(void);
} tmp_bridges;
void tmp_bridges_set(const tmp_bridges *bridges);
const tmp_bridges *tmp_bridges_get(void);

/* The colour input of the prep pass: the HUD snapshot's view when it was
 * taken in this present at the colour image's size, else color_view. */
VkImageView tmp_color_input(const vk_tex_backend *color, VkImageView color_view);
/* The game's velocity view when it may be bound (TAVO_TMP_GAME_VEL on, a
 * noted target of this present in A2B10G10R10, M valid), else 0. */
VkImageView tmp_game_velocity(int m_valid);
/* The velocity note: its record (null when none), the present it was last
 * written in, and the present before. */
typedef struct tmp_velocity_note {
    vk_tex_backend *record;
    uint64_t present;
    uint64_t prev_present;
} tmp_velocity_note;
const tmp_velocity_note *tmp_velocity_get(void);
/* Present number of the HUD snapshot (-1: none yet). */
int64_t tmp_hud_present(void);
/* The snapshot image (for tests). */
const tmp_image *tmp_hud_image(void);

/* The prep pass's inputs. */
typedef struct tmp_prep_in {
    VkImageView color;    /* the colour input */
    VkImageView velocity; /* the game's velocity, or 0 */
    vk_tex_backend *depth;
    double m[16];         /* row-major */
    uint8_t m_valid;
    float jitter[2];      /* as given, before the sign switches */
    uint8_t depth_range;  /* depth runs from -1 to 1 */
    uint32_t render_w, render_h;
} tmp_prep_in;
/* The 112 push-constant bytes of a prep pass (M column by column). */
void tmp_prep_constants(const tmp_prep_in *in, float out[28]);
/* Records the prep pass into the four render-size images. */
void tmp_prep_record(VkCommandBuffer cb, const tmp_prep_in *in);

/* The diagnostics of one tmp_upscale call (motion-vector pictures, the
 * velocity fit, the game-velocity line); `call` counts the calls. */
void tmp_diagnostics(VkCommandBuffer cb, uint64_t present, int m_valid, uint64_t call);

/* Switches read once (numbers: nonzero is on). */
typedef struct tmp_switches {
    uint8_t log;         /* TAVO_TMP_LOG */
    uint8_t old_reset;   /* TAVO_TMP_OLD_RESET */
    uint8_t jit_sign;    /* TAVO_TMP_JIT_SIGN: 1 y, 2 x, 3 both */
    uint8_t no_reactive; /* TAVO_TMP_NO_REACTIVE */
    uint8_t vel_fit_set; /* TAVO_TMP_VEL_FIT exists */
    uint64_t vel_fit;    /* its present number */
    uint8_t no_hud_mask; /* TAVO_TMP_NO_HUD_MASK */
    uint8_t game_vel;    /* TAVO_TMP_GAME_VEL: on unless it begins with "0" */
    uint8_t vel_keep;    /* TAVO_TMP_VEL_KEEP: the same */
    uint8_t vel_precise; /* TAVO_TMP_VEL_PRECISE: the same */
} tmp_switches;
const tmp_switches *tmp_switches_get(void);
/* Reads them again (tests that change the environment). */
void tmp_switches_reload(void);

/* The jitter phase count (set by each frame that passes its checks) and
 * the history-reset request (taken once). */
void tmp_set_phase_count(uint32_t phases);
uint32_t tmp_phase_count_now(void);
int tmp_take_reset_request(void);
/* Forgets the decision cache, the LOD bias and the jitter (tests). */
void tmp_decisions_reset(void);

/* Forget the notes, the diagnostics' pending copy and the history. */
void tmp_notes_reset(void);
void tmp_diag_reset(void);
void tmp_history_reset(void);

/* Forgets the temporal path's per-process state: the decision cache, the
 * jitter, the history, the notes (tests). Images are kept. */
void tmp_state_reset(void);

#ifdef __cplusplus
}
#endif
