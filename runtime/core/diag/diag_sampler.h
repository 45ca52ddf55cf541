#pragma once
/* The sampling profiler: a thread of its own interrupts every other thread
 * of the process many times a second, reads where it is and charges it the
 * CPU time it used since the last look. Two modes: a profile over a window
 * of frames (TAVO_SAMPLE "first:last"), written to "build/samples.txt"
 * (TAVO_SAMPLE_OUT), or hitch sampling (TAVO_HITCH_SAMPLE), which prints the
 * busiest threads and functions of each slow frame the presentation path
 * reports. Nothing runs and nothing is allocated unless one is asked for. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Once per presented frame. */
void diag_sampler_frame(uint64_t frame);
/* A slow frame of that many milliseconds just ended. */
void diag_hitch_sample(double ms);

#ifdef __cplusplus
}
#endif
