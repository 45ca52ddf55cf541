#include "runtime/core/dispatch/heaps.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/core/loader/loader.h"
#include "runtime/core/plat/plat.h"

namespace {

/* An enlarged block: a range of the unit-heap area of the guest window. */
struct unit_block {
    uint64_t heap;   // 0 while the SDK builds the heap in it
    uint64_t addr;   // 0: the entry is free
    uint64_t size;   // a whole number of commit blocks
};

std::mutex g_unit_lock;
unit_block g_units[HEAPS_MAX_UNIT_HEAPS];

std::mutex g_site_lock;
uint64_t g_sites[HEAPS_MAX_REPORTED_SITES];
int g_site_count;

int g_scale = -1;      // -1: not read yet
int g_log = -1;
uint64_t g_impl[HEAPS_FN_COUNT];

// x0 to x30 sit at the start of the guest context.
inline uint64_t *regs(guest_cpu *cpu) { return reinterpret_cast<uint64_t *>(cpu); }

bool log_on()
{
    if (g_log < 0) g_log = std::getenv("TOLVENAR_LOG_HEAPS") != nullptr;
    return g_log != 0;
}

/* Takes a free range of size bytes from the unit-heap area and an entry
 * for it; 0 when the area or the table is full. The range comes back
 * decommitted, so it reads as zeros and is committed on first touch like
 * the rest of the window. */
uint64_t take_block(uint64_t size)
{
    if (!plat_guest_contains(HEAPS_UNIT_AREA_BASE, HEAPS_UNIT_AREA_END - HEAPS_UNIT_AREA_BASE)) return 0;
    const uint64_t want = size;
    size = size > HEAPS_UNIT_AREA_END - HEAPS_UNIT_AREA_BASE ? UINT64_MAX
                                                              : (size + PLAT_COMMIT_BLOCK - 1) & ~(PLAT_COMMIT_BLOCK - 1);
    uint64_t addr = 0;
    {
        std::lock_guard<std::mutex> guard(g_unit_lock);
        unit_block *slot = nullptr;
        unit_block used[HEAPS_MAX_UNIT_HEAPS];
        int n = 0;
        for (unit_block &u : g_units) {
            if (u.addr)
                used[n++] = u;
            else if (!slot)
                slot = &u;
        }
        if (!slot) return 0;
        std::sort(used, used + n, [](const unit_block &a, const unit_block &b) { return a.addr < b.addr; });
        uint64_t at = HEAPS_UNIT_AREA_BASE;
        for (int i = 0; i < n && used[i].addr - at < size; i++) at = used[i].addr + used[i].size;
        if (HEAPS_UNIT_AREA_END - at < size) {
            std::fprintf(stderr, "[heaps] the unit-heap area has no room for %#llx bytes: the heap keeps the game's memory\n",
                         (unsigned long long)want);
            return 0;
        }
        *slot = {0, at, size};
        addr = at;
    }
    // Whatever a stray write left in the range since it was last freed.
    plat_reset_guest(addr, addr + size);
    return addr;
}

/* Gives the entry's range back to the area (the caller holds the lock or
 * knows no guest thread runs). */
void release_block(unit_block &u)
{
    if (!u.addr) return;
    plat_reset_guest(u.addr, u.addr + u.size);
    u = {};
}

unit_block *entry_of_block(uint64_t addr)
{
    for (unit_block &u : g_units)
        if (u.addr == addr) return &u;
    return nullptr;
}

void report_failure(const char *kind, uint64_t size, uint64_t lr)
{
    std::lock_guard<std::mutex> guard(g_site_lock);
    for (int i = 0; i < g_site_count; i++)
        if (g_sites[i] == lr) return;
    if (g_site_count < HEAPS_MAX_REPORTED_SITES) g_sites[g_site_count++] = lr;
    std::fprintf(stderr, "[heaps] %s FAILED (size %#llx) from lr %llx\n", kind, (unsigned long long)size,
                 (unsigned long long)lr);
}

void create_unit_heap(guest_cpu *cpu, heaps_sdk_call sdk)
{
    uint64_t *x = regs(cpu);
    uint64_t size = x[1], unit = x[2], head = x[5], lr = x[30];
    int scale = heaps_unit_scale();
    uint64_t block = 0;
    if (scale > 1 && unit != 0 && size != 0 && size <= UINT64_MAX / (uint64_t)scale) {
        const uint64_t block_size = size * (uint64_t)scale;
        block = take_block(block_size);
        if (block) {
            x[0] = block;
            x[1] = block_size;
        }
    }
    sdk(cpu, HEAPS_CREATE_UNIT_HEAP);
    uint64_t heap = x[0] ? x[0] : head;
    if (block) {
        std::lock_guard<std::mutex> guard(g_unit_lock);
        if (unit_block *u = entry_of_block(block)) {
            // A heap that was not made can never be destroyed: its block goes back now.
            if (heap == 0)
                release_block(*u);
            else
                u->heap = heap;
        }
    }
    if (log_on())
        std::fprintf(stderr, "[heaps] unit heap %#llx bytes, unit %#llx (%llu units, x%d) from lr %llx -> %llx\n",
                     (unsigned long long)size, (unsigned long long)unit,
                     (unsigned long long)(unit ? size / unit : 0), block ? scale : 1, (unsigned long long)lr,
                     (unsigned long long)x[0]);
}

void destroy_unit_heap(guest_cpu *cpu, heaps_sdk_call sdk)
{
    uint64_t heap = regs(cpu)[0];
    sdk(cpu, HEAPS_DESTROY_UNIT_HEAP);
    std::lock_guard<std::mutex> guard(g_unit_lock);
    for (unit_block &u : g_units) {
        if (u.addr && u.heap == heap && heap != 0) {
            release_block(u);
            break;
        }
    }
}

}  // namespace

