/*
 * Converts settings values between the words written in the file and the codes the program uses.
 * Each parse function maps an unknown word to a fixed default, and each word function maps an
 * out-of-range code to a default word, so every value can be read and written. Numbers are parsed
 * strictly: the whole text or nothing. settings_text_writable checks that a key or value would
 * read back unchanged.
 */
#include "shared/settings_values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

struct word_code {
    const char *word;
    int32_t code;
};

// A linear search where the first match wins. On a miss *out is left alone, which is how callers
// preset their default.
template <size_t N>
bool find_word(const word_code (&table)[N], const char *word, int32_t *out)
{
    for (const word_code &w : table) {
        if (std::strcmp(w.word, word) == 0) {
            *out = w.code;
            return true;
        }
    }
    return false;
}

// Code 0 of every option is "original", the value an unknown word falls back to.
struct graphics_option {
    const char *key;
    const char *const *words;   // index = code
    int count;
};

const char *const k_words_off[] = {"original", "off"};
const char *const k_words_full[] = {"original", "full"};
const char *const k_words_original[] = {"original"};
const char *const k_words_off_on[] = {"original", "off", "on"};
const char *const k_words_filter[] = {"original", "2x", "4x", "8x", "16x"};
const char *const k_words_shadow_map[] = {"original", "2048"};
const char *const k_words_prop_lod[] = {"original", "low", "high", "ultra"};

// The position of each entry is its index. k_effects_resolution and k_shadow_map_resolution name
// positions 2 and 12, so reordering this table must update them.
const graphics_option k_graphics[SETTINGS_GRAPHICS_COUNT] = {
    {"shadows", k_words_off, 2},
    {"shadow_mask", k_words_full, 2},
    {"effects_resolution", k_words_original, 1},
    {"cloud_shadows", k_words_off_on, 3},
    {"ambient_occlusion", k_words_off_on, 3},
    {"reflections", k_words_off_on, 3},
    {"bloom", k_words_off_on, 3},
    {"godrays", k_words_off_on, 3},
    {"light_shafts", k_words_off_on, 3},
    {"motion_blur", k_words_off_on, 3},
    {"fur_blur", k_words_off_on, 3},
    {"texture_filtering", k_words_filter, 5},
    {"shadow_map_resolution", k_words_shadow_map, 2},
    {"prop_lod", k_words_prop_lod, 4},
};

enum { k_effects_resolution = 2, k_shadow_map_resolution = 12 };

// "extreme" reads as 4 like "ultra" and is written back as "ultra"; an unknown word gives 2,
// "high".
const word_code k_grass[] = {{"low", 0},   {"original", 1}, {"high", 2},
                             {"very_high", 3}, {"ultra", 4}, {"extreme", 4}};
const char *const k_grass_words[] = {"low", "original", "high", "very_high", "ultra"};

const word_code k_presets[] = {{"performance", 1}, {"potato", 2}, {"custom", 3}};
// "balanced" is code 0, the default, so it needs no entry: it and any unknown word both read as 0.
const char *const k_preset_words[] = {"balanced", "performance", "potato", "custom"};

const word_code k_quality[] = {{"native", 0}, {"quality", 1}, {"balanced", 2}, {"performance", 3}, {"ultra", 4}};
const char *const k_quality_words[] = {"native", "quality", "balanced", "performance", "ultra"};

// The codes are the version times ten.
const word_code k_vulkan[] = {{"1.2", 12}, {"1.3", 13}, {"1.4", 14}};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" {

bool settings_parse_int(const char *text, int64_t *out)
{
    const char *p = text;
    bool negative = false;
    // At most one sign is taken, and at least one digit must follow it, so "", "+" and "-x" fail.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return false;
    // Accumulate towards the negative side so that INT64_MIN is reachable.
    int64_t v = 0;
    bool saturated = false;
    for (; *p >= '0' && *p <= '9'; p++) {
        int d = *p - '0';
        // Checked before the step: v*10 - d stays at or above INT64_MIN only while v is at least
        // (INT64_MIN + d)/10, with the division rounding towards zero. Once saturated, the digits
        // are still scanned so that trailing junk fails the parse.
        if (v < (INT64_MIN + d) / 10) saturated = true;
        if (!saturated) v = v * 10 - d;
    }
    if (*p) return false;
    // Out-of-range text clamps: "99999999999999999999" gives INT64_MAX. "9223372036854775808"
    // accumulates exactly to INT64_MIN, which the positive branch turns into INT64_MAX.
    if (saturated) *out = negative ? INT64_MIN : INT64_MAX;
    else if (negative) *out = v;
    else *out = v == INT64_MIN ? INT64_MAX : -v;
    return true;
}

bool settings_parse_decimal(const char *text, double *out)
{
    const char *p = text;
    // from_chars takes no leading "+"; a sign after it would be a second sign.
    if (*p == '+') {
        p++;
        if (*p == '-' || *p == '+') return false;
    }
    const char *end = p + std::strlen(p);
    if (p == end) return false;
    double v = 0;
    auto r = std::from_chars(p, end, v, std::chars_format::general);
    // Out of range (1e999, 1e-999) counts as not a number.
    if (r.ec != std::errc() || r.ptr != end) return false;
    // from_chars accepts "inf" and "nan"; they are refused here.
    if (!std::isfinite(v)) return false;
    *out = v;
    return true;
}

