/*
 * Thin inline accessors over the global settings for device bring-up. Each one reads g_settings as
 * it stands, so the values are whatever settings_load or other writers last left there.
 * vks_set_upscaler writes back into it.
 */
#pragma once
/* The settings that the device bring-up reads, in one place. */
#include <stdint.h>

#include "runtime/core/settings.h"

static inline void vks_load(void) { settings_load(); }
static inline int32_t vks_gpu_index(void) { return g_settings.gpu_index; }
static inline const char *vks_gpu_uuid(void) { return g_settings.gpu_uuid; }
static inline uint32_t vks_vulkan_api(void) { return g_settings.vulkan_api; }
static inline int vks_fullscreen(void) { return g_settings.fullscreen != 0; }
static inline int32_t vks_window_w(void) { return g_settings.window_w; }
static inline int32_t vks_window_h(void) { return g_settings.window_h; }
/* Only profile value 1 counts as compat. */
static inline int vks_gpu_profile_compat(void) { return g_settings.gpu_profile == 1; }
static inline int32_t vks_gpu_gpl(void) { return g_settings.gpu_gpl; }
static inline int vks_gpu_memory_budget(void) { return g_settings.gpu_memory_budget != 0; }
/* The upscaler setting was "auto" or "dlss". */
static inline int vks_upscaler_auto_or_dlss(void) { return g_settings.upscaler_auto || g_settings.upscaler == 4; }
static inline void vks_set_upscaler(uint32_t id) { g_settings.upscaler = id; }
