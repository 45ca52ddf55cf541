#pragma once
/* Small helpers of the services that answer from constants: typed replies
 * and arguments, the output buffer, returned handles and the report of an
 * unserved command. */
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/ipc/ipc.h"
#include "runtime/core/kernel/kernel.h"

/* value at byte 0 of the reply data. */
template <class T>
inline void svc_reply(ipc_response *resp, T value)
{
    ipc_response_put(resp, 0, &value, sizeof value);
}

/* The value at offset of the request data; 0 when the data is shorter. */
template <class T>
inline T svc_arg(const ipc_request *req, uint64_t offset)
{
    T v{};
    if (req->data && offset + sizeof v <= req->data_size) std::memcpy(&v, req->data + offset, sizeof v);
    return v;
}

/* The first B buffer, else the first C buffer; size 0 when neither. The IPC
 * layer has checked that it lies inside guest memory. */
inline ipc_buffer svc_output_buffer(const ipc_request *req)
{
    if (req->b_count && req->b[0].size) return req->b[0];
    if (req->c_count && req->c[0].size) return req->c[0];
    return ipc_buffer{};
}

/* The size of the first buffer of a list (0 when there is none). */
inline uint32_t svc_first_size(const ipc_buffer *bufs, uint32_t count) { return count ? (uint32_t)bufs[0].size : 0; }

inline void svc_copy_handle(ipc_response *resp, uint32_t handle)
{
    if (resp->copy_count < IPC_MAX_ITEMS) resp->copy_handles[resp->copy_count++] = handle;
}

/* A copy handle of a new event that nothing signals. */
inline void svc_new_event(ipc_response *resp)
{
    uint32_t writable = 0, readable = 0;
    kernel_create_event_pair(&writable, &readable);
    svc_copy_handle(resp, readable);
}

/* Reports an unserved command ("ipc" and the message) and answers 16 zero
 * bytes. */
__attribute__((format(printf, 2, 3))) inline void svc_unimplemented(ipc_response *resp, const char *fmt, ...)
{
    char text[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    diag_unimplemented("ipc", "%s", text);
    const uint8_t zeros[16] = {};
    ipc_response_put(resp, 0, zeros, sizeof zeros);
}
