/* Loading the FSR 4 library and judging the model files, once per run: the
 * first fsr4_available call within the model size limit decides, and the
 * verdict stands. A library whose table was accepted is never unloaded (its
 * contexts may outlive any caller's interest); one that fails the table
 * check is freed again at once. */
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr4.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr4_internal.h"
#include "shared/fsr4_models.h"

// fsr4_open_library tries this name through the dynamic loader's search first, then beside the
// executable.
const char kFsr4LibraryName[] = PELLUM_FSR4_LIBRARY_NAME;

namespace {

// The largest swapchain extent fsr4_available accepts. A wider or taller output falls back to
// spatial FSR without touching the load state, so a later in-limit size can still load.
constexpr uint32_t kMaxWidth = 3840, kMaxHeight = 2160;
// Folder paths must stay below this length. It also sizes the executable-directory buffer and,
// with 64 spare bytes, the model path buffer.
constexpr size_t kMaxFolder = 4096;

// Starts as unknown. The first in-limit fsr4_available call sets failed before loading, so a load
// that stops part-way is never retried; only a load that passes every step sets ready.
enum class lib_state { unknown, failed, ready };

// A process-wide load result. fsr4_api and fsr4_asset_dir hand out api and asset_dir only while
// state is ready.
struct load_state {
    lib_state state = lib_state::unknown;
    void *module = nullptr;
    const Fsr4Api *api = nullptr;
    std::string asset_dir;
    uint32_t reported_w = 0, reported_h = 0; /* last extent reported too large */
};
load_state g_load;

// Probes a file by opening it read-only and closing it at once; nothing is read.
bool opens(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// RTLD_NOW resolves every symbol at open, so an unresolvable library fails here. On failure *why
// is overwritten, so after two failed tries it holds the second one's text.
void *try_open(const std::string &name, std::string *why)
{
    void *h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char *e = dlerror();
        *why = e ? e : "dlopen failed";
    }
    return h;
}

// fsr4_lite_models fills path with the file it judged, used only in the error lines. A result
// outside the three listed falls through to false.
bool weights_ready(const std::string &dir)
{
    char path[kMaxFolder + 64];
    switch (fsr4_lite_models(dir.c_str(), path, sizeof path)) {
    case FSR4_MODELS_READY: return true;
    case FSR4_MODELS_MISSING:
        std::fprintf(stderr,
                     "[fsr4] missing Lite weights: %s (the launcher's \"Prepare FSR 4 Lite\" makes them)\n", path);
        return false;
    case FSR4_MODELS_INVALID: std::fprintf(stderr, "[fsr4] invalid Lite weights: %s\n", path); return false;
    }
    return false;
}

// The library, its table, the asset folder and the weights, in that order;
// the first that fails prints its line.
bool load()
{
    // When plat_exe_dir fails, both the library search and the folder choice skip the executable
    // directory.
    char exe_dir[kMaxFolder];
    const bool have_dir = plat_exe_dir(exe_dir, sizeof exe_dir);
    std::string why;
    void *module = fsr4_open_library(std::getenv("PELLUM_FSR4_LIBRARY"), have_dir ? exe_dir : nullptr, &why);
    if (!module) {
        std::fprintf(stderr, "[fsr4] native component unavailable: %s\n", why.c_str());
        return false;
    }
    const Fsr4Api *api = fsr4_table(module);
    if (!api) {
        std::fprintf(stderr, "[fsr4] incompatible native component\n");
        // A rejected table leaves nothing in use from the library, so it is closed again at once.
        dlclose(module);
        return false;
    }
    // The accepted library stays recorded and loaded even if the folder or the weights fail next.
    g_load.module = module;
    std::string dir;
    if (!fsr4_asset_folder(std::getenv("PELLUM_FSR4_ASSET_DIR"), have_dir ? exe_dir : nullptr,
                           std::getenv("TOLVENAR_DATA_ROOT"), &dir)) {
        std::fprintf(stderr, "[fsr4] set PELLUM_FSR4_ASSET_DIR to the prepared model directory\n");
        return false;
    }
    if (!weights_ready(dir)) return false;
    // The table and folder are published only after every step passed; otherwise state stays
    // failed as fsr4_available left it.
    g_load.api = api;
    g_load.asset_dir = dir;
    g_load.state = lib_state::ready;
    std::fprintf(stderr, "[fsr4] native Vulkan FSR 4.1.2 Lite INT8 ready\n");
    return true;
}

}  // namespace

