// Preparation for one output size: the pass pipelines, the weights, eight
// internal images, five buffers and the sampler. Any failure releases all of
// it and leaves the reason in the context's error.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "fsr4_upscaler/fsr4_internal.h"

namespace fsr4 {

namespace {

// Reads the file by seeking to its end for the size and back to the start. An empty file succeeds
// with an empty vector; any failed seek, tell or short read returns false.
bool read_whole(const std::string &path, std::vector<uint8_t> *out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    bool ok = fseek(f, 0, SEEK_END) == 0;
    // ftell reports -1 on failure, and the size check below turns that into false before the
    // vector is resized.
    long size = ok ? ftell(f) : -1;
    ok = ok && size >= 0 && fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        out->resize((size_t)size);
        // A short read leaves out resized but only partly filled, so callers must treat false as
        // no data.
        ok = fread(out->data(), 1, out->size(), f) == out->size();
    }
    fclose(f);
    return ok;
}

// True when the file can be opened for reading; the handle is closed at once.
bool readable(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f) fclose(f);
    return f != nullptr;
}

// One row of kSources: a resource name as the pass module spells it, the source that fills it, and
// an index copied into BoundResource::image.
struct NamedSource {
    const char *name;
    Source source;
    uint8_t image;
};
// Every name a pass may bind, and where its descriptor comes from.
const NamedSource kSources[] = {
    {"r_input_color", Source::color, 0},          {"r_depth", Source::depth, 0},
    {"r_velocity", Source::motion, 0},            {"r_recurrent_0", Source::image, 0},
    {"rw_recurrent_0", Source::image, 0},         {"r_history_color", Source::image, 1},
    {"rw_history_color", Source::image, 1},       {"r_reprojected_color", Source::image, 2},
    {"rw_reprojected_color", Source::image, 2},   {"rw_mlsr_output_color", Source::mlsr_output, 3},
    {"r_rcas_input", Source::image, 3},           {"rw_rcas_output", Source::output, 0},
    {"r_auto_exposure_texture", Source::exposure, 4},
    {"rw_auto_exposure_texture", Source::image, 4}, {"rw_spd_global_atomic", Source::image, 6},
    {"rw_autoexp_mip_5", Source::image, 7},       {"ScratchBuffer", Source::scratch, 0},
    {"InitializerBuffer", Source::weights, 0},    {"MLSR_Optimized_Constants", Source::mlsr_block, 0},
    {"AutoExposureSPDConstants", Source::ae_block, 0}, {"cbRCAS", Source::rcas_block, 0},
    {"CsTensorSizes", Source::tensors, 0},
};

// The sources that take an image descriptor; bind expects a uniform or storage buffer descriptor
// for every other source.
bool is_image_source(Source s)
{
    return s == Source::color || s == Source::depth || s == Source::motion || s == Source::image || s == Source::exposure ||
           s == Source::mlsr_output || s == Source::output;
}

// The source of a resource; unknown (reported when a frame reaches the pass)
// for a name outside the table or a descriptor type its source cannot fill.
BoundResource bind(const PassResource &r)
{
    // Starts as unknown, so a name that matches no row, or matches with the wrong descriptor kind,
    // stays unknown.
    BoundResource b{r.binding, (VkDescriptorType)r.type, Source::unknown, 0, r.name};
    // Samplers are recognised by descriptor type alone, whatever their name, because the layout
    // gives them the context's immutable sampler.
    if (r.type == VK_DESCRIPTOR_TYPE_SAMPLER) {
        b.source = Source::sampler;
        return b;
    }
    for (const NamedSource &n : kSources) {
        if (r.name != n.name) continue;
        bool image_type = r.type == VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE || r.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        bool buffer_type = r.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER || r.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        // For example, r_depth declared as a storage buffer matches its row but fails the image
        // check, so its source stays unknown.
        if (is_image_source(n.source) ? image_type : buffer_type) b.source = n.source, b.image = n.image;
        // Stops at the first row with the name, so the descriptor kind is judged against that row
        // only.
        break;
    }
    return b;
}

std::string pass_path(Context *c, const PassDesc &p)
{
    std::string folder = model_folder(c);
    // With plain_postpass off, postpass_orig.spv is used when it can be opened; otherwise the file
    // is the pass name plus .spv in the model folder, as for every other pass.
    if (strcmp(p.name, "postpass") == 0 && !c->plain_postpass && readable(folder + "postpass_orig.spv"))
        return folder + "postpass_orig.spv";
    return folder + p.name + ".spv";
}

// Records the reason and returns false, so callers can write return fail(...) in one statement.
bool fail(Context *c, std::string text)
{
    c->error = std::move(text);
    return false;
}

