#pragma once
/* The raw frame recorder's hot key. */

#ifdef __cplusplus
extern "C" {
#endif

/* F10: from "start requested" or "recording" to "stop requested", from any
 * other state to "start requested"; the present path acts on it at the next
 * frame. Returns the new state (1 start requested, 2 stop requested). */
int vk_rec_toggle(void);

#ifdef __cplusplus
}
#endif
