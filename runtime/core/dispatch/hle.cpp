#include "runtime/core/dispatch/hle.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/dispatch/hle_internal.h"

/* One all-zero row keeps the section (and its bounds) in every link, even
 * before any component has rows of its own. */
TAVO_HLE_ROW(nullptr, nullptr);

extern "C" {
extern hle_row __start_hle_rows[];
extern hle_row __stop_hle_rows[];
}

namespace hle_internal {
stub stubs[HLE_STUB_MAX];
std::atomic<uint32_t> stub_count{0};
}  // namespace hle_internal

namespace {

using hle_internal::stub_count;
using hle_internal::stubs;

/* Name index over the stub table: open addressing, twice the table size so
 * that probes stay short; slots hold index + 1, 0 is empty. */
constexpr uint32_t k_index_slots = HLE_STUB_MAX * 2;

uint32_t g_stub_index[k_index_slots];
std::mutex g_register_lock;

uint32_t name_hash(const char *s)
{
    uint32_t h = 2166136261u;
    for (; *s; s++) h = (h ^ (uint8_t)*s) * 16777619u;
    return h;
}

}  // namespace

extern "C" {

const hle_row *hle_rows_begin(void) { return __start_hle_rows; }
const hle_row *hle_rows_end(void) { return __stop_hle_rows; }

hle_fn hle_lookup_impl(const char *name)
{
    if (!name) return nullptr;
    /* An empty value would occur in every name and silently turn off every
     * host implementation: it counts as unset. */
    const char *skip = std::getenv("TOLVENAR_HLE_SKIP");
    if (skip && *skip && std::strstr(name, skip)) return nullptr;
    for (const hle_row *r = __start_hle_rows; r < __stop_hle_rows; r++)
        if (r->name && std::strcmp(r->name, name) == 0) return r->fn;
    return nullptr;
}

uint64_t hle_register(const char *name, hle_fn fn)
{
    if (!name) name = "";
    std::lock_guard<std::mutex> lock(g_register_lock);
    uint32_t count = stub_count.load(std::memory_order_relaxed);
    uint32_t slot = name_hash(name) & (k_index_slots - 1);
    while (g_stub_index[slot]) {
        uint32_t i = g_stub_index[slot] - 1;
        if (std::strcmp(stubs[i].name, name) == 0) return HLE_STUB_BASE + HLE_STUB_SIZE * i;
        slot = (slot + 1) & (k_index_slots - 1);
    }
    if (count >= HLE_STUB_MAX) {
        rt_fatal("FATAL: too many HLE stubs\n");
    }
    char *copy = strdup(name);
    if (!copy) {
        rt_fatal("FATAL: out of memory registering the HLE stub %s\n", name);
    }
    stubs[count].name = copy;
    stubs[count].fn = fn;
    g_stub_index[slot] = count + 1;
    stub_count.store(count + 1, std::memory_order_release);
    return HLE_STUB_BASE + HLE_STUB_SIZE * count;
}

uint32_t hle_stub_count(void) { return stub_count.load(std::memory_order_acquire); }

const char *hle_stub_name(uint32_t index)
{
    return index < hle_stub_count() ? stubs[index].name : nullptr;
}

hle_fn hle_stub_fn(uint32_t index)
{
    return index < hle_stub_count() ? stubs[index].fn : nullptr;
}

}  // extern "C"
