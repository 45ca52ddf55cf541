/* What decides the patches: the prompt style, the hidden-icon switch, the
 * bindings' glyphs and the outfit and health-icon colours, with the
 * environment overrides (read once) and the cosmetics test script. */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/settings.h"
#include "runtime/game/texpatch_internal.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/services/bind.h"
#include "runtime/services/input.h"

extern "C" {
// Names indexed by the outfit and heart colour settings; the cosmetics script looks colours up
// here by exact name.
const char *const g_tunic_colours[13] = {"Default", "Purple", "Orange", "Yellow", "Pink",  "Teal",   "Sky",
                                         "Brown",   "Black",  "White",  "Grey",   "Lime",  "Magenta"};
const char *const g_heart_colours[9] = {"Default", "Blue", "Green", "Purple", "Gold",
                                        "Orange",  "Pink", "Teal",  "White"};
}

namespace {

// The guest binding slot of glyph g is k_glyph_slots[g - 1]; slots 4 and 5 have no glyph.
constexpr int k_glyph_slots[10] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11};
/* The host button each glyph slot has by default. */
constexpr int k_default_hosts[10] = {1, 0, 3, 2, 9, 10, 26, 27, 6, 4};
/* Glyph shown by host pad buttons 0 to 27 (15 to 25 show nothing). */
constexpr uint8_t k_host_glyphs[28] = {2,  1,  4,  3,  10, 38, 9,  32, 33, 5,  6,  34, 35, 36,
                                       37, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 7,  8};
constexpr uint8_t k_hearts[9][3] = {{0, 0, 0},     {40, 110, 255}, {40, 205, 60},  {170, 70, 255}, {255, 200, 30},
                                    {255, 125, 20}, {255, 105, 185}, {20, 205, 195}, {240, 240, 240}};

// prompts values 1 to 3 become styles 0 to 2, and prompts_until counts presented frames. script is
// an owned copy of the variable, and script_at points at its next entry.
struct env_state {
    int prompts = -1;     /* 1 to 3, 0 other text, -1 unset */
    long prompts_until = -1;
    int hide = -1;        /* -1 unset */
    char *script = nullptr;
    const char *script_at = nullptr;
};
env_state g_env;
bool g_env_read;

// Runs once; later changes to the environment are seen only after texpatch_settings_reset.
void read_env(void)
{
    if (g_env_read) return;
    g_env_read = true;
    if (const char *v = std::getenv("TOLVENAR_PROMPTS")) {
        g_env.prompts = std::strcmp(v, "nintendo") == 0      ? 1
                        : std::strcmp(v, "xbox") == 0        ? 2
                        : std::strcmp(v, "playstation") == 0 ? 3
                                                              : 0;
    }
    if (const char *v = std::getenv("TOLVENAR_PROMPTS_UNTIL")) g_env.prompts_until = std::strtol(v, nullptr, 10);
    // Any nonzero number hides the icon; text that is not a number reads as 0 and shows it.
    if (const char *v = std::getenv("TOLVENAR_HIDE_HERO")) g_env.hide = std::strtol(v, nullptr, 10) != 0;
    if (const char *v = std::getenv("TOLVENAR_COSMETICS")) {
        g_env.script = strdup(v);
        g_env.script_at = g_env.script;
    }
}

int name_index(const char *name, const char *const *names, int count)
{
    for (int i = 0; i < count; i++)
        if (std::strcmp(name, names[i]) == 0) return i;
    return -1;
}

float linear(uint8_t v)
{
    const float x = v / 255.0f;
    return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
}

}  // namespace

int texpatch_host_glyph(int32_t host) { return host >= 0 && host <= 27 ? k_host_glyphs[host] : TEXPATCH_GLYPH_NONE; }

int32_t texpatch_glyph_host(int glyph)
{
    if (glyph < 1 || glyph > 10) return -1;
    return bind_prompt_host(k_glyph_slots[glyph - 1]);
}

bool texpatch_default_bindings(void)
{
    for (int i = 0; i < 10; i++)
        if (bind_prompt_host(k_glyph_slots[i]) != k_default_hosts[i]) return false;
    return true;
}

// An environment override holds while fewer frames than prompts_until have been presented, or
// always when that is unset. An unknown override text gives 0, which, like a setting of 0, falls
// through to the pad family; pad family 2 gives TEXPATCH_STYLE_PLAYSTATION.
int texpatch_prompt_style(void)
{
    read_env();
    int v = (int)g_settings.prompt_style;
    if (g_env.prompts >= 0 &&
        (g_env.prompts_until < 0 || renderer_present_count() < (uint64_t)g_env.prompts_until))
        v = g_env.prompts;
    if (v >= 1 && v <= 3) return v - 1;
    switch (input_pad_family()) {
    case 1: return TEXPATCH_STYLE_XBOX;
    case 2: return TEXPATCH_STYLE_PLAYSTATION;
    default: return TEXPATCH_STYLE_NINTENDO;
    }
}

