/* The sampling profiler. One thread samples every other thread of
 * /proc/self/task: it skips a thread whose CPU time has not moved since the
 * last tick (idle threads cost nothing and never appear), otherwise it
 * interrupts it with a signal whose handler records the instruction pointer
 * (and, with callers on, the first return address inside the program), and
 * charges the CPU time in nanoseconds since the last look to that place.
 * The tables live only while the sampler runs; symbols are looked up only
 * when a report is written. */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <link.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "runtime/core/diag/diag_sampler.h"
#include "runtime/core/diag/diag_sampler_internal.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/plat/plat.h"

namespace {

// The sampler's mode field holds -1 until the first frame chooses one of these.
enum { MODE_OFF = 0, MODE_PROFILE = 1, MODE_HITCH = 2 };
// WAITING lasts until frame `first`, ACTIVE lasts until frame `last` or until a stop, and STOPPED
// ends the sampler thread's loop.
enum { ST_WAITING = 0, ST_ACTIVE = 1, ST_STOPPED = 2 };

// Threads past the 256th are never sampled. A slot index also has to fit in the low 8 bits of the
// signal value.
constexpr int kThreadsMax = 256;
// log2 of the slot counts: 2^20 slots for the instruction table and 2^16 for the caller table.
constexpr uint32_t kPcBits = 20, kCallerBits = 16;
// In hitch mode the ring keeps the latest 131072 samples, and each new sample overwrites the
// oldest.
constexpr uint32_t kRingSize = 131072;
constexpr int kHitchMax = 60;
// Hitch mode starts at frame 300 and in practice never stops because of the frame count.
constexpr long kHitchFirst = 300, kHitchLast = 2147483647L;
// Used when TAVO_SAMPLE_HZ is unset; no rate below 10 Hz is allowed.
constexpr uint32_t kDefaultHz = 1000, kMinHz = 10;
constexpr int kRefreshTicks = 100;
// 32 steps of two slots each, so an address tries 64 slots before its time is counted as lost in
// `full`.
constexpr int kProbeSteps = 32;
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr int kCallerFrames = 15;

// cpu_last is the thread's CPU clock at the last look. samples counts the ticks charged to the
// thread, and ns is the CPU time charged to it.
struct sampled_thread {
    pid_t tid;
    bool live;
    bool looked;  // its handler ran at the last tick
    uint64_t cpu_last, samples, ns;
    char name[64];
};

struct pc_slot {
    // An addr of 0 marks an empty slot.
    uint64_t addr, ns;
    uint32_t thread;
};

struct ring_sample {
    // t is the tick's monotonic time, pc is the caller when one was found, and ns is the CPU time
    // the sample stands for.
    uint64_t t, pc, ns;
    uint32_t thread;
};

/* A table of {address, thread} -> nanoseconds, open addressing. */
struct pc_table {
    pc_slot *slots = nullptr;
    uint32_t bits = 0;
    // Counts samples dropped because no slot was free within the probe limit.
    uint64_t full = 0;

