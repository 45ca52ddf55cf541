/*
 * Turns what device creation learned from the driver into choices without touching a device.
 * vk_instance_ext_list builds the instance extension list and vk_device_plan_make the device
 * extension list and feature flags, both deduplicating names through has. vk_frame_gen_queues then
 * picks three queues from the family table, counting against queues already in use. Environment
 * strings are read through number, so a missing variable counts as 0.
 */
#include "runtime/nvn/vulkan/device/vk_device_plan.h"

#include <cstdlib>
#include <cstring>

#include "shared/vk_compat.h"

namespace {

// Linear strcmp scan over the first n names; used to keep every list free of duplicates.
bool has(const char *const *list, uint32_t n, const char *name)
{
    for (uint32_t i = 0; i < n; i++)
        if (std::strcmp(list[i], name) == 0) return true;
    return false;
}

// Base-10 parse with null as 0, so an absent variable and "0" both read as off.
long number(const char *v) { return v ? std::strtol(v, nullptr, 10) : 0; }

}  // namespace

extern "C" {

uint32_t vk_instance_ext_list(const char *const *sdl, uint32_t nsdl, int validation, const char *const *extra,
                              uint32_t nextra, const char **out)
{
    uint32_t n = 0;
    // Only the first 14 SDL names are looked at, so with debug utils at most 15 entries exist
    // before the extras, under the 16-entry bound.
    for (uint32_t i = 0; i < nsdl && i < 14; i++)
        if (!has(out, n, sdl[i])) out[n++] = sdl[i];
    if (validation && !has(out, n, VK_EXT_DEBUG_UTILS_EXTENSION_NAME)) out[n++] = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    // Extras stop at 8 inputs or a full list. Example: 3 SDL names, validation on and 2 new extras
    // give 6.
    for (uint32_t i = 0; i < nextra && i < 8 && n < VK_MAX_INSTANCE_EXTS; i++)
        if (!has(out, n, extra[i])) out[n++] = extra[i];
    return n;
}

void vk_device_plan_make(const vk_device_plan_in *in, vk_device_plan *p)
{
    // Every flag starts at 0 and count at 0, so only what the steps below enable ends up set.
    std::memset(p, 0, sizeof *p);
    auto listed = [in](const char *name) { return in->listed(in->ctx, name) != 0; };
    auto add = [p](const char *name) {
        // Adds past 48 names are dropped silently, and a name already present is not repeated.
        if (p->count < VK_MAX_DEVICE_EXTS && !has(p->names, p->count, name)) p->names[p->count++] = name;
    };
    const bool modern = in->route >= 13;

    add(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    // On the 1.2 route these two are added without asking listed.
    if (!modern) {
        add(VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME);
        add(VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME);
    }
    if (listed(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME)) {
        add(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME);
        p->custom_border_color = 1;
    }
    if (listed(VK_EXT_VERTEX_ATTRIBUTE_DIVISOR_EXTENSION_NAME)) {
        add(VK_EXT_VERTEX_ATTRIBUTE_DIVISOR_EXTENSION_NAME);
        p->vertex_attribute_divisor = 1;
    }
    if (listed(VK_EXT_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_EXTENSION_NAME)) {
        add(VK_EXT_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_EXTENSION_NAME);
        p->attachment_feedback_loop = 1;
    }
    if (listed(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME) && !in->profile_compat) {
        add(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
        p->external_memory_host = 1;
    }
    if (listed(VK_EXT_DEVICE_FAULT_EXTENSION_NAME)) {
        add(VK_EXT_DEVICE_FAULT_EXTENSION_NAME);
        p->device_fault = 1;
    }
    // A set TAVO_VK_BUDGET overrides the setting either way; the extension is still required.
    bool budget = in->env_vk_budget ? number(in->env_vk_budget) != 0 : in->memory_budget_setting != 0;
    if (budget && listed(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME)) {
        add(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
        p->memory_budget = 1;
    }
    if (listed(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME)) {
        add(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME);
        p->robustness2 = 1;
    }

    const bool libs_listed =
        listed(VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME) && listed(VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME);
    // gpu_gpl 1 needs only both library extensions, 0 turns them off, and any other value also
    // refuses them under profile_compat.
    bool candidate = in->gpu_gpl == 1 ? libs_listed : in->gpu_gpl == 0 ? false : libs_listed && !in->profile_compat;
    // TOLVENAR_VK_GPL replaces that choice but still needs both extensions listed.
    if (in->env_gpl) candidate = number(in->env_gpl) != 0 && libs_listed;
    // An AMD integrated GPU is declined even after the environment override, unless the setting is
    // 1 or TAVO_VK_GPL is non-zero.
    if (candidate && in->vendor == 0x1002 && in->type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU &&
        !(in->gpu_gpl == 1 || number(in->env_tavo_gpl) != 0)) {
        candidate = false;
        p->amd_integrated_declined = 1;
    }
    // The candidate is reported even when the feature checks below keep the extensions off.
    p->gpl_candidate = candidate;
    if (candidate && modern && in->gpl_feature && in->gpl_fast_linking) {
        add(VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME);
        add(VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME);
        p->pipeline_libraries = 1;
    }

    if (modern && listed(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME)) {
        add(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
        p->push_descriptor = 1;
        if (listed(VK_VALVE_SHADER_MIXED_FLOAT_DOT_PRODUCT_EXTENSION_NAME) && in->mixed_dot_f16_f32) {
            add(VK_VALVE_SHADER_MIXED_FLOAT_DOT_PRODUCT_EXTENSION_NAME);
            p->mixed_dot = 1;
        }
    }
    if (p->attachment_feedback_loop && !in->feedback_loop_feature) p->attachment_feedback_loop = 0;
    // Local read depends on the feedback-loop flag as left after the feature check just above.
    if (p->attachment_feedback_loop && in->local_read_feature &&
        listed(VK_KHR_DYNAMIC_RENDERING_LOCAL_READ_EXTENSION_NAME)) {
        add(VK_KHR_DYNAMIC_RENDERING_LOCAL_READ_EXTENSION_NAME);
        p->dynamic_rendering_local_read = 1;
    }
    // NVIDIA names come last, so the 48-name cap drops them first.
    if (modern && in->vendor == 0x10de)
        for (uint32_t i = 0; i < in->nextra; i++) add(in->extra[i]);
}

int vk_frame_gen_queues(const VkQueueFamilyProperties *fams, const uint8_t *present, uint32_t nfam, uint32_t *taken,
                        int32_t family[3], uint32_t index[3])
{
    // Families past 16 are ignored.
    if (nfam > 16) nfam = 16;
    uint32_t used[16];
    for (uint32_t i = 0; i < nfam; i++) used[i] = taken[i];
    const uint32_t G = VK_QUEUE_GRAPHICS_BIT, C = VK_QUEUE_COMPUTE_BIT, T = VK_QUEUE_TRANSFER_BIT;
    // A family is free while its taken count is below both its queueCount and 16.
    auto free_in = [&](uint32_t i) { return used[i] < 16 && used[i] < fams[i].queueCount; };
    // First matching family with a free queue wins, and its count advances, so a later slot may
    // get the next index of the same family.
    auto take = [&](int slot, auto pred) {
        for (uint32_t i = 0; i < nfam; i++) {
            if (pred(i) && free_in(i)) {
                family[slot] = (int32_t)i;
                index[slot] = used[i]++;
                return true;
            }
        }
        return false;
    };
    family[0] = family[1] = family[2] = -1;
    index[0] = index[1] = index[2] = 0;
    take(0, [&](uint32_t i) { return present[i] && (fams[i].queueFlags & (G | C)) == (G | C); });
    // Acquire prefers a family with no graphics, compute or transfer, then one lacking graphics
    // and compute, then any without graphics.
    take(1, [&](uint32_t i) { return (fams[i].queueFlags & (G | C | T)) == 0; }) ||
        take(1, [&](uint32_t i) { return (fams[i].queueFlags & (G | C)) == 0; }) ||
        take(1, [&](uint32_t i) { return (fams[i].queueFlags & G) == 0; });
    take(2, [&](uint32_t i) { return (fams[i].queueFlags & C) && !(fams[i].queueFlags & G); }) ||
        take(2, [&](uint32_t i) { return (fams[i].queueFlags & C) != 0; });
    // On failure taken is left untouched, since only the local copy advanced.
    if (family[0] < 0 || family[1] < 0 || family[2] < 0) return 0;
    for (uint32_t i = 0; i < nfam; i++) taken[i] = used[i];
    return 1;
}

}  // extern "C"
