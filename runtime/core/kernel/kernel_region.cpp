/* The list of guest memory regions that QueryMemory reports, sorted by
 * address. It has a lock of its own: the memory calls run without g_klock. */
#include <cstdio>
#include <cstring>

#include "runtime/core/kernel/kernel.h"
#include "runtime/core/kernel/kernel_internal.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/plat/plat.h"

namespace {

// One region as QueryMemory reports it. Rows stay sorted by addr, and several rows may share an
// address, because an add goes in after every row whose address is at or below its own.
struct region_row {
    uint64_t addr;
    uint64_t size;
    uint32_t state;
    uint32_t perm;
};

// Guards g_regions and g_region_count only; g_heap_size is kept apart and read and written with
// atomics, so kernel_heap_size needs no lock.
pthread_mutex_t g_region_lock = PTHREAD_MUTEX_INITIALIZER;
region_row g_regions[KERNEL_MAX_REGIONS];
int g_region_count;
uint64_t g_heap_size;

/* The first row whose address is above addr. */
int upper_bound(uint64_t addr)
{
    // Binary search over the sorted rows for the first address above addr. Example: rows at
    // 0x1000, 0x2000, 0x2000, 0x5000 give 3 for addr 0x2000 and 0 for addr 0x500.
    int lo = 0, hi = g_region_count;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (g_regions[mid].addr <= addr)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

}  // namespace

extern "C" {

void kernel_region_add(uint64_t addr, uint64_t size, uint32_t state, uint32_t perm)
{
    if (size == 0) return;
    plat_commit(addr, size);
    pthread_mutex_lock(&g_region_lock);
    // The lock is let go before rt_fatal, so the fatal path does not run while holding it.
    if (g_region_count >= KERNEL_MAX_REGIONS) {
        pthread_mutex_unlock(&g_region_lock);
        rt_fatal("FATAL: too many regions\n");
    }
    // Inserting at upper_bound puts the new row after every row at the same address. The memmove
    // then shifts the tail up by one row.
    int at = upper_bound(addr);
    std::memmove(&g_regions[at + 1], &g_regions[at], sizeof(region_row) * (size_t)(g_region_count - at));
    g_regions[at] = {addr, size, state, perm};
    int before = g_region_count++;
    // Reports the count once it reaches 1024, 4096 or 12000 rows.
    if (before == 1023 || before == 4095 || before == 11999)
        std::fprintf(stderr, "[kernel] %d memory regions\n", g_region_count);
    pthread_mutex_unlock(&g_region_lock);
}

void kernel_region_remove(uint64_t addr)
{
    pthread_mutex_lock(&g_region_lock);
    // Several rows may start at one address; the first of them goes.
    int i = addr ? upper_bound(addr - 1) : 0;
    if (i < g_region_count && g_regions[i].addr == addr) {
        std::memmove(&g_regions[i], &g_regions[i + 1], sizeof(region_row) * (size_t)(g_region_count - i - 1));
        g_region_count--;
    }
    pthread_mutex_unlock(&g_region_lock);
}

void kernel_region_query(uint64_t addr, uint64_t *base, uint64_t *size, uint32_t *state, uint32_t *perm)
{
    pthread_mutex_lock(&g_region_lock);
    int above = upper_bound(addr);
    const region_row *below = above > 0 ? &g_regions[above - 1] : nullptr;
    // below is the last row starting at or before addr. The unsigned difference is below size only
    // when addr lies inside it; of rows sharing a start, only the last is tested.
    if (below && addr - below->addr < below->size) {
        *base = below->addr;
        *size = below->size;
        *state = below->state;
        *perm = below->perm;
    } else {
        // A gap runs from the end of the row below (or 0) to the next row's start (or
        // KERNEL_ADDRESS_END). Example: rows 0x1000+0x1000 and 0x5000 with a query at 0x3000 give
        // base 0x2000, size 0x3000. Overlapping rows can make hi <= lo, which gives size 0.
        uint64_t lo = below ? below->addr + below->size : 0;
        uint64_t hi = above < g_region_count ? g_regions[above].addr : KERNEL_ADDRESS_END;
        *base = lo;
        *size = hi > lo ? hi - lo : 0;
        *state = 0;
        *perm = 0;
    }
    pthread_mutex_unlock(&g_region_lock);
}

int kernel_data_regions(uint64_t *addrs, uint64_t *sizes, int capacity)
{
    int n = 0;
    pthread_mutex_lock(&g_region_lock);
    for (int i = 0; i < g_region_count && n < capacity; i++) {
        const region_row &r = g_regions[i];
        // Skips rows without perm bit 2 and all stack and thread-local rows. At most capacity
        // entries are written, in address order.
        if (!(r.perm & 2) || r.state == KMEM_STACK || r.state == KMEM_THREAD_LOCAL) continue;
        addrs[n] = r.addr;
        sizes[n] = r.size;
        n++;
    }
    pthread_mutex_unlock(&g_region_lock);
    return n;
}

uint64_t kernel_heap_size(void) { return __atomic_load_n(&g_heap_size, __ATOMIC_ACQUIRE); }

void kernel_set_heap_size(uint64_t size) { __atomic_store_n(&g_heap_size, size, __ATOMIC_RELEASE); }

void kernel_regions_reset(void)
{
    pthread_mutex_lock(&g_region_lock);
    // Only the count is cleared. Old rows stay in the array but are out of reach of every search.
    g_region_count = 0;
    pthread_mutex_unlock(&g_region_lock);
    kernel_set_heap_size(0);
}

}  // extern "C"
