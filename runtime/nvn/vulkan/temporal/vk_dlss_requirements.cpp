/* Whether an adapter and device can take what Streamline asks for DLSS:
 * its device extensions merged into the device's list, its Vulkan 1.2 and
 * 1.3 features named by their members in the core feature structures. */
#include <cstring>

#include "runtime/nvn/vulkan/temporal/vk_dlss_internal.h"

namespace {

constexpr uint32_t kNvidia = 0x10DE;
// Cap on the graphics plus compute queues asked for beyond the host's own; checked first, it also
// keeps 1 + extra from wrapping.
constexpr uint32_t kMaxExtraQueues = 15;

// X-macro list of VkPhysicalDeviceVulkan12Features member names; each becomes a table row with its
// stringized name and offsetof, so a misspelt name fails to compile instead of reading the wrong
// member.
#define DLSS_FEATURES_12(X)                                                                                        \
    X(samplerMirrorClampToEdge) X(drawIndirectCount) X(storageBuffer8BitAccess) X(uniformAndStorageBuffer8BitAccess) \
    X(storagePushConstant8) X(shaderBufferInt64Atomics) X(shaderSharedInt64Atomics) X(shaderFloat16) X(shaderInt8)   \
    X(descriptorIndexing) X(shaderInputAttachmentArrayDynamicIndexing)                                               \
    X(shaderUniformTexelBufferArrayDynamicIndexing) X(shaderStorageTexelBufferArrayDynamicIndexing)                 \
    X(shaderUniformBufferArrayNonUniformIndexing) X(shaderSampledImageArrayNonUniformIndexing)                       \
    X(shaderStorageBufferArrayNonUniformIndexing) X(shaderStorageImageArrayNonUniformIndexing)                       \
    X(shaderInputAttachmentArrayNonUniformIndexing) X(shaderUniformTexelBufferArrayNonUniformIndexing)               \
    X(shaderStorageTexelBufferArrayNonUniformIndexing) X(descriptorBindingUniformBufferUpdateAfterBind)              \
    X(descriptorBindingSampledImageUpdateAfterBind) X(descriptorBindingStorageImageUpdateAfterBind)                  \
    X(descriptorBindingStorageBufferUpdateAfterBind) X(descriptorBindingUniformTexelBufferUpdateAfterBind)           \
    X(descriptorBindingStorageTexelBufferUpdateAfterBind) X(descriptorBindingUpdateUnusedWhilePending)               \
    X(descriptorBindingPartiallyBound) X(descriptorBindingVariableDescriptorCount) X(runtimeDescriptorArray)         \
    X(samplerFilterMinmax) X(scalarBlockLayout) X(imagelessFramebuffer) X(uniformBufferStandardLayout)              \
    X(shaderSubgroupExtendedTypes) X(separateDepthStencilLayouts) X(hostQueryReset) X(timelineSemaphore)             \
    X(bufferDeviceAddress) X(bufferDeviceAddressCaptureReplay) X(bufferDeviceAddressMultiDevice)                     \
    X(vulkanMemoryModel) X(vulkanMemoryModelDeviceScope) X(vulkanMemoryModelAvailabilityVisibilityChains)            \
    X(shaderOutputViewportIndex) X(shaderOutputLayer) X(subgroupBroadcastDynamicId)

#define DLSS_FEATURES_13(X)                                                                                        \
    X(robustImageAccess) X(inlineUniformBlock) X(descriptorBindingInlineUniformBlockUpdateAfterBind)                 \
    X(pipelineCreationCacheControl) X(privateData) X(shaderDemoteToHelperInvocation) X(shaderTerminateInvocation)    \
    X(subgroupSizeControl) X(computeFullSubgroups) X(synchronization2) X(textureCompressionASTC_HDR)                 \
    X(shaderZeroInitializeWorkgroupMemory) X(dynamicRendering) X(shaderIntegerDotProduct) X(maintenance4)

// Locates one VkBool32 member: which of the two feature structures holds it and its byte offset
// there.
struct feature_row {
    const char *name;
    bool v13; /* a member of the 1.3 structure, else of the 1.2 one */
    size_t at;
};
#define ROW_12(m) {#m, false, offsetof(VkPhysicalDeviceVulkan12Features, m)},
#define ROW_13(m) {#m, true, offsetof(VkPhysicalDeviceVulkan13Features, m)},
const feature_row kFeatures[] = {DLSS_FEATURES_12(ROW_12) DLSS_FEATURES_13(ROW_13)};
#undef ROW_12
#undef ROW_13

// Linear search by exact string; a null name or one absent from the table gives nullptr.
const feature_row *row_of(const char *name)
{
    for (const feature_row &r : kFeatures)
        if (name && std::strcmp(r.name, name) == 0) return &r;
    return nullptr;
}

bool listed(const char *const *list, uint32_t count, const char *name)
{
    for (uint32_t i = 0; i < count; i++)
        if (std::strcmp(list[i], name) == 0) return true;
    return false;
}

}  // namespace

