/* The executor's counters gathered for the reports, from the units that
 * keep them: draws, skips, like programs and pipelines, cliff batches and
 * draw times (draw), passes (render passes), dispatches and compiles
 * (compute), snapshot copies (feedback), build waits and queues (shader
 * workers), pipeline, library and prewarm counts (pipelines), descriptor
 * sets (binding), guest-memory bytes. Each is a running total; the reports
 * keep their own last values. */
#include <cstring>

#include "runtime/nvn/nvn.h"
#include "runtime/nvn/vulkan/device/vk_totals.h"
#include "runtime/nvn/vulkan/draw/vk_bind.h"
#include "runtime/nvn/vulkan/draw/vk_feedback.h"
#include "runtime/nvn/vulkan/draw/vk_gmem.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline.h"
#include "runtime/nvn/vulkan/pipelines/vk_workers.h"
#include "runtime/nvn/vulkan/frame/vk_stats.h"

extern "C" {

void vk_exec_stats_read(vk_exec_stats *out)
{
    *out = vk_exec_stats{};
    out->draws = vk_draws_total();
    out->skipped = vk_draws_skipped();
    out->passes = g_pass.passes_begun;
    out->dispatches = vk_dispatches_total();
    out->compiles = vk_compute_compiles();
    out->fb_copies = vk_feedback_copies();
    vk_build_wait_totals(&out->build_waits, &out->build_wait_ns);
    vk_pipeline_counts pc;
    vk_pipeline_counters(&pc);
    out->prewarm_programs = pc.prewarmed_programs;
    out->prewarm_pipelines = pc.prewarmed_pipelines;
    out->gpl_cached = pc.cached;
    out->gpl_linked = pc.linked;
    out->gpl_libraries = pc.libraries;
    out->gpl_optimized = pc.optimised;
    out->pipelines = vk_pipeline_table_count();
    vk_draw_stats ds;
    vk_draw_stats_read(&ds);
    out->same_program = ds.same_program;
    out->same_pipeline = ds.same_pipeline;
    out->cliff_instanced = ds.cliff_instanced;
    out->cliff_merged = ds.cliff_merged;
    static_assert(sizeof out->stage_ns == sizeof ds.ns, "one time per draw stage");
    std::memcpy(out->stage_ns, ds.ns, sizeof ds.ns);
    vk_bind_counts bc;
    vk_bind_counters(&bc);
    out->desc_hits = bc.set_hits;
    out->desc_updates = bc.set_updates;
    out->gmem_upload = vk_gmem_upload_bytes();
    out->gmem_readback = vk_gmem_readback_bytes();
    vk_build_queue_counts(&out->build_queued, &out->build_busy, &out->translations_queued);
}

void vk_hitch_counters(uint64_t out[9])
{
    vk_build_wait_totals(&out[1], &out[0]);
    uint64_t ns[4], count[4];
    vk_pipeline_kind_totals(ns, count);
    static const int kKinds[3] = {VK_PIPELINE_CACHED, VK_PIPELINE_LINKED, VK_PIPELINE_WHOLE};
    for (int i = 0; i < 3; i++) {
        out[2 + 2 * i] = ns[kKinds[i]];
        out[3 + 2 * i] = count[kKinds[i]];
    }
    out[8] = vk_totals.upload_bytes_metrics.load(std::memory_order_relaxed);
}

uint8_t renderer_origin_lower_left(void) { return nvn_window_origin() == 0 ? 1 : 0; }

}  // extern "C"
