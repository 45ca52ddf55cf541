/* "audren:u", "IAudioRenderer" and "IAudioDevice": opening renderers,
 * taking their updates from guest memory, and the device queries. */
#include <algorithm>
#include <cstring>

#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/services/audio.h"
#include "runtime/services/audio_internal.h"

namespace {

constexpr uint64_t k_work_buffer = 0x1000000;
constexpr uint64_t k_params_bytes = 52;
constexpr uint64_t k_device_list_min = 256;
constexpr char k_device_name[] = "AudioTvOutput";

uint32_t update(audren_renderer *r, const ipc_request *req)
{
    // Either buffer being empty yields success without calling audren_update. Ranges outside guest
    // memory yield BAD_BUFFER before anything is read.
    const ipc_buffer in = audio_send_buffer(req), out = audio_recv_buffer(req);
    if (!in.size || !out.size) return 0;
    if (!audio_guest_ok(in, false) || !audio_guest_ok(out, true)) {
        std::fprintf(stderr, "[audren] update buffers %llx (+%llx) / %llx (+%llx) outside guest memory\n",
                     (unsigned long long)in.addr, (unsigned long long)in.size, (unsigned long long)out.addr,
                     (unsigned long long)out.size);
        return AUDREN_RESULT_BAD_BUFFER;
    }
    return audren_update(r, (const uint8_t *)(uintptr_t)in.addr, in.size, (uint8_t *)(uintptr_t)out.addr, out.size);
}

void renderer_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    // svc->data becomes null once audren_close runs, so every command then fails.
    auto *r = static_cast<audren_renderer *>(svc->data);
    if (!r) {
        resp->result = AUDREN_RESULT_BAD_PARAMS;
        return;
    }
    switch (req->cmd) {
    case 0: audio_reply<uint32_t>(resp, 0, r->p.sample_rate); break;
    case 1: audio_reply<uint32_t>(resp, 0, r->p.sample_count); break;
    case 2: audio_reply<uint32_t>(resp, 0, r->p.mix_buffer_count); break;
    case 3: {
        // state is read and written under r->lock because the mixer reads it in mix_one.
        std::lock_guard<std::mutex> g(r->lock);
        audio_reply<uint32_t>(resp, 0, r->state);
        break;
    }
    case 4:
    case 10: resp->result = update(r, req); break;
    case 5:
    case 6: {
        std::lock_guard<std::mutex> g(r->lock);
        r->state = req->cmd == 5 ? AUDREN_STARTED : AUDREN_STATE_STOPPED;
        break;
    }
    case 7:
        // Hands out the same event handle on every call; nothing is added when the copy-handle
        // list is full.
        if (resp->copy_count < IPC_MAX_ITEMS) resp->copy_handles[resp->copy_count++] = r->event_handle;
        break;
    case 8: break;
    case 9: audio_reply<uint32_t>(resp, 0, 100); break;
    default: diag_unimplemented("ipc", "[audren] IAudioRenderer cmd %u", req->cmd); break;
    }
}

void write_name(const ipc_buffer &b)
{
    if (!audio_guest_ok(b, true)) return;
    // At most b.size bytes are copied. A buffer shorter than the name gets it cut off with no
    // terminator, while a larger one gets the terminating NUL as well.
    std::memcpy((void *)(uintptr_t)b.addr, k_device_name, std::min<uint64_t>(b.size, sizeof k_device_name));
}

void device_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    const ipc_buffer out = audio_recv_buffer(req);
    switch (req->cmd) {
    case 0:
    case 6:
        // The name is written only into a buffer of at least 256 bytes, yet one device is reported
        // either way.
        if (out.size >= k_device_list_min) write_name(out);
        audio_reply<uint32_t>(resp, 0, 1);
        break;
    case 3:
    case 10: write_name(out); break;
    case 4:
    case 11:
    case 12: {
        uint32_t writable = 0, readable = 0;
        // Each call creates a new event pair; only its readable end is returned.
        kernel_create_event_pair(&writable, &readable);
        if (resp->copy_count < IPC_MAX_ITEMS) resp->copy_handles[resp->copy_count++] = readable;
        break;
    }
    case 5: audio_reply<uint32_t>(resp, 0, 2); break;
    case 8: audio_reply<float>(resp, 0, 1.0f); break;
    // Unknown commands succeed with no reply data.
    default: break;
    }
}

void open_renderer(ipc_request *req, ipc_response *resp)
{
    uint8_t raw[k_params_bytes] = {};
    // Request data shorter than the 52-byte block is zero-padded and longer data is cut.
    if (req->data) std::memcpy(raw, req->data, std::min<uint64_t>(req->data_size, sizeof raw));
    const audren_params p = audren_params_read(raw);
    uint32_t result = 0;
    audren_renderer *r = audren_open(&p, &result);
    if (!r) {
        resp->result = result;
        return;
    }
    // Closing the object leaves the renderer running: a reset stops it.
    r->object = service_new("IAudioRenderer", renderer_handler, r);
    ipc_return_object(resp, r->object);
}

}  // namespace

void audren_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    switch (req->cmd) {
    case 0: open_renderer(req, resp); break;
    // The work-buffer size is fixed and does not depend on the parameters.
    case 1: audio_reply<uint64_t>(resp, 0, k_work_buffer); break;
    case 2:
    // Each call creates a new IAudioDevice object with no data.
    case 4: ipc_return_object(resp, service_new("IAudioDevice", device_handler, nullptr)); break;
    default: diag_unimplemented("ipc", "[audren] cmd %u", req->cmd); break;
    }
}
