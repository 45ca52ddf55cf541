#pragma once
/* Prewarming's own pieces, shared by its units, tests and benchmarks: the
 * variants list's seams and format rules, the budgets and the hold as pure
 * decisions, and the prewarm queues' counts. */
#include <stddef.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

#include "runtime/nvn/vulkan/pipelines/vk_variants.h"

/* ---- variants (vk_variants.cpp, vk_precompile_build.cpp) ---- */

/* Forgets the loaded list, the set and the append handle (tests that move
 * between folders). */
void vk_variants_reset(void);
/* Records skipped at loads since the last reset: not buildable here. */
uint64_t vk_variants_bad(void);
/* Whether two option records are ones this runtime's translator takes
 * (the part of vk_variant_record_ok for records of other sizes). */
int vk_variant_options_ok(const maxwell_options *vs, const maxwell_options *fs);
/* The key as this device builds it: depth24-stencil8 formats (129) as the
 * device makes them (d24, from vk_depth24_stencil8). */
void vk_variant_key_for_device(const vk_pipeline_key *in, VkFormat d24, vk_pipeline_key *out);
/* The keys a recorded pipeline is built as, in order (the result is the
 * last build's): the key for the device, and where the device has
 * depth24-stencil8 but the record was made with D32S8 (130), once more with
 * 129 in its place. Returns 1 or 2. */
int vk_variant_depth_keys(const vk_pipeline_key *recorded, VkFormat d24, vk_pipeline_key out[2]);
/* Whether the device can use the key's formats: colour targets as colour
 * attachments, depth and stencil as depth-stencil attachments, attributes
 * as vertex buffers. */
int vk_variant_formats_usable(const vk_pipeline_key *k);

/* ---- budgets (vk_build_budget.cpp) ---- */

/* An environment reader (getenv, or a test's table). */
typedef const char *(*vk_env_fn)(const char *name);
/* The process environment as a vk_env_fn. */
const char *vk_env_get(const char *name);
/* A decimal number from the text; `absent` for null or text that is not
 * a number. */
long vk_env_num(const char *text, long absent);

typedef struct vk_budgets {
    long pipelines;   /* TAVO_PIPE_BUDGET; 0 or less: no pipeline eviction */
    long min_age;     /* TAVO_PIPE_MIN_AGE, presents */
    long libraries;   /* TAVO_LIB_BUDGET, at least 1 */
    long whole_batch; /* TAVO_WHOLE_BATCH: registered programs prewarmed as whole pipelines */
    int prelink;      /* TAVO_PRELINK: prewarm pipelines when prewarming through libraries */
} vk_budgets;
/* The budgets for a machine with that much RAM (MB) under the switches. */
vk_budgets vk_budgets_of(int64_t ram_mb, vk_env_fn env);
/* The budgets in force (decided at the first maintenance). */
const vk_budgets *vk_budgets_current(void);
/* How many of the candidates an eviction destroys: down to nine tenths of
 * the budget, never more than there are. */
uint64_t vk_evict_count(uint64_t live, uint64_t budget, uint64_t candidates);
/* The pipeline budget in force: three quarters of it on a discrete GPU
 * whose memory is under pressure (a heap above nine tenths of its budget). */
long vk_effective_pipeline_budget(long budget, int integrated, int pressure);
/* Evicted pipelines waiting for the GPU before they are destroyed, and the
 * totals of evictions and rebuilds after eviction. */
size_t vk_evicted_waiting(void);
void vk_eviction_totals(uint64_t *pipelines, uint64_t *libraries, uint64_t *rebuilt);
/* Test seam: the next maintenance decides the budgets again and checks at
 * once. */
void vk_budgets_reset(void);

/* ---- prewarming and the hold (vk_prewarm.cpp) ---- */

typedef struct vk_hold_settings {
    long load_draws; /* TAVO_LOAD_HOLD_DRAWS: more draws than this is a scene, not a loading frame */
    long load_ms;    /* TAVO_LOAD_HOLD_MS: 0 never holds */
    long reg;        /* TAVO_REG_HOLD: registrations since the last present that hold a scene */
    long reg_ms;     /* TAVO_REG_HOLD_MS */
} vk_hold_settings;
vk_hold_settings vk_hold_settings_of(vk_env_fn env);
/* The hold's time limit in ms for a present after `draws` draws and
 * `registered` registrations, or -1 when it does not hold. */
long vk_hold_limit(const vk_hold_settings *s, uint64_t draws, uint64_t registered, int sync);
/* The registered-program step of the maintenance (takes the list). */
void vk_prewarm_registered(void);
/* Entries in the three queues: pipeline prebuilds, program-library jobs,
 * variant-library jobs. */
void vk_prewarm_queue_counts(uint32_t counts[3]);
/* Library prebuilding (a device with pipeline libraries and
 * TAVO_PREBUILD_LIBS, or a device that is not an integrated GPU). */
int vk_prebuild_libraries(void);
