#pragma once
/* Wrappers around the console SDK's own memory allocators: unit heaps get
 * more memory than the game asks for (from the guest window's unit-heap
 * area), heap creation can be logged, and
 * failed allocations are reported once per call site. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct guest_cpu;

enum heaps_fn {
    HEAPS_CREATE_UNIT_HEAP,
    HEAPS_DESTROY_UNIT_HEAP,
    HEAPS_ALLOCATE_FROM_UNIT_HEAP,
    HEAPS_CREATE_FRAME_HEAP,
    HEAPS_ALLOCATE_FROM_FRAME_HEAP,
    HEAPS_STANDARD_INITIALIZE,
    HEAPS_STANDARD_INITIALIZE_FLAG,
    HEAPS_STANDARD_ALLOCATE,
    HEAPS_STANDARD_ALLOCATE_ALIGNED,
    HEAPS_FN_COUNT
};

#define HEAPS_MAX_UNIT_HEAPS 256
/* Enlarged unit heaps live in this part of the guest window (above the
 * game's foliage storage, which the game places at 0x70a0000000, and below
 * the alias region), so that every guest address check takes them; like
 * the rest of the window it is committed on first touch. */
#define HEAPS_UNIT_AREA_BASE 0x70B0000000ull
#define HEAPS_UNIT_AREA_END 0x7100000000ull
#define HEAPS_MAX_REPORTED_SITES 64

/* The SDK symbol each wrapper stands for. */
extern const char *const g_heaps_symbols[HEAPS_FN_COUNT];

/* Calls the SDK's own implementation of `which` on cpu (arguments and
 * result in its registers). */
typedef void (*heaps_sdk_call)(struct guest_cpu *cpu, int which);

/* The wrapper of `which`: reads the arguments, calls sdk, then looks at the
 * result. The .hle rows pass the call that runs the SDK's guest code. */
void heaps_wrap(struct guest_cpu *cpu, int which, heaps_sdk_call sdk);

/* The unit-heap scale in force (TOLVENAR_UNIT_HEAP_SCALE, read once). */
int heaps_unit_scale(void);
/* Enlarged blocks currently held. */
int heaps_unit_blocks(void);
/* The reset row: frees every enlarged block. */
void heaps_reset(void);
/* Forgets the cached environment and the reported call sites (tests). */
void heaps_reset_config(void);

#ifdef __cplusplus
}
#endif
