// Test fixture: a stand-in for NVIDIA Streamline's loader, which does not
// exist on this platform; built as "sl.interposer.so" for tests only and
// never part of the package. It exports the twelve entry points the DLSS
// bridge resolves and writes one line per call into the file that
// SL_FIXTURE_RECORD names ("<call> key=value ...", structures as hex bytes
// in the order received). Its constructor writes "loaded" there first, so a
// test sees whether the library was ever loaded. Its Vulkan lookups forward
// to the system's Vulkan loader, wrapping the surface and swapchain
// commands so that their use is recorded too; its evaluation records a real
// barrier into the command buffer, as Streamline records its work there.
//
// Switches: SL_FIXTURE_FAIL=<entry point>[:<code>] makes that entry point
// fail with the code (9 by default); SL_FIXTURE_QUEUES=<graphics>,<compute>
// sets the extra queues the requirements ask for; SL_FIXTURE_NO_OPTIONS
// leaves slDLSSSetOptions out. Built without slSetTagForFrame under
// FIXTURE_NO_TAGS.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/nvn/vulkan/temporal/vk_dlss_sl.h"

// Carries only the index that slGetNewFrameToken assigns; index_of reads it back for each recorded
// call that takes a token.
struct sl_frame_token {
    uint32_t index;
};

namespace {

constexpr sl_result kDefaultFailure = 9;

// The device from the last slSetVulkanInfo; slEvaluateFeature resolves vkCmdPipelineBarrier
// through it.
VkDevice g_device;
// A ring of four tokens that slGetNewFrameToken hands out in turn, so the fifth call returns the
// first token's address again; g_token_count counts every call and picks the slot modulo four.
sl_frame_token g_tokens[4];
uint32_t g_token_count;

// Silent when SL_FIXTURE_RECORD is unset, so the library can be loaded outside a test without
// writing anything.
void note(const char *fmt, ...)
{
    const char *path = std::getenv("SL_FIXTURE_RECORD");
    if (!path) return;
    char line[16384];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the length the whole text would have had, which can exceed the buffer; the
    // clamp below keeps the newline inside it.
    int n = std::vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // With a 20000-character text, n becomes 16382, the newline goes at index 16382 and 16383
    // bytes are written; a longer text is cut, never written past the buffer.
    if ((size_t)n > sizeof line - 2) n = (int)sizeof line - 2;
    line[n++] = '\n';
    // The file is opened again for each line in append mode, so each line lands whole at the end
    // even if the file changed between calls; it is created on the first line.
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line, (size_t)n) != n) std::fputs("[sl-fixture] short record write\n", stderr);
    close(fd);
}

// Each byte becomes two lowercase digits, high nibble first, so the byte 0xa3 gives "a3"; a null
// pointer or zero length gives "-", which record_line::bytes reads back as no bytes.
std::string hex(const void *p, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; p && i < n; i++) {
        s += kDigits[b[i] >> 4];
        s += kDigits[b[i] & 15];
    }
    return s.empty() ? "-" : s;
}

// Matches the whole entry name only: with SL_FIXTURE_FAIL=slSetConstants:4,
// failure("slSetConstants") returns 4, while failure("slSet") returns 0 because the next character
// is 'C', not ':' or the end. Zero means success to every caller.
sl_result failure(const char *entry)
{
    const char *v = std::getenv("SL_FIXTURE_FAIL");
    const size_t n = std::strlen(entry);
    if (!v || std::strncmp(v, entry, n) != 0 || (v[n] != '\0' && v[n] != ':')) return 0;
    return v[n] == ':' ? (sl_result)std::atoi(v + n + 1) : kDefaultFailure;
}

// The system's Vulkan loader, whatever the program linked.
void *vulkan()
{
    // Opened once, on first use; dlsym through this handle searches the loader and its
    // dependencies, so lookups reach the loader's own vkGetInstanceProcAddr and
    // vkGetDeviceProcAddr rather than the same-named ones this library exports.
    static void *lib = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    return lib;
}

