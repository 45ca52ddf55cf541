#pragma once
/* The supervisor calls that block: sleeping, waiting for handles, the
 * guest's mutexes and condition variables, and address arbitration. All of
 * them block through kernel_wait_cond under g_klock. */
#include <stdint.h>

#include "runtime/core/dispatch/guest_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Guest mutex word: the owner's handle, with this bit when others wait. */
#define KERNEL_MUTEX_WAITERS 0x40000000u
/* More handles than this in one WaitSynchronization are refused. */
#define KERNEL_MAX_WAIT_HANDLES 64

/* An absolute deadline for a timeout in nanoseconds (-1 for a negative
 * timeout): on the virtual clock in deterministic mode, else on the
 * monotonic clock of plat_now_ns. */
int64_t kernel_deadline(int64_t timeout_ns);
/* Sleeps on the calling thread's own condition variable (a shared one for a
 * host thread that is no guest thread) until woken (true) or until the
 * deadline passes (false; -1 waits without one). Caller holds g_klock. */
bool kernel_wait_cond(int64_t deadline);
/* Waits as an arbitration waiter of the kind the caller has set; returns the
 * wait result. Caller holds g_klock. */
uint32_t kernel_arb_wait(int64_t timeout_ns);
/* Hands the mutex at mutex_addr to its best waiter, or frees it. Caller
 * holds g_klock. */
void kernel_mutex_handover(uint64_t mutex_addr);

void kernel_svc_sleep_thread(guest_cpu *cpu);
void kernel_svc_wait_synchronization(guest_cpu *cpu);
void kernel_svc_cancel_synchronization(guest_cpu *cpu);
void kernel_svc_arbitrate_lock(guest_cpu *cpu);
void kernel_svc_arbitrate_unlock(guest_cpu *cpu);
void kernel_svc_wait_process_wide_key(guest_cpu *cpu);
void kernel_svc_signal_process_wide_key(guest_cpu *cpu);
void kernel_svc_wait_for_address(guest_cpu *cpu);
void kernel_svc_signal_to_address(guest_cpu *cpu);

#ifdef __cplusplus
}
#endif
