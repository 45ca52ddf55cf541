/* Guest fibers: two fibers hand the thread back and forth through
 * SwitchToFiber, then the first one's function returns 0 and the thread's
 * own context continues after its SwitchToFiber, with its registers as it
 * left them. */
#include "demo.h"

#define FIBER_SCRATCH (DEMO_OBJ_main_g_demo_heap + 0x34000)
#define FIBER_PING (FIBER_SCRATCH + 0x000)  /* FiberType objects */
#define FIBER_PONG (FIBER_SCRATCH + 0x040)
#define FIBER_TRACE (FIBER_SCRATCH + 0x100) /* one letter per turn */
#define FIBER_TURNS (FIBER_SCRATCH + 0x180)
#define FIBER_STACKS (FIBER_SCRATCH + 0x1000)
#define FIBER_STACK_SIZE 0x4000

static void note_turn(char who)
{
    const uint64_t n = demo_ld64(FIBER_TURNS);
    if (n < 120) *(volatile char *)(uintptr_t)(FIBER_TRACE + n) = who;
    demo_st64(FIBER_TURNS, n + 1);
}

static void switch_to(kestrum_cpu *cpu, uint64_t fiber)
{
    cpu->x[0] = fiber;
    hle__ZN2nn2os13SwitchToFiberEPNS0_9FiberTypeE(cpu);
}

static uint64_t current_fiber(kestrum_cpu *cpu)
{
    const uint64_t x0 = cpu->x[0];
    hle__ZN2nn2os15GetCurrentFiberEv(cpu);
    const uint64_t f = cpu->x[0];
    cpu->x[0] = x0;
    return f;
}

/* Ping: x0 = the number of rounds. Each round hands over to pong; then
 * the function returns 0, which resumes the thread's own context. */
DEMO_FUNCTION(main, demo_fiber_ping)
{
    const uint64_t rounds = cpu->x[0];
    for (uint64_t i = 0; i < rounds; i++) {
        note_turn(current_fiber(cpu) == FIBER_PING ? 'p' : '?');
        switch_to(cpu, FIBER_PONG);
    }
    cpu->x[0] = 0;
}

/* Pong: answers every turn by switching back to ping. */
DEMO_FUNCTION(main, demo_fiber_pong)
{
    for (;;) {
        note_turn(current_fiber(cpu) == FIBER_PONG ? 'P' : '?');
        switch_to(cpu, FIBER_PING);
    }
}

static void initialize(kestrum_cpu *cpu, uint64_t fiber, uint64_t fn, uint64_t arg, uint64_t stack)
{
    cpu->x[0] = fiber;
    cpu->x[1] = fn;
    cpu->x[2] = arg;
    cpu->x[3] = stack;
    cpu->x[4] = FIBER_STACK_SIZE;
    hle__ZN2nn2os15InitializeFiberEPNS0_9FiberTypeEPFS2_PvES3_S3_mi(cpu);
}

static int run_fiber(kestrum_cpu *cpu)
{
    const uint64_t rounds = 4;
    demo_st64(FIBER_TURNS, 0);
    initialize(cpu, FIBER_PING, DEMO_FN_main_demo_fiber_ping, rounds, FIBER_STACKS);
    initialize(cpu, FIBER_PONG, DEMO_FN_main_demo_fiber_pong, 0, FIBER_STACKS + FIBER_STACK_SIZE);

    /* Callee-saved registers and the thread's own values, to be found intact. */
    for (int r = 19; r <= 28; r++) cpu->x[r] = 0x5EED0000ull + (uint64_t)r;
    const uint64_t tls = cpu->tpidrro_el0, tp = cpu->tpidr_el0, sp = cpu->sp;
    void *owner = cpu->thread;

    switch_to(cpu, FIBER_PING);

    int intact = tls == cpu->tpidrro_el0 && tp == cpu->tpidr_el0 && sp == cpu->sp && owner == cpu->thread;
    for (int r = 19; r <= 28; r++) intact &= cpu->x[r] == 0x5EED0000ull + (uint64_t)r;
    const uint64_t turns = demo_ld64(FIBER_TURNS);
    char trace[121] = {0};
    for (uint64_t i = 0; i < turns && i < 120; i++) trace[i] = *(volatile char *)(uintptr_t)(FIBER_TRACE + i);
    const uint64_t after = current_fiber(cpu);

    cpu->x[0] = FIBER_PING;
    hle__ZN2nn2os13FinalizeFiberEPNS0_9FiberTypeE(cpu);
    cpu->x[0] = FIBER_PONG;
    hle__ZN2nn2os13FinalizeFiberEPNS0_9FiberTypeE(cpu);

    demo_log("fiber: %llu turns \"%s\", current fiber afterwards %llx, registers %s\n", (unsigned long long)turns,
             trace, (unsigned long long)after, intact ? "intact" : "CHANGED");
    return turns == 2 * rounds && after == 0 && intact ? 0 : 1;
}

DEMO_SCENARIO("fiber", "a ping-pong of two fibers that returns to the thread", run_fiber);
