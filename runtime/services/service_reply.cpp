/*
 * Builds the shared parts of service replies: zero-filled reply data, the report of an unserved
 * command, a new interface handed to the guest, copy handles and unsignalled events, and the
 * choice of a request's guest buffer. A command picks a buffer with srv_out_buffer or
 * srv_in_buffer, then passes it to srv_guest before it touches guest memory.
 */
#include "runtime/services/service_reply.h"

#include <cstdarg>
#include <cstdio>

#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/plat/plat.h"

void srv_reply_zeros(ipc_response *resp, uint32_t size)
{
    static const uint8_t zeros[64] = {};
    // Writes from one static 64-byte zero block in pieces: 100 bytes go as 64 at offset 0, then 36
    // at offset 64; size 0 writes nothing.
    for (uint32_t at = 0; at < size; at += sizeof zeros)
        ipc_response_put(resp, at, zeros, size - at < sizeof zeros ? size - at : (uint32_t)sizeof zeros);
}

void srv_unimplemented(ipc_response *resp, const char *fmt, ...)
{
    char text[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    diag_unimplemented("ipc", "%s", text);
    srv_reply_zeros(resp, 16);
}

void srv_return(ipc_response *resp, const char *name, service_handler handler, void *data, service_close_fn close)
{
    service *svc = service_new(name, handler, data);
    svc->close = close;
    // A negative result means the reply could not take the object; only then does the close hook,
    // when given, run on the new service.
    if (ipc_return_object(resp, svc) < 0) {
        if (close) close(svc);
        resp->result = IPC_RESULT_OUT_OF_SLOTS;
    }
}

void srv_copy_handle(ipc_response *resp, uint32_t handle)
{
    if (resp->copy_count < IPC_MAX_ITEMS) resp->copy_handles[resp->copy_count++] = handle;
}

uint32_t srv_new_event(void)
{
    uint32_t writable = 0, readable = 0;
    kernel_create_event_pair(&writable, &readable);
    return readable;
}

static const ipc_buffer *first_or_second(const ipc_buffer *first, uint32_t nfirst, const ipc_buffer *second,
                                         uint32_t nsecond)
{
    // The first list wins when its first buffer is non-empty or the second has none usable: B of
    // size 0 with C of size 32 gives C, while both of size 0 gives B.
    if (nfirst && (first[0].size || !nsecond || !second[0].size)) return &first[0];
    return nsecond ? &second[0] : nullptr;
}

const ipc_buffer *srv_out_buffer(const ipc_request *req) { return first_or_second(req->b, req->b_count, req->c, req->c_count); }

const ipc_buffer *srv_in_buffer(const ipc_request *req) { return first_or_second(req->a, req->a_count, req->x, req->x_count); }

uint8_t *srv_guest(const ipc_buffer *buf, int write)
{
    if (!buf || !buf->size || !plat_guest_io_prepare(buf->addr, buf->size, write)) return nullptr;
    return reinterpret_cast<uint8_t *>(buf->addr);
}
