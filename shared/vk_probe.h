#pragma once
/* The Vulkan adapter probe that the runtime and the launcher share: one
 * verdict per physical device (usable with its routes, or the reason it is
 * not), the choice of one GPU and of the Vulkan level (route) it runs on.
 *
 * The verdict is split in two: vk_probe_gather asks the driver, and
 * vk_probe_judge turns what it learned into the record, so that the rules
 * can be checked on devices that are not in this machine. */
#include <stddef.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Route bits of vk_adapter_info.routes. */
enum {
    VK_ROUTE_BIT_12 = 1, /* 1.2 with VK_KHR_dynamic_rendering and VK_KHR_synchronization2 */
    VK_ROUTE_BIT_13 = 2, /* apiVersion 1.3 or newer */
    VK_ROUTE_BIT_14 = 4, /* apiVersion 1.4 or newer */
};

#define VK_PROBE_MAX_FAMILIES 16

typedef struct vk_adapter_info {
    char uuid[33];
    char name[256];
    char status[256];
    uint32_t index;
    uint32_t vendor;
    uint32_t type;
    uint32_t api;
    uint32_t driver;
    uint32_t max_storage_buffer_range;
    uint32_t routes;
    uint8_t usable;
    VkPhysicalDevice phys;
    int32_t queue_family;
} vk_adapter_info;

/* What the driver told about one physical device. A field is only
 * meaningful when the steps before it succeeded (the judge checks in order). */
typedef struct vk_adapter_facts {
    VkPhysicalDevice phys;
    uint32_t index;
    char name[256];
    uint8_t uuid[16];
    uint32_t vendor, type, api, driver, max_storage_buffer_range;
    uint8_t ext_enumerated;   /* the first extension enumeration succeeded */
    uint8_t ext_listed;       /* at least one extension and room for the list */
    uint8_t has_swapchain, has_dynamic_rendering, has_synchronization2;
    uint8_t feat_dynamic_rendering, feat_synchronization2, feat_timeline_semaphore;
    uint8_t feat_shader_int64, feat_geometry_shader;
    uint8_t queues_enumerated; /* count above 0 and room for them */
    uint32_t family_count;
    /* The first VK_PROBE_MAX_FAMILIES families. */
    uint32_t family_flags[VK_PROBE_MAX_FAMILIES];
    uint32_t family_queues[VK_PROBE_MAX_FAMILIES];
    uint8_t family_present[VK_PROBE_MAX_FAMILIES];
} vk_adapter_facts;

/* Asks the driver about one device. The surface may be VK_NULL_HANDLE (no
 * presentation needed). instance_api is the instance's API version: newer
 * feature blocks are only asked for where both the instance and the device
 * have that version. */
void vk_probe_gather(VkInstance instance, VkSurfaceKHR surface, uint32_t instance_api, VkPhysicalDevice phys,
                     uint32_t index, vk_adapter_facts *f);
/* The verdict: fills every field of *out (zero-filled first). */
void vk_probe_judge(const vk_adapter_facts *f, vk_adapter_info *out);

/* Probes every physical device in enumeration order. On success *out is a
 * calloc'ed array of *count records (release with free) and 0 is returned;
 * -1 when there are no devices or they cannot be listed. */
int vk_probe_adapters(VkInstance instance, VkSurfaceKHR surface, uint32_t instance_api, vk_adapter_info **out,
                      uint32_t *count);
/* "[vk] gpu %u: %s uuid=%s vendor=%04x api=%u.%u: %s\n" */
int vk_probe_format_line(const vk_adapter_info *a, char *buf, size_t size);

/* The user's GPU request: from TOLVENAR_GPU when that is present and not
 * empty (env may be null), else the gpu_uuid setting when it is not empty,
 * else the gpu_index setting. index -1 is automatic, -2 matches nothing. */
typedef struct vk_gpu_request {
    int32_t index;
    uint8_t by_uuid;
    char uuid[33];
} vk_gpu_request;
void vk_gpu_request_make(const char *env, int32_t setting_index, const char *setting_uuid, vk_gpu_request *out);

/* Position of the chosen adapter in list, or -1 when none is usable.
 * *fell_back is set to 1 when a specific adapter was asked for and the
 * automatic choice was taken instead (the caller logs it). */
int vk_gpu_select(const vk_adapter_info *list, uint32_t count, const vk_gpu_request *req, int *fell_back);

/* The route (12, 13 or 14) for an adapter's route bits, given the instance's
 * minor version (2, 3 or 4) and the vulkan_api setting (12, 13, 14, 0 =
 * automatic); 0 when the adapter has no usable route. *fell_back is 1 when
 * a route was asked for and the automatic one was taken. */
uint32_t vk_route_select(uint32_t instance_minor, uint32_t requested, uint32_t routes, int *fell_back);

/* The instance API version to create for a loader version: 1.4, 1.3 or 1.2
 * (never above max_minor); 0 when the loader is older than 1.2. */
uint32_t vk_instance_api_for_loader(uint32_t loader_version, uint32_t max_minor);
/* The loader's version (vkEnumerateInstanceVersion), 1.0 when missing. */
uint32_t vk_loader_version(void);

/* A probe of its own, apart from any running device: a hidden 64 x 64
 * window titled "Pellum GPU probe", its surface and an instance of at most
 * 1.<max_minor>, every adapter examined, everything destroyed again. error
 * is "" on success; instance_api is the version the instance was made with
 * (what the route choice starts from). list is calloc'ed (free it). */
typedef struct gpu_probe_state {
    vk_adapter_info *list;
    uint32_t count;
    char error[256];
    uint8_t probed;
    uint32_t instance_api;
} gpu_probe_state;
void vk_probe_hidden(uint32_t max_minor, gpu_probe_state *out);

/* The launcher's probe (instance at most 1.3) into g_gpu_probe. Runs once
 * until gpu_probe_clear. The runtime's early DLSS check probes with the
 * runtime's own instance level through vk_probe_hidden. */
extern gpu_probe_state g_gpu_probe;
void gpu_probe(void);
void gpu_probe_clear(void);

#ifdef __cplusplus
}
#endif
