/* The Graphics page's rules without a window: the view in the runtime's
 * numbering, presets, custom detection, and the adapter, route and DLSS
 * decisions. The page and Home both go through these, so what they show is
 * what the game will do. */
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "launcher/launcher_children.h"
#include "launcher/launcher_graphics.h"
#include "launcher/launcher_shell.h"

namespace {

// Setting index -> runtime number; the store writes only numbers listed here.
const int kResolutionCodes[] = {0, 1, 13, 2, 3, 10, 12, 9};
// Like the resolution table above, each of these maps a stored setting index to the number the
// runtime reads. In kFpsTargets, index 5 holds 0, which graphics_fps_item treats as the uncapped
// "Maximum" choice.
const int kUpscalerIds[] = {0, 2, 3, 4, 5};
const int kFpsTargets[] = {30, 60, 120, 144, 165, 0};

// The DLSS runtime as NVIDIA ships it, in the package's build folder.
const char *const kDlssFiles[] = {"build/sl.interposer.so", "build/sl.common.so", "build/sl.dlss.so",
                                  "build/nvngx_dlss.so"};

// An index past the end is clamped to the last entry rather than read out of bounds. With
// kFpsTargets, a stored index of 9 gives entry 5, which is 0.
template <size_t N> int code_at(const int (&table)[N], uint32_t index)
{
    return table[std::min<uint32_t>(index, N - 1)];
}

// Position of code in the table, or -1.
template <size_t N> int index_of(const int (&table)[N], int code)
{
    // Returns the first match, so if a code were listed twice its earliest position would be the
    // one stored.
    for (size_t i = 0; i < N; i++)
        if (table[i] == code) return (int)i;
    return -1;
}

// The setting is left as it was when the code is not in the table. For example, a view holding fps
// 90 keeps the previously stored fps index, so only listed numbers ever reach the store.
template <size_t N, typename T> void store_code(const int (&table)[N], int code, T &setting)
{
    int i = index_of(table, code);
    if (i >= 0) setting = (T)i;
}

// One preset's values. resolution is a runtime number and the heights are dynamic-resolution
// limits. scene_blur sets both game_blur and, inverted, dof_off.
struct preset_row {
    bool low_memory;
    int resolution, min_height, max_height;
    bool upscaler_auto, scene_blur;
};

// Balanced, Performance, Potato. Every preset also takes FSR 1 at quality 1,
// no SMAA, no frame generation and no effect cut.
const preset_row kPresets[] = {
    {false, 0, 0, 0, true, true},
    {true, GRAPHICS_RES_DYNAMIC, 540, 720, false, false},
    {true, GRAPHICS_RES_DYNAMIC, 360, 540, false, false},
};

// Frame generation counts as on through either the general toggle or cutscene mode 2. The
// customised check compares only this combined result, so the two ways of turning it on are not
// told apart.
bool frame_generation_on(const graphics_view &v) { return v.frame_gen || v.cutscenes == 2; }

// Succeeds for any kind of file stat can reach, following symlinks. It does not check type or
// readability.
bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The adapter the stored choice names, usable or not.
const vk_adapter_info *stored_adapter(const gpu_probe_state &probe, const launcher_settings &s)
{
    // A non-empty stored UUID decides on its own. The index is compared only when there is no
    // UUID, and a negative index matches nothing. Usability is not checked here.
    for (uint32_t i = 0; i < probe.count; i++) {
        const vk_adapter_info &a = probe.list[i];
        if (s.gpu_uuid[0] ? !strcmp(a.uuid, s.gpu_uuid) : s.gpu_index >= 0 && a.index == (uint32_t)s.gpu_index)
            return &a;
    }
    return nullptr;
}

} // namespace

