/* The guest address window: reservation (with write watching where the
 * system has it, plat_write_watch.cpp), first-touch commit from the fault
 * handler, explicit commit/protect/decommit, guarded division, memory reports.
 *
 * Linux has no "committed" state of its own for a PROT_NONE reservation, so
 * we keep one byte per 4 KiB page and treat it as the truth: a page is
 * committed exactly when its byte says so. Every state change goes through
 * the functions below under the lock stripe of its 64 KiB block. */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <mutex>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include "runtime/core/diag/diag_watch.h"
#include "runtime/core/plat/plat.h"
#include "runtime/core/plat/plat_internal.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace {

enum : uint8_t { PS_RESERVED = 0, PS_RW = 1, PS_RO = 2, PS_NONE = 3 };

uint64_t g_low, g_high;
uint8_t *g_pages;  // state per 4 KiB page of the window
std::atomic<uint64_t> g_committed_pages;

constexpr int kLockStripes = 256;
std::atomic_flag g_block_locks[kLockStripes];
/* Counts the state changes made under each stripe's lock: a fault that
 * repeats at one address without any change in between is no race. */
std::atomic<uint32_t> g_block_changes[kLockStripes];

struct sigaction g_prev_segv, g_prev_bus, g_prev_fpe;
std::once_flag g_fpe_once;

__thread sigjmp_buf *t_try_point;
__thread volatile int *t_try_flag;
__thread uint64_t t_last_fault;
__thread uint32_t t_last_fault_changes;
__thread int t_fault_repeats;

inline uint8_t page_state(uint64_t page) { return __atomic_load_n(&g_pages[page], __ATOMIC_ACQUIRE); }
inline int stripe_of(uint64_t addr) { return (int)(((addr - g_low) / PLAT_COMMIT_BLOCK) % kLockStripes); }

inline void set_page_state(uint64_t page, uint8_t s)
{
    __atomic_store_n(&g_pages[page], s, __ATOMIC_RELEASE);
    g_block_changes[stripe_of(g_low + page * PLAT_PAGE_SIZE)].fetch_add(1, std::memory_order_relaxed);
}

/* A page's state and its protection change together, only under the lock
 * of its block: whoever holds the lock sees the two agree. */
struct BlockLock {
    std::atomic_flag *f;
    explicit BlockLock(uint64_t addr) : f(&g_block_locks[stripe_of(addr)])
    {
        // The holder makes system calls and may be preempted: after a short
        // spin give the processor away (sched_yield is safe in a handler).
        for (int spins = 0; f->test_and_set(std::memory_order_acquire); spins++) {
            if (spins < 64)
                __builtin_ia32_pause();
            else
                sched_yield();
        }
    }
    ~BlockLock() { f->clear(std::memory_order_release); }
};

int prot_of(int mode)
{
    if (mode == 0) return PROT_NONE;
    if (mode == 1) return PROT_READ;
    return PROT_READ | PROT_WRITE;
}

uint8_t state_of(int mode)
{
    if (mode == 0) return PS_NONE;
    if (mode == 1) return PS_RO;
    return PS_RW;
}

/* Commits the reserved pages of [first, first + n) pages. The caller holds
 * the block lock of every page. Returns 0 or the errno of the failed call. */
int commit_reserved_pages(uint64_t first, uint64_t n)
{
    uint64_t p = first, end = first + n;
    while (p < end) {
        if (page_state(p) != PS_RESERVED) {
            p++;
            continue;
        }
        uint64_t q = p;
        while (q < end && page_state(q) == PS_RESERVED) q++;
        void *at = (void *)(g_low + p * PLAT_PAGE_SIZE);
        if (mprotect(at, (q - p) * PLAT_PAGE_SIZE, PROT_READ | PROT_WRITE) != 0) return errno;
        for (uint64_t i = p; i < q; i++) set_page_state(i, PS_RW);
        g_committed_pages.fetch_add(q - p, std::memory_order_relaxed);
        p = q;
    }
    return 0;
}

