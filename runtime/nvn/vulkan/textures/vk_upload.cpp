/* Texture upload: vk_tex, host frames handed over by the movie decoder, and
 * change detection (one check per backend and frame, static textures every
 * eighth frame with a sampled hash, a full hash at most every 120 frames
 * within a per-frame budget) before the guest texels are made linear and
 * copied into the image. Executing thread only, except renderer_upload_rgba. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core/plat/plat.h"
#include "runtime/game/texpatch.h"
#include "runtime/nvn/texdata/astc_decode.h"
#include "runtime/nvn/texdata/tegra_swizzle.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/textures/vk_calls_up.h"
#include "runtime/nvn/vulkan/textures/vk_tex_internal.h"
#include "runtime/nvn/vulkan/textures/vk_tex_upload_internal.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/device/vkq.h"

extern "C" {
// Resolves a texture's backend record for the renderer and keeps the record's image in step with
// guest memory or with host frames. vk_tex first calls take_host_frame, which copies any frame
// left by renderer_upload_rgba into the image. Unless the record is GPU-owned, vk_tex then runs
// vk_tex_upload, which copies the guest texels only when changed() reports new contents. changed()
// tries cheap gates before costly ones: the per-frame check, the one-in-eight phase, the page
// watch, a sampled hash, and then a full hash, storing its results on the record. The counters
// here are bumped on each path for profiling, and prof_up_ns accumulates only after something
// moves it away from -1.
std::atomic<uint64_t> prof_tex_checks{0}, prof_tex_samples{0}, prof_tex_full{0}, prof_tex_full_bytes{0},
    prof_tex_dyn{0}, prof_tex_watch_skips{0}, prof_views_created{0};
std::atomic<int64_t> prof_up_ns{-1};
}

/* ---- hashes ---- */

uint64_t vk_tex_sampled_hash(const uint8_t *data, uint64_t size)
{
    // One byte in every `step` is read, so about 4096 bytes are hashed whatever the size. For
    // example, size 1,048,576 gives step 256 and 4096 reads. Sizes below 8192 give step 1, and
    // size 0 reads nothing.
    const uint64_t step = (size > 4096 ? size : 4096) / 4096;
    uint64_t h = 0x14650FB0739D0383ull;
    for (uint64_t i = 0; i < size; i += step) h = (h ^ data[i]) * 0x100000001B3ull;
    return h;
}

// Four 64-bit lanes take 32-byte blocks, and the remaining tail bytes are folded in one at a time.
// The size seeds `h`, so the same bytes at different lengths hash apart. Inputs under 32 bytes
// skip the lanes and take another constant instead.
uint64_t vk_tex_full_hash(const uint8_t *data, uint64_t size)
{
    constexpr uint64_t P = 0x100000001B3ull;
    uint64_t h = size ^ 0x9E3779B97F4A7C15ull;
    uint64_t i = 0;
    if (size >= 32) {
        uint64_t l0 = h, l1 = 0xC2B2AE3D27D4EB4Full, l2 = 0x165667B19E3779F9ull, l3 = 0x27D4EB2F165667C5ull;
        for (; i + 32 <= size; i += 32) {
            uint64_t w[4];
            // memcpy reads the four words without assuming the guest pointer is 8-byte aligned.
            std::memcpy(w, data + i, 32);
            l0 = (l0 ^ w[0]) * P;
            l0 ^= l0 >> 29;
            l1 = (l1 ^ w[1]) * P;
            l1 ^= l1 >> 29;
            l2 = (l2 ^ w[2]) * P;
            l2 ^= l2 >> 29;
            l3 = (l3 ^ w[3]) * P;
            l3 ^= l3 >> 29;
        }
        h = l0 ^ (l1 * 0x9E3779B97F4A7C15ull) ^ (l2 * 0xC2B2AE3D27D4EB4Full) ^ (l3 * 0x165667B19E3779F9ull);
    } else {
        h ^= 0x0F1487655F67AC31ull;
    }
    // These are the bytes after the last whole block: size 70 runs two blocks (64 bytes) and then
    // 6 bytes here.
    for (; i < size; i++) h = (h ^ data[i]) * P;
    return h ^ (h >> 31);
}

