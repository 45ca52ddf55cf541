#pragma once
/* Host implementations of guest functions (HLE): the linker-gathered table
 * of {guest symbol name, host function} rows and the stub table that gives
 * each bound name a guest address of its own. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct guest_cpu guest_cpu;

/* A host function that serves the guest: it takes the calling thread's
 * guest_cpu and leaves its results in it. */
typedef void (*hle_fn)(guest_cpu *cpu);

/* One row of the `.hle` table (section hle_rows). All-zero rows are allowed. */
typedef struct hle_row {
    const char *name;
    hle_fn fn;
} hle_row;

/* HLE stubs: entry i stands for guest address HLE_STUB_BASE + HLE_STUB_SIZE * i. */
#define HLE_STUB_BASE 0x7080000000ull
#define HLE_STUB_SIZE 16ull
#define HLE_STUB_MAX 4096u
/* Relocations that bind to an address in this 1 MiB count as bound to a stub. */
#define HLE_STUB_RANGE 0x100000ull

/* Adds a row to the `.hle` table: TAVO_HLE_ROW("nvnFoo", hle_nvnFoo); at
 * most one per source line. The rows stay writable data so that the
 * section needs no relocations in read-only memory. */
#ifndef TAVO_ROW_CAT
#define TAVO_ROW_CAT2(a, b) a##b
#define TAVO_ROW_CAT(a, b) TAVO_ROW_CAT2(a, b)
#endif
#define TAVO_HLE_ROW(sym, fn) \
    __attribute__((used, retain, section("hle_rows"), aligned(8))) \
    static hle_row TAVO_ROW_CAT(g_hle_row_, __LINE__) = {sym, fn}

/* One row of the reset table (section rst_rows): a function that puts a
 * component's guest-facing state back to its start, for an in-process
 * reboot. TAVO_RST_ROW(fn); at most one per source line. */
typedef void (*rst_row)(void);
#define TAVO_RST_ROW(fn) \
    __attribute__((used, retain, section("rst_rows"), aligned(8))) \
    static rst_row TAVO_ROW_CAT(g_rst_row_, __LINE__) = fn

/* The first row with exactly this name; null when none, or at once when
 * TOLVENAR_HLE_SKIP is set and its value occurs in the name. */
hle_fn hle_lookup_impl(const char *name);

/* The stub of this name: an existing stub keeps its first host function and
 * the new one is ignored; otherwise a new entry is appended. A full table is
 * fatal ("FATAL: too many HLE stubs"). */
uint64_t hle_register(const char *name, hle_fn fn);

/* The stubs registered so far. Readers need no lock: an entry is complete
 * before the count that covers it is published. */
uint32_t hle_stub_count(void);
const char *hle_stub_name(uint32_t index);
hle_fn hle_stub_fn(uint32_t index);

/* The rows of the `.hle` section, all-zero rows included. */
const hle_row *hle_rows_begin(void);
const hle_row *hle_rows_end(void);

#ifdef __cplusplus
}
#endif