    bool create(uint32_t b)
    {
        bits = b;
        // Anonymous mappings start zero-filled, so every slot starts empty.
        void *m = mmap(nullptr, sizeof(pc_slot) << b, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        slots = m == MAP_FAILED ? nullptr : static_cast<pc_slot *>(m);
        return slots != nullptr;
    }
    void destroy()
    {
        if (slots) munmap(slots, sizeof(pc_slot) << bits);
        slots = nullptr;
    }
    void add(uint64_t addr, uint32_t thread, uint64_t ns)
    {
        // Address 0 is dropped because it would look like an empty slot.
        if (!slots || !addr) return;
        const uint32_t mask = (1u << bits) - 1;
        // Multiplies by an odd constant and keeps the top `bits` bits. With bits = 20 the index is
        // the product's top 20 bits.
        uint32_t i = (uint32_t)((addr * kGolden) >> (64 - bits));
        // Two neighbouring slots a step.
        for (int step = 0; step < kProbeSteps; step++, i = (i + 2) & mask) {
            for (uint32_t j = i; j <= i + 1; j++) {
                pc_slot &s = slots[j & mask];
                // An empty slot is claimed here, and the check below then matches it at once.
                // Slots are never freed, so the first empty slot ends the search.
                if (s.addr == 0) {
                    s.addr = addr;
                    s.thread = thread;
                }
                if (s.addr == addr && s.thread == thread) {
                    s.ns += ns;
                    return;
                }
            }
        }
        // None of the 64 slots matched or was empty, so this sample's time is lost.
        full++;
    }
    uint32_t size() const { return slots ? 1u << bits : 0; }
};

struct sampler {
    // -1 until diag_sampler_frame calls choose_mode.
    std::atomic<int> mode{-1};
    std::atomic<int> state{ST_WAITING};
    std::atomic<bool> running{false};
    // first and last are the frame numbers at which sampling starts and stops.
    long first = 0, last = 0;
    std::atomic<uint64_t> ticks{0};
    // Filled by diag_hitch_admit on the thread that reports frames, and read and cleared by tick
    // on the sampler thread.
    diag_hitch_words hitch;
    // Written by the sampler thread only.
    sampled_thread threads[kThreadsMax];
    int nthreads = 0;
    pc_table pcs, callers;
    // Only hitch mode maps the ring; ring_count counts every sample ever written to it.
    ring_sample *ring = nullptr;
    uint64_t ring_count = 0;
    // The address span and load base of the first loaded object, which is taken to be the program.
    uint64_t prog_lo = 0, prog_hi = 0, prog_base = 0;
    bool with_callers = false;
};
sampler g_s;
pthread_t g_thread;
// Lets diag_sampler_stop join only a thread that exists.
bool g_joinable;  // the thread was started and not yet joined (tests join it)

// ---- the context of other threads, through a signal ----
// A tick asks every thread that ran at once and then sleeps until all have
// answered (or a bound passed): the sampler never spins while a thread waits
// for a CPU to run its handler on. The signal carries the thread's slot and
// the tick's number; a handler claims its slot by exchanging that number for
// 0, so an answer that comes too late is never taken for a later tick's.

struct ctx_slot {
    std::atomic<uint32_t> asked{0};  // the tick number, 0 when not asked
    std::atomic<uint32_t> done{0};   // the tick number of the last answer
    uint64_t pc, caller;
    uint64_t cpu_exit;  // the thread's CPU time as its handler ends
};
// Indexed like g_s.threads, so slot i answers for thread i.
ctx_slot g_slots[kThreadsMax];
std::atomic<int> g_pending{0};  // answers still out (a futex word)
// The 24-bit tick number. Only the sampler thread writes it.
uint32_t g_seq;
// The signal handler is installed once per process, and it stays installed across resets.
std::once_flag g_signal_once;
// A tick waits at most 10 ms for its answers.
constexpr uint64_t kAnswerWaitNs = 10000000ull;
constexpr uint64_t kLookResidueNs = 50000ull;

// A real-time signal, so each request is queued together with its value.
int sample_signal() { return SIGRTMIN + 7; }

bool in_program(uint64_t a) { return a >= g_s.prog_lo && a < g_s.prog_hi; }

// A raw futex call on the atomic's int word; the C library offers no wrapper.
long futex(std::atomic<int> *word, int op, int value, const struct timespec *timeout)
{
    return syscall(SYS_futex, reinterpret_cast<int *>(word), op, value, timeout, nullptr, 0);
}

// The backtrace taken inside the handler starts with the handler's own frames. The interrupted pc
// is looked for first, as pc or pc + 1, and then the next 15 frames are searched for the first
// address inside the program. Returns 0 if the pc is not found or if no later frame is in the
// program.
uint64_t first_caller_in_program(uint64_t pc)
{
    void *frames[kCallerFrames + 8];
    const int n = backtrace(frames, kCallerFrames + 8);
    int at = -1;
    for (int i = 0; i < n && at < 0; i++)
        if ((uint64_t)frames[i] == pc || (uint64_t)frames[i] == pc + 1) at = i;
    for (int i = at + 1; at >= 0 && i < n && i <= at + kCallerFrames; i++)
        if (in_program((uint64_t)frames[i])) return (uint64_t)frames[i];
    return 0;
}

void sample_handler(int, siginfo_t *info, void *ucv)
{
    const int saved = errno;
    // Only signals this process queued with SI_QUEUE are treated as requests. The value carries
    // the slot in its low 8 bits and the tick number above them.
    if (info->si_code == SI_QUEUE && info->si_pid == getpid()) {
        const uint32_t v = (uint32_t)info->si_value.sival_int;
        ctx_slot &slot = g_slots[v & 0xFF];
        uint32_t seq = v >> 8;
        // The exchange succeeds only if the slot still holds this tick's number. It fails when the
        // sampler has withdrawn the request or the signal is from an older tick, so a late answer
        // writes nothing.
        if (slot.asked.compare_exchange_strong(seq, 0)) {
            const ucontext_t *uc = static_cast<const ucontext_t *>(ucv);
            slot.pc = (uint64_t)uc->uc_mcontext.gregs[REG_RIP];
            // A caller is only looked for when the pc lies outside the program, for example in a
            // library.
            slot.caller = g_s.with_callers && !in_program(slot.pc) ? first_caller_in_program(slot.pc) : 0;
            struct timespec ts;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            slot.cpu_exit = (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
            // The release store publishes pc, caller and cpu_exit to the sampler, which waits for
            // done to equal the tick number. The last answer to arrive wakes the sampler's futex
            // wait.
            slot.done.store(v >> 8, std::memory_order_release);
            if (g_pending.fetch_sub(1) == 1) futex(&g_pending, FUTEX_WAKE_PRIVATE, 1, nullptr);
        }
    }
    // Restored because clock_gettime and the futex call may change errno in the interrupted
    // thread.
    errno = saved;
}

bool ask(pid_t tid, int slot, uint32_t seq)
{
    siginfo_t si;
    memset(&si, 0, sizeof si);
    si.si_signo = sample_signal();
    si.si_code = SI_QUEUE;
    si.si_pid = getpid();
    si.si_uid = getuid();
    // Tick 5 for slot 3 is sent as (5 << 8) | 3 = 0x503.
    si.si_value.sival_int = (int)((seq << 8) | (uint32_t)slot);
    // Fails once the thread has ended, and the caller then takes the request back.
    return syscall(SYS_rt_tgsigqueueinfo, getpid(), tid, sample_signal(), &si) == 0;
}

/* Asks the threads of `slots` (n of them) for their context; afterwards a
 * slot whose done equals the returned tick number has answered. */
uint32_t ask_all(const int *slots, int n, const pid_t *tids)
{
    // Wraps at 24 bits and skips 0, which means "not asked": 0xFFFFFF is followed by 1.
    g_seq = (g_seq + 1) & 0xFFFFFF;
    if (g_seq == 0) g_seq = 1;
    const uint32_t seq = g_seq;
    // Set before any signal is sent, so an early answer decrements a count that is already right.
    g_pending.store(n, std::memory_order_release);
    for (int k = 0; k < n; k++) {
        g_slots[slots[k]].asked.store(seq, std::memory_order_release);
        if (!ask(tids[k], slots[k], seq)) {
            uint32_t expected = seq;
            // This signal never went out, so it is withdrawn and will not be waited for.
            if (g_slots[slots[k]].asked.compare_exchange_strong(expected, 0)) g_pending.fetch_sub(1);
        }
    }
    const uint64_t until = plat_now_ns() + kAnswerWaitNs;
    for (int left; (left = g_pending.load(std::memory_order_acquire)) > 0;) {
        const uint64_t now = plat_now_ns();
        if (now >= until) break;
        const struct timespec d = {0, (long)(until - now)};
        // The wait sleeps only while the count still equals left. A change in between makes it
        // return at once, and the loop then reads the count again.
        futex(&g_pending, FUTEX_WAIT_PRIVATE, left, &d);
    }
    // Withdraw the questions still open; a handler that already claimed its
    // slot is running and answers at once.
    for (int k = 0; k < n; k++) {
        uint32_t expected = seq;
        // The request was still open, so no handler will answer it now.
        if (g_slots[slots[k]].asked.compare_exchange_strong(expected, 0)) {
            g_pending.fetch_sub(1);
            continue;
        }
        while (g_slots[slots[k]].done.load(std::memory_order_acquire) != seq) __builtin_ia32_pause();
    }
    return seq;
}

bool thread_cpu_ns(pid_t tid, uint64_t *out)
{
    // The per-thread CPU clock of a thread id (the kernel's encoding).
    const clockid_t clock = (clockid_t)((~(unsigned)tid << 3) | 6);
    struct timespec ts;
    if (clock_gettime(clock, &ts) != 0) return false;
    *out = (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
    return true;
}

// Reads /proc comm without the newline and falls back to "tid N" when the file cannot be read or
// is empty.
void thread_name(pid_t tid, char *out, size_t size)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/comm", (int)tid);
    out[0] = 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t n = read(fd, out, size - 1);
        close(fd);
        out[n > 0 ? n : 0] = 0;
        if (char *nl = strchr(out, '\n')) *nl = 0;
    }
    if (!out[0]) snprintf(out, size, "tid %lu", (unsigned long)tid);
}

/* Adds the threads that appeared since the last look. */
void refresh_threads()
{
    // Skips entries that are not numbers, the sampler itself and threads already known. A new
    // thread's cpu_last is its clock at discovery, so CPU time used before that is never charged.
    // Slots are never reused: an ended thread keeps its slot with live set to false.
    const pid_t self = (pid_t)syscall(SYS_gettid);
    DIR *d = opendir("/proc/self/task");
    if (!d) return;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const pid_t tid = (pid_t)atoi(e->d_name);
        bool known = tid == self;
        for (int i = 0; i < g_s.nthreads && !known; i++) known = g_s.threads[i].tid == tid;
        if (known || g_s.nthreads >= kThreadsMax) continue;
        sampled_thread &t = g_s.threads[g_s.nthreads];
        t = sampled_thread{};
        t.tid = tid;
        t.live = thread_cpu_ns(tid, &t.cpu_last);
        thread_name(tid, t.name, sizeof t.name);
        g_s.nthreads++;
    }
    closedir(d);
}

void program_range()
{
    // Takes the span of the PT_LOAD segments of the first object dl_iterate_phdr reports;
    // returning 1 stops the walk.
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *) -> int {
            uint64_t lo = UINT64_MAX, hi = 0;
            for (int i = 0; i < info->dlpi_phnum; i++) {
                const ElfW(Phdr) &p = info->dlpi_phdr[i];
                if (p.p_type != PT_LOAD) continue;
                lo = std::min<uint64_t>(lo, info->dlpi_addr + p.p_vaddr);
                hi = std::max<uint64_t>(hi, info->dlpi_addr + p.p_vaddr + p.p_memsz);
            }
            g_s.prog_lo = lo;
            g_s.prog_hi = hi;
            g_s.prog_base = info->dlpi_addr;
            return 1;  // the first object is the program
        },
        nullptr);
}

