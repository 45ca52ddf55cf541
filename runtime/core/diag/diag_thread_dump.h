#pragma once
/* Guest thread dump: one line per guest thread with its wait state, its last
 * supervisor call and that call's caller, host backtraces of threads that
 * seem stuck outside the kernel, mutex owners and simple deadlocks. The
 * stall watchdog, the crash report and the periodic dump of TAVO_WATCHDOG
 * write it. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The host symboliser of backtrace frames: a name or null, the offset from
 * it through offset_out. Set before main (to rt_host_sym). */
typedef const char *(*kernel_sym_fn)(uint64_t addr, uint64_t *offset_out);
extern kernel_sym_fn kernel_sym_hook;

/* Writes the dump to out; the number of guest threads listed. */
int kernel_dump_threads(FILE *out);

/* The same through a writer of text pieces, for callers that must not use
 * a stream (the crash report, inside a signal handler). Every line is
 * formatted into a buffer on the stack; nothing is allocated. */
typedef void (*diag_text_sink)(void *ctx, const char *text, size_t len);
int kernel_dump_threads_to(diag_text_sink sink, void *ctx);

/* The periodic dump of TAVO_WATCHDOG: every period_s seconds the dump on
 * standard error; never returns. A period below 1 second does nothing. */
void boot_watchdog_thread(unsigned period_s);

#ifdef __cplusplus
}
#endif
