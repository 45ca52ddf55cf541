/* Reading command lists safely: a list lives in game memory or in host
 * overflow chunks, and the game can hand us any handle, so every record
 * must lie inside one block and be at least a header long. */
#include <atomic>
#include <cstdio>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/nvn_internal.h"

namespace {

constexpr uint32_t k_link_run_max = 4096;

std::atomic<uint8_t> g_logged{0};

void stop_once(const char *why, uint64_t at)
{
    if (!g_logged.exchange(1))
        std::fprintf(stderr, "[nvn] command list walk stopped at %llx: %s\n", (unsigned long long)at, why);
}

/* The block holding addr: the guest window or a live chunk. */
bool block_of(uint64_t addr, uint64_t *lo, uint64_t *hi)
{
    if (addr >= PLAT_GUEST_LOW && addr < PLAT_GUEST_HIGH) {
        *lo = PLAT_GUEST_LOW;
        *hi = PLAT_GUEST_HIGH;
        return true;
    }
    return nvn::chunk_bounds(addr, lo, hi);
}

}  // namespace

extern "C" {

int nvn_cursor_start(nvn_list_cursor *cur, uint64_t list)
{
    cur->at = 0;
    if (!block_of(list, &cur->lo, &cur->hi)) {
        stop_once("not in guest memory or a command chunk", list);
        return 0;
    }
    cur->at = list;
    return 1;
}

const nvn_command_record *nvn_cursor_next(nvn_list_cursor *cur)
{
    // Links that lead only to links (one to itself) would never give a
    // record: a run this long is a loop.
    for (uint32_t links = 0; cur->at;) {
        const uint64_t at = cur->at;
        if ((at & 7) || at < cur->lo || cur->hi - at < NVN_RECORD_HEADER) {
            stop_once("record outside its block", at);
            cur->at = 0;
            return nullptr;
        }
        const auto *r = reinterpret_cast<const nvn_command_record *>(at);
        if (r->op == NVN_CMD_END) {
            cur->at = 0;
            return r;
        }
        if (r->op == NVN_CMD_LINK) {
            if (++links > k_link_run_max) {
                stop_once("links that lead only to links", at);
                cur->at = 0;
                return nullptr;
            }
            if (!nvn_cursor_start(cur, r->x[0])) return nullptr;
            continue;
        }
        if (r->size < NVN_RECORD_HEADER || cur->hi - at < r->size) {
            stop_once("record size out of range", at);
            cur->at = 0;
            return nullptr;
        }
        cur->at = at + r->size;
        return r;
    }
    return nullptr;
}
}
