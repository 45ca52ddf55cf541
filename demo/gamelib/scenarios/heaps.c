/* The SDK's unit heaps through the runtime's wrappers: a heap that the
 * runtime enlarges, allocations until it is empty (the failure is reported
 * once per call site), its destruction, and a second heap in its place. */
#include "demo.h"

#define HEAP_BYTES 0x400ull
#define UNIT_BYTES 0x40ull

static uint64_t create(kestrum_cpu *cpu, uint64_t site)
{
    return demo_unit_heap_create(cpu, DEMO_OBJ_main_g_demo_heap + 0x1000, HEAP_BYTES, UNIT_BYTES,
                                 DEMO_OBJ_main_g_demo_heap, site);
}

static int run_heaps(kestrum_cpu *cpu)
{
    const uint64_t site = DEMO_FN_main_nnMain + 0x300;
    int result = 0;
    for (int round = 1; round <= 2; round++) {
        const uint64_t heap = create(cpu, site);
        if (!heap) {
            demo_log("heaps: CreateUnitHeap failed\n");
            return 1;
        }
        /* Every unit is distinct, writable and inside one block. */
        uint64_t units = 0, lo = ~0ull, hi = 0, u;
        while (units < 100000 && (u = demo_unit_heap_allocate(cpu, heap, site + 4)) != 0) {
            demo_st64(u, units);
            if (u < lo) lo = u;
            if (u > hi) hi = u;
            units++;
        }
        /* The same call site fails a second time without a second report. */
        u = demo_unit_heap_allocate(cpu, heap, site + 4);
        demo_log("heaps: round %d: %llu units of %llu bytes from a %llu-byte heap, span %llu bytes, again %llu\n",
                 round, (unsigned long long)units, (unsigned long long)UNIT_BYTES, (unsigned long long)HEAP_BYTES,
                 (unsigned long long)(units ? hi - lo + UNIT_BYTES : 0), (unsigned long long)u);
        if (!units || hi - lo + UNIT_BYTES != units * UNIT_BYTES) result = 1;
        demo_unit_heap_destroy(cpu, heap, site + 8);
    }
    return result;
}

DEMO_SCENARIO("heaps", "unit heaps: allocations until empty, the failure report, destruction", run_heaps);
