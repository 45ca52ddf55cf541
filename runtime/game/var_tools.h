#pragma once
/* Developer tools for finding the game's variables in guest memory, run
 * from the end-of-limiter hook and switched on by environment variables
 * (TAVO_FVALFIND, TAVO_FLOATFIND, TAVO_DELTAFIND, TAVO_FPOKE, TAVO_FTRACE,
 * TAVO_MEMWATCH, TAVO_STATESNAP). Frames are presented frames.
 *
 * They look only at committed pages, as the platform's page-state table
 * lists them, and read them through fault-tolerant copies: a page the
 * game decommits meanwhile reads as missing, and nothing they do commits
 * a page. */
#include <stddef.h>
#include <stdint.h>

#include <vector>

/* Runs every tool that is due at this presented frame. */
void var_tools_frame(uint64_t present);
/* Tests: every tool forgets its switch and its state. */
void var_tools_test_reset(void);

/* ---- shared by the tools ---- */

/* The default search range: the game's main image. */
#define VAR_IMAGE_LOW 0x7000000000ull
#define VAR_IMAGE_HIGH 0x7001400000ull
/* The game's data: where its objects' vtables and globals lie. */
#define VAR_DATA_LOW 0x7000a00000ull
#define VAR_DATA_HIGH 0x7001400000ull

struct var_region {
    uint64_t base, size;
};

/* The committed runs of [lo, hi) (read-write only, or every readable one),
 * at most max of them. */
std::vector<var_region> var_regions(uint64_t lo, uint64_t hi, bool writable_only, size_t max);
/* Copies [base, base + size) into out without faulting; pages that cannot
 * be read come back as zeros. The bytes that were read. */
uint64_t var_read(uint64_t base, uint64_t size, void *out);
/* "%llx-%llx" with lo < hi. */
bool var_parse_range(const char *text, uint64_t *lo, uint64_t *hi);
/* A word that looks like one of the game's vtables. */
bool var_vtable_like(uint64_t word);
/* A float a search keeps: finite, at most 1000 in magnitude, and not a
 * denormal-sized non-zero. */
bool var_float_plausible(float f);

/* One tool's frame function per unit. */
void var_finders_frame(uint64_t present);
void var_finders_test_reset(void);
void var_memwatch_frame(uint64_t present);
void var_memwatch_test_reset(void);