/* Walks [addr, addr + size) of the window block by block with that block's
 * lock held; fn(first_page, page_count) returns 0 or an errno. */
template <typename F>
int for_each_block(uint64_t addr, uint64_t size, F fn)
{
    uint64_t start = addr & ~(PLAT_PAGE_SIZE - 1);
    uint64_t end = (addr + size + PLAT_PAGE_SIZE - 1) & ~(PLAT_PAGE_SIZE - 1);
    while (start < end) {
        uint64_t block_end = (start & ~(PLAT_COMMIT_BLOCK - 1)) + PLAT_COMMIT_BLOCK;
        uint64_t stop = block_end < end ? block_end : end;
        int err;
        {
            BlockLock lock(start);
            err = fn((start - g_low) / PLAT_PAGE_SIZE, (stop - start) / PLAT_PAGE_SIZE);
        }
        if (err) return err;
        start = stop;
    }
    return 0;
}

bool in_window(uint64_t addr) { return g_pages && addr >= g_low && addr < g_high; }

/* Clips [addr, addr + size) to the window; false when they do not meet. */
bool clip_to_window(uint64_t addr, uint64_t size, uint64_t *lo, uint64_t *hi)
{
    if (!g_pages || size == 0) return false;
    uint64_t end = addr + size < addr ? UINT64_MAX : addr + size;
    *lo = addr > g_low ? addr : g_low;
    *hi = end < g_high ? end : g_high;
    return *lo < *hi;
}

void chain(const struct sigaction &prev, int signo, siginfo_t *info, void *uc)
{
    if (prev.sa_flags & SA_SIGINFO) {
        if (prev.sa_sigaction) {
            prev.sa_sigaction(signo, info, uc);
            return;
        }
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
        prev.sa_handler(signo);
        return;
    }
    plat_signal_default(signo);
}

void unresolved(int signo, siginfo_t *info, void *uc)
{
    if (plat_crash_hooks_installed()) plat_crash_filter(signo, info, uc);
    plat_chain_previous(signo, info, uc);
}

enum fault_verdict { FAULT_RETRY, FAULT_COMMITTED, FAULT_NOT_OURS };

/* What a fault at addr means, judged under the block's lock: the state read
 * without it may be from before or after a change whose protection is not
 * in place yet (a reset that has already removed access but not yet marked
 * the pages reserved would look like a committed page). */
fault_verdict judge_fault(uint64_t addr, bool write, uint32_t *changes)
{
    const uint64_t block = addr & ~(PLAT_COMMIT_BLOCK - 1);
    BlockLock lock(block);
    *changes = g_block_changes[stripe_of(block)].load(std::memory_order_relaxed);
    const uint8_t st = page_state((addr - g_low) / PLAT_PAGE_SIZE);
    if (st == PS_RESERVED)
        return commit_reserved_pages((block - g_low) / PLAT_PAGE_SIZE, PLAT_COMMIT_BLOCK / PLAT_PAGE_SIZE) == 0
                   ? FAULT_COMMITTED
                   : FAULT_NOT_OURS;
    // The access is allowed now: the page changed between the fault and the
    // lock (another thread committed it, or a protection change finished).
    if (st == PS_RW || (st == PS_RO && !write)) return FAULT_RETRY;
    return FAULT_NOT_OURS;
}

