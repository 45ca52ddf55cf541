#pragma once
/* Horizon IPC: a request in the guest thread's 256-byte message buffer
 * becomes an ipc_request, the session's service handler fills an
 * ipc_response, and the answer is written back over the request in the
 * reply layout the guest expects. Services are named by `.svc` rows that
 * every component adds (TAVO_SVC_ROW); "sm:" hands them out by name. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct guest_cpu guest_cpu;
typedef struct service service;
typedef struct ipc_request ipc_request;
typedef struct ipc_response ipc_response;

/* Handles, buffer descriptors and returned objects of one kind per message. */
#define IPC_MAX_ITEMS 8
/* The message area of a guest thread (or the user buffer of
 * SendSyncRequestWithUserBuffer). */
#define IPC_MESSAGE_SIZE 256
#define IPC_RESPONSE_DATA 512
/* Object ids of a domain: slots 1 to 255; slot 0 is never handed out. */
#define IPC_DOMAIN_SLOTS 256

/* Results of the layer itself. */
#define IPC_RESULT_BAD_HANDLE 0xE401u
/* A domain with no free slot, or more returned objects than a reply holds
 * (the kernel's "out of resource"). */
#define IPC_RESULT_OUT_OF_SLOTS 0xCE01u

typedef void (*service_handler)(service *svc, ipc_request *req, ipc_response *resp);
typedef void (*service_close_fn)(service *svc);

/* An IPC service object. The close callback (may be null) runs once, when
 * the last session or domain slot that refers to the service goes away. */
struct service {
    char *name;             /* owned copy */
    service_handler handler;
    void *data;             /* the owner's */
    int32_t refs;           /* sessions and domain slots; changed under the IPC lock */
    service_close_fn close;
};

typedef struct ipc_buffer {
    uint64_t addr;
    uint64_t size;
} ipc_buffer;

/* One request, zeroed for every message. */
struct ipc_request {
    uint32_t type;
    uint32_t cmd;
    const uint8_t *data;    /* the raw arguments after the 16-byte "SFCI" header */
    uint64_t data_size;     /* bytes; never reaches past the message area */
    uint64_t pid;           /* 0 when none was sent */
    uint32_t copy_handles[IPC_MAX_ITEMS];
    uint32_t move_handles[IPC_MAX_ITEMS];
    uint32_t copy_count;
    uint32_t move_count;
    ipc_buffer x[IPC_MAX_ITEMS];
    ipc_buffer a[IPC_MAX_ITEMS];
    ipc_buffer b[IPC_MAX_ITEMS];
    ipc_buffer c[IPC_MAX_ITEMS];
    uint32_t x_count;
    uint32_t a_count;
    uint32_t b_count;
    uint32_t c_count;
};

/* One answer, zeroed for every message. Handlers raise data_size to the
 * bytes they wrote; a reply carries at most what fits the message area. */
struct ipc_response {
    uint32_t result;
    uint8_t data[IPC_RESPONSE_DATA];
    uint32_t data_size;
    uint32_t copy_handles[IPC_MAX_ITEMS];
    uint32_t move_handles[IPC_MAX_ITEMS];
    uint32_t copy_count;
    uint32_t move_count;
    service *objects[IPC_MAX_ITEMS];
    uint32_t object_count;
};

/* A `.svc` row: {service name, handler}, gathered by the linker into the
 * section svc_rows. All-zero rows are allowed. */
typedef struct svc_row {
    const char *name;
    service_handler handler;
} svc_row;

#ifndef TAVO_ROW_CAT
#define TAVO_ROW_CAT2(a, b) a##b
#define TAVO_ROW_CAT(a, b) TAVO_ROW_CAT2(a, b)
#endif
/* TAVO_SVC_ROW("fsp-srv", fsp_handler); at most one per source line. */
#define TAVO_SVC_ROW(sym, fn) \
    __attribute__((used, retain, section("svc_rows"), aligned(8))) \
    static svc_row TAVO_ROW_CAT(g_svc_row_, __LINE__) = {sym, fn}

const svc_row *svc_rows_begin(void);
const svc_row *svc_rows_end(void);

/* A new service with reference count 0 (null name counts as ""). */
service *service_new(const char *name, service_handler handler, void *data);
/* A new service for the first `.svc` row of that exact name; a name without
 * a row gets one that answers through service_stub (and is logged and
 * counted in the coverage). */
service *service_lookup(const char *name);
/* The logging stub: answers every command with success and 64 zero bytes;
 * strict mode stops instead. */
void service_stub(service *svc, ipc_request *req, ipc_response *resp);
/* "sm:", the service manager: command 1 (GetService) returns a session for
 * the service named by the first 8 bytes of the request data. */
void sm_handler(service *svc, ipc_request *req, ipc_response *resp);

/* Appends a service to the response's returned objects; each becomes a
 * move handle of a new session, or an object id on a domain session.
 * Returns its index, or -1 (logged) when the response already holds 8. */
int ipc_return_object(ipc_response *resp, service *svc);

/* Writes size bytes at offset into the response data and raises its size;
 * bytes past the 512 of the response are dropped. */
static inline void ipc_response_put(ipc_response *resp, uint32_t offset, const void *src, uint32_t size)
{
    if (offset >= IPC_RESPONSE_DATA) return;
    if (size > IPC_RESPONSE_DATA - offset) size = IPC_RESPONSE_DATA - offset;
    memcpy(resp->data + offset, src, size);
    if (resp->data_size < offset + size) resp->data_size = offset + size;
}

/* The handle of a session on "sm:" (the only named port); 0 for any other
 * name, logged. */
uint32_t ipc_connect_named_port(const char *name);
/* A new session on svc (its reference count +1) with a handle of its own. */
uint32_t ipc_session_open(service *svc);
/* The request in cpu's message buffer (tpidrro_el0) on the session handle:
 * 0 when a reply was written (the service's own result is inside it),
 * IPC_RESULT_BAD_HANDLE for a bad handle or a missing domain object, the
 * kernel's invalid-address result (no reply, no handler run) for a message
 * area or a non-empty buffer that does not lie wholly inside guest memory. */
uint32_t ipc_handle_request(guest_cpu *cpu, uint32_t handle);

#ifdef __cplusplus
}
#endif
