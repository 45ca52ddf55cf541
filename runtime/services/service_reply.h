#pragma once
/* Small pieces the system services share: fixed-size replies, returning a
 * new interface, the guest buffers a command reads from or writes into,
 * events that nothing signals, the request's raw arguments read within
 * their size, and the report of an unserved command. */
#include <cstdint>
#include <cstring>

#include "runtime/core/ipc/ipc.h"

/* A reply of one plain value at byte 0. */
template <class T>
inline void srv_reply(ipc_response *resp, T value)
{
    ipc_response_put(resp, 0, &value, sizeof value);
}
/* size zero bytes of reply data. */
void srv_reply_zeros(ipc_response *resp, uint32_t size);
/* Reports an unserved command ("ipc" and the message) and answers 16 zero
 * bytes. */
void srv_unimplemented(ipc_response *resp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Returns a new interface named name to the guest; a reply that holds no
 * more objects fails with the IPC layer's out-of-slots result and closes
 * the service again. */
void srv_return(ipc_response *resp, const char *name, service_handler handler, void *data = nullptr,
                service_close_fn close = nullptr);
/* Adds a copy handle to the reply. */
void srv_copy_handle(ipc_response *resp, uint32_t handle);
/* A new event that nothing signals; the guest's handle. */
uint32_t srv_new_event(void);
/* Adds the guest's handle of a new event that nothing signals. */
inline void srv_copy_new_event(ipc_response *resp) { srv_copy_handle(resp, srv_new_event()); }

/* The raw argument of type T at byte offset; zero when the request is
 * shorter. */
template <class T>
inline T srv_arg(const ipc_request *req, uint64_t offset)
{
    T v{};
    if (req->data && offset + sizeof v <= req->data_size) std::memcpy(&v, req->data + offset, sizeof v);
    return v;
}

/* The buffer a command writes into: the first B buffer, unless its size is
 * 0 and there is a first C buffer of non-zero size; null without either. */
const ipc_buffer *srv_out_buffer(const ipc_request *req);
/* The buffer a command reads from: the first A buffer, unless its size is
 * 0 and there is a first X buffer of non-zero size; null without either. */
const ipc_buffer *srv_in_buffer(const ipc_request *req);
/* The size of the first buffer of a list (0 when there is none). */
inline uint32_t srv_first_size(const ipc_buffer *bufs, uint32_t count) { return count ? (uint32_t)bufs[0].size : 0; }
/* Guest memory of a buffer, made ready for the access (write != 0 for
 * writing); null when it is empty, not guest memory or not accessible that
 * way. */
uint8_t *srv_guest(const ipc_buffer *buf, int write);
