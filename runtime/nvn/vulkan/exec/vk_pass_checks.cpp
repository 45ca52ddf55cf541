/* Diagnostics of an ended render pass, each under its own switch: the
 * NaN/Inf check of floating-point colour targets (a whole readback, so it
 * waits for the GPU), the pass pictures of a debug frame, and the pass
 * hashes of a frame range. They cost nothing while their switches are off. */
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/exec/vk_exec_records.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/device/vkq.h"

namespace {

// Cap on printed "[check-nan]" lines for the whole process. check_target keeps its count in a
// static and, once 400 lines are out, returns before any readback, so the check stops making the
// GPU wait.
constexpr int kNanLines = 400;

/* Component layout of the formats the check reads. */
enum nan_kind { NAN_NONE, NAN_HALF, NAN_FLOAT, NAN_B10G11R11 };
// One row per readable format. kind picks how texel_bad tests a texel, and components says how
// many channel values of that kind one texel holds.
struct nan_format {
    VkFormat format;
    nan_kind kind;
    uint32_t components;
};
const nan_format k_nan_formats[] = {
    {VK_FORMAT_R16_SFLOAT, NAN_HALF, 1},          {VK_FORMAT_R16G16_SFLOAT, NAN_HALF, 2},
    {VK_FORMAT_R16G16B16A16_SFLOAT, NAN_HALF, 4}, {VK_FORMAT_R32_SFLOAT, NAN_FLOAT, 1},
    {VK_FORMAT_R32G32_SFLOAT, NAN_FLOAT, 2},      {VK_FORMAT_R32G32B32A32_SFLOAT, NAN_FLOAT, 4},
    {VK_FORMAT_B10G11R11_UFLOAT_PACK32, NAN_B10G11R11, 1},
};

// Linear search of k_nan_formats. A format outside the table gives null, which vk_nan_texel_bytes
// turns into 0 and vk_nan_count into -1.
const nan_format *nan_row(VkFormat f)
{
    for (const nan_format &r : k_nan_formats)
        if (r.format == f) return &r;
    return nullptr;
}

// A texel is bad when any channel has an all-ones exponent, which in IEEE half and single floats
// is infinity or NaN. For example, half 0x7e00 masked with 0x7c00 gives 0x7c00, so it counts.
// Channels are read with memcpy, so p needs no alignment.
bool texel_bad(const uint8_t *p, const nan_format &r)
{
    for (uint32_t c = 0; c < r.components; c++) {
        if (r.kind == NAN_HALF) {
            uint16_t h;
            std::memcpy(&h, p + 2 * c, 2);
            if ((h & 0x7c00) == 0x7c00) return true;
        } else if (r.kind == NAN_FLOAT) {
            uint32_t f;
            std::memcpy(&f, p + 4 * c, 4);
            if ((f & 0x7f800000u) == 0x7f800000u) return true;
        }
    }
    // The packed format matches neither branch above and is tested here as one 32-bit word.
    if (r.kind != NAN_B10G11R11) return false;
    uint32_t v;
    std::memcpy(&v, p, 4);
    // Red and green: 6-bit mantissa, 5-bit exponent; blue: 5 and 5.
    return ((v >> 6) & 0x1f) == 0x1f || ((v >> 17) & 0x1f) == 0x1f || ((v >> 27) & 0x1f) == 0x1f;
}

// Frame numbers in reports, in the NaN period and in the hash range are all the present count.
uint64_t frame_number() { return renderer_present_count(); }

/* Reads the colour target back whole (level 0, layer 0) and counts. */
void check_target(int pass, int slot, vk_tex_backend *b)
{
    // Printed report lines, shared by every target of every pass.
    static int lines;
    const VkFormat f = (VkFormat)b->format;
    const uint32_t bytes = vk_nan_texel_bytes(f);
    // Skips formats outside the table, targets with no colour aspect, and everything once the line
    // cap is reached.
    if (!bytes || !(b->aspect & VK_IMAGE_ASPECT_COLOR_BIT) || lines >= kNanLines) return;
    // Rows are tightly packed, which is the layout vk_nan_count walks. For example, 1920×1080 with
    // 8-byte texels (four halves) needs 16588800 bytes.
    const uint64_t size = (uint64_t)b->width * b->height * bytes;
    VkCommandBuffer cb = vk_cmd();
    // The pass's writes must land before the copy reads the image.
    vk_full_barrier(cb);
    vk_transient_alloc rb;
    vk_readback(&rb, size);
    VkBufferImageCopy c{};
    c.bufferOffset = rb.offset;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {b->width, b->height, 1};
    // The copy reads the image in the general layout, the layout vk_pass_open gives its
    // attachments.
    q_vkCmdCopyImageToBuffer(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &c);
    vk_wait_reason = "flush";
    // The counting below reads rb.mapped on the host, so the copy must have finished first.
    renderer_flush();
    uint64_t first = 0;
    const int64_t bad = vk_nan_count(rb.mapped, b->width, b->height, f, &first);
    // A clean target prints nothing and does not use up a report line.
    if (bad <= 0) return;
    lines++;
    // first is a linear texel index, printed as x = first % width and y = first / width. For
    // example, 3845 on width 1920 prints 5,2.
    std::fprintf(stderr,
                 "[check-nan] frame %llu pass %d target %d %ux%u vkfmt %d: %llu NaN/Inf texels (%.3f%%), first at "
                 "%llu,%llu\n",
                 (unsigned long long)frame_number(), pass, slot, b->width, b->height, (int)f, (unsigned long long)bad,
                 100.0 * (double)bad / ((double)b->width * b->height), (unsigned long long)(first % b->width),
                 (unsigned long long)(first / b->width));
}

// Inclusive frame range parsed from TAVO_PASS_HASH. on is set only when both bounds parse.
struct frame_range {
    long first, last;
    bool on;
};

}  // namespace

