#pragma once
/* The raw frame recorder.
 * Declared ahead of the unit; the body stands in
 * runtime/nvn/vulkan/frame/vk_present_pending.cpp until it lands. */

#ifdef __cplusplus
extern "C" {
#endif

/* Its switch (F10). */
void vk_rec_toggle(void);

#ifdef __cplusplus
}
#endif
