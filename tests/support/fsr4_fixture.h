#pragma once
// Synthetic FSR 4 Lite model folders. No real model files exist here, so the
// library is exercised with passes written for the test: the twelve passes of
// the Lite list as compute shaders (GLSL compiled for Vulkan 1.1, every
// block's instance name its resource name, textures as separate texture2D
// plus sampler), one of them ("pass2_post") a raw-word module holding two
// OpFDot2MixAcc32VALVE, and a 27392-byte initializer.bin.
//
// The passes leave checkable values in a record at the start of the scratch
// buffer (their group counts, copies of the constant blocks and tensor sizes,
// a function of the weights, the two mixed dots). What they write into the
// output is the model's picture (Picture below). The output view must be a
// storage image without a format qualifier requirement
// (shaderStorageImageWriteWithoutFormat), the device needs shaderFloat16.
#include <stdint.h>

#include <string>
#include <vector>

namespace fsr4_fixture {

// Record layout, in floats. Pass p of the Lite list puts its group counts at
// 2p and 2p + 1.
constexpr uint32_t kRecGroups = 0;     // 12 passes x {x, y}
constexpr uint32_t kRecMlsr = 24;      // 26 words of the MLSR block, each as a float value
constexpr uint32_t kRecAe = 50;        // 8 words of the auto-exposure block
constexpr uint32_t kRecTensor = 58;    // 17 entries x {width, height}
constexpr uint32_t kRecWeights = 92;   // sum of all weight bytes
constexpr uint32_t kRecDot = 93;       // the two mixed dots (dot + accumulator)
constexpr uint32_t kRecWords = 96;     // copied to pixels 0..23 of row 0
constexpr uint32_t kRecRcasPixel = 24; // rcas adds its block: pixels 24 and 25
constexpr uint32_t kRecordPixels = 26;

// The mixed-dot inputs sit in the first ten words of the weights as floats:
// {a0, a1, b0, b1, acc} twice.
constexpr uint32_t kDotInputs = 10;

// The output picture of a model folder.
enum class Picture {
    // The last pass copies the record to the first pixels of the output's
    // row 0 as RGBA32F; the other pixels hold an image that a CPU model can
    // predict (see the library's tests).
    record,
    // A plain temporal supersampling, what a person sees in the window: for
    // each output pixel the render pixel whose jittered sample lies nearest
    // its centre (render pixel s shows the scene at s + 0.5 - jitter). After
    // a reset the pixel takes that sample's colour; else the prepass fetches
    // the history bilinearly (clamped) where that sample's motion vector says
    // the pixel was (output pixel p + motion x output size), and the postpass
    // blends the sample into it with kAccumulateWeight when the sample lies
    // inside the pixel, keeping the history otherwise. The history is image
    // "rw_history_color" (16-bit floats); "rcas" copies its input unchanged.
    accumulate,
};
constexpr float kAccumulateWeight = 0.3f;

constexpr uint32_t kLiteWeightBytes = 27392;
constexpr int kLitePasses = 12;
extern const char *const kLitePassNames[kLitePasses];

// The weights of a model folder: the dot inputs, then bytes from the seed.
std::vector<uint8_t> weights(uint32_t seed);

// GLSL compute text to SPIR-V for Vulkan 1.1; empty with *err on failure.
std::vector<uint32_t> compile_compute(const std::string &glsl, std::string *err);
// SPIR-V assembly (numeric ids kept, "!0x..." raw words allowed) to words;
// empty with *err on failure. The same assembler as spirv-as.
std::vector<uint32_t> assemble(const std::string &text, std::string *err);
// Empty when the module is valid for Vulkan 1.1; else the validator's text.
std::string validate(const std::vector<uint32_t> &words);

// The fixture's module for one pass of the Lite list.
std::vector<uint32_t> pass_module(const std::string &name, std::string *err, Picture picture = Picture::record);
// The raw-word VALVE module alone (pass2_post); with dots = 0 the same
// module computes its dots with OpDot and OpFAdd instead.
std::string valve_assembly(int dots = 2);

// Writes one model folder (e.g. "<root>/lite/t1080_m0"): every pass file and
// initializer.bin with weights(seed). "" or the error.
std::string write_model(const std::string &folder, uint32_t seed, Picture picture = Picture::record);
// Writes the Lite folders named (e.g. {"t1080_m0", "t2160_m1"}) under
// root/lite; the seed of each is seed_of(name).
std::string write_lite(const std::string &root, const std::vector<std::string> &tiers,
                       Picture picture = Picture::record);
uint32_t seed_of(const std::string &tier);

bool write_words(const std::string &path, const std::vector<uint32_t> &words);

}  // namespace fsr4_fixture
