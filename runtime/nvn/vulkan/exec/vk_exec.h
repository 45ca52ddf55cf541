#pragma once
/* The command-list interpreter (pipelines and draw execution): what the
 * queue, the render worker and the rest of the renderer call of it. The
 * state it keeps is in vk_exec_state.h. */
#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

struct nvn_command_record;

/* Records one submission's walk looks at, the lists it calls included. */
#define VK_EXEC_RECORDS_MAX 10000000u

/* Interprets the command list whose first record is at `list`, on the
 * calling thread, recording into the current ring slot; depth is 0 for a
 * submitted list and grows by one per CALL (lists at depth 8 call nothing).
 * A walk stops once VK_EXEC_RECORDS_MAX records were walked since the last
 * walk at depth 0 began (lists that call lists share the one count), at an
 * end record, at a record that leaves its block or whose size is below 80
 * or not a multiple of 8. */
void vk_exec_list(uint64_t list, int depth);
/* Resets the count of draws since the last submission. */
void vk_exec_draws_reset(void);
/* The vertex-cache switch: -1 undecided, 1 on, 0 off. */
int32_t vk_vcache_state(void);
/* Stores the one-frame-lag mode (1 on, 0 off). */
void vk_set_frame_lag(uint8_t on);
/* Pipeline build jobs queued and busy, translations queued (stall line). */
void vk_build_queue_counts(int32_t *build_queued, int32_t *build_busy, int32_t *translations_queued);

/* The guest memory generation: every host-side write of guest memory the
 * executor makes bumps it; caches of guest data copied for the GPU key on
 * it together with the submission count. */
uint64_t vk_gmem_generation(void);
void vk_gmem_generation_bump(void);

/* Whether [address, address + size) lies inside the guest window (heap = 0)
 * or the guest heap window (heap = 1), without overflow. */
int vk_exec_guest_range(uint64_t address, uint64_t size, int heap);

/* Prints "[watchmem]" when the range overlaps TAVO_WATCH_MEM. */
void vk_watch_mem(const char *label, uint64_t address, uint64_t size);

/* Per-opcode counts since the start (opcodes 0..64); and the report line
 * "[vk] command counts:" with " %d:%llu" per non-zero opcode. */
uint64_t vk_exec_command_count(uint32_t op);
void vk_exec_print_command_counts(void);

/* Exported: 1 while the current frame is a debug frame / a profiled frame. */
extern uint8_t g_debug_frame;
extern uint8_t g_gpuprof_frame;
/* Draws executed so far, draws skipped at any site, dispatches recorded. */
uint64_t vk_draws_total(void);
uint64_t vk_draws_skipped(void);
uint64_t vk_dispatches_total(void);
/* Compute pipelines compiled so far. */
uint64_t vk_compute_compiles(void);

/* The draw's own statistics, running totals: draws that took the program
 * or the pipeline of the draw before them, the cliff batch's instanced
 * draws and the draws merged into them, and, while profiling, nanoseconds
 * of the whole draw and of its parts. */
enum {
    VK_DRAW_NS_ALL,     /* the draw entry, thumbnail steps included */
    VK_DRAW_NS_PRE,     /* program, fragment step, traces, hazards, pass begin */
    VK_DRAW_NS_KEY,     /* pipeline key, lookup and wait */
    VK_DRAW_NS_DYN,     /* dynamic state */
    VK_DRAW_NS_SETS,    /* descriptor sets */
    VK_DRAW_NS_TEX,     /* fragment textures */
    VK_DRAW_NS_VTX,     /* vertex and index input */
    VK_DRAW_NS_STAGES
};
typedef struct vk_draw_stats {
    uint64_t same_program, same_pipeline;
    uint64_t cliff_instanced, cliff_merged;
    uint64_t ns[VK_DRAW_NS_STAGES];
} vk_draw_stats;
void vk_draw_stats_read(vk_draw_stats *out);

