#pragma once
/* The DLSS bridge: DLSS Super Resolution through NVIDIA Streamline
 * ("sl.interposer.so" in the program's folder), decided once at window
 * creation. Every outcome leaves a user-facing status text (Spanish, as the
 * options menu shows it) and one "[dlss] " line. When any step fails DLSS is
 * simply unavailable: "auto" and "dlss" resolve to FSR 1 at window creation,
 * and an upscaler id of 4 met later runs FSR 3.1 where that exists.
 *
 * Windows would load the loader only with NVIDIA's signature; here it is
 * loaded only when a pin file beside it lists its SHA-256
 * (shared/upscaler_libs.h). The package ships no pin, so by default the
 * chain stops there and everything that needs Streamline answers
 * "unavailable".
 *
 * Window creation runs on the process main thread, dlss_evaluate on the
 * presenting thread after vkq_drain; the state is written during window
 * creation only. */
#include <stdbool.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

struct SDL_Window;
struct vk_tex_backend;

/* Right after the window exists, before the instance: non-zero when
 * Streamline was loaded and its DLSS requirements read. */
int dlss_init_early(void);
/* Copies the instance extensions Streamline needs (at most capacity) into
 * names; 0 when the requirements are not known. */
uint32_t dlss_instance_exts(const char **names, uint32_t capacity);
/* After the adapter and route are chosen: drops the requirements when this
 * adapter cannot run DLSS. */
void dlss_validate_adapter(VkPhysicalDevice phys, uint32_t api, uint32_t queue_family);
/* Merges Streamline's device extensions into the caller's list (*count
 * names, room for capacity), ORs its required features into f12 and f13,
 * and gives the extra graphics and compute queues of the main family (0 and
 * 0 when the requirements are not known); returns the compute count. */
uint32_t dlss_device_requirements(const char **exts, uint32_t *count, uint32_t capacity,
                                  VkPhysicalDeviceVulkan12Features *f12, VkPhysicalDeviceVulkan13Features *f13,
                                  uint32_t *graphics_queues, uint32_t *compute_queues);
/* After the device exists. */
void dlss_device_created(VkInstance instance, VkPhysicalDevice phys, VkDevice device, uint32_t queue_family);
/* True when it made the presentation surface through Streamline (*surface);
 * the caller then takes its swapchain functions from dlss_proxy. */
bool dlss_create_surface(struct SDL_Window *window, VkInstance instance, VkPhysicalDevice phys, uint32_t queue_family,
                         VkSurfaceKHR *surface);
/* Streamline's version of a device-level command when its surface was
 * made, else null. */
PFN_vkVoidFunction dlss_proxy(VkDevice device, const char *name);
/* The Streamline surface was made and DLSS is ready on the device. */
bool dlss_available(void);
/* The status text for the options menu. */
const char *dlss_status(void);
/* Records one DLSS evaluation of the temporal images (reactive may be
 * null) with the camera record and the reprojection matrix m (4 x 4,
 * row-major). False when DLSS is not ready or the frame cannot be
 * evaluated (a singular projection included); the frame then scales
 * otherwise. */
bool dlss_evaluate(VkCommandBuffer cb, struct vk_tex_backend *color, struct vk_tex_backend *motion,
                   struct vk_tex_backend *depth, struct vk_tex_backend *output, struct vk_tex_backend *reactive,
                   const float jitter[2], bool reset, const void *camera, const double m[16]);

/* ---- the evaluation's numbers, kept apart so that they can be checked ---- */

/* DLSS mode by upscale quality: native DLAA (6), quality max quality (3),
 * balanced (2), performance max performance (1), ultra ultra performance
 * (4); anything else counts as quality. */
uint32_t dlss_mode_for_quality(uint32_t quality);

/* Inverts a 4 x 4 row-major matrix by Gauss-Jordan elimination with partial
 * pivoting; false (out untouched) when a pivot is below 1e-12. */
bool dlss_invert4(const double in[16], double out[16]);

/* The camera constants of one evaluation. Matrices are row-major 4 x 4. */
typedef struct dlss_constants {
    float camera_view_to_clip[16];  /* P transposed */
    float clip_to_camera_view[16];  /* P^-1 transposed */
    float clip_to_lens_clip[16];    /* identity */
    float clip_to_prev_clip[16];    /* M transposed */
    float prev_clip_to_clip[16];    /* M^-1 transposed, identity when M is singular */
    float jitter[2];
    float mvec_scale[2];            /* (1, 1) */
    float pinhole_offset[2];        /* (0, 0) */
    float camera_pos[3];            /* (0, 0, 0) */
    float camera_up[3], camera_right[3], camera_fwd[3]; /* view rotation rows 1, 0 and minus 2 */
    float camera_near, camera_far, camera_fov, camera_aspect;
    float mvec_invalid;             /* the largest f32 */
    float min_relative_depth_separation; /* 40 */
    uint8_t depth_inverted, camera_motion_included, motion_vectors_3d, reset;
    uint8_t orthographic, mvec_dilated, mvec_jittered;
} dlss_constants;

/* False when the camera's projection is singular. */
bool dlss_constants_make(const void *camera, const double m[16], const float jitter[2], bool reset,
                         dlss_constants *out);

#ifdef __cplusplus
}
#endif
