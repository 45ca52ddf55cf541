/* The counting profiler of guest functions. fnprof_hit sits on every guest
 * function entry while g_fnprof is set, on every guest thread at once: it
 * takes no lock and allocates nothing; slots are claimed by compare-exchange
 * and counted with atomic adds. The hit table exists only while the
 * profiler is on. */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <vector>

#include "runtime/core/diag/diag_fnprof.h"
#include "runtime/core/diag/diag_fnprof_internal.h"
#include "runtime/core/plat/plat.h"

extern "C" {
// Set with release stores by profiler_on and cleared by profiler_off, fnprof_frame and
// fnprof_reset; it only gates the guest-side calls, and fnprof_hit itself keys counting on
// g_table, not on this flag.
uint32_t g_fnprof;
// Written by bt_check only on the single reported entry of list item 0, then left unchanged until
// fnprof_reset zeroes it.
uint64_t g_bt_first_x0;
}

namespace {

// FNPROF_SLOTS is a power of two, so the mask wraps a probe: slot 262143 plus one becomes slot 0.
constexpr uint32_t kSlotMask = FNPROF_SLOTS - 1;
constexpr int kBtMax = 256;
constexpr int kTraceBudget = 60;

// A table slot: addr 0 means free, because the anonymous mapping starts zero-filled; calls counts
// every hit and parity splits the same hits by the low bit of the frame number current at the hit.
struct hit_slot {
    uint64_t addr;
    uint64_t calls;
    uint64_t parity[2];
};

// Null whenever the profiler is off; fnprof_hit counts only through a non-null table.
std::atomic<hit_slot *> g_table{nullptr};
// The low bit of the last frame number given to fnprof_frame: hits go to parity[0] on even frames
// and parity[1] on odd ones.
std::atomic<uint32_t> g_parity{0};

// The two lists of the environment, parsed once by whichever thread enters
// first; the others wait for it (many threads hit at once).
struct hook_lists {
    // Moves 0 to 1 by compare-exchange in lists_ready, so exactly one thread parses; 2 is stored
    // with release after parsing, so every field below is complete for a thread that sees 2.
    std::atomic<int> state{0};  // 0 unread, 1 being read, 2 ready
    int bt_count;
    uint64_t bt_addr[kBtMax];
    std::atomic<uint64_t> bt_hits[kBtMax];
    std::atomic<bool> bt_reported[kBtMax];
    // Entries of a listed address before it is reported: with 3, the fourth entry is the one
    // reported.
    uint64_t bt_skip;
    bool dst_on;
    uint64_t dst_lo, dst_hi;
    std::atomic<int> dst_lines;
};
hook_lists g_lists;

// The frame window of TOLVENAR_FNPROF.
struct frame_window {
    bool read;
    bool off;
    long first = -1, last = -1;
};
frame_window g_window;

// Runs once per reset, only inside lists_ready's state 1, so no other thread reads the fields
// while they are written.
void parse_lists()
{
    hook_lists &l = g_lists;
    l.bt_count = 0;
    if (const char *s = getenv("TOLVENAR_FNPROF_BT")) {
        // Hex addresses separated by commas, spaces or tabs; parsing stops at the first item that
        // is not hex, and beyond 256 items the rest are dropped.
        while (*s && l.bt_count < kBtMax) {
            while (*s == ',' || *s == ' ' || *s == '\t') s++;
            if (!*s) break;
            char *end = nullptr;
            uint64_t a = strtoull(s, &end, 16);
            if (end == s) break;
            l.bt_addr[l.bt_count] = a;
            l.bt_hits[l.bt_count].store(0, std::memory_order_relaxed);
            l.bt_reported[l.bt_count].store(false, std::memory_order_relaxed);
            l.bt_count++;
            s = end;
        }
    }
    const char *skip = getenv("TOLVENAR_FNPROF_BT_SKIP");
    l.bt_skip = skip ? strtoull(skip, nullptr, 10) : 0;
    l.dst_on = false;
    unsigned long long lo, hi;
    // "lo:hi" in hex; anything that does not give both numbers leaves the trace off.
    if (const char *d = getenv("TAVO_TRACE_DST"); d && sscanf(d, "%llx:%llx", &lo, &hi) == 2) {
        l.dst_on = true;
        l.dst_lo = lo;
        l.dst_hi = hi;
    }
    l.dst_lines.store(0, std::memory_order_relaxed);
}

// Called on every hit, so the common path is a single acquire load that sees 2.
inline void lists_ready()
{
    if (g_lists.state.load(std::memory_order_acquire) == 2) return;
    int expected = 0;
    // The thread that wins 0 to 1 parses; any thread that loses spins with a pause until it sees
    // 2, so no hit reads half-parsed lists.
    if (g_lists.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        parse_lists();
        g_lists.state.store(2, std::memory_order_release);
        return;
    }
    while (g_lists.state.load(std::memory_order_acquire) != 2) __builtin_ia32_pause();
}

/* A guest word, read only inside the guest window and only when readable. */
uint64_t guest_word(uint64_t addr)
{
    uint64_t v = 0;
    // The whole 8-byte word must lie inside the guest window; outside it, or when the read fails,
    // the result is 0.
    if (addr < PLAT_GUEST_LOW || addr > PLAT_GUEST_HIGH - 8) return 0;
    return plat_read_word_safe(addr, &v) ? v : 0;
}

// Compared against every list item, so an address listed twice is reported twice.
void bt_check(uint64_t a, uint64_t ret, uint64_t x0)
{
    hook_lists &l = g_lists;
    for (int i = 0; i < l.bt_count; i++) {
        if (l.bt_addr[i] != a) continue;
        // Every entry is counted, even after the report: before is this entry's position, 0 for
        // the first.
        const uint64_t before = l.bt_hits[i].fetch_add(1, std::memory_order_relaxed);
        // The exchange lets one thread, out of all that pass the skip count at once, report each
        // item.
        if (before < l.bt_skip || l.bt_reported[i].exchange(true)) continue;
        if (i == 0) __atomic_store_n(&g_bt_first_x0, x0, __ATOMIC_RELAXED);
        uint64_t vtable = 0, at100 = 0, at8 = 0;
        // Only an x0 inside the guest window is followed: the word at x0, the word 0x100 past that
        // word, and the word at x0+8; each reads 0 when unreadable.
        if (x0 >= PLAT_GUEST_LOW && x0 < PLAT_GUEST_HIGH) {
            vtable = guest_word(x0);
            at100 = guest_word(vtable + 0x100);
            at8 = guest_word(x0 + 8);
        }
        fprintf(stderr, "[fnprof-bt] %llx entered from guest lr %llx x0 %llx (vtable %llx, +0x100 %llx, [x0+8] %llx):\n",
                (unsigned long long)a, (unsigned long long)ret, (unsigned long long)x0, (unsigned long long)vtable,
                (unsigned long long)at100, (unsigned long long)at8);
        plat_print_backtrace();
    }
}

void dst_check(uint64_t a, uint64_t ret, uint64_t x0)
{
    hook_lists &l = g_lists;
    if (x0 < l.dst_lo || x0 >= l.dst_hi) return;
    // The budget of 60 lines is shared by all threads and is never refilled until fnprof_reset.
    if (l.dst_lines.fetch_add(1, std::memory_order_relaxed) >= kTraceBudget) return;
    fprintf(stderr, "[dst] %llx entered from lr %llx x0 %llx\n", (unsigned long long)a, (unsigned long long)ret,
            (unsigned long long)x0);
}

// 262144 slots of 32 bytes, an 8 MiB zero-filled private mapping; null when it cannot be mapped.
hit_slot *table_create()
{
    void *m = mmap(nullptr, sizeof(hit_slot) * FNPROF_SLOTS, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    return m == MAP_FAILED ? nullptr : static_cast<hit_slot *>(m);
}

/* Turns the profiler on; false when there is no memory for the table. */
bool profiler_on()
{
    // A table left by an earlier on is reused; the table is stored before the flag is set.
    if (!g_table.load(std::memory_order_acquire)) {
        hit_slot *t = table_create();
        if (!t) return false;
        g_table.store(t, std::memory_order_release);
    }
    __atomic_store_n(&g_fnprof, 1u, __ATOMIC_RELEASE);
    return true;
}

/* Turns it off and gives the table's memory back. The mapping itself stays:
 * a hit that loaded the table just before it was withdrawn may still land
 * in it, and then only touches a zero page. */
void profiler_off()
{
    // The flag is cleared before the table is withdrawn, so new guest calls stop first.
    __atomic_store_n(&g_fnprof, 0u, __ATOMIC_RELEASE);
    hit_slot *t = g_table.exchange(nullptr, std::memory_order_acq_rel);
    if (t) madvise(t, sizeof(hit_slot) * FNPROF_SLOTS, MADV_DONTNEED);
}

// Reads TOLVENAR_FNPROF once; after that it returns the stored answer, and false once off is set
// at the window's end.
bool window_read()
{
    frame_window &w = g_window;
    if (w.read) return !w.off;
    w.read = true;
    const char *v = getenv("TOLVENAR_FNPROF");
    long first, last;
    // "100:400" turns the profiler on at frame 100 and writes the counts at frame 400; anything
    // else switches the window off for good.
    if (!v || sscanf(v, "%ld:%ld", &first, &last) != 2) {
        w.off = true;
        return false;
    }
    w.first = first;
    w.last = last;
    return true;
}

// Copies the used slots, sorts them and writes one line per function: address in hex, then calls,
// even-frame calls and odd-frame calls in decimal.
void write_counts()
{
    struct row {
        uint64_t addr, calls, even, odd;
    };
    std::vector<row> rows;
    if (hit_slot *t = g_table.load(std::memory_order_acquire)) {
        for (uint32_t i = 0; i < FNPROF_SLOTS; i++) {
            const uint64_t a = __atomic_load_n(&t[i].addr, __ATOMIC_ACQUIRE);
            if (!a) continue;
            rows.push_back({a, __atomic_load_n(&t[i].calls, __ATOMIC_RELAXED),
                            __atomic_load_n(&t[i].parity[0], __ATOMIC_RELAXED),
                            __atomic_load_n(&t[i].parity[1], __ATOMIC_RELAXED)});
        }
    }
    // Most calls first; equal counts are ordered by address, so the output is the same for the
    // same counts.
    std::sort(rows.begin(), rows.end(), [](const row &x, const row &y) {
        return x.calls != y.calls ? x.calls > y.calls : x.addr < y.addr;
    });
    const char *out = getenv("TOLVENAR_FNPROF_OUT");
    // An unset or empty TOLVENAR_FNPROF_OUT gives build/fnprof.txt.
    if (!out || !*out) out = "build/fnprof.txt";
    FILE *f = fopen(out, "w");
    bool ok = f != nullptr;
    for (size_t i = 0; ok && i < rows.size(); i++)
        ok = fprintf(f, "%llx %llu %llu %llu\n", (unsigned long long)rows[i].addr, (unsigned long long)rows[i].calls,
                     (unsigned long long)rows[i].even, (unsigned long long)rows[i].odd) > 0;
    // A failing close also counts as a failed write, since buffered lines may be lost there.
    if (f && fclose(f) != 0) ok = false;
    if (ok)
        fprintf(stderr, "[fnprof] %d functions, written %s (frames %ld-%ld)\n", (int)rows.size(), out,
                g_window.first, g_window.last);
    else
        fprintf(stderr, "[fnprof] %d functions, not written: cannot write %s (%s) (frames %ld-%ld)\n",
                (int)rows.size(), out, strerror(errno), g_window.first, g_window.last);
}

/* The window can begin at frame 0: the flag is set before main, so the
 * profile counts from the very first guest function. */
__attribute__((constructor)) void fnprof_pre_main()
{
    const char *v = getenv("TOLVENAR_FNPROF");
    if (v && strncmp(v, "0:", 2) == 0) profiler_on();
}

}  // namespace

extern "C" {

// Drops the address above 32 bits and its low two bits, then multiplies with 32-bit wraparound:
// 0x1000 gives 1024 * 227761 = 233227264, and the mask leaves 181248.
uint32_t fnprof_slot_of(uint64_t fn) { return ((uint32_t)fn / 4u * 227761u) & kSlotMask; }

// Parses the lists on first use, runs the backtrace and x0 checks even while no table exists, then
// counts the hit in the table by open addressing with linear probing.
void fnprof_hit(uint64_t a, uint64_t ret, uint64_t x0)
{
    lists_ready();
    if (g_lists.bt_count) bt_check(a, ret, x0);
    if (g_lists.dst_on) dst_check(a, ret, x0);
    hit_slot *t = g_table.load(std::memory_order_acquire);
    // Address 0 is never counted, since 0 marks a free slot.
    if (!t || !a) return;
    uint32_t i = fnprof_slot_of(a);
    // When every slot holds another address, the loop ends after all 262144 probes and the hit is
    // dropped.
    for (uint32_t probes = 0; probes < FNPROF_SLOTS; probes++, i = (i + 1) & kSlotMask) {
        uint64_t cur = __atomic_load_n(&t[i].addr, __ATOMIC_ACQUIRE);
        // A free slot is claimed by compare-exchange; if another thread claimed it first, the slot
        // is used only when it claimed it for the same address.
        if (cur == 0) {
            // On losing the race the winner's address is re-read from cur.
            if (!__atomic_compare_exchange_n(&t[i].addr, &cur, a, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) &&
                cur != a)
                continue;
        } else if (cur != a) {
            continue;
        }
        // The relaxed parity load can count a hit near a frame change in the neighbouring frame's
        // column.
        const uint32_t parity = g_parity.load(std::memory_order_relaxed);
        __atomic_fetch_add(&t[i].calls, 1, __ATOMIC_RELAXED);
        __atomic_fetch_add(&t[i].parity[parity], 1, __ATOMIC_RELAXED);
        return;
    }
}

// Does nothing without a valid TOLVENAR_FNPROF window; within it, the parity follows every frame,
// the profiler starts at the first frame and the counts are written and freed at the last.
void fnprof_frame(uint64_t n)
{
    if (!window_read()) return;
    g_parity.store((uint32_t)(n & 1), std::memory_order_relaxed);
    // With a first frame of 0, fnprof_pre_main has already made the table, so this only sets the
    // flag again.
    if ((long)n == g_window.first) {
        if (profiler_on()) fprintf(stderr, "[fnprof] on at frame %llu\n", (unsigned long long)n);
    }
    // The flag is cleared before writing, so the table holds still while write_counts copies it;
    // setting off ends the window for good, so a later frame with the same number does nothing.
    if ((long)n == g_window.last) {
        __atomic_store_n(&g_fnprof, 0u, __ATOMIC_RELEASE);
        write_counts();
        profiler_off();
        g_window.off = true;
    }
}

// Probing stops at the first free slot: claims fill slots in probe order and are never undone, so
// a function past a free slot has no slot.
bool fnprof_counts(uint64_t fn, uint64_t *calls, uint64_t *even, uint64_t *odd)
{
    hit_slot *t = g_table.load(std::memory_order_acquire);
    if (!t || !fn) return false;
    uint32_t i = fnprof_slot_of(fn);
    for (uint32_t probes = 0; probes < FNPROF_SLOTS; probes++, i = (i + 1) & kSlotMask) {
        const uint64_t a = __atomic_load_n(&t[i].addr, __ATOMIC_ACQUIRE);
        if (a == 0) return false;
        if (a != fn) continue;
        *calls = t[i].calls;
        *even = t[i].parity[0];
        *odd = t[i].parity[1];
        return true;
    }
    return false;
}

// True from profiler_on until profiler_off or fnprof_reset.
bool fnprof_table_live(void) { return g_table.load(std::memory_order_acquire) != nullptr; }

// Unlike profiler_off, unmaps the table; setting the lists' state to 0 makes the next hit parse
// the environment again, and the zeroed window makes fnprof_frame read it again.
void fnprof_reset(void)
{
    __atomic_store_n(&g_fnprof, 0u, __ATOMIC_RELEASE);
    if (hit_slot *t = g_table.exchange(nullptr)) munmap(t, sizeof(hit_slot) * FNPROF_SLOTS);
    g_parity.store(0);
    g_lists.state.store(0);
    g_window = frame_window{};
    g_bt_first_x0 = 0;
}

}  // extern "C"
