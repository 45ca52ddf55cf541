#pragma once
/* The Graphics page: the quality-preset record in the runtime's numbering,
 * the preset rules, the choice of adapter and Vulkan route the game will
 * take, and whether DLSS can be offered. Everything above the drawing
 * functions is window-free, so the page's rules are checked without a GUI. */
#include <stdint.h>

#include <string>

#include "launcher/launcher_settings.h"
#include "shared/upscaler_libs.h"
#include "shared/vk_probe.h"

/* The settings the quality presets work on, numbered as the runtime numbers
 * them, so that the launcher and the options menu apply the same rules. */
struct graphics_view {
    int resolution = 0;      /* runtime code: 0 match, 1, 13 (1.5x), 2, 3, 10 (75%), 12 (50%), 9 dynamic */
    int upscaler = 2;        /* upscaler id: 0, 2, 3, 4, 5 */
    int antialias = 0;       /* 1 SMAA */
    bool upscaler_auto = true;
    int fps = 30;            /* frames per second, 0 unlimited */
    bool dof_off = false;
    bool game_blur = true;
    int upscale_quality = 1;
    bool frame_gen = false;
    int cutscenes = 0;       /* 0 same, 1 steady 30, 2 steady 30 with frame generation */
    bool low_memory = false;
    int preset = 0;          /* 0 balanced, 1 performance, 2 potato, 3 custom */
    int dynamic_min_height = 0;
    int dynamic_max_height = 0;
    uint32_t effects_off = 0;
};

enum { GRAPHICS_PRESET_CUSTOM = 3, GRAPHICS_RES_DYNAMIC = 9, GRAPHICS_MAX_HEIGHT = 4320 };

graphics_view graphics_view_load(const launcher_settings &s);
/* Writes the view into g_launcher.settings. */
void graphics_view_store(const graphics_view &v);
/* The same into any settings record (a value outside the store's lists is
 * not written: the setting keeps what it had). */
void graphics_view_store_into(const graphics_view &v, launcher_settings &s);

/* Balanced (0), Performance (1) or Potato (2): the preset's values; any other
 * preset sets the preset number only. */
void graphics_apply_preset(graphics_view &v, int preset);
/* "Restore graphics": Balanced, keeping the frame-rate target. */
void graphics_restore(graphics_view &v);
/* The view after a frame's edits differs from the one before in a setting a
 * preset decides. */
bool graphics_view_customised(const graphics_view &before, const graphics_view &after);
/* The dynamic heights the game runs with, the runtime's rule: both into
 * 0..4320, then a minimum above a maximum other than 0 lowered to it. */
void graphics_heights_in_use(const graphics_view &v, int *min_height, int *max_height);
/* After the dynamic-height inputs changed: the heights in use are stored
 * and the preset becomes Custom. */
void graphics_dynamic_heights_edited(graphics_view &v);
/* The frame-rate combo's item for a target (0 30, 1 60, 2 unlimited, 3
 * Advanced) and the target an item chooses; Advanced keeps 120/144/165 and
 * turns any other target into 120. */
int graphics_fps_item(int fps);
int graphics_fps_for_item(int item, int current);
/* The advanced combo's item (0 120, 1 144, 2 165). */
int graphics_advanced_fps_item(int fps);

/* The Vulkan loader's instance version, asked once per launcher run. */
uint32_t vulkan_instance_version(void);
/* The adapter the game takes with these settings: the runtime's own choice
 * (vk_gpu_select); null when no adapter is usable. */
const vk_adapter_info *effective_adapter(const gpu_probe_state &probe, const launcher_settings &s);
/* The route (12, 13, 14) the game runs on; 0 when none. */
uint32_t effective_route(uint32_t instance_version, const vk_adapter_info *adapter, uint32_t vulkan_api);
/* Whether route item 12, 13 or 14 can be chosen. */
bool graphics_route_allowed(uint32_t instance_version, const vk_adapter_info *adapter, uint32_t route);
/* The four DLSS files are in the package's build folder. */
bool dlss_files_present(void);
/* Whether the runtime would trust Streamline's loader in the package's
 * build folder (the runtime's own folder): its digest pinned beside it. */
pin_verdict dlss_loader_verdict(void);
/* DLSS can be chosen: its files, the loader trusted, an NVIDIA adapter and
 * the Vulkan 1.3 or 1.4 route. */
bool dlss_offered(bool files_present, pin_verdict loader, const vk_adapter_info *adapter, uint32_t route);
/* The line that says why the files or the loader's pin keep DLSS from being
 * offered; null when they do not. */
const char *dlss_files_note(bool files_present, pin_verdict loader);
/* AMD's FidelityFX library is where the runtime looks for it, so FSR 3.1 and
 * frame generation can be offered. */
bool ffx_library_present(void);
/* The adapter combo's preview: the stored choice's adapter name (usable or
 * not), else "Unavailable adapter", "Automatic" or "Legacy GPU index". */
std::string graphics_adapter_preview(const gpu_probe_state &probe, const launcher_settings &s);
/* An adapter item's label "%s (%s)%s". */
std::string graphics_adapter_label(const vk_adapter_info &a);
/* grass_lod brought into 0..4 (5 becomes 4, anything else outside 2). */
uint32_t graphics_grass_level(uint32_t stored);

/* ---- drawing (inside a launcher frame) ---- */

/* The page; edits g_launcher.settings. */
void graphics_page(void);
/* Quality preset, frame-rate target and dynamic-resolution controls. */
void quality_preset_widgets(graphics_view &v, bool english);
/* The adapter list of the page is probed again on the next frame. */
void graphics_refresh_adapters(void);