void *fsr4_open_library(const char *env_library, const char *exe_dir, std::string *why)
{
    // A set variable is the only try: a bad path is reported, not searched for elsewhere.
    if (env_library) {
        // dlopen("") would hand back the program itself.
        if (!*env_library) {
            *why = "PELLUM_FSR4_LIBRARY is empty";
            return nullptr;
        }
        return try_open(env_library, why);
    }
    if (void *h = try_open(kFsr4LibraryName, why)) return h;
    // With no executable directory, *why keeps the loader-search failure text.
    if (!exe_dir) return nullptr;
    return try_open(std::string(exe_dir) + "/" + kFsr4LibraryName, why);
}

const Fsr4Api *fsr4_table(void *module)
{
    auto get = (PFN_pellum_fsr4_get_api)dlsym(module, PELLUM_FSR4_GET_API_NAME);
    const Fsr4Api *api = get ? get(PELLUM_FSR4_API_VERSION) : nullptr;
    // Only the low 32 bits of version are compared, so a value whose high bits differ still passes
    // when its low half matches.
    if (!api || (uint32_t)api->version != PELLUM_FSR4_API_VERSION) return nullptr;
    if (!api->create || !api->destroy || !api->prepare || !api->dispatch || !api->last_error) return nullptr;
    return api;
}

bool fsr4_asset_folder(const char *env_dir, const char *exe_dir, const char *data_root, std::string *out)
{
    std::string dir;
    // A set env_dir wins even if its model files are absent; only weights_ready judges that later.
    if (env_dir)
        dir = env_dir;
    else if (exe_dir && opens(std::string(exe_dir) + "/fsr4/lite/t1080_m0/initializer.bin"))
        dir = std::string(exe_dir) + "/fsr4";
    else if (data_root && *data_root)
        dir = std::string(data_root) + "/fsr4";
    else
        dir = "fsr4";
    // Example: a folder of 4095 characters passes, one of 4096 fails.
    if (dir.size() >= kMaxFolder) return false;
    *out = dir;
    return true;
}

// Before ready, or after fsr4_mark_failed, this gives null even though g_load.api may still be
// set.
const Fsr4Api *fsr4_api(void) { return g_load.state == lib_state::ready ? g_load.api : nullptr; }

const char *fsr4_asset_dir(void) { return g_load.state == lib_state::ready ? g_load.asset_dir.c_str() : ""; }

// There is no way back: fsr4_available then answers false without loading again.
void fsr4_mark_failed(void) { g_load.state = lib_state::failed; }

extern "C" {

__attribute__((visibility("default"))) bool fsr4_available(void)
{
    if (fsr4_device_ok != 1) return false;
    const uint32_t w = g_vk.sc_width, h = g_vk.sc_height;
    // Example: 3840x2160 passes, 3840x2400 does not.
    if (w > kMaxWidth || h > kMaxHeight) {
        // The line prints once per distinct too-large extent; repeating the same extent stays
        // silent.
        if (w != g_load.reported_w || h != g_load.reported_h) {
            std::fprintf(stderr, "[fsr4] %ux%u output exceeds native model limits; using spatial FSR\n", w, h);
            g_load.reported_w = w;
            g_load.reported_h = h;
        }
        return false;
    }
    // Once decided, the verdict is returned without reloading.
    if (g_load.state != lib_state::unknown) return g_load.state == lib_state::ready;
    g_load.state = lib_state::failed;
    return load();
}

}  // extern "C"
