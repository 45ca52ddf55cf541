/* What the demo game-code library and the runtime agree on, written down
 * here from the library contract on its own (the runtime's headers are not
 * used), so that a layout change on either side shows as a failing check
 * rather than as silently wrong registers. */
#ifndef DEMO_KESTRUM_ABI_H
#define DEMO_KESTRUM_ABI_H

#include <stddef.h>
#include <stdint.h>

/* The guest CPU context of one thread: 1024 bytes. */
typedef struct kestrum_cpu {
    uint64_t x[31];          /* 0: x0..x30 */
    uint64_t x31;            /* 248 */
    uint64_t sp;             /* 256 */
    uint64_t pc;             /* 264: the target of rt_dispatch */
    uint64_t own_272;        /* 272: the library's own */
    uint64_t tpidr_el0;      /* 280 */
    uint64_t tpidrro_el0;    /* 288 */
    uint64_t exclusive_addr; /* 296 */
    uint64_t own_304;        /* 304: the library's own */
    void *thread;            /* 312 */
    uint8_t own_320[192];    /* 320..511: the library's own */
    uint8_t v[32][16];       /* 512: v0..v31 */
} kestrum_cpu;

_Static_assert(sizeof(kestrum_cpu) == 1024, "the context is 1024 bytes");
_Static_assert(offsetof(kestrum_cpu, x31) == 248, "x31");
_Static_assert(offsetof(kestrum_cpu, sp) == 256, "sp");
_Static_assert(offsetof(kestrum_cpu, pc) == 264, "pc");
_Static_assert(offsetof(kestrum_cpu, tpidrro_el0) == 288, "tpidrro_el0");
_Static_assert(offsetof(kestrum_cpu, exclusive_addr) == 296, "exclusive monitor");
_Static_assert(offsetof(kestrum_cpu, thread) == 312, "thread");
_Static_assert(offsetof(kestrum_cpu, own_320) == 320, "library bytes");
_Static_assert(offsetof(kestrum_cpu, v) == 512, "v0");

typedef void (*kestrum_fn)(kestrum_cpu *cpu);

/* The record `kestrum_tables` returns. */
typedef struct kestrum_tables_record {
    uint32_t version;          /* 0: 1 */
    uint32_t unused;
    const char *build_id;      /* 8 */
    const uint64_t *addr1;     /* 16 */
    const uint64_t *addr2;     /* 24 */
    const kestrum_fn *fn1;     /* 32 */
    const kestrum_fn *fn2;     /* 40 */
    const uint64_t *count1;    /* 48 */
    const uint64_t *count2;    /* 56 */
} kestrum_tables_record;

_Static_assert(sizeof(kestrum_tables_record) == 64, "the record is 64 bytes");
_Static_assert(offsetof(kestrum_tables_record, build_id) == 8, "build id");
_Static_assert(offsetof(kestrum_tables_record, addr2) == 24, "table 2 addresses");
_Static_assert(offsetof(kestrum_tables_record, fn1) == 32, "table 1 functions");
_Static_assert(offsetof(kestrum_tables_record, count1) == 48, "table 1 count");
_Static_assert(offsetof(kestrum_tables_record, count2) == 56, "table 2 count");

/* The runtime's exports the demo calls. */
void rt_dispatch(kestrum_cpu *cpu);
void rt_udf(kestrum_cpu *cpu, uint64_t addr) __attribute__((noreturn));
void rt_brk(kestrum_cpu *cpu, uint32_t imm, uint64_t addr) __attribute__((noreturn));
kestrum_fn dispatch_lookup(uint64_t addr);
void rt_svc(kestrum_cpu *cpu, uint32_t number, uint64_t addr);
/* Ends the process with the status, through the window's exit work. */
void rt_exit_process(int code) __attribute__((noreturn));
/* The function profiler: while g_fnprof is set, every function calls
 * fnprof_hit (its own guest address, the return address, x0) on entry. */
extern uint32_t g_fnprof;
void fnprof_hit(uint64_t fn, uint64_t ret, uint64_t x0);
/* The game loaded a save thumbnail: an RGB image of size bytes. */
void tavo_thumb_loaded(uint64_t address, uint64_t size);
/* Vsync ticks so far. */
extern uint64_t g_vsync_count;
/* The SDK's fiber functions, which the library calls directly. */
void hle__ZN2nn2os15InitializeFiberEPNS0_9FiberTypeEPFS2_PvES3_S3_mi(kestrum_cpu *cpu);
void hle__ZN2nn2os13SwitchToFiberEPNS0_9FiberTypeE(kestrum_cpu *cpu);
void hle__ZN2nn2os13FinalizeFiberEPNS0_9FiberTypeE(kestrum_cpu *cpu);
void hle__ZN2nn2os15GetCurrentFiberEv(kestrum_cpu *cpu);

#endif