extern "C" {

const char *const g_heaps_symbols[HEAPS_FN_COUNT] = {
    "_ZN2nn4lmem14CreateUnitHeapEPvmmiiPNS0_6detail8HeapHeadE",
    "_ZN2nn4lmem15DestroyUnitHeapEPNS0_6detail8HeapHeadE",
    "_ZN2nn4lmem20AllocateFromUnitHeapEPNS0_6detail8HeapHeadE",
    "_ZN2nn4lmem15CreateFrameHeapEPvmi",
    "_ZN2nn4lmem21AllocateFromFrameHeapEPNS0_6detail8HeapHeadEmi",
    "_ZN2nn3mem17StandardAllocator10InitializeEPvm",
    "_ZN2nn3mem17StandardAllocator10InitializeEPvmb",
    "_ZN2nn3mem17StandardAllocator8AllocateEm",
    "_ZN2nn3mem17StandardAllocator8AllocateEmm",
};

int heaps_unit_scale(void)
{
    if (g_scale < 0) {
        const char *v = std::getenv("TOLVENAR_UNIT_HEAP_SCALE");
        if (!v) {
            g_scale = 4;
        } else {
            long n = std::strtol(v, nullptr, 10);
            g_scale = n < 2 ? 1 : n > 1024 ? 1024 : (int)n;
        }
    }
    return g_scale;
}

void heaps_wrap(struct guest_cpu *cpu, int which, heaps_sdk_call sdk)
{
    uint64_t *x = regs(cpu);
    uint64_t lr = x[30];
    switch (which) {
    case HEAPS_CREATE_UNIT_HEAP: create_unit_heap(cpu, sdk); break;
    case HEAPS_DESTROY_UNIT_HEAP: destroy_unit_heap(cpu, sdk); break;
    case HEAPS_ALLOCATE_FROM_UNIT_HEAP:
        sdk(cpu, which);
        // The call has no size argument; the unit size lives in the SDK's heap head.
        if (!x[0]) report_failure("unit heap allocation", 0, lr);
        break;
    case HEAPS_ALLOCATE_FROM_FRAME_HEAP: {
        uint64_t size = x[1];
        sdk(cpu, which);
        if (!x[0]) report_failure("frame heap allocation", size, lr);
        break;
    }
    case HEAPS_STANDARD_ALLOCATE:
    case HEAPS_STANDARD_ALLOCATE_ALIGNED: {
        uint64_t size = x[1];
        sdk(cpu, which);
        if (!x[0] && size != 0)
            report_failure(which == HEAPS_STANDARD_ALLOCATE ? "standard allocation" : "standard allocation (aligned)",
                           size, lr);
        break;
    }
    case HEAPS_CREATE_FRAME_HEAP: {
        uint64_t size = x[1];
        sdk(cpu, which);
        if (log_on())
            std::fprintf(stderr, "[heaps] frame heap %#llx bytes from lr %llx\n", (unsigned long long)size,
                         (unsigned long long)lr);
        break;
    }
    case HEAPS_STANDARD_INITIALIZE:
    case HEAPS_STANDARD_INITIALIZE_FLAG: {
        uint64_t size = x[2];
        sdk(cpu, which);
        if (log_on())
            std::fprintf(stderr,
                         which == HEAPS_STANDARD_INITIALIZE ? "[heaps] standard allocator %#llx bytes from lr %llx\n"
                                                            : "[heaps] standard allocator %#llx bytes (b) from lr %llx\n",
                         (unsigned long long)size, (unsigned long long)lr);
        break;
    }
    default: break;
    }
}

int heaps_unit_blocks(void)
{
    std::lock_guard<std::mutex> guard(g_unit_lock);
    int n = 0;
    for (const unit_block &u : g_units) n += u.addr != 0;
    return n;
}

void heaps_reset(void)
{
    // Runs while no guest thread is left, so the table's lock is not taken.
    for (unit_block &u : g_units) release_block(u);
}

void heaps_reset_config(void)
{
    g_scale = -1;
    g_log = -1;
    std::lock_guard<std::mutex> guard(g_site_lock);
    g_site_count = 0;
}

}  // extern "C"

