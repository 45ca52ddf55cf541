#pragma once
/* The draw's own decisions as pure functions: vertex formats, the 16:9
 * box, the viewport, the camera check. The draw unit, tests and benchmarks
 * reach them here. */
#include <stdint.h>

#include <vulkan/vulkan.h>

#include "runtime/nvn/maxwell/maxwell.h"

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
/* The "[wide-box]" line of a full-screen quad kept in the box or of a
 * composite of several textures, once per fragment code hash (80 hashes at
 * most); nothing with TAVO_NO_WIDE_LOG. */
void vk_box_log(const vk_box_in *in, const vk_box_out *out, uint64_t fs_hash);

/* Whether the first 176 bytes of a constant buffer hold camera matrices (a
 * 3x4 view, a 4x4 projection and their 4x4 product); when they do and out
 * is not null, out gets the 176 bytes and the valid word 1 (180 bytes). */
int vk_camera_check(const void *cb, void *out);

/* ---- temporal jitter, camera and velocity (vk_draw_temporal.cpp) ---- */

/* Whether a depth target of tw x th is the scene's for the base render size
 * bw x bh: bw in [tw, 2 tw), bh in [th, 2 th) and the aspect ratios within
 * 1 %. */
int vk_scene_sized(int32_t bw, int32_t bh, uint32_t tw, uint32_t th);
/* The slot of the camera check cache for a constant buffer address. */
uint32_t vk_camera_cache_index(uint64_t address);
/* The fragment texture unit at which a fragment shader samples the game's
 * velocity target, by the stage's code hash; -1 when it is not one. */
int vk_velocity_unit(uint64_t fs_code_hash);

/* What decides whether one draw is jittered. */
typedef struct vk_jitter_in {
    uint8_t camera_seen;     /* a camera was found in some frame */
    uint64_t frame, camera_frame;
    uint8_t has_depth;       /* a depth target is bound */
    uint8_t scene_sized;     /* ... and it is the scene's */
    uint8_t same_image_rule; /* TAVO_TMP_JIT_SAME_IMAGE */
    uint8_t same_image;      /* ... its image is the camera's depth image */
    uint8_t depth_test;
    uint8_t nodepth_ok;      /* TAVO_TMP_JIT_NODEPTH is not "0" */
    uint8_t camera_in_vs;    /* a vertex constant buffer 0..13 holds camera matrices */
    uint8_t nojitter;        /* TAVO_TMP_NOJITTER */
    uint8_t hud_started;
} vk_jitter_in;
typedef struct vk_jitter_out {
    uint8_t eligible, jittered;
} vk_jitter_out;
vk_jitter_out vk_jitter_decide(const vk_jitter_in *in);

/* The temporal pass split: the draw starts a new pass when the temporal
 * path runs, a pass is open on a presented texture, a draw of this frame
 * was jittered, the HUD has not begun and the pass holds a draw already. */
typedef struct vk_split_in {
    uint8_t temporal, in_pass, presented, jittered_this_frame, hud_started;
    uint32_t pass_draws;
} vk_split_in;
int vk_split_decide(const vk_split_in *in);

/* The draw's temporal steps. Before the pass begins: the present's jitter
 * and camera, whether this draw is jittered, the scene-target note (the
 * HUD snapshot) and the pass split; returns the draw's jitter. After the
 * pass begins: the pass's draw count and the scene-target mark. */
struct nvn_program;
void vk_draw_temporal_before(const struct nvn_program *np, uint8_t depth_remap, float jitter[2]);
void vk_draw_temporal_after(void);
/* Whether this frame's draws are jittered for temporal upscaling. */
int vk_draw_temporal_active(void);
/* Forgets the camera, the jitter and the counts (tests). */
void vk_draw_temporal_reset(void);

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
/* The "[audit]" lines of state the key leaves out: advanced blend modes of
 * blended targets, raster samples, coverage to colour and modulation, the
 * point polygon mode and point and line polygon offsets. */
void vk_draw_key_audits(const struct exec_state *s, const struct vk_pipeline_key *k, uint64_t fs_code);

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

/* ---- transform-feedback capture (vk_draw_xfb.cpp) ---- */

/* The capture layout in a vertex stage's control section: u32 varying
 * count, u32 stride in bytes, 16 location bytes (0x20 + n varying n, 7 the
 * position), 16 component-count bytes. */
