/* The fatal trace, the traps of the recompiled code, and the names of
 * recompiled functions in host backtraces. */
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <link.h>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/dispatch/dispatch_internal.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/plat/plat.h"

namespace {

struct host_name {
    uint64_t host;  /* host function */
    uint64_t guest; /* its guest address */
    uint64_t last;  /* the last host address named after it */
};

/* Built whole by dispatch_init_tables and then only read, by the fatal trace
 * of any thread, without a lock or an allocation (a crashing thread may hold
 * the allocator's locks). A replaced table is never freed: a reader may still
 * be inside it, and only tests replace tables. */
struct name_table {
    const name_table *replaced; /* kept reachable, never freed */
    uint64_t count;
    host_name entries[];
};
std::atomic<const name_table *> g_names{nullptr};
thread_local char t_name[32];

/* The end of the loaded object that holds addr (its highest segment), or 0. */
uint64_t object_end(uint64_t addr)
{
    struct query {
        uint64_t addr, end;
    } q{addr, 0};
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) -> int {
            auto *q = static_cast<query *>(data);
            uint64_t lo = UINT64_MAX, hi = 0;
            for (int i = 0; i < info->dlpi_phnum; i++) {
                const ElfW(Phdr) &ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                lo = std::min<uint64_t>(lo, info->dlpi_addr + ph.p_vaddr);
                hi = std::max<uint64_t>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
            }
            if (q->addr < lo || q->addr >= hi) return 0;
            q->end = hi;
            return 1;
        },
        &q);
    return q.end;
}

thread_local bool t_in_fatal;

/* A register number 0 to 30 written in decimal digits only; -1 otherwise. */
int dump_register(const char *v)
{
    if (!v || !*v || std::strlen(v) > 2) return -1;
    int n = 0;
    for (const char *p = v; *p; p++) {
        if (*p < '0' || *p > '9') return -1;
        n = n * 10 + (*p - '0');
    }
    return n <= 30 ? n : -1;
}

/* The stop itself: the message (when there is one), the host backtrace and
 * the guest registers. The message and the backtrace's heading go out with
 * standard error held, so that no other thread's line comes between them
 * (the symbol look-ups after them take locks of their own and stay outside).
 * One report at a time (shared with the crash hooks): a thread that stops
 * while another reports prints its message and waits for the first to abort
 * the process; a stop inside this thread's own report (a fault in it) prints
 * its message and goes straight to the abort. */
[[noreturn]] void fatal_report(const char *msg)
{
    if (!t_in_fatal) {
        t_in_fatal = true;
        if (plat_report_try_claim()) {
            std::fflush(stdout);
            flockfile(stderr);
            if (msg) std::fputs(msg, stderr);
            std::fputs("host backtrace (guest functions are f_<addr>):\n", stderr);
            funlockfile(stderr);
            plat_print_backtrace();
            if (const guest_cpu *cpu = kernel_current_cpu()) rt_fatal_print_guest(cpu);
            std::fflush(stderr);
            plat_fatal_notice();
        } else {
            if (msg) std::fputs(msg, stderr);
            std::fflush(stderr);
            plat_report_claim();
        }
    } else if (msg) {
        std::fputs(msg, stderr);
        std::fflush(stderr);
    }
    plat_signal_default(SIGABRT);
    std::abort();
}

}  // namespace

void dispatch_internal::names_build()
{
    uint64_t n = 0;
    for (const dispatch_internal::game_table &t : dispatch_internal::tables)
        for (uint64_t i = 0; i < t.count; i++) n += t.fn[i] != nullptr;
    auto *table = static_cast<name_table *>(std::malloc(sizeof(name_table) + n * sizeof(host_name)));
    if (!table) {
        std::fprintf(stderr, "[dispatch] no memory for the names of %llu recompiled functions\n", (unsigned long long)n);
        return;
    }
    table->replaced = g_names.load(std::memory_order_relaxed);
    table->count = 0;
    for (const dispatch_internal::game_table &t : dispatch_internal::tables)
        for (uint64_t i = 0; i < t.count; i++)
            if (t.fn[i]) table->entries[table->count++] = {(uint64_t)(uintptr_t)t.fn[i], t.addr[i], 0};
    std::sort(table->entries, table->entries + table->count,
              [](const host_name &a, const host_name &b) { return a.host < b.host; });
    /* Past the end of the game library lies some other object's code. The
     * functions of one library share its end: ask the loader once per run. */
    uint64_t end_lo = 1, end_hi = 0, end = 0;
    for (uint64_t i = 0; i < table->count; i++) {
        host_name &e = table->entries[i];
        if (e.host < end_lo || e.host >= end_hi) {
            end = object_end(e.host);
            end_lo = e.host;
            end_hi = end;
        }
        e.last = end ? std::min<uint64_t>(e.host + DISPATCH_HOST_NAME_SPAN, end - 1) : e.host - 1;
    }
    g_names.store(table, std::memory_order_release);
}

