/* The parental-control names: no restrictions anywhere. */
#include "runtime/core/ipc/ipc.h"
#include "runtime/services/service_reply.h"

namespace {

// Every restriction query answers zero: command 1032 as a 32-bit word, the others as one byte.
void parental_control_service(service *svc, ipc_request *req, ipc_response *resp)
{
    (void)svc;
    switch (req->cmd) {
    case 1018:
    case 1031:
    case 1035: srv_reply<uint8_t>(resp, 0); return;
    case 1032: srv_reply<uint32_t>(resp, 0); return;
    default: srv_unimplemented(resp, "[pctl] IParentalControlService cmd %u", req->cmd); return;
    }
}

}  // namespace

extern "C" void pctl_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    (void)svc;
    // Commands 0 and 1 both open a control object; any other command returns with no reply.
    if (req->cmd == 0 || req->cmd == 1)
        ipc_return_object(resp, service_new("IParentalControlService", parental_control_service, nullptr));
}

// Four service names share this one handler.
TAVO_SVC_ROW("pctl", pctl_handler);
TAVO_SVC_ROW("pctl:s", pctl_handler);
TAVO_SVC_ROW("pctl:a", pctl_handler);
TAVO_SVC_ROW("pctl:r", pctl_handler);
