/*
 * Declares, byte for byte, the records a Streamline library reads and fills, and the
 * function-pointer types the bridge resolves from it. Each record with an h member starts with
 * sl_header, whose type constant and version say which record and layout it is; dlss_sl_header
 * fills it, as the loader does for preferences and requirements. sl_frame_token is never defined
 * here, so callers only hold its pointer. kSlSdkVersion packs 2, 14 and 1 into its top three
 * 16-bit fields for the init call. The static_asserts stop the build if any pinned offset or size
 * moves.
 */
#pragma once
/* NVIDIA Streamline's structures and entry points as the DLSS bridge uses
 * them, declared here in the layouts of Streamline's published SDK (2.x).
 * Every structure opens with the SDK's base header: the next pointer, the
 * structure type (a 16-byte GUID: the SDK is published for 64-bit Windows,
 * where its first word is 32 bits) and the structure version. References in
 * the SDK's C++ signatures are pointers in the calling convention. Offsets
 * are pinned below: a Streamline library reads these bytes, not our names. */
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include <vulkan/vulkan.h>

// Mirrors a 16-byte GUID field by field; its 4 + 2 + 2 + 8 bytes need no padding.
struct sl_guid {
    uint32_t data1;
    uint16_t data2, data3;
    uint8_t data4[8];
};

// next (8 bytes) plus type (16) ends at 24, where version starts, for 32 bytes in all; records
// that begin with it can be passed as const sl_header *, as evaluate_feature's inputs are.
struct sl_header {
    sl_header *next;
    sl_guid type;
    uint64_t version;
};

// Result codes: 0 is success.
typedef int32_t sl_result;
typedef uint32_t sl_feature;
constexpr sl_feature kSlFeatureDlss = 0;

// Boolean of the SDK (a char): false 0, true 1.
constexpr uint8_t kSlFalse = 0, kSlTrue = 1;

// The one-byte show_console at 32 is padded to 36 for log_level, and the 4-byte plugin_path_count
// at 48 is padded to 56 before log_folder, which is how flags lands at 88.
struct sl_preferences {
    sl_header h;
    uint8_t show_console;
    uint32_t log_level;              /* 0 off, 1 default, 2 verbose */
    const wchar_t **plugin_paths;
    uint32_t plugin_path_count;
    const wchar_t *log_folder;
    void *allocate_callback;
    void *release_callback;
    void (*log_callback)(uint32_t type, const char *message); /* type 0 info, 1 warning, 2 error */
    uint64_t flags;
    const sl_feature *features;
    uint32_t feature_count;
    uint32_t application_id;
    uint32_t engine;                 /* 0 custom */
    const char *engine_version;
    const char *project_id;
    uint32_t render_api;             /* 2 Vulkan */
};

struct sl_version3 {
    uint32_t major, minor, build;
};

// Filled in by the library for one feature; the loader copies the string arrays into std::string
// rather than keeping these pointers.
struct sl_feature_requirements {
    sl_header h;
    uint32_t flags;
    uint32_t max_cpu_threads;
    uint32_t max_viewports;
    uint32_t required_tag_count;
    const uint32_t *required_tags;
    // Four sl_version3 records of 12 bytes fill offsets 56 to 104, which puts compute_queues at
    // 104.
    sl_version3 os_detected, os_required, driver_detected, driver_required;
    uint32_t compute_queues;
    uint32_t graphics_queues;
    uint32_t device_ext_count;
    const char **device_exts;
    uint32_t instance_ext_count;
    const char **instance_exts;
    uint32_t features12_count;
    const char **features12;
    uint32_t features13_count;
    const char **features13;
    uint32_t optical_flow_queues;
};

// Device, instance, physical device and queue placements; native_optical_flow is one byte at 80,
// padded to 84 for the three flag words, ending at 96.
struct sl_vulkan_info {
    sl_header h;
    VkDevice device;
    VkInstance instance;
    VkPhysicalDevice physical_device;
    uint32_t compute_queue_index, compute_queue_family;
    uint32_t graphics_queue_index, graphics_queue_family;
    uint32_t optical_flow_queue_index, optical_flow_queue_family;
    uint8_t native_optical_flow;
    uint32_t compute_queue_flags, graphics_queue_flags, optical_flow_queue_flags;
};

// luid points at luid_bytes bytes; the 4-byte count at 40 is padded to 48 so physical_device is
// 8-aligned.
struct sl_adapter_info {
    sl_header h;
    uint8_t *luid;
    uint32_t luid_bytes;
    VkPhysicalDevice physical_device;
};

struct sl_viewport {
    sl_header h;
    uint32_t value;
};

