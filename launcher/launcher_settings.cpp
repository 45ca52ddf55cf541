/*
 * Reads tavo.ini and tavo_env.ini into g_launcher.settings and writes them back. On reading,
 * settings_read_file hands each key and value to read_line. A key found in kKeys is decoded by its
 * kind in read_key; otherwise graphics keys, mod_ keys and bindings are tried in turn. On writing,
 * settings_block_text builds the whole tavo.ini text, which replaces the file, and tavo_env.ini is
 * then rewritten through a temporary file. Word lists give each field's code as its word's index.
 * take_settings_snapshot keeps a copy of the settings that settings_unsaved compares against.
 */
#include "launcher/launcher_settings.h"

#include <SDL3/SDL.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <string_view>

#include "launcher/launcher_mods.h"
#include "launcher/launcher_shell.h"
#include "launcher/launcher_state.h"
#include "shared/settings_file.h"

namespace {

// A field's code is its word's index in these lists. Writing maps the code back to the word, with
// a fallback for a code outside the list.
const char *const kWindowWords[] = {"1280x720", "1600x900", "1920x1080", "2560x1440", "3840x2160"};
const char *const kResolutionWords[] = {"match", "1", "1.5", "2", "3", "75%", "50%", "dynamic"};
const char *const kUpscalerWords[] = {"bilinear", "fsr", "fsr3", "dlss", "fsr4lite"};
const char *const kQualityWords[] = {"native", "quality", "balanced", "performance", "ultra"};
const char *const kFpsWords[] = {"30", "60", "120", "144", "165", "unlimited"};
const char *const kLanguageWords[] = {"auto", "en-US", "es", "fr", "de", "it", "ja", "ko", "zh-Hans", "zh-Hant"};
const char *const kIconWords[] = {"auto", "switch", "xbox", "playstation", "keyboard"};

// Exact, case-sensitive match; returns -1 when value is not in the list.
template <size_t N> int word_index(const char *const (&words)[N], const char *value)
{
    for (size_t i = 0; i < N; i++)
        if (!strcmp(words[i], value)) return (int)i;
    return -1;
}

// For example, code 2 in kFpsWords gives "120", while -1 or 6 gives the fallback.
template <size_t N> const char *word_at(const char *const (&words)[N], int64_t code, const char *fallback)
{
    return code >= 0 && (size_t)code < N ? words[code] : fallback;
}

// "true" in the reader: the value read as a decimal integer is not 0.
bool read_bool(const char *value)
{
    int64_t n;
    // A value that does not parse as an integer reads as false.
    return settings_parse_int(value, &n) && n != 0;
}

int64_t read_int(const char *value)
{
    int64_t n;
    // A value that does not parse reads as 0.
    return settings_parse_int(value, &n) ? n : 0;
}

int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// "unchanged" rule: a word outside the list leaves the field as it was.
template <size_t N, typename T> void set_from_words(const char *const (&words)[N], const char *value, T *field)
{
    int i = word_index(words, value);
    if (i >= 0) *field = (T)i;
}

// Context of one file read: the settings and the mod list being filled, plus the bind_layout
// value. That value is kept aside until the whole file is read, because it decides whether the
// keyboard bindings are kept.
struct reader {
    launcher_settings &s;
    std::vector<mod_entry> &mods;
    bool saw_layout = false;
    int64_t layout = 0;
};

enum key_kind {
    K_BOOL, K_ASPECT, K_WINDOW, K_RESOLUTION, K_UPSCALER, K_QUALITY, K_SHARPNESS, K_ANTIALIAS,
    K_CUTSCENES, K_VULKAN, K_UUID, K_GPU_INDEX, K_PROFILE, K_TRISTATE, K_GRASS, K_PRESET,
    K_HEIGHT, K_EFFECTS_OFF, K_FPS, K_VOLUME, K_LANGUAGE, K_LAYOUT, K_MOUSE_LOOK, K_MOUSE_SENS,
    K_DEADZONE, K_LAUNCHER_LANG, K_ICONS,
};

// One row per key; `field` locates the member the rule writes.
struct key_row {
    const char *key;
    key_kind kind;
    // Byte offset of the target member for the kinds that several keys share (K_BOOL, K_TRISTATE,
    // K_HEIGHT); 0 for kinds that always write the same member.
    size_t field;
};

#define F(member) offsetof(launcher_settings, member)
const key_row kKeys[] = {
    {"fullscreen", K_BOOL, F(fullscreen)},         {"frame_gen", K_BOOL, F(frame_gen)},
    {"depth_of_field", K_BOOL, F(depth_of_field)}, {"game_blur", K_BOOL, F(game_blur)},
    {"taa", K_BOOL, F(taa)},                       {"vsync", K_BOOL, F(vsync)},
    {"party_switch", K_BOOL, F(party_switch)},     {"show_fps", K_BOOL, F(show_fps)},
    {"fps_overlay", K_BOOL, F(fps_overlay)},       {"gpu_memory_budget", K_BOOL, F(gpu_memory_budget)},
    {"gpu_keep_heavy", K_BOOL, F(gpu_keep_heavy)}, {"rumble", K_BOOL, F(rumble)},
    {"movie_audio", K_BOOL, F(movie_audio)},       {"mouse_invert", K_BOOL, F(mouse_invert)},
    {"low_memory", K_BOOL, F(low_memory)},         {"aspect", K_ASPECT, 0},
    {"window", K_WINDOW, 0},                       {"resolution", K_RESOLUTION, 0},
    {"upscaler", K_UPSCALER, 0},                   {"upscale_quality", K_QUALITY, 0},
    {"upscale_sharpness", K_SHARPNESS, 0},         {"antialias", K_ANTIALIAS, 0},
    {"cutscenes", K_CUTSCENES, 0},                 {"vulkan_api", K_VULKAN, 0},
    {"gpu_uuid", K_UUID, 0},                       {"gpu_index", K_GPU_INDEX, 0},
    {"gpu_profile", K_PROFILE, 0},                 {"gpu_gpl", K_TRISTATE, F(gpu_gpl)},
    {"occlusion", K_TRISTATE, F(occlusion)},       {"amd_fix", K_TRISTATE, F(amd_fix)},
    {"session_fix", K_TRISTATE, F(session_fix)},   {"grass_lod", K_GRASS, 0},
    {"gpu_preset", K_PRESET, 0},                   {"dynamic_min_height", K_HEIGHT, F(dynamic_min_height)},
    {"dynamic_max_height", K_HEIGHT, F(dynamic_max_height)}, {"effects_off", K_EFFECTS_OFF, 0},
    {"fps", K_FPS, 0},                             {"volume", K_VOLUME, 0},
    {"language", K_LANGUAGE, 0},                   {"bind_layout", K_LAYOUT, 0},
    {"mouse_look", K_MOUSE_LOOK, 0},               {"mouse_sens", K_MOUSE_SENS, 0},
    {"stick_deadzone", K_DEADZONE, 0},             {"launcher_lang", K_LAUNCHER_LANG, 0},
    {"button_icons", K_ICONS, 0},
};
#undef F

// T must match the member at off: K_BOOL rows write uint8_t, and K_TRISTATE and K_HEIGHT rows
// write int32_t.
template <typename T> T &member(launcher_settings &s, size_t off)
{
    return *reinterpret_cast<T *>(reinterpret_cast<char *>(&s) + off);
}

bool starts_with(const char *s, const char *prefix, const char **rest)
{
    size_t n = strlen(prefix);
    if (strncmp(s, prefix, n)) return false;
    *rest = s + n;
    return true;
}

bool read_binding(reader &r, const char *key, const char *value)
{
    int slot = -1;
    // bind_parse_key fills the slot. An unknown pad name leaves that pad binding as it was, while
    // a keyboard value always overwrites, with 0 for anything unreadable.
    switch (bind_parse_key(key, &slot)) {
    case BIND_KEY_PAD: {
        int code = bind_pad_from_name(value);
        if (code >= 0) r.s.bind_pad[slot] = code;
        return true;
    }
    case BIND_KEY_PRIMARY: r.s.bind_key[slot] = parse_mouse_bind(value); return true;
    case BIND_KEY_SECONDARY: r.s.bind_key2[slot] = parse_mouse_bind(value); return true;
    // Not a binding key, so the line is ignored.
    default: return false;
    }
}

void read_key(reader &r, const key_row &row, const char *value)
{
    launcher_settings &s = r.s;
    double d;
    switch (row.kind) {
    case K_BOOL: member<uint8_t>(s, row.field) = read_bool(value); break;
    // Only "original" sets aspect; any other word clears it.
    case K_ASPECT: s.aspect = !strcmp(value, "original"); break;
    case K_WINDOW: set_from_words(kWindowWords, value, &s.window); break;
    case K_RESOLUTION: set_from_words(kResolutionWords, value, &s.resolution); break;
    case K_UPSCALER:
        // "auto" also sets upscaler to 1, the index of "fsr". Otherwise, "bilinear" and an unknown
        // word both give 0.
        s.upscaler_auto = !strcmp(value, "auto");
        if (s.upscaler_auto) s.upscaler = 1;
        else {
            int i = word_index(kUpscalerWords, value);
            s.upscaler = i > 0 ? (uint32_t)i : 0;
        }
        break;
    case K_QUALITY: set_from_words(kQualityWords, value, &s.upscale_quality); break;
    // -1 stands for the default. For example, "0.8" reads as 0.8, "2" as 1, and "-0.5" or "nan" as
    // -1.
    case K_SHARPNESS:
        // Anything that is not a finite number in range reads as the default.
        if (!settings_parse_decimal(value, &d) || !std::isfinite(d) || d < 0) s.upscale_sharpness = -1.0f;
        else s.upscale_sharpness = d > 1 ? 1.0f : (float)d;
        break;
    case K_ANTIALIAS: s.antialias = !strcmp(value, "smaa"); break;
    case K_CUTSCENES:
        // "30fg" sets both flags and "30" sets only cutscenes_30; any other word clears both.
        s.cutscenes_30 = !strcmp(value, "30") || !strcmp(value, "30fg");
        s.cutscenes_fg = !strcmp(value, "30fg");
        break;
    case K_VULKAN: s.vulkan_api = settings_parse_vulkan_api(value); break;
    // A longer value is cut to the field's size.
    case K_UUID: snprintf(s.gpu_uuid, sizeof s.gpu_uuid, "%s", value); break;
    case K_GPU_INDEX: s.gpu_index = (int32_t)clamp64(read_int(value), -1, 255); break;
    case K_PROFILE: s.gpu_profile = !strcmp(value, "compatibility"); break;
    case K_TRISTATE: member<int32_t>(s, row.field) = settings_parse_tristate(value); break;
    case K_GRASS: s.grass_lod = settings_parse_grass_lod(value); break;
    case K_PRESET:
        s.gpu_preset = settings_parse_gpu_preset(value);
        // Presets 1 and 2 turn low_memory on. A low_memory line later in the file can still change
        // it, since keys apply in file order.
        s.low_memory = s.gpu_preset == 1 || s.gpu_preset == 2;
        break;
    case K_HEIGHT: {
        int64_t v = read_int(value);
        // Values below 1 become 0, and values above 4320 become 4320.
        member<int32_t>(s, row.field) = (int32_t)(v < 1 ? 0 : v > 4320 ? 4320 : v);
        break;
    }
    // Only the low five bits are kept; for example, 45 gives 13.
    case K_EFFECTS_OFF: s.effects_off = (uint32_t)(read_int(value) & 31); break;
    case K_FPS:
        // "unlimited", its accented spelling and "0" give code 5, and "60" through "165" give
        // their index, 1 to 4. "30" and any other word give 0.
        if (!strcmp(value, "unlimited") || !strcmp(value, "unl\xc3\xadmited") || !strcmp(value, "0")) s.fps = 5;
        else {
            int i = word_index(kFpsWords, value);
            s.fps = i > 0 && i < 5 ? (uint32_t)i : 0;
        }
        break;
    case K_VOLUME: s.volume = (int32_t)clamp64(read_int(value), INT32_MIN, INT32_MAX); break;
    case K_LANGUAGE: set_from_words(kLanguageWords, value, &s.language); break;
    case K_LAYOUT:
        r.saw_layout = true;
        // Only recorded here; load_settings_file decides about the bindings once the whole file is
        // read.
        r.layout = read_int(value);
        break;
    case K_MOUSE_LOOK: s.mouse_look = (uint32_t)clamp64(read_int(value), 0, 2); break;
    case K_MOUSE_SENS: s.mouse_sens = (uint32_t)clamp64(read_int(value), 1, 100); break;
    case K_DEADZONE: s.stick_deadzone = (uint32_t)clamp64(read_int(value), 0, 30); break;
    // Any value other than "es" selects code 1.
    case K_LAUNCHER_LANG: s.launcher_lang = strcmp(value, "es") != 0; break;
    case K_ICONS: set_from_words(kIconWords, value, &s.button_icons); break;
    }
}

void read_line(void *ctx, char *key, char *value)
{
    reader &r = *static_cast<reader *>(ctx);
    // Table keys are tried first, so they are never read as graphics, mod or binding keys.
    for (const key_row &row : kKeys) {
        if (!strcmp(row.key, key)) {
            read_key(r, row, value);
            return;
        }
    }
    // graphics_effects is handed over as an array of uint32_t.
    if (settings_parse_graphics(key, value, reinterpret_cast<uint32_t *>(r.s.graphics_effects))) return;
    const char *name;
    if (starts_with(key, "mod_", &name)) {
        // Each mod_ line appends an entry, so a name that is repeated in the file is added twice.
        r.mods.push_back(mod_entry{name, read_bool(value), false});
        return;
    }
    read_binding(r, key, value);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One line of tavo_env.ini into the next row, when it is an entry.
void read_env_line(std::string line, launcher_settings &s)
{
    // A leading UTF-8 byte order mark is dropped, along with trailing blanks and line ends.
    if (line.size() >= 3 && !line.compare(0, 3, "\xef\xbb\xbf")) line.erase(0, 3);
    while (!line.empty() && (is_blank(line.back()) || line.back() == '\r' || line.back() == '\n')) line.pop_back();
    size_t start = 0;
    while (start < line.size() && is_blank(line[start])) start++;
    line.erase(0, start);
    // Empty lines, and lines starting with # or ;, are comments.
    if (line.empty() || line[0] == '#' || line[0] == ';') return;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    std::string name = line.substr(0, eq);
    while (!name.empty() && is_blank(name.back())) name.pop_back();
    size_t v = eq + 1;
    while (v < line.size() && is_blank(line[v])) v++;
    // Overlong or invalid names are dropped. The value is everything after the '=' and the blanks
    // that follow it, including any further '=' signs.
    if (name.size() > LAUNCHER_ENV_NAME_MAX || !env_name_valid(name.c_str())) return;
    // The caller must keep env_count below LAUNCHER_ENV_MAX, since this row is taken without a
    // bound check.
    env_entry &e = s.env_entries[s.env_count++];
    e = env_entry{};
    snprintf(e.name, sizeof e.name, "%s", name.c_str());
    // A longer value is cut to the field's size.
    snprintf(e.value, sizeof e.value, "%s", line.c_str() + v);
}

std::string root_file(const char *name) { return root_path(name); }

void line(std::string &out, const char *key, const char *value)
{
    out += key;
    out += " = ";
    out += value;
    out += '\n';
}

void line(std::string &out, const char *key, int64_t value) { line(out, key, std::to_string(value).c_str()); }

// The environment file belongs to the launcher whole: temp file, sync, rename.
bool write_env_file(const launcher_settings &s)
{
    std::string target = root_file("tavo_env.ini");
    char tmp[1400];
    int n = snprintf(tmp, sizeof tmp, "%s.%lu.%u.tmp", target.c_str(), (unsigned long)getpid(),
                     ++g_launcher.tmp_counter);
    // A temporary path that does not fit SETTINGS_PATH_MAX fails the save before anything is
    // written.
    if (n < 0 || n >= SETTINGS_PATH_MAX) return false;
    std::string text = "# Pellum environment variables (written by the launcher)\n"
                       "# NAME=VALUE lines; passed to the game when it starts (Diagnostics tab)\n";
    for (int i = 0; i < s.env_count; i++) {
        const env_entry &e = s.env_entries[i];
        // Rows with invalid names stay in the settings but are left out of the file.
        if (!env_name_valid(e.name)) continue;
        text += e.name;
        text += '=';
        text += e.value;
        text += '\n';
    }
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    // Retries interrupted writes and carries on from where a short write stopped; a write that
    // fails or writes nothing fails the save.
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ok = false;
        else done += (size_t)w;
    }
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    // Any failed write, sync, close or rename removes the temporary file and leaves the old
    // tavo_env.ini in place.
    if (ok && rename(tmp, target.c_str()) == 0) return true;
    unlink(tmp);
    return false;
}

} // namespace

