#pragma once
// The FSR 4 library's own units, its tests and benchmarks: the model-variant
// table, the SPIR-V pass reader and mixed-dot rewrite, the per-frame
// constants, and the context behind a handle. Nothing here crosses the
// boundary (fsr4_upscaler/pellum_fsr4.h is the contract).
#include <stdint.h>

#include <string>
#include <vector>

#include "fsr4_upscaler/pellum_fsr4.h"
#include "shared/vk_compat.h"

namespace fsr4 {

constexpr uint32_t kMaxPasses = 29;
constexpr uint32_t kTensorEntries = 17;
constexpr uint32_t kImageCount = 8;
constexpr uint32_t kBufferCount = 5;
constexpr uint32_t kFrameSlots = 8;
constexpr uint32_t kQueriesPerSlot = 30;
constexpr uint32_t kBlocksPerSlot = 4;
constexpr uint32_t kMaxOutputWidth = 3840;
constexpr uint32_t kMaxOutputHeight = 2160;
constexpr uint32_t kTensorBufferBytes = 512;
constexpr uint32_t kTensorBoundBytes = kTensorEntries * 16;   // 272
constexpr uint32_t kMlsrBytes = 104, kAutoExposureBytes = 32, kRcasBytes = 32;
constexpr uint8_t kLevelUnused = 255;

// ---- model variants -------------------------------------------------------

enum PassKind : uint8_t { kSpd = 0, kPrepass = 1, kPost = 2, kNumbered = 3, kPostpass = 4, kRcas = 5 };

struct PassDesc {
    const char *name;   // also the SPIR-V file name without ".spv"
    uint8_t kind;
    uint8_t level;
    uint32_t tile_x, tile_y;
};

struct ModelVariant {
    const char *name;     // display name; what create compares
    const char *folder;   // sub-folder of the asset folder with its "/" ("" for the root)
    PassDesc passes[kMaxPasses];
    uint32_t pass_count;
    uint32_t post_group;
    uint8_t tensor_levels[kTensorEntries];
    uint32_t scratch_bytes[2];   // t1080, t2160
    uint32_t initializer_bytes;
};

enum VariantRow { kFp8 = 0, kFp8Emulated = 1, kInt8 = 2, kInt8Rdna2 = 3, kInt8Lite = 4, kVariantCount = 5 };
extern const ModelVariant kVariants[kVariantCount];
extern const char kLiteName[];   // "INT8 Lite", the only variant create accepts

struct ContextOptions {
    bool fp8_hardware = false;
    bool fp8_emulation = false;
    const char *variant = "int8_lite";
};

// Bit r set when row r's folder holds "t1080_m0/initializer.bin" that opens
// for reading.
unsigned variants_on_disk(const std::string &asset_dir);
// The construction's choice (rules 1 to 7) from what is on disk, the options
// and the requested name (QZ_FSR411_VARIANT when set and not empty, else the
// options' name; aliases applied inside).
const ModelVariant *choose_variant(unsigned on_disk, const ContextOptions &opt, const char *requested);

// The environment switches, read once per context.
struct EnvSwitches {
    std::string variant;       // "" when unset or empty
    bool plain_postpass = false;
    bool profile = false;
};
EnvSwitches read_env_switches();

// ---- SPIR-V passes --------------------------------------------------------

constexpr uint32_t kSpirvMagic = 0x07230203;

struct PassResource {
    uint32_t binding;
    uint32_t type;     // VkDescriptorType
    std::string name;
};

struct PassModule {
    std::string entry = "main";
    uint32_t local[3] = {1, 1, 1};
    std::vector<PassResource> resources;
    bool coop_matrix = false;
};

// The portable mixed-dot rewrite, in place. False when the module cannot be
// rewritten (a broken instruction stream counts: nothing is read past an
// instruction's own length).
bool mixed_dot_rewrite(std::vector<uint32_t> &words);

enum class ReadResult { ok, not_spirv, malformed };
// What the dispatch needs of a module: a GLCompute entry point with a
// non-zero LocalSize, and its descriptor bindings with their names.
ReadResult read_pass_module(const std::vector<uint32_t> &words, PassModule *out);

// Steps after the file is read: the rewrite (when portable), then the reader.
// Returns "" or the error text (which names path).
std::string parse_pass(const std::string &path, std::vector<uint32_t> &words, bool portable, PassModule *out);

// "r_depth_1" -> "r_depth": the "_1" that some compilers append, cut only
// when its first occurrence ends the name.
std::string resource_name(const std::string &raw);

// ---- per-frame values -----------------------------------------------------

struct FrameInputs {
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkImageView color = VK_NULL_HANDLE, depth = VK_NULL_HANDLE, motion = VK_NULL_HANDLE, output = VK_NULL_HANDLE;
    uint32_t out_w = 0, out_h = 0;
    uint32_t render_w = 0, render_h = 0;
    float render_wf = 0, render_hf = 0;
    float jitter_x = 0, jitter_y = 0;
    bool reset = false;
    bool model = false;
    float sharpness = 0;
    bool sharpen = false;
    float pre_exposure = 1.0f;
    bool auto_exposure = true;
};
FrameInputs frame_inputs(const DispatchDesc &d);

uint16_t half_from_float(float f);
float rcas_strength(float sharpness);

// The three constant blocks of a frame slot, at their bound sizes.
void mlsr_constants(const FrameInputs &f, float prev_pre_exposure, uint8_t out[kMlsrBytes]);
void auto_exposure_constants(const FrameInputs &f, uint8_t out[kAutoExposureBytes]);
void rcas_constants(const FrameInputs &f, uint8_t out[kRcasBytes]);
// The 512-byte tensor-size table of an output size.
void tensor_sizes(const ModelVariant &v, uint32_t out_w, uint32_t out_h, uint8_t out[kTensorBufferBytes]);

// Size tier of an output size: 0 "t1080", 1 "t2160".
int size_tier(uint32_t w, uint32_t h);
std::string tier_name(uint32_t w, uint32_t h, bool model);

struct Groups {
    uint32_t x, y;
};
Groups pass_groups(const ModelVariant &v, const PassDesc &p, uint32_t local_x, uint32_t render_w, uint32_t render_h,
                   uint32_t out_w, uint32_t out_h);

// ---- the context ----------------------------------------------------------

// Device functions the context calls, resolved once through
// vkGetDeviceProcAddr (no loader trampoline per call). One list.
#define FSR4_DEVICE_FUNCTIONS(X)                                                                    \
    X(vkCreateSampler) X(vkDestroySampler) X(vkCreateDescriptorSetLayout) X(vkDestroyDescriptorSetLayout) \
    X(vkCreatePipelineLayout) X(vkDestroyPipelineLayout) X(vkCreateShaderModule) X(vkDestroyShaderModule) \
    X(vkCreateComputePipelines) X(vkDestroyPipeline) X(vkCreateImage) X(vkDestroyImage)               \
    X(vkCreateImageView) X(vkDestroyImageView) X(vkGetImageMemoryRequirements) X(vkBindImageMemory)   \
    X(vkCreateBuffer) X(vkDestroyBuffer) X(vkGetBufferMemoryRequirements) X(vkBindBufferMemory)        \
    X(vkAllocateMemory) X(vkFreeMemory) X(vkMapMemory) X(vkCreateQueryPool) X(vkDestroyQueryPool)     \
    X(vkGetQueryPoolResults) X(vkCmdPipelineBarrier) X(vkCmdClearColorImage) X(vkCmdFillBuffer)       \
    X(vkCmdCopyBuffer) X(vkCmdResetQueryPool) X(vkCmdWriteTimestamp) X(vkCmdBindPipeline)             \
    X(vkCmdDispatch)

struct DeviceFunctions {
#define FSR4_DECLARE(fn) PFN_##fn fn = nullptr;
    FSR4_DEVICE_FUNCTIONS(FSR4_DECLARE)
#undef FSR4_DECLARE
};

// Where a pass resource's descriptor comes from, resolved from its name when
// the pipeline is built so that a frame compares no strings.
enum class Source : uint8_t {
    unknown, color, depth, motion, image, exposure, mlsr_output, output, scratch, weights, mlsr_block, ae_block, rcas_block,
    tensors, sampler,
};

struct BoundResource {
    uint32_t binding;
    VkDescriptorType type;
    Source source;
    uint8_t image;   // internal image index for Source::image
    std::string name;
};

struct PassPipeline {
    std::string entry = "main";
    uint32_t local[3] = {1, 1, 1};
    std::vector<BoundResource> resources;
    bool coop_matrix = false;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
};

struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    void *mapping = nullptr;
};

