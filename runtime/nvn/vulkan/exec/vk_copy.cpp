/* Copies of the command stream: buffer to buffer on the host once the GPU
 * is idle, buffer to texture converted on the host into transient memory,
 * texture to buffer read back into guest memory, texture to texture as a
 * copy, resolve or blit. Every guest range is checked without overflow
 * before it is touched, every region is cut at its level's edge, and every
 * host write into guest memory bumps the guest memory generation so that
 * copies of guest data cached for the GPU are taken again. */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/nvn/texdata/nvn_formats.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/exec/vk_alias.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/exec/vk_copy.h"
#include "runtime/nvn/vulkan/exec/vk_exec_records.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "runtime/nvn/vulkan/frame/vk_timing.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/device/vkq.h"

namespace {

constexpr uint32_t kDepthStencil = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;

nvn_texture_block block_at(const nvn_command_record *r, int i)
{
    nvn_texture_block b;
    std::memcpy(&b, vkx::payload(r) + i * sizeof b, sizeof b);
    return b;
}

nvn_texture_view view_of(const nvn_texture_block &b)
{
    nvn_texture_view v{};
    if (b.has_view) std::memcpy(&v, b.view, NVN_VIEW_BYTES);
    return v;
}

uint32_t div_up(uint64_t a, uint32_t b) { return (uint32_t)((a + b - 1) / b); }

uint32_t level_extent(uint32_t size, uint32_t level)
{
    const uint32_t s = level < 32 ? size >> level : 0;
    return s ? s : 1;
}

/* The pitches and clipped extent of a buffer <-> texture copy. */
struct buffer_copy {
    const nvn_format_entry *fmt;
    uint32_t x, y, z, w, h, d; /* clipped to the level and layers */
    uint32_t level;
    uint64_t row_pitch, image_pitch; /* of the guest's buffer */
    uint32_t rows;      /* block rows per slice */
    uint32_t row_bytes; /* bytes of one block row in the guest */
    bool layered;       /* z and d name layers */
};

/* False when the region lies off the image or the format has no size. The
 * region is cut at the level's edge first: the guest's pitches, when the
 * game set no strides, come from what is copied, never from what was
 * asked beyond the image. */
bool plan_buffer_copy(const nvn_texture *t, const nvn_texture_block &blk, const vk_tex_backend *b, buffer_copy *c)
{
    c->fmt = nvn_format_info(t->format);
    const uint32_t bw = c->fmt->block_width ? c->fmt->block_width : 1;
    const uint32_t bh = c->fmt->block_height ? c->fmt->block_height : 1;
    const nvn_texture_view v = view_of(blk);
    c->level = (v.set_mask & NVN_VIEW_SET_LEVELS) ? v.base_level : 0;
    const int32_t *rg = blk.region;
    if (!c->fmt->bytes_per_block || !b || rg[0] < 0 || rg[1] < 0 || rg[2] < 0 || c->level >= b->levels) return false;
    const uint32_t lw = level_extent(b->width, c->level), lh = level_extent(b->height, c->level);
    c->layered = b->image_type == VK_IMAGE_TYPE_2D && b->layers >= 2;
    const uint32_t ld = c->layered ? b->layers : level_extent(b->depth ? b->depth : 1, c->level);
    c->x = (uint32_t)rg[0];
    c->y = (uint32_t)rg[1];
    c->z = (uint32_t)rg[2];
    if (c->x >= lw || c->y >= lh || c->z >= ld) return false;
    const uint64_t w = rg[3] > 0 ? (uint64_t)rg[3] : t->width;
    const uint64_t h = rg[4] > 0 ? (uint64_t)rg[4] : t->height;
    const uint64_t d = rg[5] > 0 ? (uint64_t)rg[5] : 1;
    c->w = (uint32_t)(w < lw - c->x ? w : lw - c->x);
    c->h = (uint32_t)(h < lh - c->y ? h : lh - c->y);
    c->d = (uint32_t)(d < ld - c->z ? d : ld - c->z);
    if (!c->w || !c->h || !c->d) return false;
    c->rows = div_up(c->h, bh);
    c->row_bytes = div_up(c->w, bw) * c->fmt->bytes_per_block;
    c->row_pitch = g_exec.copy_strides[0] ? g_exec.copy_strides[0] : c->row_bytes;
    c->image_pitch = g_exec.copy_strides[1] ? g_exec.copy_strides[1] : c->row_pitch * c->rows;
    // Strides the game set must hold a row and a slice, or its rows and
    // slices would overlap.
    return c->row_pitch >= c->row_bytes && c->image_pitch / c->rows >= c->row_pitch;
}

/* The guest range a copy reads or writes, overflow-checked. */
bool guest_span_ok(uint64_t at, const buffer_copy &c, int heap)
{
    const unsigned __int128 last = (unsigned __int128)(c.d - 1) * c.image_pitch +
                                   (unsigned __int128)(c.rows - 1) * c.row_pitch + c.row_bytes;
    return last <= ~0ull && vk_exec_guest_range(at, (uint64_t)last, heap);
}

/* The aspect a buffer copy moves: depth where the image has depth, else
 * stencil, else colour. */
uint32_t copy_aspect(const vk_tex_backend *b)
{
    if (b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) return VK_IMAGE_ASPECT_DEPTH_BIT;
    if (b->aspect & VK_IMAGE_ASPECT_STENCIL_BIT) return VK_IMAGE_ASPECT_STENCIL_BIT;
    return VK_IMAGE_ASPECT_COLOR_BIT;
}

/* Bytes of one block of the image's aspect as a buffer copy moves it; 0 for
 * images that hold something else than the guest's blocks (ASTC decoded on
 * the host). */
uint32_t image_block_bytes(const vk_tex_backend *b, uint32_t aspect)
{
    if (b->astc_block_w) return 0;
    if (aspect == VK_IMAGE_ASPECT_DEPTH_BIT) return b->format == VK_FORMAT_D16_UNORM ? 2 : 4;
    if (aspect == VK_IMAGE_ASPECT_STENCIL_BIT) return 1;
    return vk_format_block_bytes((VkFormat)b->format);
}

/* Bytes of the copied blocks, packed. */
uint64_t packed_bytes(const buffer_copy &c) { return (uint64_t)c.row_bytes * c.rows * c.d; }

/* Tightly packed buffer rows and slices of the copied blocks: what the GPU
 * reads or writes at the buffer offset. */
VkBufferImageCopy image_region(const buffer_copy &c, const vk_tex_backend *b, uint64_t buffer_offset)
{
    const uint32_t bw = c.fmt->block_width ? c.fmt->block_width : 1;
    const uint32_t bh = c.fmt->block_height ? c.fmt->block_height : 1;
    VkBufferImageCopy r{};
    r.bufferOffset = buffer_offset;
    r.bufferRowLength = div_up(c.w, bw) * bw;
    r.bufferImageHeight = c.rows * bh;
    r.imageSubresource.aspectMask = copy_aspect(b);
    r.imageSubresource.mipLevel = c.level;
    r.imageSubresource.baseArrayLayer = c.layered ? c.z : 0;
    r.imageSubresource.layerCount = c.layered ? c.d : 1;
    r.imageOffset = {(int32_t)c.x, (int32_t)c.y, c.layered ? 0 : (int32_t)c.z};
    r.imageExtent = {c.w, c.h, c.layered ? 1 : c.d};
    return r;
}

/* The bytes the GPU touches from a region's buffer offset, with blocks of
 * block_bytes: every slice but the last whole, then the last one's rows. */
uint64_t region_span(const VkBufferImageCopy &r, uint32_t block_bytes, uint32_t bw, uint32_t bh)
{
    const uint32_t row_texels = r.bufferRowLength ? r.bufferRowLength : r.imageExtent.width;
    const uint64_t row = (uint64_t)div_up(row_texels, bw) * block_bytes;
    const uint64_t rows = div_up(r.bufferImageHeight ? r.bufferImageHeight : r.imageExtent.height, bh);
    const uint64_t slices = (uint64_t)r.imageExtent.depth * r.imageSubresource.layerCount;
    const uint64_t last_rows = div_up(r.imageExtent.height, bh);
    return ((slices - 1) * rows + last_rows - 1) * row + (uint64_t)div_up(r.imageExtent.width, bw) * block_bytes;
}

/* The region, when the image's blocks are the guest's (block_bytes each)
 * and the GPU stays inside the buffer bytes from its offset. */
bool region_fits(const VkBufferImageCopy &r, const buffer_copy &c, const vk_tex_backend *b, uint32_t block_bytes,
                 uint64_t buffer_bytes)
{
    const uint32_t bw = c.fmt->block_width ? c.fmt->block_width : 1;
    const uint32_t bh = c.fmt->block_height ? c.fmt->block_height : 1;
    return image_block_bytes(b, r.imageSubresource.aspectMask) == block_bytes &&
           region_span(r, block_bytes, bw, bh) <= buffer_bytes;
}

/* Rows of 3-byte texels become 4 bytes with alpha 255. */
void copy_row(uint8_t *dst, const uint8_t *src, uint32_t bytes, bool expand)
{
    if (!expand) {
        std::memcpy(dst, src, bytes);
        return;
    }
    for (uint32_t i = 0, n = bytes / 3; i < n; i++) {
        dst[4 * i] = src[3 * i];
        dst[4 * i + 1] = src[3 * i + 1];
        dst[4 * i + 2] = src[3 * i + 2];
        dst[4 * i + 3] = 255;
    }
}

/* A temporary image of the texture's own size that a scaled image is blitted
 * into before it is read back. */
VkImage small_image(VkFormat format, uint32_t w, uint32_t h, VmaAllocation *small_mem)
{
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {w, h, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    VkImage srcimg = VK_NULL_HANDLE;
    VkResult res = vmaCreateImage(g_vk.vma, &ci, &ai, &srcimg, small_mem, NULL);
    if (res != VK_SUCCESS)
        vk_fatal_call("vmaCreateImage(g_vk.vma, &ci, &ai, &srcimg, &small_mem, NULL)", res, __FILE__, __LINE__);
    return srcimg;
}

VkImageBlit whole_blit(uint32_t aspect, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh)
{
    VkImageBlit b{};
    b.srcSubresource = {aspect, 0, 0, 1};
    b.dstSubresource = {aspect, 0, 0, 1};
    b.srcOffsets[1] = {(int32_t)sw, (int32_t)sh, 1};
    b.dstOffsets[1] = {(int32_t)dw, (int32_t)dh, 1};
    return b;
}

/* A scaled colour image is read back through a temporary image of the
 * texture's own size: the blit into it is recorded and the copy cut to its
 * size (c may end up empty). Null when the image is read as it is. */
VkImage scaled_source(nvn_texture *t, const nvn_texture_block &blk, const vk_tex_backend *b, VkCommandBuffer cb,
                      buffer_copy *c, VmaAllocation *small_mem)
{
    float sx = 1.0f, sy = 1.0f;
    renderer_texture_scale(t, &sx, &sy);
    const nvn_texture_view v = view_of(blk);
    const bool scaled = (sx != 1.0f || sy != 1.0f) && !(v.set_mask & NVN_VIEW_SET_LEVELS) &&
                        !renderer_format_is_depth(t->format);
    if (!scaled) return VK_NULL_HANDLE;
    const nvn_format_entry *e = c->fmt;
    VkImage small = small_image((VkFormat)b->format, t->width, t->height, small_mem);
    vk_image_init_layout(cb, small, VK_IMAGE_ASPECT_COLOR_BIT);
    const VkImageBlit bl = whole_blit(VK_IMAGE_ASPECT_COLOR_BIT, b->width, b->height, t->width, t->height);
    vk_watch(small, "exec:3355 vkCmdBlitImage");
    q_vkCmdBlitImage(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, small, VK_IMAGE_LAYOUT_GENERAL, 1, &bl, VK_FILTER_LINEAR);
    vk_full_barrier(cb);
    // Coordinates of the small image are the texture's own.
    c->w = c->x < t->width ? (c->w < t->width - c->x ? c->w : t->width - c->x) : 0;
    c->h = c->y < t->height ? (c->h < t->height - c->y ? c->h : t->height - c->y) : 0;
    c->rows = div_up(c->h, e->block_height ? e->block_height : 1);
    c->row_bytes = div_up(c->w, e->block_width ? e->block_width : 1) * e->bytes_per_block;
    return small;
}

/* ---- texture to texture ---- */

struct side {
    nvn_texture *t;
    vk_tex_backend *b;
    uint32_t level, layer;
    int32_t x, y;
    uint32_t w, h; /* extent cut at the level's edge; 0 = nothing */
};

/* One side of a texture copy in image pixels; false when its level or
 * layer does not exist or the region lies off the level. */
bool plan_side(const nvn_texture_block &blk, nvn_texture *t, vk_tex_backend *b, side *s)
{
    s->t = t;
    s->b = b;
    const nvn_texture_view v = view_of(blk);
    s->level = (v.set_mask & NVN_VIEW_SET_LEVELS) ? v.base_level : 0;
    s->layer = (v.set_mask & NVN_VIEW_SET_LAYERS) ? v.base_layer : 0;
    if (!b || !b->image || s->level >= b->levels || s->layer >= (b->layers ? b->layers : 1)) return false;
    float sx = 1.0f, sy = 1.0f;
    renderer_texture_scale(t, &sx, &sy);
    const uint32_t lw = level_extent(b->width, s->level), lh = level_extent(b->height, s->level);
    const int64_t x = std::llround((double)blk.region[0] * sx), y = std::llround((double)blk.region[1] * sy);
    int64_t w = std::llround((double)blk.region[3] * sx), h = std::llround((double)blk.region[4] * sy);
    if (x < 0 || y < 0 || x >= lw || y >= lh) return false;
    if (blk.region[3] == 0) w = lw - x;
    if (blk.region[4] == 0) h = lh - y;
    if (w > lw - x) w = lw - x;
    if (h > lh - y) h = lh - y;
    if (w <= 0 || h <= 0) return false;
    s->x = (int32_t)x;
    s->y = (int32_t)y;
    s->w = (uint32_t)w;
    s->h = (uint32_t)h;
    return true;
}

bool whole_image(const side &s)
{
    return s.x == 0 && s.y == 0 && s.level == 0 && s.layer == 0 && s.w == s.b->width && s.h == s.b->height;
}

VkImageSubresourceLayers sub(const side &s, uint32_t aspect) { return {aspect, s.level, s.layer, 1}; }

void record_copy(const side &s, const side &d)
{
    VkImageCopy c{};
    c.srcSubresource = sub(s, s.b->aspect);
    c.dstSubresource = sub(d, d.b->aspect);
    c.srcOffset = {s.x, s.y, 0};
    c.dstOffset = {d.x, d.y, 0};
    c.extent = {s.w, s.h, 1};
    vk_watch(d.b->image, "exec:3443 vkCmdCopyImage");
    q_vkCmdCopyImage(vk_cmd(), s.b->image, VK_IMAGE_LAYOUT_GENERAL, d.b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
}

void record_resolve(const side &s, const side &d)
{
    if (s.b->format != d.b->format || (s.b->aspect & kDepthStencil)) return;
    VkImageResolve r{};
    r.srcSubresource = sub(s, VK_IMAGE_ASPECT_COLOR_BIT);
    r.dstSubresource = sub(d, VK_IMAGE_ASPECT_COLOR_BIT);
    r.srcOffset = {s.x, s.y, 0};
    r.dstOffset = {d.x, d.y, 0};
    r.extent = {s.w, s.h, 1};
    vk_watch(d.b->image, "exec:3436 vkCmdResolveImage");
    q_vkCmdResolveImage(vk_cmd(), s.b->image, VK_IMAGE_LAYOUT_GENERAL, d.b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
}

void record_blit(const side &s, const side &d, uint64_t flags)
{
    static int messages;
    const bool depth = (s.b->aspect & kDepthStencil) || (d.b->aspect & kDepthStencil);
    if (depth && s.b->format != d.b->format) return;
    const bool linear = (flags & 1) && !depth && vk_copy_linear_ok(s.t->format);
    if (!(vk_blit_support(s.b->format) & 2) || !(vk_blit_support(d.b->format) & 4)) {
        if (messages < 8) {
            messages++;
            std::fprintf(stderr, "[vk] blit %d -> %d not supported by the GPU (depth %d): skipped\n", (int)s.b->format,
                         (int)d.b->format, depth ? 1 : 0);
        }
        return;
    }
    const uint32_t aspect = depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    VkImageBlit b{};
    b.srcSubresource = sub(s, aspect);
    b.dstSubresource = sub(d, aspect);
    b.srcOffsets[0] = {s.x, s.y, 0};
    b.srcOffsets[1] = {s.x + (int32_t)s.w, s.y + (int32_t)s.h, 1};
    b.dstOffsets[0] = {d.x, d.y, 0};
    b.dstOffsets[1] = {d.x + (int32_t)d.w, d.y + (int32_t)d.h, 1};
    vk_devlost_note("  blit %p lv%u/%u %ux%u (%d,%d %dx%d) -> %p lv%u/%u %ux%u (%d,%d %dx%d) %s", (void *)s.b->image,
                    s.level, s.b->levels, s.b->width, s.b->height, s.x, s.y, s.w, s.h, (void *)d.b->image, d.level,
                    d.b->levels, d.b->width, d.b->height, d.x, d.y, d.w, d.h, linear ? "linear" : "nearest");
    vk_watch(d.b->image, "exec:3456 vkCmdBlitImage");
    q_vkCmdBlitImage(vk_cmd(), s.b->image, VK_IMAGE_LAYOUT_GENERAL, d.b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &b,
                     linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST);
}

}  // namespace

extern "C" {

void vk_exec_copy_buffer(const nvn_command_record *r)
{
    const uint64_t src = r->x[0], dst = r->x[1], size = r->x[2];
    if (!size) return;
    if (!vk_exec_guest_range(src, size, 0) || !vk_exec_guest_range(dst, size, 0)) {
        vkx::once("[vk] buffer copy outside guest memory skipped\n");
        return;
    }
    vk_wait_reason = "buffer -> buffer copy";
    renderer_flush();
    vk_watch_mem("buffer copy", dst, size);
    std::memmove(reinterpret_cast<void *>(dst), reinterpret_cast<const void *>(src), size);
    vk_gmem_generation_bump();
}

void vk_exec_copy_buffer_to_texture(const nvn_command_record *r)
{
    static int astc_lines;
    static int movie_lines;
    static const bool movie_trace = std::getenv("TAVO_TRACE_MOVIECOPY") != nullptr;
    const uint64_t src = r->x[0];
    const nvn_texture_block blk = block_at(r, 0);
    nvn_texture *t = reinterpret_cast<nvn_texture *>(blk.texture);
    if (!src || !t) return;
    vk_alias_resolve(t, 0, "upload");
    vk_pass_finish(6974);
    const int32_t *rg = blk.region;
    if (g_debug_frame == 1)
        std::fprintf(stderr, "[copy] buf->tex %p fmt %#x region %d %d %d %dx%dx%d src %llx row %llu\n", (void *)t,
                     t->format, rg[0], rg[1], rg[2], rg[3], rg[4], rg[5], (unsigned long long)src,
                     (unsigned long long)g_exec.copy_strides[0]);
    if (movie_trace && src >= 0x7092000000ull && src < 0x70a0000000ull && movie_lines < 40) {
        movie_lines++;
        const nvn_format_entry *e = nvn_format_info(t->format);
        std::fprintf(stderr, "[copy] movie buf->tex %p fmt %#x %ux%u region %d %d %dx%d src %llx row %llu bpb %u\n",
                     (void *)t, t->format, t->width, t->height, rg[0], rg[1], rg[3], rg[4], (unsigned long long)src,
                     (unsigned long long)g_exec.copy_strides[0], e->bytes_per_block);
    }
    if (!nvn_format_info(t->format)->bytes_per_block) return;
    vk_tex_backend *b = vk_tex(t, 0);
    renderer_mark_gpu_owned(t);
    if (!b || !b->image || (b->aspect & kDepthStencil) == kDepthStencil) return;
    if (b->astc_block_w) {
        if (astc_lines < 5) {
            astc_lines++;
            std::fprintf(stderr, "[vk] buffer -> ASTC texture copy skipped (%ux%u)\n", t->width, t->height);
        }
        return;
    }
    buffer_copy c;
    if (!plan_buffer_copy(t, blk, b, &c) || !guest_span_ok(src, c, 0)) {
        vkx::once("[vk] buffer -> texture copy outside its image or guest memory skipped\n");
        return;
    }
    const bool expand = c.fmt->bytes_per_block == 3;
    const uint32_t bytes = expand ? 4 : c.fmt->bytes_per_block;
    const uint32_t out_row = expand ? c.row_bytes / 3 * 4 : c.row_bytes;
    const uint64_t staging = (uint64_t)out_row * c.rows * c.d;
    const VkBufferImageCopy probe = image_region(c, b, 0);
    if (staging > vk_transient_max() || !region_fits(probe, c, b, bytes, staging)) {
        vkx::once("[vk] buffer -> texture copy of %llu bytes (blocks of %u) does not fit its staging or image: "
                  "skipped\n",
                  (unsigned long long)staging, bytes);
        return;
    }
    VkCommandBuffer cb = vk_cmd();
    vk_full_barrier(cb);
    vk_transient_alloc ta;
    vk_transient(&ta, staging, 16);
    auto *out = static_cast<uint8_t *>(ta.mapped);
    // Rows packed in the source as in the ring go as one block per slice
    // (one long copy is the fastest way into memory the cache does not hold).
    const bool packed = !expand && c.row_pitch == c.row_bytes;
    for (uint32_t i = 0; i < c.d; i++) {
        uint8_t *slice = out + (uint64_t)i * c.rows * out_row;
        const uint64_t from = src + i * c.image_pitch;
        if (packed) {
            std::memcpy(slice, reinterpret_cast<const void *>(from), (uint64_t)c.rows * c.row_bytes);
            continue;
        }
        for (uint32_t row = 0; row < c.rows; row++)
            copy_row(slice + (uint64_t)row * out_row, reinterpret_cast<const uint8_t *>(from + row * c.row_pitch),
                     c.row_bytes, expand);
    }
    const VkBufferImageCopy region = image_region(c, b, ta.offset);
    vk_watch(b->image, "exec:3324 vkCmdCopyBufferToImage");
    q_vkCmdCopyBufferToImage(cb, ta.buffer, b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
}

void vk_exec_copy_texture_to_buffer(const nvn_command_record *r)
{
    const nvn_texture_block blk = block_at(r, 0);
    const uint64_t dst = r->x[3];
    nvn_texture *t = reinterpret_cast<nvn_texture *>(blk.texture);
    if (!t || dst < 0x7240000000ull) return;
    t = vk_alias_follow(t);
    vk_pass_finish(7020);
    const nvn_format_entry *e = nvn_format_info(t->format);
    if (e->bytes_per_block == 0 || e->bytes_per_block == 3) return;
    vk_tex_backend *b = vk_tex(t, 0);
    buffer_copy c;
    if (!plan_buffer_copy(t, blk, b, &c) || c.row_pitch % e->bytes_per_block || !b->image) return;
    if (!guest_span_ok(dst, c, 1)) {
        vkx::once("[vk] texture -> buffer readback outside the guest heap skipped\n");
        return;
    }
    if (packed_bytes(c) > vk_transient_max() ||
        !region_fits(image_region(c, b, 0), c, b, e->bytes_per_block, packed_bytes(c))) {
        vkx::once("[vk] texture -> buffer readback of %llu bytes (blocks of %u) does not fit its image: skipped\n",
                  (unsigned long long)packed_bytes(c), e->bytes_per_block);
        return;
    }
    VkCommandBuffer cb = vk_cmd();
    vk_full_barrier(cb);
    VmaAllocation small_mem = VK_NULL_HANDLE;
    const VkImage small = scaled_source(t, blk, b, cb, &c, &small_mem);
    if (small && (!c.w || !c.h)) {
        vk_defer_image(small, small_mem);
        return;
    }
    // The GPU writes the copied blocks packed; the host puts each row at
    // the guest's pitches, so the readback holds the texels and no more.
    vk_transient_alloc rb;
    vk_readback(&rb, packed_bytes(c));
    const VkBufferImageCopy region = image_region(c, b, 0);
    q_vkCmdCopyImageToBuffer(cb, small ? small : b->image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &region);
    vk_wait_reason = "texture -> buffer readback";
    renderer_flush();
    // Only the bytes the copy wrote: the gaps between rows keep the guest's.
    const auto *in = static_cast<const uint8_t *>(rb.mapped);
    for (uint32_t i = 0; i < c.d; i++)
        for (uint32_t row = 0; row < c.rows; row++) {
            const uint64_t off = i * c.image_pitch + row * c.row_pitch;
            std::memcpy(reinterpret_cast<void *>(dst + off), in + ((uint64_t)i * c.rows + row) * c.row_bytes,
                        c.row_bytes);
        }
    vk_gmem_generation_bump();
    if (small) vk_defer_image(small, small_mem);
}

void vk_exec_copy_texture_records(const nvn_command_record *r, uint64_t flags)
{
    const nvn_texture_block src = block_at(r, 0), dst = block_at(r, 1);
    vk_copy_texture(&src, &dst, flags);
}

void vk_copy_texture(const nvn_texture_block *src_blk, const nvn_texture_block *dst_blk, uint64_t flags)
{
    nvn_texture *src = reinterpret_cast<nvn_texture *>(src_blk->texture);
    nvn_texture *dst = reinterpret_cast<nvn_texture *>(dst_blk->texture);
    if (g_debug_frame == 1)
        std::fprintf(stderr, "[copy] tex->tex %p (fmt %#x) -> %p (fmt %#x) flags %llx\n", (void *)src,
                     src ? src->format : 0, (void *)dst, dst ? dst->format : 0, (unsigned long long)flags);
    vk_exec_write_label("tex2tex");
    if (!src || !dst) return;
    vk_pass_finish(7108);
    static const long devlost = vkx::env_number("TOLVENAR_VK_DEVLOST_TRACE", 0);
    if (devlost == 2) {
        vk_wait_reason = "flush";
        renderer_flush();
    }
    vk_gpuprof_mark(vk_cmd(), "copy texture %ux%u -> %ux%u", src->width, src->height, dst->width, dst->height);
    vk_devlost_note("copy texture %ux%u f%#x -> %ux%u f%#x (%p -> %p)", src->width, src->height, src->format,
                    dst->width, dst->height, dst->format, (void *)src, (void *)dst);
    vk_tex_backend *sb = vk_tex(src, 0);
    vk_tex_backend *db = vk_tex(dst, 1);
    renderer_mark_gpu_owned(dst);
    if (renderer_texture_presented(dst) && src->width == dst->width && src->height == dst->height)
        renderer_texture_mark_presented(src);
    renderer_texture_first_write(dst);
    renderer_texture_level_fresh(dst);
    side s, d;
    if (!plan_side(*src_blk, src, sb, &s) || !plan_side(*dst_blk, dst, db, &d)) return;
    if (g_debug_frame == 1 || vk_copy_trace_on())
        std::fprintf(stderr,
                     "[copytex] %p %ux%u f%#x lv%u (%d,%d %dx%d) [%ux%u] -> %p %ux%u f%#x lv%u (%d,%d %dx%d) [%ux%u] "
                     "phys (%d,%d %dx%d) -> (%d,%d %dx%d) flags %llx\n",
                     (void *)src, src->width, src->height, src->format, s.level, src_blk->region[0],
                     src_blk->region[1], src_blk->region[3], src_blk->region[4], sb->width, sb->height, (void *)dst,
                     dst->width, dst->height, dst->format, d.level, dst_blk->region[0], dst_blk->region[1],
                     dst_blk->region[3], dst_blk->region[4], db->width, db->height, s.x, s.y, s.w, s.h, d.x, d.y, d.w,
                     d.h, (unsigned long long)flags);
    if (vk_copy_opt() != 0 && whole_image(s) && whole_image(d) && vk_alias_try(src, dst)) {
        if (vk_copy_trace_on()) std::fprintf(stderr, "[ct] alias made %p -> %p\n", (void *)src, (void *)dst);
        return;
    }
    vk_alias_resolve(dst, 0, "copy dst");
    if (vk_alias_count()) {
        nvn_texture *from = vk_alias_follow(src);
        if (from != src && from->backend) s.b = from->backend;
    }
    vk_full_barrier(vk_cmd());
    const uint32_t ss = s.b->samples ? s.b->samples : 1, ds = d.b->samples ? d.b->samples : 1;
    const bool same_extent = s.w == d.w && s.h == d.h;
    if (ss > 1 && ds == 1) {
        if (same_extent) record_resolve(s, d);
    } else if (ss == ds) {
        if (same_extent && s.b->format == d.b->format)
            record_copy(s, d);
        else
            record_blit(s, d, flags);
    }
}

uint8_t vk_blit_support(uint32_t format)
{
    static uint8_t cache[256];
    if (format >= 256) {
        VkFormatProperties p{};
        vkGetPhysicalDeviceFormatProperties(g_vk.phys, (VkFormat)format, &p);
        return (uint8_t)(((p.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT) ? 2 : 0) |
                         ((p.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_DST_BIT) ? 4 : 0));
    }
    if (!(cache[format] & 1)) {
        VkFormatProperties p{};
        vkGetPhysicalDeviceFormatProperties(g_vk.phys, (VkFormat)format, &p);
        cache[format] = (uint8_t)(1 | ((p.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT) ? 2 : 0) |
                                  ((p.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_DST_BIT) ? 4 : 0));
    }
    return cache[format] & 6;
}

int vk_copy_linear_ok(uint32_t nvn_format)
{
    // Integer formats: a filter would mix values that are not magnitudes.
    static const uint32_t nearest[] = {3, 4, 8, 9, 11, 12, 15, 16, 20, 21, 23, 24, 39, 40, 44, 45, 47, 48, 62};
    for (uint32_t f : nearest)
        if (f == nvn_format) return 0;
    return 1;
}

int vk_copy_trace_on(void)
{
    static const char *list = std::getenv("TOLVENAR_COPY_TRACE");
    static uint64_t frame = ~0ull;
    static int on;
    if (!list) return 0;
    const uint64_t now = renderer_present_count();
    if (now == frame) return on;
    frame = now;
    on = 0;
    for (const char *p = list; *p;) {
        char *end = nullptr;
        const unsigned long long n = std::strtoull(p, &end, 10);
        if (end == p) break;
        if (n == now) on = 1;
        p = *end == ',' ? end + 1 : end;
    }
    if (on) std::fprintf(stderr, "[ct] ===== frame %llu\n", (unsigned long long)now);
    return on;
}

}  // extern "C"
