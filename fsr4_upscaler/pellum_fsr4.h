#pragma once
/* The boundary between the runtime and the FSR 4 library pellum_fsr4: the one
 * export, its versioned table of five functions and the per-frame
 * description. Both sides are built from this header; the byte layout is the
 * contract (checked below), so a field is never moved or widened.
 *
 * Every bool that crosses the boundary is an int32_t (1 success, 0 failure)
 * and no exception crosses it: the library catches everything at the table. */
#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's file name on this platform and its one export. */
#define PELLUM_FSR4_LIBRARY_NAME "pellum_fsr4.so"
#define PELLUM_FSR4_GET_API_NAME "pellum_fsr4_get_api"
/* The only table version the library hands out (the caller compares the low
 * 32 bits of the version field with it). */
#define PELLUM_FSR4_API_VERSION 2

typedef struct Fsr4ContextHandle Fsr4ContextHandle; /* opaque */

/* The per-frame description: filled by the caller, only read by the library
 * (it copies what it needs before recording). All four images are used in
 * VK_IMAGE_LAYOUT_GENERAL. */
typedef struct DispatchDesc {
    VkCommandBuffer command_buffer; /* recording, outside any render pass */
    VkImage color_image;            /* not read */
    VkImageView color_view;         /* "r_input_color" */
    uint32_t render_width, render_height;
    VkImage depth_image;            /* not read */
    VkImageView depth_view;         /* "r_depth" */
    uint32_t depth_width, depth_height;   /* not read */
    VkImage motion_image;           /* not read */
    VkImageView motion_view;        /* "r_velocity" */
    uint32_t motion_width, motion_height; /* not read */
    VkImage output_image;           /* not read */
    VkImageView output_view;        /* written: "rw_rcas_output", or "rw_mlsr_output_color" without sharpening */
    uint32_t output_width, output_height; /* also select the size tier */
    float jitter_x, jitter_y;       /* pixels, passed to the shaders unchanged */
    uint32_t reset;                 /* non-zero: history is discarded this frame */
    uint32_t model;                 /* 0: the "_m0" model folders, else "_m1" */
    float sharpness;                /* > 0 runs "rcas" with this strength (above 1 acts as 1) */
    uint32_t reserved;              /* not read; the caller writes 0 */
} DispatchDesc;

typedef struct Fsr4Api {
    uint64_t version; /* PELLUM_FSR4_API_VERSION */
    /* A context on the "INT8 Lite" model variant, or null (with a line on
     * standard error). asset_dir must not be null. */
    Fsr4ContextHandle *(*create)(VkPhysicalDevice phys, VkDevice dev, const char *asset_dir);
    /* Frees the context and every Vulkan object it made; null is ignored.
     * Only once the GPU has finished every frame it recorded. */
    void (*destroy)(Fsr4ContextHandle *ctx);
    /* Per-size resources and pipelines for an output size (1..3840 x
     * 1..2160) and model (0 "_m0", else "_m1"). 1 on success, 0 with the
     * reason in last_error. */
    int32_t (*prepare)(Fsr4ContextHandle *ctx, uint32_t output_width, uint32_t output_height, int32_t model);
    /* Records one upscaled frame into desc->command_buffer; prepares on its
     * own for a new output size or model. 1 on success, 0 with the reason in
     * last_error (commands recorded before a failure stay recorded). At most
     * 8 dispatches of one context may be pending on the GPU. */
    int32_t (*dispatch)(Fsr4ContextHandle *ctx, const DispatchDesc *desc);
    /* The context's last error, "" when none; never null. Valid until the
     * next call on that context. */
    const char *(*last_error)(Fsr4ContextHandle *ctx);
} Fsr4Api;

/* The table when version is PELLUM_FSR4_API_VERSION, else null. */
typedef const Fsr4Api *(*PFN_pellum_fsr4_get_api)(int version);
const Fsr4Api *pellum_fsr4_get_api(int version);

#ifdef __cplusplus
}
#endif

#define PELLUM_FSR4_CHECK_OFFSET(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), #type "." #field " moved")
static_assert(sizeof(void *) == 8, "the boundary is laid out for 64-bit pointers");
PELLUM_FSR4_CHECK_OFFSET(Fsr4Api, version, 0);
PELLUM_FSR4_CHECK_OFFSET(Fsr4Api, create, 8);
PELLUM_FSR4_CHECK_OFFSET(Fsr4Api, destroy, 16);
PELLUM_FSR4_CHECK_OFFSET(Fsr4Api, prepare, 24);
PELLUM_FSR4_CHECK_OFFSET(Fsr4Api, dispatch, 32);
PELLUM_FSR4_CHECK_OFFSET(Fsr4Api, last_error, 40);
static_assert(sizeof(Fsr4Api) == 48, "Fsr4Api is 48 bytes");
PELLUM_FSR4_CHECK_OFFSET(DispatchDesc, command_buffer, 0x00);
PELLUM_FSR4_CHECK_OFFSET(DispatchDesc, color_image, 0x08);
PELLUM_FSR4_CHECK_OFFSET(DispatchDesc, color_view, 0x10);
PELLUM_FSR4_CHECK_OFFSET(DispatchDesc, render_width, 0x18);
PELLUM_FSR4_CHECK_OFFSET(DispatchDesc, render_height, 0x1C);
PELLUM_FSR4_CHECK_OFFSET(DispatchDesc, depth_image, 0x20);
PELLUM_FSR4_CHECK_OFFSET(DispatchDesc, depth_view, 0x28);
PELLUM_FSR4_CHECK_OFFSET(DispatchDesc, depth_width, 0x30);
PELLUM_FSR4_CHECK_OFFSET(DispatchDesc, depth_height, 0x34);
PELLUM_FSR4_CHECK_OFFSET(DispatchDesc, motion_image, 0x38);
PELLUM_FSR4_CHECK_OFFSET(DispatchDesc, motion_view, 0x40);
PELLUM_FSR4_CHECK_OFFSET(DispatchDesc, motion_width, 0x48);
PELLUM_FSR4_CHECK_OFFSET(DispatchDesc, motion_height, 0x4C);
PELLUM_FSR4_CHECK_OFFSET(DispatchDesc, output_image, 0x50);
PELLUM_FSR4_CHECK_OFFSET(DispatchDesc, output_view, 0x58);
PELLUM_FSR4_CHECK_OFFSET(DispatchDesc, output_width, 0x60);
PELLUM_FSR4_CHECK_OFFSET(DispatchDesc, output_height, 0x64);
PELLUM_FSR4_CHECK_OFFSET(DispatchDesc, jitter_x, 0x68);
PELLUM_FSR4_CHECK_OFFSET(DispatchDesc, jitter_y, 0x6C);
PELLUM_FSR4_CHECK_OFFSET(DispatchDesc, reset, 0x70);
PELLUM_FSR4_CHECK_OFFSET(DispatchDesc, model, 0x74);
PELLUM_FSR4_CHECK_OFFSET(DispatchDesc, sharpness, 0x78);
PELLUM_FSR4_CHECK_OFFSET(DispatchDesc, reserved, 0x7C);
static_assert(sizeof(DispatchDesc) == 128, "DispatchDesc is 128 bytes");
