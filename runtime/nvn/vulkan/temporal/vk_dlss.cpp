/* The DLSS bridge's decisions at window creation, in the order device
 * bring-up asks for them: the early chain up to Streamline's requirements,
 * the adapter check, the device's extensions, features and queues, and
 * Streamline's hold on the device. Each failure leaves a status text and
 * one "[dlss] " line, and DLSS unavailable. */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/plat/plat.h"
#include "runtime/core/settings.h"
#include "runtime/nvn/vulkan/temporal/vk_dlss_internal.h"
#include "shared/upscaler_libs.h"

// Streamline's loader file name, joined to the program's folder in dlss_early_verdict to form the
// loader's path.
const char kDlssLoaderName[] = DLSS_LOADER_FILE;

namespace {

// PCI vendor id compared with the selected adapter's vendor; any other vendor stops the chain with
// kNotNvidia.
constexpr uint32_t kNvidia = 0x10DE;
// Structure versions written into the Streamline headers of the Vulkan info and adapter info
// passed in dlss_device_created.
constexpr uint32_t kVulkanInfoVersion = 3, kAdapterInfoVersion = 1;

// The status texts the options menu shows, as Streamline's steps leave them.
const char kNotInitialised[] = "No inicializado; se comprueba al iniciar";
// Returned first by dlss_early_verdict when the setting does not ask for DLSS or TAVO_TMP_OFF is
// set, before any adapter is looked at.
const char kNotRequested[] = "DLSS no solicitado (elige Automático o DLSS y reinicia)";
const char kNoAdapter[] = "No se pudo comprobar el adaptador Vulkan";
const char kNotNvidia[] = "La GPU seleccionada no es NVIDIA RTX; DLSS desactivado";
const char kRoute12[] = "DLSS requiere la ruta Vulkan 1.3 o 1.4";
const char kNoExePath[] = "Ruta del ejecutable no disponible";
const char kUnsigned[] = "Falta el runtime oficial o su firma NVIDIA no es válida";
const char kAdapterUnfit[] = "GPU/controlador sin los requisitos DLSS de Vulkan; se usa escalado alternativo";
const char kTooManyExtensions[] = "Demasiadas extensiones opcionales DLSS; se usa escalado alternativo";
// printf formats: dlss_drop fills %d with Streamline's nonzero result code.
const char kVulkanInfoFailed[] = "No se pudo preparar DLSS en Vulkan (SDK %d)";
const char kNotSupported[] = "DLSS no compatible con esta GPU/controlador (SDK %d)";

// Built at static initialisation so that dlss_status has a text to show before dlss_init_early
// runs.
dlss_state g_dlss = [] {
    dlss_state s;
    std::snprintf(s.status, sizeof s.status, "%s", kNotInitialised);
    return s;
}();

void vset_status(const char *fmt, va_list ap)
{
    // vsnprintf truncates to the 255 characters the buffer holds plus its terminator, so the
    // logged line is the stored text, not the full formatted one.
    std::vsnprintf(g_dlss.status, sizeof g_dlss.status, fmt, ap);
    std::fprintf(stderr, "[dlss] %s\n", g_dlss.status);
}

// The probe of every adapter, with the runtime's own instance level.
gpu_probe_state *probe()
{
    // Static so that the pointer handed out through f.probe stays valid after probe returns; the
    // previous list is freed before each new probe refills it, and freeing a null list on the
    // first call is a no-op.
    static gpu_probe_state st;
    std::free(st.list);
    vk_probe_hidden(4, &st);
    return &st;
}

}  // namespace

dlss_state &dlss_bridge(void) { return g_dlss; }

void dlss_set_status(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vset_status(fmt, ap);
    va_end(ap);
}

void dlss_drop(const char *fmt, ...)
{
    // Clearing requirements_known makes dlss_instance_exts, dlss_device_requirements and
    // dlss_device_created return early from then on; clearing ready makes dlss_available false.
    g_dlss.requirements_known = false;
    g_dlss.ready = false;
    va_list ap;
    va_start(ap, fmt);
    vset_status(fmt, ap);
    va_end(ap);
}

sl_header dlss_sl_header(const sl_guid &type, uint64_t version)
{
    sl_header h{};
    h.type = type;
    h.version = version;
    return h;
}