// Stored indices go through code_at, so out-of-range values clamp to each table's last entry. The
// two cutscene flags fold into 0..2 with the frame-generation flag winning: cutscenes_fg set with
// cutscenes_30 clear still reads as 2.
graphics_view graphics_view_load(const launcher_settings &s)
{
    graphics_view v;
    v.resolution = code_at(kResolutionCodes, s.resolution);
    v.upscaler = code_at(kUpscalerIds, s.upscaler);
    v.antialias = s.antialias ? 1 : 0;
    v.upscaler_auto = s.upscaler_auto != 0;
    v.fps = code_at(kFpsTargets, s.fps);
    v.dof_off = !s.depth_of_field;
    v.game_blur = s.game_blur != 0;
    v.upscale_quality = s.upscale_quality;
    v.frame_gen = s.frame_gen != 0;
    v.cutscenes = s.cutscenes_fg ? 2 : s.cutscenes_30 ? 1 : 0;
    v.low_memory = s.low_memory != 0;
    v.preset = (int)s.gpu_preset;
    v.dynamic_min_height = s.dynamic_min_height;
    v.dynamic_max_height = s.dynamic_max_height;
    v.effects_off = s.effects_off;
    return v;
}

// The inverse of graphics_view_load. Cutscenes 2 sets both flags, 1 sets only cutscenes_30, and 0
// clears both, so a load after a store gives back the same mode. Table-backed fields keep their
// old index when the view holds an unlisted code.
void graphics_view_store_into(const graphics_view &v, launcher_settings &s)
{
    store_code(kResolutionCodes, v.resolution, s.resolution);
    store_code(kUpscalerIds, v.upscaler, s.upscaler);
    store_code(kFpsTargets, v.fps, s.fps);
    s.antialias = v.antialias == 1;
    s.upscaler_auto = v.upscaler_auto;
    s.depth_of_field = !v.dof_off;
    s.game_blur = v.game_blur;
    s.upscale_quality = v.upscale_quality;
    s.frame_gen = v.frame_gen;
    s.cutscenes_fg = v.cutscenes == 2;
    s.cutscenes_30 = v.cutscenes != 0;
    s.low_memory = v.low_memory;
    s.gpu_preset = (uint32_t)v.preset;
    s.dynamic_min_height = v.dynamic_min_height;
    s.dynamic_max_height = v.dynamic_max_height;
    s.effects_off = v.effects_off;
}

// Writes into the global launcher settings that the rest of the launcher reads.
void graphics_view_store(const graphics_view &v) { graphics_view_store_into(v, g_launcher.settings); }

// The preset number is recorded even when it is out of range, for example 3 for Custom, and then
// nothing else changes, so picking Custom keeps the current values. fps is never touched. Cutscene
// mode 2 drops to 1 because presets turn frame generation off, and mode 2 alone would keep
// frame_generation_on true.
void graphics_apply_preset(graphics_view &v, int preset)
{
    v.preset = preset;
    if (preset < 0 || preset >= (int)(sizeof kPresets / sizeof *kPresets)) return;
    const preset_row &p = kPresets[preset];
    v.low_memory = p.low_memory;
    v.resolution = p.resolution;
    // Upscaler 2 and upscale quality 1 are the values shared by every preset, as the comment above
    // kPresets notes.
    v.upscaler = 2;
    v.antialias = 0;
    v.dynamic_min_height = p.min_height;
    v.dynamic_max_height = p.max_height;
    v.upscale_quality = 1;
    v.upscaler_auto = p.upscaler_auto;
    v.dof_off = !p.scene_blur;
    v.game_blur = p.scene_blur;
    v.frame_gen = false;
    v.effects_off = 0;
    if (v.cutscenes == 2) v.cutscenes = 1;
}

// Restoring means applying preset 0, Balanced.
void graphics_restore(graphics_view &v) { graphics_apply_preset(v, 0); }

// Only fields that presets set are compared. fps, low_memory, preset and a cutscene change between
// 0 and 1 therefore never make a view count as customised.
bool graphics_view_customised(const graphics_view &a, const graphics_view &b)
{
    return a.resolution != b.resolution || a.upscaler != b.upscaler || a.antialias != b.antialias ||
           a.dynamic_min_height != b.dynamic_min_height || a.dynamic_max_height != b.dynamic_max_height ||
           a.effects_off != b.effects_off || a.upscale_quality != b.upscale_quality ||
           a.upscaler_auto != b.upscaler_auto || a.dof_off != b.dof_off || a.game_blur != b.game_blur ||
           frame_generation_on(a) != frame_generation_on(b);
}

