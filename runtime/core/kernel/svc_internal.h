#pragma once
/* Helpers of the supervisor calls shared with the waits, and the calls' names. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whether host code may access [addr, addr + size) of guest memory (write:
 * also write it): the range lies inside the guest window and its pages are
 * committed and accessible. An empty range is always accepted. */
bool svc_guest_range_ok(uint64_t addr, uint64_t size, int write);
/* The name of a supervisor call ("WaitSynchronization"); null for a number
 * the dispatcher does not serve. */
const char *svc_name(uint32_t number);

#ifdef __cplusplus
}
#endif
