/* Loading AMD's FidelityFX library for Vulkan, once, from where the shared
 * search finds it (the program's folder, LD_LIBRARY_PATH's folders, the
 * system's library folders: what the launcher checks before it offers FSR
 * 3.1 and frame generation). A missing library or entry point
 * is final for the run, and the library is never unloaded (its contexts and
 * swapchain outlive any one caller). Also the entry-point lookup and the
 * message callback that every context gets. */
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/temporal/vk_dlss.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr3_internal.h"
#include "shared/upscaler_libs.h"

const char kFfxLibraryName[] = FFX_VK_LIBRARY_FILE;

namespace {

enum class lib_state { unknown, loaded, failed };

// Frame generation keeps the entry points after FSR 3.1 itself failed: its
// swapchain still needs configuring.
struct load_state {
    lib_state state = lib_state::unknown;
    bool upscale_failed = false;
    ffx_entries api{};
};
load_state g_ffx;

constexpr size_t kMessageMax = 511;
constexpr size_t kNameMax = 127;

const char *const kSwapchainNames[] = {"vkCreateSwapchainKHR", "vkDestroySwapchainKHR", "vkGetSwapchainImagesKHR",
                                       "vkAcquireNextImageKHR", "vkQueuePresentKHR", "vkDeviceWaitIdle"};

void *open_library()
{
    char dir[4096], path[4096];
    const bool have_dir = plat_exe_dir(dir, sizeof dir);
    if (!ffx_library_find(have_dir ? dir : nullptr, std::getenv("LD_LIBRARY_PATH"), path, sizeof path)) return nullptr;
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

template <typename F> bool resolve(void *module, const char *name, F *out)
{
    *out = reinterpret_cast<F>(dlsym(module, name));
    return *out != nullptr;
}

bool load()
{
    void *module = open_library();
    if (!module) {
        std::fprintf(stderr, "[tmp] %s not found: FSR 3 unavailable\n", kFfxLibraryName);
        return false;
    }
    ffx_entries e{};
    const bool all = resolve(module, "ffxCreateContext", &e.create) & resolve(module, "ffxDestroyContext", &e.destroy) &
                     resolve(module, "ffxDispatch", &e.dispatch) & resolve(module, "ffxQuery", &e.query) &
                     resolve(module, "ffxConfigure", &e.configure);
    if (!all) {
        std::fprintf(stderr, "[tmp] %s: entry points missing\n", kFfxLibraryName);
        return false;
    }
    g_ffx.api = e;
    g_ffx.state = lib_state::loaded;
    std::fprintf(stderr, "[tmp] FidelityFX API loaded (FSR 3.1)\n");
    return true;
}

}  // namespace

const ffx_entries *ffx_api(void) { return g_ffx.state == lib_state::loaded ? &g_ffx.api : nullptr; }

void ffx_mark_failed(void) { g_ffx.upscale_failed = true; }

bool tmp_env_nonzero(const char *name)
{
    const char *v = std::getenv(name);
    return v && std::atoi(v) != 0;
}

bool ffx_first_five(uint32_t *counter) { return (*counter)++ < 5; }

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL ffx_device_lookup(VkDevice device, const char *name)
{
    if (!name) return nullptr;
    if (PFN_vkVoidFunction fn = vkGetDeviceProcAddr(device, name)) return fn;
    const size_t n = std::strlen(name);
    if (n < 4 || n > kNameMax || std::strcmp(name + n - 3, "KHR") != 0) return nullptr;
    char core[kNameMax + 1];
    std::memcpy(core, name, n - 3);
    core[n - 3] = '\0';
    return vkGetDeviceProcAddr(device, core);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL ffx_swapchain_lookup(VkDevice device, const char *name)
{
    if (!name) return nullptr;
    for (const char *own : kSwapchainNames)
        if (std::strcmp(name, own) == 0)
            if (PFN_vkVoidFunction fn = dlss_proxy(device, name)) return fn;
    return ffx_device_lookup(device, name);
}

std::string ffx_narrow(const wchar_t *text)
{
    std::string out;
    for (size_t i = 0; text && text[i] && out.size() < kMessageMax; i++)
        out += text[i] >= 0 && text[i] < 128 ? (char)text[i] : '?';
    return out;
}

void ffx_message(uint32_t type, const wchar_t *text)
{
    std::fprintf(stderr, "[tmp] FSR %s: %s\n", type != 0 ? "warning" : "error", ffx_narrow(text).c_str());
}

ffx_backend_vk ffx_backend(PFN_vkGetDeviceProcAddr lookup)
{
    ffx_backend_vk b{};
    b.header.type = FFX_BACKEND_VK;
    b.device = g_vk.dev;
    b.physical_device = g_vk.phys;
    b.get_device_proc_addr = lookup;
    return b;
}

extern "C" {

__attribute__((visibility("default"))) bool tmp_ffx_load(void)
{
    if (g_ffx.state == lib_state::unknown) {
        g_ffx.state = lib_state::failed;
        load();
    }
    return g_ffx.state == lib_state::loaded && !g_ffx.upscale_failed;
}

}  // extern "C"
