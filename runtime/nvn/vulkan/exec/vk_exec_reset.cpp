/* Device reset of the executor: called with the device idle, it empties
 * every table and cache the executor filled since start-up, without freeing
 * the objects other tables still name, and puts the state record back to
 * its defaults. The order matters: captured commands are replayed first so
 * that nothing recorded later refers to what is dropped here. */
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"
#include "runtime/nvn/vulkan/device/vkq.h"

extern "C" void vk_exec_reset(void)
{
    vkq_drain();
    vk_desc_cache_reset();
    vk_gpu_times_reset();
    vk_program_table_reset();
    vk_pipeline_table_reset();
    // Cached copies of guest data are taken again after the reset.
    vk_gmem_generation_bump();
    vk_compute_table_reset();
    vk_draw_fetch_reset();
    vk_gmem_reset();
    vk_vcache_reset();
    vk_retired_release(1);
    vk_exec_defaults();
}
