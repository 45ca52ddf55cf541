/* The fatal trace, the traps of the recompiled code, and the names of
 * recompiled functions in host backtraces. */
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <vector>

#include "runtime/core/dispatch.h"
#include "runtime/core/dispatch_internal.h"
#include "runtime/core/kernel.h"
#include "runtime/core/pending_placeholders.h"
#include "runtime/core/plat.h"
#include "runtime/core/plat_internal.h"

namespace {

struct host_name {
    uint64_t host;  /* host function */
    uint64_t guest; /* its guest address */
};

std::mutex g_names_lock;
std::vector<host_name> g_names;
uint64_t g_names_generation = ~0ull;
thread_local char t_name[32];
/* Set while this thread builds the list: a fault inside must not wait for
 * the lock it holds. */
thread_local bool t_building_names;

void build_names()
{
    g_names.clear();
    for (const dispatch_internal::game_table &t : dispatch_internal::tables)
        for (uint64_t i = 0; i < t.count; i++)
            if (t.fn[i]) g_names.push_back({(uint64_t)(uintptr_t)t.fn[i], t.addr[i]});
    std::sort(g_names.begin(), g_names.end(),
              [](const host_name &a, const host_name &b) { return a.host < b.host; });
}

/* The loaded object that holds addr, or null. */
const void *object_of(uint64_t addr)
{
    Dl_info info;
    if (!dladdr((void *)(uintptr_t)addr, &info)) return nullptr;
    return info.dli_fbase;
}

std::atomic<int> g_fatal_owner{0};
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

}  // namespace

extern "C" {

const char *rt_host_fn_name(uint64_t addr, uint64_t *offset_out)
{
    if (!addr || t_building_names) return nullptr;
    host_name hit{};
    {
        std::lock_guard<std::mutex> lock(g_names_lock);
        const uint64_t gen = dispatch_internal::generation.load(std::memory_order_acquire);
        if (g_names_generation != gen) {
            t_building_names = true;
            build_names();
            t_building_names = false;
            g_names_generation = gen;
        }
        auto it = std::upper_bound(g_names.begin(), g_names.end(), addr,
                                   [](uint64_t a, const host_name &n) { return a < n.host; });
        if (it == g_names.begin()) return nullptr;
        hit = *(it - 1);
    }
    if (addr - hit.host > DISPATCH_HOST_NAME_SPAN) return nullptr;
    /* Past the end of the game library lies some other object's code. */
    const void *obj = object_of(hit.host);
    if (!obj || object_of(addr) != obj) return nullptr;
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

void rt_fatal_trace(void)
{
    /* One trace at a time: a second thread that stops meanwhile waits for
     * the first to abort the process (and gives up after 10 s); a fault
     * inside the trace itself goes straight to the abort. */
    if (!t_in_fatal) {
        t_in_fatal = true;
        if (g_fatal_owner.exchange(1) == 0) {
            std::fflush(stdout);
            std::fputs("host backtrace (guest functions are f_<addr>):\n", stderr);
            plat_print_backtrace();
            if (const guest_cpu *cpu = kernel_current_cpu()) rt_fatal_print_guest(cpu);
            std::fflush(stderr);
            plat_fatal_notice();
        } else {
            const uint64_t until = plat_now_ns() + 10000000000ull;
            while (plat_now_ns() < until) plat_sleep_until_ns(plat_now_ns() + 50000000ull);
        }
    }
    plat_signal_default(SIGABRT);
    std::abort();
}

void rt_udf(guest_cpu *cpu, uint64_t addr)
{
    (void)cpu;
    std::fprintf(stderr, "FATAL: undefined instruction / trap at %llx\n", (unsigned long long)addr);
    rt_fatal_trace();
}

void rt_brk(guest_cpu *cpu, uint32_t imm, uint64_t addr)
{
    (void)cpu;
    std::fprintf(stderr, "FATAL: brk #%u at %llx\n", imm, (unsigned long long)addr);
    rt_fatal_trace();
}

}  // extern "C"