void launcher_bind_defaults(launcher_settings &s)
{
    for (int i = 0; i < LAUNCHER_PAD_SLOTS; i++) s.bind_pad[i] = bind_default_pad[i];
    for (int i = 0; i < LAUNCHER_ACTIONS; i++) {
        s.bind_key[i] = bind_default_key[i];
        s.bind_key2[i] = bind_default_key2[i];
    }
}

launcher_settings launcher_defaults(void)
{
    launcher_settings s;
    // Only the bindings are filled here, from the default tables.
    launcher_bind_defaults(s);
    return s;
}

bool env_name_valid(const char *name)
{
    // The first character must be a letter or '_', and the rest letters, digits or '_'. For
    // example, "_A1" passes, while "1A", "A-B" and the empty name fail.
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!alpha(name[0])) return false;
    for (const char *p = name + 1; *p; p++)
        if (!alpha(*p) && !(*p >= '0' && *p <= '9')) return false;
    return true;
}

void load_env_file(void)
{
    launcher_settings &s = g_launcher.settings;
    FILE *f = fopen(root_file("tavo_env.ini").c_str(), "rb");
    if (!f) return;
    std::string cur;
    bool overlong = false;
    int c;
    // A line longer than 1023 characters keeps its head; the rest up to its
    // line feed is dropped rather than read as a line of its own.
    while (s.env_count < LAUNCHER_ENV_MAX && (c = fgetc(f)) != EOF) {
        if (c == '\n') {
            read_env_line(cur, s);
            cur.clear();
            overlong = false;
        } else if (cur.size() < 1023) {
            cur += (char)c;
        } else {
            overlong = true;
        }
    }
    (void)overlong;
    // A last line without a line feed is still read.
    if (s.env_count < LAUNCHER_ENV_MAX && !cur.empty()) read_env_line(cur, s);
    fclose(f);
}

