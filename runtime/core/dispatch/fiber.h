#pragma once
/* Guest fibers (the SDK's cooperative user-mode threads) on host fibers
 * inside the host thread of their guest thread. The game-code library calls
 * the four functions directly with the calling thread's guest_cpu. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct guest_cpu guest_cpu;

/* Host stack of every fiber: reserved up front, committed on use. */
#define FIBER_STACK_RESERVE 0x4000000ull
#define FIBER_STACK_COMMIT 0x40000ull
#define FIBER_BUCKETS 4096u

/* InitializeFiber: x0 FiberType, x1 function, x2 argument, x3 stack, x4 size. */
void hle__ZN2nn2os15InitializeFiberEPNS0_9FiberTypeEPFS2_PvES3_S3_mi(guest_cpu *cpu);
/* SwitchToFiber: x0 the target fiber, or 0 for the thread's own context. */
void hle__ZN2nn2os13SwitchToFiberEPNS0_9FiberTypeE(guest_cpu *cpu);
/* FinalizeFiber: x0 the fiber. */
void hle__ZN2nn2os13FinalizeFiberEPNS0_9FiberTypeE(guest_cpu *cpu);
/* GetCurrentFiber: x0 = the current guest fiber, 0 outside any. */
void hle__ZN2nn2os15GetCurrentFiberEv(guest_cpu *cpu);

/* Called before the calling thread unwinds to its unwind point (ExitThread,
 * a reboot): when a guest fiber runs on it, switches back to the thread's
 * own context, which gives that fiber a fresh host fiber, clears its running
 * mark and then calls unwind(arg) (which must not return); never returns
 * then. Returns at once when no fiber runs. */
void fiber_leave_for_unwind(void (*unwind)(void *), void *arg);

/* The bucket of a FiberType address in the fiber table. */
uint32_t fiber_bucket(uint64_t fiber);
/* Registered fibers (for tests and diagnostics). */
uint32_t fiber_count(void);

#ifdef __cplusplus
}
#endif
