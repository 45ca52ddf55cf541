#pragma once
/* State shared between the units of the platform layer. */
#include <signal.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the crash hooks know about one fatal signal. The exception codes of
 * the original platform are kept in `code` so that reports read the same:
 * 0xC0000005 access violation, 0xC0000094 integer division by zero,
 * 0xC000001D illegal instruction, 0xE0000000 | signal otherwise. */
typedef struct plat_crash_info {
    int signo;
    uint32_t code;
    uint64_t addr;  /* accessed address, 0 when none */
    uint64_t pc;
    uint64_t sp;
    const siginfo_t *info;
    void *ucontext;
} plat_crash_info;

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

#ifdef __cplusplus
}
#endif
