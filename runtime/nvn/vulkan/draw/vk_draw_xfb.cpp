/* Transform-feedback capture as the draw decides it: the layout the vertex
 * control section asks for, checked before a translation captures with it,
 * and the capture record that tells the translated vertex shader where its
 * words go. Capture writes through the guest-memory buffer, so positions are
 * words from the guest heap's base. */
#include <cstring>

#include "runtime/nvn/vulkan/draw/vk_draw_internal.h"

namespace {

constexpr uint64_t kHeapBase = 0x7240000000ull;
constexpr uint64_t kWordSpan = 1ull << 34; /* heap-relative byte addresses wrap here */
constexpr uint32_t kMaxVaryings = 16;
constexpr uint32_t kMaxStride = 0xfffc; /* the options keep it in 16 bits */

bool captured_mode(uint32_t mode) { return mode == 0 || mode == 1 || mode == 4; }

uint32_t u32_at(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint32_t heap_word(uint64_t address) { return (uint32_t)(((address - kHeapBase) % kWordSpan) / 4); }

}  // namespace

extern "C" {

int vk_xfb_layout(const vk_xfb_in *in, maxwell_options *vs)
{
    if (!in->active || in->buffer < kHeapBase || in->geometry) return VK_XFB_OFF;
    if (in->indexed || !captured_mode(in->mode)) return VK_XFB_NOT_EMULATED;
    if (!in->layout) return VK_XFB_OFF;
    const uint32_t n = u32_at(in->layout), stride = u32_at(in->layout + 4);
    const uint8_t *locations = in->layout + 8, *components = in->layout + 8 + kMaxVaryings;
    if (n == 0 || n > kMaxVaryings || stride == 0 || stride % 4 || stride > kMaxStride) return VK_XFB_BAD_LAYOUT;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; i++) sum += components[i];
    if (stride < 4 * sum) return VK_XFB_BAD_LAYOUT;
    vs->xfb_count = (uint8_t)n;
    std::memset(vs->xfb_varyings, 0, sizeof vs->xfb_varyings);
    std::memset(vs->xfb_components, 0, sizeof vs->xfb_components);
    std::memcpy(vs->xfb_varyings, locations, n);
    std::memcpy(vs->xfb_components, components, n);
    vs->xfb_stride = (uint16_t)stride;
    return VK_XFB_CAPTURE;
}

void vk_xfb_capture_of(uint64_t buffer, uint64_t buffer_size, uint64_t offset, uint32_t first_vertex,
                       uint32_t count, uint32_t first_instance, uint32_t instances, uint32_t stride,
                       uint64_t window_bytes, vk_xfb_capture *out)
{
    std::memset(out, 0, sizeof *out);
    const uint64_t at = buffer + offset;
    const uint64_t end = buffer_size > UINT64_MAX - buffer ? UINT64_MAX : buffer + buffer_size;
    out->record[1] = first_instance;
    out->record[2] = count;
    out->record[3] = first_vertex;
    out->bytes = (uint64_t)count * instances * stride;
    // A write position outside the bound buffer would wrap into the heap's
    // own words: nothing is captured (end word 0). Words past the bound
    // buffer would be written out of its bounds: the end stops there.
    if (at < kHeapBase || at - kHeapBase >= window_bytes || at - kHeapBase >= kWordSpan) return;
    uint32_t end_word = heap_word(end);
    if (end - kHeapBase > window_bytes) end_word = (uint32_t)(window_bytes / 4);
    out->record[0] = heap_word(at);
    out->record[4] = end_word;
    if (at < end) {
        out->address = at;
        out->size = out->bytes < end - at ? out->bytes : end - at;
    }
}

uint32_t vk_stage_write_flags(int vs_writes, int gs_writes, int fs_writes, int captures)
{
    return (vs_writes || captures ? 8u : 0u) | (gs_writes ? 64u : 0u) | (fs_writes ? 128u : 0u);
}

}  // extern "C"
