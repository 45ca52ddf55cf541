#pragma once
/* Pipeline-cache file.
 * Declared ahead of the unit; the body stands in
 * runtime/core/pending_placeholders.cpp until it lands. */

#ifdef __cplusplus
extern "C" {
#endif

/* Creates g_vk.pcache (from the file when valid). */
void vk_pipeline_cache_load(void);

#ifdef __cplusplus
}
#endif
