#pragma once
/* Internals of the sampling profiler, for tests and benchmarks. */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Ticks a second from TAVO_SAMPLE_HZ's value (null when unset): 1000 by
 * default, never fewer than 10. */
uint32_t diag_sample_rate(const char *value);
/* Ticks taken so far by the running sampler. */
uint64_t diag_sampler_ticks(void);
/* The hand-over of a slow frame's window from the presentation path to the
 * sampler thread: the end is written last and cleared by the sampler once
 * it has reported; end 0 means none pending. */
typedef struct diag_hitch_words {
    uint64_t start, end;
    int count;
} diag_hitch_words;
/* Records [now - ms, now] unless a window is pending or 60 were recorded;
 * true when it was recorded. */
bool diag_hitch_admit(diag_hitch_words *w, uint64_t now, double ms);
/* Hitches counted, and whether one waits for its report. */
int diag_sampler_hitches(void);
bool diag_sampler_hitch_pending(void);
/* True once the sampler thread has ended (after its report). */
bool diag_sampler_done(void);
/* Forgets the mode, the window and the counts so that the next frame reads
 * the environment again. Only while no sampler thread runs. */
void diag_sampler_reset(void);
/* Asks a running sampler to stop and waits until its thread has ended. */
void diag_sampler_stop(void);

#ifdef __cplusplus
}
#endif
