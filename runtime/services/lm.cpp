/* "lm" and "lm:ILogger". A packet is a 24-byte header, then fields of
 * {u8 id, u8 length, bytes}; the text fields are joined into one line. */
#include "runtime/services/lm.h"

#include <cstdio>
#include <string>

#include "runtime/core/ipc/ipc.h"
#include "runtime/services/service_reply.h"

namespace {

constexpr size_t k_header = 24;
constexpr size_t k_line_max = 1023;  // characters of one printed line

bool text_field(uint8_t id) { return id == 2 || (id >= 4 && id <= 7); }

void logger(service *, ipc_request *req, ipc_response *)
{
    if (req->cmd != 0) return;
    const ipc_buffer *buf = srv_in_buffer(req);
    if (const uint8_t *packet = srv_guest(buf, 0)) lm_print_packet(packet, buf->size);
}

void lm(service *, ipc_request *req, ipc_response *resp)
{
    if (req->cmd == 0) srv_return(resp, "lm:ILogger", logger);
}

}  // namespace

TAVO_SVC_ROW("lm", lm);

extern "C" void lm_print_packet(const uint8_t *packet, size_t size)
{
    if (size <= k_header + 1) return;
    std::string line;
    for (size_t at = k_header; at + 2 <= size;) {
        const uint8_t id = packet[at], len = packet[at + 1];
        if (at + 2 + len > size) break;
        if (text_field(id)) {
            if (!line.empty()) line += " | ";
            line.append((const char *)packet + at + 2, len);
            if (line.size() >= k_line_max) {
                line.resize(k_line_max);
                break;  // a full line ends the packet
            }
        }
        at += 2 + (size_t)len;
    }
    if (!line.empty()) std::fprintf(stderr, "[lm] %s\n", line.c_str());
}