void fault_handler(int signo, siginfo_t *info, void *ucv)
{
    int saved_errno = errno;
    ucontext_t *uc = (ucontext_t *)ucv;
    uint64_t addr = (uint64_t)info->si_addr;
    uint64_t pc = (uint64_t)uc->uc_mcontext.gregs[REG_RIP];
    // Only faults raised by the processor (si_code > 0) are ours to resolve;
    // a SIGSEGV sent with kill() is not.
    const uint64_t err = (uint64_t)uc->uc_mcontext.gregs[REG_ERR];
    bool exec = (err & 0x10) != 0 || addr == pc;
    if (info->si_code > 0 && !exec && in_window(addr)) {
        uint32_t changes = 0;
        const fault_verdict v = judge_fault(addr, (err & 0x2) != 0, &changes);
        if (v == FAULT_COMMITTED) {
            t_last_fault = 0;
            errno = saved_errno;
            return;
        }
        if (v == FAULT_RETRY) {
            // Guard against a page whose protection changed behind our back
            // (not through this layer): the same address faulting again with
            // no change of its block in between is not a race.
            if (t_last_fault != addr || t_last_fault_changes != changes) {
                t_last_fault = addr;
                t_last_fault_changes = changes;
                t_fault_repeats = 0;
            }
            if (++t_fault_repeats < 4) {
                errno = saved_errno;
                return;
            }
        }
    }
    if (plat_crash_hooks_installed() && info->si_code > 0 && rt_fault_watch(addr, pc)) {
        errno = saved_errno;
        return;
    }
    unresolved(signo, info, ucv);
    errno = saved_errno;
}

void fpe_handler(int signo, siginfo_t *info, void *uc)
{
    if ((info->si_code == FPE_INTDIV || info->si_code == FPE_INTOVF) && t_try_point) {
        *t_try_flag = 1;
        siglongjmp(*t_try_point, 1);
    }
    unresolved(signo, info, uc);
}

void install(int signo, void (*fn)(int, siginfo_t *, void *), struct sigaction *prev)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = fn;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(signo, &sa, prev);
}

void install_fpe()
{
    std::call_once(g_fpe_once, [] { install(SIGFPE, fpe_handler, &g_prev_fpe); });
}

std::once_flag g_fault_once;

}  // namespace