PFN_vkGetInstanceProcAddr real_gipa()
{
    return reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(vulkan(), "vkGetInstanceProcAddr"));
}

PFN_vkGetDeviceProcAddr real_gdpa()
{
    return reinterpret_cast<PFN_vkGetDeviceProcAddr>(dlsym(vulkan(), "vkGetDeviceProcAddr"));
}

// Each wrapped device command looks its real counterpart up through the loader at call time, with
// the device it was given.
template <typename F> F device_fn(VkDevice device, const char *name)
{
    return reinterpret_cast<F>(real_gdpa()(device, name));
}

// Keeps ASCII code points and turns every other wide character, such as L'é', into '?', so the
// record stays plain; a null string gives an empty result.
std::string narrow(const wchar_t *w)
{
    std::string s;
    for (size_t i = 0; w && w[i]; i++) s += w[i] > 0 && w[i] < 128 ? (char)w[i] : '?';
    return s;
}

// A null token is recorded as frame=4294967295.
uint32_t index_of(const sl_frame_token *t) { return t ? t->index : 0xFFFFFFFFu; }

// ---- the surface and swapchain commands, recorded and passed on ----------

VkInstance g_instance;

// Resolves through g_instance, so each surface wrapper stores the instance it was given before
// calling this.
template <typename F> F instance_fn(const char *name) { return reinterpret_cast<F>(real_gipa()(g_instance, name)); }

VKAPI_ATTR VkResult VKAPI_CALL create_headless(VkInstance instance, const VkHeadlessSurfaceCreateInfoEXT *ci,
                                               const VkAllocationCallbacks *a, VkSurfaceKHR *s)
{
    note("surface-create kind=headless");
    g_instance = instance;
    return instance_fn<PFN_vkCreateHeadlessSurfaceEXT>("vkCreateHeadlessSurfaceEXT")(instance, ci, a, s);
}

VKAPI_ATTR VkResult VKAPI_CALL create_xlib(VkInstance instance, const void *ci, const VkAllocationCallbacks *a,
                                           VkSurfaceKHR *s)
{
    note("surface-create kind=xlib");
    g_instance = instance;
    using fn = VkResult(VKAPI_PTR *)(VkInstance, const void *, const VkAllocationCallbacks *, VkSurfaceKHR *);
    return instance_fn<fn>("vkCreateXlibSurfaceKHR")(instance, ci, a, s);
}

VKAPI_ATTR void VKAPI_CALL destroy_surface(VkInstance instance, VkSurfaceKHR s, const VkAllocationCallbacks *a)
{
    note("surface-destroy");
    g_instance = instance;
    instance_fn<PFN_vkDestroySurfaceKHR>("vkDestroySurfaceKHR")(instance, s, a);
}

VKAPI_ATTR VkResult VKAPI_CALL create_swapchain(VkDevice d, const VkSwapchainCreateInfoKHR *ci,
                                                const VkAllocationCallbacks *a, VkSwapchainKHR *s)
{
    note("swapchain-create width=%u height=%u", ci->imageExtent.width, ci->imageExtent.height);
    return device_fn<PFN_vkCreateSwapchainKHR>(d, "vkCreateSwapchainKHR")(d, ci, a, s);
}

VKAPI_ATTR void VKAPI_CALL destroy_swapchain(VkDevice d, VkSwapchainKHR s, const VkAllocationCallbacks *a)
{
    note("swapchain-destroy");
    device_fn<PFN_vkDestroySwapchainKHR>(d, "vkDestroySwapchainKHR")(d, s, a);
}

VKAPI_ATTR VkResult VKAPI_CALL get_images(VkDevice d, VkSwapchainKHR s, uint32_t *n, VkImage *images)
{
    note("swapchain-images");
    return device_fn<PFN_vkGetSwapchainImagesKHR>(d, "vkGetSwapchainImagesKHR")(d, s, n, images);
}

