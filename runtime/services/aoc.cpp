/* "aoc:u": the game has no add-on content. */
#include "runtime/core/ipc/ipc.h"
#include "runtime/services/service_reply.h"
#include "tavo_build_config.h"

extern "C" void aoc_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    (void)svc;
    switch (req->cmd) {
    case 2:
    case 3: srv_reply<uint32_t>(resp, 0); return;
    case 5: srv_reply<uint64_t>(resp, TAVO_PROGRAM_ID); return;  // the add-on-content base id
    case 8: srv_copy_new_event(resp); return;
    default: srv_unimplemented(resp, "[svc] %s cmd %u", "aoc:u", req->cmd); return;
    }
}

TAVO_SVC_ROW("aoc:u", aoc_handler);
