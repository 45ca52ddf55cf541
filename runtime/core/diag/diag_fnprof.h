#pragma once
/* Guest function profiler: the game-code library calls fnprof_hit on entry
 * to every guest function while g_fnprof is set; the calls are counted per
 * function and, at the last frame of the TOLVENAR_FNPROF window, written
 * sorted by calls. The same hook reports chosen functions with a host
 * backtrace (TOLVENAR_FNPROF_BT) and traces entries whose x0 lies in a
 * chosen range (TAVO_TRACE_DST). */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern uint32_t g_fnprof;
/* x0 at the reported entry of the first TOLVENAR_FNPROF_BT address. */
extern uint64_t g_bt_first_x0;

void fnprof_hit(uint64_t fn, uint64_t ret, uint64_t x0);
/* Once per presented frame. */
void fnprof_frame(uint64_t frame);

#ifdef __cplusplus
}
#endif
