/* The second half of an upload: every level of every layer made linear (on
 * the host, or by the GPU deswizzle for large block-linear levels), 3-byte
 * texels expanded, ASTC decoded on the host where the device cannot sample
 * it, texture patches applied, and copied from the transient ring into the
 * image; with the upload diagnostics of the host path. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core/plat/plat.h"
#include "runtime/game/texpatch.h"
#include "runtime/nvn/texdata/astc_decode.h"
#include "runtime/nvn/texdata/tegra_swizzle.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/textures/vk_calls_up.h"
#include "runtime/nvn/vulkan/textures/vk_tex_internal.h"
#include "runtime/nvn/vulkan/textures/vk_tex_upload_internal.h"
#include "runtime/nvn/vulkan/device/vkq.h"

namespace {

// Grow-only buffer reused across calls. A pointer from scratch() is valid only until the next call
// that grows it.
std::vector<uint8_t> g_scratch;

uint8_t *scratch(uint64_t size)
{
    if (g_scratch.size() < size) g_scratch.resize(size);
    return g_scratch.data();
}

bool env_present(const char *name) { return std::getenv(name) != nullptr; }

// One level of one layer, as the Tegra layout gives it.
struct level_job {
    // Guest address of this level in this layer.
    const uint8_t *src;
    tegra_level_desc ld;
    uint32_t bpb, bw, bh; /* bytes per block, block footprint in texels */
    uint32_t level, layer;
    // Pitch-linear when true, which switches both the size and the linearise path to stride-based
    // rows.
    bool linear;
    uint64_t stride;
};

uint64_t source_bytes(const level_job &j)
{
    // Pitch-linear size is stride times block rows times slices. Example: stride 256, 64 block
    // rows and depth 0 give 16384 bytes.
    if (j.linear) return j.stride * j.ld.height_blocks * (j.ld.depth ? j.ld.depth : 1);
    return tegra_block_linear_size(j.ld.width_blocks, j.ld.height_blocks, j.ld.depth, j.bpb, j.ld.block_height_log2,
                                   j.ld.block_depth_log2);
}

// Packed rows of blocks from the guest bytes (row by row for pitch-linear data).
void linearise(const level_job &j, uint8_t *dst)
{
    // row is the packed size with no padding. Example: 10 blocks of 4 bytes give 40 bytes. With a
    // stride of 64, the 24 trailing bytes of each source row are dropped.
    const uint64_t row = (uint64_t)j.ld.width_blocks * j.bpb;
    if (j.linear) {
        const uint64_t rows = (uint64_t)j.ld.height_blocks * (j.ld.depth ? j.ld.depth : 1);
        for (uint64_t y = 0; y < rows; y++) std::memcpy(dst + y * row, j.src + y * j.stride, row);
        return;
    }
    tegra_deswizzle(j.src, dst, j.ld.width_blocks, j.ld.height_blocks, j.ld.depth, j.bpb, j.ld.block_height_log2,
                    j.ld.block_depth_log2);
}

