/*
 * Finds and rates the Vulkan adapters the runtime may use. vk_probe_gather reads one device's
 * properties, extensions, features and queue families into a vk_adapter_facts. vk_probe_judge
 * turns those facts into a vk_adapter_info with a status text, route bits and a queue family.
 * vk_probe_adapters runs both over every physical device. vk_gpu_request_make, vk_gpu_select and
 * vk_route_select choose an adapter and an API route from that list, and vk_probe_hidden runs the
 * whole probe through a hidden SDL window and a throwaway instance, keeping the result in
 * g_gpu_probe until gpu_probe_clear resets it.
 */
#include "shared/vk_probe.h"

#include <SDL3/SDL.h>
#include <SDL3/SDL_vulkan.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Packed versions order correctly as plain integers, so every version check below is a simple
// comparison.
constexpr uint32_t kApi12 = VK_MAKE_API_VERSION(0, 1, 2, 0);
constexpr uint32_t kApi13 = VK_MAKE_API_VERSION(0, 1, 3, 0);
constexpr uint32_t kApi14 = VK_MAKE_API_VERSION(0, 1, 4, 0);

// Cuts text to 255 characters and always ends it with a NUL.
void set_text(char (&dst)[256], const char *text)
{
    std::snprintf(dst, sizeof dst, "%s", text);
}

bool listed(const VkExtensionProperties *exts, uint32_t n, const char *name)
{
    for (uint32_t i = 0; i < n; i++)
        if (std::strcmp(exts[i].extensionName, name) == 0) return true;
    return false;
}

}  // namespace

