/* Replacements for two of the game's bloom fragment shaders, found by their
 * fingerprint: a prefilter that covers its whole footprint at any render
 * scale (the game's four taps miss texels once the source is larger than it
 * was made for), with optional weighting against fireflies, and a normalised
 * tent for the upsampling filter. Both keep the game's bindings. */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/nvn/vulkan/pipelines/vk_program_internal.h"

namespace {

// The fingerprints that vk_fragment_fingerprint yields for the two game fragment shaders this file
// replaces; vk_bloom_replacement compares against them.
constexpr uint64_t PREFILTER_FINGERPRINT = 0x2aa23b65117ab1a5ull;
constexpr uint64_t TENT_FINGERPRINT = 0x887965a4681061dull;

// Both replacements share these declarations so that the game's descriptor layout still fits:
// constant buffers at set 1 bindings 1, 3 and 19, the source sampler at binding 32, and location 0
// in and out. K(i, j) reads component j of cb3 entry i as a float. tint blends the colour toward a
// luma-driven tint by ltint[0].w and returns the colour unchanged when that weight is 0 or below.
#define BLOOM_INTERFACE                                                                                        \
    "#version 460\n"                                                                                           \
    "layout(std140, set = 1, binding = 1) uniform CB1 { uvec4 cb1[16]; };\n"                                   \
    "layout(std140, set = 1, binding = 3) uniform CB3 { uvec4 cb3[16]; };\n"                                   \
    "layout(std140, set = 1, binding = 19) uniform Tint { vec4 ltint[2]; };\n"                                 \
    "layout(set = 1, binding = 32) uniform sampler2D t0;\n"                                                    \
    "layout(location = 0) in vec4 v0;\n"                                                                       \
    "layout(location = 0) out vec4 o0;\n"                                                                      \
    "#define K(i, j) uintBitsToFloat(cb3[i][j])\n"                                                             \
    "vec3 tint(vec3 c) {\n"                                                                                    \
    "    if (ltint[0].w <= 0.0) return c;\n"                                                                   \
    "    float q = dot(c, vec3(0.299, 0.587, 0.114));\n"                                                       \
    "    return mix(c, ltint[0].rgb * pow(q, ltint[1].w) + ltint[1].rgb * q, ltint[0].w);\n"                   \
    "}\n"

// The prefilter adds a second sampler that is averaged without weights into g.
const char PREFILTER_HEAD[] = BLOOM_INTERFACE "layout(set = 1, binding = 33) uniform sampler2D t1;\n";

// The four offset pairs in cb3 entries 3 and 4 give a half-spread d per axis. The loop samples an
// n by n grid across centre ± 2d, taking the middle of each equal cell, with n = ceil(2d · texture
// size − 0.01) clamped to 1..8. Example: x offsets of ±1/1024 on a 2048-wide source give d =
// 1/1024 and 2d · 2048 = 4, so n.x = 4 and the step is 1/1024. The −0.01 keeps a product just
// above a whole number from adding one more tap. Dividing by wsum turns a weight of 1.0 into a
// plain mean.
const char PREFILTER_BODY[] =
    "void main() {\n"
    "    vec2 uv = v0.xy;\n"
    "    vec4 ox = vec4(K(3, 0), K(3, 2), K(4, 0), K(4, 2));\n"
    "    vec4 oy = vec4(K(3, 1), K(3, 3), K(4, 1), K(4, 3));\n"
    "    vec2 centre = uv + vec2(dot(ox, vec4(0.25)), dot(oy, vec4(0.25)));\n"
    "    vec2 lo = vec2(min(min(ox.x, ox.y), min(ox.z, ox.w)), min(min(oy.x, oy.y), min(oy.z, oy.w)));\n"
    "    vec2 hi = vec2(max(max(ox.x, ox.y), max(ox.z, ox.w)), max(max(oy.x, oy.y), max(oy.z, oy.w)));\n"
    "    vec2 d = 0.5 * (hi - lo);\n"
    "    ivec2 n = ivec2(clamp(ceil(2.0 * d * vec2(textureSize(t0, 0)) - 0.01), vec2(1.0), vec2(8.0)));\n"
    "    vec2 stp = 4.0 * d / vec2(n);\n"
    "    vec2 first = centre - 2.0 * d + 0.5 * stp;\n"
    "    vec4 sum = vec4(0.0), gsum = vec4(0.0);\n"
    "    float wsum = 0.0;\n"
    "    for (int y = 0; y < n.y; y++) {\n"
    "        for (int x = 0; x < n.x; x++) {\n"
    "            vec2 p = first + stp * vec2(x, y);\n"
    "            vec4 a = texture(t0, p);\n"
    "            float w = WEIGHT;\n"
    "            sum += a * w;\n"
    "            wsum += w;\n"
    "            gsum += texture(t1, p);\n"
    "        }\n"
    "    }\n"
    "    vec4 a = sum * K(1, 3) / wsum;\n"
    "    vec4 g = gsum / float(n.x * n.y);\n"
    "    vec3 b = max(a.rgb - K(1, 0), 0.0);\n"
    "    float f = (b.r + b.g + b.b) * K(1, 1);\n"
    "    vec3 c = min(a.rgb, a.rgb * f) * K(2, 3);\n"
    "    float alpha = min(a.a, a.a * f) * K(2, 3);\n"
    "    vec3 m = max(g.rgb * 4.0 * K(1, 2), c);\n"
    "    float l = fma(m.b, uintBitsToFloat(cb1[0].y), fma(m.g, uintBitsToFloat(cb1[0].x), m.r * 0.29899999));\n"
    "    o0 = vec4(tint(m / (l * K(1, 3) + 1.0)), max(alpha, g.a));\n"
    "}\n";

// Each axis weighs 1-2-1, so the centre weighs 4, edge neighbours 2 and corners 1. The weights sum
// to 16, and dividing by 16 keeps brightness unchanged. Taking abs of the cb3 entry 1 offsets
// means a negative offset still samples both sides.
const char TENT_TEXT[] = BLOOM_INTERFACE
    "void main() {\n"
    "    vec2 uv = v0.xy;\n"
    "    vec2 d = abs(vec2(K(1, 2), K(1, 3)));\n"
    "    vec3 c = 4.0 * texture(t0, uv).rgb;\n"
    "    c += 2.0 * (texture(t0, uv + vec2(d.x, 0.0)).rgb + texture(t0, uv - vec2(d.x, 0.0)).rgb +\n"
    "                texture(t0, uv + vec2(0.0, d.y)).rgb + texture(t0, uv - vec2(0.0, d.y)).rgb);\n"
    "    c += texture(t0, uv + d).rgb + texture(t0, uv - d).rgb + texture(t0, uv + vec2(d.x, -d.y)).rgb +\n"
    "         texture(t0, uv + vec2(-d.x, d.y)).rgb;\n"
    "    o0 = vec4(tint(c / 16.0), 1.0);\n"
    "}\n";

// atoi reads a non-numeric value as 0, which disables the feature. An unset variable yields
// absent.
int env_number(const char *name, int absent)
{
    const char *v = std::getenv(name);
    return v ? std::atoi(v) : absent;
}

// The body holds exactly one WEIGHT token. With firefly weighting a tap's weight is 1 / (1 + its
// scaled luma), so a tap of scaled luma 3 counts 0.25 while a black tap counts 1. This damps
// isolated bright texels.
std::string prefilter_text(bool firefly)
{
    std::string body = PREFILTER_BODY;
    const std::string weight = firefly ? "1.0 / (1.0 + dot(a.rgb * K(1, 3), vec3(0.299, 0.587, 0.114)))" : "1.0";
    body.replace(body.find("WEIGHT"), 6, weight);
    return std::string(PREFILTER_HEAD) + body;
}

}  // namespace

