/* Device bring-up: the window, the instance, the adapter choice, the device
 * with its extensions and features, the queues, the allocator, the timeline
 * semaphore, the command pool and the pipeline cache. Everything lands in
 * g_vk; a failure anywhere here ends the run. */
#include <SDL3/SDL.h>
#include <SDL3/SDL_vulkan.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core/paths.h"
#include "runtime/nvn/vulkan/temporal/vk_dlss.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline_cache.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"
#include "runtime/nvn/vulkan/frame/vk_swapchain.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr3.h"
#include "runtime/nvn/vulkan/frame/vk_window.h"
#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_device_plan.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/device/vk_services.h"
#include "runtime/nvn/vulkan/device/vk_settings.h"


namespace {

constexpr char kWindowTitle[] = "Pellum";

SDL_Window *g_window;
// Set by ui_window_ready_set; backend_init polls it.
std::atomic<uint8_t> g_window_ready{0};
// Set once ui_window_init has brought everything up (the exit handler may run
// on another thread while it is still at work).
std::atomic<uint8_t> g_device_up{0};
// Created only when validation is on and the instance was made with it; otherwise it stays null.
VkDebugUtilsMessengerEXT g_messenger;

bool env_present(const char *name) { return std::getenv(name) != nullptr; }

// Maps the vendor ID to a name for the device log line; other IDs print "Unknown".
const char *vendor_name(uint32_t v)
{
    switch (v) {
    case 0x1002: return "AMD";
    case 0x10de: return "NVIDIA";
    case 0x8086: return "Intel";
    default: return "Unknown";
    }
}

// vks_load runs before the vks_ getters below are read. The fault handler check comes after window
// creation because SDL and the driver may install handlers during it.
void create_window()
{
    ui_exit_handler_register();
    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
    vks_load();
    if (!SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD)) vk_fatal("FATAL: SDL_Init: %s\n", SDL_GetError());
    int w = vks_window_w(), h = vks_window_h();
    const char *win_env = std::getenv("TOLVENAR_WINDOW");
    int ew = 0, eh = 0;
    // TOLVENAR_WINDOW as WxH, for example "1280x720", overrides the settings size only when both
    // parts parse and are positive; anything else keeps the settings size.
    if (win_env && std::sscanf(win_env, "%dx%d", &ew, &eh) == 2 && ew > 0 && eh > 0) {
        w = ew;
        h = eh;
    }
    const bool hidden = env_present("TOLVENAR_HIDDEN");
    const char *no_input = std::getenv("TOLVENAR_NO_USER_INPUT");
    // When TOLVENAR_NO_USER_INPUT is present, its number alone decides ("0" means not quiet).
    // Otherwise any of five input or test switches makes the window quiet.
    bool quiet;
    if (no_input)
        quiet = std::atoi(no_input) != 0;
    else
        quiet = env_present("TOLVENAR_INPUT") || env_present("TOLVENAR_DOORJUMP_TEST") ||
                env_present("TOLVENAR_PLACE") || env_present("TOLVENAR_HOST_INPUT") ||
                env_present("TOLVENAR_BIND_TEST");
    if (quiet) SDL_SetHint("SDL_WINDOW_ACTIVATE_WHEN_SHOWN", "0");
    SDL_WindowFlags flags = SDL_WINDOW_VULKAN | SDL_WINDOW_HIGH_PIXEL_DENSITY | SDL_WINDOW_RESIZABLE;
    if (hidden) flags |= SDL_WINDOW_HIDDEN;
    g_window = SDL_CreateWindow(kWindowTitle, w, h, flags);
    if (!g_window) vk_fatal("FATAL: SDL_CreateWindow: %s\n", SDL_GetError());
    // SDL and the Vulkan driver may put their own fault handlers in.
    plat_fault_handler_check();
    rt_window_icon(g_window);
    // Fullscreen comes only from settings, and only when neither a window size override nor a
    // hidden window was asked for.
    if (vks_fullscreen() && !win_env && !hidden) SDL_SetWindowFullscreen(g_window, true);
    dlss_init_early();
}

