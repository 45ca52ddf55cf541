/* "sm:", the service manager: the one named port, handing out sessions on
 * services by name. */
#include <cstdio>
#include <cstring>

#include "runtime/core/ipc/ipc.h"

TAVO_SVC_ROW("sm:", sm_handler);

extern "C" void sm_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    (void)svc;
    switch (req->cmd) {
    case 0:  // RegisterClient
        break;
    case 1: {  // GetService: the name is NUL-padded into 8 bytes
        char name[9] = {};
        size_t n = req->data_size < 8 ? (size_t)req->data_size : 8;
        std::memcpy(name, req->data, n);
        std::fprintf(stderr, "[sm] GetService %s\n", name);
        ipc_return_object(resp, service_lookup(name));
        break;
    }
    default:
        std::fprintf(stderr, "[sm] unknown cmd %u\n", req->cmd);
        break;
    }
    resp->result = 0;
}
