#pragma once
/* The clock's conversions as pure functions, so they can be checked apart
 * from the machine's counters. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Counter value to nanoseconds at the given counter frequency. */
uint64_t plat_counter_to_ns(uint64_t count, uint64_t freq);
/* Nanoseconds per time-stamp tick as 32.32 fixed point (a span of 0 counts as 1). */
uint64_t plat_tsc_ratio(uint64_t ns_span, uint64_t tsc_span);
uint64_t plat_tsc_to_ns(uint64_t tsc, uint64_t base_tsc, uint64_t base_ns, uint64_t ratio);
/* When the next recalibration is due after done_before recalibrations. */
uint64_t plat_next_recalibration(uint64_t cal_ns, int done_before);
/* The source choice: TAVO_CLOCK's value (or null), invariance, read cost. */
bool plat_clock_use_tsc(const char *clock_env, bool invariant, double read_cost_ns);
/* -1 not chosen yet, 0 system counter, 1 time-stamp counter. */
int plat_clock_mode(void);
/* Test hook: brings the next recalibration forward to the next time-stamp
 * reading (when recalibrations remain). */
void plat_clock_recalibrate_soon(void);
/* Recalibrations done so far (at most 3). */
int plat_clock_recalibrations(void);

#ifdef __cplusplus
}
#endif
