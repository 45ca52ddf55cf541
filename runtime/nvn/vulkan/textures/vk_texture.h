#pragma once
/* Host textures: the Vulkan image behind each NVN texture (its backend
 * record), the upload of guest texels into it, the NVN-to-Vulkan format map,
 * image views and samplers.
 *
 * Everything here runs on the executing thread (the render worker when it
 * runs) and is not locked, except renderer_upload_rgba (any thread, under the
 * upload mutex) and the format map (any thread). */
#include <stdint.h>

#include <vk_mem_alloc.h>

#ifdef __cplusplus
#include <atomic>
extern "C" {
#endif

struct nvn_texture;
struct nvn_texture_view;
struct nvn_sampler_state;

#define VK_TEX_MAX_SHARERS 8
#define VK_TEX_VIEW_FORMATS 3

/* Scale classes of a backend: what render scale its image takes. */
enum vk_scale_class {
    VK_SCALE_NONE = 0,   /* unscaled */
    VK_SCALE_WIDE = 1,   /* a wide render target: the render scale pair */
    VK_SCALE_NARROW = 2, /* a narrow target: the smaller scale on both axes */
};

/* The Vulkan image behind one nvn_texture, or behind several that describe
 * the same guest memory (the owner and up to 8 sharers). Allocated zeroed and
 * hung on the texture's backend field; freed when its last texture goes. */
typedef struct vk_tex_backend {
    VkImage image;
    VmaAllocation mem;
    uint32_t format;    /* VkFormat of the image as created */
    uint32_t view_type; /* default VkImageViewType */
    uint32_t width, height, depth, layers, levels, samples; /* as created (scaled) */
    uint32_t aspect; /* VkImageAspectFlags: 1 colour, 2 depth, 4 stencil */
    uint8_t gpu_owned; /* the GPU or a host frame writes it: no guest uploads */
    uint8_t uploaded;
    uint8_t dynamic; /* contents changed after the first upload */
    uint64_t full_hash;
    uint64_t sampled_hash;
    uint64_t check_frame;
    uint64_t full_hash_frame;
    uint64_t first_upload_frame;
    uint8_t first_upload_zero;
    uint32_t page_cookie;
    uint8_t scale_class; /* enum vk_scale_class */
    uint8_t presented;
    uint64_t first_write_frame; /* present count + 1 of the last first-write answer */
    uint64_t frame_fresh_frame; /* the same for the frame-fresh answer */
    uint32_t level_changes_seen;
    float scale_x, scale_y; /* applied at creation */
    /* Pending host frame (renderer_upload_rgba), under the upload mutex. */
    uint8_t *host_pixels;
    uint32_t host_width, host_height, host_stride;
    uint8_t astc_block_w; /* 0: not decoded from ASTC on the host */
    uint8_t astc_block_h;
    uint8_t astc_srgb;
    int32_t patch_id1;  /* texture-patch index + 1; 0 = not identified yet */
    int32_t patch_gen;  /* texture-patch generation of the last upload */
    int32_t live_index; /* 1-based place of the owner in the live list; 0 = none */
    struct vk_tex_backend *bucket_next;
    int32_t bucket;
    struct nvn_texture *sharers[VK_TEX_MAX_SHARERS];
    uint32_t sharer_count;
    uint8_t storage; /* the image has storage usage */
    uint8_t view_format_count;
    uint32_t view_formats[VK_TEX_VIEW_FORMATS];
    uint8_t storage_tried;
    /* Read by the executor. */
    uint32_t image_type;    /* VkImageType */
    uint8_t scene_target;   /* set by the executor */
    uint32_t sampled_barrier_epoch;    /* owned by the executor */
    uint32_t attachment_barrier_epoch; /* owned by the executor */
    uint32_t attachment_epoch;         /* owned by the executor */
    uint64_t pass_stamp;    /* the executor's pass that last bound it to a draw */
    uint64_t written_pass;  /* the pass that last bound it as a storage image */
    /* Bookkeeping. */
    struct nvn_texture *owner;
    uint64_t alloc_size; /* counted in g_tex_bytes */
    uint8_t fallback;    /* RGBA8 stand-in: cleared, never written from guest memory */
    uint8_t array2d;     /* a 3D image made 2D-array compatible */
    uint8_t window_lined; /* the outside-guest-memory line was printed */
} vk_tex_backend;

/* ---- backend records ---- */

void renderer_set_scale(float x, float y);
void renderer_get_scale(float *x, float *y);
/* The backend's scale pair when it has a scale class, else 1.0 and 1.0. */
void renderer_texture_scale(struct nvn_texture *texture, float *x, float *y);
/* Per-frame marks; each answers 0 for a texture without backend. */
uint8_t renderer_texture_first_write(struct nvn_texture *texture);
uint8_t renderer_texture_frame_fresh(struct nvn_texture *texture);
uint8_t renderer_texture_level_fresh(struct nvn_texture *texture);
void renderer_texture_mark_presented(struct nvn_texture *texture);
uint8_t renderer_texture_presented(struct nvn_texture *texture);
/* Get or make the backend, then set or read GPU-owned. */
void renderer_mark_gpu_owned(struct nvn_texture *texture);
uint8_t renderer_is_gpu_owned(struct nvn_texture *texture);
/* Once per presented frame. */
void vk_level_change_check(void);
/* The game flushed [address, address + size) of pool memory. */
void backend_pool_written(uint64_t address, uint64_t size);
/* The texture object at `texture` (an nvn_texture) is released: its Vulkan
 * objects go once the submission that last used them has completed. The
 * caller frees the texture object itself. */
void backend_texture_destroyed(uint64_t texture);
/* Releases every backend. */
void vk_textures_reset(void);
/* Gives the texture's image storage usage, keeping its contents (copied on
 * cb); 1 when it did. Tried once per backend. */
int vk_tex_add_storage(struct nvn_texture *texture, VkCommandBuffer cb);
/* The first-use barrier of every runtime image: undefined to general, all
 * levels and layers, to all commands with memory reads and writes. */
void vk_image_init_layout(VkCommandBuffer cb, VkImage image, uint32_t aspect);

/* ---- upload ---- */

/* The texture's backend, made or brought up to date from guest memory (or
 * from a pending host frame). mark_gpu_owned = 1 only marks it GPU-owned. */
vk_tex_backend *vk_tex(struct nvn_texture *texture, uint8_t mark_gpu_owned);
/* Hands one 8-bit RGBA host frame to the texture (any thread); copied on the
 * next vk_tex. Frames with a stride below 4 x width or not a multiple of 4,
 * and null or empty frames, are refused with a line; the image keeps its
 * contents. */
void renderer_upload_rgba(struct nvn_texture *texture, const void *pixels, uint32_t width, uint32_t height,
                          uint32_t stride);

/* ---- formats ---- */

/* Map value of an NVN format: bits 0-31 VkFormat, bit 32 three bytes a texel
 * expanded to four, bit 40 alpha reads as one. Safe from any thread. */
#define VK_FORMAT_MAP_EXPAND3 (1ull << 32)
#define VK_FORMAT_MAP_ALPHA_ONE (1ull << 40)
uint64_t vk_format(uint32_t nvn_format);
uint8_t renderer_format_is_depth(uint32_t nvn_format);
uint8_t renderer_format_has_stencil(uint32_t nvn_format);
uint8_t vk_format_alpha_one(uint32_t nvn_format);
uint8_t renderer_format_alpha_one(uint32_t nvn_format);
/* The Vulkan format of NVN's depth24-stencil8 (decided once). */
VkFormat vk_depth24_stencil8(void);
/* Bytes of one block of a format of the map (0 for formats outside it). */
uint32_t vk_format_block_bytes(VkFormat format);

/* ---- views and samplers ---- */

/* Counts every removal from the view cache. */
extern uint64_t vk_view_gen;
/* Set once a view shape had to be replaced by a dummy. */
extern uint8_t vk_view_mismatch;

/* A cached view of the record's image; null when creation fails. */
VkImageView vk_image_view(vk_tex_backend *record, uint32_t view_type, uint32_t format, uint32_t base_level,
                          uint32_t level_count, uint32_t base_layer, uint32_t layer_count, const uint32_t swizzle[4],
                          uint32_t aspect);
/* The view a draw binds for a texture unit (kind: the shader texture kind
 * 0 1D, 1 2D, 2 3D, 3 cube, 4 2D array, 5 cube array, 6 1D array), a render
 * target or a storage image (write = 1). view may be null; use_view says
 * whether it counts. Null when no view could be made: bind a dummy. */
VkImageView vk_view(struct nvn_texture *texture, const struct nvn_texture_view *view, uint8_t use_view,
                    uint8_t write, uint32_t kind);
void vk_views_forget(vk_tex_backend *record);
VkImageView vk_dummy_view(uint32_t kind);
VkImageView vk_dummy_storage_view(void);
VkImageView vk_storage_view(struct nvn_texture *texture);
/* The variant of the sampler for the current texture-filtering setting. */
VkSampler vk_sampler(struct nvn_sampler_state *sampler);
/* A clamp-to-edge sampler, nearest (0) or linear (1). */
VkSampler vk_default_sampler(uint8_t linear);

#ifdef __cplusplus
}

/* Bytes of all live backend images, and the part decoded from ASTC. */
extern "C" std::atomic<uint64_t> g_tex_bytes, g_tex_astc_bytes;
/* Upload counters, read and cleared by the statistics line. */
extern "C" std::atomic<uint64_t> prof_tex_checks, prof_tex_samples, prof_tex_full, prof_tex_full_bytes, prof_tex_dyn,
    prof_tex_watch_skips, prof_views_created;
/* Nanoseconds spent uploading; -1 until upload timing is switched on. */
extern "C" std::atomic<int64_t> prof_up_ns;

/* The frame change detection counts by (vk_frame_counter unless a test set
 * its own source); texture units keep their views for such a frame. */
uint64_t vk_tex_frame(void);
#endif