VKAPI_ATTR VkResult VKAPI_CALL acquire(VkDevice d, VkSwapchainKHR s, uint64_t t, VkSemaphore sem, VkFence f,
                                       uint32_t *i)
{
    note("acquire");
    return device_fn<PFN_vkAcquireNextImageKHR>(d, "vkAcquireNextImageKHR")(d, s, t, sem, f, i);
}

// vkQueuePresentKHR carries no device, so present resolves the real command through the device
// that slSetVulkanInfo last gave.
VkDevice g_present_device;

VKAPI_ATTR VkResult VKAPI_CALL present(VkQueue q, const VkPresentInfoKHR *info)
{
    note("present");
    return device_fn<PFN_vkQueuePresentKHR>(g_present_device, "vkQueuePresentKHR")(q, info);
}

VKAPI_ATTR VkResult VKAPI_CALL wait_idle(VkDevice d)
{
    note("device-wait-idle");
    return device_fn<PFN_vkDeviceWaitIdle>(d, "vkDeviceWaitIdle")(d);
}

// Reachable only through slGetFeatureFunction; records both structures as received and honours
// SL_FIXTURE_FAIL=slDLSSSetOptions.
sl_result set_options(const sl_viewport *viewport, const sl_dlss_options *options)
{
    note("slDLSSSetOptions viewport=%s options=%s", hex(viewport, sizeof *viewport).c_str(),
         hex(options, sizeof *options).c_str());
    return failure("slDLSSSetOptions");
}

// Handed out by slGetFeatureRequirements through the non-const pointers its structure holds; the
// arrays themselves are const and must not be written.
const char *const kInstanceExts[] = {"VK_KHR_get_surface_capabilities2"};
const char *const kDeviceExts[] = {"VK_KHR_shader_clock", "VK_KHR_swapchain"};
// The third name is no member of the Vulkan 1.2 feature structure, so the caller receives one name
// it cannot match.
const char *const kFeatures12[] = {"bufferDeviceAddress", "shaderOutputLayer", "notAFeature"};
const char *const kFeatures13[] = {"privateData"};

__attribute__((constructor)) void loaded() { note("loaded"); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) sl_result slInit(const sl_preferences *p, uint64_t sdk_version)
{
    std::string paths;
    // Plugin paths are joined with '|' and feature ids with ','; an empty list records an empty
    // value, as in "plugins=".
    for (uint32_t i = 0; i < p->plugin_path_count; i++) paths += (i ? "|" : "") + narrow(p->plugin_paths[i]);
    std::string features;
    for (uint32_t i = 0; i < p->feature_count; i++) features += (i ? "," : "") + std::to_string(p->features[i]);
    note("slInit sdk=%llx plugins=%s engine_version=%s project=%s features=%s bytes=%s",
         (unsigned long long)sdk_version, paths.c_str(), p->engine_version ? p->engine_version : "-",
         p->project_id ? p->project_id : "-", features.c_str(), hex(p, sizeof *p).c_str());
    // The callback is driven at levels 0, 1 and 2 before the failure check, so even a failing
    // slInit exercises it.
    if (p->log_callback) {
        p->log_callback(0, "fixture info\n");
        p->log_callback(1, "fixture warning\n");
        p->log_callback(2, "fixture error\n");
    }
    return failure("slInit");
}

__attribute__((visibility("default"))) sl_result slShutdown(void)
{
    note("slShutdown");
    return 0;
}

