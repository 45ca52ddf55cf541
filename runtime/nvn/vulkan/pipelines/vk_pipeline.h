#pragma once
/* Graphics pipelines: the pipeline key (a fixed 688-byte record, also stored
 * in the variants file), its canonical form and hash, the pipeline object,
 * and the builds: a whole pipeline found in the driver's cache, a pipeline
 * linked from four graphics-pipeline-library parts shared by all pipelines,
 * or a whole pipeline compiled; a linked pipeline is later replaced by an
 * optimised whole one. A driver crash (integer divide by zero) inside
 * creation becomes a failure. */
#include <stddef.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vk_program;
struct vk_library_entry;

typedef struct vk_pipeline_key {
    uint64_t program; /* the vk_program at run time; 0 in variant records */
    uint32_t color_formats[8];
    uint32_t depth_format;
    uint32_t stencil_format;
    uint32_t target_count;
    uint32_t samples;
    uint32_t attr_formats[32];
    uint32_t attr_offsets[32];
    uint32_t attr_bindings[32];
    uint32_t attr_mask;
    uint32_t stream_strides[17];
    uint32_t stream_divisors[17]; /* 0 per vertex, else per instance */
    uint32_t stream_mask;
    uint8_t blend[8][8]; /* NVN blend state per target as the game wrote it */
    uint8_t blend_mask;
    uint8_t alpha_to_coverage;
    uint8_t topology_class; /* 0 points, 1 lines, anything else triangles */
    uint8_t fill;           /* 1 filled, 0 lines */
    uint32_t write_masks[8];
    uint8_t logic_op; /* Vulkan logic op + 1; 0 off */
    uint8_t reserved[3];
} vk_pipeline_key;

/* Build kinds in the low two flag bits. */
enum { VK_PIPELINE_CACHED = 1, VK_PIPELINE_LINKED = 2, VK_PIPELINE_WHOLE = 3 };
#define VK_PIPELINE_KIND_MASK 0x03u
#define VK_PIPELINE_OPTIMIZE_ON_DRAW 0x40u
#define VK_PIPELINE_PREBUILT 0x80u

typedef struct vk_pipeline {
    vk_pipeline_key key;
    VkPipeline handle; /* read and replaced atomically: vk_pipeline_handle */
    uint32_t state;    /* VK_BUILD_*, changed by atomic exchange */
    uint64_t t_created, t_build_start, t_build_end;
    uint8_t flags;
    uint8_t kinds_created; /* bit k: library kind k made by its last build */
    uint32_t pending;      /* build or optimise jobs queued for it (atomic) */
    uint64_t last_use;     /* present count */
    struct vk_library_entry *libs[4];
} vk_pipeline;

void vk_pipeline_canon(vk_pipeline_key *key);
uint64_t vk_pipeline_hash(const vk_pipeline_key *key);
/* The pipeline the draw binds (changes once when the optimised one is in). */
VkPipeline vk_pipeline_handle(const vk_pipeline *p);

/* The build job; the caller counted it in `pending` first. */
void vk_pipeline_build(vk_pipeline *p);
/* The whole pipeline of a key whose program is ready, through the
 * driver-crash guard (VK_ERROR_INITIALIZATION_FAILED after a crash). */
VkResult vk_pipeline_create_guarded(const vk_pipeline_key *key, VkPipelineCreateFlags flags, VkPipeline *out);
/* Finds or builds one library part; none when it failed or the table is
 * full. */
typedef VkResult (*vk_library_create_fn)(const vk_pipeline_key *key, VkPipeline *out);
VkPipeline vk_library_get(uint64_t library_key, vk_library_create_fn create, const vk_pipeline_key *key,
                          struct vk_library_entry **out);
int vk_library_ready(uint64_t library_key);
/* The four library keys of a pipeline key (kinds 0..3 in the top bits). */
uint64_t vk_library_key(const vk_pipeline_key *key, int kind);
VkBlendFactor vk_blend_factor(uint32_t nvn);
void vk_pipeline_optimize_post(vk_pipeline *p);

/* Finds or creates the pipeline of a canonical key in the pipeline table
 * (executor thread); a new one is in state 0 and not yet queued. */
