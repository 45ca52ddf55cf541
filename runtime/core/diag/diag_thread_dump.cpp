/* The guest thread dump. It runs while guest threads keep running, from the
 * watchdog threads and from a crashing thread's signal handler: it formats
 * each line into a stack buffer and hands it to a writer, takes the kernel
 * lock only when it can have it within a second, and never inspects the
 * thread it runs on. */
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "runtime/core/diag/diag_thread_dump.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/loader/loader.h"
#include "runtime/core/plat/plat.h"

// Declared with C linkage so that C callers and the constructor that sets it share one symbol;
// while it is still null, print_backtrace prints "?" for every frame.
extern "C" kernel_sym_fn kernel_sym_hook;
kernel_sym_fn kernel_sym_hook;

namespace {

constexpr uint32_t kMutexWaitersBit = 0x40000000u;
constexpr uint32_t kSvcArbitrateLock = 0x1A;
// kLockTries tries with a 50 ms sleep after each failure make take_klock give up after about one
// second.
constexpr int kLockTries = 20;
// A running thread whose last supervisor call is older than this gets a host backtrace.
constexpr uint64_t kStuckNs = 1000000000ull;
constexpr int kBacktraceMax = 32;

struct writer {
    diag_text_sink sink;
    void *ctx;
};

// Every line is formatted into a 512-byte stack buffer and handed to the sink in one call, with no
// allocation; a formatting error drops the line.
__attribute__((format(printf, 2, 3))) void put(const writer &w, const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length it would have needed, so a 600-character line is handed on as
    // its first 511 bytes.
    if ((size_t)n >= sizeof line) n = (int)sizeof line - 1;
    w.sink(w.ctx, line, (size_t)n);
}

/* A guest word that may be unmapped: 0 then. */
uint32_t read_u32(uint64_t addr)
{
    uint32_t v = 0;
    if (!addr) return 0;
    struct iovec local = {&v, sizeof v}, remote = {(void *)addr, sizeof v};
    // Reading our own memory through process_vm_readv makes an unmapped address fail the call
    // instead of faulting; any short read gives 0, so an unmapped word and a real zero look the
    // same.
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)sizeof v ? v : 0;
}

const char *state_text(const guest_thread *t)
{
    // A finished thread reports "finished" whatever wait kind it still holds; the dump later
    // compares the result with "running".
    if (t->finished) return "finished";
    switch (t->wait_kind) {
    case KWAIT_MUTEX: return "mutex";
    case KWAIT_CONDVAR: return "condvar";
    case KWAIT_ARBITER: return "arbiter";
    default: return t->in_sync_wait ? "syncwait" : "running";
    }
}

const char *det_text(const guest_thread *t)
{
    if (!kernel_det()) return "";
    switch (t->det_state) {
    case KDET_READY: return " [det:runnable]";
    case KDET_RUNNING: return " [det:BATON]";
    case KDET_BLOCKED: return " [det:blocked]";
    default: return " [det:-]";
    }
}

uint32_t wait_value(const guest_thread *t, uint32_t last_svc)
{
    // The word at wait_addr is read only for mutex waits or when the last supervisor call equals
    // kSvcArbitrateLock; otherwise 0 is shown.
    if (t->wait_kind != KWAIT_MUTEX && last_svc != kSvcArbitrateLock) return 0;
    return read_u32(t->wait_addr);
}

const guest_thread *thread_with_handle(uint32_t handle)
{
    // A linear walk of the kernel's thread list; the first thread with the handle wins.
    for (const guest_thread *t = kernel_threads(); t; t = t->next)
        if (t->handle == handle) return t;
    return nullptr;
}

void print_backtrace(const writer &w, const guest_thread *t)
{
    // No backtrace of the dumping thread itself, of threads without a host thread, or of finished
    // ones.
    if (!t->host_created || t->finished || pthread_equal(t->host, pthread_self())) return;
    uint64_t frames[kBacktraceMax];
    const int n = plat_thread_backtrace(t->host, frames, kBacktraceMax);
    for (int i = 0; i < n; i++) {
        uint64_t off = 0;
        const char *name = kernel_sym_hook ? kernel_sym_hook(frames[i], &off) : nullptr;
        put(w, "[wd]   #%d %llx %s+%llx\n", i, (unsigned long long)frames[i], name ? name : "?",
            (unsigned long long)(name ? off : 0));
    }
}

