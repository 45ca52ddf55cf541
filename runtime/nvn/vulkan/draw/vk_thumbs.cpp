/* Save-slot thumbnails. The repair keeps two buffers per thumbnail draw of
 * a frame (the game swaps between two) and, when one holds a blank or stale
 * image while its partner holds a good one, copies the partner's bytes
 * over it: "good" means registered by the game as loaded (tavo_thumb_loaded)
 * or, before any registration, simply not blank. The capture reads the
 * rendered 320 x 180 image back (through a scaling blit when the target is
 * rendered at a larger size) and writes it into the texture's block-linear
 * guest storage, where the game reads it. Both write guest memory, so both
 * bump the guest memory generation. */
#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/draw/vk_thumbs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/texdata/nvn_formats.h"
#include "runtime/nvn/texdata/tegra_layout.h"
#include "runtime/nvn/texdata/tegra_swizzle.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/exec/vk_alias.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_hooks.h"
#include "runtime/nvn/vulkan/exec/vk_exec_records.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

namespace {

constexpr uint32_t kRGBA8 = 37;
constexpr uint64_t kBytes = VK_THUMB_BYTES;
constexpr uint64_t kStaleFrames = 3;
constexpr int kCaptureSite = 7073;
constexpr float kResetMark = 100000.0f;
constexpr uint32_t kLogLines = 2000;

// The repair fingerprint is fixed. The capture one is read once, at static initialisation, from
// TAVO_THUMB_FS as hexadecimal; a value strtoull cannot parse gives 0.
vk_thumb_shaders g_shaders = {0x93ee0aecfbae2ac9ull, [] {
                                  const char *v = std::getenv("TAVO_THUMB_FS");
                                  return v ? std::strtoull(v, nullptr, 16) : 0xb515bb7fd9974090ull;
                              }()};

/* One buffer the repair watches: its address (0 = free), its last hash,
 * the frame it was last seen in and its last good hash (0 = none). */
struct entry {
    // good is written only by copy_partner, so a later visit whose hash still equals it shows the
    // image that copy placed. take_entry zeroes it whenever the entry is handed to a new address.
    uint64_t address, hash, frame, good;
};
// The n-th repair draw of each frame always uses g_slots[n]; its two entries track the two buffers
// that draw position has been seen reading.
struct slot {
    entry e[2];
} g_slots[VK_THUMB_SLOTS];
// Starts at UINT64_MAX so the first repair sees a new frame and resets g_handled.
uint64_t g_frame = UINT64_MAX;
// Repair draws seen so far in frame g_frame, which is also the index of the next slot to use.
uint32_t g_handled;
uint64_t g_repairs, g_captures;
uint64_t (*g_frame_of)(void) = renderer_present_count;

bool repair_on()
{
    // Read once. The repair is on when TAVO_SLOT_THUMB is unset or its first character is not '0',
    // so an empty value also turns it on.
    static const bool on = [] {
        const char *v = std::getenv("TAVO_SLOT_THUMB");
        return !v || v[0] != '0';
    }();
    return on;
}

// A nonzero answer from vk_exec_guest_range, asked with flag 1, lets the range be read and written
// through bytes_at.
bool heap_range(uint64_t address, uint64_t size) { return vk_exec_guest_range(address, size, 1) != 0; }

const uint8_t *bytes_at(uint64_t address) { return reinterpret_cast<const uint8_t *>(address); }

uint64_t hash_at(uint64_t address) { return vk_byte_hash(bytes_at(address), kBytes); }

// Unsigned subtraction: if the frame source goes backwards (frame below e.frame), the difference
// wraps to a huge value and the entry counts as stale. Seen at frame 10, an entry is stale from
// frame 13 on.
bool stale(const entry &e, uint64_t frame) { return !e.address || frame - e.frame >= kStaleFrames; }

/* The entry the buffer uses (step 1); the other one is *other. */
entry *take_entry(slot &s, uint64_t address, uint64_t frame, entry **other)
{
    // A known address keeps its entry; the comma expression stores the partner in *other before
    // returning.
    for (int i = 0; i < 2; i++)
        if (s.e[i].address == address) return *other = &s.e[1 - i], &s.e[i];
    // A new address takes a stale entry, checking e[0] before e[1].
    int i = stale(s.e[0], frame) ? 0 : stale(s.e[1], frame) ? 1 : -1;
    // Both entries live: e[0] is reused and e[1] emptied, so the partner has address 0, counts as
    // stale, and this visit makes no copy.
    if (i < 0) {
        i = 0;
        s.e[1] = {};
    }
    s.e[i] = {address, 0, frame, 0};
    *other = &s.e[1 - i];
    return &s.e[i];
}

bool good(const entry &e, uint64_t address, uint64_t hash)
{
    // Before the game registers any loaded thumbnail, a buffer is good when it is not blank.
    // Afterwards only a registered (address, hash) pair, or the image an earlier copy left here,
    // counts as good.
    if (vk_thumb_registrations() == 0) return !vk_thumb_blank(bytes_at(address));
    return vk_thumb_registered(address, hash) || (e.good && hash == e.good);
}

/* Step 4: the partner buffer's bytes over this one, when they are the
 * better image. Returns whether it copied. */
bool copy_partner(entry &me, uint64_t hash, const entry &other, uint64_t frame)
{
    if (!heap_range(other.address, kBytes)) return false;
    const uint64_t theirs = hash_at(other.address);
    if (theirs == hash) return false;
    bool copy;
    // With registrations, only a registered partner image is copied over an unregistered one.
    // Without them, the partner must be unchanged since its last visit (theirs == other.hash) and
    // not blank, while this buffer is blank or still holds an earlier copy's image.
    if (vk_thumb_registrations() > 0)
        copy = vk_thumb_registered(other.address, theirs) && !vk_thumb_registered(me.address, hash);
    else
        copy = theirs == other.hash && !vk_thumb_blank(bytes_at(other.address)) &&
               (vk_thumb_blank(bytes_at(me.address)) || (me.good && hash == me.good));
    if (!copy) return false;
    // kBytes are copied, and the generation bump tells readers of guest memory that these bytes
    // changed.
    std::memmove(reinterpret_cast<void *>(me.address), bytes_at(other.address), kBytes);
    vk_gmem_generation_bump();
    // The copied image becomes this entry's good image, so good() keeps accepting it while it
    // stays unchanged.
    me.hash = me.good = theirs;
    me.frame = frame;
    g_repairs++;
    return true;
}

void reset_marks(uint64_t address)
{
    float f[2];
    std::memcpy(f, bytes_at(address), sizeof f);
    // Only when both of the first two floats equal kResetMark are those 8 bytes zeroed and the
    // generation bumped.
    if (f[0] != kResetMark || f[1] != kResetMark) return;
    std::memset(reinterpret_cast<void *>(address), 0, sizeof f);
    vk_gmem_generation_bump();
}

void repair()
{
    // The draw's source image is the storage range at [1][0] and the marks are at [0][2]. When
    // either is too small or outside usable guest memory, the draw is left untouched and no slot
    // is used up.
    const exec_range buf = g_exec.storage_buffers[1][0];
    const exec_range marks = g_exec.storage_buffers[0][2];
    if (buf.size < kBytes || marks.size < 8 || !heap_range(buf.address, kBytes) || !heap_range(marks.address, 8))
        return;
    const uint64_t frame = g_frame_of();
    if (frame != g_frame) {
        g_frame = frame;
        g_handled = 0;
    }
    // Repair draws beyond VK_THUMB_SLOTS in one frame are ignored.
    if (g_handled >= VK_THUMB_SLOTS) return;
    slot &s = g_slots[g_handled++];
    entry *other;
    entry *me = take_entry(s, buf.address, frame, &other);
    const uint64_t hash = hash_at(buf.address);
    // Goodness is judged on the bytes as they are before any copy.
    const bool is_good = good(*me, buf.address, hash);
    // If the partner is stale or copy_partner refuses, the entry records this visit's hash and
    // frame, and the marks are reset only for a good image. After a copy, copy_partner has already
    // updated the entry and the marks are always reset. Example: partner last seen at frame 12,
    // now 13, gives 1 < 3, so a copy is tried.
    if (stale(*other, frame) || !copy_partner(*me, hash, *other, frame)) {
        me->hash = hash;
        me->frame = frame;
        if (!is_good) return;
    }
    reset_marks(marks.address);
}

void log_draw(uint64_t fingerprint)
{
    // TAVO_THUMB_LOG names the first presented frame to log from; the default -1 keeps logging
    // off. Logging stops after kLogLines lines.
    static const long from = vkx::env_number("TAVO_THUMB_LOG", -1);
    static uint32_t lines;
    if (from < 0 || renderer_present_count() < (uint64_t)from || lines >= kLogLines) return;
    lines++;
    std::fprintf(stderr, "[t181] 320x180 draw frame %llu fs hash %016llx\n",
                 (unsigned long long)renderer_present_count(), (unsigned long long)fingerprint);
}

/* The image to read: the backend's, or a temporary one of the texture's
 * size that the backend's is blitted into (render scaling). */
VkImage capture_source(const nvn_texture *t, const vk_tex_backend *b, VkCommandBuffer cb, VmaAllocation *small_mem)
{
    *small_mem = VK_NULL_HANDLE;
    // A backend image no larger than the texture is read as it is and small_mem stays null. A
    // larger one is first scaled down into a temporary image of the texture's size.
    if (b->width <= t->width && b->height <= t->height) return b->image;
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = (VkFormat)b->format;
    ci.extent = {t->width, t->height, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkImage srcimg = VK_NULL_HANDLE;
    VK_CHECK(vmaCreateImage(g_vk.vma, &ci, &ai, &srcimg, small_mem, NULL));
    vk_image_init_layout(cb, srcimg, VK_IMAGE_ASPECT_COLOR_BIT);
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {(int32_t)b->width, (int32_t)b->height, 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.dstOffsets[1] = {(int32_t)t->width, (int32_t)t->height, 1};
    // Linear filtering scales the whole backend image onto the whole temporary image, and the
    // barrier after it orders the blit before the readback copy.
    q_vkCmdBlitImage(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, srcimg, VK_IMAGE_LAYOUT_GENERAL, 1, &blit,
                     VK_FILTER_LINEAR);
    vk_full_barrier(cb);
    return srcimg;
}

bool capturable(const nvn_texture *t)
{
    const nvn_format_entry *f = nvn_format_info(t->format);
    // Only 4-byte, one-texel blocks qualify, since the readback size and the swizzle assume 4
    // bytes per texel. Depth formats and textures whose layout lies outside guest memory are
    // refused.
    return t->address && f->bytes_per_block == 4 && f->block_width == 1 && f->block_height == 1 &&
           !renderer_format_is_depth(t->format) && vk_exec_guest_range(t->address, tegra_total_size(&t->layout), 0);
}

void capture()
{
    // Follows a copy alias, so the image read is the one that holds the draw's content.
    nvn_texture *t = vk_alias_follow(g_exec.color_targets[0]);
    if (!t || !capturable(t)) return;
    // Blits and image-to-buffer copies are recorded outside a render pass, so the open pass is
    // finished first.
    vk_pass_finish(kCaptureSite);
    vk_tex_backend *b = vk_tex(t, 0);
    if (!b || !b->image) return;
    VkCommandBuffer cb = vk_cmd();
    vk_full_barrier(cb);
    VmaAllocation small_mem;
    const VkImage src = capture_source(t, b, cb, &small_mem);
    vk_transient_alloc rb{};
    // Tightly packed texels: 320 x 180 x 4 = 230400 bytes.
    vk_readback(&rb, (uint64_t)t->width * t->height * 4);
    VkBufferImageCopy c{};
    c.bufferOffset = rb.offset;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {t->width, t->height, 1};
    q_vkCmdCopyImageToBuffer(cb, src, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &c);
    vk_wait_reason = "thumbnail readback";
    // The sequence is taken before the submit and then waited on, so the CPU blocks until the copy
    // has landed in rb.mapped.
    const uint64_t seq = vk_pending_seq();
    vk_submit_extra(VK_NULL_HANDLE, VK_NULL_HANDLE);
    vk_wait_seq(seq);
    tegra_level_desc l0;
    tegra_level(&l0, &t->layout, 0);
    // The readback rows are written in block-linear order at address + level 0 offset, 4 bytes per
    // block, one layer deep. The temporary image is destroyed only after the wait.
    tegra_swizzle(static_cast<const uint8_t *>(rb.mapped) + rb.offset, reinterpret_cast<void *>(t->address + l0.offset),
                  l0.width_blocks, l0.height_blocks, 1, 4, l0.block_height_log2, l0.block_depth_log2);
    vk_gmem_generation_bump();
    if (small_mem) vmaDestroyImage(g_vk.vma, src, small_mem);
    // The next draw reopens the pass finished above.
    g_exec.pass_restart = 1;
    g_captures++;
    std::fprintf(stderr, "[t181] thumbnail %ux%u written back to guest storage %llx\n", t->width, t->height,
                 (unsigned long long)t->address);
}

}  // namespace

extern "C" {

vk_thumb_shaders *vk_thumb_shaders_table(void) { return &g_shaders; }

int vk_thumb_draw(void)
{
    const exec_state &s = g_exec;
    const nvn_program *p = s.bound_program;
    const nvn_texture *t = s.color_count == 1 ? s.color_targets[0] : nullptr;
    return t && !s.depth_target && p && (p->stage_mask >> NVN_STAGE_FRAGMENT & 1) && t->width == VK_THUMB_W &&
           t->height == VK_THUMB_H && t->format == kRGBA8;
}

int vk_thumb_blank(const uint8_t *rgb)
{
    // Spot checks only: a buffer whose few tested bytes are zero (byte 0 may also be 243) counts
    // as blank, whatever the rest holds.
    return (rgb[0] == 0 || rgb[0] == 243) && rgb[16] == 0 && rgb[17] == 0 && rgb[86400] == 0 && rgb[86401] == 0 &&
           rgb[kBytes - 1] == 0;
}

void vk_thumb_before(uint64_t fingerprint)
{
    log_draw(fingerprint);
    if (repair_on() && fingerprint == g_shaders.repair) repair();
}

void vk_thumb_after(uint64_t fingerprint)
{
    if (fingerprint == g_shaders.capture) capture();
}

void vk_thumb_frame_source(uint64_t (*frame)(void)) { g_frame_of = frame ? frame : renderer_present_count; }

uint64_t vk_thumb_repairs(void) { return g_repairs; }
uint64_t vk_thumb_captures(void) { return g_captures; }

}  // extern "C"
