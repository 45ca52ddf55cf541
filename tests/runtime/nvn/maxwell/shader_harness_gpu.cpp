/*
 * Runs one compiled fragment or compute shader on a real Vulkan device with the Khronos validation
 * layer on, and hands back what it wrote. ctx() builds a single process-wide context once
 * (instance, debug messenger, device, queue, command pool). gpu_run() holds that context's lock
 * for the whole run. It turns the resources the shader result declares into buffers and
 * descriptors, builds a graphics or compute pipeline, submits once and waits on a fence. It then
 * copies render targets, storage images and guest-memory buffers back into a gpu_output.
 * Validation warnings and errors raised during the run are collected into that output's message
 * list.
 */
#include "tests/runtime/nvn/maxwell/shader_harness_gpu.h"
#include "tests/runtime/nvn/maxwell/shader_harness_gpu_internal.h"

#include <string.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include <vulkan/vulkan.h>

#include "tests/runtime/nvn/maxwell/shader_harness_compile.h"

namespace shader_harness {

using namespace gpu_detail;

namespace {

// Debug-utils callback. It only records a message while a run has pointed c->sink at its output,
// so messages outside gpu_run are dropped.
VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                          VkDebugUtilsMessageTypeFlagsEXT, const VkDebugUtilsMessengerCallbackDataEXT *d,
                                          void *user)
{
    context *c = (context *)user;
    // Only warning or higher is kept, and only while a sink is set; a null pMessage is still
    // recorded so that it counts.
    if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT && c->sink)
        c->sink->push_back(d->pMessage ? d->pMessage : "(no message)");
    // Returning VK_FALSE lets the Vulkan call that raised the message go on as usual.
    return VK_FALSE;
}

}  // namespace