// Both limits are clamped to 0..GRAPHICS_MAX_HEIGHT. A max of 0 means the output height, so the
// minimum is not held under it. Otherwise the minimum is lowered to the maximum: min 800 with max
// 720 gives 720-720p, while min 800 with max 0 gives 800 and 0.
void graphics_heights_in_use(const graphics_view &v, int *min_height, int *max_height)
{
    const int max = std::clamp(v.dynamic_max_height, 0, (int)GRAPHICS_MAX_HEIGHT);
    const int min = std::clamp(v.dynamic_min_height, 0, (int)GRAPHICS_MAX_HEIGHT);
    *min_height = max != 0 ? std::min(min, max) : min;
    *max_height = max;
}

// Writes the clamped limits back and switches to Custom, so any height edit leaves the preset.
void graphics_dynamic_heights_edited(graphics_view &v)
{
    graphics_heights_in_use(v, &v.dynamic_min_height, &v.dynamic_max_height);
    v.preset = GRAPHICS_PRESET_CUSTOM;
}

// 30 maps to item 0, 60 to item 1, 0 (uncapped) to item 2, and every other value, such as 120, 144
// or 165, to item 3, Advanced.
int graphics_fps_item(int fps)
{
    return fps == 30 ? 0 : fps == 60 ? 1 : fps == 0 ? 2 : 3;
}

// For the Advanced item, a current fps that already counts as advanced is kept; anything else
// starts at 120. Example: current 60 becomes 120, current 144 stays 144.
int graphics_fps_for_item(int item, int current)
{
    static const int kPicked[] = {30, 60, 0};
    if (item >= 0 && item < 3) return kPicked[item];
    return graphics_fps_item(current) == 3 ? current : 120;
}

// Index in the Advanced sub-combo. 120 and any unlisted value show as index 0.
int graphics_advanced_fps_item(int fps) { return fps == 144 ? 1 : fps == 165 ? 2 : 0; }

// The function-local static runs the loader query on the first call only; later calls return that
// value.
uint32_t vulkan_instance_version(void)
{
    static uint32_t version = vk_loader_version();
    return version;
}

// Uses the same request building and selection calls, so the adapter shown is the one selection
// picks, fallback included. The fallback flag is discarded, and a negative index means no adapter.
const vk_adapter_info *effective_adapter(const gpu_probe_state &probe, const launcher_settings &s)
{
    vk_gpu_request req;
    vk_gpu_request_make(nullptr, s.gpu_index, s.gpu_uuid, &req);
    int fell_back = 0;
    int i = vk_gpu_select(probe.list, probe.count, &req, &fell_back);
    return i >= 0 ? &probe.list[i] : nullptr;
}

// With no adapter the route is 0. Only the minor part of the instance version is passed on, and
// the fallback flag is discarded.
uint32_t effective_route(uint32_t instance_version, const vk_adapter_info *adapter, uint32_t vulkan_api)
{
    if (!adapter) return 0;
    int fell_back = 0;
    return vk_route_select(VK_API_VERSION_MINOR(instance_version), vulkan_api, adapter->routes, &fell_back);
}

// Route r in 12..14 needs an instance version of at least 1.(r-10) and bit r-12 of the adapter's
// route mask. Example: route 14 needs 1.4 and bit 2.
bool graphics_route_allowed(uint32_t instance_version, const vk_adapter_info *adapter, uint32_t route)
{
    if (!adapter || !adapter->usable || route < 12 || route > 14) return false;
    if (instance_version < VK_MAKE_API_VERSION(0, 1, route - 10, 0)) return false;
    return (adapter->routes >> (route - 12)) & 1;
}

// All four files must exist under the package root; the first one missing returns false.
bool dlss_files_present(void)
{
    for (const char *file : kDlssFiles)
        if (!exists(root_path(file))) return false;
    return true;
}

// The cache lives in function statics for the whole process. A file that cannot be lstat'ed keys
// as all zeros with size -1, so a file appearing or vanishing also counts as a change. lstat keys
// a symlink itself, not its target. The first call always checks, because known starts false.
pin_verdict dlss_loader_verdict(void)
{
    // Asked every frame: the loader is hashed again only when it or its pin
    // file changed (a change of contents or mode moves ctime).
    struct file_key {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;
        struct timespec ctime = {};
    };
    auto key_of = [](const std::string &path) {
        file_key k;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) k = {st.st_dev, st.st_ino, st.st_size, st.st_ctim};
        return k;
    };
    auto same = [](const file_key &a, const file_key &b) {
        return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.ctime.tv_sec == b.ctime.tv_sec &&
               a.ctime.tv_nsec == b.ctime.tv_nsec;
    };
    static file_key lib, pins;
    static pin_verdict cached = PIN_NO_LIBRARY;
    static bool known = false;
    const std::string dir = root_path("build");
    const file_key l = key_of(dir + "/" DLSS_LOADER_FILE), p = key_of(dir + "/" DLSS_PIN_FILE);
    if (!known || !same(l, lib) || !same(p, pins)) {
        cached = dlss_loader_trust(dir.c_str(), nullptr, nullptr);
        lib = l, pins = p, known = true;
    }
    return cached;
}

