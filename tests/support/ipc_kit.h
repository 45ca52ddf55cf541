#pragma once
// A test kit for services: writes requests into a guest thread's message
// buffer the way the console's client code lays them out, calls
// ipc_handle_request directly on the calling host thread, and reads the
// reply. Tests that use it need the guest window (GUEST).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/ipc/ipc.h"

namespace ipc_kit {

// A request as a client builds it.
struct request {
    uint32_t type = 4;            // 4 request, 5 control, 2 close
    uint32_t cmd = 0;             // the command id (control: the control command)
    std::vector<uint8_t> data;    // raw arguments after the "SFCI" header
    bool send_pid = false;
    uint64_t pid = 0;
    std::vector<uint32_t> copy_handles, move_handles;
    std::vector<ipc_buffer> x, a, b, c;
    // Domain sessions: the header before "SFCI".
    bool domain = false;
    uint8_t domain_cmd = 1;       // 1 send, 2 close object
    uint32_t object = 0;
    std::vector<uint32_t> in_objects;
    uint32_t magic = 0x49434653;  // "SFCI"

    request() = default;
    explicit request(uint32_t command) : cmd(command) {}
    // Appends a plain value to the raw arguments.
    template <class T>
    request &arg(const T &v)
    {
        return bytes(&v, sizeof v);
    }
    request &bytes(const void *p, size_t n)
    {
        const size_t old = data.size();
        data.resize(old + n);
        if (n) std::memcpy(data.data() + old, p, n);
        return *this;
    }
};

// A reply as a client reads it.
struct reply {
    uint32_t rc = 0;              // what ipc_handle_request returned (x0)
    bool written = false;         // a reply was found in the buffer
    uint32_t raw_words = 0;
    uint32_t magic = 0;
    uint32_t result = 0;
    std::vector<uint8_t> data;    // after "SFCO", as many bytes as the header says
    std::vector<uint32_t> copy_handles, move_handles;
    std::vector<uint32_t> objects;  // domain replies: output object ids
    template <class T>
    T get(size_t offset) const
    {
        T v{};
        if (offset + sizeof v <= data.size()) std::memcpy(&v, data.data() + offset, sizeof v);
        return v;
    }
};

// Writes req into a 256-byte message area.
void write_request(uint8_t *msg, const request &req);
// Reads the reply in a 256-byte message area.
reply read_reply(const uint8_t *msg, bool domain);

// A guest thread's context with a thread-local slot of its own near the top
// of the guest's thread-local region (the kernel hands its slots out from
// the bottom). Index 0 to 63.
struct thread {
    explicit thread(unsigned index = 0);
    guest_cpu cpu;
    uint8_t *message() const { return reinterpret_cast<uint8_t *>(cpu.tpidrro_el0); }
    // Sends req on the session handle and reads the answer (domain: the
    // session is a domain, so the reply has the domain layout).
    reply call(uint32_t handle, const request &req, bool domain = false);
};

// Common conversations.
uint32_t connect_sm();                                                  // "sm:" session handle
uint32_t get_service(thread &t, uint32_t sm, const std::string &name);  // a move handle, 0 on failure
uint32_t convert_to_domain(thread &t, uint32_t session);                // the object id (1), 0 on failure
uint32_t clone(thread &t, uint32_t session);                            // the clone's handle
void close_message(thread &t, uint32_t session);                        // type-2 close message
void close_handle(thread &t, uint32_t handle);                          // CloseHandle
reply close_object(thread &t, uint32_t session, uint32_t object);       // domain close-object

}  // namespace ipc_kit
