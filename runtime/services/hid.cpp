/* "hid", "IAppletResource" and "hid:sys". Vibration comes only through the
 * request's buffers: a 4-byte buffer is a device handle, a 16-byte one (or
 * larger) the values. */
#include "runtime/services/hid.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/dispatch/hle.h"
#include "runtime/services/input.h"
#include "runtime/services/service_reply.h"

// Created on the first IAppletResource command 0 and cleared by hid_reset, both under
// g_shmem_lock.
kernel_shared_memory *g_hid_shmem = nullptr;

namespace {

// Returned unchanged by hid command 101.
constexpr uint32_t k_all_styles = 31;
constexpr int k_vibration_log_max = 1200;
constexpr int k_hid_log_max = 30;
constexpr int k_applet_log_max = 12;
// At most eight buffers of each list, X and A, are examined.
constexpr uint32_t k_buffers_scanned = 8;
// An amplitude above this is also offered to the other channel.
constexpr float k_silent = 0.0001f;

std::mutex g_shmem_lock;
// The handle of the shared memory, copied into every command 0 reply.
uint32_t g_shmem_handle = 0;

std::atomic<int> g_vibration_lines{0};
std::atomic<int> g_hid_lines{0};
std::atomic<int> g_applet_lines{0};

// One line of a budgeted log, when the budget allows.
bool budget(std::atomic<int> &lines, int max) { return lines.fetch_add(1) < max; }

uint32_t arg_u32(const ipc_request *req, uint64_t offset) { return srv_arg<uint32_t>(req, offset); }

// Sixteen bytes, the least a buffer must hold to be taken as values.
struct vibration_value {
    float low_amp, low_freq, high_amp, high_freq;
};

// X buffers are scanned before A buffers. The last 4-byte buffer gives the handle, and the first
// buffer of 16 bytes or more gives the values, of which only the first entry is read.
void vibrate(const ipc_request *req)
{
    bool have_handle = false;
    uint32_t handle = 0;
    const ipc_buffer *values = nullptr;
    const ipc_buffer *lists[2] = {req->x, req->a};
    const uint32_t counts[2] = {req->x_count, req->a_count};
    for (int l = 0; l < 2; l++) {
        for (uint32_t i = 0; i < counts[l] && i < k_buffers_scanned; i++) {
            const ipc_buffer &b = lists[l][i];
            if (b.size == 4) {
                std::memcpy(&handle, (const void *)b.addr, 4);
                have_handle = true;
            } else if (b.size >= sizeof(vibration_value) && !values) {
                values = &b;
            }
        }
    }
    if (!values) return;
    // For example, a 48-byte buffer counts 3 values.
    const int count = (int)(values->size / sizeof(vibration_value));
    vibration_value v;
    std::memcpy(&v, (const void *)values->addr, sizeof v);
    const bool log = budget(g_vibration_lines, k_vibration_log_max);
    // Without a handle, or with more than one value, both amplitudes go to input_rumble_offer.
    if (!have_handle || count > 1) {
        if (log)
            std::fprintf(stderr, "[rumble] cmd %u: %d values | lo %.3f hi %.3f f %.2f %.2f\n", req->cmd, count,
                         v.low_amp, v.high_amp, v.low_freq, v.high_freq);
        input_rumble_offer(v.low_amp, v.high_amp);
        return;
    }
    // An odd handle drives the right side. Its own channel always gets its amplitude, even 0, and
    // the other channel gets one only above k_silent.
    const bool right = handle & 1;
    if (right) {
        input_rumble_offer_channel(1, v.high_amp);
        if (v.low_amp > k_silent) input_rumble_offer_channel(0, v.low_amp);
    } else {
        input_rumble_offer_channel(0, v.low_amp);
        if (v.high_amp > k_silent) input_rumble_offer_channel(1, v.high_amp);
    }
    if (log)
        std::fprintf(stderr, "[rumble] cmd %u: handle %#x (%s) lo %.3f hi %.3f f %.2f %.2f\n", req->cmd, handle,
                     right ? "right" : "left", v.low_amp, v.high_amp, v.low_freq, v.high_freq);
}

void applet_resource_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    (void)svc;
    if (req->cmd == 0) {
        // The lock makes concurrent first requests create the memory only once.
        std::lock_guard<std::mutex> hold(g_shmem_lock);
        if (!g_hid_shmem) g_hid_shmem = kernel_create_shared_memory(HID_SHMEM_SIZE, nullptr, &g_shmem_handle);
        srv_copy_handle(resp, g_shmem_handle);
        return;
    }
    // Other commands reply with nothing and log at most 12 lines.
    if (budget(g_applet_lines, k_applet_log_max))
        std::fprintf(stderr, "[applet_resource] cmd %u | args %#x %#x | buffers x:%u a:%u b:%u\n", req->cmd,
                     arg_u32(req, 0), arg_u32(req, 8), srv_first_size(req->x, req->x_count),
                     srv_first_size(req->a, req->a_count), srv_first_size(req->b, req->b_count));
}

}  // namespace

extern "C" {

void hid_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    (void)svc;
    switch (req->cmd) {
    // The IAppletResource object carries no data.
    case 0: ipc_return_object(resp, service_new("IAppletResource", applet_resource_handler, nullptr)); return;
    case 40:
    case 106: srv_copy_new_event(resp); return;
    case 101: srv_reply<uint32_t>(resp, k_all_styles); return;
    case 121:
    case 129: srv_reply<uint64_t>(resp, 0); return;
    case 200: {
        const uint32_t info[4] = {1, 0, 0, 0};
        ipc_response_put(resp, 0, info, sizeof info);
        return;
    }
    case 201:
    case 206:
    case 404:
    case 409: vibrate(req); return;
    case 202: case 203: case 207: case 208: case 209:
    // Accepted with no reply data.
    case 405: case 406: case 407: case 408: case 410: return;
    default: break;
    }
    // Any command not listed falls through here: the first 30 are logged, and the reply is left
    // untouched.
    if (budget(g_hid_lines, k_hid_log_max))
        std::fprintf(stderr, "[hid] cmd %u | args %#x %#x %#x %#x | buffers x:%u a:%u b:%u\n", req->cmd,
                     arg_u32(req, 0), arg_u32(req, 8), arg_u32(req, 16), arg_u32(req, 24),
                     srv_first_size(req->x, req->x_count), srv_first_size(req->a, req->a_count),
                     srv_first_size(req->b, req->b_count));
}

void hid_sys_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    (void)svc;
    (void)req;
    // Every hid:sys command gets 16 zero bytes.
    const uint8_t zeros[16] = {};
    ipc_response_put(resp, 0, zeros, sizeof zeros);
}

void hid_reset(void)
{
    // Clears the pointer and the handle, so the next command 0 creates new memory.
    std::lock_guard<std::mutex> hold(g_shmem_lock);
    g_hid_shmem = nullptr;
    g_shmem_handle = 0;
}

}  // extern "C"

TAVO_SVC_ROW("hid", hid_handler);
TAVO_SVC_ROW("hid:sys", hid_sys_handler);
TAVO_RST_ROW(hid_reset);
