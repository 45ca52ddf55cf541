#pragma once
/* Inside view of the output scale, for its tests. */

#ifdef __cplusplus
extern "C" {
#endif

/* Back to the start-up state: base 1920x1080, factor 1, the controller
 * fresh, the environment variables read again on the next call. */
void output_scale_reset(void);

#ifdef __cplusplus
}
#endif