// Checks run in a fixed order and the first failing one gives its status text: request, probe,
// adapter vendor, route, program folder, loader trust; null only when all pass.
const char *dlss_early_verdict(const dlss_early_facts &f, std::string *loader, dlss_loader_image *image)
{
    if (!f.requested || f.tmp_off) return kNotRequested;
    // A non-empty error text means the probe did not run; an empty list gives the same verdict.
    if (!f.probe || f.probe->error[0] || f.probe->count == 0) return kNoAdapter;
    int fell_back = 0;
    const int pick = vk_gpu_select(f.probe->list, f.probe->count, &f.request, &fell_back);
    // A negative pick means no adapter matched the request; the fell_back flag is not consulted.
    if (pick < 0 || f.probe->list[pick].vendor != kNvidia) return kNotNvidia;
    const uint32_t minor = VK_API_VERSION_MINOR(f.probe->instance_api);
    // A route of 12 is the one DLSS cannot run on, whatever the instance, the setting and the
    // adapter's own routes led vk_route_select to.
    if (vk_route_select(minor, f.vulkan_api, f.probe->list[pick].routes, &fell_back) == 12) return kRoute12;
    if (!f.exe_dir) return kNoExePath;
    *loader = std::string(f.exe_dir) + "/" + kDlssLoaderName;
    // With no image wanted, null out-pointers go to the trust check so that no bytes are handed
    // back.
    uint8_t **bytes = image ? &image->bytes : nullptr;
    size_t *size = image ? &image->size : nullptr;
    // Any result other than PIN_TRUSTED stops here, including a missing pin or a missing loader.
    if (dlss_loader_trust(f.exe_dir, bytes, size) != PIN_TRUSTED) return kUnsigned;
    return nullptr;
}

const dlss_requirements *dlss_known_requirements(void) { return g_dlss.requirements_known ? &g_dlss.req : nullptr; }

void dlss_requirements_set(const dlss_requirements *req)
{
    // Null makes the requirements unknown and resets them to empty, so stale extension names
    // cannot be read later.
    g_dlss.requirements_known = req != nullptr;
    g_dlss.req = req ? *req : dlss_requirements{};
}

extern "C" {

__attribute__((visibility("default"))) int dlss_init_early(void)
{
    dlss_early_facts f;
    // "auto" counts as a request as well as an explicit DLSS choice.
    f.requested = g_settings.upscaler_auto || g_settings.upscaler == SETTINGS_UPSCALER_DLSS;
    f.tmp_off = std::getenv("TAVO_TMP_OFF") != nullptr;
    // The probe runs only when it can matter; otherwise f.probe stays null and the verdict already
    // stops at kNotRequested.
    if (f.requested && !f.tmp_off) f.probe = probe();
    // TOLVENAR_GPU, when set, takes part in the request together with the settings' index and
    // UUID, in the way vk_gpu_request_make combines them.
    vk_gpu_request_make(std::getenv("TOLVENAR_GPU"), g_settings.gpu_index, g_settings.gpu_uuid, &f.request);
    f.vulkan_api = g_settings.vulkan_api;
    char dir[4096];
    // When the folder cannot be found exe_dir stays null and the verdict stops at kNoExePath.
    if (plat_exe_dir(dir, sizeof dir)) f.exe_dir = dir;
    std::string loader;
    dlss_loader_image image;
    // image lives on this stack frame, so the checked bytes are reachable by dlss_load_streamline
    // through the pointer passed below.
    if (const char *stop = dlss_early_verdict(f, &loader, &image)) {
        dlss_set_status("%s", stop);
        return 0;
    }
    return dlss_load_streamline(f.exe_dir, &image) ? 1 : 0;
}

__attribute__((visibility("default"))) uint32_t dlss_instance_exts(const char **names, uint32_t capacity)
{
    const dlss_requirements *req = dlss_known_requirements();
    if (!req || !names) return 0;
    uint32_t n = 0;
    // Names beyond capacity are skipped without notice; the pointers point into g_dlss.req and
    // stay valid only until the requirements are replaced.
    for (const std::string &e : req->instance_exts)
        if (n < capacity) names[n++] = e.c_str();
    return n;
}

__attribute__((visibility("default"))) void dlss_validate_adapter(VkPhysicalDevice phys, uint32_t api,
                                                                  uint32_t queue_family)
{
    const dlss_requirements *req = dlss_known_requirements();
    if (!req) return;
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(phys, &props);
    std::vector<std::string> exts;
    uint32_t n = 0;
    // Standard two-call enumeration; if either call fails, listed is false and the adapter is
    // rejected below.
    bool listed = vkEnumerateDeviceExtensionProperties(phys, nullptr, &n, nullptr) == VK_SUCCESS;
    std::vector<VkExtensionProperties> props_list(n);
    listed = listed && vkEnumerateDeviceExtensionProperties(phys, nullptr, &n, props_list.data()) == VK_SUCCESS;
    for (uint32_t i = 0; listed && i < n; i++) exts.push_back(props_list[i].extensionName);
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &f13};
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f12};
    // Below 1.3 the feature structures stay zeroed; dlss_requirements_met rejects such an api
    // anyway.
    if (api >= VK_API_VERSION_1_3) vkGetPhysicalDeviceFeatures2(phys, &f2);
    uint32_t nfam = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(phys, &nfam, nullptr);
    std::vector<VkQueueFamilyProperties> fams(nfam);
    vkGetPhysicalDeviceQueueFamilyProperties(phys, &nfam, fams.data());
    // A family index outside the list gives 0 queues, which dlss_requirements_met treats as no
    // such family.
    const uint32_t queues = queue_family < nfam ? fams[queue_family].queueCount : 0;
    if (!listed || !dlss_requirements_met(*req, props.vendorID, api, exts, f12, f13, queues))
        dlss_drop("%s", kAdapterUnfit);
}

