/* The demo game's code library: a hand-written stand-in for the library
 * the outside builder translates from a real game. Each function of the
 * demo's two modules (demo/demo_game.txt) has one host function here,
 * defined with DEMO_FUNCTION; the generated header demo_symbols.h gives
 * their guest addresses, and tables.c lists them in the two tables.
 *
 * The game's main function runs one scenario, chosen by the environment
 * variable TAVO_DEMO_SCENARIO ("boot" when unset). To add one, put a file
 * into scenarios/ with
 *
 *     static int run_mine(kestrum_cpu *cpu) { ...; return 0; }
 *     DEMO_SCENARIO("mine", "what it shows", run_mine);
 *
 * Its result becomes the main function's result in x0. */
#ifndef DEMO_H
#define DEMO_H

#include <stdint.h>
#include <stdio.h>

#include "demo_symbols.h"
#include "kestrum_abi.h"

#define DEMO_HIDDEN __attribute__((visibility("hidden")))

/* The host function of the guest function `name` of module `module`
 * (main or sdk); the name must be a function of the description. Like a
 * translated function it calls the profiler's hook on entry. */
#define DEMO_FUNCTION(module, name)                                                   \
    static void demo_body_##module##_##name(kestrum_cpu *cpu);                        \
    enum { demo_check_##module##_##name = DEMO_FN_##module##_##name != 0 };             \
    DEMO_HIDDEN void demo_fn_##module##_##name(kestrum_cpu *cpu)                      \
    {                                                                                 \
        demo_enter(cpu, DEMO_FN_##module##_##name);                                   \
        demo_body_##module##_##name(cpu);                                             \
    }                                                                                 \
    static void demo_body_##module##_##name(kestrum_cpu *cpu)

/* What translated code does on entry to every function: the profiler's
 * hook while it is on. */
static inline void demo_enter(kestrum_cpu *cpu, uint64_t fn)
{
    if (__atomic_load_n(&g_fnprof, __ATOMIC_RELAXED)) fnprof_hit(fn, cpu->x[30], cpu->x[0]);
}

/* Guest memory: guest addresses are host addresses. */
static inline uint64_t demo_ld64(uint64_t addr) { return *(volatile uint64_t *)(uintptr_t)addr; }
static inline void demo_st64(uint64_t addr, uint64_t value) { *(volatile uint64_t *)(uintptr_t)addr = value; }
static inline const char *demo_str(uint64_t addr) { return (const char *)(uintptr_t)addr; }

/* A call as translated code makes it: x30 = the instruction after the call
 * site, pc = the target, then the runtime finds the target's function (a
 * function of these tables, an HLE stub, an override). The callee's effect
 * is on cpu; the caller's x30 is clobbered, as on the guest. */
static inline void demo_call(kestrum_cpu *cpu, uint64_t target, uint64_t site)
{
    cpu->x[30] = site + 4;
    cpu->pc = target;
    rt_dispatch(cpu);
}

/* The call through an import's slot (the slot holds what the loader bound
 * the import to). */
static inline void demo_call_slot(kestrum_cpu *cpu, uint64_t slot, uint64_t site)
{
    demo_call(cpu, demo_ld64(slot), site);
}

/* The CRC-32 of zlib and PNG, continued from crc (0 to start). The game
 * keeps its own: the runtime exports no checksum. */
static inline uint32_t demo_crc32(uint32_t crc, const uint8_t *p, size_t n)
{
    uint32_t c = ~crc;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++) c = c >> 1 ^ (0xEDB88320u & -(c & 1));
    }
    return ~c;
}

#define demo_log(...) fprintf(stderr, "[demo] " __VA_ARGS__)

/* The SDK's unit heaps through the game's imports (so through the runtime's
 * wrappers): a heap of size bytes of units in memory, its head object in
 * head; the heap or 0. */
static inline uint64_t demo_unit_heap_create(kestrum_cpu *cpu, uint64_t memory, uint64_t size, uint64_t unit,
                                             uint64_t head, uint64_t site)
{
    cpu->x[0] = memory;
    cpu->x[1] = size;
    cpu->x[2] = unit;
    cpu->x[3] = 0;
    cpu->x[4] = 8;
    cpu->x[5] = head;
    demo_call_slot(cpu, DEMO_PLT_main__ZN2nn4lmem14CreateUnitHeapEPvmmiiPNS0_6detail8HeapHeadE, site);
    return cpu->x[0];
}

/* One unit of the heap, or 0 when it is empty. */
static inline uint64_t demo_unit_heap_allocate(kestrum_cpu *cpu, uint64_t heap, uint64_t site)
{
    cpu->x[0] = heap;
    demo_call_slot(cpu, DEMO_PLT_main__ZN2nn4lmem20AllocateFromUnitHeapEPNS0_6detail8HeapHeadE, site);
    return cpu->x[0];
}

static inline void demo_unit_heap_destroy(kestrum_cpu *cpu, uint64_t heap, uint64_t site)
{
    cpu->x[0] = heap;
    demo_call_slot(cpu, DEMO_PLT_main__ZN2nn4lmem15DestroyUnitHeapEPNS0_6detail8HeapHeadE, site);
}

typedef struct demo_scenario {
    const char *name;
    const char *what;
    int (*run)(kestrum_cpu *cpu);
} demo_scenario;

/* Rows stay writable so that the section needs no relocations in
 * read-only memory. */
#define DEMO_SCENARIO_CAT2(a, b) a##b
#define DEMO_SCENARIO_CAT(a, b) DEMO_SCENARIO_CAT2(a, b)
#define DEMO_SCENARIO(name, what, fn)                                                              \
    __attribute__((used, section("demo_scenarios"), aligned(8))) static demo_scenario DEMO_SCENARIO_CAT( \
        demo_scenario_row_, __LINE__) = {name, what, fn}

/* The scenario of that name, or null. */
DEMO_HIDDEN const demo_scenario *demo_scenario_find(const char *name);
/* Prints the scenario names, one line. */
DEMO_HIDDEN void demo_scenario_list(void);

#endif