#define VK_XFB_CONTROL_AT 1920u
#define VK_XFB_CONTROL_BYTES 40u

/* What decides whether a draw captures. */
typedef struct vk_xfb_in {
    uint8_t active;          /* between BEGIN and END */
    uint64_t buffer;         /* transform-feedback binding 0's address */
    uint8_t geometry;        /* the program has a geometry stage */
    uint8_t indexed;
    uint32_t mode;
    const uint8_t *layout;   /* VK_XFB_CONTROL_BYTES of the vertex control section; null when it has none */
} vk_xfb_in;

enum {
    VK_XFB_OFF = 0,       /* no capture asked, or none possible */
    VK_XFB_CAPTURE,       /* the vertex options carry the layout */
    VK_XFB_BAD_LAYOUT,    /* refused: count, stride or components do not fit */
    VK_XFB_NOT_EMULATED,  /* an indexed draw or a mode other than 0, 1, 4 */
};
/* The decision; VK_XFB_CAPTURE fills the vertex options' xfb fields (the
 * rest of them stays zero). */
int vk_xfb_layout(const vk_xfb_in *in, maxwell_options *vs);

/* The capture of one draw: the record bound as the vertex stage's XfbP
 * block (write position, first instance, vertex count, first vertex, end,
 * in heap-relative words; the rest zero), the bytes it captures, and the
 * guest range it writes (clamped to the buffer end; size 0 when the write
 * position lies at or past the end). */
typedef struct vk_xfb_capture {
    uint32_t record[8];
    uint64_t bytes;
    uint64_t address, size;
} vk_xfb_capture;
/* `window_bytes`: what the bound guest-memory buffer covers from the heap
 * base; the end word never lies past it, and a write position outside it
 * captures nothing (end word 0), so the shader never writes past its
 * buffer. */
void vk_xfb_capture_of(uint64_t buffer, uint64_t buffer_size, uint64_t offset, uint32_t first_vertex,
                       uint32_t count, uint32_t first_instance, uint32_t instances, uint32_t stride,
                       uint64_t window_bytes, vk_xfb_capture *out);

/* A draw's stage write flags: 8 when the vertex translation writes guest
 * memory or the draw captures, 64 for the geometry translation, 128 for
 * the fragment translation. */
uint32_t vk_stage_write_flags(int vs_writes, int gs_writes, int fs_writes, int captures);

/* ---- the game tint split (vk_draw_tint.cpp) ---- */

#define VK_TINT_RUNS_MAX 64
#define VK_TINT_INSTANCE_BYTES 64u
#define VK_TINT_RECORD_BYTES 32u

/* The game hooks the split asks; the draw passes the runtime's own
 * (pot_glow_active, pot_instance_gold, pot_gold_tint). */
typedef struct vk_tint_hooks {
    int (*glow_active)(void);
    int (*instance_gold)(const void *instance);
    void (*gold_tint)(void *record);
} vk_tint_hooks;
const vk_tint_hooks *vk_tint_game_hooks(void);
/* The hooks the draw asks: the game's, or a test's own until it passes
 * null. */
void vk_draw_tint_hooks(const vk_tint_hooks *hooks);

/* What the split reads of a draw. The caller has checked the instance
 * records' bytes against the guest window (sb0_size 0 when they are not
 * all inside it). */
typedef struct vk_tint_draw {
    uint32_t first_instance, instance_count;
    uint8_t fs_reads_tint;        /* the fragment translation reads the tint block */
    uint64_t sb0_address, sb0_size; /* vertex storage buffer 0; size 0 = unbound */
} vk_tint_draw;

/* Consecutive instances with the same answer: the first (relative to the
 * draw's first instance), how many, the answer. */
typedef struct vk_tint_run {
    uint32_t first, count;
    int result;
} vk_tint_run;

/* Splits an instanced draw into runs by the hooks' answer per instance
 * record (at sb0_address + (first instance + i) x 64). Without a split (one
 * instance, no tint read, no buffer or too small a one, glow off, a 65th
 * run) it is one run of every instance with result 0. Returns the run count
 * (1..64). */
uint32_t vk_tint_split(const vk_tint_draw *draw, const vk_tint_hooks *hooks, vk_tint_run runs[VK_TINT_RUNS_MAX]);
/* The tint record of a run: zeros, filled by the gold-tint hook for result 1. */
void vk_tint_record(const vk_tint_hooks *hooks, int result, uint8_t record[VK_TINT_RECORD_BYTES]);