namespace gpu_detail {

context &ctx()
{
    static context c;
    static std::once_flag once;
    std::call_once(once, [] {
        auto fail = [](const std::string &m) { c.why = m; };
        uint32_t n = 0;
        vkEnumerateInstanceLayerProperties(&n, nullptr);
        std::vector<VkLayerProperties> layers(n);
        vkEnumerateInstanceLayerProperties(&n, layers.data());
        bool have_layer = false;
        // Scans every installed layer. It stops with an error rather than creating an instance
        // without validation, because runs rely on validation messages.
        for (auto &l : layers) have_layer = have_layer || strcmp(l.layerName, "VK_LAYER_KHRONOS_validation") == 0;
        if (!have_layer) return fail("VK_LAYER_KHRONOS_validation is not installed");

        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        app.pApplicationName = "shader_harness";
        app.apiVersion = VK_API_VERSION_1_2;
        const char *layer = "VK_LAYER_KHRONOS_validation";
        const char *ext = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
        VkDebugUtilsMessengerCreateInfoEXT mi{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
        mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
        mi.pfnUserCallback = on_message;
        mi.pUserData = &c;
        VkInstanceCreateInfo ii{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        // Chaining the messenger info into instance creation also routes messages from
        // vkCreateInstance itself to on_message. At that point c.sink is still null, so they are
        // not kept.
        ii.pNext = &mi;
        ii.pApplicationInfo = &app;
        ii.enabledLayerCount = 1;
        ii.ppEnabledLayerNames = &layer;
        ii.enabledExtensionCount = 1;
        ii.ppEnabledExtensionNames = &ext;
        if (vkCreateInstance(&ii, nullptr, &c.instance) != VK_SUCCESS) return fail("vkCreateInstance failed");
        auto create_messenger = (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(
            c.instance, "vkCreateDebugUtilsMessengerEXT");
        // The extension entry point must be fetched through the instance; a null pointer and a
        // failed call are both reported the same way.
        if (!create_messenger || create_messenger(c.instance, &mi, nullptr, &c.messenger) != VK_SUCCESS)
            return fail("cannot create the debug messenger");

        uint32_t np = 0;
        vkEnumeratePhysicalDevices(c.instance, &np, nullptr);
        if (np == 0) return fail("no Vulkan device");
        std::vector<VkPhysicalDevice> devs(np);
        vkEnumeratePhysicalDevices(c.instance, &np, devs.data());
        // Takes the first enumerated device with no ranking.
        c.phys = devs[0];
        vkGetPhysicalDeviceMemoryProperties(c.phys, &c.mem);
        uint32_t nq = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(c.phys, &nq, nullptr);
        std::vector<VkQueueFamilyProperties> qf(nq);
        vkGetPhysicalDeviceQueueFamilyProperties(c.phys, &nq, qf.data());
        bool found = false;
        // Picks the lowest-numbered family that has both graphics and compute. Fragment runs and
        // compute runs then share one queue and one command pool.
        for (uint32_t i = 0; i < nq && !found; i++)
            if ((qf[i].queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) ==
                (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) {
                c.family = i;
                found = true;
            }
        if (!found) return fail("no graphics and compute queue");

        VkPhysicalDeviceFeatures have{};
        vkGetPhysicalDeviceFeatures(c.phys, &have);
        VkPhysicalDeviceFeatures want{};
        // Each feature is requested only if the device reports it, so device creation does not
        // fail on hardware lacking one. Shaders that need a missing feature will surface through
        // validation instead.
        want.shaderInt64 = have.shaderInt64;
        want.fragmentStoresAndAtomics = have.fragmentStoresAndAtomics;
        want.vertexPipelineStoresAndAtomics = have.vertexPipelineStoresAndAtomics;
        want.geometryShader = have.geometryShader;
        want.imageCubeArray = have.imageCubeArray;
        want.shaderStorageImageReadWithoutFormat = have.shaderStorageImageReadWithoutFormat;
        want.shaderStorageImageWriteWithoutFormat = have.shaderStorageImageWriteWithoutFormat;
        float prio = 1.0f;
        VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        qi.queueFamilyIndex = c.family;
        qi.queueCount = 1;
        qi.pQueuePriorities = &prio;
        VkDeviceCreateInfo di{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        di.queueCreateInfoCount = 1;
        di.pQueueCreateInfos = &qi;
        di.pEnabledFeatures = &want;
        if (vkCreateDevice(c.phys, &di, nullptr, &c.device) != VK_SUCCESS) return fail("vkCreateDevice failed");
        vkGetDeviceQueue(c.device, c.family, 0, &c.queue);
        VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        // Lets command buffers from this pool be reset one by one; each run allocates and frees
        // its own.
        pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pi.queueFamilyIndex = c.family;
        if (vkCreateCommandPool(c.device, &pi, nullptr, &c.pool) != VK_SUCCESS)
            return fail("vkCreateCommandPool failed");
        // Set last, so ready is true only when every handle above was created.
        c.ready = true;
    });
    return c;
}

// Returns the lowest memory type index allowed by bits whose flags include all of flags. With bits
// 0b0110, only types 1 and 2 are tried. A flags value of 0 matches any allowed type, which the
// render-target allocation uses as a fallback.
bool memory_type(const context &c, uint32_t bits, VkMemoryPropertyFlags flags, uint32_t *out)
{
    for (uint32_t i = 0; i < c.mem.memoryTypeCount; i++)
        if ((bits >> i & 1u) && (c.mem.memoryTypes[i].propertyFlags & flags) == flags) {
            *out = i;
            return true;
        }
    return false;
}

// Creates a buffer backed by host-visible, host-coherent memory, binds it, maps it for the scope's
// lifetime and zero-fills it. Because the memory is coherent, the host can read GPU writes after
// the fence with no explicit invalidate.
bool make_buffer(run_scope &s, VkDeviceSize size, VkBufferUsageFlags usage, buffer *b, std::string *err)
{
    context &c = s.c;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = usage;
    // The comma expression sets the error text and returns false in one statement; the same form
    // is used for every early exit below.
    if (vkCreateBuffer(c.device, &bi, nullptr, &b->buf) != VK_SUCCESS) return *err = "vkCreateBuffer failed", false;
    VkBuffer vb = b->buf;
    // The destroy step is recorded right after creation, so a failure in a later step still has
    // the buffer on s.undo.
    s.undo.push_back([&c, vb] { vkDestroyBuffer(c.device, vb, nullptr); });
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(c.device, b->buf, &req);
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    if (!memory_type(c, req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                     &ai.memoryTypeIndex))
        return *err = "no host-visible memory", false;
    if (vkAllocateMemory(c.device, &ai, nullptr, &b->mem) != VK_SUCCESS) return *err = "vkAllocateMemory failed", false;
    VkDeviceMemory vm = b->mem;
    s.undo.push_back([&c, vm] { vkFreeMemory(c.device, vm, nullptr); });
    vkBindBufferMemory(c.device, b->buf, b->mem, 0);
    vkMapMemory(c.device, b->mem, 0, VK_WHOLE_SIZE, 0, &b->map);
    // Zeroing means bytes the caller does not fill, such as the tail of a 64 KiB constant buffer,
    // read as 0 in the shader.
    memset(b->map, 0, size);
    b->size = size;
    return true;
}

}  // namespace gpu_detail

namespace {

// Wraps SPIR-V words in a shader module owned by the run scope. It returns VK_NULL_HANDLE on
// failure, which every caller checks.
VkShaderModule make_module(run_scope &s, const std::vector<uint32_t> &spirv)
{
    context &c = s.c;
    VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // codeSize is in bytes, so a 250-word module gives 1000.
    mi.codeSize = spirv.size() * 4;
    mi.pCode = spirv.data();
    VkShaderModule m = VK_NULL_HANDLE;
    if (vkCreateShaderModule(c.device, &mi, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
    s.undo.push_back([&c, m] { vkDestroyShaderModule(c.device, m, nullptr); });
    return m;
}

// Draws one oversized triangle with no vertex input. Indices 0, 1 and 2 give p = (0,0), (2,0) and
// (0,2), which map to clip positions (-1,-1), (3,-1) and (-1,3). That covers the whole viewport,
// so every pixel runs the fragment shader once.
const char kFullScreenVs[] =
    "#version 460\n"
    "void main() {\n"
    "  vec2 p = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));\n"
    "  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n"
    "}\n";

}  // namespace

// Triggers setup on first call. The reason is copied only when setup failed and why is non-null.
bool gpu_available(std::string *why)
{
    context &c = ctx();
    if (!c.ready && why) *why = c.why;
    return c.ready;
}

// Runs one shader and returns its outputs. Every failure is reported through out.error, with
// whatever validation messages were gathered so far; it never throws. Resources are created in
// order and handed to the run scope s as they appear, so an early return at any point still has
// each of them recorded.
gpu_output gpu_run(const maxwell_result *res, const std::vector<uint32_t> &spirv, const gpu_inputs &in)
{
    gpu_output out;
    context &c = ctx();
    if (!c.ready) {
        out.error = c.why;
        return out;
    }
    // The sink, queue and command pool are shared by all callers. The lock keeps one run on the
    // device at a time and keeps messages from mixing between outputs.
    std::lock_guard<std::mutex> guard(c.lock);
    c.sink = &out.messages;
    // Clears the sink on every return path, so on_message never writes into an out that no longer
    // exists.
    struct sink_reset {
        context &c;
        ~sink_reset() { c.sink = nullptr; }
    } reset{c};

    const bool fragment = res->stage == MAXWELL_STAGE_FRAGMENT;
    if (!fragment && res->stage != MAXWELL_STAGE_COMPUTE) {
        out.error = "the runner takes fragment and compute stages";
        return out;
    }
    const VkShaderStageFlags stage_bit = fragment ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_COMPUTE_BIT;
    // All resources go into this one descriptor set; the other sets get empty layouts below.
    const uint32_t set_index = (uint32_t)descriptor_set_of(res->stage);
    run_scope s(c);
    std::string err;

    // ---- resources the result declares ----
    binding_plan plan;
    // Makes one zero-filled buffer for a binding and copies data in, capped at the buffer size. It
    // then appends matching entries to plan.bindings and plan.buffers, which keeps the two lists
    // index-aligned for the descriptor writes later. It returns false with err set when the buffer
    // cannot be made.
    auto add = [&](uint32_t binding, VkDescriptorType type, VkDeviceSize size, const void *data, size_t bytes) {
        buffer b;
        VkBufferUsageFlags usage = type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER ? VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT
                                                                             : VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        // Keeps tiny buffers from having a zero or odd size. A 2-word input becomes a 16-byte
        // buffer whose last 8 bytes stay 0.
        if (size < 16) size = 16;
        if (!make_buffer(s, size, usage, &b, &err)) return false;
        // Copies at most the buffer's size: 70000 bytes of constant data into a 65536-byte buffer
        // copies 65536.
        if (data) memcpy(b.map, data, bytes < size ? bytes : size);
        VkDescriptorSetLayoutBinding lb{};
        lb.binding = binding;
        lb.descriptorType = type;
        lb.descriptorCount = 1;
        lb.stageFlags = stage_bit;
        plan.bindings.push_back(lb);
        plan.buffers.emplace_back(binding, b);
        return true;
    };
    // Each set bit n of cbuf_mask binds constant buffer n at binding n. Slots the caller gives no
    // data for stay zero.
    for (int n = 0; n < MAXWELL_CBUF_COUNT; n++) {
        if (!(res->cbuf_mask >> n & 1u)) continue;
        // Every declared block fits in 64 KiB, the largest constant buffer.
        VkDeviceSize size = 65536;
        const std::vector<uint32_t> *data = (size_t)n < in.cbuf.size() ? &in.cbuf[n] : nullptr;
        if (!add((uint32_t)n, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, size, data ? data->data() : nullptr,
                 data ? data->size() * 4 : 0))
            return out.error = err, out;
    }
    size_t gmem_slot = SIZE_MAX, gfast_slot = SIZE_MAX;
    if (res->uses_gmem) {
        // The window must be given in full. in.gmem.size()*4 bytes must equal maxwell_gmem_size
        // exactly, and an empty vector is rejected even if that size were 0.
        if (in.gmem.empty() || (uint64_t)in.gmem.size() * 4 != maxwell_gmem_size) {
            out.error = "the guest-memory window given does not match maxwell_gmem_size";
            return out;
        }
        gmem_slot = plan.buffers.size();
        if (!add(MAXWELL_BINDING_GMEM, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, in.gmem.size() * 4, in.gmem.data(),
                 in.gmem.size() * 4))
            return out.error = err, out;
    }
    if (res->uses_gfast) {
        // Packs up to 16 address ranges, one per four-word row: offset, length, first_word, with
        // the fourth word left 0. The range count goes at word 64. With 3 ranges, rows 0 to 2 are
        // filled and map[64] is 3.
        uint32_t map[MAXWELL_GMAP_ROWS * 4] = {};
        size_t nr = in.ranges.size() > 16 ? 16 : in.ranges.size();
        for (size_t i = 0; i < nr; i++) {
            map[i * 4 + 0] = in.ranges[i].offset;
            map[i * 4 + 1] = in.ranges[i].length;
            map[i * 4 + 2] = in.ranges[i].first_word;
        }
        map[16 * 4] = (uint32_t)nr;
        if (!add(MAXWELL_BINDING_GMAP, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, sizeof map, map, sizeof map))
            return out.error = err, out;
        // With no fast-memory data given, a 4-word zero buffer still gets bound, so the shader
        // always has a valid binding.
        std::vector<uint32_t> fast = in.gfast.empty() ? std::vector<uint32_t>(4, 0) : in.gfast;
        gfast_slot = plan.buffers.size();
        if (!add(MAXWELL_BINDING_GFAST, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, fast.size() * 4, fast.data(),
                 fast.size() * 4))
            return out.error = err, out;
    }
    if (res->uses_rscale) {
        std::vector<float> rows(MAXWELL_RSCALE_ROWS * 4, 0.0f);
        // Every row from 0 to 64 starts at scale 1 in its first two lanes. Row 0 is then
        // overwritten with the target's scale, and texture n uses row 1+n for scale and depth16
        // and row 65+n for its box. For texture 2, its scale lands in row 3 and its box in row 67.
        for (int r = 0; r < 65; r++) rows[r * 4] = rows[r * 4 + 1] = 1.0f;   // scale 1, origin 0
        for (int k = 0; k < 4; k++) rows[k] = in.target_scale[k];
        // Only the first 64 textures get rows; any beyond that keep the defaults.
        for (size_t n = 0; n < in.textures.size() && n < 64; n++) {
            const gpu_texture &t = in.textures[n];
            rows[(1 + n) * 4 + 0] = t.scale[0];
            rows[(1 + n) * 4 + 1] = t.scale[1];
            rows[(1 + n) * 4 + 2] = t.depth16 ? 1.0f : 0.0f;
            for (int k = 0; k < 4; k++) rows[(65 + n) * 4 + k] = t.box[k];
        }
        if (!add(MAXWELL_BINDING_RSCALE, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, rows.size() * 4, rows.data(),
                 rows.size() * 4))
            return out.error = err, out;
    }
    // The tint values are bound as zeros.
    if (res->uses_tint) {
        float tint[8] = {};
        if (!add(MAXWELL_BINDING_TINT, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, sizeof tint, tint, sizeof tint))
            return out.error = err, out;
    }
    std::vector<image> slot_images;
    // make_images receives the plan and slot_images. The descriptor writes below read plan.images,
    // and the readback near the end reads slot_images.
    if (res->tex_count && !make_images(s, res, in, stage_bit, &plan, &slot_images, &err)) return out.error = err, out;
    // Vertex and geometry stages may come with SPIR-V, but a stage that declares any buffer,
    // memory or texture use is refused, because only the run's own stage set gets bindings.
    for (const gpu_stage *st : {&in.vertex, &in.geometry})
        if (st->res && (st->res->cbuf_mask || st->res->uses_gmem || st->res->uses_rscale || st->res->tex_count))
            return out.error = "the runner gives resources to the fragment stage only", out;

    // ---- layouts and the descriptor set ----
    // Empty layouts for the sets of the other stages.
    std::vector<VkDescriptorSetLayout> set_layouts(3, VK_NULL_HANDLE);
    // Three layouts are created so the pipeline layout covers sets 0 to 2 whatever set_index is;
    // an empty layout just fills a slot.
    for (uint32_t i = 0; i < 3; i++) {
        VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        if (i == set_index) {
            li.bindingCount = (uint32_t)plan.bindings.size();
            li.pBindings = plan.bindings.data();
        }
        if (vkCreateDescriptorSetLayout(c.device, &li, nullptr, &set_layouts[i]) != VK_SUCCESS)
            return out.error = "vkCreateDescriptorSetLayout failed", out;
        VkDescriptorSetLayout l = set_layouts[i];
        s.undo.push_back([&c, l] { vkDestroyDescriptorSetLayout(c.device, l, nullptr); });
    }
    VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pli.setLayoutCount = (uint32_t)set_layouts.size();
    pli.pSetLayouts = set_layouts.data();
    VkPipelineLayout layout;
    if (vkCreatePipelineLayout(c.device, &pli, nullptr, &layout) != VK_SUCCESS)
        return out.error = "vkCreatePipelineLayout failed", out;
    s.undo.push_back([&c, layout] { vkDestroyPipelineLayout(c.device, layout, nullptr); });

    VkDescriptorSet set = VK_NULL_HANDLE;
    // A shader with no bindings gets no pool or set; set stays null and the bind calls below are
    // skipped.
    if (!plan.bindings.empty()) {
        // Fixed per-type capacities for the single set; a plan that needs more descriptors of a
        // type than listed here makes allocation fail.
        VkDescriptorPoolSize sizes[4] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 32},
                                         {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 8},
                                         {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 32},
                                         {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 32}};
        VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        dpi.maxSets = 1;
        dpi.poolSizeCount = 4;
        dpi.pPoolSizes = sizes;
        VkDescriptorPool dpool;
        if (vkCreateDescriptorPool(c.device, &dpi, nullptr, &dpool) != VK_SUCCESS)
            return out.error = "vkCreateDescriptorPool failed", out;
        s.undo.push_back([&c, dpool] { vkDestroyDescriptorPool(c.device, dpool, nullptr); });
        VkDescriptorSetAllocateInfo dai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        dai.descriptorPool = dpool;
        dai.descriptorSetCount = 1;
        dai.pSetLayouts = &set_layouts[set_index];
        if (vkAllocateDescriptorSets(c.device, &dai, &set) != VK_SUCCESS)
            return out.error = "vkAllocateDescriptorSets failed", out;
        std::vector<VkDescriptorBufferInfo> infos(plan.buffers.size());
        std::vector<VkWriteDescriptorSet> writes(plan.buffers.size());
        // Entry i of plan.buffers pairs with entry i of plan.bindings because add pushes both
        // together. The descriptor type can therefore be read from the binding list.
        for (size_t i = 0; i < plan.buffers.size(); i++) {
            infos[i] = {plan.buffers[i].second.buf, 0, VK_WHOLE_SIZE};
            writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            writes[i].dstSet = set;
            writes[i].dstBinding = plan.buffers[i].first;
            writes[i].descriptorCount = 1;
            writes[i].descriptorType = plan.bindings[i].descriptorType;
            writes[i].pBufferInfo = &infos[i];
        }
        // The images' bindings follow the buffers' in the plan.
        std::vector<VkDescriptorImageInfo> image_infos(plan.images.size());
        for (size_t i = 0; i < plan.images.size(); i++) {
            const image_binding &ib = plan.images[i];
            image_infos[i] = {ib.sampler, ib.view, VK_IMAGE_LAYOUT_GENERAL};
            VkWriteDescriptorSet wr{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            wr.dstSet = set;
            wr.dstBinding = ib.binding;
            wr.descriptorCount = 1;
            // A binding with a sampler is written as a combined image sampler, and one without as
            // a storage image. Both use the GENERAL layout.
            wr.descriptorType = ib.sampler ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
            wr.pImageInfo = &image_infos[i];
            writes.push_back(wr);
        }
        // The info vectors were sized before any pointers into them were taken, so the pBufferInfo
        // and pImageInfo pointers stay valid here.
        vkUpdateDescriptorSets(c.device, (uint32_t)writes.size(), writes.data(), 0, nullptr);
    }

    VkShaderModule module = make_module(s, spirv);
    if (!module) return out.error = "vkCreateShaderModule failed", out;

    VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cai.commandPool = c.pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkCommandBuffer cmd;
    if (vkAllocateCommandBuffers(c.device, &cai, &cmd) != VK_SUCCESS)
        return out.error = "vkAllocateCommandBuffers failed", out;
    s.undo.push_back([&c, cmd] { vkFreeCommandBuffers(c.device, c.pool, 1, &cmd); });
    VkCommandBufferBeginInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    // The command buffer is recorded once, submitted once and then freed through s.undo.
    cbi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &cbi);

    VkPipeline pipeline;
    VkQueryPool queries = VK_NULL_HANDLE;
    std::vector<buffer> readback;
    int targets = 0;
    if (fragment) {
        // Each render target owns four bits of output_mask, and the count runs up to the highest
        // target written, gaps included. With output_mask 0x0F0, target 1 is the highest written,
        // so targets is 2 and target 0 is still created.
        for (int t = 0; t < 8; t++)
            if ((res->output_mask >> (4 * t)) & 0xFu) targets = t + 1;
        if (targets == 0) return out.error = "the fragment shader writes no render target", out;
        const uint32_t w = in.width, h = in.height;
        std::vector<VkAttachmentDescription> atts(targets);
        std::vector<VkAttachmentReference> refs(targets);
        std::vector<VkImageView> views(targets);
        std::vector<VkImage> images(targets);
        for (int t = 0; t < targets; t++) {
            VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
            ii.imageType = VK_IMAGE_TYPE_2D;
            // Targets are four 32-bit unsigned channels, so shader outputs come back bit for bit;
            // each texel is 16 bytes in the readback below.
            ii.format = VK_FORMAT_R32G32B32A32_UINT;
            ii.extent = {w, h, 1};
            ii.mipLevels = 1;
            ii.arrayLayers = 1;
            ii.samples = VK_SAMPLE_COUNT_1_BIT;
            ii.tiling = VK_IMAGE_TILING_OPTIMAL;
            ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
            if (vkCreateImage(c.device, &ii, nullptr, &images[t]) != VK_SUCCESS)
                return out.error = "vkCreateImage failed", out;
            VkImage img = images[t];
            s.undo.push_back([&c, img] { vkDestroyImage(c.device, img, nullptr); });
            VkMemoryRequirements req;
            vkGetImageMemoryRequirements(c.device, img, &req);
            VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
            ai.allocationSize = req.size;
            // Device-local memory is tried first, then any type the image allows.
            if (!memory_type(c, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &ai.memoryTypeIndex) &&
                !memory_type(c, req.memoryTypeBits, 0, &ai.memoryTypeIndex))
                return out.error = "no memory for the target", out;
            VkDeviceMemory m;
            if (vkAllocateMemory(c.device, &ai, nullptr, &m) != VK_SUCCESS)
                return out.error = "vkAllocateMemory failed", out;
            s.undo.push_back([&c, m] { vkFreeMemory(c.device, m, nullptr); });
            vkBindImageMemory(c.device, img, m, 0);
            VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
            vi.image = img;
            vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
            vi.format = ii.format;
            vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            if (vkCreateImageView(c.device, &vi, nullptr, &views[t]) != VK_SUCCESS)
                return out.error = "vkCreateImageView failed", out;
            VkImageView v = views[t];
            s.undo.push_back([&c, v] { vkDestroyImageView(c.device, v, nullptr); });
            // Cleared on load and stored. The final layout TRANSFER_SRC_OPTIMAL puts each target
            // in the layout the image-to-buffer copy after the pass expects.
            atts[t] = {0,
                       ii.format,
                       VK_SAMPLE_COUNT_1_BIT,
                       VK_ATTACHMENT_LOAD_OP_CLEAR,
                       VK_ATTACHMENT_STORE_OP_STORE,
                       VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                       VK_ATTACHMENT_STORE_OP_DONT_CARE,
                       VK_IMAGE_LAYOUT_UNDEFINED,
                       VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL};
            refs[t] = {(uint32_t)t, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        }
        VkSubpassDescription sub{};
        sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        sub.colorAttachmentCount = (uint32_t)targets;
        sub.pColorAttachments = refs.data();
        // Makes color and shader writes from the subpass visible to the transfer reads and host
        // reads that follow the render pass.
        VkSubpassDependency dep{};
        dep.srcSubpass = 0;
        dep.dstSubpass = VK_SUBPASS_EXTERNAL;
        dep.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
        dep.dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_HOST_BIT;
        dep.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        dep.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_HOST_READ_BIT;
        VkRenderPassCreateInfo rpi{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
        rpi.attachmentCount = (uint32_t)targets;
        rpi.pAttachments = atts.data();
        rpi.subpassCount = 1;
        rpi.pSubpasses = &sub;
        rpi.dependencyCount = 1;
        rpi.pDependencies = &dep;
        VkRenderPass rp;
        if (vkCreateRenderPass(c.device, &rpi, nullptr, &rp) != VK_SUCCESS)
            return out.error = "vkCreateRenderPass failed", out;
        s.undo.push_back([&c, rp] { vkDestroyRenderPass(c.device, rp, nullptr); });
        VkFramebufferCreateInfo fi{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
        fi.renderPass = rp;
        fi.attachmentCount = (uint32_t)targets;
        fi.pAttachments = views.data();
        fi.width = w;
        fi.height = h;
        fi.layers = 1;
        VkFramebuffer fb;
        if (vkCreateFramebuffer(c.device, &fi, nullptr, &fb) != VK_SUCCESS)
            return out.error = "vkCreateFramebuffer failed", out;
        s.undo.push_back([&c, fb] { vkDestroyFramebuffer(c.device, fb, nullptr); });

        // Given vertex SPIR-V is used only when the vertex stage comes with a result. Otherwise
        // the built-in full-screen shader is compiled, and its compile log is returned on failure.
        std::vector<uint32_t> vs_spirv = in.vertex.spirv;
        if (!in.vertex.res) {
            compiled vs = compile_glsl(kFullScreenVs, MAXWELL_STAGE_VERTEX);
            if (!vs.ok) return out.error = "harness vertex shader: " + vs.log, out;
            vs_spirv = vs.spirv;
        }
        VkShaderModule vmod = make_module(s, vs_spirv);
        if (!vmod) return out.error = "vkCreateShaderModule failed", out;
        std::vector<VkPipelineShaderStageCreateInfo> stages(2, {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO});
        stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        stages[0].module = vmod;
        stages[0].pName = "main";
        stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[1].module = module;
        stages[1].pName = "main";
        // A geometry stage is added only when its result is given; its SPIR-V is used as is.
        if (in.geometry.res) {
            VkShaderModule gmod = make_module(s, in.geometry.spirv);
            if (!gmod) return out.error = "vkCreateShaderModule failed", out;
            VkPipelineShaderStageCreateInfo g{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
            g.stage = VK_SHADER_STAGE_GEOMETRY_BIT;
            g.module = gmod;
            g.pName = "main";
            stages.push_back(g);
        }
        // One vertex buffer per attribute the vertex stage reads.
        std::vector<VkVertexInputBindingDescription> vbind;
        std::vector<VkVertexInputAttributeDescription> vattr;
        std::vector<VkBuffer> vbufs;
        std::vector<VkDeviceSize> voffs;
        if (in.vertex.res)
            for (uint32_t n = 0; n < 32; n++) {
                // Each set bit n of input_mask needs in.attributes[n], given as four floats per
                // vertex. With input_mask 0b101, location 0 uses binding 0 and location 2 uses
                // binding 1, and at least three attribute vectors must exist.
                if (!(in.vertex.res->input_mask >> n & 1u)) continue;
                if (n >= in.attributes.size()) return out.error = "an attribute the vertex stage reads is missing", out;
                buffer vb;
                const std::vector<float> &a = in.attributes[n];
                if (!make_buffer(s, a.size() * 4, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &vb, &err))
                    return out.error = err, out;
                memcpy(vb.map, a.data(), a.size() * 4);
                // Binding and attribute are pushed together, so the attribute's binding index
                // equals its binding's position; the stride of 16 is one RGBA32 float per vertex.
                vbind.push_back({(uint32_t)vbind.size(), 16, VK_VERTEX_INPUT_RATE_VERTEX});
                vattr.push_back({n, (uint32_t)vattr.size(), VK_FORMAT_R32G32B32A32_SFLOAT, 0});
                vbufs.push_back(vb.buf);
                voffs.push_back(0);
            }
        VkPipelineVertexInputStateCreateInfo vin{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
        vin.vertexBindingDescriptionCount = (uint32_t)vbind.size();
        vin.pVertexBindingDescriptions = vbind.data();
        vin.vertexAttributeDescriptionCount = (uint32_t)vattr.size();
        vin.pVertexAttributeDescriptions = vattr.data();
        VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
        // The caller's topology is used only with a caller-given vertex shader; the full-screen
        // triangle always uses a triangle list.
        ia.topology = in.vertex.res ? (VkPrimitiveTopology)in.topology : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        VkViewport vp{0, 0, (float)w, (float)h, 0, 1};
        VkRect2D sc{{0, 0}, {w, h}};
        VkPipelineViewportStateCreateInfo vps{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
        vps.viewportCount = 1;
        vps.pViewports = &vp;
        vps.scissorCount = 1;
        vps.pScissors = &sc;
        VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
        rs.polygonMode = VK_POLYGON_MODE_FILL;
        rs.cullMode = VK_CULL_MODE_NONE;
        rs.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
        ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        std::vector<VkPipelineColorBlendAttachmentState> blends(targets);
        // Blending is off and all four channels are written, so each target holds exactly what the
        // shader wrote.
        for (auto &b : blends) {
            b = {};
            b.colorWriteMask = 0xF;
        }
        VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
        cb.attachmentCount = (uint32_t)targets;
        cb.pAttachments = blends.data();
        VkGraphicsPipelineCreateInfo gpi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        gpi.stageCount = (uint32_t)stages.size();
        gpi.pStages = stages.data();
        gpi.pVertexInputState = &vin;
        gpi.pInputAssemblyState = &ia;
        gpi.pViewportState = &vps;
        gpi.pRasterizationState = &rs;
        gpi.pMultisampleState = &ms;
        gpi.pColorBlendState = &cb;
        gpi.layout = layout;
        gpi.renderPass = rp;
        // A zeroed depth-stencil state turns depth and stencil tests off; there is no depth
        // attachment.
        VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
        gpi.pDepthStencilState = &ds;
        if (vkCreateGraphicsPipelines(c.device, VK_NULL_HANDLE, 1, &gpi, nullptr, &pipeline) != VK_SUCCESS)
            return out.error = "vkCreateGraphicsPipelines failed", out;
        s.undo.push_back([&c, pipeline] { vkDestroyPipeline(c.device, pipeline, nullptr); });

        // Every channel of every target is cleared to kTargetClear, so pixels the shader never
        // writes can be told apart from written ones.
        std::vector<VkClearValue> clears(targets);
        for (auto &cv : clears)
            for (int k = 0; k < 4; k++) cv.color.uint32[k] = kTargetClear;
        VkRenderPassBeginInfo rbi{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
        rbi.renderPass = rp;
        rbi.framebuffer = fb;
        rbi.renderArea = sc;
        rbi.clearValueCount = (uint32_t)targets;
        rbi.pClearValues = clears.data();
        VkQueryPoolCreateInfo qpi{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        qpi.queryType = VK_QUERY_TYPE_OCCLUSION;
        qpi.queryCount = 1;
        if (vkCreateQueryPool(c.device, &qpi, nullptr, &queries) != VK_SUCCESS)
            return out.error = "vkCreateQueryPool failed", out;
        VkQueryPool qp = queries;
        s.undo.push_back([&c, qp] { vkDestroyQueryPool(c.device, qp, nullptr); });
        // The query reset has to be recorded outside the render pass, before it begins.
        vkCmdResetQueryPool(cmd, queries, 0, 1);
        vkCmdBeginRenderPass(cmd, &rbi, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        if (set) vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, set_index, 1, &set, 0, nullptr);
        if (!vbufs.empty()) vkCmdBindVertexBuffers(cmd, 0, (uint32_t)vbufs.size(), vbufs.data(), voffs.data());
        // Counts samples that pass during the draw. With no control flags, Vulkan only guarantees
        // that zero means no samples passed, not an exact count.
        vkCmdBeginQuery(cmd, queries, 0, 0);
        // A caller vertex stage draws in.vertex_count vertices; the built-in one draws its 3.
        vkCmdDraw(cmd, in.vertex.res ? in.vertex_count : 3, 1, 0, 0);
        vkCmdEndQuery(cmd, queries, 0);
        vkCmdEndRenderPass(cmd);

        readback.resize(targets);
        for (int t = 0; t < targets; t++) {
            // One host-visible buffer per target holds w*h texels of 16 bytes each: a 4×2 target
            // needs 128 bytes and later fills 32 words of out.target[t].
            if (!make_buffer(s, (VkDeviceSize)w * h * 16, VK_BUFFER_USAGE_TRANSFER_DST_BIT, &readback[t], &err))
                return out.error = err, out;
            VkBufferImageCopy region{};
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            region.imageExtent = {w, h, 1};
            vkCmdCopyImageToBuffer(cmd, images[t], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback[t].buf, 1, &region);
        }
        // Makes the copy's writes visible to the host before the fence is waited on.
        VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, nullptr, 0,
                             nullptr);
    } else {
        // Three 4-byte specialization constants with IDs 0, 1 and 2 are read from offsets 0, 4 and
        // 8 of in.local_size.
        VkSpecializationMapEntry entries[3] = {{0, 0, 4}, {1, 4, 4}, {2, 8, 4}};
        VkSpecializationInfo specialization{3, entries, sizeof in.local_size, in.local_size};
        VkComputePipelineCreateInfo cpi{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        cpi.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        cpi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        cpi.stage.module = module;
        cpi.stage.pName = "main";
        cpi.stage.pSpecializationInfo = &specialization;
        cpi.layout = layout;
        if (vkCreateComputePipelines(c.device, VK_NULL_HANDLE, 1, &cpi, nullptr, &pipeline) != VK_SUCCESS)
            return out.error = "vkCreateComputePipelines failed", out;
        s.undo.push_back([&c, pipeline] { vkDestroyPipeline(c.device, pipeline, nullptr); });
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        if (set) vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, set_index, 1, &set, 0, nullptr);
        // in.groups gives the workgroup count on each axis.
        vkCmdDispatch(cmd, in.groups[0], in.groups[1], in.groups[2]);
        VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0,
                             nullptr, 0, nullptr);
    }
    // A fragment shader may also write guest memory through its storage buffer; this barrier makes
    // those writes visible to the host too.
    if (fragment && res->uses_gmem) {
        VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0,
                             nullptr, 0, nullptr);
    }
    vkEndCommandBuffer(cmd);

    VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence;
    vkCreateFence(c.device, &fci, nullptr, &fence);
    s.undo.push_back([&c, fence] { vkDestroyFence(c.device, fence, nullptr); });
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    if (vkQueueSubmit(c.queue, 1, &si, fence) != VK_SUCCESS) return out.error = "vkQueueSubmit failed", out;
    // Waits at most 60 seconds (the timeout is in nanoseconds). A timeout or a device loss is
    // reported as unfinished work.
    if (vkWaitForFences(c.device, 1, &fence, VK_TRUE, 60ull * 1000000000ull) != VK_SUCCESS)
        return out.error = "the GPU work did not finish", out;

    // queries is non-null only on the fragment path. A failed fetch leaves samples_passed as it
    // was.
    if (queries) {
        uint64_t n = 0;
        if (vkGetQueryPoolResults(c.device, queries, 0, 1, sizeof n, &n, sizeof n,
                                  VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT) == VK_SUCCESS)
            out.samples_passed = n;
    }
    out.width = in.width;
    out.height = in.height;
    for (int t = 0; t < targets; t++) {
        // Four words per pixel, matching the 16-byte texels in the readback buffer.
        out.target[t].resize((size_t)in.width * in.height * 4);
        memcpy(out.target[t].data(), readback[t].map, out.target[t].size() * 4);
    }
    // out.images gets one entry per image slot so indices line up. Slots that are not storage
    // images are skipped and stay empty.
    out.images.resize(slot_images.size());
    for (size_t n = 0; n < slot_images.size(); n++) {
        const image &im = slot_images[n];
        if (!im.storage) continue;
        VkDeviceSize bytes = (VkDeviceSize)im.width * im.height * im.texel_bytes;
        buffer rb;
        if (!make_buffer(s, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, &rb, &err)) return out.error = err, out;
        // Each storage image is copied in its own one_shot submission after the main fence,
        // bracketed by barrier_all calls. The image is read in GENERAL layout, the same layout its
        // descriptor used.
        bool ok = one_shot(c, [&](VkCommandBuffer cb) {
            barrier_all(cb);
            VkBufferImageCopy region{};
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            region.imageExtent = {im.width, im.height, 1};
            vkCmdCopyImageToBuffer(cb, im.img, VK_IMAGE_LAYOUT_GENERAL, rb.buf, 1, &region);
            barrier_all(cb);
        });
        if (!ok) return out.error = "the image readback failed", out;
        out.images[n].resize(bytes / 4);
        memcpy(out.images[n].data(), rb.map, bytes);
    }
    // Guest memory is read straight from the mapped buffer the shader wrote. It comes back the
    // same size as in.gmem.
    if (gmem_slot != SIZE_MAX) {
        out.gmem.resize(in.gmem.size());
        memcpy(out.gmem.data(), plan.buffers[gmem_slot].second.map, out.gmem.size() * 4);
    }
    // The size comes from the buffer, not the input, so it includes padding. Two input words come
    // back as four, the last two zero, and empty input comes back as four zeros.
    if (gfast_slot != SIZE_MAX) {
        const buffer &b = plan.buffers[gfast_slot].second;
        out.gfast.resize(b.size / 4);
        memcpy(out.gfast.data(), b.map, out.gfast.size() * 4);
    }
    return out;
}

}  // namespace shader_harness