void print_mutex_owner(const writer &w, const guest_thread *t, uint32_t value)
{
    // The owner's handle is the lock word without the waiters bit: 0x40000123 names handle 0x123.
    const uint32_t owner = value & ~kMutexWaitersBit;
    const guest_thread *o = thread_with_handle(owner);
    if (!o) {
        put(w, "[wd]   mutex %llx owner h=%x%s%s\n", (unsigned long long)t->wait_addr, owner, " (no such thread)", "");
        return;
    }
    // A thread that owns its own mutex is not counted as an owner that waits.
    const bool owner_waits = o != t && o->wait_kind == KWAIT_MUTEX;
    put(w, "[wd]   mutex %llx owner h=%x%s%s\n", (unsigned long long)t->wait_addr, owner, "",
        owner_waits ? " (itself waiting on a mutex)" : "");
    if (o == t) {
        put(w, "[wd]   DEADLOCK: this thread waits on a mutex it owns\n");
    } else if (owner_waits && (read_u32(o->wait_addr) & ~kMutexWaitersBit) == t->handle) {
        put(w, "[wd]   DEADLOCK: h=%x and h=%x wait on each other's mutex\n", t->handle, o->handle);
    }
}

bool take_klock(const writer &w)
{
    for (int i = 0; i < kLockTries; i++) {
        // Trylock, not lock, so a holder that never releases cannot hang the dump.
        if (pthread_mutex_trylock(&g_klock) == 0) return true;
        struct timespec d = {0, 50000000};
        nanosleep(&d, nullptr);
    }
    put(w, "[wd] WARNING g_klock is held by someone (dumping without it)\n");
    return false;
}

void file_sink(void *ctx, const char *text, size_t len) { fwrite(text, 1, len, static_cast<FILE *>(ctx)); }

}  // namespace

extern "C" {

int kernel_dump_threads_to(diag_text_sink sink, void *ctx)
{
    const writer w{sink, ctx};
    // Remembered so that the lock is released only when it was taken; without it the list is
    // walked unlocked.
    const bool locked = take_klock(w);
    put(w, "[wd] anchor kernel_dump_threads=%p (host frames: nm build/tavo)\n", (void *)&kernel_dump_threads);
    const uint64_t now = plat_now_ns();
    int count = 0, blocked = 0;
    for (const guest_thread *t = kernel_threads(); t; t = t->next) {
        count++;
        // The thread may be running and updating these, so each is loaded atomically on its own.
        const uint32_t svc = __atomic_load_n(&t->last_svc, __ATOMIC_RELAXED);
        const uint64_t lr = __atomic_load_n(&t->last_svc_lr, __ATOMIC_RELAXED);
        const uint64_t at = __atomic_load_n(&t->last_svc_ns, __ATOMIC_RELAXED);
        // 0 when no call was recorded or the stamp is not older than now.
        const uint64_t ago_ns = at && now > at ? now - at : 0;
        const char *state = state_text(t);
        // Blocked means unfinished and either in a kernel wait or in a sync wait.
        if (!t->finished && (t->wait_kind != KWAIT_NONE || t->in_sync_wait)) blocked++;
        const uint32_t value = wait_value(t, svc);
        const char *caller = lr ? loader_symbol_at(lr, nullptr) : nullptr;
        put(w, "[wd] thread %llu h=%x prio %d entry %llx: %s%s wait_addr=%llx[%x] last_svc=%02x lr=%llx%s%s (%llu ms ago)\n",
            (unsigned long long)t->id, t->handle, t->priority, (unsigned long long)t->entry, state, det_text(t),
            (unsigned long long)t->wait_addr, value, svc, (unsigned long long)lr, caller ? " in " : "",
            caller ? caller : "", (unsigned long long)(ago_ns / 1000000));
        // A backtrace only for "running" threads with a recorded call more than kStuckNs ago.
        if (strcmp(state, "running") == 0 && at && ago_ns > kStuckNs) print_backtrace(w, t);
        // A zero word gives no owner line, which also covers an unreadable word.
        if (t->wait_kind == KWAIT_MUTEX && !t->finished && value) print_mutex_owner(w, t, value);
    }
    put(w, "[wd] %d threads, %d blocked in the kernel\n", count, blocked);
    if (locked) pthread_mutex_unlock(&g_klock);
    return count;
}

int kernel_dump_threads(FILE *out)
{
    const int n = kernel_dump_threads_to(file_sink, out);
    // Flushed so that the dump reaches the stream even if the process ends soon after.
    fflush(out);
    return n;
}

void boot_watchdog_thread(unsigned period_s)
{
    // A period of 0 would dump in a tight loop.
    if (period_s < 1) return;
    for (;;) {
        // The deadline is taken from the time after the previous dump, so each period also
        // includes the dump's own time.
        plat_sleep_until_ns(plat_now_ns() + (uint64_t)period_s * 1000000000ull);
        fprintf(stderr, "[wd] ---- %u s ---- %c", period_s, '\n');
        kernel_dump_threads(stderr);
    }
}

}  // extern "C"
