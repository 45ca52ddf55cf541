#pragma once
/* Queue and sync: the pure decisions, for tests. */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The frame-lag decision: 1 on, 0 off, -1 not yet (the vertex cache is
 * undecided). env is TAVO_FRAME_LAG (null when absent): set, it forces the
 * lag on with asynchronous rendering when its number is non-zero and off
 * otherwise. Unset, the lag follows the vertex cache, except under a
 * frame-rate cap of 1 to 60 without TAVO_FPS_PERIOD_SCALE. */
int nvn_frame_lag_decide(const char *env, int32_t vcache_state, uint32_t fps_cap, bool period_scale, bool async);

#ifdef __cplusplus
}
#endif
