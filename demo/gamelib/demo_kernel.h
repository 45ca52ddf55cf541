/* Supervisor calls and the guest's own synchronisation as the demo game
 * makes them: arguments in x0 to x5, the svc instruction at `site`, results
 * in x0 to x2. The mutex and condition-variable protocol is the console
 * SDK's: words in guest memory changed with atomic operations, the kernel
 * entered only under contention. */
#ifndef DEMO_KERNEL_H
#define DEMO_KERNEL_H

#include "demo.h"

#define DEMO_SVC_OK 0u
#define DEMO_SVC_TIMED_OUT 0xEA01u
#define DEMO_MUTEX_WAITERS 0x40000000u
#define DEMO_CURRENT_THREAD 0xFFFF8000u

static inline uint64_t demo_svc(kestrum_cpu *cpu, uint32_t number, uint64_t site, uint64_t x0, uint64_t x1,
                                uint64_t x2, uint64_t x3)
{
    cpu->x[0] = x0;
    cpu->x[1] = x1;
    cpu->x[2] = x2;
    cpu->x[3] = x3;
    rt_svc(cpu, number, site);
    return cpu->x[0];
}

static inline uint32_t *demo_word(uint64_t addr) { return (uint32_t *)(uintptr_t)addr; }
static inline uint32_t demo_ld32(uint64_t addr) { return __atomic_load_n(demo_word(addr), __ATOMIC_ACQUIRE); }
static inline void demo_st32(uint64_t addr, uint32_t v) { __atomic_store_n(demo_word(addr), v, __ATOMIC_RELEASE); }
static inline int demo_cas32(uint64_t addr, uint32_t *expected, uint32_t desired)
{
    return __atomic_compare_exchange_n(demo_word(addr), expected, desired, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

static inline void demo_mutex_lock(kestrum_cpu *cpu, uint64_t mutex, uint32_t self, uint64_t site)
{
    for (;;) {
        uint32_t cur = 0;
        if (demo_cas32(mutex, &cur, self)) return;
        if ((cur & ~DEMO_MUTEX_WAITERS) == self) return; /* handed over by the kernel */
        if (!(cur & DEMO_MUTEX_WAITERS) && !demo_cas32(mutex, &cur, cur | DEMO_MUTEX_WAITERS)) continue;
        demo_svc(cpu, 0x1A, site, cur & ~DEMO_MUTEX_WAITERS, mutex, self, 0);
    }
}

static inline void demo_mutex_unlock(kestrum_cpu *cpu, uint64_t mutex, uint32_t self, uint64_t site)
{
    uint32_t cur = self;
    if (!demo_cas32(mutex, &cur, 0)) demo_svc(cpu, 0x1B, site, mutex, 0, 0, 0);
}

/* Waits on the key with the mutex held; holds it again on return. */
static inline void demo_cond_wait(kestrum_cpu *cpu, uint64_t mutex, uint64_t key, uint32_t self, int64_t timeout,
                                  uint64_t site)
{
    /* On success the kernel handed the mutex back; otherwise take it. */
    if (demo_svc(cpu, 0x1C, site, mutex, key, self, (uint64_t)timeout) != DEMO_SVC_OK)
        demo_mutex_lock(cpu, mutex, self, site);
}

static inline void demo_cond_signal(kestrum_cpu *cpu, uint64_t key, int32_t count, uint64_t site)
{
    demo_svc(cpu, 0x1D, site, key, (uint64_t)(uint32_t)count, 0, 0);
}

/* The det scenario's workers run on the threads scenario's worker function:
 * an argument with this bit is a det worker's index. */
#define DEMO_DET_WORKER 0x100000000ull
DEMO_HIDDEN void demo_det_worker(kestrum_cpu *cpu, int index);

#endif
