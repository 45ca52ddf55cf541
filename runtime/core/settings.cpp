/*
 * Keeps the process-wide settings block and a table of mods, fills them from a `key = value` text
 * file and writes them back. `settings_load` hands each line to `load_line`. `load_line` finds the
 * key in `key_table` and parses the value by the key's kind. A key it does not know goes to the
 * mod table when it begins with `mod_`, and to the bind service otherwise. `clamp_loaded` then
 * bounds what was read. `settings_save` renders the whole block into memory through `write_block`
 * and passes the bytes to `settings_file_replace`. `settings_reset_defaults` restores `k_defaults`
 * and empties the mods, in memory only.
 */
#include "runtime/core/settings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/game/graphics_patches.h"
#include "runtime/game/options_menu.h"
#include "runtime/services/bind.h"
#include "shared/settings_file.h"

namespace {

// Runs at compile time. The `s{}` start leaves every field not named here at zero, so
// `button_icons` holds the four letters and zeros after them.
constexpr settings_block make_defaults()
{
    settings_block s{};
    s.aspect = 0;
    s.resolution = SETTINGS_RES_MATCH;
    s.upscaler = SETTINGS_UPSCALER_FSR1;
    s.volume = 1.0f;
    s.movie_audio = 1;
    s.fps_overlay = 1;
    s.upscaler_auto = 1;
    s.fps = 30;
    s.vsync = 1;
    s.game_blur = 1;
    s.upscale_quality = 1;
    s.upscale_sharpness = -1.0f;
    s.launcher_lang = 1;
    s.gpu_index = -1;
    s.gpu_gpl = -1;
    s.occlusion = -1;
    s.amd_fix = -1;
    s.session_fix = -1;
    s.grass_lod = 2;
    s.gpu_memory_budget = 1;
    s.rumble = 1;
    s.window_w = 1280;
    s.window_h = 720;
    s.button_icons[0] = 'a';
    s.button_icons[1] = 'u';
    s.button_icons[2] = 't';
    s.button_icons[3] = 'o';
    return s;
}

// The single source of defaults: both the initial value of `g_settings` and
// `settings_reset_defaults` copy from it.
constexpr settings_block k_defaults = make_defaults();

// Only the first `g_mod_count` entries are used, in the order their names were first read. Names
// stay unique because `add_mod` updates an existing entry instead of appending.
settings_mod g_mods[SETTINGS_MOD_MAX];
int g_mod_count;

// Per-process counter of temporary file names.
uint32_t g_save_counter;

// Lower bounds that `clamp_loaded` applies to the window size once every line has been read.
constexpr int32_t k_min_window_w = 320;
constexpr int32_t k_min_window_h = 180;
// Upper bound for both dynamic heights, applied when a line is read and again in `clamp_loaded`.
constexpr int32_t k_max_dynamic_height = 4320;

// Compares in 64 bits before narrowing, so an out-of-range value lands on a bound instead of
// wrapping. For example, `clamp_i32(5000, 0, 4320)` gives 4320, and 5000000000 against `INT32_MAX`
// gives `INT32_MAX`.
int32_t clamp_i32(int64_t v, int64_t lo, int64_t hi) { return (int32_t)(v < lo ? lo : v > hi ? hi : v); }

// Truncates to `cap - 1` bytes and always terminates. With `cap` 4 and "abcdef" the result is
// "abc". `cap` must be at least 1.
void copy_text(char *dst, size_t cap, const char *src)
{
    size_t n = std::strlen(src);
    if (n > cap - 1) n = cap - 1;
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

// Splits at the first 'x', so "1920x1080" gives 1920 and 1080. It returns false and changes
// nothing when there is no 'x', when 'x' comes first, or when either side fails
// `settings_parse_int`. Only the int32 range is enforced here; `clamp_loaded` raises sizes below
// 320x180.
bool parse_window(const char *value, int32_t *w, int32_t *h)
{
    const char *x = std::strchr(value, 'x');
    if (!x || x == value) return false;
    std::string first(value, (size_t)(x - value));
    int64_t a, b;
    if (!settings_parse_int(first.c_str(), &a) || !settings_parse_int(x + 1, &b)) return false;
    *w = clamp_i32(a, INT32_MIN, INT32_MAX);
    *h = clamp_i32(b, INT32_MIN, INT32_MAX);
    return true;
}

// Tries the named words first, then bare integers 1 to 8, which are stored as their own value.
// Anything else returns false without touching `*out`, so an unknown word keeps the earlier
// setting.
bool parse_resolution(const char *value, uint32_t *out)
{
    static const struct {
        const char *word;
        uint32_t code;
    } words[] = {{"match", SETTINGS_RES_MATCH}, {"dynamic", SETTINGS_RES_DYNAMIC}, {"75%", SETTINGS_RES_75},
                 {"50%", SETTINGS_RES_50},      {"25%", SETTINGS_RES_25},          {"1.5", SETTINGS_RES_1_5}};
    for (const auto &w : words) {
        if (std::strcmp(w.word, value) == 0) {
            *out = w.code;
            return true;
        }
    }
    int64_t n;
    if (settings_parse_int(value, &n) && n >= 1 && n <= 8) {
        *out = (uint32_t)n;
        return true;
    }
    return false;
}

// Reverse of `parse_resolution`. The integer codes are printed into `buf` and `buf` is returned,
// so the caller must use the result before reusing `buf`. Codes not covered by a case or by 1 to 8
// come back as "match".
const char *resolution_word(uint32_t code, char *buf, size_t size)
{
    switch (code) {
    case SETTINGS_RES_DYNAMIC: return "dynamic";
    case SETTINGS_RES_75: return "75%";
    case SETTINGS_RES_25: return "25%";
    case SETTINGS_RES_50: return "50%";
    case SETTINGS_RES_1_5: return "1.5";
    default:
        if (code >= 1 && code <= 8) {
            std::snprintf(buf, size, "%u", code);
            return buf;
        }
        return "match";
    }
}

// Any id without a case is written as "bilinear", and `load_line` turns that word back into
// `SETTINGS_UPSCALER_BILINEAR`.
const char *upscaler_word(uint32_t id)
{
    switch (id) {
    case SETTINGS_UPSCALER_FSR1: return "fsr";
    case SETTINGS_UPSCALER_FSR3: return "fsr3";
    case SETTINGS_UPSCALER_DLSS: return "dlss";
    case SETTINGS_UPSCALER_FSR4_LITE: return "fsr4lite";
    default: return "bilinear";
    }
}

// Sets 30 before matching, so an unlisted value such as "90" gives 30 rather than keeping the
// previous rate. A result of 0 means no cap, and `write_block` writes it as "unlimited".
void parse_fps(const char *value)
{
    static const struct {
        const char *word;
        uint32_t fps;
    } words[] = {{"30", 30},         {"60", 60}, {"120", 120},         {"144", 144},       {"165", 165},
                 {"unlimited", 0}, {"0", 0},   {"unl\xC3\xADmited", 0}, {"ilimitado", 0}};
    g_settings.fps = 30;
    for (const auto &w : words) {
        if (std::strcmp(w.word, value) == 0) {
            g_settings.fps = w.fps;
            return;
        }
    }
}

// Any non-zero integer enables the mod. A repeated name updates its entry, so the last line wins.
// Once `SETTINGS_MOD_MAX` names exist, further new names are dropped.
void add_mod(const char *name, const char *value)
{
    int64_t n;
    size_t len = std::strlen(name);
    // A name the table cannot hold is left alone here; its line survives a
    // save as a line this version does not write.
    if (len == 0 || len > SETTINGS_MOD_NAME_MAX || !settings_parse_int(value, &n)) return;
    for (int i = 0; i < g_mod_count; i++) {
        if (std::strcmp(g_mods[i].name, name) == 0) {
            g_mods[i].enabled = n != 0;
            return;
        }
    }
    if (g_mod_count >= SETTINGS_MOD_MAX) return;
    copy_text(g_mods[g_mod_count].name, sizeof g_mods[0].name, name);
    g_mods[g_mod_count].enabled = n != 0;
    g_mod_count++;
}

// Tells `load_line` how to parse a key. `KEY_FLAG` serves every plain on/off byte and
// `KEY_GRAPHICS` every key named by `settings_graphics_key`; each other kind stands for one key.
enum key_kind {
    KEY_FLAG,
    KEY_GRAPHICS,
    KEY_DEPTH_OF_FIELD,
    KEY_TAA,
    KEY_ASPECT,
    KEY_WINDOW,
    KEY_RESOLUTION,
    KEY_UPSCALER,
    KEY_UPSCALE_QUALITY,
    KEY_UPSCALE_SHARPNESS,
    KEY_CUTSCENES,
    KEY_GPU_INDEX,
    KEY_GPU_UUID,
    KEY_VULKAN_API,
    KEY_GPU_PRESET,
    KEY_DYNAMIC_MIN_HEIGHT,
    KEY_DYNAMIC_MAX_HEIGHT,
    KEY_EFFECTS_OFF,
    KEY_GPU_PROFILE,
    KEY_GPU_GPL,
    KEY_OCCLUSION,
    KEY_AMD_FIX,
    KEY_SESSION_FIX,
    KEY_GRASS_LOD,
    KEY_ANTIALIAS,
    KEY_LAUNCHER_LANG,
    KEY_STICK_DEADZONE,
    KEY_VOLUME,
    KEY_FPS,
    KEY_LANGUAGE,
    KEY_BUTTON_ICONS,
};

// `flag` is null for every kind but `KEY_FLAG`.
struct key_entry {
    key_kind kind;
    uint8_t *flag;   // KEY_FLAG: the byte that takes on (non-zero) or off
};

// One lookup per line instead of a chain of comparisons.
const std::unordered_map<std::string_view, key_entry> &key_table()
{
    // Built once, on the first call. The `string_view` keys point at string literals and at the
    // strings `settings_graphics_key` returns, so those must live as long as the table. `emplace`
    // keeps the first entry for a repeated key.
    static const std::unordered_map<std::string_view, key_entry> table = [] {
        std::unordered_map<std::string_view, key_entry> t;
        const struct {
            const char *key;
            uint8_t *field;
        } flags[] = {
            {"fullscreen", &g_settings.fullscreen},   {"frame_gen", &g_settings.frame_gen},
            {"fps_overlay", &g_settings.fps_overlay}, {"low_memory", &g_settings.low_memory},
            {"gpu_keep_heavy", &g_settings.gpu_keep_heavy}, {"gpu_memory_budget", &g_settings.gpu_memory_budget},
            {"rumble", &g_settings.rumble},           {"game_blur", &g_settings.game_blur},
            {"vsync", &g_settings.vsync},             {"party_switch", &g_party_switch},
            {"movie_audio", &g_settings.movie_audio}, {"show_fps", &g_settings.show_fps},
        };
        // The flag pointers address fields of the global objects themselves. They stay valid when
        // `settings_reset_defaults` assigns a new value to `g_settings`.
        for (const auto &f : flags) t.emplace(f.key, key_entry{KEY_FLAG, f.field});
        for (int i = 0; i < SETTINGS_GRAPHICS_COUNT; i++)
            t.emplace(settings_graphics_key(i), key_entry{KEY_GRAPHICS, nullptr});
        const struct {
            const char *key;
            key_kind kind;
        } others[] = {
            {"depth_of_field", KEY_DEPTH_OF_FIELD},
            {"taa", KEY_TAA},
            {"aspect", KEY_ASPECT},
            {"window", KEY_WINDOW},
            {"resolution", KEY_RESOLUTION},
            {"upscaler", KEY_UPSCALER},
            {"upscale_quality", KEY_UPSCALE_QUALITY},
            {"upscale_sharpness", KEY_UPSCALE_SHARPNESS},
            {"cutscenes", KEY_CUTSCENES},
            {"gpu_index", KEY_GPU_INDEX},
            {"gpu_uuid", KEY_GPU_UUID},
            {"vulkan_api", KEY_VULKAN_API},
            {"gpu_preset", KEY_GPU_PRESET},
            {"dynamic_min_height", KEY_DYNAMIC_MIN_HEIGHT},
            {"dynamic_max_height", KEY_DYNAMIC_MAX_HEIGHT},
            {"effects_off", KEY_EFFECTS_OFF},
            {"gpu_profile", KEY_GPU_PROFILE},
            {"gpu_gpl", KEY_GPU_GPL},
            {"occlusion", KEY_OCCLUSION},
            {"amd_fix", KEY_AMD_FIX},
            {"session_fix", KEY_SESSION_FIX},
            {"grass_lod", KEY_GRASS_LOD},
            {"antialias", KEY_ANTIALIAS},
            {"launcher_lang", KEY_LAUNCHER_LANG},
            {"stick_deadzone", KEY_STICK_DEADZONE},
            {"volume", KEY_VOLUME},
            {"fps", KEY_FPS},
            {"language", KEY_LANGUAGE},
            {"button_icons", KEY_BUTTON_ICONS},
        };
        for (const auto &o : others) t.emplace(o.key, key_entry{o.kind, nullptr});
        return t;
    }();
    return table;
}

// The per-line callback for `settings_read_file`; the context pointer is unused. A line "mod_hd =
// 1" reaches `add_mod` as name "hd", value "1". A value that fails to parse mostly leaves its
// field as it was.
void load_line(void *, char *key, char *value)
{
    settings_block &s = g_settings;
    int64_t n;
    double d;

    auto it = key_table().find(std::string_view(key));
    if (it == key_table().end()) {
        if (!std::strncmp(key, "mod_", 4)) add_mod(key + 4, value);
        else bind_settings_load(key, value);
        return;
    }
    switch (it->second.kind) {
    case KEY_FLAG:
        if (settings_parse_int(value, &n)) *it->second.flag = n != 0;
        break;
    case KEY_GRAPHICS: settings_parse_graphics(key, value, s.graphics); break;
    case KEY_DEPTH_OF_FIELD:
        // Stored inverted: a file value of 0 sets the field to 1. `write_block` writes the
        // negation, so the file value round-trips unchanged.
        if (settings_parse_int(value, &n)) s.depth_of_field = n == 0;
        break;
    case KEY_TAA:
        if (settings_parse_int(value, &n)) s.taa = n == 0;
        break;
    // Only "original" gives 1; any other word, "auto" included, gives 0.
    case KEY_ASPECT: s.aspect = std::strcmp(value, "original") == 0; break;
    case KEY_WINDOW: parse_window(value, &s.window_w, &s.window_h); break;
    case KEY_RESOLUTION: parse_resolution(value, &s.resolution); break;
    case KEY_UPSCALER: {
        // For "auto", the flag is recorded and FSR1 is the upscaler actually used. `write_block`
        // then writes "auto" without the concrete choice. An unknown word selects bilinear.
        bool is_auto = std::strcmp(value, "auto") == 0;
        s.upscaler_auto = is_auto;
        if (is_auto || !std::strcmp(value, "fsr")) s.upscaler = SETTINGS_UPSCALER_FSR1;
        else if (!std::strcmp(value, "fsr3")) s.upscaler = SETTINGS_UPSCALER_FSR3;
        else if (!std::strcmp(value, "fsr4lite")) s.upscaler = SETTINGS_UPSCALER_FSR4_LITE;
        else if (!std::strcmp(value, "dlss")) s.upscaler = SETTINGS_UPSCALER_DLSS;
        else s.upscaler = SETTINGS_UPSCALER_BILINEAR;
        break;
    }
    case KEY_UPSCALE_QUALITY: settings_parse_upscale_quality(value, &s.upscale_quality); break;
    case KEY_UPSCALE_SHARPNESS:
        if (!std::strcmp(value, "default")) s.upscale_sharpness = -1.0f;
        else if (settings_parse_decimal(value, &d)) s.upscale_sharpness = d < 0 ? -1.0f : d > 1 ? 1.0f : (float)d;
        break;
    // "30" gives 1 and "30fg" gives 2. Anything else, including the "same" that `write_block`
    // writes, gives 0.
    case KEY_CUTSCENES: s.cutscenes = !std::strcmp(value, "30") ? 1 : !std::strcmp(value, "30fg") ? 2 : 0; break;
    case KEY_GPU_INDEX:
        // Negatives store -1 and values above 255 store 255.
        if (settings_parse_int(value, &n)) s.gpu_index = n < 0 ? -1 : n > 255 ? 255 : (int32_t)n;
        break;
    case KEY_GPU_UUID: copy_text(s.gpu_uuid, sizeof s.gpu_uuid, value); break;
    case KEY_VULKAN_API: s.vulkan_api = settings_parse_vulkan_api(value); break;
    case KEY_GPU_PRESET:
        s.gpu_preset = settings_parse_gpu_preset(value);
        // Presets 1 and 2 set `low_memory` and every other preset clears it, overriding a
        // `low_memory` line read earlier. `write_block` puts `low_memory` after `gpu_preset`, so
        // on reload the explicit flag line has the last word.
        s.low_memory = s.gpu_preset == 1 || s.gpu_preset == 2;
        break;
    case KEY_DYNAMIC_MIN_HEIGHT:
        // Both heights are bounded to 0..4320 here. `clamp_loaded` puts them in order once all
        // lines are read.
        if (settings_parse_int(value, &n)) s.dynamic_min_height = (uint32_t)clamp_i32(n, 0, k_max_dynamic_height);
        break;
    case KEY_DYNAMIC_MAX_HEIGHT:
        if (settings_parse_int(value, &n)) s.dynamic_max_height = clamp_i32(n, 0, k_max_dynamic_height);
        break;
    case KEY_EFFECTS_OFF:
        // Keeps the low five bits, so 35 stores 3. Negative numbers are ignored.
        if (settings_parse_int(value, &n) && n >= 0) s.effects_off = (uint32_t)(n & 0x1F);
        break;
    case KEY_GPU_PROFILE: s.gpu_profile = std::strcmp(value, "compatibility") == 0; break;
    case KEY_GPU_GPL: s.gpu_gpl = settings_parse_tristate(value); break;
    case KEY_OCCLUSION: s.occlusion = settings_parse_tristate(value); break;
    case KEY_AMD_FIX: s.amd_fix = settings_parse_tristate(value); break;
    case KEY_SESSION_FIX: s.session_fix = settings_parse_tristate(value); break;
    case KEY_GRASS_LOD: s.grass_lod = settings_parse_grass_lod(value); break;
    case KEY_ANTIALIAS: s.antialias = std::strcmp(value, "smaa") == 0; break;
    // Only "es" gives 0; any other word gives 1, which `write_block` writes as "en".
    case KEY_LAUNCHER_LANG: s.launcher_lang = std::strcmp(value, "es") != 0; break;
    case KEY_STICK_DEADZONE:
        if (settings_parse_int(value, &n)) s.stick_deadzone = clamp_i32(n, 0, 30);
        break;
    case KEY_VOLUME:
        if (settings_parse_decimal(value, &d)) {
            // The file holds a percentage. "150" becomes 1.5 and "250" is cut to 2.0.
            d /= 100.0;
            s.volume = d < 0 ? 0.0f : d > 2 ? 2.0f : (float)d;
        }
        break;
    case KEY_FPS: parse_fps(value); break;
    case KEY_LANGUAGE:
        // Starts from 0 and searches the codes from index 1 on, so an unknown code leaves 0.
        s.language = 0;
        for (uint32_t i = 1; i < SETTINGS_LANGUAGE_COUNT; i++)
            if (!std::strcmp(g_language_codes[i], value)) s.language = i;
        break;
    case KEY_BUTTON_ICONS: copy_text(s.button_icons, sizeof s.button_icons, value); break;
    }
}

// Runs after every line is read, so the bounds hold whatever the line order was. `!(volume >= 0)`
// also catches NaN and sets it to 0. A maximum of 0 leaves the minimum alone. Otherwise the
// minimum is lowered to the maximum, so min 1080 with max 720 gives 720 for both.
void clamp_loaded()
{
    settings_block &s = g_settings;
    if (s.window_w < k_min_window_w) s.window_w = k_min_window_w;
    if (s.window_h < k_min_window_h) s.window_h = k_min_window_h;
    if (!(s.volume >= 0.0f)) s.volume = 0.0f;
    if (s.volume > 2.0f) s.volume = 2.0f;
    // The minimum is unsigned in the block; a value written there from
    // elsewhere as a negative number must not read as a huge height.
    int64_t lo = (int32_t)s.dynamic_min_height;
    int64_t hi = s.dynamic_max_height;
    lo = clamp_i32(lo, 0, k_max_dynamic_height);
    hi = clamp_i32(hi, 0, k_max_dynamic_height);
    if (hi != 0 && hi < lo) lo = hi;
    s.dynamic_min_height = (uint32_t)lo;
    s.dynamic_max_height = (int32_t)hi;
}

// Replaces control characters so that a refused name cannot break the log line.
std::string printable(const char *text)
{
    // For example, "a\nb" becomes "a?b".
    std::string out(text);
    for (char &c : out)
        if ((unsigned char)c < 0x20 || c == 0x7F) c = '?';
    return out;
}

// When `settings_text_writable` refuses the value, the whole line is left out and the refusal is
// logged. A later load then keeps whatever value the field already has.
void put_text_line(FILE *f, const char *key, const char *value)
{
    if (!settings_text_writable(value, false)) {
        std::fprintf(stderr, "[settings] %s not written: \"%s\" cannot be stored in the settings file\n", key,
                     printable(value).c_str());
        return;
    }
    std::fprintf(f, "%s = %s\n", key, value);
}

// Writes the keys in a fixed order, each in the word form `load_line` reads back.
// `bind_settings_save` appends its own lines last. Mods whose names cannot be keys are skipped
// with a log line.
void write_block(FILE *f)
{
    const settings_block &s = g_settings;
    char num[64];
    std::fprintf(f, "# Pellum settings (the launcher writes this file)\n");
    std::fprintf(f, "fullscreen = %d\nwindow = %dx%d\n", s.fullscreen, s.window_w, s.window_h);
    std::fprintf(f, "aspect = %s\n", s.aspect == 1 ? "original" : "auto");
    std::fprintf(f, "resolution = %s\n", resolution_word(s.resolution, num, sizeof num));
    std::fprintf(f, "upscaler = %s\nantialias = %s\n", s.upscaler_auto ? "auto" : upscaler_word(s.upscaler),
                 s.antialias == 1 ? "smaa" : "off");
    // NaN and negatives are written as "default", matching the -1 that `load_line` stores for that
    // word.
    if (s.upscale_sharpness < 0 || !std::isfinite(s.upscale_sharpness)) {
        std::fprintf(f, "upscale_sharpness = default\n");
    } else {
        settings_format_decimal(num, sizeof num, s.upscale_sharpness, 3);
        std::fprintf(f, "upscale_sharpness = %s\n", num);
    }
    std::fprintf(f, "upscale_quality = %s\nframe_gen = %d\n", settings_upscale_quality_word(s.upscale_quality),
                 s.frame_gen);
    std::fprintf(f, "depth_of_field = %d\n", !s.depth_of_field);
    std::fprintf(f, "game_blur = %d\n", s.game_blur);
    std::fprintf(f, "taa = %d\n", !s.taa);
    std::fprintf(f, "vsync = %d\n", s.vsync);
    std::fprintf(f, "stick_deadzone = %d\n", s.stick_deadzone);
    std::fprintf(f, "launcher_lang = %s\n", s.launcher_lang == 0 ? "es" : "en");
    std::fprintf(f, "cutscenes = %s\n", s.cutscenes == 1 ? "30" : s.cutscenes == 2 ? "30fg" : "same");
    std::fprintf(f,
                 "gpu_index = %d\ngpu_profile = %s\ngpu_gpl = %s\nocclusion = %s\namd_fix = %s\nsession_fix = "
                 "%s\ngpu_memory_budget = %d\n",
                 s.gpu_index, s.gpu_profile == 1 ? "compatibility" : "auto", settings_tristate_word(s.gpu_gpl),
                 settings_tristate_word(s.occlusion), settings_tristate_word(s.amd_fix),
                 settings_tristate_word(s.session_fix), s.gpu_memory_budget);
    std::fprintf(f, "rumble = %d\n", s.rumble);
    std::fprintf(f, "grass_lod = %s\n", settings_grass_lod_word(s.grass_lod));
    for (int i = 0; i < SETTINGS_GRAPHICS_COUNT; i++)
        std::fprintf(f, "%s = %s\n", settings_graphics_key(i), settings_graphics_word(i, s.graphics[i]));
    std::fprintf(f, "party_switch = %d\n", g_party_switch);
    std::fprintf(f, "vulkan_api = %s\nfps_overlay = %d\n", settings_vulkan_api_word(s.vulkan_api), s.fps_overlay);
    // Copying through `copy_text` gives a terminated string even when the field fills its array.
    char uuid[sizeof s.gpu_uuid];
    copy_text(uuid, sizeof uuid, s.gpu_uuid);
    put_text_line(f, "gpu_uuid", uuid);
    std::fprintf(f, "gpu_preset = %s\ngpu_keep_heavy = %d\n", settings_gpu_preset_word(s.gpu_preset),
                 s.gpu_keep_heavy);
    std::fprintf(f, "low_memory = %d\ndynamic_min_height = %d\ndynamic_max_height = %d\neffects_off = %u\n",
                 s.low_memory, (int32_t)s.dynamic_min_height, s.dynamic_max_height, s.effects_off);
    // Written as a rounded percentage: 1.234 becomes 123, and a non-finite volume is written as
    // 100.
    double vol = std::isfinite(s.volume) ? s.volume : 1.0;
    std::fprintf(f, "volume = %ld\nmovie_audio = %d\nshow_fps = %d\n", std::lround(vol * 100.0), s.movie_audio,
                 s.show_fps);
    if (s.fps == 0) std::fprintf(f, "fps = unlimited\n");
    else std::fprintf(f, "fps = %d\n", (int)s.fps);
    // An index outside 1 to `SETTINGS_LANGUAGE_COUNT`-1 is written as "auto". "auto" is not in
    // `g_language_codes`, so `load_line` reads it back as 0.
    std::fprintf(f, "language = %s\n",
                 s.language >= 1 && s.language < SETTINGS_LANGUAGE_COUNT ? g_language_codes[s.language] : "auto");
    for (int i = 0; i < g_mod_count; i++) {
        if (!settings_text_writable(g_mods[i].name, true)) {
            std::fprintf(stderr,
                         "[settings] mod \"%s\" not written: its name cannot be a key of the settings file\n",
                         printable(g_mods[i].name).c_str());
            continue;
        }
        std::fprintf(f, "mod_%s = %d\n", g_mods[i].name, g_mods[i].enabled ? 1 : 0);
    }
    char icons[sizeof s.button_icons];
    copy_text(icons, sizeof icons, s.button_icons);
    put_text_line(f, "button_icons", icons);
    bind_settings_save(f);
}

}  // namespace

extern "C" {

// Has C linkage, so the assembler aliases below can refer to it as `g_settings`.
settings_block g_settings = k_defaults;
uint8_t g_party_switch = 0;

// Indexed by `settings_block.language`. `g_language_names` is parallel to it, entry for entry.
const char *const g_language_codes[SETTINGS_LANGUAGE_COUNT] = {
    "", "ja", "en-US", "fr", "de", "it", "es", "zh-CN", "ko", "nl", "pt", "ru", "zh-Hans", "zh-Hant"};
const char *const g_language_names[SETTINGS_LANGUAGE_COUNT] = {
    "Auto",   "Japanese", "English", "French",  "German",   "Italian",
    "Spanish", "Chinese", "Korean",  "Dutch",   "Portuguese", "Russian",
    "Chinese (Simplified)", "Chinese (Traditional)"};

// `TAVO_INI` overrides the path; otherwise "tavo.ini" is opened relative to the working directory.
const char *settings_path(void)
{
    const char *p = std::getenv("TAVO_INI");
    return p ? p : "tavo.ini";
}

// Foliage is configured from the current `grass_lod` first, so it is set even when the file is
// skipped. Without `TAVO_INI`, the hidden, deterministic and replay modes skip the file and keep
// current values. A result of 0 returns without publishing or clamping. A negative result keeps
// the lines read before the error.
void settings_load(void)
{
    tavo_foliage_configure(g_settings.grass_lod);
    if (!std::getenv("TAVO_INI") &&
        (std::getenv("TOLVENAR_HIDDEN") || std::getenv("TAVO_DETERMINISTIC") || std::getenv("TAVO_INPUT_REPLAY")))
        return;
    const char *path = settings_path();
    int r = settings_read_file(path, load_line, nullptr);
    if (r == 0) return;
    if (r < 0) std::fprintf(stderr, "[settings] read error in %s; later lines ignored\n", path);
    tavo_foliage_configure(g_settings.grass_lod);
    tavo_graphics_publish(g_settings.graphics);
    clamp_loaded();
}

// Renders into memory first, so `settings_file_replace` is reached only if writing and closing the
// stream both succeeded. `buf` and `len` are valid only after `fclose`, and `free` runs on every
// path, with a null `buf` as well.
bool settings_save(void)
{
    const char *path = settings_path();
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    settings_write_result r = SETTINGS_WRITE_IO_FAILED;
    if (f) {
        write_block(f);
        bool ok = !std::ferror(f);
        if (std::fclose(f) == 0 && ok) r = settings_file_replace(path, buf, len, &g_save_counter);
    }
    std::free(buf);
    if (r == SETTINGS_WRITE_OK) return true;
    std::fprintf(stderr, "[settings] %s: %s\n", path, settings_write_result_text(r));
    std::fprintf(stderr, "[settings] save failed; previous configuration kept\n");
    return false;
}

// A name without an entry counts as enabled, except names beginning with "icons_", which stay off
// until a `mod_` line turns them on.
bool settings_mod_enabled(const char *name)
{
    for (int i = 0; i < g_mod_count; i++)
        if (std::strcmp(g_mods[i].name, name) == 0) return g_mods[i].enabled != 0;
    return std::strncmp(name, "icons_", 6) != 0;
}

int settings_mod_count(void) { return g_mod_count; }

// Returns null outside 0 to `g_mod_count`-1. The entries never move, but `settings_reset_defaults`
// clears their contents.
const settings_mod *settings_mod_at(int index)
{
    return index >= 0 && index < g_mod_count ? &g_mods[index] : nullptr;
}

// Falls back to "en-US" when the index is outside the code range, whereas `write_block` saves that
// case as "auto".
const char *settings_language(void)
{
    uint32_t i = g_settings.language;
    return i >= 1 && i < SETTINGS_LANGUAGE_COUNT ? g_language_codes[i] : "en-US";
}

const char *settings_language_name(void)
{
    // Looks the name up by code, so it follows the same "en-US" fallback as `settings_language`.
    const char *code = settings_language();
    for (int i = 1; i < SETTINGS_LANGUAGE_COUNT; i++)
        if (!std::strcmp(g_language_codes[i], code)) return g_language_names[i];
    return "English";
}

// Touches memory only: the file is not rewritten, and graphics and foliage are not published
// again.
void settings_reset_defaults(void)
{
    g_settings = k_defaults;
    g_party_switch = 0;
    std::memset(g_mods, 0, sizeof g_mods);
    g_mod_count = 0;
}

}  // extern "C"

// The two window fields are also exported under their own names. They are
// further symbols at the fields' addresses, so the game-code library and the
// runtime always see one value.
asm(".globl g_window_w\n"
    ".type g_window_w, @object\n"
    ".size g_window_w, 4\n"
    ".set g_window_w, g_settings + 388\n"
    ".globl g_window_h\n"
    ".type g_window_h, @object\n"
    ".size g_window_h, 4\n"
    ".set g_window_h, g_settings + 392\n");
