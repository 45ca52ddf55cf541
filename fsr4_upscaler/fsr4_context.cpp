// The context: construction from the caller's devices and the environment,
// its queries, release of the per-size resources and destruction. The caller
// owns the devices; the context owns every object it creates on them.
#include <stdio.h>
#include <string.h>

#include "fsr4_upscaler/fsr4_internal.h"

namespace fsr4 {

namespace {

bool has_extension(const std::vector<VkExtensionProperties> &exts, const char *name)
{
    for (auto &e : exts)
        if (strcmp(e.extensionName, name) == 0) return true;
    return false;
}

// Uses the usual two-call enumeration: the first call gets the count, the second fills the vector.
// The resize keeps only the entries the second call wrote.
std::vector<VkExtensionProperties> device_extensions(VkPhysicalDevice phys)
{
    uint32_t n = 0;
    vkEnumerateDeviceExtensionProperties(phys, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> exts(n);
    if (n) vkEnumerateDeviceExtensionProperties(phys, nullptr, &n, exts.data());
    exts.resize(n);
    return exts;
}

// The device offers the Float16-inputs, Float32-accumulation mixed dot.
bool native_mixed_dot(VkPhysicalDevice phys)
{
    // The VALVE feature struct is chained behind Features2, so one query fills it.
    VkPhysicalDeviceShaderMixedFloatDotProductFeaturesVALVE mixed{};
    mixed.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_MIXED_FLOAT_DOT_PRODUCT_FEATURES_VALVE;
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    f2.pNext = &mixed;
    vkGetPhysicalDeviceFeatures2(phys, &f2);
    return mixed.shaderMixedFloatDotProductFloat16AccFloat32 != 0;
}

// Properties: the constant-block stride, the timestamp period, the push
// descriptor limit, and whether a cooperative-matrix pass can get the
// subgroup size 32 it is built for.
void query_properties(Context *c, const std::vector<VkExtensionProperties> &exts)
{
    VkPhysicalDeviceProperties base{};
    vkGetPhysicalDeviceProperties(c->phys, &base);
    bool push = has_extension(exts, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
    bool sizes = base.apiVersion >= VK_API_VERSION_1_3 || has_extension(exts, VK_EXT_SUBGROUP_SIZE_CONTROL_EXTENSION_NAME);

    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    VkPhysicalDevicePushDescriptorPropertiesKHR pushp{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR};
    VkPhysicalDeviceSubgroupSizeControlProperties sizep{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES};
    // tail always points at the pNext slot of the last struct in the chain. Each optional struct
    // is appended only when its extension is listed, or for subgroup sizes when the device reports
    // Vulkan 1.3.
    void **tail = &p2.pNext;
    if (push) *tail = &pushp, tail = &pushp.pNext;
    if (sizes) *tail = &sizep, tail = &sizep.pNext;
    vkGetPhysicalDeviceProperties2(c->phys, &p2);

    VkDeviceSize align = p2.properties.limits.minUniformBufferOffsetAlignment;
    // The stride is the device's minimum uniform-buffer offset alignment, but never below 256: 64
    // gives 256 and 512 gives 512. block_offset multiplies by it.
    c->ubo_stride = align > 256 ? align : 256;
    c->timestamp_period = p2.properties.limits.timestampPeriod;
    // Zero push descriptors means the push-descriptor extension is not listed.
    c->max_push_descriptors = push ? pushp.maxPushDescriptors : 0;
    // This needs subgroup size control able to pin compute shaders to 32: the extension, a [min,
    // max] range containing 32, and compute among the stages that accept a required size.
    c->coop_matrix_ok = has_extension(exts, VK_KHR_COOPERATIVE_MATRIX_EXTENSION_NAME) && sizes &&
                        sizep.minSubgroupSize <= 32 && sizep.maxSubgroupSize >= 32 &&
                        (sizep.requiredSubgroupSizeStages & VK_SHADER_STAGE_COMPUTE_BIT);
}

void load_device_functions(Context *c)
{
// Expands once per entry of FSR4_DEVICE_FUNCTIONS to fill c->vk. The push-descriptor command is
// not in that list, so it is loaded on its own.
#define FSR4_LOAD(fn) c->vk.fn = (PFN_##fn)vkGetDeviceProcAddr(c->dev, #fn);
    FSR4_DEVICE_FUNCTIONS(FSR4_LOAD)
#undef FSR4_LOAD
    c->push_descriptor = (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(c->dev, "vkCmdPushDescriptorSetKHR");
}

// Returns a pass slot to the defaults PassPipeline declares. The handles are only nulled here;
// context_release destroys them first.
void reset_slot(PassPipeline &p)
{
    p.entry = "main";
    p.local[0] = p.local[1] = p.local[2] = 1;
    p.resources.clear();
    p.coop_matrix = false;
    p.set_layout = VK_NULL_HANDLE;
    p.layout = VK_NULL_HANDLE;
    p.pipeline = VK_NULL_HANDLE;
}

}  // namespace

// Sets up host-side state, device queries and the optional timestamp pool only. No pipelines,
// images or buffers are created here, and context_release is what frees those.
Context *context_create(VkPhysicalDevice phys, VkDevice dev, const char *asset_dir, const ContextOptions &opt)
{
    Context *c = new Context;
    c->phys = phys;
    c->dev = dev;
    c->asset_dir = asset_dir;
    // A fallback pointer so that variant is never null before choose_variant replaces it.
    c->variant = &kVariants[kInt8];

    EnvSwitches env = read_env_switches();
    c->plain_postpass = env.plain_postpass;
    // A non-empty variant name from the environment overrides the name in the options.
    c->variant = choose_variant(variants_on_disk(c->asset_dir), opt,
                                env.variant.empty() ? opt.variant : env.variant.c_str());

    vkGetPhysicalDeviceMemoryProperties(phys, &c->mem_props);
    std::vector<VkExtensionProperties> exts = device_extensions(phys);
    // portable_dot keeps its default of true unless the device lists the VALVE extension and its
    // feature reports the Float16-input, Float32-accumulation dot.
    if (has_extension(exts, VK_VALVE_SHADER_MIXED_FLOAT_DOT_PRODUCT_EXTENSION_NAME))
        c->portable_dot = !native_mixed_dot(phys);
    query_properties(c, exts);
    load_device_functions(c);

    // Profiling reserves kFrameSlots × kQueriesPerSlot = 8 × 30 = 240 timestamps. If creating the
    // pool fails, query_pool stays null and dispatch records no timings.
    if (env.profile) {
        VkQueryPoolCreateInfo qi{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qi.queryCount = kFrameSlots * kQueriesPerSlot;
        if (c->vk.vkCreateQueryPool(dev, &qi, nullptr, &c->query_pool) != VK_SUCCESS) c->query_pool = VK_NULL_HANDLE;
    }
    return c;
}

// Frees everything tied to an output size. The device, the variant, the query pool and the loaded
// functions are kept. Each handle is tested before it is destroyed, so a partly built context can
// be released too.
void context_release(Context *c)
{
    VkDevice d = c->dev;
    for (PassPipeline &p : c->pipelines) {
        if (p.pipeline) c->vk.vkDestroyPipeline(d, p.pipeline, nullptr);
        if (p.layout) c->vk.vkDestroyPipelineLayout(d, p.layout, nullptr);
        if (p.set_layout) c->vk.vkDestroyDescriptorSetLayout(d, p.set_layout, nullptr);
        reset_slot(p);
    }
    if (c->sampler) c->vk.vkDestroySampler(d, c->sampler, nullptr);
    c->sampler = VK_NULL_HANDLE;
    // Pending timings name passes of the pipelines just destroyed. Zeroing them makes
    // profile_read_slot skip those slots.
    memset(c->slot_timed, 0, sizeof c->slot_timed);
    for (Image &i : c->images) {
        if (i.view) c->vk.vkDestroyImageView(d, i.view, nullptr);
        if (i.image) c->vk.vkDestroyImage(d, i.image, nullptr);
        if (i.memory) c->vk.vkFreeMemory(d, i.memory, nullptr);
        i = Image{};
    }
    for (Buffer &b : c->buffers) {
        if (b.buffer) c->vk.vkDestroyBuffer(d, b.buffer, nullptr);
        if (b.memory) c->vk.vkFreeMemory(d, b.memory, nullptr);   // unmaps too
        b = Buffer{};
    }
    // With uploaded false, the next dispatch repeats the first-use clears and the weight copy.
    // With tier_name empty, context_prepared_for fails until the next prepare.
    c->prepared = c->uploaded = false;
    c->tier_name.clear();
}

void context_destroy(Context *c)
{
    if (!c) return;
    context_release(c);
    if (c->query_pool) c->vk.vkDestroyQueryPool(c->dev, c->query_pool, nullptr);
    delete c;
}

// Maps rows on disk to a separate bit set. Bit 1 is set for FP8, hardware or emulated, each
// counted only when its option is on. Bits 2, 3 and 4 are the three INT8 rows, and bit 0 is never
// set. For example, files for kInt8 and kInt8Lite alone give 4 | 16 = 20.
unsigned context_variants_present(const Context *c, const ContextOptions &opt)
{
    unsigned disk = variants_on_disk(c->asset_dir), mask = 0;
    if ((opt.fp8_hardware && (disk & 1u << kFp8)) || (opt.fp8_emulation && (disk & 1u << kFp8Emulated))) mask |= 2;
    if (disk & 1u << kInt8) mask |= 4;
    if (disk & 1u << kInt8Rdna2) mask |= 8;
    if (disk & 1u << kInt8Lite) mask |= 16;
    return mask;
}

// The size and the tier name must both match. For example, 1920x1080 without the model flag needs
// "t1080_m0".
bool context_prepared_for(const Context *c, uint32_t width, uint32_t height, bool model)
{
    return c->prepared && c->out_width == width && c->out_height == height &&
           c->tier_name == tier_name(width, height, model);
}

std::string context_describe(const Context *c)
{
    return std::string(c->variant->name) + " " + c->tier_name + " output " + std::to_string(c->out_width) + "x" +
           std::to_string(c->out_height);
}

// For example, asset folder "a", variant folder "x/" and tier "t2160_m1" give "a/x/t2160_m1/".
std::string model_folder(const Context *c)
{
    return c->asset_dir + "/" + c->variant->folder + c->tier_name + "/";
}

}  // namespace fsr4
