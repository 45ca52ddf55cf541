#pragma once
/* Stall watchdog, crash report and minidump. The crash report is written
 * once per process, from the crashing thread's signal handler: the text file
 * "crash/crash_<time>.txt" and, by a second instance of the program started
 * in its "--minidump" mode, the ELF core file "crash/crash_<time>.dmp". */

#ifdef __cplusplus
extern "C" {
#endif

struct plat_crash_info;

void diag_crash_report(const struct plat_crash_info *info);
/* Reads, outside any signal handler, what the crash report needs later
 * inside one: the program's path and the local time's offset. The runtime
 * program calls it at start: only a program whose main knows the
 * "--minidump" mode may be started as the helper, so without this call the
 * crash report writes nothing. Idempotent. */
void diag_crash_prepare(void);
/* The "--minidump" run mode (argv: program, "--minidump", process id,
 * crashing thread id, address of the crash record in that process or 0,
 * dump path): 0 written, 2 fewer than five arguments after the program,
 * 3 the process cannot be attached or the dump not created (nothing is
 * written), 4 writing failed. */
int diag_minidump_helper(int argc, char **argv);
/* Starts the stall watchdog (TAVO_STALL seconds, default 5; below 1 none). */
void diag_watchdog_start(void);

#ifdef __cplusplus
}
#endif