/* ---- the fragment-shader step (vk_fs_skip.cpp, vk_hunt.cpp) ---- */

/* Skip sites of the step. */
enum { VK_SKIP_FS_LISTED = 6098, VK_SKIP_FS_HUNT = 6099, VK_SKIP_FS_DEPTH_OF_FIELD = 6104 };
#define VK_SKIP_FS_FILE "skip_fs.txt"
#define VK_FS_LIST_MAX 64
#define VK_HUNT_MAX 512

/* The fingerprint of the last draw that ran the step (0 when it was left
 * out: no switch asks for fingerprints and depth of field is on). */
extern uint64_t g_vk_fs_fingerprint;

/* Runs the step for the bound program: 0 to draw on, else the skip site. */
int vk_draw_fs_step(const struct nvn_program *np);
/* Whether the built-in list of heavy shaders applies (kept after the first
 * call), and its rule: TAVO_AMD_KEEP_HEAVY absent and the setting off, or
 * the switch a number reading 0; on an AMD integrated GPU. */
int vk_amd_heavy_skip(void);
int vk_amd_heavy_rule(const char *keep_env, int keep_setting, uint32_t vendor, int device_type);
/* TAVO_HUNT present, or skip_fs.txt readable (kept after the first call). */
int vk_hunt_enabled(void);

/* A fragment skip list of at most 64 fingerprints. */
typedef struct vk_fs_list {
    uint64_t v[VK_FS_LIST_MAX];
    int n;
} vk_fs_list;
/* Appends a non-zero fingerprint while there is room; 1 when added. */
int vk_fs_list_add(vk_fs_list *l, uint64_t fp);
int vk_fs_list_has(const vk_fs_list *l, uint64_t fp);
/* Hexadecimal values separated by one or more commas (null: none). */
void vk_fs_list_parse(vk_fs_list *l, const char *text);
/* One hexadecimal value a line (longer lines cut at 127 characters, 0
 * ignored), each announced; a file that does not open adds nothing. */
void vk_fs_list_read_file(vk_fs_list *l, const char *path);

/* Hunt mode's state: the distinct fingerprints of the current frame, the
 * sorted candidates of the previous one, the step (-1 none) and the
 * fingerprint it skips (0 none). Zero-initialised = before the first frame. */
typedef struct vk_hunt {
    uint8_t started;
    uint64_t frame;
    uint64_t seen[VK_HUNT_MAX];
    int seen_count;
    uint64_t last_seen;
    uint64_t candidates[VK_HUNT_MAX];
    int candidate_count;
    int step;
    uint64_t current;
} vk_hunt;
/* At the first call in a presented frame: the previous frame's
 * fingerprints become the candidates, then the hotkey requests (reset,
 * step, save to `path` and the skip list) are taken. */
void vk_hunt_frame(vk_hunt *h, uint64_t frame, vk_fs_list *skip, const char *path);
/* Collects a draw's fingerprint (512 distinct ones a frame at most). */
void vk_hunt_note(vk_hunt *h, uint64_t fp);

/* Draws skipped at any site so far. */
uint64_t vk_draws_skipped(void);

/* A draw as it was recorded, for like draws after it. */
struct vk_pipeline;
struct nvn_command_record;
typedef struct vk_like_draw {
    uint8_t indexed;
    uint64_t x[7]; /* the record's words */
    const struct nvn_program *np;
    struct vk_program *p;
    struct vk_pipeline *pl;
    VkPipeline handle;
    uint32_t sets; /* stage sets the draw took */
    uint8_t index_bound;
    uint32_t draw_count, instances, first_vertex, first_instance;
    int32_t base_vertex;
} vk_like_draw;
/* Whether a program's draws can be repeated as like draws (uniform
 * bindings only, no textures or images, no index-run merge). */
int vk_like_program(const struct vk_program *p);
/* The draw just recorded (the record's words are copied). */
void vk_like_remember(const struct nvn_command_record *r, const vk_like_draw *d);
void vk_like_forget(void);
/* The remembered draw when this record repeats it under the same
 * generations, pass, submission and frame; null otherwise. */
const vk_like_draw *vk_like_match(const struct nvn_command_record *r, int indexed);

#ifdef __cplusplus
}
#endif