extern "C" {

// The memset makes every early return leave the later flags at 0, and vk_probe_judge reads a 0
// flag as a missing capability; instance is not used.
void vk_probe_gather(VkInstance instance, VkSurfaceKHR surface, uint32_t instance_api, VkPhysicalDevice phys,
                     uint32_t index, vk_adapter_facts *f)
{
    (void)instance;
    std::memset(f, 0, sizeof *f);
    f->phys = phys;
    f->index = index;

    // The ID properties are chained so that the device UUID comes back from the same call.
    VkPhysicalDeviceIDProperties idp{};
    idp.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
    VkPhysicalDeviceProperties2 p2{};
    p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p2.pNext = &idp;
    vkGetPhysicalDeviceProperties2(phys, &p2);
    std::snprintf(f->name, sizeof f->name, "%s", p2.properties.deviceName);
    std::memcpy(f->uuid, idp.deviceUUID, 16);
    f->vendor = p2.properties.vendorID;
    f->type = (uint32_t)p2.properties.deviceType;
    f->api = p2.properties.apiVersion;
    f->driver = p2.properties.driverVersion;
    f->max_storage_buffer_range = p2.properties.limits.maxStorageBufferRange;
    // Below 1.2 nothing more is gathered, and vk_probe_judge rejects such a device by its first
    // check.
    if (f->api < kApi12) return;

    uint32_t next = 0;
    // ext_enumerated and ext_listed record which of the two steps worked, so the status can tell a
    // failed count from a failed allocation.
    if (vkEnumerateDeviceExtensionProperties(phys, nullptr, &next, nullptr) != VK_SUCCESS) return;
    f->ext_enumerated = 1;
    VkExtensionProperties *exts = next ? (VkExtensionProperties *)std::calloc(next, sizeof *exts) : nullptr;
    if (!exts) return;
    f->ext_listed = 1;
    uint32_t got = next;
    VkResult r = vkEnumerateDeviceExtensionProperties(phys, nullptr, &got, exts);
    // VK_INCOMPLETE still leaves valid entries; any other failure treats the list as empty.
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) got = 0;
    f->has_swapchain = listed(exts, got, VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    f->has_dynamic_rendering = listed(exts, got, VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME);
    f->has_synchronization2 = listed(exts, got, VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME);
    std::free(exts);

    // Feature blocks of a version are only valid where the instance and the
    // device both have it; below that the KHR blocks stand in, and only when
    // their extensions are there.
    uint32_t effective = f->api < instance_api ? f->api : instance_api;
    VkPhysicalDeviceVulkan12Features v12{};
    v12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    VkPhysicalDeviceVulkan13Features v13{};
    v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    VkPhysicalDeviceDynamicRenderingFeaturesKHR dr{};
    dr.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES_KHR;
    VkPhysicalDeviceSynchronization2FeaturesKHR s2{};
    s2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES_KHR;
    VkPhysicalDeviceFeatures2 f2{};
    f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f2.pNext = &v12;
    // tail always points at the pNext to fill next. On the 1.2 path dr and s2 are chained only
    // when their extension is listed. Example: a 1.3 device under a 1.2 instance gives effective
    // 1.2, so the KHR blocks are queried instead of v13.
    void **tail = &v12.pNext;
    if (effective >= kApi13) {
        *tail = &v13;
    } else {
        if (f->has_dynamic_rendering) {
            *tail = &dr;
            tail = &dr.pNext;
        }
        if (f->has_synchronization2) *tail = &s2;
    }
    vkGetPhysicalDeviceFeatures2(phys, &f2);
    // A block that was not chained keeps its zeroed feature values, so it reads as unsupported.
    if (effective >= kApi13) {
        f->feat_dynamic_rendering = v13.dynamicRendering == VK_TRUE;
        f->feat_synchronization2 = v13.synchronization2 == VK_TRUE;
    } else {
        f->feat_dynamic_rendering = f->has_dynamic_rendering && dr.dynamicRendering == VK_TRUE;
        f->feat_synchronization2 = f->has_synchronization2 && s2.synchronization2 == VK_TRUE;
    }
    f->feat_timeline_semaphore = v12.timelineSemaphore == VK_TRUE;
    f->feat_shader_int64 = f2.features.shaderInt64 == VK_TRUE;
    f->feat_geometry_shader = f2.features.geometryShader == VK_TRUE;

    uint32_t nfam = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(phys, &nfam, nullptr);
    if (nfam == 0) return;
    VkQueueFamilyProperties *fams = (VkQueueFamilyProperties *)std::calloc(nfam, sizeof *fams);
    if (!fams) return;
    vkGetPhysicalDeviceQueueFamilyProperties(phys, &nfam, fams);
    // The second call may lower nfam, and family_count keeps that returned number.
    f->queues_enumerated = nfam > 0;
    f->family_count = nfam;
    // Only the first VK_PROBE_MAX_FAMILIES families are recorded; vk_probe_judge limits its loop
    // the same way.
    for (uint32_t i = 0; i < nfam && i < VK_PROBE_MAX_FAMILIES; i++) {
        f->family_flags[i] = fams[i].queueFlags;
        f->family_queues[i] = fams[i].queueCount;
        // With no surface every family counts as able to present; a failed support query counts as
        // not able.
        VkBool32 present = VK_TRUE;
        if (surface != VK_NULL_HANDLE && vkGetPhysicalDeviceSurfaceSupportKHR(phys, i, surface, &present) != VK_SUCCESS)
            present = VK_FALSE;
        f->family_present[i] = present == VK_TRUE;
    }
    std::free(fams);
}

// The checks run in a fixed order. The first one that fails sets the status and returns with
// usable 0 and queue_family -1. Route bits are set before the last checks, so a rejected device
// can still carry them.
void vk_probe_judge(const vk_adapter_facts *f, vk_adapter_info *out)
{
    std::memset(out, 0, sizeof *out);
    // Each snprintf writes two hex digits and a NUL, which the next one overwrites, giving 32
    // digits in all.
    for (int i = 0; i < 16; i++) std::snprintf(out->uuid + 2 * i, 3, "%02x", f->uuid[i]);
    std::snprintf(out->name, sizeof out->name, "%s", f->name);
    out->index = f->index;
    out->vendor = f->vendor;
    out->type = f->type;
    out->api = f->api;
    out->driver = f->driver;
    out->max_storage_buffer_range = f->max_storage_buffer_range;
    out->phys = f->phys;
    out->queue_family = -1;

    if (f->api < kApi12) return set_text(out->status, "Vulkan 1.2 or newer required");
    if (!f->ext_enumerated) return set_text(out->status, "Cannot enumerate device extensions");
    if (!f->ext_listed) return set_text(out->status, "Cannot allocate device extension list");
    if (!f->has_swapchain) return set_text(out->status, "VK_KHR_swapchain unavailable");
    // A device below 1.3 needs both KHR extensions, since it has no core dynamic rendering or
    // synchronization2.
    if (f->api < kApi13 && !(f->has_dynamic_rendering && f->has_synchronization2))
        return set_text(out->status, "Vulkan 1.2 requires VK_KHR_dynamic_rendering and VK_KHR_synchronization2");
    if (!(f->feat_dynamic_rendering && f->feat_synchronization2 && f->feat_timeline_semaphore))
        return set_text(out->status, "dynamicRendering, synchronization2 and timelineSemaphore required");
    // The 1.2 route needs both extensions even on a 1.3 or 1.4 device.
    if (f->has_dynamic_rendering && f->has_synchronization2) out->routes |= VK_ROUTE_BIT_12;
    if (f->api >= kApi13) out->routes |= VK_ROUTE_BIT_13;
    if (f->api >= kApi14) out->routes |= VK_ROUTE_BIT_14;
    if (!f->feat_shader_int64) return set_text(out->status, "shaderInt64 required by translated address arithmetic");
    if (!f->feat_geometry_shader) return set_text(out->status, "geometryShader required by point sprites");
    if (!f->queues_enumerated || f->family_count == 0) return set_text(out->status, "Cannot enumerate queues");
    const uint32_t want = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    for (uint32_t i = 0; i < f->family_count && i < VK_PROBE_MAX_FAMILIES; i++) {
        if ((f->family_flags[i] & want) == want && f->family_queues[i] > 0 && f->family_present[i]) {
            out->queue_family = (int32_t)i;
            break;
        }
    }
    if (out->queue_family < 0) return set_text(out->status, "No graphics+compute+present queue");
    out->usable = 1;
    set_text(out->status, f->api >= kApi13 ? "Vulkan 1.3 core" : "Vulkan 1.2 + KHR");
}

// Returns -1 with *out null when there is no device or enumeration or allocation fails. On success
// the caller owns the calloc'ed list. One facts struct is reused because each gather clears it
// first.
int vk_probe_adapters(VkInstance instance, VkSurfaceKHR surface, uint32_t instance_api, vk_adapter_info **out,
                      uint32_t *count)
{
    *out = nullptr;
    *count = 0;
    uint32_t n = 0;
    if (vkEnumeratePhysicalDevices(instance, &n, nullptr) != VK_SUCCESS || n == 0) return -1;
    VkPhysicalDevice *devs = (VkPhysicalDevice *)std::calloc(n, sizeof *devs);
    vk_adapter_info *list = (vk_adapter_info *)std::calloc(n, sizeof *list);
    VkResult r = devs ? vkEnumeratePhysicalDevices(instance, &n, devs) : VK_ERROR_OUT_OF_HOST_MEMORY;
    if (!list || (r != VK_SUCCESS && r != VK_INCOMPLETE) || n == 0) {
        std::free(devs);
        std::free(list);
        return -1;
    }
    vk_adapter_facts facts;
    for (uint32_t i = 0; i < n; i++) {
        vk_probe_gather(instance, surface, instance_api, devs[i], i, &facts);
        vk_probe_judge(&facts, &list[i]);
    }
    std::free(devs);
    *out = list;
    *count = n;
    return 0;
}

int vk_probe_format_line(const vk_adapter_info *a, char *buf, size_t size)
{
    // Returns snprintf's result: the length the full line would have, even when buf was too small.
    return std::snprintf(buf, size, "[vk] gpu %u: %s uuid=%s vendor=%04x api=%u.%u: %s\n", a->index, a->name, a->uuid,
                         a->vendor, VK_API_VERSION_MAJOR(a->api), VK_API_VERSION_MINOR(a->api), a->status);
}

// The environment value wins, then the setting's UUID, then its index. The environment text must
// be a whole decimal number from -1 to INT32_MAX. Anything else becomes -2, which matches no
// adapter and so counts as a failed request: "abc" gives -2, while "-1" means no choice.
void vk_gpu_request_make(const char *env, int32_t setting_index, const char *setting_uuid, vk_gpu_request *out)
{
    std::memset(out, 0, sizeof *out);
    if (env && env[0]) {
        char *end = nullptr;
        errno = 0;
        long v = std::strtol(env, &end, 10);
        if (end == env || *end != '\0' || errno == ERANGE || v < -1 || v > INT32_MAX) v = -2;
        out->index = (int32_t)v;
        return;
    }
    if (setting_uuid && setting_uuid[0]) {
        out->by_uuid = 1;
        std::snprintf(out->uuid, sizeof out->uuid, "%s", setting_uuid);
        out->index = -1;
        return;
    }
    out->index = setting_index;
}

int vk_gpu_select(const vk_adapter_info *list, uint32_t count, const vk_gpu_request *req, int *fell_back)
{
    *fell_back = 0;
    // The first pass looks for an exact match, checking only usable adapters.
    for (uint32_t i = 0; i < count; i++) {
        if (!list[i].usable) continue;
        if (req->by_uuid ? std::strcmp(list[i].uuid, req->uuid) == 0
                         : req->index >= 0 && list[i].index == (uint32_t)req->index)
            return (int)i;
    }
    // The fallback ranks discrete 3, integrated 2 and others 1. Ties keep the earliest adapter,
    // and it returns -1 when none is usable.
    int best = -1, best_rank = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (!list[i].usable) continue;
        int rank = list[i].type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU     ? 3
                   : list[i].type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? 2
                                                                            : 1;
        if (rank > best_rank) {
            best = (int)i;
            best_rank = rank;
        }
    }
    // A fallback is reported only when something was asked for: a UUID, or any index other than
    // -1.
    if (best >= 0 && (req->by_uuid || req->index != -1)) *fell_back = 1;
    return best;
}

