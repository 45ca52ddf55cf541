/* The steps of a compilation that do not need the device: shaderc with the
 * route's target, and the vertex patch that keeps positions bit-exact
 * between draws of the same geometry (no contracted arithmetic). */
#include "runtime/nvn/vulkan/pipelines/spirv_words.h"

#define SPV_ENABLE_UTILITY_CODE
#include <spirv/unified1/spirv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/nvn/vulkan/pipelines/spirv_internal.h"

namespace {

// Compiles GLSL to SPIR-V words with shaderc and, for vertex shaders, adds a NoContraction
// decoration to each floating-point arithmetic result that lacks one. spirv_compile_words picks
// the target from the API version, compiles, copies the words into a malloc'ed buffer and then
// runs spirv_no_contraction over them. The patch returns a new buffer or null, and null means the
// unpatched words stand. Callers own the returned buffer and release it with free. API_1_3 is the
// version at which the target moves up to Vulkan 1.3 and SPIR-V 1.6.
constexpr uint32_t API_1_3 = VK_MAKE_API_VERSION(0, 1, 3, 0);

// Any stage other than vertex, fragment or geometry is compiled as compute.
shaderc_shader_kind kind_of(int stage)
{
    switch (stage) {
    case VK_STAGE_VERTEX: return shaderc_vertex_shader;
    case VK_STAGE_FRAGMENT: return shaderc_fragment_shader;
    case VK_STAGE_GEOMETRY: return shaderc_geometry_shader;
    default: return shaderc_compute_shader;
    }
}

// True for an instruction whose result a driver could fuse with another. The word-count checks
// make sure the result id at word 2, and the extended instruction number at word 4, exist before
// they are read.
bool contractible(const uint32_t *inst, uint32_t wc)
{
    switch (inst[0] & 0xffff) {
    case SpvOpFNegate:
    case SpvOpFAdd:
    case SpvOpFSub:
    case SpvOpFMul:
    case SpvOpFDiv:
    case SpvOpVectorTimesScalar:
    case SpvOpMatrixTimesScalar:
    case SpvOpVectorTimesMatrix:
    case SpvOpMatrixTimesVector:
    case SpvOpMatrixTimesMatrix:
    case SpvOpDot: return wc >= 3;
    case SpvOpExtInst: return wc >= 5 && inst[4] == 50; /* GLSL.std.450 Fma */
    default: return false;
    }
}

/* The result's words copied out; null (with the line printed) when they
 * cannot be allocated. */
uint32_t *copy_words(shaderc_compilation_result_t r, size_t *out_words)
{
    const size_t bytes = shaderc_result_get_length(r);
    // At least four bytes are asked for, so an empty result still gives a non-null buffer with a
    // count of zero; *out_words is written only on success.
    uint32_t *words = static_cast<uint32_t *>(std::malloc(bytes ? bytes : 4));
    if (!words) {
        std::fprintf(stderr, "[shader] cannot allocate compiled SPIR-V (%zu bytes)\n", bytes);
        return nullptr;
    }
    std::memcpy(words, shaderc_result_get_bytes(r), bytes);
    *out_words = bytes / 4;
    return words;
}

}  // namespace

