#pragma once
/* Swapchain and frame path.
 * Declared ahead of the unit; the body stands in
 * runtime/core/pending_placeholders.cpp until it lands. */

#ifdef __cplusplus
extern "C" {
#endif

void vk_swapchain_create(void);

#ifdef __cplusplus
}
#endif
