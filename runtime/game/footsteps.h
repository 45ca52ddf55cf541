#pragma once
/* The follower footstep fix: above 30 frames per second a party follower's
 * animation may hit the same footstep contact again before its stride is
 * over; such a repeat is silenced. The game-code library asks before it
 * plays a footstep contact. */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct guest_cpu;

/* false: skip this contact; true: let it sound. Any guest thread; cpu is
 * left as it was. */
bool tavo_footstep_marker(struct guest_cpu *cpu, uint64_t object, uint64_t contact);

#ifdef __cplusplus
}
#endif

/* Tests: the table, the switch and the message back to process start; the
 * clock the fix measures with (null: the run's own). */
void footsteps_test_reset(void);
void footsteps_test_clock(uint64_t (*now)(void));
