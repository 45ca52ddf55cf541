#pragma once
/* Declarations of functions whose components are not built yet; each moves to
 * its component's own header when that component lands. */
#include <stdint.h>
#include <stdio.h>

#include "runtime/core/plat_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

bool rt_fault_watch(uint64_t fault_addr, uint64_t host_pc);
[[noreturn]] void rt_fault_report(const char *kind, uint64_t addr, uint64_t pc, uint64_t ret);
const char *rt_host_fn_name(uint64_t addr, uint64_t *offset_out);
[[noreturn]] void rt_fatal_trace(void);
void diag_crash_report(const plat_crash_info *info);

/* Key and pad bindings: the settings file hands them every key it does not
 * know itself, and they write their own lines when it is saved. */
bool bind_settings_load(const char *key, const char *value);
void bind_settings_save(FILE *file);

/* Game hooks: foliage distance and the packed graphics option word. */
void tavo_foliage_configure(uint32_t grass_lod);
void tavo_graphics_publish(const uint32_t *values);

#ifdef __cplusplus
}
#endif