enum BufferIndex { kScratch = 0, kWeights = 1, kStaging = 2, kConstants = 3, kTensors = 4 };

struct Context {
    VkPhysicalDevice phys = VK_NULL_HANDLE;
    VkDevice dev = VK_NULL_HANDLE;
    std::string asset_dir;
    const ModelVariant *variant = nullptr;
    std::string error;
    VkPhysicalDeviceMemoryProperties mem_props{};
    uint64_t ubo_stride = 256;
    PFN_vkCmdPushDescriptorSetKHR push_descriptor = nullptr;
    bool portable_dot = true;
    std::string tier_name;
    uint32_t out_width = 0, out_height = 0;
    bool prepared = false;
    bool uploaded = false;
    PassPipeline pipelines[kMaxPasses];
    VkSampler sampler = VK_NULL_HANDLE;
    Image images[kImageCount];
    Buffer buffers[kBufferCount];
    std::vector<uint8_t> weights;
    uint64_t frame_counter = 0;
    float prev_pre_exposure = 0;
    VkQueryPool query_pool = VK_NULL_HANDLE;
    float timestamp_period = 1.0f;
    uint32_t slot_timed[kFrameSlots] = {};
    uint8_t slot_passes[kFrameSlots][kMaxPasses] = {};
    double pass_ms[kMaxPasses] = {};
    uint64_t profiled_frames = 0;
    bool plain_postpass = false;

    // What the device can give, queried at construction.
    DeviceFunctions vk;
    uint32_t max_push_descriptors = 0;
    bool coop_matrix_ok = false;   // cooperative matrices with subgroup size 32

    // Per-frame scratch, sized when the pipelines are built: descriptor
    // writes point into these, so a frame allocates nothing.
    std::vector<VkWriteDescriptorSet> writes;
    std::vector<VkDescriptorImageInfo> image_infos;
    std::vector<VkDescriptorBufferInfo> buffer_infos;
};

// Construction (rules 1-10). Null only when the host allocation fails.
Context *context_create(VkPhysicalDevice phys, VkDevice dev, const char *asset_dir, const ContextOptions &opt);
void context_destroy(Context *c);
bool context_prepare(Context *c, uint32_t width, uint32_t height, int32_t model);
bool context_dispatch(Context *c, const DispatchDesc &desc);
void context_release(Context *c);

// The three queries the table does not use.
unsigned context_variants_present(const Context *c, const ContextOptions &opt);
bool context_prepared_for(const Context *c, uint32_t width, uint32_t height, bool model);
std::string context_describe(const Context *c);

// Steps of prepare and dispatch, in their own units.
std::string model_folder(const Context *c);
bool build_pass(Context *c, uint32_t pass);
bool prepare_size(Context *c, uint32_t width, uint32_t height, bool model);
void profile_read_slot(Context *c, uint32_t slot);

}  // namespace fsr4
