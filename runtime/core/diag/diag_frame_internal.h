#pragma once
/* Internals of the per-frame diagnostics, for tests. */

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every switch, closes the frame-hash and input-record files, drops
 * the replay and the flicker thumbnails, so that the next use reads the
 * environment again. */
void diag_frame_reset(void);

#ifdef __cplusplus
}
#endif
