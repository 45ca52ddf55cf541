#pragma once
/* The draw execution's statistics, which the frame's statistics lines and
 * the present read: draws and dispatches, the draw's own running totals,
 * compute compiles, the framebuffer snapshot statistics and the
 * vertex-cache switch. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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

/* Prints the framebuffer snapshot statistics ("[fbstats]") and clears them. */
void vk_fbstats_print(void);
/* The vertex-cache switch: -1 undecided, 1 on, 0 off. */
int32_t vk_vcache_state(void);

#ifdef __cplusplus
}
#endif