size_t settings_format_decimal(char *buf, size_t size, double value, int decimals)
{
    if (!buf || size == 0) return 0;
    if (!std::isfinite(value)) value = 0;
    // One byte is kept back for the terminator. A buffer too small for the digits gives an empty
    // string.
    auto r = std::to_chars(buf, buf + size - 1, value, std::chars_format::fixed, decimals);
    if (r.ec != std::errc()) {
        buf[0] = 0;
        return 0;
    }
    *r.ptr = 0;
    // "-0.000" reads back as 0 but looks like a bug in the file.
    if (buf[0] == '-' && std::strspn(buf + 1, "0.") == (size_t)(r.ptr - buf - 1)) {
        // The move carries the terminator too: "-0.000" of length 6 becomes "0.000" of length 5.
        std::memmove(buf, buf + 1, (size_t)(r.ptr - buf));
        return (size_t)(r.ptr - buf - 1);
    }
    return (size_t)(r.ptr - buf);
}

uint32_t settings_parse_grass_lod(const char *word)
{
    int32_t v = 2;
    find_word(k_grass, word, &v);
    return (uint32_t)v;
}

// Level 5 is written as "ultra", and any larger level as "high", the value an unknown word reads
// as.
const char *settings_grass_lod_word(uint32_t level)
{
    if (level <= 4) return k_grass_words[level];
    return level == 5 ? "ultra" : "high";
}

uint32_t settings_parse_gpu_preset(const char *word)
{
    int32_t v = 0;
    find_word(k_presets, word, &v);
    return (uint32_t)v;
}

const char *settings_gpu_preset_word(uint32_t preset)
{
    return preset <= 3 ? k_preset_words[preset] : k_preset_words[0];
}

const char *settings_graphics_key(int index)
{
    if (index < 0 || index >= SETTINGS_GRAPHICS_COUNT) return nullptr;
    return k_graphics[index].key;
}

int settings_graphics_index(const char *key)
{
    for (int i = 0; i < SETTINGS_GRAPHICS_COUNT; i++)
        if (std::strcmp(k_graphics[i].key, key) == 0) return i;
    return -1;
}

// Returns false only for an unknown key. The option is reset first, so an unknown word reads as
// code 0, "original". effects_resolution stays 0 whatever the value, and "4096" shadow maps become
// code 1, "2048".
bool settings_parse_graphics(const char *key, const char *value, uint32_t options[SETTINGS_GRAPHICS_COUNT])
{
    int index = settings_graphics_index(key);
    if (index < 0) return false;
    options[index] = 0;
    if (index == k_effects_resolution) {
        if (std::strcmp(value, "full") == 0)
            std::fprintf(stderr, "[graphics] full effects resolution is no longer offered (it broke the game's "
                                 "occlusion culling); using original\n");
        return true;
    }
    if (index == k_shadow_map_resolution && std::strcmp(value, "4096") == 0) {
        std::fprintf(stderr, "[graphics] 4096px shadow maps exceed the supported native render-pool layout; "
                             "using 2048px\n");
        options[index] = 1;
        return true;
    }
    const graphics_option &opt = k_graphics[index];
    for (int code = 0; code < opt.count; code++) {
        if (std::strcmp(opt.words[code], value) == 0) {
            options[index] = (uint32_t)code;
            break;
        }
    }
    return true;
}

const char *settings_graphics_word(int index, int64_t code)
{
    if (index < 0 || index >= SETTINGS_GRAPHICS_COUNT) return "original";
    const graphics_option &opt = k_graphics[index];
    // Code 2 of the shadow map is written as "2048", which reads back as code 1.
    if (index == k_shadow_map_resolution && code == 2) return "2048";
    if (code < 0 || code >= opt.count) return opt.words[0];
    return opt.words[code];
}

// Anything but "on" or "off" is -1, written as "auto".
int32_t settings_parse_tristate(const char *word)
{
    if (std::strcmp(word, "on") == 0) return 1;
    if (std::strcmp(word, "off") == 0) return 0;
    return -1;
}

const char *settings_tristate_word(int32_t value)
{
    return value == 1 ? "on" : value == 0 ? "off" : "auto";
}

// Unlike the other parsers, this one reports an unknown word and leaves *out as it was, so the
// caller keeps its value.
bool settings_parse_upscale_quality(const char *word, uint32_t *out)
{
    int32_t v;
    if (!find_word(k_quality, word, &v)) return false;
    *out = (uint32_t)v;
    return true;
}

// Codes above 4 are written as "quality".
const char *settings_upscale_quality_word(uint32_t quality)
{
    return quality <= 4 ? k_quality_words[quality] : "quality";
}

uint32_t settings_parse_vulkan_api(const char *word)
{
    int32_t v = 0;
    find_word(k_vulkan, word, &v);
    return (uint32_t)v;
}

const char *settings_vulkan_api_word(uint32_t api)
{
    switch (api) {
    case 12: return "1.2";
    case 13: return "1.3";
    case 14: return "1.4";
    default: return "auto";
    }
}

// Checks that text written as a key or value reads back unchanged through settings_split_line.
// Blanks or tabs at either end would be trimmed, a byte-order mark skipped, and a control byte
// such as a line feed would break the line. In a key, an "=" would move the split and a leading
// "#", ";" or "[" would hide the line. An empty value passes; an empty key does not.
bool settings_text_writable(const char *text, bool as_key)
{
    if (!text) return false;
    size_t n = std::strlen(text);
    if (n == 0) return !as_key;
    if (is_blank(text[0]) || is_blank(text[n - 1])) return false;
    if (n >= 3 && (unsigned char)text[0] == 0xEF && (unsigned char)text[1] == 0xBB && (unsigned char)text[2] == 0xBF)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
        if (as_key && c == '=') return false;
    }
    if (as_key && (text[0] == '#' || text[0] == ';' || text[0] == '[')) return false;
    return true;
}

}  // extern "C"
