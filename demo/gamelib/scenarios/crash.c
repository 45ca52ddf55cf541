/* Crashes for the crash report and the minidump: a guest thread writes to
 * the null page, or reads an unmapped host address. Nothing handles the
 * fault: the runtime writes its report and stops. */
#include "demo_kernel.h"

enum { CRASH_WRITE = 0, CRASH_READ = 1 };
#define CRASH_WRITE_ADDRESS 0x10u
#define CRASH_READ_ADDRESS 0x28u

/* Set by the main thread just before it blocks: the report names the main
 * thread as blocked in the kernel only if the fault comes after that, which
 * a loaded machine does not give by itself. */
static volatile int g_main_waits;

/* x0: which access. */
DEMO_FUNCTION(main, demo_crash_worker)
{
    const uint64_t which = cpu->x[0];
    const uint64_t site = DEMO_FN_main_demo_crash_worker + 0x40;
    while (!__atomic_load_n(&g_main_waits, __ATOMIC_ACQUIRE)) demo_svc(cpu, 0x0B, site, 1000000, 0, 0, 0);
    /* From the flag to the main thread's wait is a few instructions. */
    demo_svc(cpu, 0x0B, site, 200000000, 0, 0, 0);
    cpu->x[0] = which;
    /* Through a variable: the compiler would otherwise see the null page. */
    volatile uintptr_t address = cpu->x[0] == CRASH_READ ? CRASH_READ_ADDRESS : CRASH_WRITE_ADDRESS;
    if (cpu->x[0] == CRASH_READ)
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
    /* The threads never end: the process stops on the first fault. */
    __atomic_store_n(&g_main_waits, 1, __ATOMIC_RELEASE);
    demo_svc(cpu, 0x18, site, 0, (uint64_t)(uintptr_t)array, (uint64_t)threads, (uint64_t)-1);
    demo_log("crash: a crashing thread ended\n");
    return 1;
}

static int run_crash(kestrum_cpu *cpu) { return crash_on_threads(cpu, CRASH_WRITE, 1); }
static int run_crash_read(kestrum_cpu *cpu) { return crash_on_threads(cpu, CRASH_READ, 1); }
static int run_crash_two(kestrum_cpu *cpu) { return crash_on_threads(cpu, CRASH_WRITE, 2); }

DEMO_SCENARIO("crash", "a guest thread writes to the null page", run_crash);
DEMO_SCENARIO("crash-two", "two guest threads write to the null page at once", run_crash_two);
DEMO_SCENARIO("crash-read", "a guest thread reads an unmapped host address", run_crash_read);
