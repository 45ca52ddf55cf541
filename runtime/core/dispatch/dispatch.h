#pragma once
/* Guest dispatch: where recompiled guest code and host code meet. A guest
 * address becomes a host function through the calling thread's dispatch
 * cache, an HLE stub, an override registered by the game-code library, or
 * one of the library's two sorted address tables. Also here: host calls
 * into guest code, the traps of the recompiled code, the fatal trace, the
 * handler of unimplemented imports, cached guest symbols and the HLE heap. */
#include <stddef.h>
#include <stdint.h>

#include "runtime/core/loader/gamelib.h"
#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/dispatch/hle.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Per host thread: entry (address >> 2) & (DISPATCH_CACHE_SIZE - 1). */
#define DISPATCH_CACHE_SIZE 4096u
#define DISPATCH_OVERRIDE_MAX 1024u
/* rt_host_fn_name names an address at most this far past a function. */
#define DISPATCH_HOST_NAME_SPAN 0x100000ull

#define HLE_HEAP_BASE 0x7092000000ull
#define HLE_HEAP_END 0x70A0000000ull
#define HLE_HEAP_ALIGN 64ull
#define GUEST_SYM_CACHE_SIZE 64u

/* Takes the two tables of the accepted game-code library (gamelib_tables);
 * runs once after the library is loaded and before any guest thread. */
void dispatch_init(void);
/* The same from a given record (null: no tables). The record must have
 * passed gamelib_check_record. */
void dispatch_init_tables(const GameLibTables *rec);
/* Forgets the calling thread's cached entries (tests that change tables). */
void dispatch_cache_clear(void);

/* The game tables' host function for addr, or null (no entry, or an entry
 * without a function). Neither fills the cache nor stops. */
hle_fn dispatch_lookup(uint64_t addr);

/* Branches to the guest address in cpu->pc; the callee works on cpu. A
 * branch to an address without a function is fatal. */
void rt_dispatch(guest_cpu *cpu);

/* Runs the guest function at addr on cpu to its return on the calling
 * thread (x30 is 0 during the call and restored afterwards). */
void guest_call(guest_cpu *cpu, uint64_t addr);

/* Makes addr branch to fn (before the game tables; not for threads that
 * have already cached addr). `extra` is kept with the row and not used.
 * Returns the new override count; a full table is fatal. */
uint32_t hle_override(uint64_t addr, hle_fn fn, uint64_t extra);
uint32_t hle_override_count(void);

/* The host function for the stubs of imports without an implementation:
 * logs the first three calls of each, counts them, stops in strict mode,
 * otherwise answers 0 in x0. */
void hle_unimplemented(guest_cpu *cpu);

/* "f_<guest address>" for host code inside (or at most
 * DISPATCH_HOST_NAME_SPAN past) a recompiled function of the game tables;
 * offset_out gets the distance from that function. Null otherwise. The text
 * lives in the calling thread's buffer until its next call. */
const char *rt_host_fn_name(uint64_t addr, uint64_t *offset_out);
/* The best name of host code: a recompiled function's name, else the
 * platform's symbol. */
const char *rt_host_sym(uint64_t addr, uint64_t *offset_out);

/* Traps of the recompiled code. */
__attribute__((noreturn)) void rt_udf(guest_cpu *cpu, uint64_t addr);
__attribute__((noreturn)) void rt_brk(guest_cpu *cpu, uint32_t imm, uint64_t addr);

/* The one way to stop on a state that cannot be continued from: the host
 * backtrace, the guest registers when the caller is a guest thread, the
 * message box when the runtime writes its own log, then abort. */
__attribute__((noreturn)) void rt_fatal_trace(void);
/* Prints the formatted text as it stands (callers write "FATAL: " and the
 * newline), flushes it, then stops through rt_fatal_trace. */
__attribute__((noreturn, format(printf, 1, 2))) void rt_fatal(const char *fmt, ...);
/* The early stops before the game runs (the guest window stays taken, the
 * dump folder cannot be named): the text as rt_fatal prints it, flushed,
 * then the process exits with `status`. No trace: nothing of the game has
 * run, and the status is what the launcher and scripts read. */
__attribute__((noreturn, format(printf, 2, 3))) void rt_fatal_exit(int status, const char *fmt, ...);
/* The guest part of the fatal trace: the registers of cpu and, when
 * TAVO_CRASH_DUMP_REG names a register that holds a guest address, the 128
 * bytes there. */
void rt_fatal_print_guest(const guest_cpu *cpu);

/* loader_find_symbol with a cache keyed by the name pointer (callers pass
 * literals); a name no module defines is fatal. */
uint64_t guest_sym(const char *name);

/* Zeroed, committed guest memory for host implementations to hand to the
 * guest: a bump pointer over [HLE_HEAP_BASE, HLE_HEAP_END) in steps of 64
 * bytes. Running out is fatal. */
uint64_t hle_alloc(uint64_t size);
/* hle_alloc for a block whose size the guest's data decides: 0 (nothing
 * taken, nothing printed) when it does not fit, so the caller can refuse
 * the request instead of the process stopping. */
uint64_t hle_try_alloc(uint64_t size);
/* Takes back the block [addr, addr + size) when it is the last one handed
 * out (it ends at the pointer): the pointer moves back to addr and the
 * answer is true. Any other block stays taken (false). */
bool hle_give_back(uint64_t addr, uint64_t size);
/* Puts the pointer back to HLE_HEAP_BASE (a row of the reset table). */
void hle_heap_reset(void);

#ifdef __cplusplus
}
#endif
