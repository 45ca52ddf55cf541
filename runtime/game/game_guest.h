#pragma once
/* What the game units share about the hosted game's memory: the checks a
 * guest pointer passes before anything reads through it, loads and stores
 * of the game's fields, the presented frame count the units count frames
 * by, and the nested guest call through which host code runs a game
 * function on a guest thread.
 *
 * A guest address is the host address of the same byte; the checks only
 * keep a hook from following a null, misaligned or stray pointer out of
 * the guest window. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "runtime/core/dispatch/guest_cpu.h"

/* The guest heap window, where the game keeps its objects. */
#define GAME_HEAP_LOW 0x7240000000ull
#define GAME_HEAP_HIGH 0x7310000000ull

/* [addr, addr + size) lies inside the guest window and addr is a multiple
 * of align (a power of two). Null is never fine. */
bool game_ptr_ok(uint64_t addr, uint64_t size, uint64_t align);
/* The same inside the guest heap window. */
bool game_heap_ok(uint64_t addr, uint64_t size, uint64_t align);

template <typename T>
inline T game_ld(uint64_t addr)
{
    T v;
    memcpy(&v, (const void *)(uintptr_t)addr, sizeof v);
    return v;
}
template <typename T>
inline void game_st(uint64_t addr, T v)
{
    memcpy((void *)(uintptr_t)addr, &v, sizeof v);
}
inline uint64_t game_ld64(uint64_t addr) { return game_ld<uint64_t>(addr); }
inline uint32_t game_ld32(uint64_t addr) { return game_ld<uint32_t>(addr); }
inline uint16_t game_ld16(uint64_t addr) { return game_ld<uint16_t>(addr); }
inline float game_ldf(uint64_t addr) { return game_ld<float>(addr); }

/* Frames presented so far (renderer_present_count). */
uint64_t game_present_count(void);
/* Tests: replaces the count (null: the renderer's). */
void game_test_present(uint64_t (*present)(void));

/* A nested guest call: runs a game function on a guest thread's own
 * guest_cpu and leaves that context exactly as it found it. Argument
 * records go below the thread's stack pointer (each 16-byte aligned), and
 * the called function's stack starts 1024 bytes below the lowest record,
 * so nothing it pushes lands on a record. The records stay readable after
 * each run (results come back through them) until the object is gone.
 *
 *     game_call call(cpu);
 *     uint64_t slot = call.record(&value, 8);
 *     uint64_t x0;
 *     if (call.run(fn, slot, 0, 0, &x0)) ...                            */
class game_call {
public:
    explicit game_call(guest_cpu *cpu);
    /* Copies size bytes (zeros when data is null) below the previous
     * record; its guest address, or 0 when the stack has no room. */
    uint64_t record(const void *data, uint64_t size);
    /* Runs fn with x0 to x2; false (nothing run) when the stack pointer is
     * no guest address or fn is 0. *x0 gets the result. */
    bool run(uint64_t fn, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t *result);

private:
    guest_cpu *cpu_;
    uint64_t low_;  // the lowest record, or the aligned stack pointer
    bool ok_;
};

/* The room a nested call keeps for the called function below its records. */
#define GAME_CALL_STACK 1024ull
