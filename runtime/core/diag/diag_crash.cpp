/* The crash report. It runs inside the crashing thread's signal handler
 * while the other threads go on: everything it needs from the C library's
 * non-reentrant parts (the program's path, the zone offset) is read
 * beforehand; it formats into stack buffers, writes with plain write(2),
 * starts the minidump helper with vfork and execve and an argument vector,
 * and waits for it a bounded time. */
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include "runtime/core/diag/diag_crash.h"
#include "runtime/core/diag/diag_crash_internal.h"
#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/diag/diag_thread_dump.h"
#include "runtime/core/plat/plat.h"

// Passed to execve so that the helper gets this process's environment.
extern char **environ;

namespace {

// Converted to nanoseconds for diag_helper_wait: 60 s becomes 60,000,000,000 ns.
constexpr int kHelperWaitS = 60;
// Only this exception code adds the access kind and the faulting address to the report.
constexpr uint32_t kAccessViolation = 0xC0000005u;

std::once_flag g_prepared;
// Left empty when the path is unknown, which turns diag_crash_report into a no-op.
char g_exe[4096];
int64_t g_zone_offset;
// Set by the first crashing thread; a later crash skips the report.
std::atomic<bool> g_crashed{false};
// Filled just before the helper runs; its address is handed to the helper as hex text.
diag_crash_record g_record;

void put_fd(int fd, const char *text, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR) continue;
        // On an error or a zero-byte write the rest is dropped silently.
        if (n <= 0) return;
        text += n;
        len -= (size_t)n;
    }
}

__attribute__((format(printf, 2, 3))) void putf(int fd, const char *fmt, ...)
{
    if (fd < 0) return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n <= 0) return;
    // vsnprintf returns the untruncated length, so output is cut to the 511 characters actually in
    // line.
    put_fd(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

void fd_sink(void *ctx, const char *text, size_t len)
{
    // ctx points to an int that holds the descriptor.
    const int fd = *static_cast<int *>(ctx);
    if (fd >= 0) put_fd(fd, text, len);
}

void write_report(int fd, const plat_crash_info *ci, const char *dump_path)
{
    const ucontext_t *uc = static_cast<const ucontext_t *>(ci->ucontext);
    putf(fd, "tavo crash report\nexception %08lx at host pc %p", (unsigned long)ci->code, (void *)ci->pc);
    if (ci->code == kAccessViolation && uc)
        putf(fd, ", %s address %llx", diag_access_kind((uint64_t)uc->uc_mcontext.gregs[REG_ERR]),
             (unsigned long long)ci->addr);
    putf(fd, "\nlast presented frame %llu\n", (unsigned long long)diag_frame());
    if (uc) {
        const greg_t *g = uc->uc_mcontext.gregs;
        putf(fd, "rip %016llx rsp %016llx rbp %016llx\nrax %016llx rbx %016llx rcx %016llx rdx %016llx\n",
             (unsigned long long)g[REG_RIP], (unsigned long long)g[REG_RSP], (unsigned long long)g[REG_RBP],
             (unsigned long long)g[REG_RAX], (unsigned long long)g[REG_RBX], (unsigned long long)g[REG_RCX],
             (unsigned long long)g[REG_RDX]);
    }
    putf(fd, "\nguest threads:\n");
    // A mutable copy, because fd is const and the sink takes a plain pointer.
    int out = fd;
    kernel_dump_threads_to(fd_sink, &out);
    putf(fd, "\nminidump: %s\n", dump_path);
}

/* Starts the helper and waits for it; the text of its outcome into outcome
 * and its exit code; false when it could not be started. */
bool run_helper(const char *dump_path, char *outcome, size_t outcome_size, int *exit_code)
{
    // 24 bytes fit any 64-bit decimal or hex value with its prefix and NUL.
    char pid_s[24], tid_s[24], addr_s[24];
    snprintf(pid_s, sizeof pid_s, "%ld", (long)getpid());
    snprintf(tid_s, sizeof tid_s, "%ld", (long)syscall(SYS_gettid));
    snprintf(addr_s, sizeof addr_s, "0x%llx", (unsigned long long)(uintptr_t)&g_record);
    char minidump[] = "--minidump";
    // Everything is built before vfork; the child only closes descriptors, calls execve or exits.
    char *argv[] = {g_exe, minidump, pid_s, tid_s, addr_s, const_cast<char *>(dump_path), nullptr};
    const pid_t child = vfork();
    if (child == 0) {
        // Nothing of ours but the standard streams is handed on.
        syscall(SYS_close_range, 3u, ~0u, 0u);
        execve(g_exe, argv, environ);
        _exit(127);
    }
    // errno from the failed vfork is still set when the caller prints it.
    if (child < 0) return false;
    // The helper attaches to us; it retries until this permission is there.
    prctl(PR_SET_PTRACER, (unsigned long)child, 0, 0, 0);
    diag_helper_wait(child, (uint64_t)kHelperWaitS * 1000000000ull, outcome, outcome_size, exit_code);
    return true;
}

}  // namespace

