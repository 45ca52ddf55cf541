/* Streamline once its loader passed the trust check: the checked bytes
 * loaded, its entry points, its initialisation with this program's
 * preferences, its shutdown at exit, and the DLSS requirements it reads.
 *
 * The loader is loaded from a sealed in-memory copy of the very bytes the
 * pin check hashed, so nothing written to the file afterwards (even by its
 * owner) is what runs. Its own dependencies resolve by the dynamic loader's
 * ordinary rules; Streamline finds its plug-ins through the plug-in folder
 * given to slInit. */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/nvn/vulkan/frame/vk_window.h"
#include "runtime/nvn/vulkan/temporal/vk_dlss_internal.h"

namespace {

constexpr uint32_t kPreferencesVersion = 1, kRequirementsVersion = 2;
constexpr uint32_t kLogDefault = 1, kLogVerbose = 2;
// Command-list state left to the host, manual hooking (the host hands over
// its device), frame-based resource tagging.
constexpr uint64_t kPreferenceFlags = 0x85;
constexpr uint32_t kEngineCustom = 0, kRenderApiVulkan = 2;
const char kEngineVersion[] = "tavo";
const char kProjectId[] = "6f1d2c84-93a7-4b5e-a0c2-7e4f9d3b1a68";

const char kLoadFailed[] = "No se pudo cargar DLSS (Win32 %lu). Comprueba DLL y Visual C++ x64";
const char kEntriesMissing[] = "El runtime Streamline no contiene todas las funciones requeridas";
const char kInitFailed[] = "Streamline no pudo iniciarse (SDK %d)";
const char kPluginFailed[] = "No se pudo cargar el plugin DLSS (SDK %d)";
const char kLoaded[] = "Runtime oficial cargado; comprobando GPU/controlador RTX";

// Kept for the process: Streamline may hold on to what slInit is given.
std::wstring g_plugin_dir;
const wchar_t *g_plugin_paths[1];
const sl_feature kFeatures[1] = {kSlFeatureDlss};

void log_message(uint32_t type, const char *message)
{
    if (type != 0 && message) std::fprintf(stderr, "[dlss] %s", message);
}

// The program's folder in wide characters (UTF-8 decoded); false when it is
// not valid UTF-8.
bool widen(const char *utf8, std::wstring *out)
{
    out->clear();
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(utf8); *p;) {
        const int extra = *p < 0x80 ? 0 : (*p >> 5) == 6 ? 1 : (*p >> 4) == 14 ? 2 : (*p >> 3) == 30 ? 3 : -1;
        if (extra < 0) return false;
        uint32_t c = extra ? *p & (0x3F >> extra) : *p;
        p++;
        for (int k = 0; k < extra; k++, p++) {
            if ((*p & 0xC0) != 0x80) return false;
            c = c << 6 | (*p & 0x3F);
        }
        out->push_back((wchar_t)c);
    }
    return true;
}

