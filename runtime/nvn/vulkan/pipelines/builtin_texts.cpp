/* The GLSL texts of the renderer's own shaders, by name. The build compiles
 * every one of them to SPIR-V (tools/builtin_spirv) and the program carries
 * the words; the texts stay for the build and for tests that check what the
 * words were made from. "clear.frag." names are made per type letter and
 * target location; the build compiles the letters f, i and u, and any
 * other letter reads as f. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/nvn/vulkan/frame/vk_post_shaders.h"
#include "runtime/nvn/vulkan/pipelines/spirv_internal.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal_shaders.h"
#include "runtime/nvn/vulkan/textures/vk_tex_deswizzle_text.h"

namespace {

constexpr int CLEAR_TARGETS = 8;
constexpr char CLEAR_PREFIX[] = "clear.frag.";
constexpr char CLEAR_LETTERS[] = "fiu";

/* Every full-screen vertex shader draws one triangle from the vertex index
 * alone. */
#define FULLSCREEN_P "vec2 p = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));\n"

const char PRESENT_VERT[] = "#version 450\n"
                            "layout(push_constant) uniform pc_t { vec4 a; vec4 crop; } pc;\n"
                            "layout(location = 0) out vec2 uv;\n"
                            "void main() {\n" FULLSCREEN_P "    vec2 u = p;\n"
                            "    if (pc.a.x > 0.5) u.y = 1.0 - u.y;\n"
                            "    uv = pc.crop.xy + u * pc.crop.zw;\n"
                            "    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n"
                            "}\n";

const char PRESENT_FRAG[] = "#version 450\n"
                            "layout(set = 0, binding = 0) uniform sampler2D src;\n"
                            "layout(location = 0) in vec2 uv;\n"
                            "layout(location = 0) out vec4 color;\n"
                            "void main() { color = vec4(texture(src, uv).rgb, 1.0); }\n";

const char POST_VERT[] = "#version 450\n"
                         "void main() {\n" FULLSCREEN_P "    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n"
                         "}\n";

const char CLEAR_VERT[] = "#version 450\n"
                          "layout(push_constant) uniform pc_t { vec4 c; vec4 d; } pc;\n"
                          "void main() {\n" FULLSCREEN_P "    gl_Position = vec4(p * 2.0 - 1.0, pc.d.x, 1.0);\n"
                          "}\n";

const char CLEAR_FRAG_NONE[] = "#version 450\nvoid main() {}\n";

struct fixed_text {
    const char *name;
    int stage;
    const char *text;
};
const fixed_text FIXED[] = {
    {"present.vert", VK_STAGE_VERTEX, PRESENT_VERT},
    {"present.frag", VK_STAGE_FRAGMENT, PRESENT_FRAG},
    {"post.vert", VK_STAGE_VERTEX, POST_VERT},
    {"clear.vert", VK_STAGE_VERTEX, CLEAR_VERT},
    {"clear.frag.none", VK_STAGE_FRAGMENT, CLEAR_FRAG_NONE},
    {"tmp_prep.frag", VK_STAGE_FRAGMENT, tmp_prep_frag_text},
    {"tmp_hud.frag", VK_STAGE_FRAGMENT, tmp_hud_frag_text},
    {"deswizzle", VK_STAGE_COMPUTE, vk_deswizzle_glsl},
};
constexpr int FIXED_COUNT = (int)(sizeof FIXED / sizeof FIXED[0]);
constexpr int CLEAR_COUNT = (int)(sizeof CLEAR_LETTERS - 1) * CLEAR_TARGETS;

/* The type letter and location of a "clear.frag." name; false for any
 * other name. */
bool clear_parts(const char *name, char *letter, long *loc)
{
    if (std::strncmp(name, CLEAR_PREFIX, sizeof CLEAR_PREFIX - 1) != 0) return false;
    const char *p = name + sizeof CLEAR_PREFIX - 1;
    if (!p[0] || p[1] < '0' || p[1] > '9') return false;
    char *end = nullptr;
    *loc = std::strtol(p + 1, &end, 10);
    *letter = p[0];
    return !*end && *loc < CLEAR_TARGETS;
}

/* The clear colour written as floats, or as integers for the letters i
 * and u. */
const char *clear_frag_text(const char *name)
{
    char letter = 0;
    long loc = 0;
    if (!clear_parts(name, &letter, &loc)) return nullptr;
    const char *type = letter == 'i' ? "ivec4" : letter == 'u' ? "uvec4" : "vec4";
    const char *value = letter == 'i' ? "floatBitsToInt(pc.c)" : letter == 'u' ? "floatBitsToUint(pc.c)" : "pc.c";
    thread_local char text[512];
    std::snprintf(text, sizeof text,
                  "#version 450\n"
                  "layout(push_constant) uniform pc_t { vec4 c; vec4 d; } pc;\n"
                  "layout(location = %ld) out %s color;\n"
                  "void main() { color = %s; }\n",
                  loc, type, value);
    return text;
}

}  // namespace

bool spirv_builtin_text(const char *name, int *stage, const char **text)
{
    for (const fixed_text &f : FIXED) {
        if (std::strcmp(f.name, name) == 0) {
            *stage = f.stage;
            *text = f.text;
            return true;
        }
    }
    if (const char *t = clear_frag_text(name)) {
        *stage = VK_STAGE_FRAGMENT;
        *text = t;
        return true;
    }
    if (const char *t = vk_post_shader_text(name)) {
        *stage = VK_STAGE_FRAGMENT;
        *text = t;
        return true;
    }
    return false;
}

const char *spirv_builtin_name(int i)
{
    thread_local char clear_name[sizeof CLEAR_PREFIX + 2];
    if (i < 0) return nullptr;
    if (i < FIXED_COUNT) return FIXED[i].name;
    i -= FIXED_COUNT;
    if (i < CLEAR_COUNT) {
        std::snprintf(clear_name, sizeof clear_name, "%s%c%d", CLEAR_PREFIX, CLEAR_LETTERS[i / CLEAR_TARGETS],
                      i % CLEAR_TARGETS);
        return clear_name;
    }
    return vk_post_shader_name(i - CLEAR_COUNT);
}

const char *spirv_builtin_canonical(const char *name, char out[SPIRV_BUILTIN_NAME_BYTES])
{
    char letter = 0;
    long loc = 0;
    if (!clear_parts(name, &letter, &loc)) return name;
    std::snprintf(out, SPIRV_BUILTIN_NAME_BYTES, "%s%c%ld", CLEAR_PREFIX, letter == 'i' || letter == 'u' ? letter : 'f',
                  loc);
    return out;
}
