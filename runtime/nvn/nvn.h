#pragma once
/* NVN host objects and the command-record stream: the formats the NVN entry
 * points write and the command-list interpreter and the render worker read.
 * A command list is named by the guest address of its first record; records
 * follow each other by their size, a link record continues at its x1, an end
 * record stops. Every layout here is a format: offsets are checked below. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opcodes of nvn_command_record; 55, 56, 58 and 59 are never written. */
typedef enum nvn_command_op {
    NVN_CMD_END = 0,
    NVN_CMD_LINK = 1,
    NVN_CMD_CALL = 2,
    NVN_CMD_BIND_PROGRAM = 3,
    NVN_CMD_BIND_BLEND_STATE = 4,
    NVN_CMD_BIND_CHANNEL_MASK_STATE = 5,
    NVN_CMD_BIND_COLOR_STATE = 6,
    NVN_CMD_BIND_DEPTH_STENCIL_STATE = 7,
    NVN_CMD_BIND_MULTISAMPLE_STATE = 8,
    NVN_CMD_BIND_POLYGON_STATE = 9,
    NVN_CMD_BIND_VERTEX_ATTRIB_STATE = 10,
    NVN_CMD_BIND_VERTEX_STREAM_STATE = 11,
    NVN_CMD_BIND_VERTEX_BUFFERS = 12,
    NVN_CMD_BIND_UNIFORM_BUFFERS = 13,
    NVN_CMD_BIND_STORAGE_BUFFERS = 14,
    NVN_CMD_BIND_TEXTURES = 15,
    NVN_CMD_BIND_IMAGES = 16,
    NVN_CMD_SET_TEXTURE_POOL = 17,
    NVN_CMD_SET_SAMPLER_POOL = 18,
    NVN_CMD_SET_RENDER_TARGETS = 19,
    NVN_CMD_SET_VIEWPORTS = 20,
    NVN_CMD_SET_SCISSORS = 21,
    NVN_CMD_SET_DEPTH_RANGES = 22,
    NVN_CMD_SET_BLEND_COLOR = 23,
    NVN_CMD_SET_STENCIL = 24,
    NVN_CMD_SET_PRIMITIVE_RESTART = 25,
    NVN_CMD_SET_ALPHA_REF = 26,
    NVN_CMD_SET_DEPTH_BOUNDS = 27,
    NVN_CMD_SET_POLYGON_OFFSET_CLAMP = 28,
    NVN_CMD_SET_LINE_WIDTH = 29,
    NVN_CMD_SET_POINT_SIZE = 30,
    NVN_CMD_SET_SAMPLE_MASK = 31,
    NVN_CMD_SET_RENDER_ENABLE = 32,
    NVN_CMD_CLEAR_COLOR = 33,
    NVN_CMD_CLEAR_DEPTH_STENCIL = 34,
    NVN_CMD_CLEAR_TEXTURE = 35,
    NVN_CMD_CLEAR_BUFFER = 36,
    NVN_CMD_DRAW_ARRAYS = 37,
    NVN_CMD_DRAW_ELEMENTS = 38,
    NVN_CMD_DRAW_ARRAYS_INDIRECT = 39,
    NVN_CMD_DRAW_ELEMENTS_INDIRECT = 40,
    NVN_CMD_DISPATCH = 41,
    NVN_CMD_DISPATCH_INDIRECT = 42,
    NVN_CMD_COPY_BUFFER_TO_BUFFER = 43,
    NVN_CMD_COPY_BUFFER_TO_TEXTURE = 44,
    NVN_CMD_COPY_TEXTURE_TO_BUFFER = 45,
    NVN_CMD_COPY_TEXTURE_TO_TEXTURE = 46,
    NVN_CMD_DOWNSAMPLE = 47,
    NVN_CMD_UPDATE_UNIFORM_BUFFER = 48,
    NVN_CMD_FENCE_SYNC = 49,
    NVN_CMD_WAIT_SYNC = 50,
    NVN_CMD_BARRIER = 51,
    NVN_CMD_SIGNAL_EVENT = 52,
    NVN_CMD_WAIT_EVENT = 53,
    NVN_CMD_REPORT_COUNTER = 54,
    NVN_CMD_SET_COPY_STRIDES = 57,
    NVN_CMD_BIND_TRANSFORM_FEEDBACK_BUFFERS = 60,
    NVN_CMD_BEGIN_TRANSFORM_FEEDBACK = 61,
    NVN_CMD_END_TRANSFORM_FEEDBACK = 62,
    NVN_CMD_SET_RASTERIZER_DISCARD = 63,
    NVN_CMD_RESET_COUNTER = 64,
} nvn_command_op;

/* One record: the call's x1..x7 and s0..s3 (x0, the command buffer, is
 * never stored), then the opcode's payload. Sizes are multiples of 8. */
typedef struct nvn_command_record {
    uint32_t op;
    uint32_t size; /* the next record starts this many bytes further */
    uint64_t x[7]; /* x[0] is the call's x1 */
    float s[4];
    /* payload from byte 80 */
} nvn_command_record;

#define NVN_RECORD_HEADER 80u
/* Room kept after every record for the link record that may follow it. */
#define NVN_RECORD_SPARE 88u

/* The texture block of clear, copy and downsample records. */
typedef struct nvn_texture_block {
    uint64_t texture; /* nvn_texture, or 0 */
    uint8_t view[28]; /* first bytes of the game's view object */
    uint8_t has_view;
    uint8_t zero[3];
    int32_t region[6]; /* x, y, z offset, width, height, depth */
} nvn_texture_block;

