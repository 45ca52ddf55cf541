#pragma once
/* Declarations of functions whose components are not built yet; each moves to
 * its component's own header when that component lands. */
#include <stdint.h>

#include "runtime/core/plat_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

bool rt_fault_watch(uint64_t fault_addr, uint64_t host_pc);
[[noreturn]] void rt_fault_report(const char *kind, uint64_t addr, uint64_t pc, uint64_t ret);
const char *rt_host_fn_name(uint64_t addr, uint64_t *offset_out);
[[noreturn]] void rt_fatal_trace(void);
void diag_crash_report(const plat_crash_info *info);

#ifdef __cplusplus
}
#endif
