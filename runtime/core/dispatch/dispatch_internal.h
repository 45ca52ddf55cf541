#pragma once
/* The game tables as dispatch keeps them, shared with the naming of
 * recompiled functions in backtraces. */
#include <atomic>
#include <stdint.h>

#include "runtime/core/dispatch/hle.h"

namespace dispatch_internal {

struct game_table {
    const uint64_t *addr;
    const hle_fn *fn;
    uint64_t count;
    uint64_t lo, hi; /* first and last address; meaningless when count is 0 */
};

/* Written once before guest threads start (again only by tests). */
extern game_table tables[2];
/* Builds the names of the recompiled functions from the tables; called by
 * dispatch_init_tables, before any guest thread runs. */
void names_build();

}  // namespace dispatch_internal