#define NVN_VIEW_BYTES 28u
#define NVN_MAX_COLOR_TARGETS 8

/* The payload of NVN_CMD_SET_RENDER_TARGETS (from record byte 80). */
typedef struct nvn_render_targets {
    uint64_t color[NVN_MAX_COLOR_TARGETS];
    uint8_t color_view[NVN_MAX_COLOR_TARGETS][NVN_VIEW_BYTES];
    uint8_t color_has_view[NVN_MAX_COLOR_TARGETS];
    uint64_t depth;
    uint8_t depth_view[NVN_VIEW_BYTES];
    uint8_t depth_has_view;
    uint8_t zero[3];
} nvn_render_targets;

/* Host shadow object of a command buffer (the game's object holds its
 * address in its first 8 bytes). The fields after guest_object are the
 * host's own bookkeeping of overflow chunks. */
typedef struct nvn_command_buffer {
    uint64_t chunk_base; /* block being written, 0 before the first */
    uint64_t chunk_cap;
    uint64_t write_off;
    uint64_t list; /* first record of the list being recorded */
    uint64_t callback; /* guest address of the memory callback, 0 = none */
    uint64_t callback_data;
    uint8_t recording;
    uint64_t guest_object;
    struct nvn_chunk *chunk;   /* the overflow chunk being written, or null */
    struct nvn_chunk_set *touched; /* chunks the current recording reached */
} nvn_command_buffer;

/* Host shadow object of a sync. */
typedef struct nvn_sync {
    uint32_t state;  /* 1 once fenced */
    uint64_t seq;    /* submission sequence that completes it (0: nothing to wait for) */
    uint64_t ticket; /* render-worker ticket after which seq is known (0: none) */
} nvn_sync;

/* Host shadow object of a memory pool: its storage address is also its GPU
 * address. */
typedef struct nvn_memory_pool {
    uint64_t storage;
    uint64_t size;
    uint32_t flags;
} nvn_memory_pool;

/* The window origin mode and depth mode the game set (0 initially). */
uint32_t nvn_window_origin(void);
uint32_t nvn_depth_mode(void);

/* For the renderer: both create the game's nvn_sync when it has none, set
 * state = 1 and return it. mark sets the render-worker ticket, set_seq the
 * submission sequence. Both do nothing and return null when the object lies
 * outside guest memory or its first word names anything but a live sync. */
nvn_sync *nvn_sync_mark(uint64_t sync, uint64_t ticket);
nvn_sync *nvn_sync_set_seq(uint64_t sync, uint64_t seq);
/* The game's nvn_sync, created (zeroed) when it has none; null as above. */
nvn_sync *nvn_sync_get(uint64_t sync);

/* The next debug id of buffers and textures (one counter, from 1). */
uint64_t nvn_next_debug_id(void);

/* The storage address of the game's memory pool object (0 when it names no
 * live memory pool). */
uint64_t nvn_pool_storage(uint64_t pool);

/* Reading a command list: the cursor follows links and stops at the end
 * record. It reads only inside the guest window or a live host overflow
 * chunk and stops (logging once) at a record that leaves its block or is
 * shorter than a header. */
typedef struct nvn_list_cursor {
    uint64_t at;     /* the next record, 0 when the walk has ended */
    uint64_t lo, hi; /* the block `at` must stay in */
} nvn_list_cursor;

/* 0 when the list's first record is not readable. */
int nvn_cursor_start(nvn_list_cursor *cur, uint64_t list);
/* The next record other than a link (the end record last), or null when the
 * walk is over. */
const nvn_command_record *nvn_cursor_next(nvn_list_cursor *cur);

#ifdef __cplusplus
}

static_assert(sizeof(nvn_command_record) == 80, "record header");
static_assert(offsetof(nvn_command_record, size) == 4, "size");
static_assert(offsetof(nvn_command_record, x) == 8, "x1..x7");
static_assert(offsetof(nvn_command_record, s) == 64, "s0..s3");
static_assert(sizeof(nvn_texture_block) == 64, "texture block");
static_assert(offsetof(nvn_texture_block, view) == 8, "view");
static_assert(offsetof(nvn_texture_block, has_view) == 36, "has view");
static_assert(offsetof(nvn_texture_block, region) == 40, "region");
static_assert(sizeof(nvn_render_targets) == 336, "render-target payload");
static_assert(80 + offsetof(nvn_render_targets, color_view) == 144, "colour views");
static_assert(80 + offsetof(nvn_render_targets, color_has_view) == 368, "colour view flags");
static_assert(80 + offsetof(nvn_render_targets, depth) == 376, "depth target");
static_assert(80 + offsetof(nvn_render_targets, depth_view) == 384, "depth view");
static_assert(80 + offsetof(nvn_render_targets, depth_has_view) == 412, "depth view flag");
static_assert(offsetof(nvn_command_buffer, chunk_cap) == 8, "capacity");
static_assert(offsetof(nvn_command_buffer, write_off) == 16, "write offset");
static_assert(offsetof(nvn_command_buffer, list) == 24, "list handle");
static_assert(offsetof(nvn_command_buffer, callback) == 32, "callback");
static_assert(offsetof(nvn_command_buffer, callback_data) == 40, "callback data");
static_assert(offsetof(nvn_command_buffer, recording) == 48, "recording");
static_assert(offsetof(nvn_command_buffer, guest_object) == 56, "guest object");
static_assert(offsetof(nvn_sync, seq) == 8 && offsetof(nvn_sync, ticket) == 16, "sync");
static_assert(offsetof(nvn_memory_pool, size) == 8 && offsetof(nvn_memory_pool, flags) == 16, "pool");
#endif