namespace {

// Calls the SDK's own implementation through the guest dispatcher.
void call_sdk(guest_cpu *cpu, int which)
{
    if (!g_impl[which]) {
        g_impl[which] = loader_find_symbol(g_heaps_symbols[which]);
        if (!g_impl[which]) {
            rt_fatal("FATAL: heaps: no SDK implementation of %s\n", g_heaps_symbols[which]);
        }
    }
    uint64_t *x = regs(cpu);
    uint64_t lr = x[30];
    guest_call(cpu, g_impl[which]);
    x[30] = lr;
}

template <int Which>
void hle_heaps(guest_cpu *cpu)
{
    heaps_wrap(cpu, Which, call_sdk);
}

}  // namespace

TAVO_HLE_ROW("_ZN2nn4lmem14CreateUnitHeapEPvmmiiPNS0_6detail8HeapHeadE", hle_heaps<HEAPS_CREATE_UNIT_HEAP>);
TAVO_HLE_ROW("_ZN2nn4lmem15DestroyUnitHeapEPNS0_6detail8HeapHeadE", hle_heaps<HEAPS_DESTROY_UNIT_HEAP>);
TAVO_HLE_ROW("_ZN2nn4lmem20AllocateFromUnitHeapEPNS0_6detail8HeapHeadE", hle_heaps<HEAPS_ALLOCATE_FROM_UNIT_HEAP>);
TAVO_HLE_ROW("_ZN2nn4lmem15CreateFrameHeapEPvmi", hle_heaps<HEAPS_CREATE_FRAME_HEAP>);
TAVO_HLE_ROW("_ZN2nn4lmem21AllocateFromFrameHeapEPNS0_6detail8HeapHeadEmi", hle_heaps<HEAPS_ALLOCATE_FROM_FRAME_HEAP>);
TAVO_HLE_ROW("_ZN2nn3mem17StandardAllocator10InitializeEPvm", hle_heaps<HEAPS_STANDARD_INITIALIZE>);
TAVO_HLE_ROW("_ZN2nn3mem17StandardAllocator10InitializeEPvmb", hle_heaps<HEAPS_STANDARD_INITIALIZE_FLAG>);
TAVO_HLE_ROW("_ZN2nn3mem17StandardAllocator8AllocateEm", hle_heaps<HEAPS_STANDARD_ALLOCATE>);
TAVO_HLE_ROW("_ZN2nn3mem17StandardAllocator8AllocateEmm", hle_heaps<HEAPS_STANDARD_ALLOCATE_ALIGNED>);
TAVO_RST_ROW(heaps_reset);
