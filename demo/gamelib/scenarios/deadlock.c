/* A hang for the watchdogs: the main thread presents a few frames
 * (TAVO_DEMO_DEADLOCK_FRAMES, 3; 0 presents none), then two guest threads
 * each take their own mutex and wait for the other's. The main thread
 * waits a few seconds, presents one more frame when it presented any (a
 * stall ends, and the next one starts), waits again and ends the process. */
#include "det_screen.h"

#define DEADLOCK_GIVE_UP_NS 5000000000ll
#define DEADLOCK_SECOND_STALL_NS 2500000000ll

typedef struct deadlock_state {
    uint32_t mutex[2];
    uint32_t handle[2];
    uint32_t holding;
    uint32_t array[2];
} deadlock_state;

static uint64_t g_deadlock_heap;
#define STATE ((deadlock_state *)(uintptr_t)(g_deadlock_heap + 0x3F0000))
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
    const uint32_t frames = det_screen_knob("TAVO_DEMO_DEADLOCK_FRAMES", 3);
    if (!(g_deadlock_heap = det_screen_open(cpu, site))) return 1;
    deadlock_state *s = STATE;
    for (size_t i = 0; i < sizeof *s; i++) ((volatile uint8_t *)s)[i] = 0;
    det_screen_plain(cpu, frames, 0x80, site);
    const uint64_t stacks = g_deadlock_heap;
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
    demo_log("deadlock: %s\n", r == DEMO_SVC_TIMED_OUT ? "still deadlocked" : "the threads ended");
    if (r == DEMO_SVC_TIMED_OUT && frames) {
        det_screen_plain(cpu, 1, 0x90, site);
        demo_log("deadlock: one more frame\n");
        demo_svc(cpu, 0x0B, site, (uint64_t)DEADLOCK_SECOND_STALL_NS, 0, 0, 0);
    }
    demo_log("deadlock: giving up\n");
    demo_svc(cpu, 0x07, site, 0, 0, 0, 0);
    return r == DEMO_SVC_TIMED_OUT ? 0 : 1;
}

DEMO_SCENARIO("deadlock", "two guest threads wait on each other's mutex", run_deadlock);
