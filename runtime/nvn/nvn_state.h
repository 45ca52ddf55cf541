#pragma once
/* Fixed-function state objects: the game's objects, whose first bytes the
 * bind records carry and the command-list interpreter decodes. None has a
 * host object. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nvn_blend_state { /* 8 bytes */
    uint8_t target;
    uint8_t src_color;
    uint8_t dst_color;
    uint8_t src_alpha;
    uint8_t dst_alpha;
    uint8_t color_equation;
    uint8_t alpha_equation;
    uint8_t advanced_mode;
} nvn_blend_state;

/* Four bits per colour target: target i in bits 4i (red) to 4i+3 (alpha). */
typedef struct nvn_channel_mask_state {
    uint32_t mask;
} nvn_channel_mask_state;

typedef struct nvn_color_state { /* 4 bytes */
    uint8_t blend_enable; /* bit i: colour target i */
    uint8_t logic_op;
    uint8_t alpha_test;
    uint8_t untouched;
} nvn_color_state;

typedef struct nvn_depth_stencil_state { /* 8 bytes */
    uint8_t depth_test;
    uint8_t depth_write;
    uint8_t depth_func;
    uint8_t stencil_test;
    uint8_t stencil_funcs; /* front in bits 0-3, back in 4-7 */
    /* 24 bits, little-endian: front in bits 0-11, back in 12-23; each group
     * fail (0-3), depth fail (4-7), depth pass (8-11). */
    uint8_t stencil_ops[3];
} nvn_depth_stencil_state;

typedef struct nvn_multisample_state { /* 24 bytes */
    uint8_t enable;
    uint8_t zero0[3];
    uint32_t samples;
    uint32_t raster_samples;
    uint8_t alpha_to_coverage;
    uint8_t alpha_to_coverage_dither;
    uint8_t coverage_to_color;
    uint8_t coverage_to_color_output;
    uint8_t coverage_modulation;
    uint8_t zero1[7];
} nvn_multisample_state;

typedef struct nvn_polygon_state { /* 4 bytes */
    uint8_t cull_face;
    uint8_t front_face;
    uint8_t polygon_mode;
    uint8_t offset_enables;
} nvn_polygon_state;

/* One word: format (bits 0-7), stream (8-12), relative offset (13-31). */
typedef struct nvn_vertex_attrib_state {
    uint32_t word;
} nvn_vertex_attrib_state;

typedef struct nvn_vertex_stream_state { /* 8 bytes */
    uint32_t stride;
    uint32_t divisor;
} nvn_vertex_stream_state;

/* The 24-bit stencil operations of a depth-stencil state. */
static inline uint32_t nvn_stencil_ops(const nvn_depth_stencil_state *s)
{
    return (uint32_t)s->stencil_ops[0] | ((uint32_t)s->stencil_ops[1] << 8) | ((uint32_t)s->stencil_ops[2] << 16);
}
static inline uint32_t nvn_vertex_attrib_format(uint32_t word) { return word & 0xffu; }
static inline uint32_t nvn_vertex_attrib_stream(uint32_t word) { return (word >> 8) & 0x1fu; }
static inline uint32_t nvn_vertex_attrib_offset(uint32_t word) { return word >> 13; }

#ifdef __cplusplus
}

static_assert(sizeof(nvn_blend_state) == 8, "blend");
static_assert(sizeof(nvn_channel_mask_state) == 4, "channel mask");
static_assert(sizeof(nvn_color_state) == 4, "colour");
static_assert(sizeof(nvn_depth_stencil_state) == 8, "depth-stencil");
static_assert(offsetof(nvn_depth_stencil_state, stencil_funcs) == 4, "stencil functions");
static_assert(offsetof(nvn_depth_stencil_state, stencil_ops) == 5, "stencil operations");
static_assert(sizeof(nvn_multisample_state) == 24, "multisample");
static_assert(offsetof(nvn_multisample_state, samples) == 4, "samples");
static_assert(offsetof(nvn_multisample_state, raster_samples) == 8, "raster samples");
static_assert(offsetof(nvn_multisample_state, alpha_to_coverage) == 12, "alpha to coverage");
static_assert(offsetof(nvn_multisample_state, coverage_modulation) == 16, "coverage modulation");
static_assert(sizeof(nvn_polygon_state) == 4, "polygon");
static_assert(sizeof(nvn_vertex_attrib_state) == 4, "vertex attribute");
static_assert(sizeof(nvn_vertex_stream_state) == 8, "vertex stream");
#endif