// Reads the named flag by copying the VkBool32 at its offset. *known tells a name outside the
// table (false, result false) from a disabled flag (true, result false).
bool dlss_feature_get(const VkPhysicalDeviceVulkan12Features &f12, const VkPhysicalDeviceVulkan13Features &f13,
                      const char *name, bool *known)
{
    const feature_row *r = row_of(name);
    *known = r != nullptr;
    if (!r) return false;
    const char *base = r->v13 ? reinterpret_cast<const char *>(&f13) : reinterpret_cast<const char *>(&f12);
    VkBool32 v;
    std::memcpy(&v, base + r->at, sizeof v);
    return v == VK_TRUE;
}

// Sets the named flag to VK_TRUE; names outside the table are ignored and nothing else changes.
void dlss_feature_set(VkPhysicalDeviceVulkan12Features *f12, VkPhysicalDeviceVulkan13Features *f13, const char *name)
{
    const feature_row *r = row_of(name);
    if (!r) return;
    char *base = r->v13 ? reinterpret_cast<char *>(f13) : reinterpret_cast<char *>(f12);
    const VkBool32 on = VK_TRUE;
    std::memcpy(base + r->at, &on, sizeof on);
}

// Requires kNvidia as vendor and Vulkan 1.3 or later, every requested device extension present,
// every known requested feature enabled, and room in the queue family for the host's queue plus
// the extras.
bool dlss_requirements_met(const dlss_requirements &req, uint32_t vendor, uint32_t api,
                           const std::vector<std::string> &device_exts, const VkPhysicalDeviceVulkan12Features &f12,
                           const VkPhysicalDeviceVulkan13Features &f13, uint32_t family_queues)
{
    if (vendor != kNvidia || api < VK_API_VERSION_1_3) return false;
    for (const std::string &e : req.device_exts) {
        bool found = false;
        for (const std::string &have : device_exts) found = found || have == e;
        if (!found) return false;
    }
    for (const std::vector<std::string> *names : {&req.features12, &req.features13})
        for (const std::string &name : *names) {
            bool known = false;
            // Only a known feature that reads false fails the check; names outside the table are
            // skipped.
            if (!dlss_feature_get(f12, f13, name.c_str(), &known) && known) return false;
        }
    const uint32_t extra = req.graphics_queues + req.compute_queues;
    // Example: 1 graphics and 1 compute extra give extra 2, so the family needs at least 3 queues.
    return extra <= kMaxExtraQueues && family_queues >= 1 + extra;
}

// Appends each string of add that list lacks, in order and without duplicates, and fails before
// writing anything if they would not fit. The appended pointers point into add's strings, so add
// must outlive every use of list.
bool dlss_merge_extensions(const char **list, uint32_t *count, uint32_t capacity, const std::vector<std::string> &add)
{
    // Keeps capacity - *count below from wrapping.
    if (*count > capacity) return false;
    uint32_t missing = 0;
    // Counts distinct missing names: a name repeated in add counts only at its first occurrence.
    for (size_t i = 0; i < add.size(); i++) {
        bool earlier = false;
        for (size_t j = 0; j < i; j++) earlier = earlier || add[j] == add[i];
        if (!earlier && !listed(list, *count, add[i].c_str())) missing++;
    }
    if (missing > capacity - *count) return false;
    // Each append raises *count, so a later repeat in add finds the earlier copy. Example:
    // capacity 8, count 6, add {a, b, a} with neither listed gives missing 2, and list ends at
    // count 8.
    for (const std::string &e : add)
        if (!listed(list, *count, e.c_str())) list[(*count)++] = e.c_str();
    return true;
}
