/* "acc:u0", "IProfile" and "IManagerForApplication": one user, always
 * there, always selected. */
#include "runtime/services/acc.h"

#include <cstring>

#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/ipc/ipc.h"
#include "runtime/services/service_reply.h"

// C linkage lets am.cpp copy the same 16 bytes into the launch parameter. Here acc_u0 commands 1
// to 4, 51 and 141 and the profile record all use them.
extern "C" const uint8_t g_user_id[16] = {'T', 'o', 'l', 'v', 'e', 'n', 'a', 'r', 1, 0, 0, 0, 0, 0, 0, 1};

namespace {

// Fixed values passed through unchanged: this one goes at byte 16 of the profile record, and the
// next answers IManagerForApplication command 1.
constexpr uint64_t k_profile_edited = 1600000000;
constexpr uint64_t k_network_account = 0x1234567890ABCDEFull;

// Zeroes the command's output buffer; its start when it holds at least n
// bytes, else null.
uint8_t *cleared_output(const ipc_request *req, uint64_t n)
{
    // Passing 1 asks for guest memory the host may write, as storage_copy does for output buffers.
    // A buffer that is absent or outside guest memory gives null before anything is touched.
    uint8_t *out = srv_guest(srv_out_buffer(req), 1);
    if (!out) return nullptr;
    const uint64_t size = srv_out_buffer(req)->size;
    // The whole buffer is zeroed before its size is checked. An 8-byte buffer asked for 16 is
    // still cleared, but null comes back, so the caller writes nothing into it.
    std::memset(out, 0, size);
    return size >= n ? out : nullptr;
}

void profile_base(ipc_response *resp)
{
    // The layout is the 16-byte id at 0, the 8-byte stamp at 16 and a 4-byte name at 24. The
    // remaining zero bytes terminate the name.
    uint8_t base[56] = {};
    std::memcpy(base, g_user_id, 16);
    std::memcpy(base + 16, &k_profile_edited, 8);
    std::memcpy(base + 24, "Ruvo", 4);
    ipc_response_put(resp, 0, base, sizeof base);
}

void profile(service *, ipc_request *req, ipc_response *resp)
{
    switch (req->cmd) {
    // Command 0 also clears its output buffer (no minimum size), then falls into command 1, so
    // both reply with the same 56-byte base.
    case 0: cleared_output(req, 0); [[fallthrough]];
    case 1: profile_base(resp); break;
    case 10:
    case 11: srv_reply<uint32_t>(resp, 0); break;
    default: diag_unimplemented("ipc", "[acc] IProfile cmd %u", req->cmd);
    }
}

void manager(service *, ipc_request *req, ipc_response *resp)
{
    switch (req->cmd) {
    // An empty success reply.
    case 0: break;
    case 1: srv_reply<uint64_t>(resp, k_network_account); break;
    default:
        diag_unimplemented("ipc", "[acc] IManagerForApplication cmd %u", req->cmd);
        srv_reply_zeros(resp, 16);
    }
}

void acc_u0(service *, ipc_request *req, ipc_response *resp)
{
    switch (req->cmd) {
    case 0: srv_reply<uint32_t>(resp, 1); break;
    case 1: {
        uint8_t asked[16] = {};
        // A missing or short payload leaves 16 zero bytes, which are then compared against the id.
        if (req->data && req->data_size >= 16) std::memcpy(asked, req->data, 16);
        srv_reply<uint8_t>(resp, std::memcmp(asked, g_user_id, 16) == 0 ? 1 : 0);
        break;
    }
    case 2:
    case 3:
    case 141:
        // The id goes into the output buffer, not the reply data. A buffer under 16 bytes is left
        // all zero.
        if (uint8_t *out = cleared_output(req, 16)) std::memcpy(out, g_user_id, 16);
        break;
    case 4:
    case 51: ipc_response_put(resp, 0, g_user_id, 16); break;
    case 5: srv_return(resp, "IProfile", profile); break;
    case 50:
    case 150: srv_reply<uint8_t>(resp, 0); break;
    case 100:
    case 140: break;
    case 101: srv_return(resp, "IManagerForApplication", manager); break;
    default:
        // Unknown commands get 16 zero bytes, so a caller that reads a small result finds zeros
        // rather than leftover data.
        diag_unimplemented("ipc", "[acc] acc:u0 cmd %u", req->cmd);
        srv_reply_zeros(resp, 16);
    }
}

}  // namespace

TAVO_SVC_ROW("acc:u0", acc_u0);
