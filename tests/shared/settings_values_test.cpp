/*
 * Checks the settings text layer in both directions. Numbers are parsed from whole strings and
 * decimals are formatted into a fixed buffer. Words for grass detail, GPU presets, on/off/auto,
 * upscale quality, Vulkan API and each graphics key map to codes and back. Text is judged writable
 * as a key or a value. Most tests are tables that seed the output with a sentinel, so a rejected
 * input is seen to leave the output untouched. The graphics round trip writes the word for every
 * key and code, then reads it back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "shared/settings_values.h"

namespace {

// The text must be all number: one optional sign, leading zeros allowed, no spaces, hex or
// fraction. Out-of-range values still succeed, clamped to INT64_MAX or INT64_MIN.
TEST(SettingsNumbers, IntegersWholeTextOnly)
{
    struct Case {
        const char *text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {"-1", true, -1},
        {"+7", true, 7},
        {"007", true, 7},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"99999999999999999999", true, INT64_MAX},
        {"-99999999999999999999", true, INT64_MIN},
        {"", false, 0},
        {"-", false, 0},
        {"+", false, 0},
        {"12abc", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"0x10", false, 0},
        {"1.5", false, 0},
        {"--1", false, 0},
        {"yes", false, 0},
    };
    for (const Case &c : cases) {
        int64_t v = 12345;
        EXPECT_EQ(settings_parse_int(c.text, &v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 12345) << c.text;
    }
}

// A single point may have digits on only one side (".5", "5.") and exponents are allowed. Comma,
// inf, nan, overflow such as 1e999, hex floats, a doubled sign and any extra character are
// rejected.
TEST(SettingsNumbers, DecimalsWithPointOnly)
{
    struct Case {
        const char *text;
        bool ok;
        double value;
    } cases[] = {
        {"85", true, 85},     {"85.5", true, 85.5}, {".5", true, 0.5},      {"5.", true, 5},
        {"-1", true, -1},     {"+0.25", true, 0.25}, {"1e2", true, 100},    {"-0.001", true, -0.001},
        {"1,5", false, 0},    {"", false, 0},       {"abc", false, 0},      {"inf", false, 0},
        {"nan", false, 0},    {"1e999", false, 0},  {"0x1p3", false, 0},    {"+-1", false, 0},
        {"1.5%", false, 0},   {" 1", false, 0},
    };
    for (const Case &c : cases) {
        // -777 is the untouched-output sentinel; successes are compared with EXPECT_DOUBLE_EQ
        // because values like 0.001 are not exact in binary.
        double v = -777;
        EXPECT_EQ(settings_parse_decimal(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
        else EXPECT_EQ(v, -777) << c.text;
    }
}

// Values are rounded, not cut: 0.9999 at 3 places gives "1.000". -0.0001 rounds to zero and is
// written without a minus sign, while -0.25 at 2 places keeps it. The return value is the written
// length.
TEST(SettingsNumbers, DecimalFormatting)
{
    struct Case {
        double value;
        int decimals;
        const char *text;
    } cases[] = {
        {0.5, 3, "0.500"}, {1, 3, "1.000"}, {0.12345, 3, "0.123"}, {0.9999, 3, "1.000"},
        {-0.0001, 3, "0.000"}, {-0.25, 2, "-0.25"}, {100, 0, "100"},
    };
    for (const Case &c : cases) {
        char buf[32];
        size_t n = settings_format_decimal(buf, sizeof buf, c.value, c.decimals);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(n, std::strlen(c.text));
    }
    // "12.500" needs 7 bytes with its terminator, more than 4. The formatter then returns 0 and
    // leaves an empty string rather than a truncated number.
    char tiny[4];
    EXPECT_EQ(settings_format_decimal(tiny, sizeof tiny, 12.5, 3), 0u);
    EXPECT_STREQ(tiny, "");
}

// Unknown, empty or wrongly cased words read as the default level 2, and "extreme" is a second
// word for 4.
TEST(SettingsWords, GrassAndPresets)
{
    struct Case {
        const char *word;
        uint32_t level;
    } grass[] = {{"low", 0},   {"original", 1}, {"high", 2}, {"very_high", 3}, {"ultra", 4},
                 {"extreme", 4}, {"HIGH", 2},   {"", 2},     {"0", 2}};
    for (const Case &c : grass) EXPECT_EQ(settings_parse_grass_lod(c.word), c.level) << c.word;
    // Codes 0 to 4 have their own words. Code 5 is also written "ultra", while 6, 7 and UINT32_MAX
    // fall back to "high".
    const char *written[] = {"low", "original", "high", "very_high", "ultra", "ultra", "high", "high"};
    for (uint32_t i = 0; i < 8; i++) EXPECT_STREQ(settings_grass_lod_word(i), written[i]) << i;
    EXPECT_STREQ(settings_grass_lod_word(UINT32_MAX), "high");

    EXPECT_EQ(settings_parse_gpu_preset("balanced"), 0u);
    EXPECT_EQ(settings_parse_gpu_preset("performance"), 1u);
    EXPECT_EQ(settings_parse_gpu_preset("potato"), 2u);
    EXPECT_EQ(settings_parse_gpu_preset("custom"), 3u);
    // Preset words are case-sensitive: "Potato" is unknown and reads as 0, the same code as
    // "balanced"; code 4 is written "balanced".
    EXPECT_EQ(settings_parse_gpu_preset("Potato"), 0u);
    EXPECT_STREQ(settings_gpu_preset_word(3), "custom");
    EXPECT_STREQ(settings_gpu_preset_word(4), "balanced");

    // Only "on" and "off" are recognised; anything else, "1" included, reads as -1, and every code
    // other than 0 and 1 is written "auto".
    EXPECT_EQ(settings_parse_tristate("on"), 1);
    EXPECT_EQ(settings_parse_tristate("off"), 0);
    EXPECT_EQ(settings_parse_tristate("auto"), -1);
    EXPECT_EQ(settings_parse_tristate("1"), -1);
    EXPECT_STREQ(settings_tristate_word(1), "on");
    EXPECT_STREQ(settings_tristate_word(0), "off");
    EXPECT_STREQ(settings_tristate_word(-1), "auto");
    EXPECT_STREQ(settings_tristate_word(7), "auto");

    // Unlike the other word parsers here, upscale quality reports an unknown word as false and
    // leaves q at its sentinel 99.
    uint32_t q = 99;
    EXPECT_FALSE(settings_parse_upscale_quality("best", &q));
    EXPECT_EQ(q, 99u);
    EXPECT_TRUE(settings_parse_upscale_quality("ultra", &q));
    EXPECT_EQ(q, 4u);
    EXPECT_STREQ(settings_upscale_quality_word(5), "quality");

    // "1.3" reads as 13 and an unlisted "1.5" as 0; code 11 is written "auto".
    EXPECT_EQ(settings_parse_vulkan_api("1.3"), 13u);
    EXPECT_EQ(settings_parse_vulkan_api("1.5"), 0u);
    EXPECT_STREQ(settings_vulkan_api_word(14), "1.4");
    EXPECT_STREQ(settings_vulkan_api_word(11), "auto");
}

// The codes are per-key, not booleans: "on" gives 0 for shadows and 2 for cloud_shadows. Some
// accepted words are downgraded: "full" effects resolution gives 0 with a note, "32x" silently
// gives 0, and 4096 shadow maps give 1, the 2048 code, with a note.
TEST(SettingsWords, GraphicsOptionsReadAndWrite)
{
    struct Case {
        const char *key;
        const char *value;
        uint32_t code;
        const char *note;   // expected on standard error, or nullptr
    } cases[] = {
        {"shadows", "off", 1, nullptr},
        {"shadows", "on", 0, nullptr},
        {"shadow_mask", "full", 1, nullptr},
        {"effects_resolution", "original", 0, nullptr},
        {"effects_resolution", "full", 0, "full effects resolution is no longer offered"},
        {"cloud_shadows", "on", 2, nullptr},
        {"fur_blur", "off", 1, nullptr},
        {"godrays", "bright", 0, nullptr},
        {"texture_filtering", "16x", 4, nullptr},
        {"texture_filtering", "32x", 0, nullptr},
        {"shadow_map_resolution", "2048", 1, nullptr},
        {"shadow_map_resolution", "4096", 1, "4096px shadow maps exceed"},
        {"prop_lod", "ultra", 3, nullptr},
    };
    for (const Case &c : cases) {
        uint32_t opts[SETTINGS_GRAPHICS_COUNT];
        for (uint32_t &o : opts) o = 9;
        // stderr is captured around each parse, so cases with no note must print nothing at all.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(settings_parse_graphics(c.key, c.value, opts)) << c.key;
        std::string err = testing::internal::GetCapturedStderr();
        int idx = settings_graphics_index(c.key);
        ASSERT_GE(idx, 0);
        for (int i = 0; i < SETTINGS_GRAPHICS_COUNT; i++) EXPECT_EQ(opts[i], i == idx ? c.code : 9u) << c.key;
        if (c.note) {
            EXPECT_NE(err.find(c.note), std::string::npos) << err;
        }
        else EXPECT_EQ(err, "");
    }
    uint32_t opts[SETTINGS_GRAPHICS_COUNT] = {};
    // grass_lod is not among the graphics keys listed below, so this parser rejects it.
    EXPECT_FALSE(settings_parse_graphics("grass_lod", "low", opts));

    // The order of this list is the index order used by settings_graphics_key and
    // settings_graphics_word.
    const char *keys[] = {"shadows", "shadow_mask", "effects_resolution", "cloud_shadows", "ambient_occlusion",
                          "reflections", "bloom", "godrays", "light_shafts", "motion_blur", "fur_blur",
                          "texture_filtering", "shadow_map_resolution", "prop_lod"};
    for (int i = 0; i < SETTINGS_GRAPHICS_COUNT; i++) EXPECT_STREQ(settings_graphics_key(i), keys[i]);
    // Index 14 is one past the 14 keys and gives null.
    EXPECT_EQ(settings_graphics_key(14), nullptr);

    // Every word reads back as the code it was written for.
    for (int i = 0; i < SETTINGS_GRAPHICS_COUNT; i++) {
        // For codes without a word of their own, the writer gives "original", which reads back as
        // another code, so those are not checked. Shadow-map code 2 is written "2048", which reads
        // back as 1, so it is skipped as well.
        for (int64_t code = 0; code < 5; code++) {
            uint32_t o[SETTINGS_GRAPHICS_COUNT] = {};
            const char *w = settings_graphics_word(i, code);
            settings_parse_graphics(keys[i], w, o);
            if (std::strcmp(w, "original") != 0 && !(i == 12 && code == 2)) {
                EXPECT_EQ(o[i], (uint32_t)code) << w;
            }
        }
    }
    EXPECT_STREQ(settings_graphics_word(12, 2), "2048");
    EXPECT_STREQ(settings_graphics_word(2, 1), "original");
    EXPECT_STREQ(settings_graphics_word(3, 3), "original");
    // A negative code also gets "original".
    EXPECT_STREQ(settings_graphics_word(13, -1), "original");
    EXPECT_STREQ(settings_graphics_word(11, 4), "16x");
}

// Keys reject text that contains '=', begins with '#', ';' or '[', or is empty. Both keys and
// values reject line breaks, carriage returns, leading or trailing whitespace, control bytes and
// the prefix in the last-but-one case. Inner spaces and non-ASCII UTF-8 pass, and null is
// rejected.
TEST(SettingsWords, FreeTextThatCannotBeWritten)
{
    struct Case {
        const char *text;
        bool as_key_ok;
        bool as_value_ok;
    } cases[] = {
        {"My Mod", true, true},
        {"caf\xC3\xA9", true, true},
        {"a=b", false, true},
        {"#hidden", false, true},
        {";x", false, true},
        {"[x]", false, true},
        {"line\nbreak", false, false},
        {"carriage\rreturn", false, false},
        {" padded", false, false},
        {"padded\t", false, false},
        {"bell\x07", false, false},
        {"\xEF\xBB\xBFname", false, false},
        {"", false, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(settings_text_writable(c.text, true), c.as_key_ok) << c.text;
        EXPECT_EQ(settings_text_writable(c.text, false), c.as_value_ok) << c.text;
    }
    EXPECT_FALSE(settings_text_writable(nullptr, false));
}

}  // namespace
