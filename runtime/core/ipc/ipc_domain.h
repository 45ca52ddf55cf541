#pragma once
/* Domain tables: the service objects behind one converted session and its
 * clones, named by object ids 1 to 255. Callers hold the IPC lock. */
#include <stdint.h>

#include "runtime/core/ipc/ipc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ipc_domain {
    service *slots[IPC_DOMAIN_SLOTS];  /* slot 0 is never handed out */
} ipc_domain;

/* A new table with first in slot 1; null when out of memory. Tables live
 * until the process ends. */
ipc_domain *ipc_domain_new(service *first);
/* Puts svc into the first free slot from 1 to 255; its id, or 0 when every
 * slot is taken. The reference count is the caller's to raise. */
uint32_t ipc_domain_insert(ipc_domain *d, service *svc);
/* The service of an id; null for 0, ids above 255 and empty slots. */
service *ipc_domain_get(const ipc_domain *d, uint32_t id);
/* Empties the slot of an id and returns what it held (null as above). */
service *ipc_domain_remove(ipc_domain *d, uint32_t id);
/* Free slots from 1 to 255. */
uint32_t ipc_domain_free_slots(const ipc_domain *d);

#ifdef __cplusplus
}
#endif