__attribute__((visibility("default"))) uint32_t dlss_device_requirements(const char **exts, uint32_t *count,
                                                                         uint32_t capacity,
                                                                         VkPhysicalDeviceVulkan12Features *f12,
                                                                         VkPhysicalDeviceVulkan13Features *f13,
                                                                         uint32_t *graphics_queues,
                                                                         uint32_t *compute_queues)
{
    *graphics_queues = *compute_queues = 0;
    const dlss_requirements *req = dlss_known_requirements();
    if (!req) return 0;
    // On failure the caller's list is untouched and both queue counts stay 0, as set at entry.
    if (!dlss_merge_extensions(exts, count, capacity, req->device_exts)) {
        dlss_drop("%s", kTooManyExtensions);
        return 0;
    }
    // Both lists go through dlss_feature_set, which looks the name up in either structure, so a
    // name listed under the other version still lands in the right one.
    for (const std::string &name : req->features12) dlss_feature_set(f12, f13, name.c_str());
    for (const std::string &name : req->features13) dlss_feature_set(f12, f13, name.c_str());
    *graphics_queues = req->graphics_queues;
    *compute_queues = req->compute_queues;
    // The return value equals *compute_queues.
    return req->compute_queues;
}

__attribute__((visibility("default"))) void dlss_device_created(VkInstance instance, VkPhysicalDevice phys,
                                                                VkDevice device, uint32_t queue_family)
{
    const dlss_requirements *req = dlss_known_requirements();
    // Both are needed: requirements still known (no drop since) and slInit having succeeded.
    if (!req || !g_dlss.initialised) return;
    g_dlss.device = device;
    // The runtime's own queue is index 0 of the family; bring-up made
    // Streamline's graphics queues after it, then its compute queues.
    sl_vulkan_info info{};
    info.h = dlss_sl_header(kSlVulkanInfoType, kVulkanInfoVersion);
    info.device = device;
    info.instance = instance;
    info.physical_device = phys;
    // Queue 0 is the runtime's, graphics queues follow from 1, compute after them; e.g. 1 graphics
    // and 2 compute give graphics index 1 and compute index 2.
    info.compute_queue_index = req->compute_queues ? req->graphics_queues + 1 : 0;
    info.compute_queue_family = queue_family;
    info.graphics_queue_index = req->graphics_queues ? 1 : 0;
    info.graphics_queue_family = queue_family;
    // Any nonzero result is a failure; its code goes into the status text.
    if (const sl_result r = g_dlss.sl.set_vulkan_info(&info)) {
        dlss_drop(kVulkanInfoFailed, (int)r);
        return;
    }
    sl_adapter_info adapter{};
    adapter.h = dlss_sl_header(kSlAdapterInfoType, kAdapterInfoVersion);
    adapter.physical_device = phys;
    if (const sl_result r = g_dlss.sl.is_feature_supported(kSlFeatureDlss, &adapter)) {
        dlss_drop(kNotSupported, (int)r);
        return;
    }
    void *fn = nullptr;
    // A missing function is only logged: the status keeps its earlier text and ready stays false,
    // so dlss_available reports false.
    if (g_dlss.sl.get_feature_function(kSlFeatureDlss, "slDLSSSetOptions", &fn) != 0 || !fn) {
        std::fprintf(stderr, "[dlss] slDLSSSetOptions missing\n");
        return;
    }
    g_dlss.sl.set_options = reinterpret_cast<sl_dlss_set_options_fn>(fn);
    g_dlss.ready = true;
}

// Both the Streamline surface and a ready device are needed.
__attribute__((visibility("default"))) bool dlss_available(void) { return g_dlss.surface_made && g_dlss.ready; }

__attribute__((visibility("default"))) const char *dlss_status(void) { return g_dlss.status; }

}  // extern "C"
