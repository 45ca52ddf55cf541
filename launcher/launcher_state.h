#pragma once
/* LauncherState: the launcher's one process-wide record, used only on its UI
 * thread: the settings it edits, the fields of the shell and the supervision
 * of its children. */
#include <stdint.h>

#include <string>
#include <vector>

#include "launcher/launcher_process.h"
#include "launcher/launcher_settings.h"

struct screenshot_request {
    bool on = false;
    std::string path;
    int page_arg = 0;
    bool precompile = false;
    bool spanish = false;
    int height = 0;          /* 0: none asked */
    float scale = 0.0f;      /* 0: none asked */
    int frames_to_render = 5;
    int frames_rendered = 0;
};

struct LauncherState {
    /* settings store */
    launcher_settings settings;
    launcher_settings settings_snapshot;
    bool mods_dirty = false;
    std::vector<mod_entry> mods;
    std::string package_root = ".";
    uint32_t tmp_counter = 0;

    /* shell */
    float ui_scale = 1.0f;
    float pixel_density = 1.0f;
    int current_page = -1;
    screenshot_request screenshot;
    uint64_t last_event_ms = 0;
    /* Quiet time after which the loop waits for input between frames. */
    uint64_t idle_after_ms = 1501;
    bool running = true;

    std::string status_text;

    /* pages */
    /* Binding capture: -1 none, 0 first key column, 1 pad column, 2 second
     * key column; times are SDL ticks in ms. */
    int capture_state = -1;
    int capture_action = 0;
    uint64_t capture_started = 0;
    uint64_t capture_deadline = 0;
    /* The first connected gamepad as of the last look (at most every 500 ms). */
    std::string gamepad_name;
    bool gamepad_present = false;
    int gamepad_type = 0;              /* SDL_GamepadType */
    uint64_t gamepad_checked_at = 0;
    bool gamepad_checked = false;
    bool mods_scanned = false;
    bool shader_cache_answer = false;
    bool shader_cache_checked = false;
    uint64_t shader_cache_checked_at = 0;
    int env_focus = -1;                /* environment row whose name takes the focus */

    /* children */
    launcher_child precompile_process;
    bool precompile_then_play = false;
    float precompile_progress = 0.0f;
    std::string precompile_detail;
    launcher_child gamebuild_process;  /* leads its own process group (the "job") */
    bool gamebuild_then_play = false;
    float gamebuild_progress = 0.0f;
    std::string gamebuild_detail;
    bool game_launched = false;
    bool launch_pending = false;
    bool build_done_then_play = false;
    int precompile_retries = 0;
    bool auto_build_started = false;
    uint64_t auto_build_tried_at = 0;   /* 0 = never */
    uint64_t precompile_polled_at = 0;
    uint64_t gamebuild_polled_at = 0;
    /* FSR 4 Lite preparation tool; leads its own process group */
    launcher_child fsr4_prep_process;
    float fsr4_prep_progress = 0.0f;
    std::string fsr4_detail;
    uint64_t fsr4_prep_last_poll = 0;
    bool game_files_present = false;
    bool runtime_present = false;
    bool not_ready = true;
    /* The environment the launcher started with: every child's environment
     * is built from it, never from the launcher's current one. */
    std::vector<std::string> start_env;
};

extern LauncherState g_launcher;

/* Back to a fresh state (tests). */
void launcher_state_reset(void);
