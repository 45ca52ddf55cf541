#pragma once
/* Deterministic scheduler and virtual clock. In deterministic mode one guest
 * thread at a time holds the run right; the others sleep until the
 * scheduler grants it to them in an order that depends only on the virtual
 * clock, sequence numbers and thread ids. Except for kernel_vnow and
 * kernel_det_mutex_lock, the callers hold g_klock. */
#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Chooses what happens next: fires due timers, wakes due sleepers and
 * grants the run right to the ready thread that became ready first; with
 * nothing ready the clock jumps to the next timer or deadline. The caller
 * has set its own state. */
void kernel_det_schedule(void);
/* Blocks until a signal (true) or the deadline in virtual ns, -1 none (false). */
bool kernel_det_block(int64_t deadline);
/* Moves the clock by ns and lets every thread that became ready before run first. */
void kernel_det_yield(uint64_t ns);
/* The virtual clock (ns, from 10^9; a non-zero advance moves it by 1000 first). */
uint64_t kernel_vnow(int advance);
/* Locks a host mutex from a guest thread without stalling the schedule:
 * each failed try yields 1000 ns. Outside deterministic mode, or on a host
 * thread, a plain lock. */
void kernel_det_mutex_lock(pthread_mutex_t *mutex);

/* A blocked thread became ready: runs the scheduler when nobody holds the
 * run right (a wake from a host thread would otherwise leave it ready with
 * nobody to run it). */
void kernel_det_woken(void);
/* Nobody holds the run right and the scheduler is not deciding. */
bool kernel_det_idle(void);

#ifdef __cplusplus
}
#endif
