#pragma once
/* Guest function profiler: the game-code library calls fnprof_hit on entry
 * to every guest function while g_fnprof is set.
 * Declared ahead of the unit; the body stands in
 * runtime/core/pending_placeholders.cpp until it lands. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern uint32_t g_fnprof;
void fnprof_hit(uint64_t fn, uint64_t ret, uint64_t x0);

#ifdef __cplusplus
}
#endif
