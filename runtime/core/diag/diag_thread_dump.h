#pragma once
/* Guest thread dump.
 * Declared ahead of the unit; the body stands in
 * runtime/core/pending_placeholders.cpp until it lands. */

#ifdef __cplusplus
extern "C" {
#endif

/* The periodic dump of TAVO_WATCHDOG: never returns. */
void boot_watchdog_thread(unsigned period_s);

#ifdef __cplusplus
}
#endif
