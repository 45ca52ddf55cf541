/*
 * Maps domain object ids to service pointers in a fixed 256-entry table. Inserts and counts scan
 * linearly from id 1, so slot 0 stays empty and insert can return 0 for a full table. Nothing here
 * locks or changes reference counts; callers do both.
 */
#include "runtime/core/ipc/ipc_domain.h"

#include <cstdlib>

extern "C" {

ipc_domain *ipc_domain_new(service *first)
{
    auto *d = static_cast<ipc_domain *>(std::calloc(1, sizeof(ipc_domain)));
    if (d) d->slots[1] = first;
    return d;
}

uint32_t ipc_domain_insert(ipc_domain *d, service *svc)
{
    // First free slot wins, so ids freed by ipc_domain_remove are handed out again.
    for (uint32_t id = 1; id < IPC_DOMAIN_SLOTS; id++) {
        if (!d->slots[id]) {
            d->slots[id] = svc;
            return id;
        }
    }
    return 0;
}

service *ipc_domain_get(const ipc_domain *d, uint32_t id)
{
    return id > 0 && id < IPC_DOMAIN_SLOTS ? d->slots[id] : nullptr;
}

service *ipc_domain_remove(ipc_domain *d, uint32_t id)
{
    if (id == 0 || id >= IPC_DOMAIN_SLOTS) return nullptr;
    service *s = d->slots[id];
    d->slots[id] = nullptr;
    return s;
}

uint32_t ipc_domain_free_slots(const ipc_domain *d)
{
    uint32_t n = 0;
    for (uint32_t id = 1; id < IPC_DOMAIN_SLOTS; id++) n += d->slots[id] == nullptr;
    return n;
}

}  // extern "C"