__attribute__((visibility("default"))) sl_result slGetFeatureRequirements(sl_feature feature,
                                                                          sl_feature_requirements *r)
{
    // The requirements structure is recorded as the caller hands it in, before anything is filled;
    // on failure it is returned untouched.
    note("slGetFeatureRequirements feature=%u bytes=%s", feature, hex(r, sizeof *r).c_str());
    if (sl_result f = failure("slGetFeatureRequirements")) return f;
    unsigned graphics = 0, compute = 0;
    // SL_FIXTURE_QUEUES=2,1 asks for two graphics queues and one compute queue; "2" alone sets
    // only graphics, and an unset or unparsable value leaves both at zero.
    if (const char *q = std::getenv("SL_FIXTURE_QUEUES")) std::sscanf(q, "%u,%u", &graphics, &compute);
    r->graphics_queues = graphics;
    r->compute_queues = compute;
    r->instance_ext_count = 1;
    r->instance_exts = const_cast<const char **>(kInstanceExts);
    r->device_ext_count = 2;
    r->device_exts = const_cast<const char **>(kDeviceExts);
    r->features12_count = 3;
    r->features12 = const_cast<const char **>(kFeatures12);
    r->features13_count = 1;
    r->features13 = const_cast<const char **>(kFeatures13);
    return 0;
}

__attribute__((visibility("default"))) sl_result slSetVulkanInfo(const sl_vulkan_info *info)
{
    note("slSetVulkanInfo bytes=%s", hex(info, sizeof *info).c_str());
    // Both devices are stored before the failure check, so evaluation and present still resolve
    // through this device when slSetVulkanInfo is made to fail.
    g_device = info->device;
    g_present_device = info->device;
    return failure("slSetVulkanInfo");
}

__attribute__((visibility("default"))) sl_result slIsFeatureSupported(sl_feature feature, const sl_adapter_info *a)
{
    note("slIsFeatureSupported feature=%u bytes=%s", feature, hex(a, sizeof *a).c_str());
    return failure("slIsFeatureSupported");
}

__attribute__((visibility("default"))) sl_result slGetFeatureFunction(sl_feature feature, const char *name,
                                                                      void **function)
{
    note("slGetFeatureFunction feature=%u name=%s", feature, name);
    // Only slDLSSSetOptions is known; any other name, or SL_FIXTURE_NO_OPTIONS, yields a null
    // function and code 31, and SL_FIXTURE_FAIL has no effect here.
    const bool have = std::strcmp(name, "slDLSSSetOptions") == 0 && !std::getenv("SL_FIXTURE_NO_OPTIONS");
    *function = have ? reinterpret_cast<void *>(set_options) : nullptr;
    return have ? 0 : 31;
}

__attribute__((visibility("default"))) sl_result slGetNewFrameToken(sl_frame_token **token, const uint32_t *index)
{
    note("slGetNewFrameToken index=%d", index ? (int)*index : -1);
    if (sl_result f = failure("slGetNewFrameToken")) return f;
    // The slot is chosen before the count grows: with a null index the first call uses slot 0 and
    // numbers its token 1, the second numbers its token 2, and so on; a given index is stored as
    // is.
    sl_frame_token *t = &g_tokens[g_token_count++ % 4];
    t->index = index ? *index : g_token_count;
    *token = t;
    return 0;
}

__attribute__((visibility("default"))) sl_result slSetConstants(const sl_constants *c, const sl_frame_token *frame,
                                                                const sl_viewport *viewport)
{
    note("slSetConstants frame=%u viewport=%s bytes=%s", index_of(frame), hex(viewport, sizeof *viewport).c_str(),
         hex(c, sizeof *c).c_str());
    return failure("slSetConstants");
}

#ifndef FIXTURE_NO_TAGS
__attribute__((visibility("default"))) sl_result slSetTagForFrame(const sl_frame_token *frame,
                                                                  const sl_viewport *viewport,
                                                                  const sl_resource_tag *tags, uint32_t count,
                                                                  VkCommandBuffer cb)
{
    std::string list;
    // Each tag adds its own tag= and resource= pair, so a call with three tags repeats both keys
    // three times and record_line::bytes picks one by index; a null resource pointer records "-".
    for (uint32_t i = 0; i < count; i++)
        list += " tag=" + hex(&tags[i], sizeof tags[i]) + " resource=" + hex(tags[i].resource, sizeof(sl_resource));
    note("slSetTagForFrame frame=%u viewport=%s cb=%llx count=%u%s", index_of(frame),
         hex(viewport, sizeof *viewport).c_str(), (unsigned long long)(uintptr_t)cb, count, list.c_str());
    return failure("slSetTagForFrame");
}
#endif