vk_pipeline *vk_pipeline_lookup(const vk_pipeline_key *key);
/* The same; *created tells whether the pipeline is new. */
vk_pipeline *vk_pipeline_find(const vk_pipeline_key *key, int *created);
/* Forgets every pipeline of the table (the objects live on). */
void vk_pipeline_table_reset(void);

/* The maintenance pass, at every draw and in the present hold: destroys
 * retired and evicted pipelines the GPU has passed, keeps live pipelines
 * and libraries under their budgets (checked every 30 presents; the
 * oldest unused for the minimum age go), and prewarms newly registered
 * programs from the known shader variants. Executor or presenting thread. */
void vk_build_maintain(void);
/* Before a present with that many draws since the previous one: while
 * builds are outstanding, holds a loading frame (or one after many
 * registrations) up to its time limit; 1 when it held. */
uint8_t vk_prewarm_hold(uint64_t draws_since_present);
/* Moves prewarm queue entries whose program has finished into the worker
 * pool (entries of failed programs are dropped). */
void vk_build_sweep(void);
/* Prewarm entries waiting for their programs (a cheap read). */
uint32_t vk_prewarm_queued(void);
/* Prewarming builds pipeline-library parts (not whole pipelines), and so
 * every build links; decided once. */
int vk_prewarm_by_libraries(void);
/* An evicted pipeline the draw needs again: back to pending with only the
 * prebuilt flag kept (counted as rebuilt); the caller queues its build. */
void vk_pipeline_revive(vk_pipeline *p);

/* Counters: pipelines built, cached, linked, libraries created and live,
 * optimised; programs made and pipelines queued by prewarming. */
typedef struct vk_pipeline_counts {
    uint64_t built, cached, linked, libraries, libraries_live, optimised, crashes;
    uint64_t prewarmed_programs, prewarmed_pipelines;
} vk_pipeline_counts;
void vk_pipeline_counters(vk_pipeline_counts *out);
/* Build time and count per library kind (0 .. 3: VK_PIPELINE_CACHED,
 * LINKED, WHOLE by their values), and the pipelines in the table. */
void vk_pipeline_kind_totals(uint64_t ns[4], uint64_t count[4]);
uint32_t vk_pipeline_table_count(void);

/* The dynamic states of the whole pipeline (17); pipelines made outside the
 * table (the clear pipelines) take the same list. */
extern const VkDynamicState VK_PIPELINE_DYNAMIC[17];

#ifdef __cplusplus
}
static_assert(sizeof(vk_pipeline_key) == 688, "vk_pipeline_key is a file format");
static_assert(offsetof(vk_pipeline_key, color_formats) == 8, "color_formats");
static_assert(offsetof(vk_pipeline_key, depth_format) == 40, "depth_format");
static_assert(offsetof(vk_pipeline_key, stencil_format) == 44, "stencil_format");
static_assert(offsetof(vk_pipeline_key, target_count) == 48, "target_count");
static_assert(offsetof(vk_pipeline_key, samples) == 52, "samples");
static_assert(offsetof(vk_pipeline_key, attr_formats) == 56, "attr_formats");
static_assert(offsetof(vk_pipeline_key, attr_offsets) == 184, "attr_offsets");
static_assert(offsetof(vk_pipeline_key, attr_bindings) == 312, "attr_bindings");
static_assert(offsetof(vk_pipeline_key, attr_mask) == 440, "attr_mask");
static_assert(offsetof(vk_pipeline_key, stream_strides) == 444, "stream_strides");
static_assert(offsetof(vk_pipeline_key, stream_divisors) == 512, "stream_divisors");
static_assert(offsetof(vk_pipeline_key, stream_mask) == 580, "stream_mask");
static_assert(offsetof(vk_pipeline_key, blend) == 584, "blend");
static_assert(offsetof(vk_pipeline_key, blend_mask) == 648, "blend_mask");
static_assert(offsetof(vk_pipeline_key, alpha_to_coverage) == 649, "alpha_to_coverage");
static_assert(offsetof(vk_pipeline_key, topology_class) == 650, "topology_class");
static_assert(offsetof(vk_pipeline_key, fill) == 651, "fill");
static_assert(offsetof(vk_pipeline_key, write_masks) == 652, "write_masks");
static_assert(offsetof(vk_pipeline_key, logic_op) == 684, "logic_op");
#endif
