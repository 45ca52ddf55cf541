#pragma once
// The descriptions the tool passes to AMD's FidelityFX API for Direct3D 12,
// as far as the tool fills and reads them. Every description begins with a
// 64-bit type and a pointer to the next description of a chain; fields take
// their natural alignment. The library is AMD's; nothing else of it is assumed.
#include <cstddef>
#include <cstdint>

struct ffx_header {
    uint64_t type;
    ffx_header *next;
};

constexpr uint64_t FFX_QUERY_VERSIONS = 4;
constexpr uint64_t FFX_OVERRIDE_VERSION = 5;
constexpr uint64_t FFX_QUERY_PROVIDER = 6;
constexpr uint64_t FFX_BACKEND_DX12 = 2;
constexpr uint64_t FFX_CREATE_UPSCALE = 0x10000;
constexpr uint64_t FFX_DISPATCH_UPSCALE = 0x10001;
constexpr uint32_t FFX_UPSCALE_FLAGS = 33;

// Message callback: type 0 is an error, anything else a warning. The text is
// the platform's wide characters (32-bit wchar_t here).
typedef void (*ffx_message_fn)(uint32_t type, const wchar_t *text);

struct ffx_query_versions {
    ffx_header header;            // FFX_QUERY_VERSIONS
    uint64_t create_desc_type;    // FFX_CREATE_UPSCALE
    void *device;
    uint64_t *count;              // in: capacity of the arrays (when given); out: versions
    uint64_t *ids;                // null to learn the count
    const char **names;
};

struct ffx_dims {
    uint32_t width;
    uint32_t height;
};

struct ffx_create_upscale {
    ffx_header header;            // FFX_CREATE_UPSCALE
    uint32_t flags;
    ffx_dims max_render;
    ffx_dims max_upscale;
    ffx_message_fn message;
};
static_assert(offsetof(ffx_create_upscale, flags) == 16 && offsetof(ffx_create_upscale, message) == 40 &&
              sizeof(ffx_create_upscale) == 48);

struct ffx_override_version {
    ffx_header header;            // FFX_OVERRIDE_VERSION
    uint64_t version_id;
};

struct ffx_backend_dx12 {
    ffx_header header;            // FFX_BACKEND_DX12
    void *device;
};

struct ffx_query_provider {
    ffx_header header;            // FFX_QUERY_PROVIDER
    uint64_t id;
    const char *name;
};

// A resource in a dispatch description (48 bytes).
struct ffx_resource {
    void *resource;
    uint32_t type, format, width, height, depth, mip_count, flags, usage;
    uint32_t state;
};
static_assert(sizeof(ffx_resource) == 48 && offsetof(ffx_resource, state) == 40);

// Surface formats and states the tool passes.
constexpr uint32_t FFX_FORMAT_R16G16B16A16_FLOAT = 4;
constexpr uint32_t FFX_FORMAT_R16G16_FLOAT = 18;
constexpr uint32_t FFX_FORMAT_R32_FLOAT = 28;
constexpr uint32_t FFX_RESOURCE_TEXTURE2D = 2;
constexpr uint32_t FFX_USAGE_UAV = 2;
constexpr uint32_t FFX_STATE_COMPUTE_READ = 1;
constexpr uint32_t FFX_STATE_UNORDERED_ACCESS = 2;

struct ffx_dispatch_upscale {
    ffx_header header;            // FFX_DISPATCH_UPSCALE
    void *command_list;
    ffx_resource color, depth, motion, exposure, reactive, transparency, output;
    float jitter_x, jitter_y;
    float motion_scale_x, motion_scale_y;
    ffx_dims render_size;
    ffx_dims upscale_size;
    uint8_t sharpen;
    float sharpness;
    float frame_time_ms;
    float pre_exposure;
    uint8_t reset;
    float camera_near, camera_far, fov_y, view_to_meters;
    uint32_t flags;
};
static_assert(sizeof(ffx_dispatch_upscale) == 432);
static_assert(offsetof(ffx_dispatch_upscale, command_list) == 16 && offsetof(ffx_dispatch_upscale, color) == 24 &&
              offsetof(ffx_dispatch_upscale, depth) == 72 && offsetof(ffx_dispatch_upscale, motion) == 120 &&
              offsetof(ffx_dispatch_upscale, exposure) == 168 && offsetof(ffx_dispatch_upscale, reactive) == 216 &&
              offsetof(ffx_dispatch_upscale, transparency) == 264 && offsetof(ffx_dispatch_upscale, output) == 312 &&
              offsetof(ffx_dispatch_upscale, jitter_x) == 360 && offsetof(ffx_dispatch_upscale, motion_scale_x) == 368 &&
              offsetof(ffx_dispatch_upscale, render_size) == 376 && offsetof(ffx_dispatch_upscale, upscale_size) == 384 &&
              offsetof(ffx_dispatch_upscale, sharpen) == 392 && offsetof(ffx_dispatch_upscale, sharpness) == 396 &&
              offsetof(ffx_dispatch_upscale, frame_time_ms) == 400 && offsetof(ffx_dispatch_upscale, reset) == 408 &&
              offsetof(ffx_dispatch_upscale, camera_near) == 412 && offsetof(ffx_dispatch_upscale, flags) == 428);

typedef void *ffx_context;
// The five entry points, by their exported names.
typedef uint32_t (*ffx_create_context_fn)(ffx_context *context, ffx_header *desc, const void *memory_callbacks);
typedef uint32_t (*ffx_destroy_context_fn)(ffx_context *context, const void *memory_callbacks);
typedef uint32_t (*ffx_configure_fn)(ffx_context *context, const ffx_header *desc);
typedef uint32_t (*ffx_query_fn)(ffx_context *context, ffx_header *desc);
typedef uint32_t (*ffx_dispatch_fn)(ffx_context *context, const ffx_header *desc);