/* ---- handlers that other pieces of the executor provide ---- */

/* The draw entry: executes one draw record (indexed 0 arrays, 1 elements);
 * a merged run of indexed draws is reported in g_exec_vars.run_*. */
void vk_exec_draw(const struct nvn_command_record *r, int indexed);
/* DISPATCH with the group counts. */
void vk_dispatch(uint32_t x, uint32_t y, uint32_t z);
/* REPORT_COUNTER and RESET_COUNTER records. */
void vk_exec_report_counter(const struct nvn_command_record *r);
void vk_exec_reset_counter(const struct nvn_command_record *r);

/* At device creation: profiling switch, the timestamp pool, the defaults.
 * vk_pass_finish ends the open render pass (its argument is the caller's
 * fixed site number). */
void vk_exec_init(void);
void vk_pass_finish(int reason);
/* Forgets the bound pipeline and dynamic state of the current buffer. */
void vk_bound_state_clear(void);
/* The executor's profiling switch; set only by benchmarks that compare a
 * frame with and without the reports in one process. */
int vk_exec_profiling(void);
void vk_exec_profiling_set(int on);
/* The timing query pool (4 queries per ring slot), null when there is none. */
VkQueryPool vk_exec_timing_pool(void);
/* One-frame-lag mode. */
uint8_t vk_frame_lag(void);

/* What the host textures call of the executor. */
struct nvn_texture;
/* Drops every reference the executor holds to the texture: its feedback
 * slots and snapshots, and the render-target slots it is bound to (which
 * become empty, the pass to be begun again). */
void vk_texture_gone(struct nvn_texture *texture);
/* Prints the framebuffer snapshot statistics ("[fbstats]") and clears them. */
void vk_fbstats_print(void);
/* Counts one write boundary for feedback-loop detection. */
void vk_feedback_write_boundary(void);
/* Reports a write (upload copy or clear) to an image to the image-write watch. */
void vk_watch(VkImage image, const char *label);
/* -1 when page write tracking cannot answer for [address, address + size);
 * else 1 when a page was written since `cookie` (0 when not), with the new
 * cookie stored through new_cookie. */
int vk_pages_changed(uint64_t address, uint64_t size, uint32_t cookie, uint32_t *new_cookie);

/* Device reset (the device idle): returns the executor to its start state
 * without destroying the device; textures are reset on their own. */
void vk_exec_reset(void);

/* ---- what the executor calls of its neighbours ---- */

/* Occlusion counting around render passes: right after a pass begins (a
 * query starts when counting is active and none is open) and right before
 * it ends (the open query ends). */
void vk_occlusion_pass_begin(void);
void vk_occlusion_pass_end(void);

/* The steps of vk_exec_reset that belong to other pieces of the draw
 * execution, in the order it calls them: the descriptor-set cache; the GPU
 * frame-time records (newest index, reported time -1) and the ring slots'
 * timing markers; the compute program table; the draw's vertex-fetch
 * address list; mirrors, the guest-heap import and staging (with the
 * imported size) and the GPU-write page map (its generation bumped); the
 * vertex cache with its buffers; retired buffers (all of them when `all`). */
void vk_desc_cache_reset(void);
void vk_gpu_times_reset(void);
void vk_compute_table_reset(void);
void vk_draw_fetch_reset(void);
void vk_gmem_reset(void);
void vk_vcache_reset(void);
void vk_retired_release(int all);

/* The draw's colour self-feedback snapshot cache: entries of a dying
 * texture lose their texture pointer. */
void vk_feedback_snapshots_forget(struct nvn_texture *texture);

/* Writes the backend's image as a PNG under `name`, or prints
 * "[passhash] %s %016llx" when the name begins with "#". */
struct vk_tex_backend;
void renderer_save_texture_tex(struct vk_tex_backend *backend, const char *name);

#ifdef __cplusplus
}
#endif
