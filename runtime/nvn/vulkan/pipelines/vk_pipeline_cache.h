#pragma once
/* The pipeline-cache file cache/vk_pipelines.bin (relative to the working
 * folder): loaded once at device creation and checked against this GPU and
 * driver, written back at exit, every two minutes while pipelines are being
 * built, and on request. Every write goes to a temporary file of its own
 * (process id and a counter) that is synced and renamed over the old file. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VK_PIPELINE_CACHE_FILE "cache/vk_pipelines.bin"
#define VK_PIPELINE_CACHE_MAX (128ull * 1024 * 1024)

/* Creates g_vk.pcache, from the file when it is valid (one line on standard
 * error says why it is not). */
void vk_pipeline_cache_load(void);
/* Writes the file now on the calling thread (quietly nothing when a hidden
 * run has no TAVO_SAVE_CACHE, or the cache is empty). */
void vk_pipeline_cache_save(void);
/* Starts a detached save: 0 when started, 1 when one is running, else the
 * thread-creation error. */
int vk_pipeline_cache_save_async(void);
/* 1 while an asynchronous save runs. */
int vk_pipeline_cache_saving(void);
/* The two-minute check: every 120 s from the first call, when the build
 * counter sum changed, an asynchronous save starts. */
void vk_pipeline_cache_autosave(uint64_t now_ns, uint64_t builds);

/* Whether the bytes are a usable cache for this device: at least 32 bytes,
 * header size at least 32 and not past the end, version one, vendor,
 * device and pipeline-cache UUID equal. */
int vk_pipeline_cache_header_ok(const uint8_t *data, size_t size, uint32_t vendor, uint32_t device,
                                const uint8_t uuid[16]);

#ifdef __cplusplus
}
#endif
