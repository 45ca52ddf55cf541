#pragma once
// The descriptions this system passes to AMD's FidelityFX API, as far as it
// fills and reads them: the capture tool drives the Direct3D 12 library, the
// runtime the Vulkan one (FSR 3.1 upscaling and frame generation). Every
// description begins with a 64-bit type and a pointer to the next
// description of a chain; fields take their natural alignment. The
// libraries are AMD's; nothing else of them is assumed.
#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan.h>

struct ffx_header {
    uint64_t type;
    ffx_header *next;
};

constexpr uint64_t FFX_QUERY_VERSIONS = 4;
constexpr uint64_t FFX_OVERRIDE_VERSION = 5;
constexpr uint64_t FFX_QUERY_PROVIDER = 6;
constexpr uint64_t FFX_BACKEND_DX12 = 2;
constexpr uint64_t FFX_BACKEND_VK = 3;
constexpr uint64_t FFX_CREATE_UPSCALE = 0x10000;
constexpr uint64_t FFX_DISPATCH_UPSCALE = 0x10001;
constexpr uint64_t FFX_CREATE_FRAMEGEN = 0x20001;
constexpr uint64_t FFX_CONFIGURE_FRAMEGEN = 0x20002;
constexpr uint64_t FFX_DISPATCH_FRAMEGEN_PREPARE = 0x20004;
constexpr uint64_t FFX_CREATE_SWAPCHAIN_FRAMEGEN_VK = 0x40001;
constexpr uint64_t FFX_QUERY_SWAPCHAIN_FUNCTIONS_VK = 0x40005;
// The capture tool's upscale context flags.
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

// Surface formats, resource types, usages and states passed.
constexpr uint32_t FFX_FORMAT_R16G16B16A16_FLOAT = 4;
constexpr uint32_t FFX_FORMAT_R8G8B8A8_UNORM = 10;
constexpr uint32_t FFX_FORMAT_B8G8R8A8_UNORM = 14;
constexpr uint32_t FFX_FORMAT_R16G16_FLOAT = 18;
constexpr uint32_t FFX_FORMAT_R8_UNORM = 25;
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

// ---- Vulkan ----------------------------------------------------------------
// Unverified: no published layout of the descriptions below was at hand.
// Each is the header, then the fields this system sets, in the order they
// are listed for it, each at its natural alignment. Check them against the
// library's headers before trusting a run with the real library.

// The Vulkan back end, chained behind a context creation description.
struct ffx_backend_vk {
    ffx_header header;            // FFX_BACKEND_VK
    VkDevice device;
    VkPhysicalDevice physical_device;
    PFN_vkGetDeviceProcAddr get_device_proc_addr;
};

struct ffx_create_framegen {
    ffx_header header;            // FFX_CREATE_FRAMEGEN
    uint32_t flags;
    ffx_dims display_size;
    ffx_dims max_render_size;
    uint32_t back_buffer_format;
};

// Called by the library with a frame-generation dispatch description; the
// answer is that dispatch's result.
typedef uint32_t (*ffx_framegen_fn)(ffx_header *desc, void *user);

struct ffx_rect {
    int32_t left, top, width, height;
};

struct ffx_configure_framegen {
    ffx_header header;            // FFX_CONFIGURE_FRAMEGEN
    VkSwapchainKHR swapchain;
    void *present_callback;       // none here
    ffx_framegen_fn framegen_callback;
    void *framegen_user;
    uint8_t enabled;
    uint8_t async_workloads;
    ffx_resource hudless_color;
    uint32_t flags;
    uint8_t only_generated;
    ffx_rect generation_rect;
    uint64_t frame_id;
};

struct ffx_dispatch_framegen_prepare {
    ffx_header header;            // FFX_DISPATCH_FRAMEGEN_PREPARE
    uint64_t frame_id;
    uint32_t flags;
    void *command_list;
    ffx_dims render_size;
    float jitter_x, jitter_y;
    float motion_scale_x, motion_scale_y;
    float frame_time_ms;
    uint8_t reset;
    float camera_near, camera_far, fov_y, view_to_meters;
    ffx_resource depth, motion;
};

struct ffx_queue_vk {
    VkQueue queue;
    uint32_t family;
    uint32_t submit_flags;
};

struct ffx_create_swapchain_vk {
    ffx_header header;            // FFX_CREATE_SWAPCHAIN_FRAMEGEN_VK
    VkPhysicalDevice physical_device;
    VkDevice device;
    VkSwapchainKHR *swapchain;    // in: the swapchain just made; out: the library's
    const VkAllocationCallbacks *allocator;
    VkSwapchainCreateInfoKHR create_info;
    ffx_queue_vk game_queue, async_compute_queue, present_queue, image_acquire_queue;
};

// The replacement swapchain functions; create and destroy take the
// frame-generation swapchain context last.
typedef VkResult (*ffx_create_swapchain_fn)(VkDevice, const VkSwapchainCreateInfoKHR *, const VkAllocationCallbacks *,
                                           VkSwapchainKHR *, ffx_context *);
typedef void (*ffx_destroy_swapchain_fn)(VkDevice, VkSwapchainKHR, const VkAllocationCallbacks *, ffx_context *);
typedef uint64_t (*ffx_last_present_count_fn)(VkSwapchainKHR);

struct ffx_query_swapchain_functions_vk {
    ffx_header header;            // FFX_QUERY_SWAPCHAIN_FUNCTIONS_VK
    ffx_create_swapchain_fn create_swapchain;
    ffx_destroy_swapchain_fn destroy_swapchain;
    PFN_vkGetSwapchainImagesKHR get_swapchain_images;
    PFN_vkAcquireNextImageKHR acquire_next_image;
    PFN_vkQueuePresentKHR queue_present;
    void *set_hdr_metadata;
    ffx_last_present_count_fn get_last_present_count;
};