// Streamline's own frame handle: only ever handed back to it.
struct sl_frame_token;

// Five 4x4 float matrices of 64 bytes follow the 32-byte header, so jitter starts at 32 + 320 =
// 352.
struct sl_constants {
    sl_header h;
    float camera_view_to_clip[16];   /* row-major */
    float clip_to_camera_view[16];
    float clip_to_lens_clip[16];
    float clip_to_prev_clip[16];
    float prev_clip_to_clip[16];
    float jitter[2];
    float mvec_scale[2];
    float pinhole_offset[2];
    float camera_pos[3], camera_up[3], camera_right[3], camera_fwd[3];
    float camera_near, camera_far, camera_fov, camera_aspect;
    float mvec_invalid;
    // Four one-byte flags take 444 to 447 and three more 448 to 450; padding to 452 aligns
    // min_relative_depth_separation, for 456 bytes in all.
    uint8_t depth_inverted, camera_motion_included, motion_vectors_3d, reset;
    uint8_t orthographic, mvec_dilated, mvec_jittered;
    float min_relative_depth_separation;
};

// Sharpness and the two exposure floats end at 56; three one-byte flags take 56 to 58 and padding
// puts presets at 60, six words reaching 84.
struct sl_dlss_options {
    sl_header h;
    uint32_t mode;
    uint32_t output_width, output_height;
    float sharpness, pre_exposure, exposure_scale;
    uint8_t color_hdr, invert_x, invert_y;
    uint32_t presets[6];             /* DLAA, quality, balanced, performance, ultra performance, ultra quality */
    uint8_t auto_exposure;
    uint8_t alpha_upscaling;
};

// One image described by its Vulkan handles and creation parameters; the one-byte type is padded
// to 40 so native is pointer-aligned, and state follows memory and view at 64.
struct sl_resource {
    sl_header h;
    uint8_t type;                    /* 0 2D texture */
    void *native;                    /* the VkImage */
    void *memory;
    void *view;                      /* the VkImageView */
    uint32_t state;                  /* the VkImageLayout */
    uint32_t width, height;
    uint32_t format;                 /* the VkFormat */
    uint32_t levels, layers;
    uint64_t gpu_address;
    uint32_t flags;                  /* VkImageCreateFlags */
    uint32_t usage;                  /* VkImageUsageFlags */
    uint32_t reserved;
};

struct sl_extent {
    uint32_t top, left, width, height;
};

// resource at 32, type and lifecycle at 40 and 44, and the four extent words at 48 to 64.
struct sl_resource_tag {
    sl_header h;
    sl_resource *resource;
    uint32_t type;                   /* buffer type */
    uint32_t lifecycle;              /* 0 valid only now */
    sl_extent extent;
};

// The twelve entry points, in the order the bridge resolves them.
typedef sl_result (*sl_shutdown_fn)(void);
// The loader calls this with kSlSdkVersion and treats any nonzero result as failure.
typedef sl_result (*sl_init_fn)(const sl_preferences *preferences, uint64_t sdk_version);
typedef sl_result (*sl_get_feature_requirements_fn)(sl_feature feature, sl_feature_requirements *requirements);
typedef sl_result (*sl_set_vulkan_info_fn)(const sl_vulkan_info *info);
typedef sl_result (*sl_is_feature_supported_fn)(sl_feature feature, const sl_adapter_info *adapter);
typedef sl_result (*sl_get_feature_function_fn)(sl_feature feature, const char *name, void **function);
typedef sl_result (*sl_get_new_frame_token_fn)(sl_frame_token **token, const uint32_t *frame_index);
typedef sl_result (*sl_set_constants_fn)(const sl_constants *values, const sl_frame_token *frame,
                                         const sl_viewport *viewport);
typedef sl_result (*sl_set_tag_for_frame_fn)(const sl_frame_token *frame, const sl_viewport *viewport,
                                             const sl_resource_tag *tags, uint32_t count, VkCommandBuffer cb);
typedef sl_result (*sl_evaluate_feature_fn)(sl_feature feature, const sl_frame_token *frame,
                                            const sl_header **inputs, uint32_t count, VkCommandBuffer cb);
// Obtained through sl_get_feature_function_fn.
typedef sl_result (*sl_dlss_set_options_fn)(const sl_viewport *viewport, const sl_dlss_options *options);