// Builds one push-descriptor set layout with one binding per resource, the pipeline layout over
// it, and the shader module; on a false return the handles already made stay in slot.
bool create_layouts(Context *c, PassPipeline &slot, const std::string &path, const std::vector<uint32_t> &words,
                    VkShaderModule *module)
{
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    bindings.reserve(slot.resources.size());
    for (const BoundResource &r : slot.resources) {
        VkDescriptorSetLayoutBinding b{};
        b.binding = r.binding;
        b.descriptorType = r.type;
        b.descriptorCount = 1;
        b.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        // The layout keeps the context's sampler as immutable, so the sampler must exist before
        // any pass is built.
        if (r.type == VK_DESCRIPTOR_TYPE_SAMPLER) b.pImmutableSamplers = &c->sampler;
        bindings.push_back(b);
    }
    // More bindings than one push can carry is invalid use: refuse it here.
    if (bindings.size() > c->max_push_descriptors) return fail(c, path + ": layout or module creation failed");
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    li.bindingCount = (uint32_t)bindings.size();
    li.pBindings = bindings.data();
    VkPipelineLayoutCreateInfo pi{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pi.setLayoutCount = 1;
    // Points at the field that the first create call fills; the pipeline layout is created only
    // after that call succeeds, so the order of the three calls matters.
    pi.pSetLayouts = &slot.set_layout;
    VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // codeSize is in bytes, four per SPIR-V word.
    mi.codeSize = words.size() * 4;
    mi.pCode = words.data();
    if (c->vk.vkCreateDescriptorSetLayout(c->dev, &li, nullptr, &slot.set_layout) != VK_SUCCESS ||
        c->vk.vkCreatePipelineLayout(c->dev, &pi, nullptr, &slot.layout) != VK_SUCCESS ||
        c->vk.vkCreateShaderModule(c->dev, &mi, nullptr, module) != VK_SUCCESS)
        return fail(c, path + ": layout or module creation failed");
    return true;
}

// Creates the compute pipeline from the module, then destroys the module whatever the result,
// since it is not needed once creation returns.
bool create_pipeline(Context *c, PassPipeline &slot, const std::string &path, VkShaderModule module)
{
    VkPipelineShaderStageRequiredSubgroupSizeCreateInfo sub{
        VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO};
    sub.requiredSubgroupSize = 32;
    VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = module;
    ci.stage.pName = slot.entry.c_str();
    ci.layout = slot.layout;
    ci.basePipelineIndex = -1;
    // Cooperative-matrix passes require a subgroup size of 32. Vulkan allows full subgroups only
    // when the work group's x size is a multiple of that size, so the flag is set only then.
    if (slot.coop_matrix) {
        ci.stage.pNext = &sub;
        if (slot.local[0] % 32 == 0) ci.stage.flags |= VK_PIPELINE_SHADER_STAGE_CREATE_REQUIRE_FULL_SUBGROUPS_BIT;
    }
    VkResult r = c->vk.vkCreateComputePipelines(c->dev, VK_NULL_HANDLE, 1, &ci, nullptr, &slot.pipeline);
    c->vk.vkDestroyShaderModule(c->dev, module, nullptr);
    if (r != VK_SUCCESS) {
        slot.pipeline = VK_NULL_HANDLE;
        return fail(c, path + ": pipeline creation failed (" + std::to_string((int)r) + ")");
    }
    return true;
}

// Picks the lowest memory type index that the resource allows and that has every wanted property;
// for example, allowed 0b0110 tries only indices 1 and 2.
bool memory_type(const Context *c, uint32_t allowed, VkMemoryPropertyFlags want, uint32_t *out)
{
    for (uint32_t i = 0; i < c->mem_props.memoryTypeCount; i++)
        if ((allowed >> i & 1u) && (c->mem_props.memoryTypes[i].propertyFlags & want) == want) {
            *out = i;
            return true;
        }
    return false;
}

// Allocates exactly the required size from the first fitting memory type; on either failure the
// handle is left null and the error names the reason.
bool allocate(Context *c, const VkMemoryRequirements &req, VkMemoryPropertyFlags want, VkDeviceMemory *mem)
{
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    if (!memory_type(c, req.memoryTypeBits, want, &ai.memoryTypeIndex)) return fail(c, "no memory type");
    if (c->vk.vkAllocateMemory(c->dev, &ai, nullptr, mem) != VK_SUCCESS) {
        *mem = VK_NULL_HANDLE;
        return fail(c, "out of memory");
    }
    return true;
}

// Creates a single-mip, single-layer 2D image in device-local memory with a colour view. The usage
// covers copies, sampling and storage, so a pass can bind it either way.
bool create_image(Context *c, Image &img, VkFormat format, uint32_t w, uint32_t h)
{
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent = {w, h, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
               VK_IMAGE_USAGE_STORAGE_BIT;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (c->vk.vkCreateImage(c->dev, &ii, nullptr, &img.image) != VK_SUCCESS) {
        img.image = VK_NULL_HANDLE;
        return fail(c, "image creation failed");
    }
    VkMemoryRequirements req;
    c->vk.vkGetImageMemoryRequirements(c->dev, img.image, &req);
    if (!allocate(c, req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &img.memory)) return false;
    if (c->vk.vkBindImageMemory(c->dev, img.image, img.memory, 0) != VK_SUCCESS) return false;
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = img.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (c->vk.vkCreateImageView(c->dev, &vi, nullptr, &img.view) != VK_SUCCESS) {
        img.view = VK_NULL_HANDLE;
        return fail(c, "image view creation failed");
    }
    return true;
}

// Creates a buffer in device-local memory, or, when host is true, in host-visible coherent memory
// with the whole allocation mapped, so the CPU can write it without flushes.
bool create_buffer(Context *c, Buffer &buf, VkDeviceSize size, VkBufferUsageFlags usage, bool host)
{
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = usage;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (c->vk.vkCreateBuffer(c->dev, &bi, nullptr, &buf.buffer) != VK_SUCCESS) {
        buf.buffer = VK_NULL_HANDLE;
        return fail(c, "buffer creation failed");
    }
    // Recorded before memory is bound, so it holds the requested size, not the possibly larger
    // allocation size.
    buf.size = size;
    VkMemoryRequirements req;
    c->vk.vkGetBufferMemoryRequirements(c->dev, buf.buffer, &req);
    VkMemoryPropertyFlags want = host ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT
                                      : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    if (!allocate(c, req, want, &buf.memory)) return false;
    if (c->vk.vkBindBufferMemory(c->dev, buf.buffer, buf.memory, 0) != VK_SUCCESS) return false;
    if (host && c->vk.vkMapMemory(c->dev, buf.memory, 0, VK_WHOLE_SIZE, 0, &buf.mapping) != VK_SUCCESS) {
        buf.mapping = nullptr;
        return fail(c, "map failed");
    }
    return true;
}

bool create_sampler(Context *c)
{
    VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    // Linear filtering with edge clamping; the large maxLod leaves the level range effectively
    // unclamped.
    si.magFilter = si.minFilter = VK_FILTER_LINEAR;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.maxLod = 1000.0f;
    if (c->vk.vkCreateSampler(c->dev, &si, nullptr, &c->sampler) != VK_SUCCESS) {
        c->sampler = VK_NULL_HANDLE;
        return fail(c, "sampler creation failed");
    }
    return true;
}

// Creates the images and buffers in table order and stops at the first failure; each table index
// is also the index into c->images or c->buffers.
bool create_resources(Context *c)
{
    uint32_t w = c->out_width, h = c->out_height;
    const struct {
        VkFormat format;
        uint32_t w, h;
    } images[kImageCount] = {
        {VK_FORMAT_R8G8B8A8_UNORM, w, h},
        {VK_FORMAT_R16G16B16A16_SFLOAT, w, h},
        {VK_FORMAT_R16G16B16A16_SFLOAT, w, h},
        {VK_FORMAT_R16G16B16A16_SFLOAT, w, h},
        {VK_FORMAT_R32_SFLOAT, 2, 1},
        {VK_FORMAT_R32_SFLOAT, 2, 1},
        {VK_FORMAT_R32_UINT, 1, 1},
        {VK_FORMAT_R32_SFLOAT, (w + 15) / 16, (h + 15) / 16},
    };
    for (uint32_t i = 0; i < kImageCount; i++)
        if (!create_image(c, c->images[i], images[i].format, images[i].w, images[i].h)) return false;

    const ModelVariant &v = *c->variant;
    const VkBufferUsageFlags dst_storage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    const struct {
        VkDeviceSize size;
        VkBufferUsageFlags usage;
        bool host;
    } buffers[kBufferCount] = {
        {v.scratch_bytes[size_tier(w, h)], dst_storage, false},
        {v.initializer_bytes, dst_storage, false},
        {v.initializer_bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true},
        {kFrameSlots * kBlocksPerSlot * c->ubo_stride, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true},
        {kTensorBufferBytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true},
    };
    for (uint32_t i = 0; i < kBufferCount; i++)
        if (!create_buffer(c, c->buffers[i], buffers[i].size, buffers[i].usage, buffers[i].host)) return false;
    return true;
}

// Descriptor writes of a frame point into these; sizing them here keeps a
// frame free of allocations.
void size_frame_scratch(Context *c)
{
    // Sizes each array to the largest resource count of any pass: passes with 5, 12 and 3
    // resources give 12 entries each.
    size_t most = 0;
    for (uint32_t p = 0; p < c->variant->pass_count; p++)
        most = std::max(most, c->pipelines[p].resources.size());
    c->writes.assign(most, VkWriteDescriptorSet{});
    c->image_infos.assign(most, VkDescriptorImageInfo{});
    c->buffer_infos.assign(most, VkDescriptorBufferInfo{});
}

}  // namespace

// Reads one pass file, parses its entry point, work-group size and resources (rewriting them first
// when portable_dot is set), and builds its layouts and pipeline into c->pipelines[pass].
bool build_pass(Context *c, uint32_t pass)
{
    const PassDesc &p = c->variant->passes[pass];
    PassPipeline &slot = c->pipelines[pass];
    std::string path = pass_path(c, p);
    std::vector<uint8_t> bytes;
    // SPIR-V is a stream of 32-bit words, so a byte count not divisible by four is refused like a
    // missing file.
    if (!read_whole(path, &bytes) || bytes.size() % 4 != 0)
        return fail(c, "missing " + path + " (tools/ombrel: capture and extract the FSR 4.1.1 assets)");
    std::vector<uint32_t> words(bytes.size() / 4);
    // Skips the copy for an empty file, where the vectors have no storage; parse_pass then reports
    // the file as not SPIR-V.
    if (!bytes.empty()) memcpy(words.data(), bytes.data(), bytes.size());

    PassModule m;
    // parse_pass may rewrite words in place, and the module is then built from the rewritten
    // words.
    std::string err = parse_pass(path, words, c->portable_dot, &m);
    if (!err.empty()) return fail(c, err);
    slot.entry = m.entry;
    memcpy(slot.local, m.local, sizeof slot.local);
    slot.coop_matrix = m.coop_matrix;
    // The slot may still hold resources from an earlier preparation.
    slot.resources.clear();
    for (const PassResource &r : m.resources) slot.resources.push_back(bind(r));

    // A cooperative-matrix pass is built for subgroups of 32; where the
    // device cannot give that, the driver is never asked.
    if (slot.coop_matrix && !c->coop_matrix_ok)
        return fail(c, path + ": pipeline creation failed (" + std::to_string((int)VK_ERROR_FEATURE_NOT_PRESENT) + ")");
    VkShaderModule module = VK_NULL_HANDLE;
    if (!create_layouts(c, slot, path, words, &module)) {
        if (module) c->vk.vkDestroyShaderModule(c->dev, module, nullptr);
        return false;
    }
    return create_pipeline(c, slot, path, module);
}

// Builds, in this order, the sampler, every pass, the weights, and the images and buffers, then
// fills the mapped buffers; on false the caller releases what was made.
bool prepare_size(Context *c, uint32_t width, uint32_t height, bool model)
{
    // Drops everything from a previous size, so each preparation starts empty.
    context_release(c);
    if (!c->push_descriptor) return fail(c, "VK_KHR_push_descriptor is required");
    c->tier_name = tier_name(width, height, model);
    c->out_width = width;
    c->out_height = height;
    // The sampler comes first because every pass layout refers to it.
    if (!create_sampler(c)) return false;
    for (uint32_t p = 0; p < c->variant->pass_count; p++)
        if (!build_pass(c, p)) return false;
    std::string weights_path = model_folder(c) + "initializer.bin";
    // The weights must be exactly initializer_bytes long, the size of the staging buffer that the
    // copy below writes into.
    if (!read_whole(weights_path, &c->weights) || c->weights.size() != c->variant->initializer_bytes)
        return fail(c, "missing or wrong " + weights_path);
    if (!create_resources(c)) return false;
    memcpy(c->buffers[kStaging].mapping, c->weights.data(), c->weights.size());
    // Writes the per-size tensor table straight into the mapped tensor buffer.
    tensor_sizes(*c->variant, width, height, (uint8_t *)c->buffers[kTensors].mapping);
    // Runs after every pass is built, because it reads each pass's resource count.
    size_frame_scratch(c);
    // Set only after every step above has succeeded.
    c->prepared = true;
    c->prev_pre_exposure = 0;
    return true;
}

bool context_prepare(Context *c, uint32_t width, uint32_t height, int32_t model)
{
    // Cleared first, so a success leaves no stale reason.
    c->error.clear();
    // For example, a 0x1080 request is refused with "unsupported output 0x1080" before anything is
    // released or built.
    if (width < 1 || width > kMaxOutputWidth || height < 1 || height > kMaxOutputHeight)
        return fail(c, "unsupported output " + std::to_string(width) + "x" + std::to_string(height));
    if (prepare_size(c, width, height, model != 0)) return true;
    // Releases whatever the failed preparation created.
    context_release(c);
    return false;
}

}  // namespace fsr4
