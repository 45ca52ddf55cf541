#pragma once
/* The draw's own decisions as pure functions: vertex formats, the 16:9
 * box, the viewport, the camera check. The draw unit, tests and benchmarks
 * reach them here. */
#include <stdint.h>

#include <vulkan/vulkan.h>

#include "runtime/nvn/maxwell.h"

#ifdef __cplusplus
extern "C" {
#endif

struct exec_state;
struct vk_program;
struct vk_pipeline_key;

/* ---- vertex formats (vk_vfmt.cpp) ---- */

/* The Vulkan format of an NVN vertex format code; unknown codes read as
 * R32G32B32A32_SFLOAT with *known = 0. */
VkFormat vk_vfmt_of(uint32_t code, int *known);
/* The four-component format an unsupported vertex format is read as. */
VkFormat vk_vfmt_substitute(VkFormat format);
/* Whether TAVO_VFMT_SIM=amd counts the format as unsupported (the
 * three-component 8- and 16-bit formats). */
int vk_vfmt_amd_missing(VkFormat format);
/* The format a draw uses for an NVN vertex format code on this device:
 * asks the device once per format (vertex-buffer bit) and substitutes. */
VkFormat vk_vfmt_resolve(uint32_t code);
/* Shader-side classes: 2 signed integer, 1 unsigned integer, 0 float. */
uint8_t vk_vfmt_attr_class(uint32_t code);
uint8_t vk_target_class(uint32_t nvn_format);
/* NVN texture formats whose colour targets never blend. */
int vk_nvn_format_is_integer(uint32_t nvn_format);

/* ---- viewport and the 16:9 box (vk_viewport.cpp) ---- */

/* The draw's viewport scale and offsets (the pass scale record). */
typedef struct vk_vp_scale {
    float sx, sy, ox, oy;
} vk_vp_scale;

/* Vulkan viewport 0 (flipped: negative height) from the game's viewport
 * {x, y, w, h} and depth range, the draw's scale and the jitter. */
VkViewport vk_viewport_of(const float viewport[4], const float depth_range[2], vk_vp_scale s, float jx, float jy);

/* What the 16:9 box decision reads of a draw. */
typedef struct vk_box_in {
    float sx, sy;          /* pass scale */
    uint8_t stretch_ok;    /* TAVO_UI_STRETCH unset */
    uint8_t has_color;     /* a colour target is bound */
    uint8_t presented;     /* the first colour target is a presented texture */
    uint32_t count;        /* the record's x3 */
    float viewport[4];     /* viewport 0 */
    uint32_t tw, th;       /* the first colour target's width and height */
    uint32_t W, H;         /* vk_target_size */
    uint32_t slots;        /* fragment texture slots bound */
    const float (*slot_scale)[2];
    const uint32_t (*slot_size)[2];
    uint8_t fade;          /* fragment cb0 starts with a black or white colour */
    uint64_t frame;        /* the current frame */
} vk_box_in;

typedef struct vk_box_out {
    uint8_t applies;    /* the box rules were looked at (non-uniform scale and a presented target) */
    uint8_t fullscreen; /* a full-screen quad */
    uint8_t composite;  /* judged to fill the window */
    uint8_t boxed;      /* kept in the box: the RScale correction is on */
    vk_vp_scale scale;
} vk_box_out;

/* Decides the box for one draw; *composite_frame is the frame of the last
 * draw judged to fill the window (-1 none), updated here. */
vk_box_out vk_box_decide(const vk_box_in *in, int64_t *composite_frame);

/* Whether the first 176 bytes of a constant buffer hold camera matrices (a
 * 3x4 view, a 4x4 projection and their 4x4 product); when they do and out
 * is not null, out gets the 176 bytes and the valid word 1 (180 bytes). */
int vk_camera_check(const void *cb, void *out);


/* ---- the draw's state (vk_draw_state.cpp) ---- */

/* One NVN primitive mode: drawable, its topology (expanded modes draw a
 * triangle list), the key's topology class, whether primitive restart may
 * be on, and whether its indices are expanded. */
typedef struct vk_mode_row {
    uint8_t supported;
    VkPrimitiveTopology topology;
    uint8_t topology_class;
    uint8_t restart_ok;
    uint8_t expanded;
} vk_mode_row;
const vk_mode_row *vk_draw_mode(uint32_t mode);

/* IEEE half of a float, rounded to nearest even. */
uint16_t vk_half_of(float f);

/* The vertex and fragment options of a draw (zeroed first). */
void vk_draw_options(const struct exec_state *s, maxwell_options *vs, maxwell_options *fs);
/* The pipeline key of a draw in the open pass (bytes 56 on zeroed first). */
void vk_draw_key(const struct exec_state *s, const struct vk_program *p, uint32_t mode, struct vk_pipeline_key *k);

typedef struct vk_stencil_face {
    VkStencilOp fail, pass, depth_fail;
    VkCompareOp compare;
    uint32_t compare_mask, write_mask, reference;
} vk_stencil_face;

typedef struct vk_dyn_inputs {
    uint8_t has_depth, has_stencil; /* attachments of the open pass */
    uint8_t flip_y;                 /* the vertex options' flip */
    uint32_t mode;
    uint64_t fs_code;
} vk_dyn_inputs;

/* The dynamic state of a draw, in the state filter's recording order. */
typedef struct vk_dyn_values {
    uint8_t depth_test, depth_write;
    VkCompareOp depth_compare;
    uint8_t stencil_test;
    vk_stencil_face stencil[2]; /* front, back */
    float blend_constants[4];
    VkCullModeFlags cull;
    VkFrontFace front_face;
    VkPrimitiveTopology topology;
    uint8_t restart;
    uint8_t bias_enable;
    float bias[3]; /* constant factor, clamp, slope factor */
} vk_dyn_values;
void vk_draw_dynamic(const struct exec_state *s, const vk_dyn_inputs *in, vk_dyn_values *v);

/* Draws skipped at any site so far. */
uint64_t vk_draws_skipped(void);

#ifdef __cplusplus
}
#endif
