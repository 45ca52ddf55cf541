/* Diagnostics of the temporal path: pictures of the motion vectors of
 * listed presents (TAVO_TMP_MV_SHOT), the fit of the game's own velocity
 * against the computed motion (TAVO_TMP_VEL_FIT) and the game-velocity
 * line. Images are copied into a host buffer on the frame's command buffer
 * and read on a later call, once their submission has completed: waiting
 * inside the present would submit the frame half recorded. */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/device/vk_services.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal_internal.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal_plan.h"

namespace {

// mv_shot prints its check line on presents that are multiples of this, listed or not.
constexpr uint64_t kShotCheckEvery = 500;
// The per-component gap between game and computed motion above which a pixel counts as far in the
// fit line.
constexpr double kFar = 0.1;

// kNone means no copy is pending. The other two choose what finish_pending does with the bytes.
enum readback_kind { kNone, kMvShot, kVelFit };

/* One pending copy: motion (R16G16 float) at 0, then the depth image or the
 * velocity target. */
struct readback {
    readback_kind kind = kNone;
    // present is the frame the copy was armed in; seq is the submission finish_pending waits on
    // before reading.
    uint64_t present = 0, seq = 0;
    // The motion extent; the motion bytes start at offset 0.
    uint32_t w = 0, h = 0;           /* motion */
    // The second image's extent and format. Its bytes start right after the motion's w x h x 4.
    uint32_t vw = 0, vh = 0, vfmt = 0; /* second image */
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation mem = VK_NULL_HANDLE;
    // Valid for the buffer's life, since it is created mapped.
    void *mapped = nullptr;
    uint64_t size = 0;
} g_rb;

// Whether game velocity was used on the previous call; the next log line prints it as prev.
bool g_prev_used;

// The buffer only grows: a large-enough one is reused. A smaller one goes through deferred
// destruction, so any copy still in flight keeps its memory; host random access suits the CPU
// reading it back.
void grow(uint64_t size)
{
    if (g_rb.buf && g_rb.size >= size) return;
    if (g_rb.buf) vk_defer_buffer(g_rb.buf, g_rb.mem);
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    VmaAllocationInfo info{};
    VK_CHECK(vmaCreateBuffer(g_vk.vma, &bi, &ai, &g_rb.buf, &g_rb.mem, &info));
    g_rb.mapped = info.pMappedData;
    g_rb.size = size;
}

// Reads level 0, layer 0, in the general layout. bufferRowLength 0 packs rows tightly, which the
// byte offsets in arm and the readers rely on.
void copy_out(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect, uint32_t w, uint32_t h, uint64_t offset)
{
    VkBufferImageCopy r{};
    r.bufferOffset = offset;
    r.imageSubresource = {aspect, 0, 0, 1};
    r.imageExtent = {w, h, 1};
    q_vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_GENERAL, g_rb.buf, 1, &r);
}

/* Copies the motion image and a second image (w2 x h2, 4 bytes a texel). */
void arm(VkCommandBuffer cb, readback_kind kind, uint64_t present, VkImage second, uint32_t w2, uint32_t h2,
         uint32_t fmt2)
{
    const tmp_image &motion = tmp_images_get()->motion;
    // 4 bytes a texel for R16G16 float. Example: a 1280x720 motion image takes 3,686,400 bytes,
    // and the second image starts there.
    const uint64_t first = (uint64_t)motion.b.width * motion.b.height * 4;
    grow(first + (uint64_t)w2 * h2 * 4);
    // Full barriers on both sides order the copies after earlier writes and before later reuse of
    // the images.
    vk_full_barrier(cb);
    copy_out(cb, motion.b.image, VK_IMAGE_ASPECT_COLOR_BIT, motion.b.width, motion.b.height, 0);
    copy_out(cb, second, VK_IMAGE_ASPECT_COLOR_BIT, w2, h2, first);
    vk_full_barrier(cb);
    vk_readback_request();
    g_rb.kind = kind;
    g_rb.present = present;
    // The sequence of the submission being recorded; it completes only after this command buffer
    // is submitted.
    g_rb.seq = vk_pending_seq();
    g_rb.w = motion.b.width;
    g_rb.h = motion.b.height;
    g_rb.vw = w2;
    g_rb.vh = h2;
    g_rb.vfmt = fmt2;
}