__attribute__((visibility("default"))) sl_result slEvaluateFeature(sl_feature feature, const sl_frame_token *frame,
                                                                   const sl_header **inputs, uint32_t count,
                                                                   VkCommandBuffer cb)
{
    // Only the first input is recorded, and only as many bytes as an sl_viewport holds; with count
    // zero the input field is "-".
    note("slEvaluateFeature feature=%u frame=%u cb=%llx count=%u input=%s", feature, index_of(frame),
         (unsigned long long)(uintptr_t)cb, count, hex(count ? inputs[0] : nullptr, sizeof(sl_viewport)).c_str());
    // A failing evaluation returns before the barrier, leaving the command buffer untouched.
    if (sl_result f = failure("slEvaluateFeature")) return f;
    // Streamline's own work lands in the caller's command buffer.
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    // The barrier orders all earlier memory writes against all later reads and writes across every
    // stage; it is looked up through g_device, so slSetVulkanInfo must have run first.
    device_fn<PFN_vkCmdPipelineBarrier>(g_device, "vkCmdPipelineBarrier")(
        cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &barrier, 0, nullptr, 0,
        nullptr);
    return 0;
}

__attribute__((visibility("default"))) PFN_vkVoidFunction vkGetInstanceProcAddr(VkInstance instance, const char *name)
{
    note("vkGetInstanceProcAddr name=%s", name);
    // Lookups with a null instance, such as those for global commands, keep the last instance
    // seen.
    if (instance) g_instance = instance;
    // Only these three surface commands are wrapped; every other name goes to the real loader
    // unchanged.
    if (std::strcmp(name, "vkCreateHeadlessSurfaceEXT") == 0) return reinterpret_cast<PFN_vkVoidFunction>(create_headless);
    if (std::strcmp(name, "vkCreateXlibSurfaceKHR") == 0) return reinterpret_cast<PFN_vkVoidFunction>(create_xlib);
    if (std::strcmp(name, "vkDestroySurfaceKHR") == 0) return reinterpret_cast<PFN_vkVoidFunction>(destroy_surface);
    return real_gipa()(instance, name);
}

__attribute__((visibility("default"))) PFN_vkVoidFunction vkGetDeviceProcAddr(VkDevice device, const char *name)
{
    note("vkGetDeviceProcAddr name=%s", name);
    const struct {
        const char *name;
        PFN_vkVoidFunction fn;
    } wrapped[] = {
        {"vkCreateSwapchainKHR", reinterpret_cast<PFN_vkVoidFunction>(create_swapchain)},
        {"vkDestroySwapchainKHR", reinterpret_cast<PFN_vkVoidFunction>(destroy_swapchain)},
        {"vkGetSwapchainImagesKHR", reinterpret_cast<PFN_vkVoidFunction>(get_images)},
        {"vkAcquireNextImageKHR", reinterpret_cast<PFN_vkVoidFunction>(acquire)},
        {"vkQueuePresentKHR", reinterpret_cast<PFN_vkVoidFunction>(present)},
        {"vkDeviceWaitIdle", reinterpret_cast<PFN_vkVoidFunction>(wait_idle)},
    };
    // Names are compared in full; a match returns the recording wrapper, and anything else gets
    // the loader's own command for this device.
    for (const auto &w : wrapped)
        if (std::strcmp(name, w.name) == 0) return w.fn;
    return real_gdpa()(device, name);
}

}  // extern "C"