// Structure types and versions.
constexpr sl_guid kSlPreferencesType = {0x1ca10965, 0xbf8e, 0x432b, {0x8d, 0xa1, 0x67, 0x16, 0xd8, 0x79, 0xfb, 0x14}};
// Like kSlPreferencesType and kSlFeatureRequirementsType in the loader, each constant is passed to
// dlss_sl_header to fill the header of the record it is named after.
constexpr sl_guid kSlFeatureRequirementsType = {0x66714097, 0xac6d, 0x4bc6, {0x89, 0x15, 0x1e, 0x0f, 0x55, 0xa6, 0xb6, 0x1f}};
constexpr sl_guid kSlVulkanInfoType = {0x0eed6fd5, 0x82cd, 0x43a9, {0xbd, 0xb5, 0x47, 0xa5, 0xba, 0x2f, 0x45, 0xd6}};
constexpr sl_guid kSlAdapterInfoType = {0x0677315f, 0xa746, 0x4492, {0x9f, 0x42, 0xcb, 0x61, 0x42, 0xc9, 0xc3, 0xd4}};
constexpr sl_guid kSlViewportType = {0x171b6435, 0x9b3c, 0x4fc8, {0x99, 0x94, 0xfb, 0xe5, 0x25, 0x69, 0xaa, 0xa4}};
constexpr sl_guid kSlConstantsType = {0xdcd35ad7, 0x4e4a, 0x4bad, {0xa9, 0x0c, 0xe0, 0xc4, 0x9e, 0xb2, 0x3a, 0xfe}};
constexpr sl_guid kSlDlssOptionsType = {0x6ac826e4, 0x4c61, 0x4101, {0xa9, 0x2d, 0x63, 0x8d, 0x42, 0x10, 0x57, 0xb8}};
constexpr sl_guid kSlResourceType = {0x3a9d70cf, 0x2418, 0x4b72, {0x83, 0x91, 0x13, 0xf8, 0x72, 0x1c, 0x72, 0x61}};
constexpr sl_guid kSlResourceTagType = {0x4c6a5aad, 0xb445, 0x496c, {0x87, 0xff, 0x1a, 0xf3, 0x84, 0x5b, 0xe6, 0x53}};

// Streamline 2.14.1: major, minor and patch over the SDK's magic word.
constexpr uint64_t kSlSdkVersion = (uint64_t{2} << 48) | (uint64_t{14} << 32) | (uint64_t{1} << 16) | 0xFEDC;

static_assert(sizeof(sl_header) == 32 && offsetof(sl_header, version) == 24, "base header");
// Each message names the record and the version it matches; a failure means a field's type or
// order no longer yields the pinned offset.
static_assert(offsetof(sl_preferences, log_level) == 36 && offsetof(sl_preferences, flags) == 88 &&
                  offsetof(sl_preferences, engine_version) == 120 && offsetof(sl_preferences, render_api) == 136 &&
                  sizeof(sl_preferences) == 144,
              "Preferences, version 1");
static_assert(offsetof(sl_feature_requirements, compute_queues) == 104 &&
                  offsetof(sl_feature_requirements, device_exts) == 120 &&
                  offsetof(sl_feature_requirements, features13) == 168 && sizeof(sl_feature_requirements) == 184,
              "FeatureRequirements, version 2");
static_assert(offsetof(sl_vulkan_info, compute_queue_index) == 56 &&
                  offsetof(sl_vulkan_info, native_optical_flow) == 80 && sizeof(sl_vulkan_info) == 96,
              "VulkanInfo, version 3");
static_assert(offsetof(sl_adapter_info, physical_device) == 48 && sizeof(sl_adapter_info) == 56, "AdapterInfo, version 1");
static_assert(sizeof(sl_viewport) == 40, "ViewportHandle, version 1");
static_assert(offsetof(sl_constants, jitter) == 352 && offsetof(sl_constants, camera_near) == 424 &&
                  offsetof(sl_constants, depth_inverted) == 444 &&
                  offsetof(sl_constants, min_relative_depth_separation) == 452 && sizeof(sl_constants) == 456,
              "Constants, version 2");
static_assert(offsetof(sl_dlss_options, color_hdr) == 56 && offsetof(sl_dlss_options, presets) == 60 &&
                  offsetof(sl_dlss_options, auto_exposure) == 84 && sizeof(sl_dlss_options) == 88,
              "DLSSOptions, version 3");
static_assert(offsetof(sl_resource, native) == 40 && offsetof(sl_resource, state) == 64 &&
                  offsetof(sl_resource, gpu_address) == 88 && sizeof(sl_resource) == 112,
              "Resource, version 1");
// extent at 48 plus its 16 bytes gives exactly 64, so no trailing padding is added.
static_assert(offsetof(sl_resource_tag, extent) == 48 && sizeof(sl_resource_tag) == 64, "ResourceTag, version 1");
