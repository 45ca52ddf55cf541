/* "apm", the performance-mode service: always the normal mode and its
 * configuration. */
#include "runtime/core/ipc/ipc.h"
#include "runtime/services/service_reply.h"

namespace {

constexpr uint32_t k_performance_mode_normal = 1;
constexpr uint32_t k_performance_configuration = 0x92220008u;

void apm_session(service *, ipc_request *req, ipc_response *resp)
{
    // Other session commands get an empty success reply without a report.
    if (req->cmd == 1) srv_reply<uint32_t>(resp, k_performance_configuration);
}

void apm(service *, ipc_request *req, ipc_response *resp)
{
    // Command 0 opens a session and command 1 gives the normal mode. Any other command gets an
    // empty reply without a report.
    if (req->cmd == 0)
        srv_return(resp, "apm:ISession", apm_session);
    else if (req->cmd == 1)
        srv_reply<uint32_t>(resp, k_performance_mode_normal);
}

}  // namespace

TAVO_SVC_ROW("apm", apm);