// Both settings are read once per process. TAVO_BLOOM_PREFILTER defaults to 2: 0 disables the
// prefilter, 1 selects it without firefly weighting, and any other value selects it with the
// weighting. TAVO_BLOOM_FILTER defaults to 1, and 0 disables the tent. Every returned pointer
// refers to static storage, so it stays valid for the process.
const char *vk_bloom_replacement(uint64_t fingerprint)
{
    static const int prefilter = env_number("TAVO_BLOOM_PREFILTER", 2);
    static const int tent = env_number("TAVO_BLOOM_FILTER", 1);
    if (fingerprint == PREFILTER_FINGERPRINT && prefilter != 0) {
        static const std::string text = prefilter_text(prefilter != 1);
        // The atomic exchange lets only the first caller print, even when several shader workers
        // match at once.
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            std::fprintf(stderr, "[bloom] full-footprint prefilter enabled%s\n",
                         prefilter != 1 ? " (firefly weighting)" : " (no firefly weighting)");
        return text.c_str();
    }
    if (fingerprint == TENT_FINGERPRINT && tent != 0) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true)) std::fprintf(stderr, "[bloom] normalized tent reconstruction enabled\n");
        return TENT_TEXT;
    }
    // A null result tells the caller to keep the translated text.
    return nullptr;
}

// Both prefilter variants are built on the first call whatever the environment says. Any which
// other than 0 returns the tent.
const char *vk_bloom_text(int which, bool firefly)
{
    static const std::string with = prefilter_text(true), without = prefilter_text(false);
    return which == 0 ? (firefly ? with.c_str() : without.c_str()) : TENT_TEXT;
}
