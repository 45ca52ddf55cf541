/* Guest synchronisation on words that lie in a unit heap the runtime
 * enlarged: a worker and the main thread contend for a mutex, wait on a
 * condition variable and on an address, and the main thread waits for the
 * worker through a handle array, every word and the array inside one unit
 * of the heap. Each supervisor call's answer is checked: an address the
 * kernel refuses ends the scenario instead of spinning. */
#include "demo_kernel.h"

#define HEAP_BYTES 0x1000ull
#define UNIT_BYTES 0x40ull
#define MAIN_TAG 0x101u /* what the main thread writes into a mutex it owns */
#define FOREVER ((uint64_t)-1)
#define WAIT_IF_EQUAL 2u
#define SIGNAL_ONLY 0u

/* One unit of the heap. */
typedef struct heap_sync {
    uint32_t mutex, key, flag, gate;
    uint32_t worker;     /* the worker's handle, also its mutex tag */
    uint32_t handles[1]; /* the array WaitSynchronization reads */
    uint32_t refused;    /* the first error a supervisor call answered */
    uint32_t refused_call;
    uint64_t counter;
} heap_sync;

_Static_assert(sizeof(heap_sync) <= UNIT_BYTES, "the state fits one unit");

#define FIELD(s, f) ((uint64_t)(uintptr_t) & (s)->f)

