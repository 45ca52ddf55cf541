#pragma once
/* Deterministic scheduler and virtual clock: reached only in deterministic
 * mode; the kernel calls them holding g_klock.
 * Declared ahead of the unit; the body stands in
 * runtime/core/pending_placeholders.cpp until it lands. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Chooses what happens next; the caller has set its own state. */
void kernel_det_schedule(void);
/* Blocks until a signal (true) or the deadline in ns, -1 none (false). */
bool kernel_det_block(int64_t deadline);
void kernel_det_yield(uint64_t ns);
/* The virtual clock (ns, from 10^9; a non-zero advance moves it by 1000 first). */
uint64_t kernel_vnow(int advance);

#ifdef __cplusplus
}
#endif