// Texel i holds two halves, x at 2i and y at 2i + 1.
void motion_at(const uint16_t *mv, uint32_t i, float out[2])
{
    out[0] = tmp_half_to_float(mv[2 * i]);
    out[1] = tmp_half_to_float(mv[2 * i + 1]);
}

// Only the motion half is drawn. The file is named build/mv_<present>.png.
void save_mv_shot()
{
    const uint16_t *mv = static_cast<const uint16_t *>(g_rb.mapped);
    std::vector<uint8_t> px((size_t)g_rb.w * g_rb.h * 4);
    for (uint32_t i = 0; i < g_rb.w * g_rb.h; i++) {
        float m[2];
        motion_at(mv, i, m);
        tmp_mv_pixel(m[0], m[1], &px[(size_t)i * 4]);
    }
    char path[64];
    std::snprintf(path, sizeof path, "build/mv_%llu.png", (unsigned long long)g_rb.present);
    vk_save_png(path, px.data(), g_rb.w, g_rb.h);
}

/* The game's encoding: red and green squared, signs in the two alpha bits. */
void game_motion(uint32_t packed, float out[2])
{
    // Example: a red field of 511 gives r ≈ 0.4995 and r² ≈ 0.2495, so x ≈ 0.2495, or -0.2495 with
    // sign bit 1 set. Green is read the other way round: bit 2 clear makes y negative.
    const float r = (float)(packed & 0x3ff) / 1023.0f, g = (float)(packed >> 10 & 0x3ff) / 1023.0f;
    const int s = (int)(packed >> 30);
    out[0] = (s & 1) ? -r * r : r * r;
    out[1] = (s & 2) ? g * g : -g * g;
}

void print_vel_fit()
{
    const uint16_t *mv = static_cast<const uint16_t *>(g_rb.mapped);
    const uint8_t *vel = static_cast<const uint8_t *>(g_rb.mapped) + (uint64_t)g_rb.w * g_rb.h * 4;
    double sum[2] = {0, 0}, worst = 0;
    uint64_t far = 0, n = 0;
    for (uint32_t y = 0; y < g_rb.h; y++)
        for (uint32_t x = 0; x < g_rb.w; x++) {
            // Nearest lookup into a velocity image of another size. Example: motion 1920 wide and
            // velocity 960 wide, so x = 1001 reads vx = 500.
            const uint32_t vx = (uint32_t)((uint64_t)x * g_rb.vw / g_rb.w), vy = (uint32_t)((uint64_t)y * g_rb.vh / g_rb.h);
            uint32_t packed;
            std::memcpy(&packed, vel + ((uint64_t)vy * g_rb.vw + vx) * 4, 4);
            float g[2], m[2];
            game_motion(packed, g);
            motion_at(mv, y * g_rb.w + x, m);
            const double dx = std::fabs((double)g[0] - m[0]), dy = std::fabs((double)g[1] - m[1]);
            sum[0] += dx;
            sum[1] += dy;
            worst = std::fmax(worst, std::fmax(dx, dy));
            // A pixel counts once as far if either axis is past kFar.
            far += dx > kFar || dy > kFar;
            n++;
        }
    // An empty motion image divides by 1, so the means print as 0 instead of dividing by zero.
    const double d = n ? (double)n : 1.0;
    std::fprintf(stderr, "[velfit] frame %llu: %llu pixels, mean |game - computed| %.5f %.5f, max %.4f, far %llu\n",
                 (unsigned long long)g_rb.present, (unsigned long long)n, sum[0] / d, sum[1] / d, worst,
                 (unsigned long long)far);
}