void create_instance()
{
    const bool validation = env_present("TOLVENAR_VK_VALIDATION");
    Uint32 nsdl = 0;
    const char *const *sdl_exts = SDL_Vulkan_GetInstanceExtensions(&nsdl);
    const char *dlss[8];
    uint32_t ndlss = dlss_instance_exts(dlss, 8);
    const char *exts[VK_MAX_INSTANCE_EXTS];
    // Merges SDL's instance extensions, up to 8 from dlss_instance_exts and, with validation, its
    // own, into exts; next is the count.
    uint32_t next = vk_instance_ext_list(sdl_exts, sdl_exts ? nsdl : 0, validation, dlss, ndlss, exts);

    // The entry point is fetched by name because old loaders lack it. A missing function, a failed
    // call or a version below 1.2 ends the run.
    auto enumerate = (PFN_vkEnumerateInstanceVersion)vkGetInstanceProcAddr(nullptr, "vkEnumerateInstanceVersion");
    uint32_t loader = 0;
    if (!enumerate || enumerate(&loader) != VK_SUCCESS || loader < VK_API_VERSION_1_2)
        vk_fatal("FATAL: [vk] Vulkan 1.2 loader required\n");
    // instance_api and api start equal; choose_adapter later sets api from the chosen route.
    g_vk.instance_api = g_vk.api = vk_instance_api_for_loader(loader, 4);

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Tolvenar";
    app.pEngineName = "Tolvenar";
    app.apiVersion = g_vk.instance_api;
    const char *layer = "VK_LAYER_KHRONOS_validation";
    VkInstanceCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ci.pApplicationInfo = &app;
    ci.enabledExtensionCount = next;
    ci.ppEnabledExtensionNames = exts;
    ci.enabledLayerCount = validation ? 1 : 0;
    ci.ppEnabledLayerNames = &layer;
    VkResult r = vkCreateInstance(&ci, nullptr, &g_vk.instance);
    bool with_messenger = validation;
    // A failed validation instance is retried once: the list is rebuilt without validation, the
    // layer count becomes 0 and the messenger is skipped. Any second failure is fatal.
    if (r != VK_SUCCESS && validation) {
        std::fprintf(stderr, "[vk] validation instance creation failed (%d); retrying without validation\n", (int)r);
        next = vk_instance_ext_list(sdl_exts, sdl_exts ? nsdl : 0, 0, dlss, ndlss, exts);
        ci.enabledExtensionCount = next;
        ci.enabledLayerCount = 0;
        with_messenger = false;
        r = vkCreateInstance(&ci, nullptr, &g_vk.instance);
    }
    if (r != VK_SUCCESS) vk_fatal("FATAL: vkCreateInstance: %d (is a Vulkan 1.2+ driver installed?)\n", (int)r);
    if (with_messenger) {
        auto create = (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(g_vk.instance,
                                                                                "vkCreateDebugUtilsMessengerEXT");
        if (create) {
            VkDebugUtilsMessengerCreateInfoEXT mi{};
            mi.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
            mi.messageSeverity = 0x1100;
            mi.messageType = 7;
            mi.pfnUserCallback = vk_validation_callback;
            // A failed messenger creation leaves it null and bring-up carries on.
            if (create(g_vk.instance, &mi, nullptr, &g_messenger) != VK_SUCCESS) g_messenger = VK_NULL_HANDLE;
        }
    }
    // The surface is needed before adapter probing, which takes it as input.
    if (!SDL_Vulkan_CreateSurface(g_window, g_vk.instance, nullptr, &g_vk.surface))
        vk_fatal("FATAL: SDL_Vulkan_CreateSurface: %s\n", SDL_GetError());
}

void choose_adapter()
{
    // Frees any earlier adapter list so a repeated call starts clean.
    std::free(g_vk_adapters);
    g_vk_adapters = nullptr;
    g_vk_adapter_count = 0;
    if (vk_probe_adapters(g_vk.instance, g_vk.surface, g_vk.instance_api, &g_vk_adapters, &g_vk_adapter_count) != 0)
        vk_fatal("FATAL: [vk] no Vulkan devices found\n");
    char line[768];
    // Every adapter's capability line is printed before the choice, so the fatal message below can
    // point at them.
    for (uint32_t i = 0; i < g_vk_adapter_count; i++) {
        vk_probe_format_line(&g_vk_adapters[i], line, sizeof line);
        std::fputs(line, stderr);
    }
    vk_gpu_request req;
    // The request combines TOLVENAR_GPU with the settings' index and uuid. vk_gpu_select may fall
    // back to automatic choice and says so through fell_back.
    vk_gpu_request_make(std::getenv("TOLVENAR_GPU"), vks_gpu_index(), vks_gpu_uuid(), &req);
    int fell_back = 0;
    int pick = vk_gpu_select(g_vk_adapters, g_vk_adapter_count, &req, &fell_back);
    if (pick < 0) vk_fatal("FATAL: [vk] no usable GPU; see per-device capability diagnostics above\n");
    if (fell_back) std::fprintf(stderr, "[vk] requested GPU unavailable/incompatible; falling back to automatic selection\n");
    const vk_adapter_info &a = g_vk_adapters[pick];
    uint32_t requested = vks_vulkan_api();
    // Routes are numbered 10 + minor version, so route 13 means 1.3: the log prints route - 10 and
    // api is built from it. fell_back is reused here for the route.
    uint32_t route = vk_route_select(VK_API_VERSION_MINOR(g_vk.instance_api), requested, a.routes, &fell_back);
    if (route == 0) vk_fatal("FATAL: [vk] selected GPU has no usable Vulkan route\n");
    if (fell_back) std::fprintf(stderr, "[vk] requested Vulkan route unavailable; using 1.%d\n", (int)route - 10);
    g_vk.phys = a.phys;
    g_vk.adapter_index = a.index;
    g_vk.queue_family = (uint32_t)a.queue_family;
    g_vk.api = VK_MAKE_API_VERSION(0, 1, route - 10, 0);
    std::fprintf(stderr, "[vk] active GPU: %s (%s); backend Vulkan %u.%u\n", a.name, a.uuid,
                 VK_API_VERSION_MAJOR(g_vk.api), VK_API_VERSION_MINOR(g_vk.api));
}

void report_device()
{
    g_vk.driver_props = {};
    g_vk.driver_props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
    VkPhysicalDeviceProperties2 p2{};
    p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p2.pNext = &g_vk.driver_props;
    vkGetPhysicalDeviceProperties2(g_vk.phys, &p2);
    g_vk.driver_props.pNext = nullptr;
    g_vk.props = p2.properties;
    vkGetPhysicalDeviceMemoryProperties(g_vk.phys, &g_vk.mem_props);
    const VkPhysicalDeviceMemoryProperties &mp = g_vk.mem_props;
    double dedicated = 0, shared = 0;
    // A heap counts as dedicated only when it is device-local and no memory type over it is
    // host-visible; every other heap counts as shared. A device-local 256 MiB heap with a
    // host-visible type adds 256 to shared.
    for (uint32_t h = 0; h < mp.memoryHeapCount; h++) {
        bool host_visible = false;
        for (uint32_t t = 0; t < mp.memoryTypeCount; t++)
            if (mp.memoryTypes[t].heapIndex == h && (mp.memoryTypes[t].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
                host_visible = true;
        double mib = (double)mp.memoryHeaps[h].size / 1048576.0;
        if ((mp.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) && !host_visible)
            dedicated += mib;
        else
            shared += mib;
    }
    const bool integrated = g_vk.props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    std::fprintf(stderr,
                 "[vk] selected %s; vendor=%s (%04x); driver=%u (%s: %s); dedicated-like heaps %.0f MiB, "
                 "shared/host-visible heaps %.0f MiB%s\n",
                 g_vk.props.deviceName, vendor_name(g_vk.props.vendorID), g_vk.props.vendorID,
                 g_vk.props.driverVersion, g_vk.driver_props.driverName, g_vk.driver_props.driverInfo, dedicated, shared,
                 integrated ? " (integrated/shared-memory class)" : "");
    std::fprintf(stderr, "[vk] using graphics+compute+present queue family %u\n", g_vk.queue_family);
    if (vk_amd_rdna3())
        std::fprintf(stderr, "[vk] AMD RDNA 3: yes (device 0x%04x, %s)\n", g_vk.props.deviceID & 0xFFFF,
                     integrated ? "integrated" : "discrete");
    dlss_validate_adapter(g_vk.phys, g_vk.api, g_vk.queue_family);
}

// has takes a context pointer and returns int so it can go to the device plan as in.listed. It
// searches the list linearly.
struct ext_set {
    std::vector<VkExtensionProperties> list;
    static int has(void *ctx, const char *name)
    {
        for (const auto &e : static_cast<ext_set *>(ctx)->list)
            if (std::strcmp(e.extensionName, name) == 0) return 1;
        return 0;
    }
};

// Every feature block the device may be asked about, chained for the query
// and, trimmed to what is enabled, for device creation.
struct feature_blocks {
    // f2 heads the chain. Each block is brace-initialised with its sType and zero elsewhere, pNext
    // included, so a block is linked only when chain_blocks picks it.
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    VkPhysicalDeviceVulkan11Features v11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
    VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan13Features v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceDynamicRenderingFeaturesKHR dr{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES_KHR};
    VkPhysicalDeviceSynchronization2FeaturesKHR s2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES_KHR};
    VkPhysicalDeviceCustomBorderColorFeaturesEXT border{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT};
    VkPhysicalDeviceVertexAttributeDivisorFeaturesEXT divisor{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_ATTRIBUTE_DIVISOR_FEATURES_EXT};
    VkPhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT feedback{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_FEATURES_EXT};
    VkPhysicalDeviceDynamicRenderingLocalReadFeaturesKHR local_read{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_LOCAL_READ_FEATURES_KHR};
    VkPhysicalDeviceFaultFeaturesEXT fault{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT};
    VkPhysicalDeviceRobustness2FeaturesEXT robust2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT};
    VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT gpl{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT};
    VkPhysicalDeviceShaderMixedFloatDotProductFeaturesVALVE mixed{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_MIXED_FLOAT_DOT_PRODUCT_FEATURES_VALVE};
};

// Byte offset of a member path within feature_blocks. The tables below store offsets, so one
// description drives the query, the enabled set and the capability bytes.
#define FEATURE_AT(path) (uint32_t) offsetof(feature_blocks, path)

// The extension blocks and the 1.1 to 1.3 blocks behind f2, in chain order.
// A block is asked about on its route when the device lists its extensions,
// and enabled when it was asked about and the plan (where it has a say)
// enables its extension.
enum route_need : uint8_t { ANY_ROUTE, ROUTE_13, ROUTE_12 };
// at and size locate the block and route limits it to an API level. ext and ext2, when non-null,
// must both be listed. plan, when non-null, is a vk_device_plan byte that must be set for the
// block to be enabled.
struct block_row {
    uint32_t at, size;
    route_need route;
    const char *ext, *ext2;
    uint8_t vk_device_plan::*plan;
};
#define BLOCK(m) FEATURE_AT(m), (uint32_t)sizeof(feature_blocks::m)
const block_row kBlocks[] = {
    {BLOCK(v11), ANY_ROUTE, nullptr, nullptr, nullptr},
    {BLOCK(v12), ANY_ROUTE, nullptr, nullptr, nullptr},
    {BLOCK(v13), ROUTE_13, nullptr, nullptr, nullptr},
    {BLOCK(dr), ROUTE_12, VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME, nullptr, nullptr},
    {BLOCK(s2), ROUTE_12, VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME, nullptr, nullptr},
    {BLOCK(border), ANY_ROUTE, VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME, nullptr, &vk_device_plan::custom_border_color},
    {BLOCK(divisor), ANY_ROUTE, VK_EXT_VERTEX_ATTRIBUTE_DIVISOR_EXTENSION_NAME, nullptr,
     &vk_device_plan::vertex_attribute_divisor},
    // The extension is enabled whenever it is listed; the flag stays only with its feature.
    {BLOCK(feedback), ANY_ROUTE, VK_EXT_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_EXTENSION_NAME, nullptr, nullptr},
    {BLOCK(local_read), ANY_ROUTE, VK_KHR_DYNAMIC_RENDERING_LOCAL_READ_EXTENSION_NAME, nullptr,
     &vk_device_plan::dynamic_rendering_local_read},
    {BLOCK(fault), ANY_ROUTE, VK_EXT_DEVICE_FAULT_EXTENSION_NAME, nullptr, &vk_device_plan::device_fault},
    {BLOCK(robust2), ANY_ROUTE, VK_EXT_ROBUSTNESS_2_EXTENSION_NAME, nullptr, &vk_device_plan::robustness2},
    {BLOCK(gpl), ANY_ROUTE, VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME, VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME,
     &vk_device_plan::pipeline_libraries},
    {BLOCK(mixed), ROUTE_13, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME, VK_VALVE_SHADER_MIXED_FLOAT_DOT_PRODUCT_EXTENSION_NAME,
     &vk_device_plan::mixed_dot},
};
#undef BLOCK
constexpr size_t kBlockCount = sizeof kBlocks / sizeof kBlocks[0];

// The features enabled at device creation, each where the device reports it
// (and, with needs, the feature it builds on) and its block is enabled.
struct feature_row {
    uint32_t at;
    uint32_t needs; /* 0: nothing */
};
#define CORE(name) {FEATURE_AT(f2.features.name), 0}
#define ON(path) {FEATURE_AT(path), 0}
// Only features named here can be enabled; every other member of the enabled blocks stays false.
const feature_row kFeatures[] = {
    CORE(robustBufferAccess), CORE(imageCubeArray), CORE(independentBlend), CORE(geometryShader),
    CORE(sampleRateShading), CORE(dualSrcBlend), CORE(logicOp), CORE(depthClamp), CORE(occlusionQueryPrecise), CORE(depthBiasClamp),
    CORE(fillModeNonSolid), CORE(wideLines), CORE(largePoints), CORE(samplerAnisotropy), CORE(textureCompressionBC),
    CORE(vertexPipelineStoresAndAtomics), CORE(fragmentStoresAndAtomics),
    CORE(shaderTessellationAndGeometryPointSize), CORE(shaderStorageImageReadWithoutFormat),
    CORE(shaderStorageImageWriteWithoutFormat), CORE(shaderClipDistance), CORE(shaderInt64), CORE(shaderInt16),
    ON(v11.storageBuffer16BitAccess),
    ON(v12.samplerMirrorClampToEdge), ON(v12.storageBuffer8BitAccess), ON(v12.uniformAndStorageBuffer8BitAccess),
    ON(v12.shaderFloat16), ON(v12.shaderInt8), ON(v12.samplerFilterMinmax), ON(v12.scalarBlockLayout),
    ON(v12.timelineSemaphore),
    ON(v13.pipelineCreationCacheControl), ON(v13.shaderDemoteToHelperInvocation), ON(v13.shaderTerminateInvocation),
    ON(v13.subgroupSizeControl), ON(v13.computeFullSubgroups), ON(v13.synchronization2), ON(v13.dynamicRendering),
    ON(v13.shaderIntegerDotProduct), ON(v13.maintenance4),
    ON(dr.dynamicRendering),
    ON(s2.synchronization2),
    ON(border.customBorderColors), ON(border.customBorderColorWithoutFormat),
    ON(divisor.vertexAttributeInstanceRateDivisor),
    ON(feedback.attachmentFeedbackLoopLayout),
    ON(local_read.dynamicRenderingLocalRead),
    ON(fault.deviceFault),
    // Robust buffer access 2 only over robust buffer access.
    {FEATURE_AT(robust2.robustBufferAccess2), FEATURE_AT(f2.features.robustBufferAccess)},
    ON(gpl.graphicsPipelineLibrary),
    ON(mixed.shaderMixedFloatDotProductFloat16AccFloat32), ON(mixed.shaderMixedFloatDotProductFloat16AccFloat16),
    ON(mixed.shaderMixedFloatDotProductBFloat16Acc), ON(mixed.shaderMixedFloatDotProductFloat8AccFloat32),
};

// The context's capability bytes that say whether a feature ended up enabled.
struct capability_row {
    // flag points at a context byte that becomes true only when the feature at at ended up
    // enabled.
    uint8_t *flag;
    uint32_t at;
};
const capability_row kCapabilities[] = {
    {&g_vk.logic_op, FEATURE_AT(f2.features.logicOp)},
    {&g_vk.occlusion_precise, FEATURE_AT(f2.features.occlusionQueryPrecise)},
    {&g_vk.sampler_anisotropy, FEATURE_AT(f2.features.samplerAnisotropy)},
    {&g_vk.sampler_minmax, FEATURE_AT(v12.samplerFilterMinmax)},
    {&g_vk.pipeline_cache_control, FEATURE_AT(v13.pipelineCreationCacheControl)},
    {&g_vk.custom_border_color, FEATURE_AT(border.customBorderColors)},
    {&g_vk.vertex_attribute_divisor, FEATURE_AT(divisor.vertexAttributeInstanceRateDivisor)},
    {&g_vk.robustness2, FEATURE_AT(robust2.robustBufferAccess2)},
    {&device_fault_on, FEATURE_AT(fault.deviceFault)},
};
#undef ON
#undef CORE
#undef FEATURE_AT

// Reads or writes the VkBool32 at a byte offset. The offsets come from FEATURE_AT, so they land on
// VkBool32 members.
VkBool32 &feature(feature_blocks &b, uint32_t at)
{
    return *reinterpret_cast<VkBool32 *>(reinterpret_cast<char *>(&b) + at);
}
VkBool32 feature(const feature_blocks &b, uint32_t at)
{
    return *reinterpret_cast<const VkBool32 *>(reinterpret_cast<const char *>(&b) + at);
}

// Links block after tail and moves tail to the block's pNext. Each block starts with sType and
// pNext, matching VkBaseOutStructure.
void chain(void **&tail, void *block)
{
    *tail = block;
    tail = reinterpret_cast<void **>(&static_cast<VkBaseOutStructure *>(block)->pNext);
}

// Chains the blocks whose flag is set behind b.f2.
void chain_blocks(feature_blocks &b, const bool (&on)[kBlockCount])
{
    // Blocks are chained in table order. The last one's pNext keeps the zero it was initialised
    // with, which ends the chain.
    void **tail = &b.f2.pNext;
    for (size_t i = 0; i < kBlockCount; i++)
        if (on[i]) chain(tail, reinterpret_cast<char *>(&b) + kBlocks[i].at);
}

// Whether the feature at this offset lies in an enabled block (f2 always is).
bool block_enabled(uint32_t at, const bool (&on)[kBlockCount])
{
    // An offset in no block's range belongs to f2's core features, which are always enabled.
    // v12.timelineSemaphore lies in v12's range, so it follows that block's flag.
    for (size_t i = 0; i < kBlockCount; i++)
        if (at >= kBlocks[i].at && at < kBlocks[i].at + kBlocks[i].size) return on[i];
    return true;
}

// The enabled set: each feature of an enabled block where the device reports
// it; then the capability bytes from what was enabled.
void enable_features(const feature_blocks &q, const bool (&on)[kBlockCount], feature_blocks &e)
{
    chain_blocks(e, on);
    for (const feature_row &f : kFeatures) {
        if (!block_enabled(f.at, on)) continue;
        // Copies what the device reported. A feature with needs is forced off when its base was
        // not reported, so robustBufferAccess2 without robustBufferAccess is disabled.
        feature(e, f.at) = f.needs && !feature(q, f.needs) ? VK_FALSE : feature(q, f.at);
    }
    // Every capability byte is written. A feature in a disabled block reads false because e
    // started zeroed.
    for (const capability_row &c : kCapabilities) *c.flag = feature(e, c.at) == VK_TRUE;
}

void create_device()
{
    const bool modern = g_vk.api >= VK_API_VERSION_1_3;
    ext_set exts;
    uint32_t n = 0;
    // Two-call enumeration. VK_INCOMPLETE is accepted the second time, and the list is trimmed to
    // the count actually returned.
    VkResult r = vkEnumerateDeviceExtensionProperties(g_vk.phys, nullptr, &n, nullptr);
    if (r != VK_SUCCESS) vk_fatal("FATAL: [vk] enumerate device extensions: %d\n", (int)r);
    exts.list.resize(n);
    r = vkEnumerateDeviceExtensionProperties(g_vk.phys, nullptr, &n, exts.list.data());
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) vk_fatal("FATAL: [vk] enumerate device extensions: %d\n", (int)r);
    exts.list.resize(n);
    auto listed = [&](const char *name) { return ext_set::has(&exts, name) != 0; };

    // Ask about every block the device could enable.
    bool asked[kBlockCount];
    for (size_t i = 0; i < kBlockCount; i++) {
        const block_row &b = kBlocks[i];
        // ROUTE_13 blocks are asked only on API 1.3 or later, ROUTE_12 blocks only below 1.3, and
        // ANY_ROUTE blocks always. Each also needs its listed extensions. On 1.2 the dr and s2
        // blocks stand in for v13.
        asked[i] = (b.route == ANY_ROUTE || (b.route == ROUTE_13) == modern) && (!b.ext || listed(b.ext)) &&
                   (!b.ext2 || listed(b.ext2));
    }
    feature_blocks q;
    chain_blocks(q, asked);
    // Fills every chained block with what the device reports.
    vkGetPhysicalDeviceFeatures2(g_vk.phys, &q.f2);
    const bool libs_listed =
        listed(VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME) && listed(VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME);
    VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT gplp{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_PROPERTIES_EXT};
    // The fast-linking property is queried only when both library extensions are listed; otherwise
    // it stays zero for the plan.
    if (libs_listed) {
        VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
        p2.pNext = &gplp;
        vkGetPhysicalDeviceProperties2(g_vk.phys, &p2);
    }

    vk_device_plan_in in{};
    // Same 10 + minor numbering as choose_adapter, so 1.3 gives 13.
    in.route = VK_API_VERSION_MINOR(g_vk.api) + 10;
    in.vendor = g_vk.props.vendorID;
    in.type = g_vk.props.deviceType;
    in.listed = ext_set::has;
    in.ctx = &exts;
    in.profile_compat = vks_gpu_profile_compat();
    in.gpu_gpl = vks_gpu_gpl();
    in.memory_budget_setting = vks_gpu_memory_budget();
    in.env_vk_budget = std::getenv("TAVO_VK_BUDGET");
    in.env_gpl = std::getenv("TOLVENAR_VK_GPL");
    in.env_tavo_gpl = std::getenv("TAVO_VK_GPL");
    in.feedback_loop_feature = q.feedback.attachmentFeedbackLoopLayout;
    in.local_read_feature = q.local_read.dynamicRenderingLocalRead;
    in.mixed_dot_f16_f32 = q.mixed.shaderMixedFloatDotProductFloat16AccFloat32;
    in.gpl_feature = q.gpl.graphicsPipelineLibrary;
    in.gpl_fast_linking = gplp.graphicsPipelineLibraryFastLinking;
    vk_device_plan plan;
    vk_device_plan_make(&in, &plan);
    if (plan.amd_integrated_declined)
        std::fprintf(stderr, "[vk] AMD integrated GPU: pipeline libraries off by conservative default\n");
    if (plan.gpl_candidate)
        std::fprintf(stderr, "[vk] graphics pipeline library: feature %d, fast linking %d\n",
                     (int)q.gpl.graphicsPipelineLibrary, (int)gplp.graphicsPipelineLibraryFastLinking);

    feature_blocks e;
    bool enabled[kBlockCount];
    // A block is enabled when it was asked and, where it has a plan flag, that flag is set.
    for (size_t i = 0; i < kBlockCount; i++) enabled[i] = asked[i] && (!kBlocks[i].plan || plan.*kBlocks[i].plan);
    enable_features(q, enabled, e);
    // Streamline's extensions, features and extra queues of the main family.
    uint32_t dlss_a = 0, dlss_b = 0;
    if (modern && g_vk.props.vendorID == 0x10de)
        dlss_device_requirements(plan.names, &plan.count, VK_MAX_DEVICE_EXTS, &e.v12, &e.v13, &dlss_a, &dlss_b);
    const VkPhysicalDeviceFeatures &have = q.f2.features, &f = e.f2.features;
    // The core 1.3 block counts on 1.3 or later and the extension blocks below it. Either feature
    // missing ends the run.
    const uint32_t dyn_rendering = modern ? e.v13.dynamicRendering : e.dr.dynamicRendering;
    const uint32_t sync2 = modern ? e.v13.synchronization2 : e.s2.synchronization2;
    g_vk.attachment_feedback_loop = plan.attachment_feedback_loop;
    g_vk.dynamic_rendering_local_read = plan.dynamic_rendering_local_read;
    g_vk.pipeline_libraries = plan.pipeline_libraries;
    g_vk.external_memory_host = plan.external_memory_host;

    if (!dyn_rendering || !sync2)
        vk_fatal("FATAL: [vk] %s lacks required Vulkan 1.3 features (dynamicRendering=%u, synchronization2=%u)\n",
                 g_vk.props.deviceName, dyn_rendering, sync2);
    // Checks the reported value, not the enabled set.
    if (!q.v12.timelineSemaphore)
        vk_fatal("FATAL: [vk] %s lacks required Vulkan 1.2 timelineSemaphore support\n", g_vk.props.deviceName);
    std::fprintf(stderr, "[vk] attachment feedback loop layout: %s\n",
                 g_vk.attachment_feedback_loop ? "on (native colour feedback)" : "not available (snapshot copies)");
    std::fprintf(stderr,
                 "[vk] optional features: int8=%u 8bit-buffer=%u scalar-layout=%u float16=%u storage16=%u "
                 "demote=%u terminate=%u maintenance4=%u pipeline-cache-control=%u minmax=%u\n",
                 e.v12.shaderInt8, e.v12.storageBuffer8BitAccess, e.v12.scalarBlockLayout, e.v12.shaderFloat16,
                 e.v11.storageBuffer16BitAccess, e.v13.shaderDemoteToHelperInvocation,
                 e.v13.shaderTerminateInvocation, e.v13.maintenance4, (unsigned)g_vk.pipeline_cache_control,
                 e.v12.samplerFilterMinmax);
    std::fprintf(stderr, "[vk] robustBufferAccess2: %s\n", g_vk.robustness2 ? "on" : "not available");
    const bool int16 = f.shaderInt16, int8 = e.v12.shaderInt8, fp16 = e.v12.shaderFloat16,
               st16 = e.v11.storageBuffer16BitAccess, st8 = e.v12.storageBuffer8BitAccess,
               idot = modern && e.v13.shaderIntegerDotProduct;
    // Needs the plan's push descriptor plus six enabled features; integer dot product counts only
    // on 1.3, since only v13 carries it.
    fsr4_device_ok = plan.push_descriptor && int16 && int8 && fp16 && st16 && st8 && idot;
    std::fprintf(stderr,
                 "[fsr4] Lite INT8 device features: %s (push-descriptor %d, int16 %d, int8 %d, float16 %d, storage16 "
                 "%d, storage8 %d, integer-dot %d; prepass: %s)\n",
                 fsr4_device_ok ? "supported" : "unavailable", (int)plan.push_descriptor, (int)int16, (int)int8,
                 (int)fp16, (int)st16, (int)st8, (int)idot,
                 plan.mixed_dot ? "native mixed FP16/FP32 dot" : "portable FP32 dot");
    // Missing 64-bit integers only warns and does not stop bring-up.
    if (!have.shaderInt64) std::fprintf(stderr, "[vk] warning: no shaderInt64 (64-bit address math in shaders)\n");

    // Queues.
    uint32_t nfam = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(g_vk.phys, &nfam, nullptr);
    VkQueueFamilyProperties fams[16];
    // At most 16 families are read; any beyond are dropped by this clamp.
    if (nfam > 16) nfam = 16;
    vkGetPhysicalDeviceQueueFamilyProperties(g_vk.phys, &nfam, fams);
    if (g_vk.queue_family >= nfam)
        vk_fatal("FATAL: [vk] selected queue family %u is outside the enumerated range %u\n", g_vk.queue_family, nfam);
    uint32_t taken[16] = {};
    // One main queue plus those the dlss requirements asked for, clamped to what the family offers
    // and to 16, the size of the priority array. 1 + 2 + 1 on a family with 2 queues gives 2.
    uint32_t main_count = 1 + dlss_a + dlss_b;
    if (main_count > fams[g_vk.queue_family].queueCount) main_count = fams[g_vk.queue_family].queueCount;
    if (main_count > 16) main_count = 16;
    taken[g_vk.queue_family] = main_count;
    g_vk.fg_family[0] = g_vk.fg_family[1] = g_vk.fg_family[2] = -1;
    // taken is passed so the frame-generation choice sees queues already used by the main family.
    // On failure all three families stay -1, and no extra queues are fetched below.
    if (tmp_frame_gen_wanted()) {
        uint8_t present[16] = {};
        for (uint32_t i = 0; i < nfam; i++) {
            VkBool32 ok = VK_FALSE;
            vkGetPhysicalDeviceSurfaceSupportKHR(g_vk.phys, i, g_vk.surface, &ok);
            present[i] = ok == VK_TRUE;
        }
        int32_t fam[3];
        uint32_t idx[3];
        if (vk_frame_gen_queues(fams, present, nfam, taken, fam, idx)) {
            for (int i = 0; i < 3; i++) {
                g_vk.fg_family[i] = fam[i];
                g_vk.fg_index[i] = idx[i];
            }
        } else {
            std::fprintf(stderr, "[vk] no free queues for frame generation (present %d acquire %d compute %d): off\n",
                         fam[0], fam[1], fam[2]);
        }
    }
    // One shared array of sixteen 1.0 priorities covers any per-family count up to 16.
    float priorities[16];
    for (float &p : priorities) p = 1.0f;
    VkDeviceQueueCreateInfo qci[16];
    uint32_t nq = 0;
    // One create info for each family with queues taken.
    for (uint32_t i = 0; i < nfam; i++) {
        if (!taken[i]) continue;
        qci[nq] = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        qci[nq].queueFamilyIndex = i;
        qci[nq].queueCount = taken[i];
        qci[nq].pQueuePriorities = priorities;
        nq++;
    }

    VkDeviceCreateInfo di{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    // Features go through the pNext chain, so pEnabledFeatures stays null.
    di.pNext = &e.f2;
    di.queueCreateInfoCount = nq;
    di.pQueueCreateInfos = qci;
    di.enabledExtensionCount = plan.count;
    di.ppEnabledExtensionNames = plan.names;
    VK_CHECK(vkCreateDevice(g_vk.phys, &di, NULL, &g_vk.dev));

    // Core names on 1.3 or later and KHR names below. Any entry that fails to resolve ends the
    // run.
    const char *names[5][2] = {{"vkCmdBeginRendering", "vkCmdBeginRenderingKHR"},
                               {"vkCmdEndRendering", "vkCmdEndRenderingKHR"},
                               {"vkCmdPipelineBarrier2", "vkCmdPipelineBarrier2KHR"},
                               {"vkQueueSubmit2", "vkQueueSubmit2KHR"},
                               {"vkCmdWriteTimestamp2", "vkCmdWriteTimestamp2KHR"}};
    PFN_vkVoidFunction fns[5];
    for (int i = 0; i < 5; i++) fns[i] = vkGetDeviceProcAddr(g_vk.dev, names[i][modern ? 0 : 1]);
    g_vk.begin_rendering = (PFN_vkCmdBeginRendering)fns[0];
    g_vk.end_rendering = (PFN_vkCmdEndRendering)fns[1];
    g_vk.pipeline_barrier2 = (PFN_vkCmdPipelineBarrier2)fns[2];
    g_vk.queue_submit2 = (PFN_vkQueueSubmit2)fns[3];
    g_vk.write_timestamp2 = (PFN_vkCmdWriteTimestamp2)fns[4];
    for (auto fn : fns)
        if (!fn) vk_fatal("FATAL: [vk] required core/KHR dispatch entry points missing\n");
    // Queue 0 of the main family is the main queue; frame-generation queues are fetched only for
    // families that were set.
    vkGetDeviceQueue(g_vk.dev, g_vk.queue_family, 0, &g_vk.queue);
    for (int i = 0; i < 3; i++)
        if (g_vk.fg_family[i] >= 0) vkGetDeviceQueue(g_vk.dev, (uint32_t)g_vk.fg_family[i], g_vk.fg_index[i], &g_vk.fg_queue[i]);
    if (modern && g_vk.props.vendorID == 0x10de)
        dlss_device_created(g_vk.instance, g_vk.phys, g_vk.dev, g_vk.queue_family);

    VmaAllocatorCreateInfo ai{};
    ai.physicalDevice = g_vk.phys;
    ai.device = g_vk.dev;
    ai.instance = g_vk.instance;
    // The allocator's API version is capped at 1.3.
    ai.vulkanApiVersion = g_vk.api < VK_API_VERSION_1_3 ? g_vk.api : VK_API_VERSION_1_3;
    if (plan.memory_budget) ai.flags |= VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT;
    VK_CHECK(vmaCreateAllocator(&ai, &g_vk.vma));

    VkSemaphoreTypeCreateInfo st{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    st.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    st.initialValue = 0;
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    si.pNext = &st;
    VK_CHECK(vkCreateSemaphore(g_vk.dev, &si, NULL, &g_vk.timeline));

    VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Lets command buffers from this pool be reset one at a time.
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = g_vk.queue_family;
    VK_CHECK(vkCreateCommandPool(g_vk.dev, &pi, NULL, &g_vk.pool));

    // Runs last, once the device exists.
    vk_pipeline_cache_load();
}

void swapchain_functions()
{
    // Defaults are the loader's entry points. When dlss_create_surface hands back its own surface,
    // SDL's surface is destroyed and replaced, and each proxy found replaces its entry. This must
    // run before vk_swapchain_create.
    g_vk_sc.sc_create = vkCreateSwapchainKHR;
    g_vk_sc.sc_destroy = vkDestroySwapchainKHR;
    g_vk_sc.sc_get_images = vkGetSwapchainImagesKHR;
    g_vk_sc.sc_acquire = vkAcquireNextImageKHR;
    g_vk_sc.sc_present = vkQueuePresentKHR;
    g_vk_sc.device_wait_idle = vkDeviceWaitIdle;
    VkSurfaceKHR own = VK_NULL_HANDLE;
    if (!dlss_create_surface(g_window, g_vk.instance, g_vk.phys, g_vk.queue_family, &own) || !own) return;
    SDL_Vulkan_DestroySurface(g_vk.instance, g_vk.surface, nullptr);
    g_vk.surface = own;
    if (auto p = dlss_proxy(g_vk.dev, "vkCreateSwapchainKHR")) g_vk_sc.sc_create = (PFN_vkCreateSwapchainKHR)p;
    if (auto p = dlss_proxy(g_vk.dev, "vkDestroySwapchainKHR")) g_vk_sc.sc_destroy = (PFN_vkDestroySwapchainKHR)p;
    if (auto p = dlss_proxy(g_vk.dev, "vkGetSwapchainImagesKHR")) g_vk_sc.sc_get_images = (PFN_vkGetSwapchainImagesKHR)p;
    if (auto p = dlss_proxy(g_vk.dev, "vkAcquireNextImageKHR")) g_vk_sc.sc_acquire = (PFN_vkAcquireNextImageKHR)p;
    if (auto p = dlss_proxy(g_vk.dev, "vkQueuePresentKHR")) g_vk_sc.sc_present = (PFN_vkQueuePresentKHR)p;
    if (auto p = dlss_proxy(g_vk.dev, "vkDeviceWaitIdle")) g_vk_sc.device_wait_idle = (PFN_vkDeviceWaitIdle)p;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) SDL_Window *ui_window(void) { return g_window; }

void ui_window_init(void)
{
    // Returns at once when a window exists, so a second call does nothing.
    if (g_window) return;
    // Each step reads what the previous one filled in g_vk: the surface needs the window, the
    // adapter choice needs the surface, and the device needs the adapter. g_device_up is set only
    // after all of them.
    create_window();
    create_instance();
    choose_adapter();
    report_device();
    create_device();
    swapchain_functions();
    // Auto mode picks 4 when dlss_available says yes, else 2; the log line names the choice.
    if (vks_upscaler_auto_or_dlss()) {
        bool dlss = dlss_available() != 0;
        vks_set_upscaler(dlss ? 4 : 2);
        std::fprintf(stderr, "[upscaler] auto selected %s\n", dlss ? "DLSS SR" : "FSR 1 spatial");
    }
    vk_swapchain_create();
    vk_exec_init();
    vk_shaders_init();
    g_device_up.store(1);
}

int ui_device_up(void) { return g_device_up.load(); }

// exchange is used only as an atomic store of 1.
void ui_window_ready_set(void) { g_window_ready.exchange(1); }

}  // extern "C"

namespace {
// Set by the first backend_init: until then nothing needs the window.
std::atomic<int> g_window_wanted{0};
}  // namespace

extern "C" {

int ui_window_wanted(void) { return g_window_wanted.load(); }

void backend_init(void)
{
    // Marks the window as wanted, then sleeps in 1 ms steps until ui_window_ready_set runs,
    // possibly on another thread. It never returns if that never happens. The printed name and
    // size come from g_vk, which ui_window_init filled.
    g_window_wanted.store(1);
    while (!g_window_ready.load()) SDL_Delay(1);
    std::fprintf(stderr, "[vk] %s, swapchain %ux%u\n", g_vk.props.deviceName, g_vk.sc_width, g_vk.sc_height);
}

}  // extern "C"