// ---- symbols, when a report is written ----

struct symbolizer {
    // A libdwfl session over this process's modules. If it cannot be set up, dwfl stays null and
    // lookups fall back to the other rules.
    Dwfl *dwfl = nullptr;
    std::unordered_map<uint64_t, std::pair<std::string, std::string>> cache;

    symbolizer()
    {
        static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr,
                                                 nullptr};
        dwfl = dwfl_begin(&callbacks);
        if (!dwfl) return;
        dwfl_report_begin(dwfl);
        if (dwfl_linux_proc_report(dwfl, getpid()) != 0) {
            dwfl_end(dwfl);
            dwfl = nullptr;
            return;
        }
        dwfl_report_end(dwfl, nullptr, nullptr);
    }
    ~symbolizer()
    {
        if (dwfl) dwfl_end(dwfl);
    }

    /* The symbol text of a (at most 159 characters) and its module label. */
    const std::pair<std::string, std::string> &lookup(uint64_t a)
    {
        // Each symbolizer lives for one report, so the cache is only used within a single report.
        auto it = cache.find(a);
        if (it != cache.end()) return it->second;
        std::string text, label;
        uint64_t off = 0;
        Dwfl_Module *m = dwfl ? dwfl_addrmodule(dwfl, a) : nullptr;
        const char *sym = nullptr;
        GElf_Sym es{};
        GElf_Off soff = 0;
        if (m) sym = dwfl_module_addrinfo(m, a, &soff, &es, nullptr, nullptr, nullptr);
        // Checked in this order: addresses rt_host_fn_name knows are guest code. Program symbols
        // starting with "f_" are guest code and other program symbols are runtime. "?exe" means no
        // symbol was found, and "+?" means the address lies past the symbol's size. Other modules
        // print as "file!symbol".
        if (const char *f = rt_host_fn_name(a, &off)) {
            text = f;
            label = "[guest code]";
        } else if (in_program(a)) {
            text = sym ? sym : "?exe";
            if (sym && es.st_size && soff >= es.st_size) text += "+?";
            label = text.compare(0, 2, "f_") == 0 ? "[guest code]" : "[runtime]";
        } else if (m) {
            const char *path = dwfl_module_info(m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            const char *base = path ? strrchr(path, '/') : nullptr;
            label = base ? base + 1 : (path ? path : "?");
            text = label + "!" + (sym ? sym : "?");
        } else {
            text = label = "?";
        }
        if (text.size() > 159) text.resize(159);
        return cache.emplace(a, std::make_pair(text, label)).first->second;
    }
};

