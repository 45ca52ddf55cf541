#pragma once
/* The stub table as guest dispatch reads it: without a lock and without a
 * call per field. An entry is complete before the count that covers it is
 * published (release), so a reader that loads the count with acquire sees
 * every entry below it whole. */
#include <atomic>
#include <stdint.h>

#include "runtime/core/dispatch/hle.h"

namespace hle_internal {

struct stub {
    char *name;
    hle_fn fn;
};

extern stub stubs[HLE_STUB_MAX];
extern std::atomic<uint32_t> stub_count;

}  // namespace hle_internal
