#pragma once
/* Value words and numbers of tavo.ini, shared by the runtime and the launcher
 * so that both read and write every key the same way. Numbers are parsed and
 * printed without regard to the process locale: the file must read the same
 * on every machine. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SETTINGS_GRAPHICS_COUNT 14

/* ---- numbers ---- */

/* The whole text is a decimal integer (optional sign, at least one digit).
 * Values beyond the 64-bit range saturate. False leaves *out untouched. */
bool settings_parse_int(const char *text, int64_t *out);
/* The whole text is a decimal number ("85", "-1", "0.5", ".5", "1e2"), read
 * with "." as the decimal point whatever the locale. False for anything else,
 * infinities and NaN included. */
bool settings_parse_decimal(const char *text, double *out);
/* Writes value with exactly `decimals` digits after a "." (like "%.*f" in the
 * C locale). Returns the length, or 0 when the buffer is too small. */
size_t settings_format_decimal(char *buf, size_t size, double value, int decimals);

/* ---- words shared by both programs (same codes on both sides) ---- */

/* grass_lod: "low" 0, "original" 1, "high" 2, "very_high" 3, "ultra" 4,
 * "extreme" 4; any other word 2. */
uint32_t settings_parse_grass_lod(const char *word);
/* The word written for a level: 0 to 4 their words, 5 "ultra", above "high". */
const char *settings_grass_lod_word(uint32_t level);

/* gpu_preset: "performance" 1, "potato" 2, "custom" 3, any other word 0. */
uint32_t settings_parse_gpu_preset(const char *word);
/* "balanced", "performance", "potato", "custom"; above 3 "balanced". */
const char *settings_gpu_preset_word(uint32_t preset);

/* The fourteen graphics options, in the order of the option array. */
const char *settings_graphics_key(int index);
/* -1 when key is not a graphics option key. */
int settings_graphics_index(const char *key);
/* When key is one of the graphics option keys: stores the value's code into
 * options[index] (every key first resets its value to 0, so an unknown word
 * means "original") and returns true. Words that are no longer offered
 * print a note on standard error. False for any other key. */
bool settings_parse_graphics(const char *key, const char *value, uint32_t options[SETTINGS_GRAPHICS_COUNT]);
/* The word written for option `index` with code `code`; a code outside the
 * option's list is written as "original". */
const char *settings_graphics_word(int index, int64_t code);

/* gpu_gpl, occlusion, amd_fix, session_fix: "on" 1, "off" 0, else -1. */
int32_t settings_parse_tristate(const char *word);
/* "on" for 1, "off" for 0, "auto" otherwise. */
const char *settings_tristate_word(int32_t value);

/* upscale_quality: "native" 0, "quality" 1, "balanced" 2, "performance" 3,
 * "ultra" 4. False (and *out untouched) for any other word. */
bool settings_parse_upscale_quality(const char *word, uint32_t *out);
/* Above 4 is written as "quality". */
const char *settings_upscale_quality_word(uint32_t quality);

/* vulkan_api: "1.2" 12, "1.3" 13, "1.4" 14, anything else 0 (auto). */
uint32_t settings_parse_vulkan_api(const char *word);
/* "1.2", "1.3", "1.4" or "auto". */
const char *settings_vulkan_api_word(uint32_t api);

/* ---- free text ---- */

/* Whether text can be written into the file as part of a key (as_key) or as
 * a value and read back as the same text: no line breaks or control
 * characters, no blanks or tabs at either end (the reader trims them), and
 * in a key no "=" and no leading "#", ";" or "[". Empty text is refused as a
 * key and accepted as a value. */
bool settings_text_writable(const char *text, bool as_key);

#ifdef __cplusplus
}
#endif