// Sorts by weight, largest first, and breaks ties by key so that reports come out the same each
// time.
template <typename K>
std::vector<std::pair<K, uint64_t>> by_weight(const std::unordered_map<K, uint64_t> &m)
{
    std::vector<std::pair<K, uint64_t>> v(m.begin(), m.end());
    std::sort(v.begin(), v.end(), [](const auto &a, const auto &b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return v;
}

// Returns 0 when the whole is 0 rather than dividing by zero.
double pct(uint64_t part, uint64_t whole) { return whole ? 100.0 * (double)part / (double)whole : 0.0; }

void write_profile(FILE *f, uint64_t elapsed_ns, uint64_t ticks)
{
    symbolizer sy;
    // total is all CPU time charged, and order lists the threads that have any, busiest first.
    uint64_t total = 0;
    std::vector<int> order;
    for (int i = 0; i < g_s.nthreads; i++) {
        total += g_s.threads[i].ns;
        if (g_s.threads[i].ns) order.push_back(i);
    }
    std::sort(order.begin(), order.end(), [](int a, int b) { return g_s.threads[a].ns > g_s.threads[b].ns; });
    const double secs = (double)elapsed_ns / 1e9;
    // 2.5 s of CPU charged over 1 s of sampling prints as 2.50 cores.
    const double cores = elapsed_ns ? (double)total / (double)elapsed_ns : 0.0;
    fprintf(f, "# TAVO sampling profile, frames %ld..%ld, %.1f s, %llu ticks (%.0f Hz), %.2f cores busy on average%s\n",
            g_s.first, g_s.last, secs, (unsigned long long)ticks, secs > 0 ? (double)ticks / secs : 0.0, cores,
            g_s.pcs.full ? " - pc table full" : "");

    fprintf(f, "\n## per thread (share of all CPU cycles; cores = average busy cores)\n");
    for (int i : order) {
        const sampled_thread &t = g_s.threads[i];
        // The list is sorted, so the first thread under 0.1 % ends it.
        if (pct(t.ns, total) < 0.1) break;
        fprintf(f, "%6.2f %%  %5.2f cores  %-40s tid %lu\n", pct(t.ns, total), (double)t.ns / (double)elapsed_ns,
                t.name, (unsigned long)t.tid);
    }

    std::unordered_map<std::string, uint64_t> modules, functions;
    std::vector<std::unordered_map<std::string, uint64_t>> per_thread(g_s.nthreads);
    std::vector<const pc_slot *> slots;
    for (uint32_t i = 0; i < g_s.pcs.size(); i++) {
        const pc_slot &s = g_s.pcs.slots[i];
        if (!s.addr) continue;
        slots.push_back(&s);
        const auto &sym = sy.lookup(s.addr);
        // Caps the keys at 512 modules, 20000 functions and 64 per thread. After a cap is reached
        // new keys are dropped, but existing keys keep accumulating.
        if (modules.size() < 512 || modules.count(sym.second)) modules[sym.second] += s.ns;
        if (functions.size() < 20000 || functions.count(sym.first)) functions[sym.first] += s.ns;
        auto &pt = per_thread[s.thread];
        if (pt.size() < 64 || pt.count(sym.first)) pt[sym.first] += s.ns;
    }
    fprintf(f, "\n## per module\n");
    for (const auto &[label, ns] : by_weight(modules)) fprintf(f, "%6.2f %%  %s\n", pct(ns, total), label.c_str());
    fprintf(f, "\n## top functions (all threads)\n");
    int n = 0;
    for (const auto &[text, ns] : by_weight(functions)) {
        // Prints the top 150 functions, then the 12 busiest threads with 25 lines each, then the
        // top 40 instructions.
        if (n++ == 150) break;
        fprintf(f, "%6.2f %%  %s\n", pct(ns, total), text.c_str());
    }
    fprintf(f, "\n## top functions per busy thread\n");
    for (size_t k = 0; k < order.size() && k < 12; k++) {
        const sampled_thread &t = g_s.threads[order[k]];
        fprintf(f, "### %s (tid %lu), %.2f cores\n", t.name, (unsigned long)t.tid, (double)t.ns / (double)elapsed_ns);
        int lines = 0;
        for (const auto &[text, ns] : by_weight(per_thread[order[k]])) {
            if (lines++ == 25) break;
            fprintf(f, "   %6.2f %%  %s\n", pct(ns, t.ns), text.c_str());
        }
    }
    fprintf(f, "\n## hottest instructions\n");
    std::sort(slots.begin(), slots.end(), [](const pc_slot *a, const pc_slot *b) { return a->ns > b->ns; });
    for (size_t k = 0; k < slots.size() && k < 40; k++) {
        const pc_slot &s = *slots[k];
        const bool exe = in_program(s.addr);
        // Program addresses print as offsets from its load base, so they stay the same across runs
        // even when the load address changes.
        fprintf(f, "%6.2f %%  %s+%llx  %s  (thread %s)\n", pct(s.ns, total), exe ? "exe" : "pc",
                (unsigned long long)(exe ? s.addr - g_s.prog_base : s.addr), sy.lookup(s.addr).first.c_str(),
                g_s.threads[s.thread].name);
    }
    // The caller section is written only when callers were recorded.
    if (!g_s.with_callers) return;
    fprintf(f, "\n## time spent in DLLs, by the calling exe function (per busy thread)\n");
    for (size_t k = 0; k < order.size() && k < 8; k++) {
        const sampled_thread &t = g_s.threads[order[k]];
        std::unordered_map<std::string, uint64_t> by_caller;
        // Scans the whole caller table once for each of up to 8 threads, keeping only that
        // thread's entries.
        for (uint32_t i = 0; i < g_s.callers.size(); i++) {
            const pc_slot &s = g_s.callers.slots[i];
            if (!s.addr || s.thread != (uint32_t)order[k]) continue;
            const std::string &text = sy.lookup(s.addr).first;
            if (by_caller.size() < 256 || by_caller.count(text)) by_caller[text] += s.ns;
        }
        fprintf(f, "### %s (tid %lu)\n", t.name, (unsigned long)t.tid);
        int lines = 0;
        for (const auto &[text, ns] : by_weight(by_caller)) {
            if (lines++ == 20) break;
            fprintf(f, "   %6.2f %%  %s\n", pct(ns, t.ns), text.c_str());
        }
    }
}

void print_hitch(uint64_t start, uint64_t end)
{
    symbolizer sy;
    std::unordered_map<uint32_t, uint64_t> per_thread;
    std::unordered_map<uint32_t, std::unordered_map<std::string, uint64_t>> per_symbol;
    // Walks the ring from newest to oldest and keeps the samples whose tick time falls within
    // [start, end).
    const uint64_t count = std::min<uint64_t>(g_s.ring_count, kRingSize);
    for (uint64_t i = 0; i < count; i++) {
        const ring_sample &r = g_s.ring[(g_s.ring_count - 1 - i) % kRingSize];
        if (r.t < start || r.t >= end) continue;
        per_thread[r.thread] += r.ns;
        auto &syms = per_symbol[r.thread];
        const std::string &text = sy.lookup(r.pc).first;
        if (syms.size() < 24 || syms.count(text)) syms[text] += r.ns;
    }
    fprintf(stderr, "[hitch-cpu] slow frame of %.1f ms, the busiest threads in it:\n", (double)(end - start) / 1e6);
    int shown = 0;
    for (const auto &[thread, ns] : by_weight(per_thread)) {
        // Shows at most 6 threads, and stops at the first thread with less than 1 ms.
        if (shown++ == 6 || ns < 1000000ull) break;
        char line[944];
        int len = snprintf(line, sizeof line, "[hitch-cpu]   %-24.24s %5.1f ms:", g_s.threads[thread].name,
                           (double)ns / 1e6);
        int syms = 0;
        for (const auto &[text, sns] : by_weight(per_symbol[thread])) {
            if (syms++ == 5) break;
            char part[200];
            const int plen = snprintf(part, sizeof part, " %s %.1f;", text.c_str(), (double)sns / 1e6);
            // Symbols are appended only while the line still fits in its 944 bytes; a part that
            // does not fit ends the line there.
            if (len + plen >= (int)sizeof line) break;
            memcpy(line + len, part, (size_t)plen + 1);
            len += plen;
        }
        fprintf(stderr, "%s\n", line);
    }
}

void tick(int mode)
{
    int slots[kThreadsMax];
    pid_t tids[kThreadsMax];
    uint64_t weights[kThreadsMax];
    int n = 0;
    for (int i = 0; i < g_s.nthreads; i++) {
        sampled_thread &t = g_s.threads[i];
        if (!t.live) continue;
        uint64_t cpu = 0;
        if (!thread_cpu_ns(t.tid, &cpu)) {
            t.live = false;  // it ended
            continue;
        }
        // Not past the last look (which a handler's own clock may have set):
        // it did not run.
        if (cpu <= t.cpu_last) continue;
        // Returning from the last look's handler (and to the wait it broke)
        // costs a thread a little time after its handler read the clock: no
        // more than that since then means it did not run.
        if (t.looked && cpu - t.cpu_last < kLookResidueNs) {
            // For example, cpu_last 10,000,000 and cpu 10,030,000 after a look differ by 30,000
            // ns, which is under 50,000, so the thread is taken as idle and its clock is only
            // brought up to date.
            t.cpu_last = cpu;
            t.looked = false;
            continue;
        }
        // The weight is all the CPU time the thread used since the last look, and it is charged to
        // the one place sampled now.
        weights[n] = cpu - t.cpu_last;
        t.cpu_last = cpu;
        slots[n] = i;
        tids[n++] = t.tid;
    }
    // No signals are sent and there is no wait when no thread ran.
    const uint32_t seq = n ? ask_all(slots, n, tids) : 0;
    // One timestamp serves all of this tick's ring samples.
    const uint64_t now = plat_now_ns();
    for (int k = 0; k < n; k++) {
        sampled_thread &t = g_s.threads[slots[k]];
        const ctx_slot &c = g_slots[slots[k]];
        // The handler ran on the thread's own time: the next tick counts from
        // its end, so that looking at a thread is not taken for its work,
        // while a busy thread's time during this tick's wait for the other
        // threads' answers still counts.
        t.looked = true;
        if (c.done.load(std::memory_order_acquire) != seq) {
            // An unanswered thread gets no sample. Its clock is read again so that this time is
            // not charged at the next tick.
            thread_cpu_ns(t.tid, &t.cpu_last);
            continue;
        }
        t.cpu_last = c.cpu_exit;
        const uint32_t index = (uint32_t)slots[k];
        if (mode == MODE_HITCH) {
            // The ring keeps the caller in preference to the pc, so time spent in libraries shows
            // up under the program code that called them.
            g_s.ring[g_s.ring_count++ % kRingSize] = {now, c.caller ? c.caller : c.pc, weights[k], index};
        } else {
            t.samples++;
            t.ns += weights[k];
            g_s.pcs.add(c.pc, index, weights[k]);
            if (c.caller) g_s.callers.add(c.caller, index, weights[k]);
        }
    }
    // Ticks are counted even when no thread ran.
    g_s.ticks.fetch_add(1, std::memory_order_relaxed);
    if (mode != MODE_HITCH) return;
    // diag_hitch_admit writes end last with release, so seeing end here also shows its start.
    // Clearing end afterwards lets the next hitch be admitted.
    const uint64_t end = __atomic_load_n(&g_s.hitch.end, __ATOMIC_ACQUIRE);
    if (!end) return;
    print_hitch(__atomic_load_n(&g_s.hitch.start, __ATOMIC_RELAXED), end);
    __atomic_store_n(&g_s.hitch.end, 0, __ATOMIC_RELEASE);
}

void sleep_until(uint64_t target)
{
    const uint64_t now = plat_now_ns();
    if (target <= now) return;
    const uint64_t d = target - now;
    struct timespec ts = {(time_t)(d / 1000000000ull), (long)(d % 1000000000ull)};
    // Absolute deadlines are used by the caller, so an early wake or a late tick does not build up
    // drift.
    clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

bool tables_create(int mode)
{
    if (mode == MODE_HITCH) {
        void *m = mmap(nullptr, sizeof(ring_sample) * kRingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        g_s.ring = m == MAP_FAILED ? nullptr : static_cast<ring_sample *>(m);
        return g_s.ring != nullptr;
    }
    // Hitch mode needs only the ring. A profile needs the instruction table, and the caller table
    // only when callers are on; with_callers has to be set before this call.
    return g_s.pcs.create(kPcBits) && (!g_s.with_callers || g_s.callers.create(kCallerBits));
}

void tables_destroy()
{
    g_s.pcs.destroy();
    g_s.callers.destroy();
    if (g_s.ring) munmap(g_s.ring, sizeof(ring_sample) * kRingSize);
    g_s.ring = nullptr;
}

void finish_profile(uint64_t elapsed_ns)
{
    const char *out = getenv("TAVO_SAMPLE_OUT");
    // With no TAVO_SAMPLE_OUT the profile goes to build/samples.txt, relative to the working
    // directory.
    if (!out || !*out) out = "build/samples.txt";
    const uint64_t ticks = g_s.ticks.load();
    FILE *f = fopen(out, "w");
    if (!f) {
        fprintf(stderr, "[sample] profile of frames %ld..%ld not written: cannot create %s (%s)\n", g_s.first,
                g_s.last, out, strerror(errno));
        return;
    }
    write_profile(f, elapsed_ns, ticks);
    uint64_t total = 0;
    for (int i = 0; i < g_s.nthreads; i++) total += g_s.threads[i].ns;
    // Buffered write errors can first show up at fclose, so its result decides whether the write
    // is reported as failed.
    if (fclose(f) != 0) {
        fprintf(stderr, "[sample] profile of frames %ld..%ld not written: cannot write %s (%s)\n", g_s.first,
                g_s.last, out, strerror(errno));
        return;
    }
    fprintf(stderr, "[sample] profile of frames %ld..%ld -> %s (%llu ticks, %.2f cores busy)\n", g_s.first, g_s.last,
            out, (unsigned long long)ticks, elapsed_ns ? (double)total / (double)elapsed_ns : 0.0);
}

void *sampler_main(void *)
{
    plat_thread_realtime();
    plat_thread_name("sampler");
    // The mode is read once, and a later reset does not change it for this thread.
    const int mode = g_s.mode.load();
    const uint32_t rate = diag_sample_rate(getenv("TAVO_SAMPLE_HZ"));
    const char *callers = getenv("TAVO_SAMPLE_CALLERS");
    g_s.with_callers = callers && atoi(callers) != 0;
    program_range();
    while (g_s.state.load(std::memory_order_acquire) == ST_WAITING) sleep_until(plat_now_ns() + 5000000ull);
    // A stop that comes before sampling starts, or a failed mapping, skips sampling; the tables
    // are still freed below.
    if (g_s.state.load() == ST_ACTIVE && tables_create(mode)) {
        g_s.nthreads = 0;
        refresh_threads();
        const uint64_t start = plat_now_ns();
        for (uint64_t d = 1; g_s.state.load(std::memory_order_acquire) == ST_ACTIVE; d++) {
            // The deadlines are start + d / rate seconds: at 1000 Hz the third tick is due 3 ms
            // after start. A tick that overruns makes the next sleep return at once.
            sleep_until(start + d * 1000000000ull / rate);
            if (g_s.state.load(std::memory_order_acquire) != ST_ACTIVE) break;
            tick(mode);
            // Every 100 ticks new threads are picked up; at 1000 Hz that is every 100 ms.
            if (d % kRefreshTicks == 0) refresh_threads();
        }
        if (mode == MODE_PROFILE) finish_profile(plat_now_ns() - start);
    }
    tables_destroy();
    // Lets diag_sampler_done report true only after the profile is written and the tables are
    // freed.
    g_s.running.store(false, std::memory_order_release);
    return nullptr;
}

int choose_mode()
{
    const char *h = getenv("TAVO_HITCH_SAMPLE");
    // Hitch sampling takes precedence over a profile.
    if (h && atoi(h) != 0) {
        g_s.first = kHitchFirst;
        g_s.last = kHitchLast;
        return MODE_HITCH;
    }
    long first, last;
    const char *v = getenv("TAVO_SAMPLE");
    // TAVO_SAMPLE must be "first:last" with first < last, for example "100:400".
    if (v && sscanf(v, "%ld:%ld", &first, &last) == 2 && first < last) {
        g_s.first = first;
        g_s.last = last;
        return MODE_PROFILE;
    }
    return MODE_OFF;
}

bool start_thread()
{
    std::call_once(g_signal_once, [] {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = sample_handler;
        // SA_RESTART resumes system calls the signal interrupts in the sampled threads, so
        // sampling does not make them fail with EINTR.
        sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(sample_signal(), &sa, nullptr);
        void *warm[4];
        backtrace(warm, 4);  // loads the unwinder outside any signal handler
    });
    // Set before the thread starts, so diag_sampler_done reads false from the first moment.
    g_s.running.store(true);
    if (pthread_create(&g_thread, nullptr, sampler_main, nullptr) != 0) {
        g_s.running.store(false);
        return false;
    }
    g_joinable = true;
    return true;
}

}  // namespace

extern "C" {

uint32_t diag_sample_rate(const char *value)
{
    // A value that is not a number parses as 0, and so does any value up to 10: "5" gives 10, and
    // "2000000" is capped at 1000000.
    if (!value) return kDefaultHz;
    const long v = strtol(value, nullptr, 10);
    return v <= (long)kMinHz ? kMinHz : (uint32_t)std::min<long>(v, 1000000);
}

void diag_sampler_frame(uint64_t frame)
{
    int mode = g_s.mode.load(std::memory_order_acquire);
    // The first frame chooses the mode and starts the thread. Until then nothing is sampled.
    if (mode < 0) {
        mode = choose_mode();
        g_s.mode.store(mode, std::memory_order_release);
        if (mode != MODE_OFF && !start_thread()) mode = MODE_OFF;
    }
    if (mode == MODE_OFF) return;
    const int state = g_s.state.load(std::memory_order_acquire);
    // Sampling with 100:400 begins at frame 100 and stops at frame 400. A first frame already at
    // or past last can make both changes in a single call.
    if (state == ST_WAITING && (long)frame >= g_s.first) {
        fprintf(stderr, "[sample] sampling from frame %llu\n", (unsigned long long)frame);
        g_s.state.store(ST_ACTIVE, std::memory_order_release);
    }
    if (g_s.state.load() == ST_ACTIVE && (long)frame >= g_s.last) g_s.state.store(ST_STOPPED);
}

bool diag_hitch_admit(diag_hitch_words *w, uint64_t now, double ms)
{
    // Only one hitch can wait for the sampler at a time, and no more than 60 are admitted in all.
    if (__atomic_load_n(&w->end, __ATOMIC_ACQUIRE) != 0) return false;  // one is pending
    if (__atomic_load_n(&w->count, __ATOMIC_RELAXED) >= kHitchMax) return false;
    const uint64_t len = ms > 0 ? (uint64_t)(ms * 1e6) : 0;
    __atomic_fetch_add(&w->count, 1, __ATOMIC_RELAXED);
    // The window reaches back ms from now and is clamped at 0: now 5e9 ns with 40 ms gives a start
    // of 4.96e9.
    __atomic_store_n(&w->start, now > len ? now - len : 0, __ATOMIC_RELAXED);
    __atomic_store_n(&w->end, now, __ATOMIC_RELEASE);  // the end is written last
    return true;
}

void diag_hitch_sample(double ms)
{
    // Ignored unless hitch sampling is active.
    if (g_s.mode.load(std::memory_order_acquire) != MODE_HITCH) return;
    if (g_s.state.load(std::memory_order_acquire) != ST_ACTIVE) return;
    diag_hitch_admit(&g_s.hitch, plat_now_ns(), ms);
}

uint64_t diag_sampler_ticks(void) { return g_s.ticks.load(); }
int diag_sampler_hitches(void) { return __atomic_load_n(&g_s.hitch.count, __ATOMIC_RELAXED); }
bool diag_sampler_hitch_pending(void) { return __atomic_load_n(&g_s.hitch.end, __ATOMIC_ACQUIRE) != 0; }
bool diag_sampler_done(void) { return !g_s.running.load(std::memory_order_acquire); }

void diag_sampler_stop(void)
{
    // The thread notices STOPPED within one tick period, or 5 ms while it waits. In profile mode
    // the join also waits for the report to be written.
    if (!g_joinable) return;
    g_s.state.store(ST_STOPPED);
    pthread_join(g_thread, nullptr);
    g_joinable = false;
}

void diag_sampler_reset(void)
{
    // Stops first so that the thread no longer touches g_s while it is cleared. A mode of -1 makes
    // the next frame choose again.
    diag_sampler_stop();
    g_s.mode.store(-1);
    g_s.state.store(ST_WAITING);
    g_s.ticks.store(0);
    g_s.hitch = diag_hitch_words{};
    g_s.nthreads = 0;
    g_s.ring_count = 0;
    g_s.pcs.full = 0;
}

}  // extern "C"
