#pragma once
/* Internals of the guest function profiler, for tests and benchmarks. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FNPROF_SLOTS 262144u

/* The slot a guest function address starts probing at. */
uint32_t fnprof_slot_of(uint64_t fn);
/* The counts of one function: false when it has no slot (or no table). */
bool fnprof_counts(uint64_t fn, uint64_t *calls, uint64_t *even, uint64_t *odd);
/* Whether the hit table exists (only while the profiler is on). */
bool fnprof_table_live(void);
/* Forgets the window, the lists, the table and every count, so that the
 * next use reads the environment again. */
void fnprof_reset(void);

#ifdef __cplusplus
}
#endif
