#pragma once
/* Stall watchdog, crash report and minidump.
 * Declared ahead of the unit; the body stands in
 * runtime/core/pending_placeholders.cpp until it lands. */

#ifdef __cplusplus
extern "C" {
#endif

struct plat_crash_info;

void diag_crash_report(const struct plat_crash_info *info);
/* The "--minidump" run mode: its exit status. */
int diag_minidump_helper(int argc, char **argv);
void diag_watchdog_start(void);

#ifdef __cplusplus
}
#endif
