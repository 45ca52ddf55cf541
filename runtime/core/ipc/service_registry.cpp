/* Service objects, the `.svc` registry of named services and the logging
 * stub that answers for names without a host implementation. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/diag/diag_coverage.h"
#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/ipc/ipc.h"
#include "runtime/core/dispatch/dispatch.h"

/* One all-zero row keeps the section (and its bounds) in every link. */
TAVO_SVC_ROW(nullptr, nullptr);

extern "C" {
extern svc_row __start_svc_rows[];
extern svc_row __stop_svc_rows[];
}

namespace {

/* The stub's close callback: says when the guest let go of a service that
 * has no host implementation. */
void stub_closed(service *svc) { std::fprintf(stderr, "[ipc] last session of stub service %s closed\n", svc->name); }

}  // namespace

extern "C" {

const svc_row *svc_rows_begin(void) { return __start_svc_rows; }
const svc_row *svc_rows_end(void) { return __stop_svc_rows; }

service *service_new(const char *name, service_handler handler, void *data)
{
    auto *s = static_cast<service *>(std::calloc(1, sizeof(service)));
    char *copy = strdup(name ? name : "");
    if (!s || !copy) {
        rt_fatal("FATAL: out of memory creating the service %s\n", name ? name : "");
    }
    s->name = copy;
    s->handler = handler;
    s->data = data;
    return s;
}

service *service_lookup(const char *name)
{
    if (!name) name = "";
    for (const svc_row *r = __start_svc_rows; r < __stop_svc_rows; r++)
        if (r->name && r->handler && std::strcmp(r->name, name) == 0) return service_new(name, r->handler, nullptr);
    std::fprintf(stderr, "[ipc] no HLE implementation for service '%s', using logging stub\n", name);
    diag_hle_hit("service", name);
    service *s = service_new(name, service_stub, nullptr);
    s->close = stub_closed;
    return s;
}

void service_stub(service *svc, ipc_request *req, ipc_response *resp)
{
    std::fprintf(stderr, "[ipc] STUB %s cmd %u (in %u bytes, x%d a%d b%d c%d) -> ok\n", svc->name, req->cmd,
                 (unsigned)req->data_size, (int)req->x_count, (int)req->a_count, (int)req->b_count,
                 (int)req->c_count);
    diag_unimplemented("ipc", "[stub service] %s cmd %u", svc->name, req->cmd);
    resp->result = 0;
    if (resp->data_size < 64) resp->data_size = 64;
}

int ipc_return_object(ipc_response *resp, service *svc)
{
    if (resp->object_count >= IPC_MAX_ITEMS) {
        std::fprintf(stderr, "[ipc] more than %d objects returned by one request; %s is dropped\n", IPC_MAX_ITEMS,
                     svc && svc->name ? svc->name : "?");
        return -1;
    }
    resp->objects[resp->object_count] = svc;
    return (int)resp->object_count++;
}

}  // extern "C"
