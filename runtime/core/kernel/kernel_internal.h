#pragma once
/* State shared between the kernel's units (objects, threads, regions,
 * timers, supervisor calls and waits). Everything here is guarded by
 * g_klock unless it says otherwise. */
#include <stdint.h>

#include "runtime/core/kernel/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The deterministic flag, copied from diag_deterministic by kernel_init. */
extern uint8_t g_kdet;
/* The sequence counter that orders ready threads and timers. */
extern uint64_t g_kseq;
/* Every guest thread since the last reset, newest first. */
extern guest_thread *g_kthreads;
/* Threads blocked in WaitSynchronization, newest first. */
extern guest_thread *g_ksyncwait;
/* Host threads that wait without a guest thread of their own. */
extern pthread_cond_t g_kcond;
extern int g_kcond_waiters;

typedef struct kernel_timer {
    uint64_t deadline;
    uint64_t seq;
    kernel_timer_fn fn;
    void *object;
} kernel_timer;
extern kernel_timer g_ktimers[KERNEL_MAX_TIMERS];
extern int g_ktimer_count;

/* Nanoseconds to 19.2 MHz ticks, rounded down. */
uint64_t kernel_ns_to_ticks(uint64_t ns);
/* Whether TOLVENAR_PROF_SVC is present (read once). */
bool kernel_prof_svc(void);
/* Makes the thread the calling host thread's current guest thread. */
void kernel_set_current(guest_thread *thread);
/* Clears a handle's slot, lowering the object's reference count; false for
 * a handle that names nothing. The caller holds g_klock. */
bool kernel_close_handle_locked(uint32_t handle);
void kernel_handles_reset(void);

/* Initialises a condition variable on the clock that plat_now_ns reads. */
void kernel_cond_init(pthread_cond_t *cond);
/* The wake rule: ready in deterministic mode (started threads), else a
 * signal of the thread's condition variable. */
void kernel_wake(guest_thread *thread);
/* Wakes every thread on the synchronisation wait list and every host
 * waiter. */
void kernel_wake_sync_waiters(void);
/* kernel_new_handle with g_klock already held. */
uint32_t kernel_new_handle_locked(kernel_object *obj);
/* The thread behind a handle (0xFFFF8000: the caller), or null. */
guest_thread *kernel_thread_of(uint32_t handle);

/* A new thread record (not started, not listed, no handle): the context
 * set up for entry with sp, x0 = arg, its own thread-local slot. Takes
 * g_klock for the slot. */
guest_thread *kernel_thread_new(uint64_t entry, uint64_t sp, uint64_t arg, int priority, int ideal_core);
/* Puts a new thread at the head of the thread list and gives it a handle;
 * takes g_klock. */
uint32_t kernel_thread_publish(guest_thread *thread);
/* Starts the host thread of a created guest thread; false when it was
 * started before. */
bool kernel_start_host_thread(guest_thread *thread);
/* Sends the calling guest thread back to its unwind point. */
[[noreturn]] void kernel_unwind(guest_thread *thread);

/* Whether the reboot flag is set (any thread, no lock). */
static inline int kernel_unwinding(void) { return __atomic_load_n(&g_rt_unwind, __ATOMIC_ACQUIRE) != 0; }

/* The region containing addr; false with the neighbouring gap otherwise.
 * state and perm are 0 in a gap. */
void kernel_region_query(uint64_t addr, uint64_t *base, uint64_t *size, uint32_t *state, uint32_t *perm);
void kernel_set_heap_size(uint64_t size);
/* Empties the region list and forgets the heap size. */
void kernel_regions_reset(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* Holds g_klock for the scope. */
struct klock_guard {
    klock_guard() { pthread_mutex_lock(&g_klock); }
    ~klock_guard() { pthread_mutex_unlock(&g_klock); }
    klock_guard(const klock_guard &) = delete;
    klock_guard &operator=(const klock_guard &) = delete;
};
#endif
