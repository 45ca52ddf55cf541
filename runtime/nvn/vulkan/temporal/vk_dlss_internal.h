#pragma once
/* The DLSS bridge's decisions as functions of what they look at, for its
 * units and tests. */
#include <string>
#include <vector>

#include "runtime/nvn/vulkan/temporal/vk_dlss.h"
#include "shared/vk_probe.h"

/* Streamline's loader, looked for in the program's folder. */
extern const char kDlssLoaderName[];

/* What Streamline asks of the device for DLSS (its feature requirements). */
struct dlss_requirements {
    uint32_t graphics_queues = 0, compute_queues = 0;
    std::vector<std::string> device_exts, instance_exts, features12, features13;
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
 * far. The signature check is the last step. */
const char *dlss_early_verdict(const dlss_early_facts &facts, std::string *loader);

/* Whether the file at path is signed by "NVIDIA Corporation". Nothing can
 * be verified here, so never. */
bool dlss_signature_ok(const char *path);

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
/* Sets the status text and logs it ("[dlss] %s"). */
void dlss_set_status(const char *text);
