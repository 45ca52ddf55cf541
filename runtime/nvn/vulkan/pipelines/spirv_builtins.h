#pragma once
/* The built-in shaders: their names and texts, and the words the build made
 * of them (tools/builtin_spirv writes the table the program carries). */
#include <stddef.h>
#include <stdint.h>

/* The GLSL text and stage of a built-in shader name (false: no such name). */
bool spirv_builtin_text(const char *name, int *stage, const char **text);
/* The i-th name the build compiles (0 up; null past the last): every fixed
 * name, the clear fragment shaders with the letters f, i and u, the post
 * shaders. The pointer is valid until the thread's next call. */
const char *spirv_builtin_name(int i);
/* The name whose words serve a built-in name: a clear fragment shader's
 * letter other than i and u becomes f (written into out); any other name
 * is its own. */
constexpr size_t SPIRV_BUILTIN_NAME_BYTES = 32;
const char *spirv_builtin_canonical(const char *name, char out[SPIRV_BUILTIN_NAME_BYTES]);

/* The built-in shaders' SPIR-V as the build made it (tools/builtin_spirv),
 * in four variants: bit 0 the route (API 1.3 or later), bit 1 optimised. */
constexpr int SPIRV_BUILTIN_VARIANTS = 4;
struct spirv_builtin_module {
    const char *name;
    const uint32_t *words[SPIRV_BUILTIN_VARIANTS];
    uint32_t count[SPIRV_BUILTIN_VARIANTS];
};
extern const spirv_builtin_module g_spirv_builtins[];
extern const size_t g_spirv_builtin_count;
inline int spirv_builtin_variant(bool new_api, bool optimise) { return (new_api ? 1 : 0) | (optimise ? 2 : 0); }
/* The words the program carries for a built-in name on the route and
 * setting (count in *count); null for a name the build did not compile. */
const uint32_t *spirv_builtin_words(const char *name, uint32_t api, bool optimise, size_t *count);