// Needs the files, a trusted loader, an adapter whose vendor field is 0x10DE, and route 13 or
// higher.
bool dlss_offered(bool files_present, pin_verdict loader, const vk_adapter_info *adapter, uint32_t route)
{
    return files_present && loader == PIN_TRUSTED && adapter && adapter->vendor == 0x10DE && route >= 13;
}

// When files are missing, the not-installed note is shown whatever the verdict. A trusted loader
// gives no note. Both unsafe verdicts break out to the shared ownership message after the switch.
const char *dlss_files_note(bool files_present, pin_verdict loader)
{
    switch (files_present ? loader : PIN_NO_LIBRARY) {
    case PIN_TRUSTED: return nullptr;
    case PIN_NO_LIBRARY:
        return pick("DLSS: official NVIDIA runtime not installed.", "DLSS: falta el paquete oficial NVIDIA.");
    case PIN_NO_PIN_FILE:
        return pick("DLSS: no pin file (build/sl.interposer.pins) vouches for the NVIDIA runtime.",
                    "DLSS: ningún archivo de huellas (build/sl.interposer.pins) avala el runtime NVIDIA.");
    case PIN_NOT_LISTED:
        return pick("DLSS: build/sl.interposer.so is not the runtime pinned in build/sl.interposer.pins.",
                    "DLSS: build/sl.interposer.so no es el runtime fijado en build/sl.interposer.pins.");
    case PIN_LIBRARY_UNSAFE:
    case PIN_PIN_FILE_UNSAFE: break;
    }
    return pick("DLSS: build/sl.interposer.so and build/sl.interposer.pins must be regular files only their owner "
                "may write.",
                "DLSS: build/sl.interposer.so y build/sl.interposer.pins deben ser archivos normales que solo su dueño "
                "pueda escribir.");
}

// Any nonzero result from the search counts as present.
bool ffx_library_present(void)
{
    // The library path as the runtime receives it: a tavo_env.ini row over
    // the launcher's own environment.
    return ffx_library_find(root_path("build").c_str(), runtime_env_get("LD_LIBRARY_PATH"), nullptr, 0) != 0;
}

// An adapter matched by the stored choice is named even when unusable. Otherwise the preview shows
// one of three cases: a UUID that matches no probed adapter, automatic (no UUID and a negative
// index), or a non-negative index with no UUID that matched nothing.
std::string graphics_adapter_preview(const gpu_probe_state &probe, const launcher_settings &s)
{
    if (const vk_adapter_info *a = stored_adapter(probe, s)) return a->name;
    if (s.gpu_uuid[0]) return pick("Unavailable adapter", "Adaptador no disponible");
    if (s.gpu_index < 0) return pick("Automatic", "Automático");
    return pick("Legacy GPU index", "Índice GPU anterior");
}

// The type is dedicated, integrated, or plain "Vulkan" for any other type. snprintf truncates the
// label at 319 characters. " [incompatible]" marks adapters that are not usable.
std::string graphics_adapter_label(const vk_adapter_info &a)
{
    const char *kind = a.type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU     ? pick("dedicated", "dedicada")
                       : a.type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? pick("integrated", "integrada")
                                                                          : "Vulkan";
    char label[320];
    snprintf(label, sizeof label, "%s (%s)%s", a.name, kind, a.usable ? "" : " [incompatible]");
    return label;
}

// A stored 5 becomes 4, 0..4 pass through unchanged, and anything else falls back to 2. Example: 7
// gives 2.
uint32_t graphics_grass_level(uint32_t stored)
{
    if (stored == 5) return 4;
    return stored <= 4 ? stored : 2;
}
