/* The live-host-object table: open addressing over 64-bit keys (the address
 * shifted up by 8, the kind in the low byte), linear probes, tombstones for
 * removals. Writers hold one mutex; readers take none. A rebuild (to drop
 * tombstones or to grow) runs inside a sequence count that readers check
 * around their probe, and a table that growth replaces is kept, never
 * freed, so that a reader still probing it reads mapped memory. */
#include "runtime/nvn/nvn_host.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/nvn/nvn_internal.h"

std::atomic<uint64_t> nvn::host_removals{0};

namespace {

constexpr uint64_t k_empty = 0;
constexpr uint64_t k_tomb = 1; /* address 0 with kind 1: never a real key */
constexpr uint32_t k_first_bits = 12;

/* The header, then mask + 1 slots in the same allocation. */
struct table {
    uint64_t mask;
    uint64_t bits;
    std::atomic<uint64_t> *slots() { return reinterpret_cast<std::atomic<uint64_t> *>(this + 1); }
    const std::atomic<uint64_t> *slots() const { return reinterpret_cast<const std::atomic<uint64_t> *>(this + 1); }
};

std::mutex g_mu;
std::atomic<table *> g_table{nullptr};
std::atomic<uint64_t> g_seq{0};
std::vector<table *> *g_retired; /* under g_mu; never freed */
uint64_t g_live, g_tombs;        /* under g_mu */

bool keyable(uint32_t kind, uint64_t address)
{
    // User-space addresses fit 56 bits, so the key keeps all of them.
    return address && !(address >> 56) && kind && kind < NVN_HOST_KINDS;
}
uint64_t key_of(uint32_t kind, uint64_t address) { return address << 8 | kind; }
uint64_t home(const table *t, uint64_t key) { return ((key >> 8) * 0x9e3779b97f4a7c15ull) >> (64 - t->bits); }

/* One allocation, so that a probe is one load from the table pointer. */
table *make_table(uint32_t bits)
{
    const uint64_t n = 1ull << bits;
    void *mem = std::malloc(sizeof(table) + n * sizeof(std::atomic<uint64_t>));
    if (!mem) rt_fatal("FATAL: [nvn] cannot allocate the live-object table (%llu slots)\n", (unsigned long long)n);
    auto *t = new (mem) table{n - 1, bits};
    for (uint64_t i = 0; i < n; i++) new (&t->slots()[i]) std::atomic<uint64_t>(k_empty);
    return t;
}

/* Where key would go: its slot when present, else the first tombstone or
 * the empty slot that ends the probe (a quarter of the slots stay empty). */
std::atomic<uint64_t> *place(table *t, uint64_t key, bool *present)
{
    *present = false;
    std::atomic<uint64_t> *reuse = nullptr;
    for (uint64_t i = home(t, key), n = 0; n <= t->mask; i = (i + 1) & t->mask, n++) {
        const uint64_t k = t->slots()[i].load(std::memory_order_relaxed);
        if (k == key) {
            *present = true;
            return &t->slots()[i];
        }
        if (k == k_tomb) {
            if (!reuse) reuse = &t->slots()[i];
        } else if (k == k_empty) {
            return reuse ? reuse : &t->slots()[i];
        }
    }
    return reuse;
}

/* Under g_mu: a table of `bits` holding the live keys and no tombstones. */
void rebuild(uint32_t bits)
{
    table *old = g_table.load(std::memory_order_relaxed);
    std::vector<uint64_t> keys;
    if (old)
        for (uint64_t i = 0; i <= old->mask; i++) {
            const uint64_t k = old->slots()[i].load(std::memory_order_relaxed);
            if (k != k_empty && k != k_tomb) keys.push_back(k);
        }
    // Every slot store below is a release: a reader that sees one of them
    // also sees the odd count stored first, and probes again.
    const uint64_t s = g_seq.load(std::memory_order_relaxed);
    g_seq.store(s + 1, std::memory_order_relaxed);
    table *t = old;
    if (!old || old->bits != bits) {
        t = make_table(bits);
        if (old) {
            if (!g_retired) g_retired = new std::vector<table *>;
            g_retired->push_back(old);
        }
    } else {
        for (uint64_t i = 0; i <= t->mask; i++) t->slots()[i].store(k_empty, std::memory_order_release);
    }
    for (uint64_t k : keys) {
        bool present = false;
        place(t, k, &present)->store(k, std::memory_order_release);
    }
    g_table.store(t, std::memory_order_release);
    g_tombs = 0;
    g_seq.store(s + 2, std::memory_order_release);
}

bool probe(const table *t, uint64_t key)
{
    for (uint64_t i = home(t, key), n = 0; n <= t->mask; i = (i + 1) & t->mask, n++) {
        const uint64_t k = t->slots()[i].load(std::memory_order_acquire);
        if (k == key) return true;
        if (k == k_empty) return false;
    }
    return false;
}

}  // namespace

