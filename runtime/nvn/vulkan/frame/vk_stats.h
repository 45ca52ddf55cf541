#pragma once
/* Statistics lines and the metrics file: the periodic statistics text of
 * the FPS report, the "[hitch]" line of slow frames and, with TAVO_METRICS,
 * a CSV file with one row per presented frame. The renderer's counters live
 * with the units that count; these reports read them (differences since the
 * last report, so nothing here writes another unit's counter) and clear
 * only their own. All of it runs on the presenting thread. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The statistics text, after the side lines it prints ("[cliff-batch]",
 * command counts, "[fbstats]", copy aliases, "[mem]"); a 2048-byte buffer
 * valid until the next call. The profiling suffixes only while profiling. */
const char *renderer_stats(void);
/* The "[hitch]" line of a presented frame more than 50 ms after the last
 * (profiling only). */
void vk_prof_frame(uint64_t frame, uint64_t present_ns);
/* One metrics row (TAVO_METRICS; the first call opens the file). now_ns is
 * SDL's nanosecond clock. */
void vk_metrics_frame(uint64_t frame, uint64_t now_ns, uint64_t present_ns);
/* The executor's eight hitch counters {ns, count} of translation waits and
 * of cached, linked and whole pipeline builds, then the transient upload
 * total. */
void vk_hitch_counters(uint64_t out[9]);
/* 1 when the NVN window's origin is lower-left (the image is flipped). */
uint8_t renderer_origin_lower_left(void);

/* The executor's counters as running totals (reports take differences):
 * compute pipelines compiled, feedback snapshot copies, programs made and
 * pipelines queued by prewarming, draws that took the previous draw's
 * program or pipeline, the draw's times (VK_DRAW_NS_*, profiling only) and
 * the cliff batch's instanced and merged draws among them. */
typedef struct vk_exec_stats {
    uint64_t draws, skipped, passes, dispatches;
    uint64_t compiles;
    uint64_t fb_copies;
    uint64_t build_waits, build_wait_ns;
    uint64_t prewarm_programs, prewarm_pipelines;
    uint64_t gpl_cached, gpl_linked, gpl_libraries, gpl_optimized;
    uint32_t pipelines;
    uint64_t same_program, same_pipeline;
    uint64_t stage_ns[7]; /* draw, pre, key, dynamic state, sets, textures, vertices */
    uint64_t desc_hits, desc_updates;
    uint64_t gmem_upload, gmem_readback;
    uint64_t cliff_instanced, cliff_merged;
    int32_t build_queued, build_busy, translations_queued;
} vk_exec_stats;
void vk_exec_stats_read(vk_exec_stats *out);

#ifdef __cplusplus
}
#endif
