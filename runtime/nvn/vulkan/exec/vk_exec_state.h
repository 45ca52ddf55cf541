#pragma once
/* The executor's state: what command records set and what draws, clears,
 * copies and dispatches read. One record, owned by the thread that executes
 * command lists (the render worker, or the submitting guest thread), read
 * and written there without locks. Every field holds what the game recorded
 * (guest addresses, NVN state words, NVN object pointers); translation into
 * Vulkan terms happens where the state is used. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct nvn_texture;
struct nvn_program;

#define EXEC_STAGES 6 /* 0 vertex, 1 fragment, 2 geometry, 3 tess control, 4 tess evaluation, 5 compute */
#define EXEC_COLOR_TARGETS 8
#define EXEC_VIEW_BYTES 28
#define EXEC_VERTEX_ATTRIBS 16
#define EXEC_VERTEX_STREAMS 16
#define EXEC_VERTEX_BUFFERS 16
#define EXEC_UNIFORM_BUFFERS 18
#define EXEC_STORAGE_BUFFERS 16
#define EXEC_TEXTURE_UNITS 32
#define EXEC_IMAGE_UNITS 8
#define EXEC_VIEWPORTS 16
#define EXEC_XFB_BUFFERS 4

/* A bound guest range. */
typedef struct exec_range {
    uint64_t address;
    uint64_t size;
} exec_range;

enum exec_stencil_kind { EXEC_STENCIL_REF = 0, EXEC_STENCIL_WRITE_MASK = 1, EXEC_STENCIL_VALUE_MASK = 2 };

typedef struct exec_state {
    /* Render-target state: color_targets through depth_view_set are compared
     * as one block of bytes (unused slots zero). */
    struct nvn_texture *color_targets[EXEC_COLOR_TARGETS];
    uint8_t color_views[EXEC_COLOR_TARGETS][EXEC_VIEW_BYTES];
    uint8_t color_view_set[EXEC_COLOR_TARGETS];
    int32_t color_count; /* 0..8 */
    struct nvn_texture *depth_target;
    uint8_t depth_view[EXEC_VIEW_BYTES];
    uint8_t depth_view_set;
    uint8_t pass_restart; /* end and begin the pass again before the next draw or clear */

    struct nvn_program *bound_program; /* the frozen copy the front end recorded */
    uint8_t blend_states[EXEC_COLOR_TARGETS][8]; /* slot = low three bits of byte 0 */
    uint32_t channel_mask;
    uint8_t color_state[4];
    uint8_t depth_stencil_state[8];
    uint8_t multisample_state[24];
    uint8_t polygon_state[4];
    float polygon_offset[3]; /* factor, units, clamp */
    float alpha_ref;
    uint32_t vertex_attribs[EXEC_VERTEX_ATTRIBS];
    uint32_t vertex_attrib_count;
    uint8_t vertex_streams[EXEC_VERTEX_STREAMS][8];
    uint32_t vertex_stream_count;
    exec_range vertex_buffers[EXEC_VERTEX_BUFFERS];
    exec_range uniform_buffers[EXEC_STAGES][EXEC_UNIFORM_BUFFERS];
    exec_range storage_buffers[EXEC_STAGES][EXEC_STORAGE_BUFFERS];
    uint64_t texture_units[EXEC_STAGES][EXEC_TEXTURE_UNITS];
    uint64_t image_units[EXEC_STAGES][EXEC_IMAGE_UNITS];
    uint64_t texture_pool;
    uint64_t sampler_pool;
    float viewports[EXEC_VIEWPORTS][4]; /* x, y, width, height */
    int32_t scissors[EXEC_VIEWPORTS][4];
    float depth_ranges[EXEC_VIEWPORTS][2];
    float blend_color[4];
    uint32_t stencil_values[3][2]; /* [exec_stencil_kind][0 front, 1 back] */
    uint8_t primitive_restart;
    uint32_t primitive_restart_index;
    uint64_t copy_strides[2]; /* row, image; 0 = derived from the copy */
    exec_range xfb_buffers[EXEC_XFB_BUFFERS];
    uint8_t xfb_active;
    uint8_t rasterizer_discard;
    uint64_t xfb_offset;
} exec_state;

#define EXEC_RT_BEGIN offsetof(exec_state, color_targets)
#define EXEC_RT_END (offsetof(exec_state, depth_view_set) + 1)

/* One feedback slot: the draw arms it when it takes a colour self-feedback
 * snapshot; the next write stores its label here and disarms it. */
typedef struct exec_feedback_slot {
    struct nvn_texture *texture;
    uint8_t armed;
    const char *label;
} exec_feedback_slot;

#define EXEC_FEEDBACK_SLOTS 8
#define EXEC_OPCODES 65
#define EXEC_XFB_PAUSES 16

/* Executor variables beside the state record (not reset with it). */
typedef struct exec_vars {
    uint8_t in_pass;
    uint8_t pass_ended; /* starts at 1: the last pass was ended by other work */
    uint32_t draws_since_submit;
    uint8_t submit_soon; /* the next pass begin submits */
    uint64_t feedback_epoch; /* starts at 1 */
    const char *write_label; /* starts as "?" */
    exec_feedback_slot feedback_slots[EXEC_FEEDBACK_SLOTS];
    uint64_t command_counts[EXEC_OPCODES]; /* never reset */
    uint64_t unimplemented_seen[2];        /* opcodes 0..127 reported once */
    uint32_t counter_types_seen;
    struct {
        uint64_t control;
        uint64_t offset;
    } xfb_pause_table[EXEC_XFB_PAUSES];
    uint32_t xfb_pause_count;
    uint32_t xfb_pause_rotate;
    /* The draw entry's report of a merged run of indexed draws. */
    uint32_t run_length;
    uint64_t run_next; /* the record after the run */
    exec_range run_saved_vb1;
    uint32_t run_stats[2];
    /* Bumped by every record other than a draw and by each list's start:
     * two draws under one generation see the same state. */
    uint64_t state_generation;
} exec_vars;

extern exec_state g_exec;
extern exec_vars g_exec_vars;

/* Zeroes the state record and sets the defaults (viewports 1280x720,
 * unbounded scissors, depth ranges 0..1, all channels, stencil masks 0xff,
 * the blend, depth-stencil and polygon defaults NVN writes). */
void vk_exec_defaults(void);

/* A writing operation: bumps the feedback epoch, makes `label` the last
 * writer and hands it to every armed feedback slot, disarming it. */
void vk_exec_write_label(const char *label);

#ifdef __cplusplus
}
static_assert(EXEC_RT_END - EXEC_RT_BEGIN == 341, "render-target block");
#endif
