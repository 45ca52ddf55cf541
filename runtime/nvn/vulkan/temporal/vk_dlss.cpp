/* The DLSS bridge's decisions at window creation and what the renderer asks
 * of it afterwards. Streamline would be loaded only after its loader passed
 * the signature check; that check fails closed here, so the chain always
 * ends there or earlier and the later steps answer "unavailable" from the
 * flags they would have needed. */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/plat/plat.h"
#include "runtime/core/settings.h"
#include "runtime/nvn/vulkan/temporal/vk_dlss_internal.h"

const char kDlssLoaderName[] = "sl.interposer.so";

namespace {

constexpr uint32_t kNvidia = 0x10DE;

// The status texts the options menu shows, as Streamline's steps leave them.
const char kNotInitialised[] = "No inicializado; se comprueba al iniciar";
const char kNotRequested[] = "DLSS no solicitado (elige Automático o DLSS y reinicia)";
const char kNoAdapter[] = "No se pudo comprobar el adaptador Vulkan";
const char kNotNvidia[] = "La GPU seleccionada no es NVIDIA RTX; DLSS desactivado";
const char kRoute12[] = "DLSS requiere la ruta Vulkan 1.3 o 1.4";
const char kNoExePath[] = "Ruta del ejecutable no disponible";
const char kUnsigned[] = "Falta el runtime oficial o su firma NVIDIA no es válida";
const char kAdapterUnfit[] = "GPU/controlador sin los requisitos DLSS de Vulkan; se usa escalado alternativo";
const char kTooManyExtensions[] = "Demasiadas extensiones opcionales DLSS; se usa escalado alternativo";

struct dlss_state {
    char status[256];
    bool requirements_known = false;
    bool ready = false;            /* DLSS ready on the device */
    bool surface_made = false;
    dlss_requirements req;
    VkDevice device = VK_NULL_HANDLE;
};
dlss_state g_dlss = [] {
    dlss_state s;
    std::snprintf(s.status, sizeof s.status, "%s", kNotInitialised);
    return s;
}();

void drop_requirements(const char *status)
{
    g_dlss.requirements_known = false;
    g_dlss.ready = false;
    dlss_set_status(status);
}

// The probe of every adapter, with the runtime's own instance level.
gpu_probe_state *probe()
{
    static gpu_probe_state st;
    std::free(st.list);
    vk_probe_hidden(4, &st);
    return &st;
}

}  // namespace

void dlss_set_status(const char *text)
{
    std::snprintf(g_dlss.status, sizeof g_dlss.status, "%s", text);
    std::fprintf(stderr, "[dlss] %s\n", g_dlss.status);
}

const char *dlss_early_verdict(const dlss_early_facts &f, std::string *loader)
{
    if (!f.requested || f.tmp_off) return kNotRequested;
    if (!f.probe || f.probe->error[0] || f.probe->count == 0) return kNoAdapter;
    int fell_back = 0;
    const int pick = vk_gpu_select(f.probe->list, f.probe->count, &f.request, &fell_back);
    if (pick < 0 || f.probe->list[pick].vendor != kNvidia) return kNotNvidia;
    const uint32_t minor = VK_API_VERSION_MINOR(f.probe->instance_api);
    if (vk_route_select(minor, f.vulkan_api, f.probe->list[pick].routes, &fell_back) == 12) return kRoute12;
    if (!f.exe_dir) return kNoExePath;
    *loader = std::string(f.exe_dir) + "/" + kDlssLoaderName;
    if (!dlss_signature_ok(loader->c_str())) return kUnsigned;
    return nullptr;
}

bool dlss_signature_ok(const char *path)
{
    // Windows checks the file's Authenticode signature for "NVIDIA
    // Corporation"; nothing here can vouch for a library, and an unchecked
    // vendor library must not load.
    (void)path;
    return false;
}

const dlss_requirements *dlss_known_requirements(void) { return g_dlss.requirements_known ? &g_dlss.req : nullptr; }

void dlss_requirements_set(const dlss_requirements *req)
{
    g_dlss.requirements_known = req != nullptr;
    g_dlss.req = req ? *req : dlss_requirements{};
}