void load_settings_file(void)
{
    launcher_settings &s = g_launcher.settings;
    // Defaults come first, so a binding missing from the file keeps its default.
    launcher_bind_defaults(s);
    reader r{s, g_launcher.mods};
    // When settings_read_file returns 0, the load ends here without the layout check.
    if (settings_read_file(root_file("tavo.ini").c_str(), read_line, &r) == 0) return;
    // Key bindings from before the second layout are replaced by the defaults.
    if (!r.saw_layout || r.layout < 2) {
        // Only the keyboard bindings are reset; pad bindings read from the file stay.
        launcher_settings d = launcher_defaults();
        memcpy(s.bind_key, d.bind_key, sizeof s.bind_key);
        memcpy(s.bind_key2, d.bind_key2, sizeof s.bind_key2);
    }
}

int32_t parse_mouse_bind(const char *text)
{
    int code = bind_key_from_word(text);
    // Codes of 0 and below, including a word that does not read, become 0.
    return code > 0 ? code : 0;
}

std::string key_code_name(int32_t code)
{
    // Only a word that reads back as the same code is written; anything
    // else (no SDL name, out of range) is written as "none".
    const char *word = bind_key_word(code);
    return word && bind_key_from_word(word) == code ? word : "none";
}

int icon_set_for_gamepad(bool present, int type)
{
    // The results are indices into kIconWords: 4 (keyboard) with no pad, 2 for Xbox pads, 3 for
    // PlayStation pads, and 1 for any other pad type.
    if (!present) return 4;
    switch (type) {
    case SDL_GAMEPAD_TYPE_XBOX360:
    case SDL_GAMEPAD_TYPE_XBOXONE: return 2;
    case SDL_GAMEPAD_TYPE_PS3:
    case SDL_GAMEPAD_TYPE_PS4:
    case SDL_GAMEPAD_TYPE_PS5: return 3;
    default: return 1;
    }
}

