/*
 * Answers the reboot query with 0, so none is ever reported.
 */
#include "runtime/game/reboot_hook.h"

extern "C" int rt_reboot_requested(void) { return 0; }