// Widens 3-byte texels to 4 bytes with an opaque alpha of 255. `dst` must hold 4 * texels bytes
// and `src` must hold 3 * texels bytes.
void vk_tex_expand3(const uint8_t *src, uint8_t *dst, uint64_t texels)
{
    for (uint64_t i = 0; i < texels; i++) {
        dst[4 * i] = src[3 * i];
        dst[4 * i + 1] = src[3 * i + 1];
        dst[4 * i + 2] = src[3 * i + 2];
        dst[4 * i + 3] = 255;
    }
}

/* ---- frame source and upload mutex ---- */

namespace {

// This is an optional frame-number source. While it is unset, vk_tex_frame uses vk_frame_counter.
vk_tex_frame_fn g_frame_fn;
// Guards host_pixels and its size fields between renderer_upload_rgba and take_host_frame.
std::mutex g_upload_mu;

// Holds the bytes of full hashing still allowed in `frame`. Starting at ~0 makes the first check
// of any frame refill it.
struct budget_state {
    uint64_t frame = ~0ull;
    uint64_t left = 0;
};
budget_state g_budget;

bool env_present(const char *name) { return std::getenv(name) != nullptr; }

// This is true only when the variable is set and atoi gives 0, so an unset variable leaves a
// feature on. A value that is not a number also parses as 0.
bool env_zero(const char *name)
{
    const char *v = std::getenv(name);
    return v && std::atoi(v) == 0;
}

}  // namespace

vk_upload_prof g_upload_prof;

void vk_tex_frame_source(vk_tex_frame_fn fn) { g_frame_fn = fn; }
uint64_t vk_tex_frame(void) { return g_frame_fn ? g_frame_fn() : vk_frame_counter(); }
std::mutex &vk_upload_mutex(void) { return g_upload_mu; }

/* ---- host frames ---- */

extern "C" void renderer_upload_rgba(nvn_texture *texture, const void *pixels, uint32_t width, uint32_t height,
                                     uint32_t stride)
{
    nvn_texture *t = texture ? texture : nullptr;
    vk_tex_backend *b = t ? t->backend : nullptr;
    if (env_present("TAVO_LOG_MOVIE")) {
        static std::atomic<int> lines{0};
        if (lines.fetch_add(1) < 8) {
            std::fprintf(stderr, "[movie] upload_rgba tex %p addr %llx %ux%u f%#x backend %p (%ux%u) src %ux%u\n",
                         (void *)texture, t ? (unsigned long long)t->address : 0ull, t ? t->width : 0,
                         t ? t->height : 0, t ? t->format : 0, (void *)b, b ? b->width : 0, b ? b->height : 0, width,
                         height);
        }
    }
    if (!b) return;
    // The copy reads stride / 4 texels a row: a stride below a row of texels
    // or not a whole number of texels would read rows that are not there.
    if (!pixels || width == 0 || height == 0 || stride < 4ull * width || stride % 4 != 0) {
        std::fprintf(stderr, "[vk] host frame refused: %p %ux%u stride %u (texture %p keeps its contents)\n", pixels,
                     width, height, stride, (void *)texture);
        return;
    }
    // The product is taken in 64 bits, so two 32-bit inputs cannot overflow it.
    const uint64_t bytes = (uint64_t)height * stride;
    auto *copy = static_cast<uint8_t *>(std::malloc(bytes));
    if (!copy) {
        std::fprintf(stderr, "[vk] host frame refused: no memory for %llu bytes\n", (unsigned long long)bytes);
        return;
    }
    // The copy is made before locking, so the lock covers only the pointer swap, and the caller's
    // pixels are no longer read after return.
    std::memcpy(copy, pixels, bytes);
    std::lock_guard<std::mutex> lock(g_upload_mu);
    // A frame not yet taken is freed and replaced, so only the newest one is kept.
    std::free(b->host_pixels);
    b->host_pixels = copy;
    b->host_width = width;
    b->host_height = height;
    b->host_stride = stride;
    // This makes vk_tex skip guest uploads that would overwrite the host frame.
    b->gpu_owned = 1;
}

