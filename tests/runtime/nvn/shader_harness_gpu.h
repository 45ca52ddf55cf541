#pragma once
// Runs a translated shader on lavapipe with the validation layers on and
// reads its results back:
// - fragment stage: one full-screen triangle over small RGBA32UI targets, one
//   per render target the result writes; the translator's epilogue copies
//   registers into the targets (declare the targets unsigned in the options);
// - compute stage: one dispatch with a small guest-memory window (maxwell_gmem_size
//   must match the window given here: lavapipe's storage buffers are at most 128 MiB).
#include <stdint.h>

#include <string>
#include <vector>

#include "runtime/nvn/maxwell.h"
#include "tests/runtime/nvn/shader_harness_model.h"

namespace shader_harness {

struct gpu_inputs {
    std::vector<std::vector<uint32_t>> cbuf;   // contents of constant buffer n (zero-filled to the block)
    std::vector<uint32_t> gmem;                // the guest-memory window, as words
    std::vector<uint32_t> gfast;               // fast buffer (compute)
    std::vector<fast_range> ranges;            // fast ranges (compute), at most 16
    uint32_t width = 2, height = 2;            // fragment targets
    uint32_t local_size[3] = {1, 1, 1};        // compute
    uint32_t groups[3] = {1, 1, 1};
};

struct gpu_output {
    std::string error;                  // empty when every step worked
    std::vector<std::string> messages;  // validation-layer reports
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> target[8];    // RGBA32UI pixels, row by row, 4 words each
    std::vector<uint32_t> gmem, gfast;

    uint32_t at(int t, uint32_t x, uint32_t y, int c) const { return target[t][(y * width + x) * 4 + c]; }
};

// The clear value of the targets: components the shader leaves alone keep it.
constexpr uint32_t kTargetClear = 0xCDCDCDCDu;

// False (with the reason) when no Vulkan device with the validation layer is
// available.
bool gpu_available(std::string *why);

gpu_output gpu_run(const maxwell_result *res, const std::vector<uint32_t> &spirv, const gpu_inputs &in);

}  // namespace shader_harness
