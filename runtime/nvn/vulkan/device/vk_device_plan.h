#pragma once
/* The decisions of device bring-up that need no device: which instance and
 * device extensions to enable, whether pipeline libraries are used, and
 * which queues frame generation gets. Device creation asks the driver and
 * hands what it learned to these. */
#include <stdint.h>
#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VK_MAX_INSTANCE_EXTS 16
#define VK_MAX_DEVICE_EXTS 48

/* SDL's names (at most 14 used), then VK_EXT_debug_utils under validation,
 * then up to 8 extra names, each only once and while fewer than 16 are
 * listed. Returns the count. */
uint32_t vk_instance_ext_list(const char *const *sdl, uint32_t nsdl, int validation, const char *const *extra,
                              uint32_t nextra, const char **out);

typedef struct vk_device_plan_in {
    uint32_t route; /* 12, 13 or 14 */
    uint32_t vendor, type;
    /* Whether the device lists an extension. */
    int (*listed)(void *ctx, const char *name);
    void *ctx;
    /* Settings and environment (null when the variable is absent). */
    int profile_compat;
    int32_t gpu_gpl; /* 1 on, 0 off, -1 automatic */
    int memory_budget_setting;
    const char *env_vk_budget;  /* TAVO_VK_BUDGET */
    const char *env_gpl;        /* TOLVENAR_VK_GPL */
    const char *env_tavo_gpl;   /* TAVO_VK_GPL */
    /* Features and properties as the device reports them. */
    uint8_t feedback_loop_feature;  /* attachmentFeedbackLoopLayout */
    uint8_t local_read_feature;     /* dynamicRenderingLocalRead */
    uint8_t mixed_dot_f16_f32;      /* VALVE mixed float dot, first feature */
    uint8_t gpl_feature, gpl_fast_linking;
    /* Names appended last (DLSS requirements), only on the 1.3/1.4 routes
     * with an NVIDIA GPU. */
    const char *const *extra;
    uint32_t nextra;
} vk_device_plan_in;

typedef struct vk_device_plan {
    const char *names[VK_MAX_DEVICE_EXTS];
    uint32_t count;
    uint8_t custom_border_color, vertex_attribute_divisor, attachment_feedback_loop, external_memory_host;
    uint8_t device_fault, memory_budget, robustness2, pipeline_libraries, gpl_candidate;
    uint8_t push_descriptor, mixed_dot, dynamic_rendering_local_read;
    /* Set when a candidate AMD integrated GPU was turned down. */
    uint8_t amd_integrated_declined;
} vk_device_plan;

void vk_device_plan_make(const vk_device_plan_in *in, vk_device_plan *out);

/* Frame-generation queues. fams/present describe the queue families (at
 * most 16); taken[i] counts queues already taken from family i and is
 * advanced for the queues handed out. Returns 1 when all three were found
 * (family and index filled for present, acquire, compute); 0 otherwise,
 * with taken[] unchanged and the families found (or -1) in family[]. */
int vk_frame_gen_queues(const VkQueueFamilyProperties *fams, const uint8_t *present, uint32_t nfam,
                        uint32_t *taken, int32_t family[3], uint32_t index[3]);

#ifdef __cplusplus
}
#endif
