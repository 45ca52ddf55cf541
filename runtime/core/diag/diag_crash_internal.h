#pragma once
/* Internals of the crash report, the minidump helper and the stall
 * watchdog, shared by their units and reachable by tests. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif


/* The access kind of a page fault from its error code: "write to" (bit 1),
 * "execute" (bit 4, instruction fetch), else "read of". */
const char *diag_access_kind(uint64_t fault_error_code);

/* "%Y%m%d_%H%M%S" of seconds since 1970 shifted by the zone offset, without
 * the C library's time-zone lock (usable in a signal handler). out needs 16
 * bytes. */
void diag_crash_stamp(int64_t unix_seconds, int64_t zone_offset_s, char *out);

/* The stall watchdog's count: fed the frame number once a second, it says
 * when a stall report is due. */
typedef struct diag_stall_state {
    uint64_t frame;    /* the frame number last seen */
    uint32_t seconds;  /* seconds since it last changed */
    uint32_t reports;  /* reports made in this run */
} diag_stall_state;
/* One second passed and the frame number is now `frame`: the number of the
 * report to make now, or 0. No report before the first frame. */
uint32_t diag_stall_step(diag_stall_state *s, uint64_t frame, uint32_t limit_s);
/* The watchdog's limit from TAVO_STALL's value (null when unset): seconds,
 * 0 for no watchdog. */
uint32_t diag_stall_limit(const char *value);
/* Makes stall report k after s seconds at frame: the lines on standard
 * error and the file "crash/stall_<k>.txt". */
void diag_stall_report(uint32_t k, uint32_t seconds, uint64_t frame);

/* Waits at most wait_ns for the minidump helper `child`: the outcome
 * ("written", "failed", "timed out") into outcome, and its exit code, -1
 * when it has none (it was not waited for to its end). Safe in a signal
 * handler. */
void diag_helper_wait(int child, uint64_t wait_ns, char *outcome, size_t outcome_size, int *exit_code);
/* The crash path's last line, naming both files and the helper's outcome. */
void diag_helper_line(char *out, size_t size, const char *txt, const char *dmp, const char *outcome, int exit_code);

/* The record the crashed process hands to its minidump helper (its address
 * is the helper's fourth argument): the signal's information and the
 * interrupted context, both in the crashed process. */
typedef struct diag_crash_record {
    uint64_t magic;
    uint64_t siginfo;   /* address of the siginfo_t */
    uint64_t ucontext;  /* address of the ucontext_t */
    int32_t signo;
    int32_t tid;
} diag_crash_record;
#define DIAG_CRASH_MAGIC 0x544f4d5053415243ull

#ifdef __cplusplus
}
#endif
