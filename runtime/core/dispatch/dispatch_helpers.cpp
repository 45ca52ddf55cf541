/* Two services for host implementations: guest symbols by name (cached) and
 * the HLE heap, guest memory they hand to the guest. The heap only grows,
 * except that the last block handed out may be handed back. */
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/loader/loader.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/core/plat/plat.h"

namespace {

struct sym_slot {
    const char *name;
    uint64_t addr;
};

std::mutex g_sym_lock;
sym_slot g_syms[GUEST_SYM_CACHE_SIZE];

std::mutex g_heap_lock;
uint64_t g_heap_next = HLE_HEAP_BASE;

}  // namespace

extern "C" {

uint64_t guest_sym(const char *name)
{
    std::lock_guard<std::mutex> lock(g_sym_lock);
    for (const sym_slot &s : g_syms)
        if (s.name == name && name) return s.addr;
    const uint64_t addr = name ? loader_find_symbol(name) : 0;
    if (!addr) {
        rt_fatal("FATAL: guest symbol %s not found\n", name ? name : "(null)");
    }
    for (sym_slot &s : g_syms) {
        if (!s.name) {
            s = sym_slot{name, addr};
            break;
        }
    }
    return addr;
}

uint64_t hle_try_alloc(uint64_t size)
{
    std::lock_guard<std::mutex> lock(g_heap_lock);
    const uint64_t rounded = (size + HLE_HEAP_ALIGN - 1) & ~(HLE_HEAP_ALIGN - 1);
    /* A size near 2^64 wraps when rounded: it cannot fit either. */
    if (rounded < size || rounded > HLE_HEAP_END - g_heap_next) return 0;
    const uint64_t addr = g_heap_next;
    g_heap_next += rounded;
    if (size) {
        plat_commit(addr, size);
        std::memset((void *)(uintptr_t)addr, 0, size);
    }
    return addr;
}

uint64_t hle_alloc(uint64_t size)
{
    const uint64_t addr = hle_try_alloc(size);
    if (!addr) rt_fatal("FATAL: HLE heap exhausted\n");
    return addr;
}

bool hle_give_back(uint64_t addr, uint64_t size)
{
    std::lock_guard<std::mutex> lock(g_heap_lock);
    const uint64_t rounded = (size + HLE_HEAP_ALIGN - 1) & ~(HLE_HEAP_ALIGN - 1);
    if (addr < HLE_HEAP_BASE || addr > g_heap_next || rounded < size || g_heap_next - addr != rounded) return false;
    g_heap_next = addr;
    return true;
}

void hle_heap_reset(void)
{
    std::lock_guard<std::mutex> lock(g_heap_lock);
    g_heap_next = HLE_HEAP_BASE;
}

}  // extern "C"

TAVO_RST_ROW(hle_heap_reset);
