/* The demo SDK's unit heaps (nn::lmem): fixed-size units on a free list
 * kept in the heap's own memory. The runtime's host versions of these
 * functions call them through the sdk's symbols, so the game reaches them
 * only through the runtime's wrappers. */
#include "demo.h"

#define UNIT_HEAP_MAGIC 0x554E495448454150ull /* "UNITHEAP" */

/* The heap head: in the caller's head object when it passes one, else at
 * the start of the memory. */
typedef struct unit_heap_head {
    uint64_t magic;
    uint64_t unit;
    uint64_t free; /* first free unit, 0 when none */
    uint64_t units;
} unit_heap_head;

/* CreateUnitHeap(address, size, unit size, option, alignment, head) -> heap */
DEMO_FUNCTION(sdk, _ZN2nn4lmem14CreateUnitHeapEPvmmiiPNS0_6detail8HeapHeadE)
{
    uint64_t addr = cpu->x[0], size = cpu->x[1], unit = cpu->x[2], head = cpu->x[5];
    cpu->x[0] = 0;
    if (!addr || unit < 8 || (unit & 7)) return;
    uint64_t start = addr, end = addr + size;
    if (!head) {
        head = addr;
        start = addr + sizeof(unit_heap_head);
    }
    unit_heap_head *h = (unit_heap_head *)(uintptr_t)head;
    h->magic = UNIT_HEAP_MAGIC;
    h->unit = unit;
    h->free = 0;
    h->units = 0;
    /* Linked from the last unit down, so the first allocation is the lowest. */
    uint64_t count = end > start ? (end - start) / unit : 0;
    for (uint64_t i = count; i-- > 0;) {
        uint64_t u = start + i * unit;
        demo_st64(u, h->free);
        h->free = u;
    }
    h->units = count;
    cpu->x[0] = head;
}

/* AllocateFromUnitHeap(heap) -> unit or 0 */
DEMO_FUNCTION(sdk, _ZN2nn4lmem20AllocateFromUnitHeapEPNS0_6detail8HeapHeadE)
{
    unit_heap_head *h = (unit_heap_head *)(uintptr_t)cpu->x[0];
    cpu->x[0] = 0;
    if (!h || h->magic != UNIT_HEAP_MAGIC || !h->free) return;
    uint64_t u = h->free;
    h->free = demo_ld64(u);
    cpu->x[0] = u;
}

/* DestroyUnitHeap(heap) */
DEMO_FUNCTION(sdk, _ZN2nn4lmem15DestroyUnitHeapEPNS0_6detail8HeapHeadE)
{
    unit_heap_head *h = (unit_heap_head *)(uintptr_t)cpu->x[0];
    if (h && h->magic == UNIT_HEAP_MAGIC) h->magic = 0;
}