// Returns null when there is nothing to add, or when the input is too short, malformed or cannot
// be copied, so the caller keeps its own words. The first pass records the ids already decorated
// and the insertion point; the second collects each contractible result id once.
uint32_t *spirv_no_contraction(const uint32_t *words, size_t count, size_t *out)
{
    // Fewer than five words cannot hold the module header; word 3 is the id bound that sizes the
    // marks.
    if (count < 5) return nullptr;
    const uint32_t bound = words[3];
    std::vector<uint8_t> marked(bound, 0);
    size_t insert_at = 0;
    for (size_t i = 5; i < count;) {
        const uint32_t wc = words[i] >> 16, op = words[i] & 0xffff;
        // A zero or overlong word count ends the scan, keeping what was read so far.
        if (wc == 0 || wc > count - i) break;
        if (op == SpvOpDecorate && wc >= 3 && words[i + 2] == SpvDecorationNoContraction && words[i + 1] < bound)
            marked[words[i + 1]] = 1;
        // The new decorations go just before the first instruction with an opcode from 19 to 39;
        // with none found there is nowhere to insert them.
        if (!insert_at && op >= 19 && op <= 39) insert_at = i;
        i += wc;
    }
    if (!insert_at) return nullptr;
    std::vector<uint32_t> ids;
    for (size_t i = 5; i < count;) {
        const uint32_t wc = words[i] >> 16;
        if (wc == 0 || wc > count - i) break;
        // Marking here skips ids that already carry the decoration, and it keeps a result id that
        // appears twice from being decorated twice.
        if (contractible(&words[i], wc) && words[i + 2] < bound && !marked[words[i + 2]]) {
            marked[words[i + 2]] = 1;
            ids.push_back(words[i + 2]);
        }
        i += wc;
    }
    if (ids.empty()) return nullptr;
    // Each decoration takes three words, so two ids on 100 words give 106. The bound is unchanged
    // because no ids are made.
    const size_t n = count + 3 * ids.size();
    uint32_t *patched = static_cast<uint32_t *>(std::malloc(n * 4));
    if (!patched) return nullptr;
    // The copy is in three parts: the words before the insertion point, the decorations, then the
    // rest unchanged.
    std::memcpy(patched, words, insert_at * 4);
    uint32_t *p = patched + insert_at;
    for (uint32_t id : ids) {
        *p++ = (3u << 16) | SpvOpDecorate;
        *p++ = id;
        *p++ = SpvDecorationNoContraction;
    }
    std::memcpy(p, words + insert_at, (count - insert_at) * 4);
    *out = n;
    return patched;
}

uint32_t *spirv_compile_words(shaderc_compiler_t compiler, const char *glsl, int stage, const char *name, uint32_t api,
                              bool optimise, size_t *out_words, std::string *error)
{
    *out_words = 0;
    // Below API 1.3 the target is Vulkan 1.2 with SPIR-V 1.5.
    const bool new_api = api >= API_1_3;
    shaderc_compile_options_t opts = shaderc_compile_options_initialize();
    shaderc_compile_options_set_target_env(opts, shaderc_target_env_vulkan,
                                           new_api ? shaderc_env_version_vulkan_1_3 : shaderc_env_version_vulkan_1_2);
    shaderc_compile_options_set_target_spirv(opts, new_api ? shaderc_spirv_version_1_6 : shaderc_spirv_version_1_5);
    shaderc_compile_options_set_optimization_level(
        opts, optimise ? shaderc_optimization_level_performance : shaderc_optimization_level_zero);
    shaderc_compilation_result_t r =
        shaderc_compile_into_spv(compiler, glsl, std::strlen(glsl), kind_of(stage), name, "main", opts);
    // The options are needed only for the call, so they are freed before the result is read.
    shaderc_compile_options_release(opts);
    // The error is cleared after compiling, so a failed allocation leaves it empty and only a
    // compile failure fills it.
    error->clear();
    uint32_t *words = nullptr;
    size_t n = 0;
    if (shaderc_result_get_compilation_status(r) != shaderc_compilation_status_success)
        *error = shaderc_result_get_error_message(r);
    else
        words = copy_words(r, &n);
    // The result is released on every path; the words live on in the copy.
    shaderc_result_release(r);
    if (!words) return nullptr;
    if (stage == VK_STAGE_VERTEX) {
        size_t pn = 0;
        // A null patch leaves the compiled words as they are.
        if (uint32_t *patched = spirv_no_contraction(words, n, &pn)) {
            std::free(words);
            words = patched;
            n = pn;
        }
    }
    *out_words = n;
    return words;
}