namespace {

// Takes ownership of the pending frame under the lock and copies it outside the lock. The buffer
// is freed even when the image cannot take it.
void take_host_frame(vk_tex_backend *b)
{
    uint8_t *px;
    uint32_t w, h, stride;
    {
        std::lock_guard<std::mutex> lock(g_upload_mu);
        px = b->host_pixels;
        w = b->host_width;
        h = b->host_height;
        stride = b->host_stride;
        b->host_pixels = nullptr;
    }
    if (!px) return;
    // Only an image of 4-byte colour texels can take RGBA rows.
    if (b->image && b->aspect == VK_IMAGE_ASPECT_COLOR_BIT && vk_format_block_bytes((VkFormat)b->format) == 4) {
        if (b->gpu_owned) vk_feedback_write_boundary();
        // The copy uses the smaller size in each axis. For example, a 1920x1088 frame into a
        // 1920x1080 image copies 1080 rows.
        const uint32_t cw = w < b->width ? w : b->width, ch = h < b->height ? h : b->height;
        vk_transient_alloc ta;
        // Only the `ch` rows that are copied are staged, aligned to 16 bytes.
        vk_transient_copy(&ta, px, (uint64_t)stride * ch, 16);
        VkBufferImageCopy c{};
        c.bufferOffset = ta.offset;
        // bufferRowLength counts texels, which is why the stride must be a multiple of 4.
        c.bufferRowLength = stride / 4;
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.imageExtent = {cw, ch, 1};
        VkCommandBuffer cb = vk_upload_cmd();
        vk_watch(b->image, "host frame");
        q_vkCmdCopyBufferToImage(cb, ta.buffer, b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
        vk_dl_note_upload(b->image, cw, ch, 0);
    }
    std::free(px);
}

}  // namespace

// A nonzero `mark` sets gpu_owned and returns. Once gpu_owned is set, this function returns before
// any upload of guest memory.
extern "C" vk_tex_backend *vk_tex(nvn_texture *texture, uint8_t mark)
{
    if (!texture) return nullptr;
    vk_tex_backend *b = vk_tex_backend_get(texture);
    take_host_frame(b);
    if (mark) {
        b->gpu_owned = 1;
        return b;
    }
    if (b->gpu_owned) return b;
    const bool prof = env_present("TAVO_PROF_UPLOAD");
    // The breakdown is reset on each call, so the log line covers only this upload.
    g_upload_prof = {};
    const uint64_t t0 = plat_now_ns();
    vk_tex_upload(texture, b);
    const uint64_t ns = plat_now_ns() - t0;
    if (prof_up_ns.load(std::memory_order_relaxed) != -1) prof_up_ns += (int64_t)ns;
    // Only uploads that take more than 2 ms (2,000,000 ns) are logged.
    if (prof && ns > 2000000) {
        const nvn_texture *t = texture;
        const vk_upload_prof &u = g_upload_prof;
        std::fprintf(stderr,
                     "[upload] %.1f ms %ux%u fmt %#x lv %u layers %u hashed %.1f MB astc %d | texpatch %.1f watch %.1f "
                     "hash %.1f cmd %.1f transient %.1f copy %.1f ms flags %#x stride %llu\n",
                     ns / 1e6, t->width, t->height, t->format, t->levels, t->layout.layers, u.hashed_mb,
                     (int)b->astc_block_w, u.patch / 1e6, u.watch / 1e6, u.hash / 1e6, u.cmd / 1e6,
                     u.transient / 1e6, u.copy / 1e6, t->flags,
                     (unsigned long long)t->stride);
    }
    return b;
}

/* ---- change detection ---- */

namespace {

// Returns the tiled size of the layout, or for linear textures at least rows * stride. For
// example, height 100 with block height 4 gives 25 rows, and with stride 512 that is 12,800 bytes.
uint64_t guest_size(const nvn_texture *t)
{
    uint64_t size = tegra_total_size(&t->layout);
    if (t->flags & NVN_TEXTURE_FLAG_LINEAR) {
        // Rows lie `stride` apart: the range covers every row that is read.
        const nvn_format_entry *e = nvn_format_info(t->format);
        const uint64_t rows = ((uint64_t)(t->height ? t->height : 1) + e->block_height - 1) / e->block_height;
        const uint64_t linear = rows * t->stride;
        if (linear > size) size = linear;
    }
    return size;
}

// Prints at most 400 lines for the whole process.
void glitch_line(const nvn_texture *t, const vk_tex_backend *b, uint64_t frame)
{
    static int lines;
    if (lines >= 400) return;
    lines++;
    std::fprintf(stderr,
                 "[glitch] frame %llu: texture %llx %ux%u fmt %#x changed %llu frames after its first upload (first "
                 "upload %s)\n",
                 (unsigned long long)frame, (unsigned long long)t->address, t->width, t->height, t->format,
                 (unsigned long long)(frame - b->first_upload_frame), b->first_upload_zero ? "all zero" : "had data");
}

bool all_zero(const uint8_t *p, uint64_t size)
{
    uint64_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w) return false;
    }
    for (; i < size; i++)
        if (p[i]) return false;
    return true;
}