extern "C" {

const char *diag_access_kind(uint64_t err)
{
    // Write is checked first: an error code of 0x6 reads "write to", 0x14 "execute" and 0x4 "read
    // of".
    if (err & 0x2) return "write to";
    if (err & 0x10) return "execute";
    return "read of";
}

void diag_crash_stamp(int64_t unix_seconds, int64_t zone_offset_s, char *out)
{
    int64_t t = unix_seconds + zone_offset_s;
    // Example: t = -1 gives days 0 and rem -1, corrected to day -1 at 86399 s, that is
    // 19691231_235959.
    int64_t days = t / 86400, rem = t % 86400;
    if (rem < 0) {
        rem += 86400;
        days--;
    }
    // Days to a civil date (proleptic Gregorian), era-based.
    days += 719468;
    // Worked example: t = 0 gives days 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, day 1,
    // month 1 and year 1970, so the stamp is "19700101_000000".
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2);
    // The output is 15 characters plus the NUL, which fits out's 16 bytes.
    snprintf(out, 16, "%04d%02d%02d_%02d%02d%02d", (int)year, (int)month, (int)day, (int)(rem / 3600),
             (int)(rem / 60 % 60), (int)(rem % 60));
}

void diag_crash_prepare(void)
{
    std::call_once(g_prepared, [] {
        if (!plat_exe_path(g_exe, sizeof g_exe)) g_exe[0] = 0;
        tzset();
        time_t now = time(nullptr);
        struct tm lt;
        // tm_gmtoff is seconds east of UTC and is taken once, so a later daylight-saving change is
        // not reflected.
        g_zone_offset = localtime_r(&now, &lt) ? lt.tm_gmtoff : 0;
    });
}

void diag_crash_report(const plat_crash_info *ci)
{
    if (!ci || !g_exe[0] || getenv("TAVO_NO_MINIDUMP")) return;
    // exchange makes only the first crashing thread write a report.
    if (g_crashed.exchange(true)) return;
    // A failure such as an existing folder is ignored; the open below reports any real problem.
    mkdir("crash", 0755);
    char stamp[16], txt[64], dmp[64];
    diag_crash_stamp((int64_t)time(nullptr), g_zone_offset, stamp);
    snprintf(txt, sizeof txt, "crash/crash_%s.txt", stamp);
    snprintf(dmp, sizeof dmp, "crash/crash_%s.dmp", stamp);

    const int fd = open(txt, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Saved at once, since write_report's calls may change errno.
    const int open_errno = errno;
    write_report(fd, ci, dmp);
    if (fd >= 0) close(fd);
    if (fd < 0) putf(2, "[crash] the report %s could not be created (error %d)\n", txt, open_errno);

    // Filled before the helper starts, because the helper reads it from this process's memory by
    // address.
    g_record.magic = DIAG_CRASH_MAGIC;
    g_record.siginfo = (uint64_t)(uintptr_t)ci->info;
    g_record.ucontext = (uint64_t)(uintptr_t)ci->ucontext;
    g_record.signo = ci->signo;
    g_record.tid = (int32_t)syscall(SYS_gettid);
    char outcome[16];
    int code = -1;
    if (!run_helper(dmp, outcome, sizeof outcome, &code)) {
        putf(2, "[crash] cannot start the minidump helper (error %lu)\n", (unsigned long)errno);
        return;
    }
    char line[256];
    diag_helper_line(line, sizeof line, txt, dmp, outcome, code);
    put_fd(2, line, strlen(line));
}

// Polls with WNOHANG every 10 ms until the child ends or the deadline passes. On a timeout the
// child is left running and the exit code is -1.
void diag_helper_wait(int child, uint64_t wait_ns, char *outcome, size_t outcome_size, int *exit_code)
{
    const uint64_t until = plat_now_ns() + wait_ns;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child) break;
        if (r < 0 && errno != EINTR) {
            snprintf(outcome, outcome_size, "failed");
            *exit_code = -1;
            return;
        }
        if (plat_now_ns() >= until) {
            snprintf(outcome, outcome_size, "timed out");
            *exit_code = -1;
            return;
        }
        struct timespec d = {0, 10000000};
        nanosleep(&d, nullptr);
    }
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    snprintf(outcome, outcome_size, "%s", *exit_code == 0 ? "written" : "failed");
}

void diag_helper_line(char *out, size_t size, const char *txt, const char *dmp, const char *outcome, int exit_code)
{
    // A helper that was not waited for to its end has no exit code to tell.
    if (exit_code < 0) {
        snprintf(out, size, "[crash] report %s, minidump %s (%s)\n", txt, dmp, outcome);
        return;
    }
    snprintf(out, size, "[crash] report %s, minidump %s (%s, helper exit %lu)\n", txt, dmp, outcome,
             (unsigned long)exit_code);
}

}  // extern "C"