extern "C" {

const char *rt_host_fn_name(uint64_t addr, uint64_t *offset_out)
{
    const name_table *table = g_names.load(std::memory_order_acquire);
    if (!addr || !table) return nullptr;
    const host_name *first = table->entries, *past = table->entries + table->count;
    const host_name *it =
        std::upper_bound(first, past, addr, [](uint64_t a, const host_name &n) { return a < n.host; });
    if (it == first) return nullptr;
    const host_name &hit = *(it - 1);
    if (addr > hit.last) return nullptr;
    std::snprintf(t_name, sizeof t_name, "f_%llx", (unsigned long long)hit.guest);
    if (offset_out) *offset_out = addr - hit.host;
    return t_name;
}

const char *rt_host_sym(uint64_t addr, uint64_t *offset_out)
{
    /* The platform names every address of a loaded library by the library's
     * file; a recompiled function's own name says more. */
    if (const char *name = rt_host_fn_name(addr, offset_out)) return name;
    return plat_symbol(addr, offset_out);
}

void rt_fatal_print_guest(const guest_cpu *cpu)
{
    if (!cpu) return;
    std::fprintf(stderr, "guest: sp=%llx lr=%llx\n", (unsigned long long)cpu->sp, (unsigned long long)cpu->x[30]);
    auto reg = [cpu](int i) { return (unsigned long long)(i < 31 ? cpu->x[i] : cpu->x31); };
    for (int r = 0; r < 32; r += 4)
        std::fprintf(stderr, "  x%-2d %016llx  x%-2d %016llx  x%-2d %016llx  x%-2d %016llx\n", r, reg(r), r + 1,
                     reg(r + 1), r + 2, reg(r + 2), r + 3, reg(r + 3));

    const char *v = std::getenv("TAVO_CRASH_DUMP_REG");
    const int n = dump_register(v);
    if (n < 0) return;
    const uint64_t at = cpu->x[n];
    if (at < PLAT_GUEST_LOW || at > PLAT_GUEST_HIGH - 128) return;
    std::fprintf(stderr, "dump at x%s=%llx:", v, (unsigned long long)at);
    for (int i = 0; i < 32; i += 2) {
        /* A page that is not readable (never committed, or protected) shows
         * as question marks instead of faulting inside the fatal path. */
        uint64_t w = 0;
        const bool ok = plat_read_word_safe(at + 4 * (uint64_t)i, &w);
        for (int k = 0; k < 2; k++) {
            const char *sep = (i + k) % 8 == 0 ? "\n  " : " ";
            if (ok)
                std::fprintf(stderr, "%s%08x", sep, (unsigned)(uint32_t)(w >> (32 * k)));
            else
                std::fprintf(stderr, "%s????????", sep);
        }
    }
    std::fputc('\n', stderr);
}

void rt_fatal_trace(void) { fatal_report(nullptr); }

void rt_fatal(const char *fmt, ...)
{
    char msg[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    fatal_report(msg);
}

void rt_fatal_exit(int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
}

void rt_udf(guest_cpu *cpu, uint64_t addr)
{
    (void)cpu;
    rt_fatal("FATAL: undefined instruction / trap at %llx\n", (unsigned long long)addr);
}

void rt_brk(guest_cpu *cpu, uint32_t imm, uint64_t addr)
{
    (void)cpu;
    rt_fatal("FATAL: brk #%u at %llx\n", imm, (unsigned long long)addr);
}

}  // extern "C"
