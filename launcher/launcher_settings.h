#pragma once
/* The launcher's copy of every user setting, read from and written back to
 * tavo.ini and tavo_env.ini under the package root. The record is a plain
 * value (no pointers) so that "Unsaved" is a field-by-field comparison with
 * the snapshot taken after loading and after each Apply. */
#include <stdint.h>

#include <string>
#include <vector>

#include "shared/bind_words.h"
#include "shared/settings_values.h"

#define LAUNCHER_ACTIONS BIND_SLOT_COUNT
#define LAUNCHER_PAD_SLOTS BIND_PAD_SLOT_COUNT
#define LAUNCHER_ENV_MAX 32
#define LAUNCHER_ENV_NAME_MAX 95
#define LAUNCHER_ENV_VALUE_MAX 511

struct env_entry {
    char name[LAUNCHER_ENV_NAME_MAX + 1];
    char value[LAUNCHER_ENV_VALUE_MAX + 1];
    bool operator==(const env_entry &) const = default;
};

struct launcher_settings {
    char gpu_uuid[33] = {};
    uint32_t vulkan_api = 0;
    uint8_t fps_overlay = 1;
    uint8_t upscaler_auto = 1;
    int32_t gpu_index = -1;
    uint32_t gpu_preset = 0;
    int32_t dynamic_min_height = 0, dynamic_max_height = 0;
    uint32_t effects_off = 0;
    int32_t gpu_profile = 0;
    int32_t gpu_gpl = -1, occlusion = -1;
    uint32_t grass_lod = 2;
    int32_t amd_fix = -1;
    int32_t graphics_effects[SETTINGS_GRAPHICS_COUNT] = {};
    int32_t session_fix = -1;
    uint8_t gpu_memory_budget = 1;
    uint8_t low_memory = 0, gpu_keep_heavy = 0, fullscreen = 0;
    int32_t aspect = 0;
    int32_t window = 0;       /* 0 1280x720 .. 4 3840x2160 */
    uint32_t resolution = 0;  /* 0 match, 1 "1", 2 "1.5", 3 "2", 4 "3", 5 "75%", 6 "50%", 7 dynamic */
    uint32_t upscaler = 1;    /* 0 bilinear, 1 fsr, 2 fsr3, 3 dlss, 4 fsr4lite */
    float upscale_sharpness = -1.0f;
    int32_t upscale_quality = 1;
    uint8_t frame_gen = 0, antialias = 0;
    uint8_t depth_of_field = 1, game_blur = 1, taa = 1, vsync = 1;
    int32_t cutscenes_30 = 0;
    uint8_t cutscenes_fg = 0;
    uint8_t party_switch = 0, show_fps = 0;
    uint32_t fps = 0;         /* 0 "30", 1 "60", 2 "120", 3 "144", 4 "165", 5 unlimited */
    int32_t volume = 100;
    uint8_t movie_audio = 1;
    int32_t language = 0;
    int32_t bind_pad[LAUNCHER_PAD_SLOTS] = {};
    int32_t bind_key[LAUNCHER_ACTIONS] = {};
    int32_t bind_key2[LAUNCHER_ACTIONS] = {};
    uint32_t mouse_look = 1;
    uint32_t mouse_sens = 50;
    uint32_t stick_deadzone = 0;
    uint8_t mouse_invert = 0;
    uint8_t rumble = 1;
    int32_t launcher_lang = 1; /* 0 Spanish, 1 English */
    int32_t button_icons = 0;  /* 0 auto, 1 switch, 2 xbox, 3 playstation, 4 keyboard */
    env_entry env_entries[LAUNCHER_ENV_MAX] = {};
    int32_t env_count = 0;

    bool operator==(const launcher_settings &) const = default;
};

struct mod_entry {
    std::string name;
    bool enabled = false;
    bool present = false;
};

/* The record's defaults with the binding tables' defaults. */
launcher_settings launcher_defaults(void);
/* Fills the three binding tables with their defaults. */
void launcher_bind_defaults(launcher_settings &s);
/* These work on g_launcher (launcher_state.h). */
/* Reads <root>/tavo_env.ini into the environment rows (none when missing). */
void load_env_file(void);
/* Reads <root>/tavo.ini into the record and the mods list. */
void load_settings_file(void);
/* Writes tavo.ini (keeping the keys it does not write) and then tavo_env.ini;
 * true only when both were replaced. On failure each file that was not
 * replaced is left as it was. */
bool save_settings(void);
/* Apply: save, then take the snapshot; sets status_text either way. */
bool apply_settings(void);
/* settings differ from the snapshot, or a mod switch was toggled. */
bool settings_unsaved(void);
/* The snapshot becomes the current record. */
void take_settings_snapshot(void);

/* "none", the mouse words, or an SDL scancode name -> key code (0 for a name
 * SDL does not know). */
int32_t parse_mouse_bind(const char *text);
/* The reader's inverse: "none", a mouse word or SDL's scancode name. */
std::string key_code_name(int32_t code);

/* The icon set the game shows (1 switch .. 4 keyboard): button_icons when it
 * is not auto, else from the first connected gamepad (none: keyboard). */
int effective_icon_set(const launcher_settings &s);
/* The set for auto given whether a gamepad is connected and its SDL type. */
int icon_set_for_gamepad(bool present, int sdl_gamepad_type);

/* The name is a letter or "_" followed by letters, digits and "_". */
bool env_name_valid(const char *name);

/* The text of tavo.ini that the launcher writes itself (header and its keys,
 * without the kept foreign lines). */
std::string settings_block_text(const launcher_settings &s, const std::vector<mod_entry> &mods);
