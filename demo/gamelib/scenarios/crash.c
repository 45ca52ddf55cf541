/* Crashes for the crash report and the minidump: a guest thread writes to
 * the null page, or reads an unmapped host address. Nothing handles the
 * fault: the runtime writes its report and stops. The workers fault only
 * once the main thread is blocked in the kernel, so that the report's
 * thread dump does not depend on how the host scheduled the two: the main
 * thread holds a guest mutex until its condition wait hands it over, and
 * every worker passes through that mutex first. */
#include "demo_kernel.h"

enum { CRASH_WRITE = 0, CRASH_READ = 1 };
#define CRASH_WRITE_ADDRESS 0x10u
#define CRASH_READ_ADDRESS 0x28u

typedef struct crash_state {
    uint32_t mutex;
    uint32_t key;
} crash_state;

#define CRASH_STATE ((crash_state *)(uintptr_t)DEMO_OBJ_main_g_demo_heap)
#define CRASH_MUTEX ((uint64_t)(uintptr_t) & CRASH_STATE->mutex)
#define CRASH_KEY ((uint64_t)(uintptr_t) & CRASH_STATE->key)

/* x0: which access. */
DEMO_FUNCTION(main, demo_crash_worker)
{
    const uint64_t site = DEMO_FN_main_demo_crash_worker + 0x10;
    const uint64_t which = cpu->x[0];
    demo_svc(cpu, 0x25, site, 0, DEMO_CURRENT_THREAD, 0, 0); /* GetThreadId: x1 */
    const uint32_t self = (uint32_t)cpu->x[1] | 0x10000u;    /* any tag but the main thread's */
    demo_mutex_lock(cpu, CRASH_MUTEX, self, site);
    demo_mutex_unlock(cpu, CRASH_MUTEX, self, site);
    /* Through a variable: the compiler would otherwise see the null page. */
    volatile uintptr_t address = which == CRASH_READ ? CRASH_READ_ADDRESS : CRASH_WRITE_ADDRESS;
    if (which == CRASH_READ)
        cpu->x[0] = *(volatile uint64_t *)address;
    else
        *(volatile uint64_t *)address = cpu->x[0];
}

static int crash_on_threads(kestrum_cpu *cpu, uint64_t which, int threads)
{
    const uint64_t site = DEMO_FN_main_nnMain + 0x300;
    if (demo_svc(cpu, 0x01, site, 0, 0x200000, 0, 0) != DEMO_SVC_OK) return 1;
    const uint64_t stacks = cpu->x[1];
    uint32_t *array = (uint32_t *)(uintptr_t)(stacks + 0x1f0000);
    const uint32_t self = 0x1u; /* the main thread's tag in the mutex word */
    CRASH_STATE->key = 0;
    demo_st32(CRASH_MUTEX, 0);
    demo_mutex_lock(cpu, CRASH_MUTEX, self, site);
    for (int i = 0; i < threads; i++) {
        cpu->x[4] = 44;
        cpu->x[5] = 0;
        const uint64_t stack = stacks + 0x80000ull * (uint64_t)(i + 1);
        if (demo_svc(cpu, 0x08, site, 0, DEMO_FN_main_demo_crash_worker, which, stack) != DEMO_SVC_OK) return 1;
        array[i] = (uint32_t)cpu->x[1];
        demo_log("crash: guest thread %x %s\n", array[i],
                 which == CRASH_READ ? "reads an unmapped address" : "writes to the null page");
    }
    for (int i = 0; i < threads; i++)
        if (demo_svc(cpu, 0x09, site, array[i], 0, 0, 0) != DEMO_SVC_OK) return 1;
    /* Nobody signals the key: the process stops on the first fault. */
    demo_cond_wait(cpu, CRASH_MUTEX, CRASH_KEY, self, -1, site);
    demo_log("crash: the main thread woke\n");
    return 1;
}

static int run_crash(kestrum_cpu *cpu) { return crash_on_threads(cpu, CRASH_WRITE, 1); }
static int run_crash_read(kestrum_cpu *cpu) { return crash_on_threads(cpu, CRASH_READ, 1); }
static int run_crash_two(kestrum_cpu *cpu) { return crash_on_threads(cpu, CRASH_WRITE, 2); }

DEMO_SCENARIO("crash", "a guest thread writes to the null page", run_crash);
DEMO_SCENARIO("crash-two", "two guest threads write to the null page at once", run_crash_two);
DEMO_SCENARIO("crash-read", "a guest thread reads an unmapped host address", run_crash_read);