extern "C" {

void nvn_host_add(uint32_t kind, const void *object)
{
    const uint64_t address = reinterpret_cast<uint64_t>(object);
    if (!keyable(kind, address)) return;
    const uint64_t key = key_of(kind, address);
    std::lock_guard<std::mutex> lock(g_mu);
    table *t = g_table.load(std::memory_order_relaxed);
    // Keep a quarter of the slots empty so that every probe ends soon.
    if (!t || (g_live + g_tombs + 1) * 4 > (t->mask + 1) * 3) {
        uint32_t bits = t ? t->bits : k_first_bits;
        while ((g_live + 1) * 2 > (1ull << bits)) bits++;
        rebuild(bits);
        t = g_table.load(std::memory_order_relaxed);
    }
    bool present = false;
    std::atomic<uint64_t> *slot = place(t, key, &present);
    if (present || !slot) return;
    if (slot->load(std::memory_order_relaxed) == k_tomb) g_tombs--;
    slot->store(key, std::memory_order_release);
    g_live++;
}

void nvn_host_remove(uint32_t kind, const void *object)
{
    const uint64_t address = reinterpret_cast<uint64_t>(object);
    if (!keyable(kind, address)) return;
    std::lock_guard<std::mutex> lock(g_mu);
    table *t = g_table.load(std::memory_order_relaxed);
    if (!t) return;
    bool present = false;
    std::atomic<uint64_t> *slot = place(t, key_of(kind, address), &present);
    if (!present || !slot) return;
    slot->store(k_tomb, std::memory_order_release);
    nvn::host_removals.fetch_add(1, std::memory_order_acq_rel);
    g_live--;
    g_tombs++;
}

int nvn_host_live(uint32_t kind, uint64_t address)
{
    if (!keyable(kind, address)) return 0;
    const uint64_t key = key_of(kind, address);
    for (;;) {
        const uint64_t s = g_seq.load(std::memory_order_acquire);
        if (s & 1) {
            __builtin_ia32_pause();  // a rebuild is running: it takes microseconds
            continue;
        }
        const table *t = g_table.load(std::memory_order_acquire);
        const bool found = t && probe(t, key);
        // The probe's loads are acquires: this load cannot come before them.
        if (g_seq.load(std::memory_order_relaxed) == s) return found ? 1 : 0;
    }
}

const char *nvn_host_kind_name(uint32_t kind)
{
    static const char *const names[NVN_HOST_KINDS] = {
        "?", "command buffer", "sync", "memory pool", "texture", "sampler", "texture pool", "sampler pool",
        "program", "window",
    };
    return kind < NVN_HOST_KINDS ? names[kind] : "?";
}

}  // extern "C"

void nvn::host_refused(uint32_t kind, uint64_t object, uint64_t word)
{
    static std::atomic<uint32_t> logged{0};
    const uint32_t bit = 1u << (kind < NVN_HOST_KINDS ? kind : 0);
    if (logged.fetch_or(bit) & bit) return;
    const char *name = nvn_host_kind_name(kind);
    if (word)
        std::fprintf(stderr, "[nvn] %s object %llx holds %llx, which is no live %s: taken as none\n", name,
                     (unsigned long long)object, (unsigned long long)word, name);
    else
        std::fprintf(stderr, "[nvn] %s object %llx lies outside guest memory: taken as none\n", name,
                     (unsigned long long)object);
}
