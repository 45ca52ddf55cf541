#pragma once
/* The settings block g_settings and the settings file tavo.ini.
 *
 * The block is exported and the game-code library may read it, so every
 * field's offset is fixed; the static_asserts below pin each one. Fields
 * without a key in the file belong to other components and are documented
 * where they sit. */
#include <stddef.h>
#include <stdint.h>

#include "shared/settings_values.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SETTINGS_MOD_MAX 128
#define SETTINGS_MOD_NAME_MAX 95
#define SETTINGS_LANGUAGE_COUNT 14

/* Upscaler ids. 1 is not used; it is written as bilinear. */
enum {
    SETTINGS_UPSCALER_BILINEAR = 0,
    SETTINGS_UPSCALER_FSR1 = 2,
    SETTINGS_UPSCALER_FSR3 = 3,
    SETTINGS_UPSCALER_DLSS = 4,
    SETTINGS_UPSCALER_FSR4_LITE = 5,
};

/* Resolution codes. */
enum {
    SETTINGS_RES_MATCH = 0,   /* 1 to 8: the integer factors */
    SETTINGS_RES_DYNAMIC = 9,
    SETTINGS_RES_75 = 10,
    SETTINGS_RES_25 = 11,
    SETTINGS_RES_50 = 12,
    SETTINGS_RES_1_5 = 13,
};

/* Indexes into settings_block.graphics. */
enum {
    SETTINGS_GFX_SHADOWS,
    SETTINGS_GFX_SHADOW_MASK,
    SETTINGS_GFX_EFFECTS_RESOLUTION,
    SETTINGS_GFX_CLOUD_SHADOWS,
    SETTINGS_GFX_AMBIENT_OCCLUSION,
    SETTINGS_GFX_REFLECTIONS,
    SETTINGS_GFX_BLOOM,
    SETTINGS_GFX_GODRAYS,
    SETTINGS_GFX_LIGHT_SHAFTS,
    SETTINGS_GFX_MOTION_BLUR,
    SETTINGS_GFX_FUR_BLUR,
    SETTINGS_GFX_TEXTURE_FILTERING,
    SETTINGS_GFX_SHADOW_MAP_RESOLUTION,
    SETTINGS_GFX_PROP_LOD,
};

typedef struct settings_block {
    uint32_t aspect;              /*   0: 1 "original", 0 "auto" */
    uint8_t fullscreen;           /*   4 */
    uint8_t pad_5[3];
    uint32_t resolution;          /*   8: SETTINGS_RES_* or 1 to 8 */
    uint32_t upscaler;            /*  12: SETTINGS_UPSCALER_* */
    int32_t antialias;            /*  16: 1 "smaa", 0 "off" */
    float volume;                 /*  20: 1.0 = 100 percent, 0 to 2 */
    uint8_t reverb;               /*  24: audio reverb on; no key, nothing sets it */
    uint8_t movie_audio;          /*  25 */
    uint8_t show_fps;             /*  26 */
    uint8_t fps_overlay;          /*  27 */
    uint8_t upscaler_auto;        /*  28: the file said "auto" */
    uint8_t pad_29[3];
    uint32_t vulkan_api;          /*  32: 12, 13, 14 or 0 = auto */
    uint32_t fps;                 /*  36: frame-rate cap, 0 = unlimited */
    uint8_t dpad_stick;           /*  40: d-pad drives the left stick; no key, nothing sets it */
    uint8_t pad_41[7];
    uint32_t language;            /*  48: index into g_language_codes, 0 = auto */
    uint8_t pad_52[164];
    uint8_t depth_of_field;       /* 216: 1 when depth of field is OFF (the file holds 1 for on) */
    uint8_t vsync;                /* 217 */
    uint8_t game_blur;            /* 218 */
    uint8_t pad_219;
    uint32_t upscale_quality;     /* 220: 0 native .. 4 ultra */
    uint8_t frame_gen;            /* 224 */
    uint8_t pad_225[3];
    float upscale_sharpness;      /* 228: -1 = default, else 0 to 1 */
    int32_t launcher_lang;        /* 232: 1 "en", 0 "es" */
    int32_t stick_deadzone;       /* 236: 0 to 30 */
    int32_t cutscenes;            /* 240: 0 "same", 1 "30", 2 "30fg" */
    int32_t gpu_index;            /* 244: -1 automatic, 0 to 255 */
    char gpu_uuid[33];            /* 248 */
    uint8_t low_memory;           /* 281 */
    uint8_t pad_282[2];
    uint32_t gpu_preset;          /* 284: 0 balanced, 1 performance, 2 potato, 3 custom */
    uint32_t dynamic_min_height;  /* 288: 0 to 4320 */
    int32_t dynamic_max_height;   /* 292: 0 to 4320 */
    uint32_t effects_off;         /* 296: 5-bit mask */
    uint8_t gpu_keep_heavy;       /* 300 */
    uint8_t pad_301[3];
    int32_t gpu_profile;          /* 304: 1 "compatibility", 0 "auto" */
    int32_t gpu_gpl;              /* 308: 1 on, 0 off, -1 auto */
    int32_t occlusion;            /* 312: as gpu_gpl */
    int32_t amd_fix;              /* 316: as gpu_gpl */
    int32_t session_fix;          /* 320: as gpu_gpl */
    uint32_t grass_lod;           /* 324: 0 low .. 4 ultra */
    uint32_t graphics[SETTINGS_GRAPHICS_COUNT]; /* 328: SETTINGS_GFX_* order */
    uint8_t gpu_memory_budget;    /* 384 */
    uint8_t rumble;               /* 385 */
    uint8_t taa;                  /* 386: 1 when TAA is OFF (the file holds 1 for on) */
    uint8_t pad_387;
    int32_t window_w;             /* 388: at least 320; also exported as g_window_w */
    int32_t window_h;             /* 392: at least 180; also exported as g_window_h */
    uint8_t pad_396[4];
    char button_icons[16];        /* 400 */
    /* No key in the file: written only by the game-code library (and the
     * colours by the texture patches' test script); all start at 0. */
    uint32_t prompt_style;        /* 416: 1 Nintendo, 2 Xbox, 3 PlayStation, else automatic */
    uint8_t hide_icon;            /* 420: not 0 hides the icon */
    uint8_t pad_421[3];
    uint32_t outfit_colour;       /* 424: 0 to 12, index into g_tunic_colours */
    uint32_t heart_colour;        /* 428: 0 to 8, index into g_heart_colours */
} settings_block;

