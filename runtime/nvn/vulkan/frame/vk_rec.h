#pragma once
/* The raw frame recorder.
 * Declared ahead of the unit; the body stands in
 * runtime/core/pending_placeholders.cpp until it lands. */

#ifdef __cplusplus
extern "C" {
#endif

/* Its switch (F10). */
void vk_rec_toggle(void);

#ifdef __cplusplus
}
#endif