uint32_t vk_route_select(uint32_t instance_minor, uint32_t requested, uint32_t routes, int *fell_back)
{
    *fell_back = 0;
    // requested is the minor version plus 10, and bit 0 of routes stands for 12. Example:
    // instance_minor 3, requested 14 fails because 14 > 13; the loop then tries 13 and 12.
    if (requested >= 12 && requested <= 14 && requested <= instance_minor + 10 && (routes >> (requested - 12)) & 1)
        return requested;
    uint32_t route = 0;
    // The loop starts at the instance's highest version, capped at 14. An instance_minor below 2
    // starts it at 11 or lower, so no route is found and 0 is returned.
    for (uint32_t r = instance_minor >= 4 ? 14 : instance_minor + 10; r >= 12 && route == 0; r--)
        if ((routes >> (r - 12)) & 1) route = r;
    // A requested value of 0 means auto, so taking the best route is not a fallback.
    if (route && requested != 0) *fell_back = 1;
    return route;
}

uint32_t vk_instance_api_for_loader(uint32_t loader_version, uint32_t max_minor)
{
    // A loader below 1.2 gives 0, which vk_probe_hidden reports as too old.
    if (loader_version < kApi12) return 0;
    // Example: loader 1.3 with max_minor 3 gives 1.3; a loader of major 2 gives minor 4, which is
    // then capped at max_minor.
    uint32_t minor = VK_API_VERSION_MAJOR(loader_version) > 1 ? 4 : VK_API_VERSION_MINOR(loader_version);
    if (minor > 4) minor = 4;
    if (minor > max_minor) minor = max_minor;
    return VK_MAKE_API_VERSION(0, 1, minor, 0);
}

