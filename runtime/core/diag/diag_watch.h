#pragma once
/* Guest page watch and fault reports: the fatal path for host faults, and
 * the crash handlers every guest thread installs.
 * Declared ahead of the unit; the body stands in
 * runtime/core/pending_placeholders.cpp until it lands. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* True when the fault at fault_addr is one of the watch's and was let through. */
bool rt_fault_watch(uint64_t fault_addr, uint64_t host_pc);
[[noreturn]] void rt_fault_report(const char *kind, uint64_t addr, uint64_t pc, uint64_t ret);
/* Crash handlers of the calling thread. */
int crash_handler_install(void);
/* The guest page write watch: armed once per presented frame; the pad
 * watch writes its range. */
void watch_arm(void);
/* The watched range [low, high); low 0 means no watch. */
extern uint64_t g_watch_lo;
extern uint64_t g_watch_hi;

#ifdef __cplusplus
}
#endif