/* Records the first refusal; true when the call succeeded. */
static int ok(heap_sync *s, uint32_t call, uint64_t result)
{
    if (result == DEMO_SVC_OK) return 1;
    uint32_t none = 0;
    if (__atomic_compare_exchange_n(&s->refused, &none, (uint32_t)result, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        __atomic_store_n(&s->refused_call, call, __ATOMIC_RELEASE);
    return 0;
}

static int lock(kestrum_cpu *cpu, heap_sync *s, uint32_t self, uint64_t site)
{
    for (;;) {
        uint32_t cur = 0;
        if (demo_cas32(FIELD(s, mutex), &cur, self)) return 1;
        if ((cur & ~DEMO_MUTEX_WAITERS) == self) return 1; /* handed over by the kernel */
        if (!(cur & DEMO_MUTEX_WAITERS) && !demo_cas32(FIELD(s, mutex), &cur, cur | DEMO_MUTEX_WAITERS)) continue;
        if (!ok(s, 0x1A, demo_svc(cpu, 0x1A, site, cur & ~DEMO_MUTEX_WAITERS, FIELD(s, mutex), self, 0))) return 0;
    }
}

static int unlock(kestrum_cpu *cpu, heap_sync *s, uint32_t self, uint64_t site)
{
    uint32_t cur = self;
    if (demo_cas32(FIELD(s, mutex), &cur, 0)) return 1;
    return ok(s, 0x1B, demo_svc(cpu, 0x1B, site, FIELD(s, mutex), 0, 0, 0));
}

DEMO_FUNCTION(main, demo_heap_worker)
{
    const uint64_t site = DEMO_FN_main_demo_heap_worker + 0x10;
    heap_sync *s = (heap_sync *)(uintptr_t)cpu->x[0];
    const uint32_t self = __atomic_load_n(&s->worker, __ATOMIC_ACQUIRE);
    /* The main thread holds the mutex: this waits in the kernel. */
    if (!lock(cpu, s, self, site)) return;
    s->counter++;
    while (!s->flag) {
        uint64_t r = demo_svc(cpu, 0x1C, site, FIELD(s, mutex), FIELD(s, key), self, 1000000000);
        if (r == DEMO_SVC_TIMED_OUT) {
            if (!lock(cpu, s, self, site)) return;
        } else if (!ok(s, 0x1C, r)) {
            return;
        }
    }
    s->counter++;
    if (!unlock(cpu, s, self, site)) return;
    while (demo_ld32(FIELD(s, gate)) == 0) {
        uint64_t r = demo_svc(cpu, 0x34, site, FIELD(s, gate), WAIT_IF_EQUAL, 0, FOREVER);
        /* Returning at once because the gate opened meanwhile is no error. */
        if (r != DEMO_SVC_OK && r != 0xFA01u && !ok(s, 0x34, r)) return;
    }
    __atomic_fetch_add(&s->counter, 1, __ATOMIC_ACQ_REL);
}

static void sleep_ms(kestrum_cpu *cpu, uint64_t ms, uint64_t site) { demo_svc(cpu, 0x0B, site, ms * 1000000, 0, 0, 0); }

/* The main thread's part: the worker is running once this starts. */
static void drive(kestrum_cpu *cpu, heap_sync *s, uint64_t site)
{
    /* Let the worker queue on the mutex, then hand it over. */
    sleep_ms(cpu, 2, site);
    s->counter++;
    if (!unlock(cpu, s, MAIN_TAG, site)) return;
    sleep_ms(cpu, 2, site);
    if (!lock(cpu, s, MAIN_TAG, site)) return;
    s->flag = 1;
    if (!ok(s, 0x1D, demo_svc(cpu, 0x1D, site, FIELD(s, key), 1, 0, 0))) return;
    if (!unlock(cpu, s, MAIN_TAG, site)) return;
    sleep_ms(cpu, 2, site);
    demo_st32(FIELD(s, gate), 1);
    ok(s, 0x35, demo_svc(cpu, 0x35, site, FIELD(s, gate), SIGNAL_ONLY, 0, FOREVER));
}

static int run_heap_sync(kestrum_cpu *cpu)
{
    const uint64_t site = DEMO_FN_main_nnMain + 0x400;
    uint64_t r = demo_svc(cpu, 0x01, site, 0, 0x200000, 0, 0);
    const uint64_t stacks = cpu->x[1];
    if (r != DEMO_SVC_OK) return 1;

    const uint64_t heap = demo_unit_heap_create(cpu, DEMO_OBJ_main_g_demo_heap + 0x2000, HEAP_BYTES, UNIT_BYTES,
                                                DEMO_OBJ_main_g_demo_heap + 0x1000, site);
    const uint64_t unit = heap ? demo_unit_heap_allocate(cpu, heap, site + 4) : 0;
    if (!unit) {
        demo_log("heap-sync: no unit\n");
        return 1;
    }
    const int outside = unit < DEMO_OBJ_main_g_demo_heap || unit >= DEMO_OBJ_main_g_demo_heap + 0x40000;
    demo_log("heap-sync: the unit lies %s the game's own memory\n", outside ? "outside" : "inside");
    heap_sync *s = (heap_sync *)(uintptr_t)unit;
    for (size_t i = 0; i < sizeof *s; i++) ((volatile uint8_t *)s)[i] = 0;
    demo_st32(FIELD(s, mutex), MAIN_TAG);

    cpu->x[4] = 44;
    cpu->x[5] = 0;
    r = demo_svc(cpu, 0x08, site, 0, DEMO_FN_main_demo_heap_worker, unit, stacks + 0x100000);
    if (r != DEMO_SVC_OK) return 1;
    __atomic_store_n(&s->worker, (uint32_t)cpu->x[1], __ATOMIC_RELEASE);
    s->handles[0] = s->worker;
    if (demo_svc(cpu, 0x09, site, s->worker, 0, 0, 0) != DEMO_SVC_OK) return 1;

    drive(cpu, s, site);
    /* The worker's end, waited for through the array in the unit. */
    int ended = 0;
    for (int i = 0; i < 50 && !ended; i++) {
        r = demo_svc(cpu, 0x18, site, 0, FIELD(s, handles), 1, 100000000);
        ended = r == DEMO_SVC_OK;
        if (!ended && r != DEMO_SVC_TIMED_OUT && !ok(s, 0x18, r)) break;
        if (!ended && s->refused) break; /* the worker gave up */
    }
    if (ended) demo_svc(cpu, 0x16, site, s->worker, 0, 0, 0);
    if (s->refused)
        demo_log("heap-sync: svc 0x%x answered 0x%x\n", s->refused_call, s->refused);
    const int good = ended && !s->refused && s->counter == 4 && demo_ld32(FIELD(s, mutex)) == 0;
    demo_log("heap-sync: worker %s, counter %llu of 4\n", ended ? "ended" : "still running",
             (unsigned long long)s->counter);
    demo_log("heap-sync: %s\n", good ? "ok" : "MISMATCH");
    demo_unit_heap_destroy(cpu, heap, site + 8);
    return good ? 0 : 1;
}

DEMO_SCENARIO("heap-sync", "a mutex, a condition variable, an address wait and a handle array in an enlarged unit heap",
              run_heap_sync);
