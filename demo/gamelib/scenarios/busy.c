/* Load for the profilers: one guest thread spins in a known function for
 * two seconds, calling a small function over and over; another sleeps the
 * whole time and must not show up in a profile. */
#include "demo_kernel.h"

#define BUSY_TICKS (2ull * 19200000ull) /* two seconds of the 19.2 MHz tick */

enum { BUSY_IDLE = 0, BUSY_SPIN = 1 };

static uint64_t ticks(kestrum_cpu *cpu, uint64_t site) { return demo_svc(cpu, 0x1E, site, 0, 0, 0, 0); }

DEMO_FUNCTION(main, demo_spin_step) { cpu->x[0] = cpu->x[0] * 6364136223846793005ull + 1442695040888963407ull; }

/* x0: idle or spin. */
DEMO_FUNCTION(main, demo_spin)
{
    const uint64_t site = DEMO_FN_main_demo_spin + 0x10;
    const uint64_t mode = cpu->x[0];
    const uint64_t end = ticks(cpu, site) + BUSY_TICKS;
    if (mode == BUSY_IDLE) {
        demo_svc(cpu, 0x0B, site, BUSY_TICKS / 192 * 10000, 0, 0, 0);
        return;
    }
    /* Most of the time in this function itself, a call now and then. */
    uint64_t calls = 0, x = 1;
    while (ticks(cpu, site) < end) {
        for (int i = 0; i < 100; i++) {
            for (int k = 0; k < 1000; k++) x = x * 2862933555777941757ull + 3037000493ull;
            cpu->x[0] = x;
            demo_call(cpu, DEMO_FN_main_demo_spin_step, site + 0x8);
            x = cpu->x[0];
        }
        calls += 100;
    }
    demo_log("busy: %llu calls of demo_spin_step (%llx)\n", (unsigned long long)calls, (unsigned long long)x);
}

static int run_busy(kestrum_cpu *cpu)
{
    const uint64_t site = DEMO_FN_main_nnMain + 0x380;
    if (demo_svc(cpu, 0x01, site, 0, 0x200000, 0, 0) != DEMO_SVC_OK) return 1;
    const uint64_t stacks = cpu->x[1];
    uint32_t *array = (uint32_t *)(uintptr_t)(stacks + 0x1f0000);
    for (int i = 0; i < 2; i++) {
        cpu->x[4] = 44;
        cpu->x[5] = 0;
        if (demo_svc(cpu, 0x08, site, 0, DEMO_FN_main_demo_spin, (uint64_t)(i == 0 ? BUSY_SPIN : BUSY_IDLE),
                     stacks + 0x80000ull * (uint64_t)(i + 1)) != DEMO_SVC_OK)
            return 1;
        array[i] = (uint32_t)cpu->x[1];
    }
    for (int i = 0; i < 2; i++)
        if (demo_svc(cpu, 0x09, site, array[i], 0, 0, 0) != DEMO_SVC_OK) return 1;
    demo_log("busy: thread %x spins in %llx calling %llx, thread %x sleeps\n", array[0],
             (unsigned long long)DEMO_FN_main_demo_spin, (unsigned long long)DEMO_FN_main_demo_spin_step, array[1]);
    for (uint32_t left = 2; left;) {
        if (demo_svc(cpu, 0x18, site, 0, (uint64_t)(uintptr_t)array, left, (uint64_t)-1) != DEMO_SVC_OK) return 1;
        array[cpu->x[1]] = array[--left];
    }
    demo_log("busy: done\n");
    return 0;
}

DEMO_SCENARIO("busy", "one guest thread spins in a known function while another sleeps", run_busy);