extern "C" {

bool plat_reserve_guest(uint64_t low, uint64_t high)
{
    if (g_pages || high <= low || (low & (PLAT_COMMIT_BLOCK - 1)) || (high & (PLAT_COMMIT_BLOCK - 1))) return false;
    void *want = (void *)low;
    void *got = mmap(want, high - low, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                     -1, 0);
    if (got == MAP_FAILED) return false;
    if (got != want) {
        // An old kernel took the flag as a hint and placed it elsewhere.
        munmap(got, high - low);
        return false;
    }
    uint64_t npages = (high - low) / PLAT_PAGE_SIZE;
    void *table = mmap(nullptr, npages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (table == MAP_FAILED) {
        munmap(got, high - low);
        return false;
    }
    g_low = low;
    g_high = high;
    g_pages = (uint8_t *)table;
    plat_watch_start(low, high);
    plat_install_fault_handlers();
    plat_thread_altstack(64 * 1024);
    return true;
}

void plat_install_fault_handlers(void)
{
    std::call_once(g_fault_once, [] {
        install(SIGSEGV, fault_handler, &g_prev_segv);
        install(SIGBUS, fault_handler, &g_prev_bus);
    });
    install_fpe();
}

uint64_t plat_guest_low(void) { return g_pages ? g_low : 0; }
uint64_t plat_guest_high(void) { return g_pages ? g_high : 0; }

bool plat_guest_contains(uint64_t addr, uint64_t size)
{
    if (!g_pages) return false;
    if (addr < g_low || addr >= g_high) return false;
    return size <= g_high - addr;
}

void plat_fault_handler_check(void)
{
    if (!g_pages && !plat_crash_hooks_installed()) return;
    struct sigaction cur;
    if (sigaction(SIGSEGV, nullptr, &cur) == 0 && cur.sa_sigaction != fault_handler) install(SIGSEGV, fault_handler, &g_prev_segv);
    if (sigaction(SIGBUS, nullptr, &cur) == 0 && cur.sa_sigaction != fault_handler) install(SIGBUS, fault_handler, &g_prev_bus);
    if (sigaction(SIGFPE, nullptr, &cur) == 0 && cur.sa_sigaction != fpe_handler) install(SIGFPE, fpe_handler, &g_prev_fpe);
}

void plat_chain_previous(int signo, siginfo_t *info, void *uc)
{
    if (signo == SIGSEGV)
        chain(g_prev_segv, signo, info, uc);
    else if (signo == SIGBUS)
        chain(g_prev_bus, signo, info, uc);
    else if (signo == SIGFPE)
        chain(g_prev_fpe, signo, info, uc);
    else
        plat_signal_default(signo);
}

void plat_commit(uint64_t addr, uint64_t size)
{
    if (size == 0) return;
    uint64_t lo, hi;
    int err = EINVAL;
    if (clip_to_window(addr, size, &lo, &hi) && lo == addr && hi - lo == size)
        err = for_each_block(lo, hi - lo, commit_reserved_pages);
    if (err)
        std::fprintf(stderr, "[plat] commit %llx+%llx failed (%lu)\n", (unsigned long long)addr,
                     (unsigned long long)size, (unsigned long)err);
}

int plat_protect(uint64_t addr, uint64_t size, int mode)
{
    if (size == 0) return 0;
    if (in_window(addr)) plat_commit(addr, size);
    uint64_t lo, hi;
    uint64_t start = addr & ~(PLAT_PAGE_SIZE - 1);
    uint64_t end = (addr + size + PLAT_PAGE_SIZE - 1) & ~(PLAT_PAGE_SIZE - 1);
    if (clip_to_window(start, end - start, &lo, &hi)) {
        // Host memory around the window (if any) is protected directly.
        if (start < lo && mprotect((void *)start, lo - start, prot_of(mode)) != 0) return -1;
        if (end > hi && mprotect((void *)hi, end - hi, prot_of(mode)) != 0) return -1;
        int err = for_each_block(lo, hi - lo, [&](uint64_t first, uint64_t n) -> int {
            for (uint64_t p = first; p < first + n; p++)
                if (page_state(p) == PS_RESERVED) return ENOMEM;  // the commit above failed
            if (mprotect((void *)(g_low + first * PLAT_PAGE_SIZE), n * PLAT_PAGE_SIZE, prot_of(mode)) != 0) return errno;
            for (uint64_t p = first; p < first + n; p++) set_page_state(p, state_of(mode));
            return 0;
        });
        return err ? -1 : 0;
    }
    return mprotect((void *)start, end - start, prot_of(mode)) == 0 ? 0 : -1;
}

bool plat_reset_guest(uint64_t low, uint64_t high)
{
    if (!g_pages || high <= low || low < g_low || high > g_high) return false;
    int err = for_each_block(low, high - low, [](uint64_t first, uint64_t n) -> int {
        void *at = (void *)(g_low + first * PLAT_PAGE_SIZE);
        if (madvise(at, n * PLAT_PAGE_SIZE, MADV_DONTNEED) != 0) return errno;
        if (mprotect(at, n * PLAT_PAGE_SIZE, PROT_NONE) != 0) return errno;
        uint64_t dropped = 0;
        for (uint64_t p = first; p < first + n; p++) {
            if (page_state(p) != PS_RESERVED) dropped++;
            set_page_state(p, PS_RESERVED);
        }
        g_committed_pages.fetch_sub(dropped, std::memory_order_relaxed);
        return 0;
    });
    return err == 0;
}

bool plat_try_call(void (*fn)(void *), void *arg)
{
    install_fpe();
    sigjmp_buf jb;
    volatile int flag = 0;
    sigjmp_buf *outer_point = t_try_point;
    volatile int *outer_flag = t_try_flag;
    if (sigsetjmp(jb, 1) == 0) {
        t_try_point = &jb;
        t_try_flag = &flag;
        fn(arg);
    }
    // Only the innermost call is guarded while it runs; afterwards the outer
    // one guards again instead of leaving its caller unprotected.
    t_try_point = outer_point;
    t_try_flag = outer_flag;
    return flag == 0;
}

bool plat_guest_io_prepare(uint64_t addr, uint64_t size, int write)
{
    if (size == 0) return true;
    // An address the guest gave that names host memory must never be read
    // or written on its behalf.
    if (!plat_guest_contains(addr, size)) return false;
    uint64_t lo = addr, hi = addr + size;
    uint64_t first_block = lo & ~(PLAT_COMMIT_BLOCK - 1);
    uint64_t last_block_end = (hi + PLAT_COMMIT_BLOCK - 1) & ~(PLAT_COMMIT_BLOCK - 1);
    // Commit whole blocks, exactly as a first touch would.
    int err = for_each_block(first_block, last_block_end - first_block, [](uint64_t first, uint64_t n) -> int {
        return commit_reserved_pages(first, n);
    });
    if (err) return false;
    // The page watch keeps its block inaccessible: open it for the call.
    watch_io_open(addr, size);
    for (uint64_t p = (lo - g_low) / PLAT_PAGE_SIZE; p <= (hi - 1 - g_low) / PLAT_PAGE_SIZE; p++) {
        uint8_t st = page_state(p);
        if (st == PS_NONE || (write && st == PS_RO)) return false;
    }
    return true;
}

ssize_t plat_guest_pread(int fd, uint64_t addr, size_t size, int64_t offset)
{
    if (!plat_guest_io_prepare(addr, size, 1)) {
        errno = EFAULT;
        return -1;
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, (void *)(addr + done), size - done, offset + (int64_t)done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return done ? (ssize_t)done : -1;
        }
        if (n == 0) break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

ssize_t plat_guest_read(int fd, uint64_t addr, size_t size)
{
    if (!plat_guest_io_prepare(addr, size, 1)) {
        errno = EFAULT;
        return -1;
    }
    ssize_t n;
    do n = read(fd, (void *)addr, size);
    while (n < 0 && errno == EINTR);
    return n;
}

void plat_mem_info(uint64_t *private_out, uint64_t *working_set_out, uint64_t *guest_committed_out)
{
    uint64_t priv = 0, ws = 0;
    if (FILE *f = std::fopen("/proc/self/smaps_rollup", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long long kb;
            if (std::sscanf(line, "Private_Clean: %llu kB", &kb) == 1 || std::sscanf(line, "Private_Dirty: %llu kB", &kb) == 1)
                priv += kb * 1024;
            else if (std::sscanf(line, "Rss: %llu kB", &kb) == 1)
                ws = kb * 1024;
        }
        std::fclose(f);
    }
    if (private_out) *private_out = priv;
    if (working_set_out) *working_set_out = ws;
    if (guest_committed_out) *guest_committed_out = g_committed_pages.load(std::memory_order_relaxed) * PLAT_PAGE_SIZE;
}

void plat_mem_map(void)
{
    struct Alloc {
        uint64_t base, size;
    };
    static Alloc allocs[4096];
    int nallocs = 0;
    double total = 0, small = 0;
    if (FILE *f = std::fopen("/proc/self/maps", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long long lo, hi;
            char perms[8] = {0};
            char path[256] = {0};
            if (std::sscanf(line, "%llx-%llx %7s %*s %*s %*s %255s", &lo, &hi, perms, path) < 3) continue;
            // Committed private memory: writable, private, and not file-backed.
            if (perms[1] != 'w' || perms[3] != 'p') continue;
            if (path[0] == '/') continue;
            if (lo < PLAT_GUEST_HIGH && hi > PLAT_GUEST_LOW && g_pages) continue;
            uint64_t size = hi - lo;
            total += (double)size;
            if (size < (1u << 20)) small += (double)size;
            if (nallocs < 4096) allocs[nallocs++] = {lo, size};
        }
        std::fclose(f);
    }
    std::qsort(allocs, (size_t)nallocs, sizeof(Alloc), [](const void *a, const void *b) -> int {
        uint64_t x = ((const Alloc *)a)->size, y = ((const Alloc *)b)->size;
        return x < y ? 1 : x > y ? -1 : 0;
    });
    std::fprintf(stderr, "[memmap] private committed outside the guest window: %.0f MB in %d allocations (%.0f MB in regions under 1 MB)\n",
                 total / 1048576.0, nallocs, small / 1048576.0);
    for (int i = 0; i < nallocs && i < 24; i++)
        std::fprintf(stderr, "[memmap]   %#llx  %8.1f MB\n", (unsigned long long)allocs[i].base, allocs[i].size / 1048576.0);
    // One process heap: the C library's allocator.
    struct mallinfo2 mi = mallinfo2();
    double committed = (double)(mi.arena + mi.hblkhd), allocated = (double)(mi.uordblks + mi.hblkhd);
    std::fprintf(stderr, "[memmap] heap %p%s: committed %.0f MB, allocated %.0f MB\n", (void *)&mallinfo2,
                 " (process heap: malloc)", committed / 1048576.0, allocated / 1048576.0);
    double outside = total - committed;
    std::fprintf(stderr, "[memmap] %lu heaps: %.0f MB committed; outside heaps %.0f MB\n", 1ul, committed / 1048576.0,
                 outside > 0 ? outside / 1048576.0 : 0.0);
}

}  // extern "C"

static inline uint64_t page_of(uint64_t addr) { return (addr - g_low) / PLAT_PAGE_SIZE; }
static inline uint64_t page_end(uint64_t addr) { return (addr - g_low + PLAT_PAGE_SIZE - 1) / PLAT_PAGE_SIZE; }
static inline bool wanted_state(uint8_t st, bool writable_only)
{
    return st == PS_RW || (!writable_only && st == PS_RO);
}

/* Hands fn the runs of pages in [lo, hi) that are read-write (or readable,
 * unless writable_only), each clipped to [lo, hi); false when fn stopped. */
static bool wanted_runs(uint64_t lo, uint64_t hi, bool writable_only, plat_range_fn fn, void *ctx)
{
    for (uint64_t p = page_of(lo), end = page_end(hi); p < end;) {
        if (!wanted_state(page_state(p), writable_only)) {
            p++;
            continue;
        }
        uint64_t q = p;
        while (q < end && wanted_state(page_state(q), writable_only)) q++;
        const uint64_t base = std::max<uint64_t>(lo, g_low + p * PLAT_PAGE_SIZE);
        const uint64_t stop = std::min<uint64_t>(hi, g_low + q * PLAT_PAGE_SIZE);
        if (!fn(base, stop - base, ctx)) return false;
        p = q;
    }
    return true;
}

/* Walks the accessible committed runs of [from, to) in ascending order. */
template <typename F>
static void for_each_accessible_run(uint64_t from, uint64_t to, F fn)
{
    uint64_t lo, hi;
    if (!clip_to_window(from, to - from, &lo, &hi)) return;
    uint64_t p = (lo - g_low) / PLAT_PAGE_SIZE, end = (hi - g_low) / PLAT_PAGE_SIZE;
    while (p < end) {
        uint8_t st = page_state(p);
        if (st != PS_RW && st != PS_RO) {
            p++;
            continue;
        }
        uint64_t q = p;
        while (q < end && (page_state(q) == PS_RW || page_state(q) == PS_RO)) q++;
        if (!fn(g_low + p * PLAT_PAGE_SIZE, (q - p) * PLAT_PAGE_SIZE)) return;
        p = q;
    }
}

extern "C" {

uint64_t plat_guest_dump(const char *path)
{
    FILE *f = std::fopen(path, "wb");
    if (!f) return 0;
    uint64_t written = 0;
    for_each_accessible_run(0x7240000000ull, 0x7310000000ull, [&](uint64_t base, uint64_t len) {
        uint64_t hdr[2] = {base, len};
        if (std::fwrite(hdr, sizeof hdr, 1, f) != 1 || std::fwrite((const void *)base, 1, len, f) != len) return false;
        written += len;
        return true;
    });
    std::fclose(f);
    return written;
}

int plat_guest_find(const void *pattern, uint64_t length, uint64_t *out, int max)
{
    if (max < 1 || length == 0 || !g_pages) return 0;
    int count = 0;
    for_each_accessible_run(g_low, 0x7400000000ull, [&](uint64_t base, uint64_t len) {
        if (len < length) return true;
        const char *at = (const char *)base, *end = (const char *)(base + len);
        while (count < max) {
            const void *m = memmem(at, (size_t)(end - at), pattern, length);
            if (!m) break;
            out[count++] = (uint64_t)m;
            at = (const char *)m + 1;
        }
        return count < max;
    });
    return count;
}

void plat_guest_committed_ranges(uint64_t from, uint64_t to, bool writable_only, plat_range_fn fn, void *ctx)
{
    uint64_t lo, hi;
    if (!fn || to <= from || !clip_to_window(from, to - from, &lo, &hi)) return;
    wanted_runs(lo, hi, writable_only, fn, ctx);
}

void plat_guest_read_committed(uint64_t from, uint64_t to, bool writable_only, plat_range_fn fn, void *ctx)
{
    uint64_t lo, hi;
    if (!fn || to <= from || !clip_to_window(from, to - from, &lo, &hi)) return;
    for (uint64_t block = lo & ~(PLAT_COMMIT_BLOCK - 1); block < hi; block += PLAT_COMMIT_BLOCK) {
        const uint64_t start = std::max<uint64_t>(block, lo), stop = std::min<uint64_t>(block + PLAT_COMMIT_BLOCK, hi);
        // Most blocks of a large range are reserved only: look before locking.
        bool any = false;
        for (uint64_t p = page_of(start); p < page_end(stop) && !any; p++)
            any = wanted_state(page_state(p), writable_only);
        if (!any) continue;
        // The states read under the lock agree with the protection, and
        // stay so until it is released.
        BlockLock lock(block);
        if (!wanted_runs(start, stop, writable_only, fn, ctx)) return;
    }
}

uint64_t plat_guest_read_safe(uint64_t addr, void *out, uint64_t size)
{
    // process_vm_readv reports an unreadable page as a short count, never a
    // fault, and a reserved page stays reserved. It never splits one
    // element, so each page is an element of its own.
    constexpr int k_pages_per_call = 64;
    uint64_t done = 0;
    const pid_t self = getpid();
    while (done < size) {
        struct iovec remote[k_pages_per_call];
        int n = 0;
        uint64_t want = 0;
        for (uint64_t at = addr + done; n < k_pages_per_call && done + want < size; n++) {
            const uint64_t page_end = (at & ~(PLAT_PAGE_SIZE - 1)) + PLAT_PAGE_SIZE;
            const uint64_t len = std::min<uint64_t>(page_end - at, size - done - want);
            remote[n] = {(void *)at, (size_t)len};
            at += len;
            want += len;
        }
        struct iovec local = {(uint8_t *)out + done, (size_t)want};
        const ssize_t got = process_vm_readv(self, &local, 1, remote, (unsigned long)n, 0);
        if (got <= 0) break;
        done += (uint64_t)got;
        if ((uint64_t)got < want) break;
    }
    return done;
}

bool plat_guest_write_safe(uint64_t addr, const void *data, uint64_t size)
{
    // process_vm_writev reports an unwritable page as a short count or an
    // error, never a fault, and a reserved page stays reserved.
    uint64_t done = 0;
    const pid_t self = getpid();
    while (done < size) {
        struct iovec local = {(uint8_t *)data + done, (size_t)(size - done)};
        struct iovec remote = {(void *)(addr + done), (size_t)(size - done)};
        const ssize_t put = process_vm_writev(self, &local, 1, &remote, 1, 0);
        if (put <= 0) return false;
        done += (uint64_t)put;
    }
    return true;
}

bool plat_read_word_safe(uint64_t addr, uint64_t *out)
{
    // process_vm_readv reports an unreadable page as an error, never a fault.
    struct iovec local = {out, sizeof *out}, remote = {(void *)addr, sizeof *out};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)sizeof *out;
}

}  // extern "C"
