#pragma once
/* Stand-ins for functions of components that are not written yet. Each entry
 * goes away when its owner lands; nothing else may be added here. */
#include <stdint.h>

#include "launcher/launcher_settings.h"
#include "shared/vk_probe.h"

/* ---- Pages not written yet ---- */
/* The FSR 4 Lite preparation tool's per-frame poll: nothing runs yet. */
void fsr4_prep_poll(void);

/* ---- The Graphics page's unit ---- */
/* The settings the quality controls edit, in the runtime's numbering. */
struct graphics_view {
    int resolution = 0;
    int upscaler = 0;
    int antialias = 0;
    bool upscaler_auto = false;
    int fps = 0;
    bool dof_off = false;
    bool game_blur = false;
    int upscale_quality = 0;
    bool frame_gen = false;
    int cutscene_mode = 0;
    bool low_memory = false;
    int preset = 0;
    int dynamic_min_height = 0;
    int dynamic_max_height = 0;
    uint32_t effects_off = 0;
};
/* For now: an empty view, no controls, nothing written back. */
graphics_view graphics_view_load(const launcher_settings &s);
void quality_preset_widgets(graphics_view &view, bool english);
void graphics_view_store(const graphics_view &view, launcher_settings &s);
/* The adapter the game will use among the probed ones; null when none is
 * usable. For now the shared automatic choice of the probe. */
const vk_adapter_info *effective_adapter(const launcher_settings &s, const gpu_probe_state &probe);
/* The Graphics page: for now its heading only. */
void graphics_page(void);
