/* A hang for the watchdogs: two guest threads each take their own mutex,
 * then wait for the other's. The main thread gives up after a few seconds
 * and ends the process. */
#include "demo_kernel.h"

#define DEADLOCK_GIVE_UP_NS 4500000000ll

typedef struct deadlock_state {
    uint32_t mutex[2];
    uint32_t handle[2];
    uint32_t holding;
    uint32_t array[2];
} deadlock_state;

#define STATE ((deadlock_state *)(uintptr_t)DEMO_OBJ_main_g_demo_heap)
#define ADDR(field) ((uint64_t)(uintptr_t) & STATE->field)

/* x0: 0 or 1, the mutex it takes first. */
DEMO_FUNCTION(main, demo_lock_worker)
{
    const uint64_t site = DEMO_FN_main_demo_lock_worker + 0x20;
    const int mine = (int)cpu->x[0];
    deadlock_state *s = STATE;
    const uint32_t self = __atomic_load_n(&s->handle[mine], __ATOMIC_ACQUIRE);
    demo_mutex_lock(cpu, ADDR(mutex[mine]), self, site);
    __atomic_fetch_add(&s->holding, 1, __ATOMIC_ACQ_REL);
    while (__atomic_load_n(&s->holding, __ATOMIC_ACQUIRE) < 2) demo_svc(cpu, 0x0B, site, 1000000, 0, 0, 0);
    demo_mutex_lock(cpu, ADDR(mutex[1 - mine]), self, site + 0x10);
    demo_log("deadlock: thread %d got both mutexes\n", mine);
}

static int run_deadlock(kestrum_cpu *cpu)
{
    const uint64_t site = DEMO_FN_main_nnMain + 0x340;
    deadlock_state *s = STATE;
    for (size_t i = 0; i < sizeof *s; i++) ((volatile uint8_t *)s)[i] = 0;
    if (demo_svc(cpu, 0x01, site, 0, 0x200000, 0, 0) != DEMO_SVC_OK) return 1;
    const uint64_t stacks = cpu->x[1];
    for (int i = 0; i < 2; i++) {
        cpu->x[4] = 44;
        cpu->x[5] = 0;
        if (demo_svc(cpu, 0x08, site, 0, DEMO_FN_main_demo_lock_worker, (uint64_t)i,
                     stacks + 0x80000ull * (uint64_t)(i + 1)) != DEMO_SVC_OK)
            return 1;
        __atomic_store_n(&s->handle[i], (uint32_t)cpu->x[1], __ATOMIC_RELEASE);
        s->array[i] = s->handle[i];
    }
    for (int i = 0; i < 2; i++)
        if (demo_svc(cpu, 0x09, site, s->handle[i], 0, 0, 0) != DEMO_SVC_OK) return 1;
    demo_log("deadlock: threads %x and %x take each other's mutex\n", s->handle[0], s->handle[1]);
    const uint64_t r = demo_svc(cpu, 0x18, site, 0, ADDR(array), 2, (uint64_t)DEADLOCK_GIVE_UP_NS);
    demo_log("deadlock: %s\n", r == DEMO_SVC_TIMED_OUT ? "still deadlocked, giving up" : "the threads ended");
    demo_svc(cpu, 0x07, site, 0, 0, 0, 0);
    return r == DEMO_SVC_TIMED_OUT ? 0 : 1;
}

DEMO_SCENARIO("deadlock", "two guest threads wait on each other's mutex", run_deadlock);
