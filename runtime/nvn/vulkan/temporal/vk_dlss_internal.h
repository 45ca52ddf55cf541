#pragma once
/* The DLSS bridge's state shared by its units, and its decisions as
 * functions of what they look at, for its units and tests. */
#include <stdlib.h>

#include <string>
#include <vector>

#include "runtime/nvn/vulkan/temporal/vk_dlss.h"
#include "runtime/nvn/vulkan/temporal/vk_dlss_sl.h"
#include "shared/vk_probe.h"

/* Streamline's loader, looked for in the program's folder. */
extern const char kDlssLoaderName[];

/* What Streamline asks of the device for DLSS (its feature requirements). */
struct dlss_requirements {
    uint32_t graphics_queues = 0, compute_queues = 0;
    std::vector<std::string> device_exts, instance_exts, features12, features13;
};

/* Streamline's entry points, resolved by name from its loader. */
struct dlss_entries {
    sl_shutdown_fn shutdown = nullptr;
    sl_init_fn init = nullptr;
    sl_get_feature_requirements_fn get_feature_requirements = nullptr;
    sl_set_vulkan_info_fn set_vulkan_info = nullptr;
    sl_is_feature_supported_fn is_feature_supported = nullptr;
    sl_get_feature_function_fn get_feature_function = nullptr;
    sl_get_new_frame_token_fn get_new_frame_token = nullptr;
    sl_set_constants_fn set_constants = nullptr;
    sl_set_tag_for_frame_fn set_tag_for_frame = nullptr;
    sl_evaluate_feature_fn evaluate_feature = nullptr;
    PFN_vkGetDeviceProcAddr get_device_proc_addr = nullptr;
    PFN_vkGetInstanceProcAddr get_instance_proc_addr = nullptr;
    sl_dlss_set_options_fn set_options = nullptr;   /* from get_feature_function */
};

/* The bridge's process-wide state. The flags are written during window
 * creation (and cleared at exit); evaluation only reads them. */
struct dlss_state {
    char status[256];
    void *module = nullptr;
    dlss_entries sl;
    bool initialised = false;          /* slInit succeeded */
    bool requirements_known = false;
    bool ready = false;                /* DLSS ready on the device */
    bool surface_made = false;
    dlss_requirements req;
    VkDevice device = VK_NULL_HANDLE;
    uint32_t frame = 0;
    uint32_t failures = 0;             /* failed evaluations */
};
dlss_state &dlss_bridge(void);

/* A trusted loader's bytes, as the pin check read them. */
struct dlss_loader_image {
    uint8_t *bytes = nullptr;
    size_t size = 0;
    dlss_loader_image() = default;
    dlss_loader_image(const dlss_loader_image &) = delete;
    dlss_loader_image &operator=(const dlss_loader_image &) = delete;
    ~dlss_loader_image() { free(bytes); }
};

/* What the early decision looks at. */
struct dlss_early_facts {
    bool requested = false;            /* the upscaler setting is "auto" or "dlss" */
    bool tmp_off = false;              /* TAVO_TMP_OFF exists, whatever its value */
    const gpu_probe_state *probe = nullptr; /* the adapter probe (error "" when it ran) */
    vk_gpu_request request{};          /* TOLVENAR_GPU, else the settings' GPU */
    uint32_t vulkan_api = 0;           /* the vulkan_api setting */
    const char *exe_dir = nullptr;     /* null when the program's folder is unknown */
};

/* The status text of the first early step that stops DLSS, or null when
 * every step passed; *loader is the loader's path once the chain got that
 * far. The trust check of the loader is the last step: when it passes, the
 * bytes it checked are in *image (which may be null when they are not
 * wanted). */
const char *dlss_early_verdict(const dlss_early_facts &facts, std::string *loader, dlss_loader_image *image);

/* Steps after the trust check: loads Streamline from the checked bytes,
 * resolves its entry points, initialises it (registering its shutdown with
 * the exit work) and reads its DLSS requirements. True when they are known;
 * otherwise the status says which step failed. */
bool dlss_load_streamline(const char *exe_dir, dlss_loader_image *image);

/* The adapter can run what req asks: NVIDIA (0x10DE), at least Vulkan 1.3,
 * every named device extension listed, every named feature supported
 * (unknown names ignored), and the family has 1 + graphics + compute queues
 * with graphics + compute at most 15 (family_queues 0: no such family). */
bool dlss_requirements_met(const dlss_requirements &req, uint32_t vendor, uint32_t api,
                           const std::vector<std::string> &device_exts, const VkPhysicalDeviceVulkan12Features &f12,
                           const VkPhysicalDeviceVulkan13Features &f13, uint32_t family_queues);

/* Appends the names of add not yet in list, in their order. False, list
 * untouched, when *count already exceeds capacity or they do not all fit. */
bool dlss_merge_extensions(const char **list, uint32_t *count, uint32_t capacity, const std::vector<std::string> &add);

/* A member of the Vulkan 1.2 or 1.3 feature structures by name: *known is
 * false for a name that is neither. */
bool dlss_feature_get(const VkPhysicalDeviceVulkan12Features &f12, const VkPhysicalDeviceVulkan13Features &f13,
                      const char *name, bool *known);
void dlss_feature_set(VkPhysicalDeviceVulkan12Features *f12, VkPhysicalDeviceVulkan13Features *f13, const char *name);

/* The requirements as known now (null when they are not), and, for tests,
 * what Streamline would have told. */
const dlss_requirements *dlss_known_requirements(void);
void dlss_requirements_set(const dlss_requirements *req);
/* Sets the status text (formatted into its 256 characters) and logs it
 * ("[dlss] %s"). */
void dlss_set_status(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Drops what the adapter or device cannot take: requirements and readiness
 * go, with the status. */
void dlss_drop(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The base header of a Streamline structure. */
sl_header dlss_sl_header(const sl_guid &type, uint64_t version);