extern "C" {

__attribute__((visibility("default"))) int dlss_init_early(void)
{
    dlss_early_facts f;
    f.requested = g_settings.upscaler_auto || g_settings.upscaler == 4;
    f.tmp_off = std::getenv("TAVO_TMP_OFF") != nullptr;
    if (f.requested && !f.tmp_off) f.probe = probe();
    vk_gpu_request_make(std::getenv("TOLVENAR_GPU"), g_settings.gpu_index, g_settings.gpu_uuid, &f.request);
    f.vulkan_api = g_settings.vulkan_api;
    char dir[4096];
    if (plat_exe_dir(dir, sizeof dir)) f.exe_dir = dir;
    std::string loader;
    const char *stop = dlss_early_verdict(f, &loader);
    // The chain cannot get past the signature check here.
    dlss_set_status(stop ? stop : kUnsigned);
    return 0;
}

__attribute__((visibility("default"))) uint32_t dlss_instance_exts(const char **names, uint32_t capacity)
{
    const dlss_requirements *req = dlss_known_requirements();
    if (!req || !names) return 0;
    uint32_t n = 0;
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
    bool listed = vkEnumerateDeviceExtensionProperties(phys, nullptr, &n, nullptr) == VK_SUCCESS;
    std::vector<VkExtensionProperties> props_list(n);
    listed = listed && vkEnumerateDeviceExtensionProperties(phys, nullptr, &n, props_list.data()) == VK_SUCCESS;
    for (uint32_t i = 0; listed && i < n; i++) exts.push_back(props_list[i].extensionName);
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &f13};
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f12};
    if (api >= VK_API_VERSION_1_3) vkGetPhysicalDeviceFeatures2(phys, &f2);
    uint32_t nfam = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(phys, &nfam, nullptr);
    std::vector<VkQueueFamilyProperties> fams(nfam);
    vkGetPhysicalDeviceQueueFamilyProperties(phys, &nfam, fams.data());
    const uint32_t queues = queue_family < nfam ? fams[queue_family].queueCount : 0;
    if (!listed || !dlss_requirements_met(*req, props.vendorID, api, exts, f12, f13, queues))
        drop_requirements(kAdapterUnfit);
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
    if (!dlss_merge_extensions(exts, count, capacity, req->device_exts)) {
        drop_requirements(kTooManyExtensions);
        return 0;
    }
    for (const std::string &name : req->features12) dlss_feature_set(f12, f13, name.c_str());
    for (const std::string &name : req->features13) dlss_feature_set(f12, f13, name.c_str());
    *graphics_queues = req->graphics_queues;
    *compute_queues = req->compute_queues;
    return req->compute_queues;
}

__attribute__((visibility("default"))) void dlss_device_created(VkInstance instance, VkPhysicalDevice phys,
                                                                VkDevice device, uint32_t queue_family)
{
    (void)instance;
    (void)phys;
    (void)queue_family;
    if (!dlss_known_requirements()) return;
    // Streamline takes the device from here (its Vulkan information, the
    // feature check, the options function); without Streamline loaded
    // nothing of it runs and DLSS does not become ready.
    g_dlss.device = device;
}

__attribute__((visibility("default"))) bool dlss_create_surface(SDL_Window *window, VkInstance instance,
                                                                VkPhysicalDevice phys, uint32_t queue_family,
                                                                VkSurfaceKHR *surface)
{
    (void)window;
    (void)instance;
    (void)phys;
    (void)queue_family;
    (void)surface;
    // Only Streamline's own instance lookup could make this surface.
    return false;
}

__attribute__((visibility("default"))) PFN_vkVoidFunction dlss_proxy(VkDevice device, const char *name)
{
    (void)device;
    (void)name;
    return nullptr;
}

__attribute__((visibility("default"))) bool dlss_available(void) { return g_dlss.surface_made && g_dlss.ready; }

__attribute__((visibility("default"))) const char *dlss_status(void) { return g_dlss.status; }

__attribute__((visibility("default"))) bool dlss_evaluate(VkCommandBuffer cb, vk_tex_backend *color,
                                                          vk_tex_backend *motion, vk_tex_backend *depth,
                                                          vk_tex_backend *output, vk_tex_backend *reactive,
                                                          const float jitter[2], bool reset, const void *camera,
                                                          const double m[16])
{
    (void)cb;
    (void)color;
    (void)motion;
    (void)depth;
    (void)output;
    (void)reactive;
    if (!g_dlss.ready || !camera || !m || !jitter) return false;
    dlss_constants k;
    if (!dlss_constants_make(camera, m, jitter, reset, &k)) return false;
    // Streamline would record the evaluation here; it is never ready.
    return false;
}

}  // extern "C"
