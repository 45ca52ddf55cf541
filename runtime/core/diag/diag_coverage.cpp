/* The coverage and usage tables. Each has one lock; the supervisor-call
 * counters are atomics. The files are rewritten whole under the table's
 * lock, so they always hold the complete state at their last rewrite. */
#include "runtime/core/diag/diag_coverage.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/diag/diag_internal.h"

namespace {

struct diag_row {
    char kind[DIAG_KIND_MAX + 1];
    char name[DIAG_NAME_MAX + 1];
    uint64_t count;
};

/* One table: rows in the order they were added, with an open-addressing
 * index over (kind, name) at twice the capacity; index slots hold row + 1. */
template <uint32_t Cap>
struct diag_table {
    std::mutex lock;
    const char *env;
    // -1: the path was not read yet; 0: no file; 1: path holds the file.
    std::atomic<int> state{-1};
    char path[4096]{};
    uint32_t count = 0;
    diag_row rows[Cap]{};
    uint32_t index[Cap * 2]{};

    // constexpr: the tables are ready before any static constructor runs.
    constexpr explicit diag_table(const char *variable) : env(variable) {}

    /* Reads the path on first use; the caller holds the lock. */
    bool file_on_locked()
    {
        int s = state.load(std::memory_order_relaxed);
        if (s < 0) {
            const char *v = std::getenv(env);
            s = 0;
            if (v && *v && std::strlen(v) < sizeof path) {
                std::strcpy(path, v);
                s = 1;
            } else if (v && *v) {
                path[0] = 0;
                s = 2;  // set, but no file can carry that name: counted, never written
            }
            state.store(s, std::memory_order_relaxed);
        }
        return s > 0;
    }

    /* Whether the variable is set, read without the lock after the first use. */
    bool on()
    {
        int s = state.load(std::memory_order_relaxed);
        if (s >= 0) return s > 0;
        std::lock_guard<std::mutex> guard(lock);
        return file_on_locked();
    }

    static uint32_t hash(const char *kind, const char *name)
    {
        uint32_t h = 2166136261u;
        for (const char *p = kind; *p; p++) h = (h ^ (uint8_t)*p) * 16777619u;
        h = (h ^ 0xFFu) * 16777619u;
        for (const char *p = name; *p; p++) h = (h ^ (uint8_t)*p) * 16777619u;
        return h;
    }

    /* The row of (kind, name) already cut to the kept lengths, or null with
     * *slot_out the free index slot for it. Caller holds the lock. */
    diag_row *find_locked(const char *kind, const char *name, uint32_t *slot_out)
    {
        uint32_t slot = hash(kind, name) & (Cap * 2 - 1);
        while (index[slot]) {
            diag_row *r = &rows[index[slot] - 1];
            if (std::strcmp(r->kind, kind) == 0 && std::strcmp(r->name, name) == 0) return r;
            slot = (slot + 1) & (Cap * 2 - 1);
        }
        *slot_out = slot;
        return nullptr;
    }

    /* Adds a row (count 0) when there is room; null when the table is full. */
    diag_row *add_locked(const char *kind, const char *name, uint32_t slot)
    {
        if (count >= Cap) return nullptr;
        diag_row *r = &rows[count];
        std::strcpy(r->kind, kind);
        std::strcpy(r->name, name);
        r->count = 0;
        index[slot] = ++count;
        return r;
    }

    void write_rows_locked(FILE *f)
    {
        for (uint32_t i = 0; i < count; i++)
            std::fprintf(f, "%s\t%s\t%llu\n", rows[i].kind, rows[i].name, (unsigned long long)rows[i].count);
    }

    void clear_locked()
    {
        count = 0;
        std::memset(index, 0, sizeof index);
        state.store(-1, std::memory_order_relaxed);
    }

    uint64_t count_of(const char *kind, const char *name)
    {
        char k[DIAG_KIND_MAX + 1], n[DIAG_NAME_MAX + 1];
        cut(k, sizeof k, kind);
        cut(n, sizeof n, name);
        std::lock_guard<std::mutex> guard(lock);
        uint32_t slot;
        diag_row *r = find_locked(k, n, &slot);
        return r ? r->count : 0;
    }

