#pragma once
/* The game-hook component's answer to whether the game asked for an
 * in-process reboot (kernel_stop_threads, kernel_reset and the reset rows). */

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero when a reboot is requested; the game never requests one in this
 * system, so the answer is always 0. */
int rt_reboot_requested(void);

#ifdef __cplusplus
}
#endif
