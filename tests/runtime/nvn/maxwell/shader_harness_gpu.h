#pragma once
// Runs a translated shader on lavapipe with the validation layers on and
// reads its results back:
// - fragment stage: one full-screen triangle over small RGBA32UI targets, one
//   per render target the result writes; the translator's epilogue copies
//   registers into the targets (declare the targets unsigned in the options);
//   or a draw through translated vertex and geometry stages, counted by an
//   occlusion query;
// - compute stage: one dispatch with a small guest-memory window (maxwell_gmem_size
//   must match the window given here: lavapipe's storage buffers are at most 128 MiB).
#include <stdint.h>

#include <string>
#include <vector>

#include "runtime/nvn/maxwell/maxwell.h"
#include "tests/runtime/nvn/maxwell/shader_harness_model.h"

namespace shader_harness {

typedef int VkFormat_;   // a VkFormat value, without the Vulkan header here

// The texture bound to one slot: a 2D image of known texels, its RScale
// rows (scale, 16-bit depth flag, box remap) and, for shadow slots, the
// depth compare operation of its sampler.
struct gpu_texture {
    uint32_t width = 2, height = 2;
    VkFormat_ format = 109;          // VK_FORMAT_R32G32B32A32_SFLOAT
    std::vector<uint32_t> texels;    // row by row, as many words per texel as the format has
    float scale[2] = {1.0f, 1.0f};   // RScale row 1 + slot
    bool depth16 = false;            // its z > 0.5
    float box[4] = {0, 0, 0, 0};     // RScale row 65 + slot
    int compare_op = -1;             // VkCompareOp for shadow slots
    bool linear = false;             // linear filtering (else nearest)
};

// A translated stage that runs before the fragment stage; it is given no
// resources, only vertex attributes (vertex stage) and varyings.
struct gpu_stage {
    const maxwell_result *res = nullptr;
    std::vector<uint32_t> spirv;
};

struct gpu_inputs {
    std::vector<std::vector<uint32_t>> cbuf;   // contents of constant buffer n (zero-filled to the block)
    std::vector<uint32_t> gmem;                // the guest-memory window, as words
    std::vector<uint32_t> gfast;               // fast buffer (compute)
    std::vector<fast_range> ranges;            // fast ranges (compute), at most 16
    uint32_t width = 2, height = 2;            // fragment targets
    uint32_t local_size[3] = {1, 1, 1};        // compute
    std::vector<gpu_texture> textures;         // per texture slot of the result
    float target_scale[4] = {1, 1, 0, 0};      // RScale row 0
    // Fragment runs: the stages before it (none: a full-screen triangle of
    // the runner's own), the vertex attributes (attribute n: four floats per
    // vertex) and the draw.
    gpu_stage vertex, geometry;
    std::vector<std::vector<float>> attributes;
    uint32_t vertex_count = 3;
    int topology = 3;                          // VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST
    uint32_t groups[3] = {1, 1, 1};
};

struct gpu_output {
    std::string error;                  // empty when every step worked
    std::vector<std::string> messages;  // validation-layer reports
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> target[8];    // RGBA32UI pixels, row by row, 4 words each
    std::vector<uint32_t> gmem, gfast;
    std::vector<std::vector<uint32_t>> images;  // storage images after the run, per slot
    uint64_t samples_passed = 0;                // fragment runs: the draw's occlusion count

    uint32_t at(int t, uint32_t x, uint32_t y, int c) const { return target[t][(y * width + x) * 4 + c]; }
};

// The clear value of the targets: components the shader leaves alone keep it.
constexpr uint32_t kTargetClear = 0xCDCDCDCDu;

// False (with the reason) when no Vulkan device with the validation layer is
// available.
bool gpu_available(std::string *why);

gpu_output gpu_run(const maxwell_result *res, const std::vector<uint32_t> &spirv, const gpu_inputs &in);

}  // namespace shader_harness