bool texpatch_hidden_icon(void)
{
    read_env();
    return g_env.hide >= 0 ? g_env.hide != 0 : g_settings.hide_icon != 0;
}

// Other styles redraw every glyph. The Nintendo style redraws a glyph only when its slot shows a
// different glyph: by default glyph 1's slot 0 is bound to host 1, which shows glyph 1, so that
// glyph is left as it is.
bool texpatch_glyph_wanted(int glyph, int style)
{
    if (style != TEXPATCH_STYLE_NINTENDO) return true;
    if (glyph < 1 || glyph > 10) return false;
    return texpatch_host_glyph(texpatch_glyph_host(glyph)) != glyph;
}

// The script is a comma-separated list of frame:tunic:hearts entries, such as
// 120:Purple:Gold,300:Default:Default. One entry is applied per call once its frame is reached, an
// unknown name leaves that colour unchanged, and a malformed entry ends the script.
void texpatch_cosmetics_step(void)
{
    read_env();
    const char *at = g_env.script_at;
    if (!at || !*at) return;
    long frame = 0;
    char tunic[32] = {}, hearts[32] = {};
    if (std::sscanf(at, "%ld:%31[^:]:%31[^,]", &frame, tunic, hearts) != 3) {
        g_env.script_at = nullptr;
        return;
    }
    // Not yet due: the cursor stays, so the same entry is checked on the next call.
    if (renderer_present_count() < (uint64_t)(frame < 0 ? 0 : frame)) return;
    const int t = name_index(tunic, g_tunic_colours, 13), h = name_index(hearts, g_heart_colours, 9);
    if (t >= 0) g_settings.outfit_colour = (uint32_t)t;
    if (h >= 0) g_settings.heart_colour = (uint32_t)h;
    const uint32_t oc = g_settings.outfit_colour < 13 ? g_settings.outfit_colour : 0;
    const uint32_t hc = g_settings.heart_colour < 9 ? g_settings.heart_colour : 0;
    std::fprintf(stderr, "[cosmetics] test: tunic %s, hearts %s\n", g_tunic_colours[oc], g_heart_colours[hc]);
    const char *comma = std::strchr(at, ',');
    g_env.script_at = comma ? comma + 1 : nullptr;
}

void texpatch_settings_reset(void)
{
    std::free(g_env.script);
    g_env = env_state{};
    g_env_read = false;
}

extern "C" {

// Folds the style, the hidden icon, the ten bound glyphs and the outfit colour into one value. The
// cosmetics script is stepped first, so a colour that is due is already counted.
int32_t texpatch_generation(void)
{
    texpatch_cosmetics_step();
    const uint32_t s = (uint32_t)texpatch_prompt_style();
    const uint32_t h = texpatch_hidden_icon() ? 1 : 0;
    uint32_t g[10];
    for (int i = 0; i < 10; i++) g[i] = (uint32_t)texpatch_host_glyph(bind_prompt_host(k_glyph_slots[i]));
    // Every glyph value is at most 38, below 41, so each glyph is one base-41 digit of the fold.
    uint32_t hash = 2645u + 41u * g[0] + g[1];
    for (int i = 2; i < 10; i++) hash = hash * 41u + g[i];
    // Multiplying hash by 8 leaves the low three bits for s + 4 * h, which is at most 6, before
    // the constant and the outfit colour are mixed in.
    return (int32_t)((hash * 8u + s + 4u * h + 0x279d8361u) ^ (g_settings.outfit_colour * 0x9e3779b1u));
}

// Fills eight floats: the heart colour's linear RGB divided by 0.319, then 1, three zeros and 1.
// out is left untouched when the tint is disabled or the colour is outside 1 to 8.
void texpatch_heart_tint(int32_t enabled, float *out)
{
    texpatch_cosmetics_step();
    const uint32_t c = g_settings.heart_colour;
    if (!out || enabled == 0 || c < 1 || c > 8) return;
    for (int i = 0; i < 3; i++) out[i] = linear(k_hearts[c][i]) / 0.319f;
    out[3] = 1.0f;
    out[4] = out[5] = out[6] = 0.0f;
    out[7] = 1.0f;
}

}  // extern "C"