extern "C" {

// Bytes per texel: 2 per half channel, 4 per float channel, and 4 for the packed format, whose row
// has one component. An unknown format gives 0.
uint32_t vk_nan_texel_bytes(VkFormat format)
{
    const nan_format *r = nan_row(format);
    if (!r) return 0;
    return r->kind == NAN_HALF ? 2 * r->components : 4 * r->components;
}

// Counts bad texels in a tightly packed w×h block, or returns -1 for a format outside the table.
// *first is written only when a bad texel exists, so a caller reading it must preset it.
int64_t vk_nan_count(const void *texels, uint32_t w, uint32_t h, VkFormat format, uint64_t *first)
{
    const nan_format *r = nan_row(format);
    if (!r) return -1;
    const uint32_t bytes = vk_nan_texel_bytes(format);
    const auto *p = static_cast<const uint8_t *>(texels);
    const uint64_t n = (uint64_t)w * h;
    int64_t bad = 0;
    for (uint64_t i = 0; i < n; i++) {
        if (!texel_bad(p + i * bytes, *r)) continue;
        // Only the first hit writes first, and a null first is allowed.
        if (!bad && first) *first = i;
        bad++;
    }
    return bad;
}

void vk_pass_diagnostics(int pass_in_frame)
{
    // Each switch is read once per process, at the first call. TAVO_CHECK_NAN is a frame period (0
    // or negative turns it off); TOLVENAR_DEBUG_FRAMES counts only by being present.
    static const long nan_every = vkx::env_number("TAVO_CHECK_NAN", 0);
    static const bool frames = std::getenv("TOLVENAR_DEBUG_FRAMES") != nullptr;
    static const frame_range hash = [] {
        frame_range r{0, 0, false};
        const char *v = std::getenv("TAVO_PASS_HASH");
        if (v && std::sscanf(v, "%ld:%ld", &r.first, &r.last) == 2) r.on = true;
        return r;
    }();
    const uint64_t frame = frame_number();
    // With a period of 3, frames 0, 3, 6 and so on check every attached colour target of every
    // pass.
    if (nan_every > 0 && frame % (uint64_t)nan_every == 0)
        for (int i = 0; i < EXEC_COLOR_TARGETS; i++)
            if (g_pass.color_backends[i])
                check_target(pass_in_frame, i, static_cast<vk_tex_backend *>(g_pass.color_backends[i]));
    // Pictures and hashes use only slot 0's target, so a pass without one skips both.
    auto *main = static_cast<vk_tex_backend *>(g_pass.main_target);
    if (!main) return;
    char name[64];
    // File names carry the frame and pass when TOLVENAR_DEBUG_FRAMES is set, and are numbered by
    // passes_ended otherwise.
    if (g_debug_frame == 1) {
        if (frames)
            std::snprintf(name, sizeof name, "build/pass_%llu_%03d.png", (unsigned long long)frame, pass_in_frame);
        else
            std::snprintf(name, sizeof name, "build/pass_%03d.png", (int)g_pass.passes_ended);
        renderer_save_texture_tex(main, name);
    }
    // The bounds are compared as signed longs, so "10:20" covers frames 10 through 20 inclusive.
    if (hash.on && (long)frame >= hash.first && (long)frame <= hash.last) {
        // Same save call as above, given a name of frame and pass instead of a build/ path.
        std::snprintf(name, sizeof name, "#f%llu p%03d", (unsigned long long)frame, pass_in_frame);
        renderer_save_texture_tex(main, name);
    }
}

}  // extern "C"
