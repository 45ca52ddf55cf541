#pragma once
/* What the FidelityFX units share, and the description filling their tests
 * check field by field. */
#include <string>

#include "runtime/nvn/vulkan/temporal/vk_fsr3.h"
#include "shared/ffx_api.h"

/* The library's file name ("amd_fidelityfx_vk.so"). */
extern const char kFfxLibraryName[];

/* The five entry points once the library is loaded (also after FSR 3.1
 * failed: frame generation still configures its swapchain); null
 * otherwise. */
struct ffx_entries {
    ffx_create_context_fn create;
    ffx_destroy_context_fn destroy;
    ffx_configure_fn configure;
    ffx_query_fn query;
    ffx_dispatch_fn dispatch;
};
const ffx_entries *ffx_api(void);
/* The upscale context failed: FSR 3.1 is off for the run. */
void ffx_mark_failed(void);

/* The device-level lookup handed to the library: vkGetDeviceProcAddr, and
 * for a name ending in "KHR" that gives nothing, the name without it. The
 * swapchain's lookup asks the DLSS bridge for its swapchain and device-wait
 * replacements first. */
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL ffx_device_lookup(VkDevice device, const char *name);
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL ffx_swapchain_lookup(VkDevice device, const char *name);
/* The message callback ("[tmp] FSR warning: ..." or "error"), and its
 * conversion: characters from 128 up become "?", at most 511 kept. */
void ffx_message(uint32_t type, const wchar_t *text);
std::string ffx_narrow(const wchar_t *text);

/* A 2D texture of one level in the unordered-access state; a null image
 * gives an empty entry. */
ffx_resource ffx_texture(const struct vk_tex_backend *image, uint32_t format, uint32_t width, uint32_t height,
                         uint32_t usage);
/* The back end: this device, its physical device and a lookup. */
ffx_backend_vk ffx_backend(PFN_vkGetDeviceProcAddr lookup);

/* The setting upscale_sharpness as FSR 3.1 takes it: at most 1, 0.3 for
 * "default" (negative). */
float fsr3_sharpness(float setting);
/* The descriptions, every other field zero. */
void fsr3_fill_create(uint32_t width, uint32_t height, bool debug_checking, ffx_create_upscale *out);
void fsr3_fill_dispatch(const tmp_ffx_frame &f, float sharpness_setting, bool no_reactive, bool debug_view,
                        ffx_dispatch_upscale *out);
void fsr3_fill_prepare(const tmp_ffx_frame &f, uint64_t frame_id, ffx_dispatch_framegen_prepare *out);

/* "Number" switches: nonzero when set to a number other than 0. */
bool tmp_env_nonzero(const char *name);
/* True for the first five calls with the same counter (failure lines). */
bool ffx_first_five(uint32_t *counter);
