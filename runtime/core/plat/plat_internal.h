#pragma once
/* State shared between the units of the platform layer. */
#include <signal.h>
#include <stdint.h>

#include "runtime/core/plat/plat.h"

#ifdef __cplusplus
extern "C" {
#endif

uint32_t plat_signal_code(const siginfo_t *info);
/* Handles a fatal signal: the crash report, then the fatal access report.
 * Does not return when the crash hooks are installed; returns otherwise so
 * the caller can fall back to the default action. */
void plat_crash_filter(int signo, siginfo_t *info, void *ucontext);
/* The handler installed for SIGSEGV/SIGBUS before ours, chained when the
 * fault is none of ours and the crash hooks are not installed. */
/* Installs the SIGSEGV/SIGBUS/SIGFPE handlers once (idempotent). */
void plat_install_fault_handlers(void);
void plat_chain_previous(int signo, siginfo_t *info, void *ucontext);
/* Write watching (plat_write_watch.cpp): registers the reserved window once
 * (false, with the reason kept for the first query, when the system offers
 * no asynchronous write protection). */
bool plat_watch_start(uint64_t low, uint64_t high);

#ifdef __cplusplus
}
#endif