/* The options menu snapshots this many bytes: every keyed value from aspect
 * up to and including taa. */
#define SETTINGS_SNAPSHOT_BYTES 388

#ifdef __cplusplus
#define SETTINGS_OFFSET(field, off) static_assert(offsetof(settings_block, field) == (off), #field)
SETTINGS_OFFSET(aspect, 0);
SETTINGS_OFFSET(fullscreen, 4);
SETTINGS_OFFSET(resolution, 8);
SETTINGS_OFFSET(upscaler, 12);
SETTINGS_OFFSET(antialias, 16);
SETTINGS_OFFSET(volume, 20);
SETTINGS_OFFSET(reverb, 24);
SETTINGS_OFFSET(movie_audio, 25);
SETTINGS_OFFSET(show_fps, 26);
SETTINGS_OFFSET(fps_overlay, 27);
SETTINGS_OFFSET(upscaler_auto, 28);
SETTINGS_OFFSET(vulkan_api, 32);
SETTINGS_OFFSET(fps, 36);
SETTINGS_OFFSET(dpad_stick, 40);
SETTINGS_OFFSET(language, 48);
SETTINGS_OFFSET(depth_of_field, 216);
SETTINGS_OFFSET(vsync, 217);
SETTINGS_OFFSET(game_blur, 218);
SETTINGS_OFFSET(upscale_quality, 220);
SETTINGS_OFFSET(frame_gen, 224);
SETTINGS_OFFSET(upscale_sharpness, 228);
SETTINGS_OFFSET(launcher_lang, 232);
SETTINGS_OFFSET(stick_deadzone, 236);
SETTINGS_OFFSET(cutscenes, 240);
SETTINGS_OFFSET(gpu_index, 244);
SETTINGS_OFFSET(gpu_uuid, 248);
SETTINGS_OFFSET(low_memory, 281);
SETTINGS_OFFSET(gpu_preset, 284);
SETTINGS_OFFSET(dynamic_min_height, 288);
SETTINGS_OFFSET(dynamic_max_height, 292);
SETTINGS_OFFSET(effects_off, 296);
SETTINGS_OFFSET(gpu_keep_heavy, 300);
SETTINGS_OFFSET(gpu_profile, 304);
SETTINGS_OFFSET(gpu_gpl, 308);
SETTINGS_OFFSET(occlusion, 312);
SETTINGS_OFFSET(amd_fix, 316);
SETTINGS_OFFSET(session_fix, 320);
SETTINGS_OFFSET(grass_lod, 324);
SETTINGS_OFFSET(graphics, 328);
SETTINGS_OFFSET(gpu_memory_budget, 384);
SETTINGS_OFFSET(rumble, 385);
SETTINGS_OFFSET(taa, 386);
SETTINGS_OFFSET(window_w, 388);
SETTINGS_OFFSET(window_h, 392);
SETTINGS_OFFSET(button_icons, 400);
SETTINGS_OFFSET(prompt_style, 416);
SETTINGS_OFFSET(hide_icon, 420);
SETTINGS_OFFSET(outfit_colour, 424);
SETTINGS_OFFSET(heart_colour, 428);
#undef SETTINGS_OFFSET
static_assert(sizeof(settings_block) == 432, "settings_block size");
static_assert(offsetof(settings_block, taa) + 2 == SETTINGS_SNAPSHOT_BYTES, "snapshot ends after taa");
#endif

/* g_window_w and g_window_h are further names of g_settings.window_w and
 * .window_h (not copies) for the game-code library; runtime code uses the
 * fields. */
extern settings_block g_settings;
/* Party switching (key party_switch), beside the block. */
extern uint8_t g_party_switch;

/* Language codes as written in the file (index 0 is "") and display names
 * (index 0 is "Auto"). */
extern const char *const g_language_codes[SETTINGS_LANGUAGE_COUNT];
extern const char *const g_language_names[SETTINGS_LANGUAGE_COUNT];

typedef struct settings_mod {
    char name[SETTINGS_MOD_NAME_MAX + 1];
    uint8_t enabled;
} settings_mod;

/* Reads the settings file into the block, the mods table and the bindings.
 * Keys missing from the file keep their values. */
void settings_load(void);
/* Rewrites the settings file from the block; true when the file was replaced.
 * On failure the old file stays as it was. */
bool settings_save(void);
/* The file settings_load and settings_save use: TAVO_INI, else "tavo.ini". */
const char *settings_path(void);

/* The enabled flag of a mod; a mod without a line is enabled unless its name
 * begins with "icons_". */
bool settings_mod_enabled(const char *name);
/* The mods table in file order. */
int settings_mod_count(void);
const settings_mod *settings_mod_at(int index);

/* The language code of indexes 1 to 13, else "en-US". */
const char *settings_language(void);
/* The display name of settings_language(); "English" for anything else. */
const char *settings_language_name(void);

/* Back to the block's initial values with an empty mods table (tests). */
void settings_reset_defaults(void);

#ifdef __cplusplus
}
#endif