void copy_to_image(VkCommandBuffer cb, vk_tex_backend *b, const level_job &j, VkBuffer buf, uint64_t offset,
                   uint32_t row_texels, uint32_t image_rows)
{
    VkBufferImageCopy c{};
    c.bufferOffset = offset;
    c.bufferRowLength = row_texels;
    c.bufferImageHeight = image_rows;
    // For a record that has a depth aspect, only depth is copied. Combined depth and stencil
    // images never reach this point, because vk_tex_copy_levels returns early for them.
    const uint32_t aspect = (b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? (uint32_t)VK_IMAGE_ASPECT_DEPTH_BIT : b->aspect;
    // Layers go to array layers only when the image has depth 1. For a 3D image the base layer is
    // 0 and depth comes from the extent instead.
    c.imageSubresource = {aspect, j.level, b->depth == 1 ? j.layer : 0, 1};
    // Level size of the image, never below 1. Example: width 100 at level 7 gives 100 >> 7 = 0,
    // which becomes 1.
    const uint32_t iw = b->width >> j.level ? b->width >> j.level : 1;
    const uint32_t ih = b->height >> j.level ? b->height >> j.level : 1;
    const bool one_d = b->view_type == VK_IMAGE_VIEW_TYPE_1D || b->view_type == VK_IMAGE_VIEW_TYPE_1D_ARRAY;
    // The copy extent is clamped to the image's level size, so it cannot run past the image. 1D
    // images always get height 1.
    c.imageExtent.width = j.ld.width < iw ? j.ld.width : iw;
    c.imageExtent.height = one_d ? 1 : (j.ld.height < ih ? j.ld.height : ih);
    c.imageExtent.depth = b->depth == 1 ? 1 : j.ld.depth;
    vk_watch(b->image, "texture upload");
    q_vkCmdCopyBufferToImage(cb, buf, b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
    vk_dl_note_upload(b->image, c.imageExtent.width, c.imageExtent.height, j.level);
}

void upload_astc(VkCommandBuffer cb, vk_tex_backend *b, const level_job &j, int32_t patch)
{
    const uint64_t blocks = (uint64_t)j.ld.width_blocks * j.ld.height_blocks;
    // Only one slice is linearised, so the compressed data fits in width_blocks * height_blocks
    // blocks.
    uint8_t *buf = scratch(blocks * ASTC_BLOCK_BYTES);
    level_job one = j;
    one.ld.depth = 1;
    linearise(one, buf);
    // Patches apply to layer 0 only, and to the compressed blocks before decoding.
    if (j.layer == 0 && patch >= 0)
        texpatch_apply(patch, j.level, buf, j.ld.width, j.ld.height, j.ld.width_blocks * ASTC_BLOCK_BYTES);
    vk_transient_alloc ta;
    {
        vk_prof_span span(g_upload_prof.transient);
        // Four bytes per decoded texel, the size astc_decode_ldr writes into the mapped ring
        // space.
        vk_transient(&ta, (uint64_t)j.ld.width * j.ld.height * 4, 16);
    }
    astc_decode_ldr(buf, j.ld.width, j.ld.height, b->astc_block_w, b->astc_block_h, b->astc_srgb,
                    static_cast<uint8_t *>(ta.mapped));
    level_job flat = j;
    flat.ld.depth = 1;
    // The row length and image height are the level's texel size, because the decoded data has no
    // block padding.
    copy_to_image(cb, b, flat, ta.buffer, ta.offset, j.ld.width, j.ld.height);
}

/* ---- diagnostics of the host path ---- */

struct check_key {
    uint32_t w, h, fmt;
    uint64_t addr;
};
// Keys already checked. The list stops growing at 8192 keys, after which unseen textures are
// counted but not checked.
std::vector<check_key> g_checked;
uint64_t g_check_total;

// Diagnostic run when TAVO_CHECK_TEX is set. It scores the level's raw bytes under block heights 1
// to 16 GOBs (log2 0 to 4) and logs when another height looks clearly smoother than the one in the
// layout. Each texture is checked at most once.
void check_tex(const nvn_texture *t, const level_job &j)
{
    g_check_total++;
    for (const check_key &k : g_checked)
        if (k.w == t->width && k.h == t->height && k.fmt == t->format && k.addr == t->address) return;
    if (g_checked.size() >= 8192) return;
    g_checked.push_back({t->width, t->height, t->format, t->address});
    const uint64_t len = source_bytes(j);
    double r[5];
    int best = -1;
    for (int i = 0; i < 5; i++) {
        r[i] = tegra_layout_roughness(j.src, len, j.ld.width_blocks, j.ld.height_blocks, j.bpb, i);
        // A negative roughness is skipped as unusable. best stays -1 when no candidate gives a
        // score.
        if (r[i] >= 0 && (best < 0 || r[i] < r[best])) best = i;
    }
    const int own = j.ld.block_height_log2;
    // Logs only when the best score is under 80% of the layout's own. Example: own 100 and best 79
    // log, while best 80 stays silent.
    if (best < 0 || best == own || own < 0 || own > 4 || !(r[own] * 0.8 > r[best])) return;
    std::fprintf(stderr,
                 "[check-tex] %ux%u fmt %#x flags %#x lv %u addr %llx: block height %u GOBs looks wrong, %u is smoother "
                 "(roughness %.1f %.1f %.1f %.1f %.1f) [%llu of %llu checked]\n",
                 t->width, t->height, t->format, t->flags, j.level, (unsigned long long)t->address, 1u << own,
                 1u << best, r[0], r[1], r[2], r[3], r[4], (unsigned long long)g_checked.size(),
                 (unsigned long long)g_check_total);
}

void trace_3d(const nvn_texture *t, const vk_tex_backend *b, const level_job &j, const uint8_t *lin, uint64_t size)
{
    static int lines;
    // Function-local counter, so only the first 24 3D uploads are traced in the whole run.
    if (lines >= 24) return;
    lines++;
    uint64_t nz = 0;
    for (uint64_t i = 0; i < size; i++) nz += lin[i] != 0;
    std::fprintf(stderr, "[vk] 3D texture upload %ux%ux%u nvn fmt %#x (vk %d): %llu of %llu bytes non-zero, src %llx, flags %#x%c",
                 j.ld.width, j.ld.height, j.ld.depth, t->format, (int)b->format, (unsigned long long)nz,
                 (unsigned long long)size, (unsigned long long)t->address, t->flags, '\n');
    // The raw dump and per-slice means need TAVO_TRACE_CB and 4-byte blocks, because the means
    // read each texel as four byte channels.
    if (!env_present("TAVO_TRACE_CB") || j.bpb != 4) return;
    char path[64];
    std::snprintf(path, sizeof path, "build/vol_%llx.bin", (unsigned long long)t->address);
    if (FILE *f = std::fopen(path, "wb")) {
        // The file holds at most the first 16384 source bytes of the level.
        const uint64_t n = source_bytes(j) < 16384 ? source_bytes(j) : 16384;
        std::fwrite(j.src, 1, n, f);
        std::fclose(f);
    }
    std::fprintf(stderr, "[vk]   bh_log2 %u bd_log2 %u\n", j.ld.block_height_log2, j.ld.block_depth_log2);
    const uint64_t slice = (uint64_t)j.ld.width_blocks * j.ld.height_blocks * 4;
    for (uint32_t z = 0; z < j.ld.depth; z++) {
        const uint8_t *p = lin + z * slice;
        uint64_t sum[4] = {0, 0, 0, 0};
        // i & 3 sends each byte to its channel. n is the number of texels in a slice, at least 1.
        for (uint64_t i = 0; i < slice; i++) sum[i & 3] += p[i];
        const uint64_t n = slice / 4 ? slice / 4 : 1;
        std::fprintf(stderr, "[vk]   z %u mean %llu %llu %llu %llu  first %u %u %u %u\n", z,
                     (unsigned long long)(sum[0] / n), (unsigned long long)(sum[1] / n),
                     (unsigned long long)(sum[2] / n), (unsigned long long)(sum[3] / n), p[0], p[1], p[2], p[3]);
    }
}

void upload_plain(VkCommandBuffer cb, vk_tex_backend *b, const nvn_texture *t, const level_job &j, int32_t patch)
{
    const uint64_t map = vk_format(t->format);
    // Three-byte texels are widened to four when the format table asks for it. out_row and dsize
    // then use 4 bytes per block.
    const bool expand = (map & VK_FORMAT_MAP_EXPAND3) && j.bpb == 3;
    const uint32_t depth = j.ld.depth ? j.ld.depth : 1;
    const uint64_t row = (uint64_t)j.ld.width_blocks * j.bpb;
    const uint64_t out_row = expand ? (uint64_t)j.ld.width_blocks * 4 : row;
    const uint64_t dsize = out_row * j.ld.height_blocks * depth;
    // Environment flags are read once on the first call; changing them later has no effect.
    static const bool check = env_present("TAVO_CHECK_TEX");
    static const bool trace = env_present("TAVO_TRACE_3D");
    static const bool dz_check = env_present("TAVO_DZ_CHECK");

    // Checks only the base level of layer 0, and only for block-linear, non-scalable 2D data more
    // than 8 block rows tall.
    if (check && j.level == 0 && j.layer == 0 && !j.linear && depth == 1 && j.ld.height_blocks > 8 &&
        !(t->flags & NVN_TEXTURE_FLAG_SCALABLE))
        check_tex(t, j);

    vk_transient_alloc ta{};
    bool gpu = false;
    // The GPU path takes block-linear data that needs no host-side change: no expansion, no patch,
    // and no check or trace that must see host bytes. The level must also be at least 16384 bytes
    // with 4, 8 or 16 bytes per block. Example: 64x64 blocks of 4 bytes give exactly 16384 and
    // qualify.
    if (!j.linear && !expand && patch < 0 && !check && !trace && row * j.ld.height_blocks * depth >= 16384 &&
        (j.bpb == 4 || j.bpb == 8 || j.bpb == 16) && depth < 65536 && j.ld.height_blocks < 65536) {
        gpu = vk_gpu_deswizzle(cb, j.src, (uint32_t)row, j.ld.height_blocks, depth, (uint32_t)j.ld.block_height_log2,
                               (uint32_t)j.ld.block_depth_log2, &ta);
        if (gpu && dz_check) {
            // The host copy is handed to vk_dz_check_add, which frees it. If malloc fails, this
            // level is just not checked.
            auto *host = static_cast<uint8_t *>(std::malloc(dsize));
            if (host) {
                linearise(j, host);
                vk_dz_check_add(host, static_cast<uint8_t *>(ta.mapped), dsize, j.ld.width, j.ld.height, t->format,
                                j.level);
            }
        }
    }
    // The host path runs when the GPU path was not eligible or declined, for example because no
    // descriptor set was free.
    if (!gpu) {
        {
            vk_prof_span span(g_upload_prof.transient);
            vk_transient(&ta, dsize, 16);
        }
        uint8_t *dst = static_cast<uint8_t *>(ta.mapped);
        if (expand) {
            // Expansion goes through scratch because the ring space is sized for the 4-byte
            // output, not the packed source.
            uint8_t *tmp = scratch(row * j.ld.height_blocks * depth);
            linearise(j, tmp);
            vk_tex_expand3(tmp, dst, (uint64_t)j.ld.width_blocks * j.ld.height_blocks * depth);
        } else {
            linearise(j, dst);
        }
        // The patch sees the data after expansion, so it is handed out_row as the row pitch.
        if (j.layer == 0 && patch >= 0)
            texpatch_apply(patch, j.level, dst, j.ld.width, j.ld.height, (uint32_t)out_row);
        if (trace && j.level == 0 && depth >= 2) trace_3d(t, b, j, dst, dsize);
    }
    // Row length and height are given in texels: block counts times the block footprint. Example:
    // 25 blocks across with 4-texel blocks give 100.
    copy_to_image(cb, b, j, ta.buffer, ta.offset, j.bw * j.ld.width_blocks, j.bh * j.ld.height_blocks);
}

}  // namespace

void vk_tex_copy_levels(nvn_texture *texture, vk_tex_backend *b)
{
    const nvn_texture *t = texture;
    // Both aspects cannot come from one buffer copy.
    if ((b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) && (b->aspect & VK_IMAGE_ASPECT_STENCIL_BIT)) return;
    const nvn_format_entry *e = nvn_format_info(t->format);
    uint32_t layers = t->layout.layers ? t->layout.layers : 1;
    // A 2D array image with fewer layers than the layout gets only the layers it has. 3D images
    // keep the layout's count here, and copy_to_image sends every layer to base 0.
    if (b->layers < layers && b->depth == 1) layers = b->layers;
    // Copies only the levels that both the layout and the image have.
    const uint32_t levels = t->layout.levels < b->levels ? t->layout.levels : b->levels;
    const uint64_t layer_size = tegra_layer_size(&t->layout);
    // patch_id1 is stored plus one, so 0 means no patch and yields -1.
    const int32_t patch = b->patch_id1 - 1;
    static const bool prof = env_present("TAVO_PROF_UPLOAD");
    VkCommandBuffer cb;
    {
        vk_prof_span span(g_upload_prof.cmd);
        cb = vk_upload_cmd();
    }
    for (uint32_t layer = 0; layer < layers; layer++) {
        for (uint32_t level = 0; level < levels; level++) {
            const uint64_t t0 = plat_now_ns(), transient0 = g_upload_prof.transient;
            level_job j{};
            tegra_level(&j.ld, &t->layout, level);
            // Guest address plus the whole layers before this one, plus the level's offset within
            // the layer.
            j.src = reinterpret_cast<const uint8_t *>(t->address + layer * layer_size + j.ld.offset);
            j.bpb = e->bytes_per_block;
            j.bw = e->block_width;
            j.bh = e->block_height;
            j.level = level;
            j.layer = layer;
            j.linear = (t->flags & NVN_TEXTURE_FLAG_LINEAR) != 0;
            j.stride = t->stride;
            // Levels whose source range is not inside guest memory are skipped, not failed.
            if (!plat_guest_contains((uint64_t)(uintptr_t)j.src, source_bytes(j))) continue;
            if (b->astc_block_w)
                upload_astc(cb, b, j, patch);
            else
                upload_plain(cb, b, t, j, patch);
            const uint64_t ns = plat_now_ns() - t0;
            // Copy time leaves out the time spent in the transient-allocation spans during this
            // level, which g_upload_prof.transient counts separately.
            g_upload_prof.copy += ns - (g_upload_prof.transient - transient0);
            // With TAVO_PROF_UPLOAD set, levels that took over 2 ms are logged.
            if (prof && ns > 2000000) {
                std::fprintf(stderr,
                             "[upload]   level %u layer %u: %ux%ux%u blocks, bpb %u, bh %u bd %u, linear %d, base %d, "
                             "%ux%u image\n",
                             level, layer, j.ld.width_blocks, j.ld.height_blocks, j.ld.depth, j.bpb,
                             j.ld.block_height_log2, j.ld.block_depth_log2, (int)j.linear,
                             b->depth == 1 ? (int)layer : 0, b->width, b->height);
            }
        }
    }
}
