#pragma once
/* The pipeline builds' own pieces, shared by their units and tests: the
 * fixed-function state of a key as create-info structures, the creation
 * call (a seam tests replace), the library table and the counters. */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "runtime/nvn/vulkan/pipelines/vk_pipeline.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"

/* The fixed-function state a key describes, ready to point a create info at. */
struct vk_pipeline_state {
    VkVertexInputBindingDescription bindings[17];
    VkVertexInputAttributeDescription attrs[32];
    VkVertexInputBindingDivisorDescriptionEXT divisors[17];
    VkPipelineVertexInputDivisorStateCreateInfoEXT divisor_info;
    VkPipelineVertexInputStateCreateInfo vertex_input;
    VkPipelineInputAssemblyStateCreateInfo input_assembly;
    VkPipelineViewportStateCreateInfo viewport;
    VkPipelineRasterizationStateCreateInfo raster;
    VkPipelineMultisampleStateCreateInfo multisample;
    VkPipelineDepthStencilStateCreateInfo depth_stencil;
    VkPipelineColorBlendAttachmentState attachments[8];
    VkPipelineColorBlendStateCreateInfo blend;
    VkDynamicState dynamic[17];
    VkPipelineDynamicStateCreateInfo dynamic_info;
    VkPipelineRenderingCreateInfo rendering;
    VkPipelineShaderStageCreateInfo stages[3];
    uint32_t stage_count;
};
/* Fills every part for the key; stage modules from its program. */
void vk_pipeline_state_fill(vk_pipeline_state *s, const vk_pipeline_key *key);

/* vkCreateGraphicsPipelines, replaceable by tests (a driver that crashes). */
extern PFN_vkCreateGraphicsPipelines g_vk_create_pipelines;
/* Creation through the crash guard; crashed is set when the driver raised
 * a divide-by-zero inside it. */
VkResult vk_pipeline_create_raw(const VkGraphicsPipelineCreateInfo *ci, VkPipeline *out, bool *crashed);

/* Library table entry. */
struct vk_library_entry {
    uint64_t key;
    VkPipeline pipeline;
    uint32_t state;     /* 0 building, 1 ready, 2 failed, 3 evicted */
    uint64_t last_use;  /* present count */
    uint32_t refs;
};
constexpr uint32_t VK_LIBRARY_SLOTS = 16384;
extern vk_library_entry g_libraries[VK_LIBRARY_SLOTS];

/* The library table's mutex and signal, and the lock builds hold shared
 * while they use library pipelines (eviction only tries it exclusively). */
struct vk_library_sync {
    std::mutex lock;
    std::condition_variable cv;
    std::shared_mutex use;
};
extern vk_library_sync &g_library_sync;
/* Drops one reference from each set entry (under g_library_sync.lock). */
void vk_library_release(vk_library_entry *const libs[4]);

/* This thread's library kinds created by the current build. */
extern thread_local uint8_t t_kinds_created;

/* The pipeline counters. */
struct vk_pipeline_totals {
    std::atomic<uint64_t> built{0}, cached{0}, linked{0}, libraries{0}, libraries_live{0}, optimised{0},
        crashes{0}, library_failures{0}, failures{0}, prewarmed_programs{0}, prewarmed_pipelines{0};
    std::atomic<uint64_t> kind_ns[4], kind_count[4];
};
extern vk_pipeline_totals g_pipeline_totals;

/* Creates the library part of the given kind (0..3) for a key. */
VkResult vk_library_create_part(const vk_pipeline_key *key, int kind, VkPipeline *out);
/* The word mix of library keys over a sequence of 32-bit values. */
uint64_t vk_word_mix(uint64_t seed, const uint32_t *v, size_t n);
/* Whether pipelines may be linked from libraries (device support and not
 * synchronous mode, or TAVO_GPL_DET). */
bool vk_pipeline_libraries_usable(void);
/* Test seam: forget the precompile-done state read once per process. */
void vk_pipeline_precompile_done_reset(void);
/* Retired pipelines waiting for the GPU, and their destruction once it has
 * passed them. */
size_t vk_pipeline_retired_count(void);
void vk_retired_sweep(void);

/* The pipeline table (executor thread). */
struct vk_table;
extern vk_table g_pipeline_table;
