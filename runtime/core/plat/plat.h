#pragma once
/* The platform layer: the guest address window, the clock, thread placement,
 * process set-up, logs and crash hooks. Everything above it goes through these
 * functions instead of talking to the operating system directly. */
#include <stddef.h>
#include <stdint.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLAT_GUEST_LOW 0x7000000000ull
#define PLAT_GUEST_HIGH 0x7320000000ull
#define PLAT_PAGE_SIZE 4096ull
#define PLAT_COMMIT_BLOCK 65536ull

/* ---- guest memory and faults ---- */

/* Reserves [low, high) at exactly low and installs the guest fault handler.
 * False (and nothing installed) when the range is taken. */
bool plat_reserve_guest(uint64_t low, uint64_t high);
/* The window bounds; both 0 until plat_reserve_guest succeeded. */
uint64_t plat_guest_low(void);
uint64_t plat_guest_high(void);
/* True when [addr, addr + size) lies inside the reserved window. */
bool plat_guest_contains(uint64_t addr, uint64_t size);

void plat_commit(uint64_t addr, uint64_t size);
/* mode 0 no access, 1 read-only, anything else read-write. */
int plat_protect(uint64_t addr, uint64_t size, int mode);
bool plat_reset_guest(uint64_t low, uint64_t high);
/* The pages of [base, base + size) (4 KiB pages) written since a query last
 * reported them: their addresses into list (at most max), their watch reset,
 * the page size through granularity_out, the count returned. A full list
 * (count == max) may leave pages out: the whole range is reset then, and the
 * caller takes every page of it as written. A page never asked about, and a
 * decommitted one, reads as written. -1 when written pages cannot be
 * reported (no write watching on this system, said once; a range outside the
 * window; max below 1; a failed query): never "nothing written". */
int64_t plat_written_pages(uint64_t base, uint64_t size, uint64_t *list, int64_t max,
                           uint64_t *granularity_out);
/* Calls fn(arg); false when an integer division fault inside it was caught. */
bool plat_try_call(void (*fn)(void *), void *arg);
void plat_mem_info(uint64_t *private_out, uint64_t *working_set_out, uint64_t *guest_committed_out);
void plat_mem_map(void);
uint64_t plat_guest_dump(const char *path);
int plat_guest_find(const void *pattern, uint64_t length, uint64_t *out, int max);
/* Calls fn(base, size, ctx) for each run of committed pages of [from, to)
 * that are read-write (writable_only) or at least readable, in ascending
 * order, as the page-state table says when the run is found; fn returns
 * false to stop. Reads and commits nothing. Another thread may decommit a
 * run while fn looks at it: read it with plat_guest_read_safe. */
typedef bool (*plat_range_fn)(uint64_t base, uint64_t size, void *ctx);
void plat_guest_committed_ranges(uint64_t from, uint64_t to, bool writable_only, plat_range_fn fn, void *ctx);
/* Calls fn(base, size, ctx) for the same runs, cut at 64 KiB blocks, with
 * the block's lock held: no other thread can decommit or protect the run
 * while fn reads it in place, so the pointer base may be read directly. fn
 * must only read [base, base + size) (no other guest memory, nothing of this
 * layer) and returns false to stop. Reads and commits nothing itself. */
void plat_guest_read_committed(uint64_t from, uint64_t to, bool writable_only, plat_range_fn fn, void *ctx);
/* Copies up to size bytes from addr without faulting and without
 * committing anything: the number of bytes copied, which stops at the
 * first page that cannot be read (0 when addr itself cannot). */
uint64_t plat_guest_read_safe(uint64_t addr, void *out, uint64_t size);
/* Writes size bytes to addr without faulting and without committing
 * anything: true when all of them were written; a page that cannot be
 * written (never touched, read-only, no access, decommitted meanwhile) ends
 * the write early and answers false. */
bool plat_guest_write_safe(uint64_t addr, const void *data, uint64_t size);

/* Host I/O into guest memory: a system call that writes into a page that was
 * never touched fails with EFAULT instead of faulting, so every read from a
 * file, pipe or socket into guest memory commits the range first. Returns
 * false when the range does not lie wholly inside the window (or there is no
 * window), or part of it is not accessible for the asked access (write != 0:
 * read-write needed). An empty range is always fine. */
bool plat_guest_io_prepare(uint64_t addr, uint64_t size, int write);
/* pread/read into guest memory with the range prepared first. */
ssize_t plat_guest_pread(int fd, uint64_t addr, size_t size, int64_t offset);
ssize_t plat_guest_read(int fd, uint64_t addr, size_t size);

/* Installs our fault handler again when a library replaced it (SDL and the
 * Vulkan driver may install their own); the replaced one is chained. */
void plat_fault_handler_check(void);

/* ---- clock and threads ---- */

uint64_t plat_now_ns(void);
uint64_t plat_sleep_until_ns(uint64_t target);
int plat_thread_realtime(void);
int plat_thread_audio(void);
int plat_thread_background(void);
void plat_thread_name(const char *name);
/* The calling thread's full name as last given to plat_thread_name (the
 * kernel keeps only 15 bytes); "" when none. */
const char *plat_thread_full_name(void);
int plat_cpu_count(void);
/* CPU placement at start-up (called by plat_init). */
void plat_cpu_placement(void);

/* ---- process set-up, logs and crash hooks ---- */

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


void plat_init(void);
/* The runtime's own log file, "" unless standard error was redirected to it. */
const char *plat_log_path(void);
void plat_fatal_notice(void);
bool plat_exe_path(char *buf, size_t size);
/* The program's folder (no trailing slash); false when it cannot be read. */
bool plat_exe_dir(char *buf, size_t size);
const char *plat_symbol(uint64_t addr, uint64_t *offset_out);
void plat_print_backtrace(void);
void plat_crash_handler_install(void);
bool plat_crash_hooks_installed(void);
uint64_t plat_thread_pc(pthread_t thread);
int plat_thread_backtrace(pthread_t thread, uint64_t *out, int max);
/* Gives the calling thread an alternate signal stack of at least size bytes
 * so that faults on a deep or exhausted stack can still be handled. */
void plat_thread_altstack(size_t size);
/* Releases the calling thread's alternate signal stack (before it exits). */
void plat_thread_altstack_release(void);
/* Restores the default action of signo and lets the fault happen again. */
void plat_signal_default(int signo);
/* One report of a stop at a time, for the crash hooks and the fatal trace:
 * true when the calling thread reports (it was first, or it already is the
 * reporter); false when another thread reports, after waiting up to 70 s
 * (longer than a crash report waits for its minidump helper) for that
 * report to end the process. Safe in a signal handler. */
bool plat_report_claim(void);
/* The same without waiting: false at once when another thread reports. */
bool plat_report_try_claim(void);
/* Reads the 8-byte word at addr without faulting; false when unreadable. */
bool plat_read_word_safe(uint64_t addr, uint64_t *out);

#ifdef __cplusplus
}
#endif
