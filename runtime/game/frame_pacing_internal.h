#pragma once
/* Frame pacing's seams for its own tests and benchmarks. */
#include <stdint.h>

/* Every value and every switch back to its state at process start (the
 * switches are read again on the next call). */
void frame_pacing_test_reset(void);
/* Replaces the host clock and the sleep of the pacing hooks (null: the
 * platform's plat_now_ns and plat_sleep_until_ns). */
void frame_pacing_test_clock(uint64_t (*now)(void), void (*sleep_until)(uint64_t));
/* Replaces the protection change of the limiter period's page (null:
 * plat_protect). */
void frame_pacing_test_protect(int (*protect)(uint64_t, uint64_t, int));
/* The exponential average of the frame time (ns, 0 = none). */
double frame_pacing_average_ns(void);
