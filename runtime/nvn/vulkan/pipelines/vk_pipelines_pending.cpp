/* Stand-ins for the pipeline road's units that are not built yet: pipeline
 * prewarming and the precompile mode. Each later unit deletes its entry
 * here when it lands. */
#include <cstdio>

#include "runtime/nvn/vulkan/pipelines/vk_pipeline.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"

extern "C" {

/* No pipeline prewarming: nothing to wait for; only the hold's maintenance
 * (retired pipelines the GPU has passed are destroyed). */
uint8_t vk_prewarm_hold(uint64_t draws_since_present)
{
    (void)draws_since_present;
    vk_build_maintain();
    return 0;
}

int vk_precompile_main(const char *dump_dir)
{
    (void)dump_dir;
    std::fprintf(stderr, "[precompile] shader precompilation is not built yet\n");
    return 1;
}

}  // extern "C"
