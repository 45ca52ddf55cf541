/* The duplicate-frame check and the raw frame recorder: both blit the
 * presented image into an image of their own, copy it into one of four
 * host-visible buffers and read that buffer back four frames later, when
 * its submission has normally long completed, so the present path does not
 * wait for the GPU. The recorder writes raw RGBA frames with their capture
 * times, or feeds the flicker scan. Images and buffers are made on first
 * use; a failure turns the tool off for the run with one line. */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/frame/vk_pdiag.h"
#include "runtime/nvn/vulkan/frame/vk_pdiag_internal.h"
#include "runtime/nvn/vulkan/frame/vk_rec.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

namespace {

// Four slots per ring. A capture goes into slot taken % 4, and that same slot is read back just
// before the fourth capture after it reuses it, so each read trails its copy by four frames.
constexpr int kSlots = 4;
constexpr uint32_t kThumbW = 64, kThumbH = 36;
// Each thumbnail is 64 × 36 pixels × 4 bytes, which is 9216 bytes.
constexpr size_t kThumbBytes = (size_t)kThumbW * kThumbH * 4;
// The dup check blits only the top 55% of the presented rows. For a height of 720 that is 720 * 55
// / 100 = 396 rows.
constexpr uint32_t kThumbPercent = 55;
// A summed absolute byte difference below this value counts a frame as repeated.
constexpr uint64_t kRepeatedBelow = 576;
constexpr int kHistory = 120;
// This is how many per-comparison sums are printed, starting at the configured dup_values index.
constexpr long kDupValueRows = 90;
// A window started by the toggle ends by itself this many frames after its first frame.
constexpr long kToggleFrames = 1200;
const char kWaitLabel[] = "frame capture";

// START and STOP are requests made by vk_rec_toggle. rec_toggle_step consumes them at the next
// frame and turns them into RECORDING or IDLE.
enum rec_state { REC_IDLE = 0, REC_START = 1, REC_STOP = 2, REC_RECORDING = 3 };

struct readback {
    VkBuffer buf;
    VmaAllocation mem;
    void *mapped;
    // A nonzero seq marks a copy whose pixels have not been read yet.
    uint64_t seq; /* 0: empty */
    // Only the recorder sets these; they go into the .txt line for the frame.
    uint64_t time_ns, frame;
};

// An image of the tool's own with its four read-back buffers.
struct ring {
    VkImage image;
    VmaAllocation mem;
    VkFormat format;
    uint32_t w, h;
    readback slot[kSlots];
    uint64_t taken; /* captures made */
};

struct dup_check {
    bool tried, off;
    ring r;
    uint8_t previous[kThumbBytes];
    bool have_previous;
    // The extra byte holds the terminator when the line is printed.
    char history[kHistory + 1];
    int repeated, in_history;
    long comparisons;
};

struct recorder {
    bool tried, off;
    ring r;
    // A negative first means no window is set. last is exclusive, so frames in [first, last) are
    // captured.
    long first = -1, last = -1;
    FILE *raw, *txt;
    // When this is set, drained frames go to the flicker scan and no files are written.
    bool scan_ready;
    vk_flicker scan;
};

dup_check g_dup;
recorder g_rec;
// This is atomic because vk_rec_toggle changes it with compare-exchange while the frame path reads
// and stores it.
std::atomic<int> g_rec_state{REC_IDLE};

bool srgb(VkFormat f)
{
    return f == VK_FORMAT_R8G8B8A8_SRGB || f == VK_FORMAT_B8G8R8A8_SRGB || f == VK_FORMAT_A8B8G8R8_SRGB_PACK32;
}

bool has_feature(VkFormat f, VkFormatFeatureFlags bits)
{
    VkFormatProperties p{};
    vkGetPhysicalDeviceFormatProperties(g_vk.phys, f, &p);
    // Only optimal-tiling features are checked, and every requested bit must be present.
    return (p.optimalTilingFeatures & bits) == bits;
}

void ring_free(ring &r)
{
    // Null handles are skipped, so a ring that ring_make left half-made can be freed the same way.
    for (readback &s : r.slot)
        if (s.buf) vmaDestroyBuffer(g_vk.vma, s.buf, s.mem);
    if (r.image) vmaDestroyImage(g_vk.vma, r.image, r.mem);
    // Resetting to an empty ring also zeroes taken and every slot's seq.
    r = ring{};
}

// sRGB sources keep their stored bytes through an sRGB copy (a blit
// decodes the source and encodes for the destination).
bool ring_make(ring &r, uint32_t w, uint32_t h, VkFormat source)
{
    r.w = w;
    r.h = h;
    r.format = srgb(source) ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = r.format;
    ii.extent = {w, h, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (vmaCreateImage(g_vk.vma, &ii, &ai, &r.image, &r.mem, nullptr) != VK_SUCCESS) return false;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // The copy region sets no row length, so rows are packed tightly. A 64×36 ring therefore needs
    // 9216 bytes per buffer.
    bi.size = (VkDeviceSize)w * h * 4;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo bai{};
    bai.usage = VMA_MEMORY_USAGE_AUTO;
    // The buffers stay mapped for their whole life, and the pointer is kept in the slot for
    // reading later.
    bai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    for (readback &s : r.slot) {
        VmaAllocationInfo info{};
        // On failure the objects made so far are left in r for the caller's ring_free.
        if (vmaCreateBuffer(g_vk.vma, &bi, &bai, &s.buf, &s.mem, &info) != VK_SUCCESS) return false;
        s.mapped = info.pMappedData;
    }
    // The layout is set once here. Every later blit and copy in this file names
    // VK_IMAGE_LAYOUT_GENERAL for this image.
    vk_image_init_layout(vk_cmd(), r.image, VK_IMAGE_ASPECT_COLOR_BIT);
    return true;
}

// The presented image can be blitted from: one sample, a colour format the
// device blits from.
bool blittable(const vk_tex_backend *b)
{
    // This returns false for a null backend, a missing image, a non-colour aspect, multisampling,
    // a non-2D type, or a format without blit-source support.
    return b && b->image && (b->aspect & VK_IMAGE_ASPECT_COLOR_BIT) && b->samples <= 1 &&
           b->image_type == VK_IMAGE_TYPE_2D && has_feature((VkFormat)b->format, VK_FORMAT_FEATURE_BLIT_SRC_BIT);
}

// Waits for the slot's copy when it is not done yet and makes it visible.
const uint8_t *slot_pixels(readback &s)
{
    // A copy is done once the completed sequence reaches the slot's seq. Only a copy still in
    // flight waits, and the label is set first so the wait can be attributed.
    if (s.seq > vk_completed_seq()) {
        vk_wait_reason = kWaitLabel;
        vk_wait_seq(s.seq);
    }
    // Invalidation makes GPU writes visible to the CPU when the memory is not host-coherent.
    vmaInvalidateAllocation(g_vk.vma, s.mem, 0, VK_WHOLE_SIZE);
    // Marking the slot empty keeps the next frame and rec_finish from reading it a second time.
    s.seq = 0;
    return static_cast<const uint8_t *>(s.mapped);
}

// Blit (rows [0, src_h) of the presented image) into the ring's image,
// copy it into the next slot's buffer; full barriers around each step.
readback &capture(ring &r, const vk_tex_backend *b, uint32_t src_h)
{
    VkCommandBuffer cb = vk_cmd();
    // Linear filtering needs the format to support it. Otherwise scaling falls back to nearest.
    const VkFilter filter = has_feature((VkFormat)b->format, VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT)
                                ? VK_FILTER_LINEAR
                                : VK_FILTER_NEAREST;
    vk_full_barrier(cb);
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // A zero height is raised to 1 so the source region is never empty. For example, height 1 at
    // 55% gives 1 * 55 / 100 = 0 rows.
    blit.srcOffsets[1] = {(int32_t)b->width, (int32_t)(src_h ? src_h : 1), 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.dstOffsets[1] = {(int32_t)r.w, (int32_t)r.h, 1};
    q_vkCmdBlitImage(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, r.image, VK_IMAGE_LAYOUT_GENERAL, 1, &blit, filter);
    vk_full_barrier(cb);
    // Callers must read this slot before calling, because its seq is overwritten below.
    readback &s = r.slot[r.taken % kSlots];
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {r.w, r.h, 1};
    q_vkCmdCopyImageToBuffer(cb, r.image, VK_IMAGE_LAYOUT_GENERAL, s.buf, 1, &c);
    vk_full_barrier(cb);
    // The slot records the sequence of the submission that carries these commands, and slot_pixels
    // later waits on it.
    s.seq = vk_pending_seq();
    r.taken++;
    return s;
}

void dup_compare(const uint8_t *now, long dup_values)
{
    dup_check &d = g_dup;
    if (d.have_previous) {
        uint64_t sum = 0;
        // The sum covers all 9216 bytes, alpha included.
        for (size_t i = 0; i < kThumbBytes; i++) sum += (uint64_t)std::abs((int)now[i] - (int)d.previous[i]);
        // '=' means identical, '-' means below the threshold, and '.' means changed.
        d.history[d.in_history++] = sum == 0 ? '=' : sum < kRepeatedBelow ? '-' : '.';
        if (sum < kRepeatedBelow) d.repeated++;
        // When dup_values is non-negative, comparisons dup_values through dup_values + 89 each
        // print their sum.
        if (dup_values >= 0 && d.comparisons >= dup_values && d.comparisons < dup_values + kDupValueRows)
            std::fprintf(stderr, "[dupv] %ld %llu\n", d.comparisons, (unsigned long long)sum);
        d.comparisons++;
        // After 120 entries the line is printed, and the count and position start over.
        if (d.in_history == kHistory) {
            d.history[kHistory] = 0;
            std::fprintf(stderr, "[dup] %d of 120 frames repeated the previous image: %s\n", d.repeated, d.history);
            d.repeated = d.in_history = 0;
        }
    }
    // The copy runs even on the first frame, so each comparison is against the capture made just
    // before it.
    std::memcpy(d.previous, now, kThumbBytes);
    d.have_previous = true;
}

void dup_frame(const vk_tex_backend *b, const vk_pdiag_config &cfg)
{
    dup_check &d = g_dup;
    if (d.off) return;
    // Creation is tried once. A failure disables the check for the rest of the run.
    if (!d.tried) {
        d.tried = true;
        if (!ring_make(d.r, kThumbW, kThumbH, (VkFormat)b->format)) {
            std::fprintf(stderr, "[dup] cannot make the check's image and buffers: check off\n");
            ring_free(d.r);
            d.off = true;
            return;
        }
    }
    readback &s = d.r.slot[d.r.taken % kSlots];
    // The slot is read before capture reuses it. During the first four frames every seq is 0, so
    // nothing is compared.
    if (s.seq) dup_compare(slot_pixels(s), cfg.dup_values);
    capture(d.r, b, b->height * kThumbPercent / 100);
}

void rec_toggle_step(uint64_t frame)
{
    // A START request opens a 1200-frame window at this frame. A STOP request sets last to this
    // frame, so the window closes at once.
    const int st = g_rec_state.load();
    if (st == REC_START) {
        g_rec.first = (long)frame;
        g_rec.last = g_rec.first + kToggleFrames;
        g_rec_state.store(REC_RECORDING);
        std::fprintf(stderr, "[rec] recording from frame %ld (F10 stops)\n", g_rec.first);
    } else if (st == REC_STOP) {
        g_rec.last = (long)frame;
        g_rec_state.store(REC_IDLE);
        std::fprintf(stderr, "[rec] stopped at frame %ld\n", g_rec.last);
    }
}

void rec_off(const char *why)
{
    std::fprintf(stderr, "[rec] %s: recorder off\n", why);
    g_rec.off = true;
    ring_free(g_rec.r);
}

bool rec_ready(const vk_tex_backend *b, const vk_pdiag_config &cfg)
{
    // The first attempt's result is kept, whether it succeeded or failed.
    if (g_rec.tried) return !g_rec.off;
    g_rec.tried = true;
    const uint32_t limit = g_vk.props.limits.maxImageDimension2D;
    char why[128];
    if (cfg.rec_w > limit || cfg.rec_h > limit) {
        std::snprintf(why, sizeof why, "recording size %ux%u is beyond the device's %u", cfg.rec_w, cfg.rec_h, limit);
        return rec_off(why), false;
    }
    // The scan's memory is checked first: its frames are kept on the host.
    const uint64_t budget = cfg.scan ? vk_flicker_budget() : 0;
    if (cfg.scan && !vk_flicker_init(&g_rec.scan, cfg.scan_dir, cfg.scan_threshold, cfg.scan_block, cfg.scan_all,
                                     cfg.rec_w, cfg.rec_h, budget)) {
        std::snprintf(why, sizeof why, "17 frames of %ux%u to scan need %llu MiB, %llu MiB can be spared", cfg.rec_w,
                      cfg.rec_h, (unsigned long long)(vk_flicker_bytes(cfg.rec_w, cfg.rec_h, cfg.scan_block) >> 20),
                      (unsigned long long)(budget >> 20));
        return rec_off(why), false;
    }
    if (!ring_make(g_rec.r, cfg.rec_w, cfg.rec_h, (VkFormat)b->format)) {
        std::snprintf(why, sizeof why, "cannot make the %ux%u recording image and buffers", cfg.rec_w, cfg.rec_h);
        // The initialised scan state is discarded with the failed ring.
        g_rec.scan = vk_flicker{};
        return rec_off(why), false;
    }
    // Scanning is enabled only after both the scan and the ring are made.
    g_rec.scan_ready = cfg.scan;
    return true;
}

bool rec_files(const vk_pdiag_config &cfg)
{
    // A non-null raw file means both files are already open.
    if (g_rec.raw) return true;
    const std::string raw = cfg.rec_out + ".raw", txt = cfg.rec_out + ".txt";
    g_rec.raw = std::fopen(raw.c_str(), "wb");
    // The .txt file is opened only when the .raw file opened. If either fails, both are closed and
    // the recorder turns off.
    g_rec.txt = g_rec.raw ? std::fopen(txt.c_str(), "w") : nullptr;
    if (g_rec.txt) return true;
    if (g_rec.raw) std::fclose(g_rec.raw);
    g_rec.raw = nullptr;
    rec_off(("cannot write " + raw + " and " + txt).c_str());
    return false;
}

void rec_drain(readback &s)
{
    const uint8_t *px = slot_pixels(s);
    if (g_rec.scan_ready) {
        vk_flicker_feed(&g_rec.scan, px, s.frame);
        return;
    }
    if (!g_rec.raw) return;
    // Each frame appends w*h*4 bytes. At 1280×720 that is 3686400 bytes.
    std::fwrite(px, 1, (size_t)g_rec.r.w * g_rec.r.h * 4, g_rec.raw);
    std::fprintf(g_rec.txt, "%llu %llu\n", (unsigned long long)s.frame, (unsigned long long)s.time_ns);
}

// Past the last frame every capture still in flight is written out, then
// the files are closed so that they are complete on disk.
void rec_finish()
{
    for (int i = 0; i < kSlots; i++) {
        // Starting at taken % 4 visits the oldest capture first, so frames are written in capture
        // order.
        readback &s = g_rec.r.slot[(g_rec.r.taken + i) % kSlots];
        if (s.seq) rec_drain(s);
    }
    // Outside the window this runs every frame. With no pending slots and closed files it returns
    // quickly.
    if (!g_rec.raw) return;
    std::fclose(g_rec.raw);
    std::fclose(g_rec.txt);
    g_rec.raw = g_rec.txt = nullptr;
}

void rec_frame(const vk_tex_backend *b, uint64_t frame, const vk_pdiag_config &cfg)
{
    // Stepping first lets a toggle take effect on this same frame.
    rec_toggle_step(frame);
    const long f = (long)frame;
    if (g_rec.first < 0 || g_rec.off || !blittable(b)) return;
    if (!rec_ready(b, cfg)) return;
    // Capturing is limited to [first, last). A STOP request that sets last to the current frame
    // therefore captures nothing more.
    const bool recording = f >= g_rec.first && f < g_rec.last;
    if (recording && !cfg.scan && !rec_files(cfg)) return;
    readback &next = g_rec.r.slot[g_rec.r.taken % kSlots];
    // The slot is drained even past the window, so captures still in flight are not lost.
    if (next.seq) rec_drain(next);
    if (f >= g_rec.last && g_rec_state.load() == REC_RECORDING) {
        std::fprintf(stderr, "[rec] 1200 frames recorded\n");
        g_rec_state.store(REC_IDLE);
    }
    // Past the window, rec_finish drains the other slots and closes the files.
    if (!recording) return rec_finish();
    readback &s = capture(g_rec.r, b, b->height);
    s.time_ns = plat_now_ns();
    s.frame = frame;
}

}  // namespace

void vk_capture_frame(vk_tex_backend *image, uint64_t frame)
{
    const vk_pdiag_config &cfg = vk_pdiag_cfg();
    if (cfg.dup_check && blittable(image)) dup_frame(image, cfg);
    // The configured window is copied only while no window is set and before the first setup
    // attempt.
    if (g_rec.first < 0 && cfg.rec_first >= 0 && !g_rec.tried) g_rec.first = cfg.rec_first, g_rec.last = cfg.rec_last;
    rec_frame(image, frame, cfg);
}

void vk_capture_reset(void)
{
    // renderer_sync runs before the images and buffers are destroyed, but only when either ring
    // holds an image.
    if (g_dup.r.image || g_rec.r.image) renderer_sync();
    ring_free(g_dup.r);
    ring_free(g_rec.r);
    if (g_rec.raw) std::fclose(g_rec.raw);
    if (g_rec.txt) std::fclose(g_rec.txt);
    // Clearing tried lets both tools attempt creation again on the next frame.
    g_dup = dup_check{};
    g_rec = recorder{};
    g_rec_state.store(REC_IDLE);
}

extern "C" {

void vk_pdiag_image(vk_tex_backend *image, uint64_t present) { vk_capture_frame(image, present); }

// IDLE or STOP becomes START, and START or RECORDING becomes STOP. If another change lands in
// between, compare-exchange reloads st and the choice is made again. The new state is returned,
// for example 1 when starting from IDLE.
int vk_rec_toggle(void)
{
    int st = g_rec_state.load();
    for (;;) {
        const int next = (st == REC_START || st == REC_RECORDING) ? REC_STOP : REC_START;
        if (g_rec_state.compare_exchange_weak(st, next)) return next;
    }
}

}  // extern "C"
