/* The draw's fragment-shader step: draws skipped by the fingerprint of
 * their fragment shader, from the developer's list, the built-in list of
 * heavy volume effects on AMD integrated GPUs and skip_fs.txt; hunt mode,
 * which steps through the fragment shaders of the previous frame one at a
 * time on hotkeys and saves the culprit to skip_fs.txt; and the two
 * depth-of-field shaders while depth of field is off. The hotkey words
 * are written by the input thread and read and cleared here. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/settings.h"
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/draw/vk_draw_internal.h"
#include "runtime/nvn/vulkan/draw/vk_fingerprint.h"
#include "runtime/nvn/vulkan/exec/vk_copy.h"
#include "runtime/services/input.h"

uint64_t g_vk_fs_fingerprint = 0;

namespace {

constexpr uint32_t AMD_VENDOR = 0x1002;
constexpr int LINE_MAX = 128; /* skip_fs.txt lines hold at most 127 characters */
const uint64_t HEAVY[] = {0x53329ef60c533b43ull, 0x36580ad1389195c3ull, 0x071492ad778cf10cull};
const uint64_t DEPTH_OF_FIELD[] = {0x8cb02bca8ec7e152ull, 0xf818597443f5fa73ull};
const char *const FINGERPRINT_SWITCHES[] = {"TOLVENAR_SKIP_FSHASH", "TOLVENAR_LOG_FSHASH", "TAVO_WATCH_FS",
                                            "TAVO_DUMP_FS_HASH", "TAVO_BLUE_FIX"};

bool depth_of_field_off() { return g_settings.depth_of_field != 0; }

bool listed(const uint64_t *list, size_t n, uint64_t fp)
{
    for (size_t i = 0; i < n; i++)
        if (list[i] == fp) return true;
    return false;
}

/* Decided at the first draw of the run. */
bool fingerprints_asked()
{
    static const bool on = [] {
        for (const char *name : FINGERPRINT_SWITCHES)
            if (std::getenv(name)) return true;
        return vk_copy_trace_on() || vk_amd_heavy_skip() || vk_hunt_enabled();
    }();
    return on;
}

void build_skip_list(vk_fs_list *l)
{
    vk_fs_list_parse(l, std::getenv("TOLVENAR_SKIP_FSHASH"));
    if (vk_amd_heavy_skip()) {
        for (uint64_t fp : HEAVY) vk_fs_list_add(l, fp);
        std::fprintf(stderr,
                     "[vk] AMD integrated GPU: %d heavy volume-effect fragment shaders skipped (TAVO_AMD_KEEP_HEAVY=1 "
                     "keeps them)%c",
                     3, '\n');
    }
    vk_fs_list_read_file(l, VK_SKIP_FS_FILE);
}

struct fs_step_state {
    bool list_built = false;
    vk_fs_list skip{};
    vk_hunt hunt{};
} g_fs;

}  // namespace

extern "C" {

int vk_amd_heavy_rule(const char *keep_env, int keep_setting, uint32_t vendor, int device_type)
{
    const bool skip = keep_env ? std::strtol(keep_env, nullptr, 10) == 0 : !keep_setting;
    return skip && vendor == AMD_VENDOR && device_type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
}

int vk_amd_heavy_skip(void)
{
    static const int on = vk_amd_heavy_rule(std::getenv("TAVO_AMD_KEEP_HEAVY"), g_settings.gpu_keep_heavy,
                                            g_vk.props.vendorID, g_vk.props.deviceType);
    return on;
}

int vk_hunt_enabled(void)
{
    static const int on = [] {
        if (std::getenv("TAVO_HUNT")) return true;
        FILE *f = std::fopen(VK_SKIP_FS_FILE, "r");
        if (f) std::fclose(f);
        return f != nullptr;
    }();
    return on;
}

int vk_fs_list_add(vk_fs_list *l, uint64_t fp)
{
    if (!fp || l->n >= VK_FS_LIST_MAX) return 0;
    l->v[l->n++] = fp;
    return 1;
}

int vk_fs_list_has(const vk_fs_list *l, uint64_t fp) { return fp && listed(l->v, (size_t)l->n, fp); }

void vk_fs_list_parse(vk_fs_list *l, const char *text)
{
    for (const char *p = text; p && *p;) {
        while (*p == ',') p++;
        if (!*p) break;
        char *end = nullptr;
        const uint64_t v = std::strtoull(p, &end, 16);
        if (end == p) break;
        vk_fs_list_add(l, v);
        p = end;
        while (*p && *p != ',') p++;
    }
}

void vk_fs_list_read_file(vk_fs_list *l, const char *path)
{
    FILE *f = std::fopen(path, "r");
    if (!f) return;
    char line[LINE_MAX];
    while (std::fgets(line, sizeof line, f)) {
        const uint64_t v = std::strtoull(line, nullptr, 16);
        if (v && l->n < VK_FS_LIST_MAX) {
            vk_fs_list_add(l, v);
            std::fprintf(stderr, "[hunt] skip_fs.txt: fragment shader %016llx se salta siempre%c",
                         (unsigned long long)v, '\n');
        }
        // A longer line goes on in the next read: drop its rest.
        while (!std::strchr(line, '\n') && std::fgets(line, sizeof line, f)) {
        }
    }
    std::fclose(f);
}

int vk_draw_fs_step(const nvn_program *np)
{
    g_vk_fs_fingerprint = 0;
    if (!fingerprints_asked() && !depth_of_field_off()) return 0;
    const uint64_t fp = vk_draw_fingerprint(np);
    if (!g_fs.list_built) {
        g_fs.list_built = true;
        build_skip_list(&g_fs.skip);
    }
    if (vk_fs_list_has(&g_fs.skip, fp)) return VK_SKIP_FS_LISTED;
    if (vk_hunt_enabled()) {
        vk_hunt_frame(&g_fs.hunt, renderer_present_count(), &g_fs.skip, VK_SKIP_FS_FILE);
        vk_hunt_note(&g_fs.hunt, fp);
        if (g_fs.hunt.current && fp == g_fs.hunt.current) return VK_SKIP_FS_HUNT;
    }
    if (depth_of_field_off() && listed(DEPTH_OF_FIELD, 2, fp)) return VK_SKIP_FS_DEPTH_OF_FIELD;
    static const bool log = std::getenv("TOLVENAR_LOG_FSHASH") != nullptr;
    if (log && g_debug_frame)
        std::fprintf(stderr, "[fshash] fs=%llx hash %016llx\n",
                     (unsigned long long)np->stages[NVN_STAGE_FRAGMENT].code, (unsigned long long)fp);
    g_vk_fs_fingerprint = fp;
    return 0;
}

}  // extern "C"