/* The copy armed on an earlier call: waited for and used. */
void finish_pending()
{
    if (g_rb.kind == kNone) return;
    vk_wait_seq(g_rb.seq);
    // Host-visible memory may be non-coherent, so the GPU's writes are made visible before the CPU
    // reads.
    vmaInvalidateAllocation(g_vk.vma, g_rb.mem, 0, VK_WHOLE_SIZE);
    if (g_rb.kind == kMvShot) save_mv_shot();
    else print_vel_fit();
    g_rb.kind = kNone;
}

void mv_shot(VkCommandBuffer cb, uint64_t present, int m_valid)
{
    const char *list = std::getenv("TAVO_TMP_MV_SHOT");
    if (!list) return;
    const bool listed = tmp_list_has(list, present) != 0;
    if (present % kShotCheckEvery == 0)
        std::fprintf(stderr, "[tmp] mv shot check: frame %llu %s\n", (unsigned long long)present,
                     listed ? "(armed)" : "");
    // One copy at a time: a pending copy blocks new shots, and a shot needs motion valid for this
    // present.
    if (!listed || !m_valid || g_rb.kind != kNone) return;
    const tmp_image &depth = tmp_images_get()->depth;
    arm(cb, kMvShot, present, depth.b.image, depth.b.width, depth.b.height, depth.b.format);
}

void vel_fit(VkCommandBuffer cb, uint64_t present)
{
    const tmp_switches *sw = tmp_switches_get();
    // Only the one present named by TAVO_TMP_VEL_FIT is compared.
    if (!sw->vel_fit_set || present != sw->vel_fit) return;
    const tmp_velocity_note *v = tmp_velocity_get();
    // A note from this present or the one before counts. Example: a note made in present 41 counts
    // for 42 but not for 43.
    const bool seen = v->record && v->record->image && v->present + 1 >= present;
    if (!seen) {
        std::fputs("[velfit] no game velocity this frame\n", stderr);
        return;
    }
    // Only the game's packed 10-bit encoding is compared (4 bytes a texel).
    if (v->record->format != VK_FORMAT_A2B10G10R10_UNORM_PACK32) {
        std::fprintf(stderr, "[velfit] frame %llu: velocity format %u is not read\n", (unsigned long long)present,
                     v->record->format);
        return;
    }
    // A pending copy, such as an armed shot, is completed first so the buffer can take the fit.
    if (g_rb.kind != kNone) finish_pending();
    arm(cb, kVelFit, present, v->record->image, v->record->width, v->record->height, v->record->format);
}

void velocity_line(uint64_t present, int m_valid, uint64_t call)
{
    const tmp_switches *sw = tmp_switches_get();
    // Example: due on calls 0, 60, ... 300, then only on 600, 1200 and so on.
    const bool due = (call < 6 * 60 && call % 60 == 0) || call % 600 == 0;
    // While a fit is set, game velocity is reported as not used.
    const bool used = !sw->vel_fit_set && tmp_game_velocity(m_valid) != VK_NULL_HANDLE;
    if (sw->log && due) {
        const tmp_velocity_note *v = tmp_velocity_get();
        std::fprintf(stderr, "[tmp] game velocity %s (seen frame %llu, now %llu, fmt %d, prev %d)\n",
                     used ? "used" : "NOT used", (unsigned long long)v->present, (unsigned long long)present,
                     v->record ? (int)v->record->format : 0, (int)g_prev_used);
    }
    g_prev_used = used;
}

}  // namespace

extern "C" {

void tmp_diagnostics(VkCommandBuffer cb, uint64_t present, int m_valid, uint64_t call)
{
    // A copy armed in an earlier present is read now. One armed in this present stays pending,
    // since its submission is still being recorded.
    if (g_rb.kind != kNone && g_rb.present != present) finish_pending();
    mv_shot(cb, present, m_valid);
    vel_fit(cb, present);
    velocity_line(present, m_valid, call);
}

void tmp_diag_reset(void)
{
    // Completes any pending copy whatever its present, so a reset drops no picture or fit line.
    if (g_rb.kind != kNone) finish_pending();
    g_prev_used = false;
}

}  // extern "C"