uint32_t vk_loader_version(void)
{
    // Looked up by name because loaders older than 1.1 lack this entry point; then the version is
    // taken as 1.0.
    auto fn = (PFN_vkEnumerateInstanceVersion)vkGetInstanceProcAddr(nullptr, "vkEnumerateInstanceVersion");
    uint32_t v = 0;
    if (!fn || fn(&v) != VK_SUCCESS) return VK_API_VERSION_1_0;
    return v;
}

// Holds the list that gpu_probe_clear frees.
gpu_probe_state g_gpu_probe;

void gpu_probe_clear(void)
{
    std::free(g_gpu_probe.list);
    g_gpu_probe.list = nullptr;
    g_gpu_probe.count = 0;
    g_gpu_probe.error[0] = '\0';
    g_gpu_probe.probed = 0;
    g_gpu_probe.instance_api = 0;
}

// st is reset without freeing its list, so out must own no list (gpu_probe clears it first).
// probed is set on every path, including failures.
void vk_probe_hidden(uint32_t max_minor, gpu_probe_state *out)
{
    gpu_probe_state &st = *out;
    st = gpu_probe_state{};
    auto fail = [&](const char *text) { std::snprintf(st.error, sizeof st.error, "%s", text); };

    bool sdl_started = false;
    // The video subsystem is started, and later quit, only when it was not already running.
    if (!SDL_WasInit(SDL_INIT_VIDEO)) {
        if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) {
            fail(SDL_GetError());
            st.probed = 1;
            return;
        }
        sdl_started = true;
    }
    // A window surface lets each queue family's present support be checked.
    SDL_Window *win = SDL_CreateWindow("Pellum GPU probe", 64, 64, SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN);
    VkInstance instance = VK_NULL_HANDLE;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    uint32_t api = vk_instance_api_for_loader(vk_loader_version(), max_minor);
    st.instance_api = api;
    if (!win) {
        fail(SDL_GetError());
    } else if (api == 0) {
        fail("Vulkan 1.2 loader required");
    } else {
        Uint32 n = 0;
        const char *const *exts = SDL_Vulkan_GetInstanceExtensions(&n);
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.pApplicationName = "Tolvenar";
        app.pEngineName = "Tolvenar";
        app.apiVersion = api;
        VkInstanceCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        ci.pApplicationInfo = &app;
        ci.enabledExtensionCount = exts ? n : 0;
        ci.ppEnabledExtensionNames = exts;
        if (vkCreateInstance(&ci, nullptr, &instance) != VK_SUCCESS) {
            instance = VK_NULL_HANDLE;
            fail("Cannot create Vulkan probe instance");
        } else if (!SDL_Vulkan_CreateSurface(win, instance, nullptr, &surface)) {
            surface = VK_NULL_HANDLE;
            fail(SDL_GetError());
        } else if (vk_probe_adapters(instance, surface, api, &st.list, &st.count) != 0) {
            fail("No Vulkan adapters found");
        }
    }
    // The surface goes before its instance, and the instance before the window.
    if (surface) SDL_Vulkan_DestroySurface(instance, surface, nullptr);
    if (instance) vkDestroyInstance(instance, nullptr);
    if (win) SDL_DestroyWindow(win);
    if (sdl_started) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    st.probed = 1;
}

void gpu_probe(void)
{
    if (g_gpu_probe.probed) return;
    gpu_probe_clear();
    // Instance API capped at 1.3 by max_minor 3.
    vk_probe_hidden(3, &g_gpu_probe);
}

}  // extern "C"
