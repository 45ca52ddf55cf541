#pragma once
/* The guest CPU context of one guest thread. The game-code library reads and
 * writes it directly, so its layout is fixed byte for byte. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct guest_thread;

typedef struct guest_cpu {
    uint64_t x[31];            /* 0: x0..x30, x30 holds the return address */
    uint64_t x31;              /* 248: a 32nd register word */
    uint64_t sp;               /* 256 */
    uint64_t pc;               /* 264: the branch target rt_dispatch reads */
    uint64_t lib_272;          /* 272: the game-code library's own */
    uint64_t tpidr_el0;        /* 280 */
    uint64_t tpidrro_el0;      /* 288: the thread-local slot (IPC message buffer first) */
    uint64_t exclusive_addr;   /* 296: all ones when no exclusive monitor is held */
    uint64_t lib_304;          /* 304: the game-code library's own */
    struct guest_thread *thread; /* 312: the owning guest thread */
    uint8_t lib_320[192];      /* 320..511: the game-code library's own */
    uint8_t v[32][16];         /* 512: v0..v31 */
} guest_cpu;

#ifdef __cplusplus
static_assert(sizeof(guest_cpu) == 1024, "guest_cpu is 1024 bytes");
static_assert(offsetof(guest_cpu, x) == 0, "x0");
static_assert(offsetof(guest_cpu, x) + 30 * 8 == 240, "x30");
static_assert(offsetof(guest_cpu, x31) == 248, "x31");
static_assert(offsetof(guest_cpu, sp) == 256, "sp");
static_assert(offsetof(guest_cpu, pc) == 264, "pc");
static_assert(offsetof(guest_cpu, lib_272) == 272, "272");
static_assert(offsetof(guest_cpu, tpidr_el0) == 280, "tpidr_el0");
static_assert(offsetof(guest_cpu, tpidrro_el0) == 288, "tpidrro_el0");
static_assert(offsetof(guest_cpu, exclusive_addr) == 296, "exclusive monitor");
static_assert(offsetof(guest_cpu, lib_304) == 304, "304");
static_assert(offsetof(guest_cpu, thread) == 312, "owning thread");
static_assert(offsetof(guest_cpu, lib_320) == 320, "320");
static_assert(offsetof(guest_cpu, v) == 512, "v0");
#endif

#ifdef __cplusplus
}
#endif