    static void cut(char *out, size_t size, const char *in)
    {
        if (!in) in = "";
        size_t len = std::strlen(in);
        if (len >= size) len = size - 1;
        std::memcpy(out, in, len);
        out[len] = 0;
    }
};

constinit diag_table<DIAG_COVERAGE_ROWS> g_coverage("TAVO_HLE_COVERAGE");
constinit diag_table<DIAG_USAGE_ROWS> g_usage("TAVO_USAGE");
std::atomic<uint64_t> g_svc_counts[256];
std::once_flag g_exit_writer_once;

void write_coverage_locked()
{
    if (!g_coverage.file_on_locked() || !g_coverage.path[0]) return;
    FILE *f = std::fopen(g_coverage.path, "w");
    if (!f) return;
    g_coverage.write_rows_locked(f);
    std::fclose(f);
}

void write_usage_locked()
{
    if (!g_usage.file_on_locked() || !g_usage.path[0]) return;
    FILE *f = std::fopen(g_usage.path, "w");
    if (!f) return;
    for (uint32_t i = 0; i < 256; i++) {
        uint64_t n = g_svc_counts[i].load(std::memory_order_relaxed);
        if (n) std::fprintf(f, "svc\t0x%02x\t%llu\n", i, (unsigned long long)n);
    }
    g_usage.write_rows_locked(f);
    std::fclose(f);
}

void coverage_at_exit() { diag_coverage_flush(); }

}  // namespace

extern "C" {

void diag_hle_hit(const char *kind, const char *name)
{
    std::call_once(g_exit_writer_once, [] { std::atexit(coverage_at_exit); });
    if (!g_coverage.on()) return;
    char k[DIAG_KIND_MAX + 1], n[DIAG_NAME_MAX + 1];
    g_coverage.cut(k, sizeof k, kind);
    g_coverage.cut(n, sizeof n, name);
    std::lock_guard<std::mutex> guard(g_coverage.lock);
    uint32_t slot;
    diag_row *r = g_coverage.find_locked(k, n, &slot);
    if (r) {
        r->count++;
        return;
    }
    r = g_coverage.add_locked(k, n, slot);
    if (!r) return;  // full: a new pair is not counted
    // Counted before the rewrite so that the file never lists a hit as 0.
    r->count = 1;
    write_coverage_locked();
}

void diag_coverage_flush(void)
{
    std::lock_guard<std::mutex> guard(g_coverage.lock);
    write_coverage_locked();
}

bool diag_usage_on(void) { return g_usage.on(); }

void diag_use_svc(uint32_t number)
{
    if (number >= 256) return;
    if (g_svc_counts[number].fetch_add(1, std::memory_order_relaxed) != 0) return;
    if (!g_usage.on()) return;
    std::lock_guard<std::mutex> guard(g_usage.lock);
    write_usage_locked();
}

void diag_use(const char *kind, const char *fmt, ...)
{
    if (!g_usage.on()) return;
    char n[DIAG_NAME_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(n, sizeof n, fmt, ap);
    va_end(ap);
    char k[DIAG_KIND_MAX + 1];
    g_usage.cut(k, sizeof k, kind);
    std::lock_guard<std::mutex> guard(g_usage.lock);
    uint32_t slot;
    diag_row *r = g_usage.find_locked(k, n, &slot);
    if (r) {
        r->count++;
        return;
    }
    r = g_usage.add_locked(k, n, slot);
    if (!r) return;
    r->count = 1;
    write_usage_locked();
}

void diag_usage_flush(void)
{
    if (!g_usage.on()) return;
    std::lock_guard<std::mutex> guard(g_usage.lock);
    write_usage_locked();
}

void diag_coverage_reset(void)
{
    {
        std::lock_guard<std::mutex> guard(g_coverage.lock);
        g_coverage.clear_locked();
    }
    std::lock_guard<std::mutex> guard(g_usage.lock);
    g_usage.clear_locked();
    for (auto &c : g_svc_counts) c.store(0, std::memory_order_relaxed);
}

uint64_t diag_coverage_count(const char *kind, const char *name) { return g_coverage.count_of(kind, name); }

uint32_t diag_coverage_rows(void)
{
    std::lock_guard<std::mutex> guard(g_coverage.lock);
    return g_coverage.count;
}

uint64_t diag_usage_count(const char *kind, const char *name) { return g_usage.count_of(kind, name); }

uint64_t diag_usage_svc_count(uint32_t number)
{
    return number < 256 ? g_svc_counts[number].load(std::memory_order_relaxed) : 0;
}

}  // extern "C"
