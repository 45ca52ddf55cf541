#pragma once
/* The applet manager as an application sees it ("appletOE" and its
 * interfaces): start-up questions, the applet message that lets the game go
 * on, the launch parameter with the preselected user, and the exit. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the applet services. */
#define AM_RESULT_NO_MESSAGE 0x680u      /* 1664: the message queue is empty */
#define AM_RESULT_NO_PARAMETER 0x480u    /* 1152: no (further) launch parameter */

/* Applet message that tells the game it has the focus. */
#define AM_MESSAGE_FOCUS_CHANGED 15u

/* Forgets the message event, its handles, the queue and the launch
 * parameter flag (a reset row). */
void am_reset(void);

#ifdef __cplusplus
}
#endif
