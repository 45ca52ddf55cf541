#pragma once
/* Supervisor calls: the exported entry that the game-code library calls for
 * every svc instruction, and the dispatcher behind it. */
#include <stdint.h>

#include "runtime/core/dispatch/guest_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entry for the svc instruction at svc_addr; arguments and results travel
 * in the calling thread's context. */
void rt_svc(guest_cpu *cpu, uint32_t number, uint64_t svc_addr);
/* The call itself, without the entry's bookkeeping. */
void kernel_svc_dispatch(guest_cpu *cpu, uint32_t number, uint64_t svc_addr);
/* Ends the process with code: the one way out for the game's own exits
 * (ExitProcess, the applet's exit request). Output is flushed; once the
 * window is up its exit work (GPU drained, caches saved, files flushed) runs
 * first and ends the process, so no other exit handler or static destructor
 * runs beside live guest and render threads. */
[[noreturn]] void rt_exit_process(int code);
/* The window's exit work: called by rt_exit_process with the code; must
 * not return. Null (the default) leaves the plain exit(). */
void rt_exit_hook_set(void (*hook)(int));
/* The digest of every supervisor call in deterministic mode. */
uint64_t kernel_det_digest(void);

#ifdef __cplusplus
}
#endif
