/* Descriptor bindings read from a SPIR-V module and the set layouts made of
 * them. Every id taken from the words is checked against the module's bound
 * before it indexes anything: cached words come from files. */
#define SPV_ENABLE_UTILITY_CODE
#include <spirv/unified1/spirv.h>

#include <vector>

#include "runtime/nvn/vulkan/pipelines/spirv_internal.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"

namespace {

// vk_set_layout fills a fixed stack array, so a set's entries beyond 96 are left out of the
// layout.
constexpr uint32_t MAX_SET_BINDINGS = 96;
/* Arrays of arrays of pointers: deeper chains are not descriptor types. */
constexpr int MAX_TYPE_STEPS = 16;

// There is one per id below the module's bound, filled by record from decorations and from type
// and variable instructions. An op of 0 means no such instruction defined the id.
struct id_info {
    uint32_t set = 0, binding = 0;
    uint8_t has_binding = 0, block = 0, buffer_block = 0;
    uint16_t op = 0;          /* the type or variable instruction that made the id */
    uint32_t inner = 0;       /* pointee, element or variable type */
    uint32_t storage = 0;     /* storage class of a pointer or variable */
    // The Sampled operand of OpTypeImage; 2 means the image is used without a sampler, that is, as
    // a storage image.
    uint32_t image_sampled = 0;
};

/* Follows pointers and arrays from a variable's type to its base type. */
uint32_t base_type(const std::vector<id_info> &ids, uint32_t t)
{
    // For example, a variable's pointer-to-array-of-images type reaches the image in two steps. An
    // id at or above the bound ends the walk, and 0 is returned.
    for (int step = 0; step < MAX_TYPE_STEPS && t < ids.size(); step++) {
        const uint16_t op = ids[t].op;
        if (op != SpvOpTypePointer && op != SpvOpTypeArray && op != SpvOpTypeRuntimeArray) return t;
        t = ids[t].inner;
    }
    return 0;
}

int descriptor_type(const std::vector<id_info> &ids, uint32_t base, uint32_t storage)
{
    // 0 is what base_type returns when it gives up.
    if (base == 0 || base >= ids.size()) return -1;
    const id_info &b = ids[base];
    switch (b.op) {
    case SpvOpTypeSampler: return VK_DESCRIPTOR_TYPE_SAMPLER;
    case SpvOpTypeSampledImage: return VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    case SpvOpTypeImage:
        return b.image_sampled == 2 ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    case SpvOpTypeStruct:
        // storage is the variable's storage class. A struct decorated BufferBlock in the Uniform
        // class is also a storage buffer.
        if (storage == SpvStorageClassStorageBuffer || b.buffer_block) return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        if (storage == SpvStorageClassUniform) return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        return -1;
    default: return -1;
    }
}

void record(std::vector<id_info> &ids, const uint32_t *in, uint32_t wc)
{
    const uint32_t bound = (uint32_t)ids.size();
    // at(k) gives the entry of operand k only when that operand lies inside the instruction and
    // its id is below the bound. Otherwise the instruction is ignored. A later instruction for the
    // same id overwrites earlier fields.
    auto at = [&](uint32_t k) -> id_info * { return k < wc && in[k] < bound ? &ids[in[k]] : nullptr; };
    const uint32_t op = in[0] & 0xffff;
    switch (op) {
    case SpvOpDecorate: {
        id_info *d = at(1);
        if (!d || wc < 3) break;
        if (in[2] == SpvDecorationDescriptorSet && wc >= 4) d->set = in[3];
        if (in[2] == SpvDecorationBinding && wc >= 4) d->binding = in[3], d->has_binding = 1;
        if (in[2] == SpvDecorationBlock) d->block = 1;
        if (in[2] == SpvDecorationBufferBlock) d->buffer_block = 1;
        break;
    }
    case SpvOpTypeImage:
        // Word 7, counting the opcode word, is the Sampled operand, so the instruction needs at
        // least 8 words.
        if (id_info *d = at(1); d && wc >= 8) d->op = (uint16_t)op, d->image_sampled = in[7];
        break;
    case SpvOpTypeSampler:
    case SpvOpTypeSampledImage:
    case SpvOpTypeStruct:
        if (id_info *d = at(1)) d->op = (uint16_t)op;
        break;
    case SpvOpTypeArray:
    case SpvOpTypeRuntimeArray:
        if (id_info *d = at(1); d && wc >= 3) d->op = (uint16_t)op, d->inner = in[2];
        break;
    case SpvOpTypePointer:
        if (id_info *d = at(1); d && wc >= 4) d->op = (uint16_t)op, d->storage = in[2], d->inner = in[3];
        break;
    case SpvOpVariable:
        // OpVariable puts its result type first and its result id second, so the variable's entry
        // is at(2) and the type is in[1].
        if (id_info *d = at(2); d && wc >= 4) d->op = (uint16_t)op, d->inner = in[1], d->storage = in[3];
        break;
    default: break;
    }
}

}  // namespace

extern "C" {

uint32_t vk_reflect(const uint32_t *words, size_t count, vk_binding_entry *out, uint32_t cap)
{
    // Unlike spirv_accept, this does no full validation. The walk stops at the first bad word
    // count and keeps what it has recorded so far.
    if (!words || count < 5 || words[0] != SPIRV_MAGIC) return 0;
    const uint32_t bound = words[3];
    // The cap limits the id table allocated from a bound read from the words.
    if (bound == 0 || bound > SPIRV_MAX_WORDS) return 0;
    std::vector<id_info> ids(bound);
    for (size_t i = 5; i < count;) {
        const uint32_t wc = words[i] >> 16;
        if (wc == 0 || wc > count - i) break;
        record(ids, &words[i], wc);
        i += wc;
    }
    uint32_t n = 0;
    // Id 0 is skipped. Results come out in id order, not binding order, and stop at cap, so later
    // bindings are not reported.
    for (uint32_t id = 1; id < bound && n < cap; id++) {
        const id_info &v = ids[id];
        if (v.op != SpvOpVariable || !v.has_binding) continue;
        const int type = descriptor_type(ids, base_type(ids, v.inner), v.storage);
        if (type < 0) continue;
        out[n++] = {v.set, v.binding, (uint32_t)type};
    }
    return n;
}

VkDescriptorSetLayout vk_set_layout(const vk_binding_entry *entries, uint32_t count, uint32_t set,
                                    VkShaderStageFlags stages)
{
    VkDescriptorSetLayoutBinding b[MAX_SET_BINDINGS];
    uint32_t n = 0;
    for (uint32_t i = 0; i < count && n < MAX_SET_BINDINGS; i++) {
        if (entries[i].set != set) continue;
        // Each binding gets a descriptor count of 1 and the same stage flags.
        b[n++] = {entries[i].binding, (VkDescriptorType)entries[i].type, 1, stages, nullptr};
    }
    VkDescriptorSetLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    ci.bindingCount = n;
    ci.pBindings = n ? b : nullptr;
    VkDescriptorSetLayout l = VK_NULL_HANDLE;
    const VkResult r = vkCreateDescriptorSetLayout(g_vk.dev, &ci, NULL, &l);
    // A failed creation is fatal, so callers never receive a null layout.
    if (r != VK_SUCCESS)
        vk_fatal_call("vkCreateDescriptorSetLayout(g_vk.dev, &ci, NULL, &l)", (int)r, "runtime/nvn/vulkan/shaders",
                      __LINE__);
    return l;
}

}  // extern "C"