int effective_icon_set(const launcher_settings &s)
{
    // An explicit choice from 1 to 4 wins. With 0, the type of the first connected gamepad
    // decides, and only when SDL's gamepad subsystem is initialised.
    if (s.button_icons >= 1 && s.button_icons <= 4) return s.button_icons;
    int count = 0;
    SDL_JoystickID *pads = SDL_WasInit(SDL_INIT_GAMEPAD) ? SDL_GetGamepads(&count) : nullptr;
    int set = icon_set_for_gamepad(pads && count > 0, pads && count > 0 ? SDL_GetGamepadTypeForID(pads[0]) : 0);
    // SDL_free accepts null, so this also covers the case with no pad list.
    SDL_free(pads);
    return set;
}

std::string settings_block_text(const launcher_settings &s, const std::vector<mod_entry> &mods)
{
    std::string o = "# Pellum settings (written by the launcher)\n";
    line(o, "gpu_uuid", s.gpu_uuid);
    line(o, "gpu_index", s.gpu_index);
    line(o, "gpu_profile", s.gpu_profile == 1 ? "compatibility" : "auto");
    line(o, "gpu_gpl", s.gpu_gpl < 0 ? "auto" : s.gpu_gpl == 0 ? "off" : "on");
    line(o, "gpu_memory_budget", s.gpu_memory_budget);
    line(o, "gpu_preset", settings_gpu_preset_word(s.gpu_preset));
    line(o, "gpu_keep_heavy", s.gpu_keep_heavy);
    line(o, "occlusion", settings_tristate_word(s.occlusion));
    line(o, "grass_lod", settings_grass_lod_word(s.grass_lod));
    line(o, "amd_fix", settings_tristate_word(s.amd_fix));
    line(o, "session_fix", settings_tristate_word(s.session_fix));
    for (int i = 0; i < SETTINGS_GRAPHICS_COUNT; i++) line(o, settings_graphics_key(i), settings_graphics_word(i, s.graphics_effects[i]));
    line(o, "low_memory", s.low_memory);
    line(o, "dynamic_min_height", s.dynamic_min_height);
    line(o, "dynamic_max_height", s.dynamic_max_height);
    line(o, "effects_off", s.effects_off);
    line(o, "fullscreen", s.fullscreen);
    line(o, "window", word_at(kWindowWords, s.window, kWindowWords[0]));
    line(o, "resolution", word_at(kResolutionWords, s.resolution, kResolutionWords[0]));
    // Only the upscaler_auto flag writes "auto", so a read of "auto" comes back as "auto".
    line(o, "upscaler", s.upscaler_auto ? "auto" : word_at(kUpscalerWords, s.upscaler, kUpscalerWords[0]));
    line(o, "antialias", s.antialias ? "smaa" : "off");
    line(o, "show_fps", s.show_fps);
    line(o, "aspect", s.aspect == 1 ? "original" : "auto");
    line(o, "vulkan_api", settings_vulkan_api_word(s.vulkan_api));
    line(o, "fps_overlay", s.fps_overlay);
    // A code outside the list is written as "quality".
    line(o, "upscale_quality", word_at(kQualityWords, s.upscale_quality, kQualityWords[1]));
    line(o, "frame_gen", s.frame_gen);
    // Negative or non-finite sharpness is written as "default", which the reader turns back into
    // -1.
    if (s.upscale_sharpness < 0 || !std::isfinite(s.upscale_sharpness)) {
        line(o, "upscale_sharpness", "default");
    } else {
        char num[64];
        settings_format_decimal(num, sizeof num, s.upscale_sharpness, 3);
        line(o, "upscale_sharpness", num);
    }
    line(o, "depth_of_field", s.depth_of_field);
    line(o, "game_blur", s.game_blur);
    line(o, "taa", s.taa);
    line(o, "vsync", s.vsync);
    line(o, "cutscenes", s.cutscenes_fg ? "30fg" : s.cutscenes_30 ? "30" : "same");
    line(o, "party_switch", s.party_switch);
    line(o, "volume", s.volume);
    line(o, "movie_audio", s.movie_audio);
    line(o, "language", word_at(kLanguageWords, s.language, kLanguageWords[0]));
    line(o, "fps", word_at(kFpsWords, s.fps, kFpsWords[0]));
    for (const mod_entry &m : mods) {
        // A name the reader could not give back the same is not written.
        if (is_icon_pack_mod(m) || !settings_text_writable(("mod_" + m.name).c_str(), true)) continue;
        line(o, ("mod_" + m.name).c_str(), m.enabled ? 1 : 0);
    }
    line(o, "button_icons", word_at(kIconWords, s.button_icons, kIconWords[0]));
    int icons = effective_icon_set(s);
    // At most one of the three lines is 1, taken from the effective set; for example, with "auto"
    // and a PS5 pad connected, mod_icons_playstation is 1.
    line(o, "mod_icons_xbox", icons == 2);
    line(o, "mod_icons_playstation", icons == 3);
    line(o, "mod_icons_keyboard", icons == 4);
    char key[64];
    for (int i = 0; i < LAUNCHER_PAD_SLOTS; i++) {
        const char *word = bind_pad_word(s.bind_pad[i]);
        bind_format_key(BIND_KEY_PAD, i, key, sizeof key);
        // A pad code without a word is written as code 0's word.
        line(o, key, word ? word : bind_pad_word(0));
    }
    // Writing layout 2 marks the keyboard bindings as current, so the next load keeps them.
    line(o, "bind_layout", 2);
    for (int i = 0; i < LAUNCHER_ACTIONS; i++) {
        bind_format_key(BIND_KEY_PRIMARY, i, key, sizeof key);
        line(o, key, key_code_name(s.bind_key[i]).c_str());
        bind_format_key(BIND_KEY_SECONDARY, i, key, sizeof key);
        line(o, key, key_code_name(s.bind_key2[i]).c_str());
    }
    line(o, "mouse_look", s.mouse_look);
    line(o, "mouse_sens", s.mouse_sens);
    line(o, "mouse_invert", s.mouse_invert);
    line(o, "stick_deadzone", s.stick_deadzone);
    line(o, "rumble", s.rumble);
    line(o, "launcher_lang", s.launcher_lang == 0 ? "es" : "en");
    return o;
}

