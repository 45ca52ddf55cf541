#pragma once
/* Guest page watch and fault reports. The watch keeps the 16 KiB block
 * around a guest range inaccessible and names, once per (accessor, offset),
 * the host code whose access faults there, then lets the access through; the
 * fault report is what the fault handler prints before it stops. Also the
 * crash handlers every guest thread installs. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WATCH_BLOCK_SIZE 0x4000ull
#define WATCH_KEYS_MAX 64

/* True when the fault at fault_addr is one of the watch's and was let through. */
bool rt_fault_watch(uint64_t fault_addr, uint64_t host_pc);
[[noreturn]] void rt_fault_report(const char *kind, uint64_t addr, uint64_t pc, uint64_t ret);
/* Crash handlers of the calling thread. */
int crash_handler_install(void);

/* The watched range [low, high); low 0 means no watch. */
extern uint64_t g_watch_lo;
extern uint64_t g_watch_hi;
/* Sets the range (set to watch_set_range before main). */
typedef void (*diag_watch_fn)(uint64_t low, uint64_t high);
extern diag_watch_fn diag_watch_hook;

/* Stores the range; arms the block of low and starts the watch thread when
 * no block is armed yet. An armed block is never moved. */
void watch_set_range(uint64_t low, uint64_t high);
/* Arms the block when a range is set and none is armed (every frame). */
void watch_arm(void);
/* Opens the watched block for a host system call that reads or writes
 * [addr, addr + size) (a system call meeting the protected block fails with
 * EFAULT instead of faulting); the watch leaves it open for a moment. */
void watch_io_open(uint64_t addr, uint64_t size);

#ifdef __cplusplus
}
#endif
