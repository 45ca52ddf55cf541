#include "runtime/core/dispatch/dispatch.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/diag/diag_coverage.h"
#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/dispatch/dispatch_internal.h"
#include "runtime/core/dispatch/hle_internal.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/loader/loader.h"

namespace dispatch_internal {
game_table tables[2];
}  // namespace dispatch_internal

namespace {

using dispatch_internal::game_table;
using dispatch_internal::tables;

struct cache_entry {
    uint64_t addr;
    hle_fn fn;
};

struct override_row {
    uint64_t addr;
    hle_fn fn;
    uint64_t extra;
};

/* 64 KiB per thread in static TLS: one %fs-relative load reaches it. */
thread_local cache_entry t_cache[DISPATCH_CACHE_SIZE];
/* The address of the last HLE stub this thread entered without a host
 * function, for hle_unimplemented. */
thread_local uint64_t t_last_stub;

override_row g_overrides[DISPATCH_OVERRIDE_MAX];
std::atomic<uint32_t> g_override_count{0};
std::mutex g_override_lock;

std::atomic<uint32_t> g_unimplemented_calls[HLE_STUB_MAX];

inline cache_entry &cache_slot(uint64_t a) { return t_cache[(a >> 2) & (DISPATCH_CACHE_SIZE - 1)]; }

/* The table's entry for a: 1 found (fn may be null), 0 not in this table. */
inline int table_find(const game_table &t, uint64_t a, hle_fn *fn)
{
    if (!t.count || a < t.lo || a > t.hi) return 0;
    /* The lowest index whose address is not below a, without branches on
     * the comparisons (they would mispredict half of the time). Within the
     * range that index exists. */
    const uint64_t *base = t.addr;
    uint64_t n = t.count;
    while (n > 1) {
        const uint64_t half = n >> 1;
        base = base[half] < a ? base + half : base;
        n -= half;
    }
    const uint64_t i = (uint64_t)(base - t.addr) + (*base < a);
    if (t.addr[i] != a) return 0;
    *fn = t.fn[i];
    return 1;
}

/* Table 1, then table 2 only when table 1 has no entry for a: an entry of
 * table 1 without a function is an answer (null), not a miss. */
inline int tables_find(uint64_t a, hle_fn *fn)
{
    return table_find(tables[0], a, fn) || table_find(tables[1], a, fn);
}

[[noreturn]] void no_function(const guest_cpu *cpu, uint64_t a)
{
    const uint64_t lr = cpu->x[30];
    uint64_t off = 0;
    const char *name = loader_symbol_at(lr, &off);
    rt_fatal("FATAL: no function at %llx (lr=%llx %s+%llx)\n", (unsigned long long)a,
             (unsigned long long)lr, name ? name : "?", (unsigned long long)off);
}

void take_table(game_table *t, const uint64_t *addr, const hle_fn *fn, const uint64_t *count)
{
    *t = game_table{};
    const uint64_t n = count ? *count : 0;
    /* An empty table has no range: it never matches. */
    if (!n || !addr || !fn) return;
    t->addr = addr;
    t->fn = fn;
    t->count = n;
    t->lo = addr[0];
    t->hi = addr[n - 1];
}

/* Everything after the cache: stubs, overrides, the two tables. */
__attribute__((noinline)) void dispatch_slow(guest_cpu *cpu, uint64_t a)
{
    if ((a >> 20) == (HLE_STUB_BASE >> 20)) {
        rt_unwind_point();
        const uint64_t index = (a - HLE_STUB_BASE) >> 4;
        if (index < hle_internal::stub_count.load(std::memory_order_acquire)) {
            const hle_internal::stub &s = hle_internal::stubs[index];
            if (diag_usage_on()) diag_use("hle", "%s", s.name);
            if (s.fn) {
                s.fn(cpu);
            } else {
                t_last_stub = a;
                hle_unimplemented(cpu);
            }
            return;
        }
    }

    const uint32_t n = g_override_count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < n; i++) {
        if (g_overrides[i].addr == a && g_overrides[i].fn) {
            g_overrides[i].fn(cpu);
            return;
        }
    }

    hle_fn fn = nullptr;
    if (!tables_find(a, &fn) || !fn) no_function(cpu, a);
    cache_slot(a) = cache_entry{a, fn};
    fn(cpu);
}

}  // namespace

extern "C" {

void dispatch_init_tables(const GameLibTables *rec)
{
    game_table t1{}, t2{};
    if (rec) {
        take_table(&t1, rec->addr1, rec->fn1, rec->count1);
        take_table(&t2, rec->addr2, rec->fn2, rec->count2);
    }
    tables[0] = t1;
    tables[1] = t2;
    dispatch_internal::names_build();
}

void dispatch_init(void) { dispatch_init_tables(gamelib_tables()); }

void dispatch_cache_clear(void) { std::memset(t_cache, 0, sizeof t_cache); }

hle_fn dispatch_lookup(uint64_t addr)
{
    hle_fn fn = nullptr;
    return tables_find(addr, &fn) ? fn : nullptr;
}

void rt_dispatch(guest_cpu *cpu)
{
    const uint64_t a = cpu->pc;
    const cache_entry &e = cache_slot(a);
    /* An empty entry holds address 0 and no function. */
    if (e.addr == a && e.fn) [[likely]] {
        e.fn(cpu);
        return;
    }
    dispatch_slow(cpu, a);
}

void guest_call(guest_cpu *cpu, uint64_t addr)
{
    const uint64_t lr = cpu->x[30];
    cpu->x[30] = 0;
    cpu->pc = addr;
    rt_dispatch(cpu);
    cpu->x[30] = lr;
}

uint32_t hle_override(uint64_t addr, hle_fn fn, uint64_t extra)
{
    /* The game-code library may register from any guest thread: appends are
     * serialised and a row is complete before the count covers it. */
    std::lock_guard<std::mutex> lock(g_override_lock);
    const uint32_t n = g_override_count.load(std::memory_order_relaxed);
    if (n >= DISPATCH_OVERRIDE_MAX) {
        rt_fatal("FATAL: too many overrides\n");
    }
    g_overrides[n] = override_row{addr, fn, extra};
    g_override_count.store(n + 1, std::memory_order_release);
    return n + 1;
}

uint32_t hle_override_count(void) { return g_override_count.load(std::memory_order_acquire); }

void hle_unimplemented(guest_cpu *cpu)
{
    const uint64_t a = t_last_stub;
    const uint64_t index = (a - HLE_STUB_BASE) >> 4;
    const bool known = a >= HLE_STUB_BASE && index < hle_internal::stub_count.load(std::memory_order_acquire);
    const char *name = known ? hle_internal::stubs[index].name : "?";
    const uint32_t calls = known ? g_unimplemented_calls[index].fetch_add(1, std::memory_order_relaxed) + 1 : 1;
    if (calls <= 3)
        std::fprintf(stderr, "[hle] UNIMPLEMENTED %s (x0=%llx x1=%llx lr=%llx) -> returning 0\n", name,
                     (unsigned long long)cpu->x[0], (unsigned long long)cpu->x[1], (unsigned long long)cpu->x[30]);
    diag_hle_hit("import", name);
    if (diag_strict()) {
        rt_fatal("STRICT MODE: guest called the unimplemented import %s\n", name);
    }
    cpu->x[0] = 0;
}

}  // extern "C"