// The checked bytes in a sealed anonymous file, loaded from there. The file
// stays open so that its /proc path is never reused for another library.
void *load_bytes(const dlss_loader_image &image, unsigned long *error)
{
    const int fd = memfd_create(kDlssLoaderName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        *error = (unsigned long)errno;
        return nullptr;
    }
    size_t done = 0;
    while (done < image.size) {
        const ssize_t n = write(fd, image.bytes + done, image.size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    const int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
    if (done != image.size || fcntl(fd, F_ADD_SEALS, seals) != 0) {
        *error = (unsigned long)errno;
        close(fd);
        return nullptr;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    errno = 0;
    void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        *error = (unsigned long)errno;
        close(fd);
    }
    return module;
}

template <typename F> void *&slot(F &fn) { return reinterpret_cast<void *&>(fn); }

bool resolve(void *module, dlss_entries *e)
{
    const struct {
        const char *name;
        void *&fn;
    } rows[] = {
        {"slShutdown", slot(e->shutdown)},
        {"slInit", slot(e->init)},
        {"slGetFeatureRequirements", slot(e->get_feature_requirements)},
        {"slSetVulkanInfo", slot(e->set_vulkan_info)},
        {"slIsFeatureSupported", slot(e->is_feature_supported)},
        {"slGetFeatureFunction", slot(e->get_feature_function)},
        {"slGetNewFrameToken", slot(e->get_new_frame_token)},
        {"slSetConstants", slot(e->set_constants)},
        {"slSetTagForFrame", slot(e->set_tag_for_frame)},
        {"slEvaluateFeature", slot(e->evaluate_feature)},
        {"vkGetDeviceProcAddr", slot(e->get_device_proc_addr)},
        {"vkGetInstanceProcAddr", slot(e->get_instance_proc_addr)},
    };
    bool all = true;
    for (const auto &r : rows) {
        r.fn = dlsym(module, r.name);
        all = all && r.fn;
    }
    return all;
}

sl_preferences preferences()
{
    sl_preferences p{};
    p.h = dlss_sl_header(kSlPreferencesType, kPreferencesVersion);
    p.log_level = std::getenv("TAVO_TMP_LOG") ? kLogVerbose : kLogDefault;
    g_plugin_paths[0] = g_plugin_dir.c_str();
    p.plugin_paths = g_plugin_paths;
    p.plugin_path_count = 1;
    p.log_callback = log_message;
    p.flags = kPreferenceFlags;
    p.features = kFeatures;
    p.feature_count = 1;
    p.engine = kEngineCustom;
    p.engine_version = kEngineVersion;
    p.project_id = kProjectId;
    p.render_api = kRenderApiVulkan;
    return p;
}

std::vector<std::string> names(const char *const *list, uint32_t count)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; list && i < count; i++)
        if (list[i]) out.emplace_back(list[i]);
    return out;
}

// At process exit: Streamline shuts down once the device is idle.
void shut_down()
{
    dlss_state &g = dlss_bridge();
    if (!g.initialised || !g.sl.shutdown) return;
    if (g.device) {
        auto wait = reinterpret_cast<PFN_vkDeviceWaitIdle>(dlss_proxy(g.device, "vkDeviceWaitIdle"));
        (wait ? wait : vkDeviceWaitIdle)(g.device);
    }
    g.sl.shutdown();
    g.initialised = g.requirements_known = g.ready = g.surface_made = false;
}

}  // namespace

bool dlss_load_streamline(const char *exe_dir, dlss_loader_image *image)
{
    dlss_state &g = dlss_bridge();
    if (!widen(exe_dir, &g_plugin_dir)) {
        dlss_set_status("Ruta del ejecutable no disponible");
        return false;
    }
    unsigned long error = 0;
    void *module = load_bytes(*image, &error);
    if (!module) {
        dlss_set_status(kLoadFailed, error);
        return false;
    }
    g.module = module;
    dlss_entries e;
    if (!resolve(module, &e)) {
        dlss_set_status("%s", kEntriesMissing);
        return false;
    }
    g.sl = e;
    const sl_preferences prefs = preferences();
    if (const sl_result r = g.sl.init(&prefs, kSlSdkVersion)) {
        dlss_set_status(kInitFailed, (int)r);
        return false;
    }
    g.initialised = true;
    ui_exit_work_add(shut_down);
    sl_feature_requirements r{};
    r.h = dlss_sl_header(kSlFeatureRequirementsType, kRequirementsVersion);
    if (const sl_result res = g.sl.get_feature_requirements(kSlFeatureDlss, &r)) {
        dlss_set_status(kPluginFailed, (int)res);
        return false;
    }
    dlss_requirements req;
    req.graphics_queues = r.graphics_queues;
    req.compute_queues = r.compute_queues;
    req.device_exts = names(r.device_exts, r.device_ext_count);
    req.instance_exts = names(r.instance_exts, r.instance_ext_count);
    req.features12 = names(r.features12, r.features12_count);
    req.features13 = names(r.features13, r.features13_count);
    dlss_requirements_set(&req);
    std::snprintf(g.status, sizeof g.status, "%s", kLoaded);
    std::fprintf(stderr, "[dlss] Streamline loaded: %u instance / %u device extensions, %u + %u extra queues\n",
                 (unsigned)req.instance_exts.size(), (unsigned)req.device_exts.size(), req.graphics_queues,
                 req.compute_queues);
    return true;
}