// Whether the data must be copied into the image: false when nothing changed
// (or the texture is skipped).
bool changed(nvn_texture *texture, vk_tex_backend *b)
{
    nvn_texture *t = texture;
    if (t->address == 0 || t->target == NVN_TARGET_BUFFER) return false;
    const uint64_t frame = vk_tex_frame();
    // A record is checked at most once per frame.
    if (b->uploaded && b->check_frame == frame) return false;
    // An uploaded, non-dynamic texture is checked only one frame in eight. The record address
    // shifted right by 6 sets its phase, which spreads records over the frames. For example, a
    // phase of 3 means it is checked on frames where frame % 8 == 5.
    if (!env_present("TAVO_TEX_EXACT") && b->uploaded && !b->dynamic &&
        (frame + ((uint64_t)(uintptr_t)b >> 6)) % 8 != 0)
        return false;
    const nvn_format_entry *e = nvn_format_info(t->format);
    if (!e || e->bytes_per_block == 0) return false;
    const uint64_t size = guest_size(t);
    if (size == 0) return false;
    if (!plat_guest_contains(t->address, size)) {
        // Reading past the window would fault the executing thread.
        if (!b->window_lined) {
            b->window_lined = 1;
            std::fprintf(stderr, "[vk] texture %p at %llx (%llu bytes) lies outside guest memory: not uploaded\n",
                         (void *)texture, (unsigned long long)t->address, (unsigned long long)size);
        }
        return false;
    }
    const uint8_t *data = reinterpret_cast<const uint8_t *>(t->address);

    // check_frame is stored only once the range is known to lie in guest memory.
    b->check_frame = frame;
    prof_tex_checks++;
    if (t->flags & NVN_TEXTURE_FLAG_LINEAR) b->dynamic = 1;
    if (g_budget.frame != frame) {
        g_budget.frame = frame;
        // The budget is 0x400000 bytes (4 MiB) per frame.
        g_budget.left = 0x400000;
    }

    const bool full_mode = env_present("TOLVENAR_TEX_FULLHASH") || env_present("TAVO_TEX_EXACT");
    bool want_full = b->dynamic || full_mode || !b->uploaded;
    // `recent` means the texture had a full hash within the last 120 frames, or the budget cannot
    // cover it. For example, a 1 MiB static texture last fully hashed 200 frames ago, with 4 MiB
    // left, spends 1 MiB of the budget and is fully hashed.
    const bool recent = frame - b->full_hash_frame < 120 || g_budget.left < size;
    if (!want_full && !recent) {
        g_budget.left -= size;
        want_full = true;
    }

    uint64_t t0 = plat_now_ns();
    // patch_id1 holds the identify result plus one, so 0 means the texture has not been looked up
    // yet.
    if (b->patch_id1 == 0) b->patch_id1 = texpatch_identify(texture) + 1;
    const int32_t gen = texpatch_generation();
    // A patch change is a texpatch generation that differs from the one stored at the last upload.
    const bool patch_changed = b->patch_id1 != 0 && b->uploaded && b->patch_gen != gen;
    g_upload_prof.patch += plat_now_ns() - t0;

    t0 = plat_now_ns();
    if (!env_zero("TOLVENAR_VK_TEX_WATCH") && !full_mode) {
        uint32_t cookie = b->page_cookie;
        // A negative result leaves the cookie as it was and falls through to hashing. A result of
        // 0 lets an uploaded, unpatched texture skip hashing while its last full hash is recent.
        const int r = vk_pages_changed(t->address, size, b->page_cookie, &cookie);
        if (r >= 0) b->page_cookie = cookie;
        if (r == 0 && b->uploaded && !patch_changed) {
            if (recent) {
                prof_tex_watch_skips++;
                g_upload_prof.watch += plat_now_ns() - t0;
                return false;
            }
            // Charges a dynamic texture's size to the budget, stopping at zero.
            if (b->dynamic) g_budget.left = g_budget.left > size ? g_budget.left - size : 0;
        }
    }
    g_upload_prof.watch += plat_now_ns() - t0;

    t0 = plat_now_ns();
    if (!want_full && !patch_changed) {
        prof_tex_samples++;
        // The sampled hash is xored with the size so it matches the form stored below.
        if ((size ^ vk_tex_sampled_hash(data, size)) == b->sampled_hash) {
            g_upload_prof.hash += plat_now_ns() - t0;
            return false;
        }
    }
    prof_tex_full++;
    prof_tex_full_bytes += size;
    if (b->dynamic) prof_tex_dyn++;
    g_upload_prof.hashed_mb += size / 1048576.0;
    const uint64_t h = vk_tex_full_hash(data, size);
    // The sampled hash is refreshed with every full hash, so later sampled checks compare against
    // the contents just seen.
    b->sampled_hash = size ^ vk_tex_sampled_hash(data, size);
    b->full_hash_frame = frame;
    g_upload_prof.hash += plat_now_ns() - t0;
    if (b->uploaded && h == b->full_hash && !patch_changed) return false;

    static const bool glitch = [] {
        const char *v = std::getenv("TAVO_GLITCH_WATCH");
        return v && std::atoi(v) != 0;
    }();
    // Logs static textures whose contents change within 120 frames of their first upload.
    if (glitch && b->uploaded && !b->dynamic && h != b->full_hash && frame - b->first_upload_frame <= 120)
        glitch_line(t, b, frame);
    if (!b->uploaded) {
        b->first_upload_frame = frame;
        if (glitch) b->first_upload_zero = all_zero(data, size);
    } else if (h != b->full_hash) {
        // A texture whose contents changed after upload becomes dynamic and is fully hashed on
        // every later check.
        b->dynamic = 1;
    }
    b->patch_gen = gen;
    b->full_hash = h;
    // `uploaded` is set only here, so the first true return sets the baseline hashes.
    b->uploaded = 1;
    return true;
}

}  // namespace

void vk_tex_upload(nvn_texture *texture, vk_tex_backend *b)
{
    if (vk_dz_pending()) vk_dz_check_collect();
    if (!b->image) return;  // refused at creation: nothing to upload into
    // changed() runs before the fallback and format checks, so the hashes and flags stay current
    // even when no copy follows.
    if (!changed(texture, b)) return;
    const nvn_texture *t = texture;
    // Fallback images keep their cleared contents; ASTC images decoded on
    // the host have another format than the map's and are copied.
    if (b->fallback) return;
    // A format that differs from the map is copied only when the image holds host-decoded ASTC.
    if (b->format != (uint32_t)vk_format(t->format) && !b->astc_block_w) return;
    vk_tex_copy_levels(texture, b);
}