bool save_settings(void)
{
    launcher_settings &s = g_launcher.settings;
    // Empty rows go; the others keep their order.
    int kept = 0;
    // Compacts the rows in order; for example, names A, "", B with env_count 3 become A, B with
    // env_count 2, and the freed row is zeroed.
    for (int i = 0; i < s.env_count; i++)
        if (s.env_entries[i].name[0]) s.env_entries[kept++] = s.env_entries[i];
    for (int i = kept; i < s.env_count; i++) s.env_entries[i] = env_entry{};
    s.env_count = kept;

    std::string block = settings_block_text(s, g_launcher.mods);
    settings_write_result r = settings_file_replace(root_file("tavo.ini").c_str(), block.data(), block.size(),
                                                    &g_launcher.tmp_counter);
    if (r != SETTINGS_WRITE_OK) {
        launcher_log("ERROR: %s: %s", "saving tavo.ini failed", settings_write_result_text(r));
        return false;
    }
    // tavo.ini is written first, so if the environment file then fails, tavo.ini has already been
    // replaced.
    if (!write_env_file(s)) {
        launcher_log("ERROR: %s: %s", "saving tavo_env.ini failed", strerror(errno));
        return false;
    }
    return true;
}

void take_settings_snapshot(void) { g_launcher.settings_snapshot = g_launcher.settings; }

// Mods carry their own dirty flag; all other settings are compared with the snapshot.
bool settings_unsaved(void) { return g_launcher.mods_dirty || !(g_launcher.settings == g_launcher.settings_snapshot); }

bool apply_settings(void)
{
    if (!save_settings()) {
        g_launcher.status_text = tr("No se pudieron guardar los ajustes");
        return false;
    }
    // The snapshot is taken only after both files were written, so a failed save keeps the
    // settings reported as unsaved.
    take_settings_snapshot();
    g_launcher.mods_dirty = false;
    g_launcher.status_text = tr("Ajustes guardados en tavo.ini");
    return true;
}
