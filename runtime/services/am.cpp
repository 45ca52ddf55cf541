/* "appletOE" and its interfaces. The one message the runtime ever queues is
 * the focus message of the first request; the queue and its event change
 * together under g_klock. */
#include "runtime/services/am.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/settings.h"
#include "runtime/core/kernel/svc.h"
#include "runtime/services/acc.h"
#include "runtime/services/service_reply.h"

namespace {

// The ring holds 16 entries, but only ensure_event puts one in.
constexpr int k_queue_max = 16;
constexpr uint32_t k_launch_magic = 0xC79497CAu;
constexpr uint64_t k_launch_size = 136;
constexpr uint32_t k_launch_kind_preselected_user = 2;
constexpr uint64_t k_applet_resource_user = 0x1234;

// event, handle, queue, head and count are set together by ensure_event and cleared by am_reset.
struct am_state {
    kernel_event *event;   // null until the first request
    uint32_t handle;       // the guest's (readable) handle
    uint32_t queue[k_queue_max];
    int head, count;       // under g_klock
    bool launch_given;
};

// Lock order is g_am_lock first, then g_klock, in both ensure_event and am_reset. receive_message
// takes g_klock alone.
constinit std::mutex g_am_lock;  // creation of the event and the launch flag
am_state g_am;

void ensure_event()
{
    // applet_oe calls this on every request. The early return limits creation to the first call
    // after a reset.
    std::lock_guard<std::mutex> guard(g_am_lock);
    if (g_am.event) return;
    uint32_t writable = 0;
    // Only the guest's readable handle is kept; the writable one is dropped.
    kernel_event *ev = kernel_create_event_pair(&writable, &g_am.handle);
    // The queue and the event's signal change together under g_klock. A waiter that sees the event
    // signalled therefore finds the focus message already queued.
    pthread_mutex_lock(&g_klock);
    g_am.event = ev;
    g_am.head = 0;
    g_am.count = 1;
    g_am.queue[0] = AM_MESSAGE_FOCUS_CHANGED;
    kernel_signal(&ev->hdr);
    pthread_mutex_unlock(&g_klock);
}

uint32_t message_handle()
{
    // Read under the creation lock, so a handle being set by ensure_event is seen whole.
    std::lock_guard<std::mutex> guard(g_am_lock);
    return g_am.handle;
}

void unimplemented(const char *iface, const ipc_request *req)
{
    diag_unimplemented("ipc", "[am] %s cmd %u", iface, req->cmd);
}

// Any value counts, even an empty string; only an unset variable means docked.
bool handheld() { return std::getenv("TAVO_HANDHELD") != nullptr; }

// A handler for interfaces of which the runtime serves nothing: the report
// and 16 zero bytes.
void nothing_served(service *svc, ipc_request *req, ipc_response *resp)
{
    unimplemented(svc->name, req);
    srv_reply_zeros(resp, 16);
}

void receive_message(ipc_response *resp)
{
    pthread_mutex_lock(&g_klock);
    // An empty queue answers AM_RESULT_NO_MESSAGE with no data.
    if (g_am.count == 0) {
        resp->result = AM_RESULT_NO_MESSAGE;
    } else {
        srv_reply<uint32_t>(resp, g_am.queue[g_am.head]);
        // The head wraps around the ring, for example from 15 to 0.
        g_am.head = (g_am.head + 1) % k_queue_max;
        // The event is cleared only when the last message is taken. The null check covers a queue
        // emptied after a reset.
        if (--g_am.count == 0 && g_am.event) g_am.event->hdr.signalled = 0;
    }
    pthread_mutex_unlock(&g_klock);
}

void display_resolution(ipc_response *resp)
{
    const char *w_env = std::getenv("TOLVENAR_DISPLAY_W");
    const long asked = w_env ? std::strtol(w_env, nullptr, 10) : 0;
    // Only a positive width up to 0x7FFFFFFF is taken from the variable. For example "2560" docked
    // gives 2560x1080, while "0" or "abc" falls back to 1280 or 1920. The height never comes from
    // the variable.
    const uint32_t w = asked > 0 && asked <= 0x7FFFFFFF ? (uint32_t)asked : handheld() ? 1280u : 1920u;
    const uint32_t h = handheld() ? 720u : 1080u;
    std::fprintf(stderr, "[am] GetDefaultDisplayResolution -> %dx%d\n", (int)w, (int)h);
    srv_reply<uint32_t>(resp, w);
    // The height follows the 4-byte width at byte 4.
    ipc_response_put(resp, 4, &h, 4);
}

void common_state_getter(service *svc, ipc_request *req, ipc_response *resp)
{
    switch (req->cmd) {
    case 0: srv_copy_handle(resp, message_handle()); break;
    case 1: receive_message(resp); break;
    // This and command 6 answer 0 when TAVO_HANDHELD is set and 1 otherwise, as a byte here and a
    // word there.
    case 5: srv_reply<uint8_t>(resp, handheld() ? 0 : 1); break;
    case 6: srv_reply<uint32_t>(resp, handheld() ? 0 : 1); break;
    case 8: srv_reply<uint8_t>(resp, 0); break;
    case 9: srv_reply<uint8_t>(resp, 1); break;
    case 13:
    // Each call makes a fresh event that nothing here signals.
    case 61: srv_copy_handle(resp, srv_new_event()); break;
    case 60: display_resolution(resp); break;
    default: unimplemented(svc->name, req);
    }
}

void self_controller(service *svc, ipc_request *req, ipc_response *resp)
{
    switch (req->cmd) {
    case 0:
        std::fprintf(stderr, "[am] application requested exit\n");
        // Ends the process with status 0.
        rt_exit_process(0);
    case 9: srv_copy_handle(resp, srv_new_event()); break;
    case 40: srv_reply<uint64_t>(resp, 1); break;
    case 69: srv_reply<uint8_t>(resp, 0); break;
    default: unimplemented(svc->name, req);
    }
}

void window_controller(service *svc, ipc_request *req, ipc_response *resp)
{
    if (req->cmd == 1)
        srv_reply<uint64_t>(resp, k_applet_resource_user);
    else
        unimplemented(svc->name, req);
}

// The launch storage: shared by its "IStorage" and "IStorageAccessor"
// sessions, freed with the last of them.
struct launch_storage {
    uint8_t bytes[k_launch_size];
    int refs;  // changed only by IPC close callbacks and creation
    std::mutex lock;
};

void storage_release(service *svc)
{
    auto *st = static_cast<launch_storage *>(svc->data);
    // data is cleared before the count drops, so a second release of the same session finds null
    // and returns.
    svc->data = nullptr;
    if (!st) return;
    std::unique_lock<std::mutex> guard(st->lock);
    // The decrement happens under the storage's lock, and the delete waits until after unlocking,
    // because the mutex lives inside the object being freed.
    const bool last = --st->refs == 0;
    guard.unlock();
    if (last) delete st;
}

launch_storage *storage_ref(launch_storage *st)
{
    std::lock_guard<std::mutex> guard(st->lock);
    st->refs++;
    return st;
}

// Commands 10 and 11: copy between the guest buffer and the storage from
// the offset, never past the storage's end.
void storage_copy(launch_storage *st, const ipc_request *req, bool into_storage)
{
    const uint64_t offset = srv_arg<uint64_t>(req, 0);
    const ipc_buffer *buf = into_storage ? srv_in_buffer(req) : srv_out_buffer(req);
    // An offset of 136 or more copies nothing and still answers success.
    if (!buf || offset >= k_launch_size) return;
    // The copy is cut at the storage's end. For example, offset 128 with a 64-byte buffer copies 8
    // bytes.
    const uint64_t n = buf->size < k_launch_size - offset ? buf->size : k_launch_size - offset;
    const ipc_buffer range{buf->addr, n};
    // Only the first n bytes of the guest buffer are checked and mapped. Access is read for a
    // write into storage and write for a read out of it.
    uint8_t *guest = srv_guest(&range, into_storage ? 0 : 1);
    if (!guest) return;
    std::lock_guard<std::mutex> guard(st->lock);
    if (into_storage)
        std::memcpy(st->bytes + offset, guest, n);
    else
        std::memcpy(guest, st->bytes + offset, n);
}

void storage_accessor(service *svc, ipc_request *req, ipc_response *resp)
{
    auto *st = static_cast<launch_storage *>(svc->data);
    switch (req->cmd) {
    case 0: srv_reply<int64_t>(resp, (int64_t)k_launch_size); break;
    case 10: storage_copy(st, req, true); break;
    case 11: storage_copy(st, req, false); break;
    default: diag_unimplemented("ipc", "[am] IStorageAccessor cmd %u", req->cmd);
    }
}

void storage(service *svc, ipc_request *req, ipc_response *resp)
{
    if (req->cmd != 0) {
        diag_unimplemented("ipc", "[am] IStorage cmd %u", req->cmd);
        return;
    }
    auto *st = static_cast<launch_storage *>(svc->data);
    srv_return(resp, "IStorageAccessor", storage_accessor, storage_ref(st), storage_release);
}

void launch_parameter(const ipc_request *req, ipc_response *resp)
{
    {
        std::lock_guard<std::mutex> guard(g_am_lock);
        // Only kind 2 is served, and only once until am_reset. A second request answers
        // AM_RESULT_NO_PARAMETER.
        if (srv_arg<uint32_t>(req, 0) != k_launch_kind_preselected_user || g_am.launch_given) {
            resp->result = AM_RESULT_NO_PARAMETER;
            return;
        }
        g_am.launch_given = true;
    }
    // The storage starts zeroed: magic at 0, the flag at 4, the id at 8, and the rest of the 136
    // bytes stay zero. The initial reference belongs to the IStorage session.
    auto *st = new launch_storage{};
    st->refs = 1;
    std::memcpy(st->bytes, &k_launch_magic, 4);
    st->bytes[4] = 1;  // a user is selected
    std::memcpy(st->bytes + 8, g_user_id, 16);
    srv_return(resp, "IStorage", storage, st, storage_release);
}

void application_functions(service *svc, ipc_request *req, ipc_response *resp)
{
    switch (req->cmd) {
    case 1: launch_parameter(req, resp); break;
    case 20: srv_reply<uint64_t>(resp, 0); break;
    case 21: {
        char code[8] = {};
        // At most 7 characters are copied, so byte 7 stays zero and the 8-byte code is always
        // terminated.
        std::strncpy(code, settings_language(), 7);
        ipc_response_put(resp, 0, code, 8);
        break;
    }
    case 23: {
        // The array initialiser pads the string with zeros to all 16 bytes.
        char version[16] = "2.0.0";
        ipc_response_put(resp, 0, version, 16);
        break;
    }
    case 40: srv_reply<uint8_t>(resp, 0); break;
    case 130:
    case 140: srv_copy_handle(resp, srv_new_event()); break;
    default: unimplemented(svc->name, req);
    }
}

struct proxy_row {
    uint32_t cmd;
    const char *name;
    service_handler handler;
};

// Maps each IApplicationProxy command to the interface it opens. Rows with nothing_served open
// sessions that log and answer 16 zero bytes to every command.
const proxy_row k_proxy[] = {
    {0, "ICommonStateGetter", common_state_getter},
    {1, "ISelfController", self_controller},
    {2, "IWindowController", window_controller},
    {3, "IAudioController", nothing_served},
    {4, "IDisplayController", nothing_served},
    {10, "IProcessWindingController", nothing_served},
    {11, "ILibraryAppletCreator", nothing_served},
    {20, "IApplicationFunctions", application_functions},
    {1000, "IDebugFunctions", nothing_served},
};

void application_proxy(service *svc, ipc_request *req, ipc_response *resp)
{
    // A linear search; commands not in the table get the report and no session.
    for (const proxy_row &row : k_proxy)
        if (row.cmd == req->cmd) {
            srv_return(resp, row.name, row.handler);
            return;
        }
    unimplemented(svc->name, req);
}

void applet_oe(service *svc, ipc_request *req, ipc_response *resp)
{
    // The event and its focus message exist before any ICommonStateGetter session can be opened.
    ensure_event();
    if (req->cmd == 0)
        srv_return(resp, "IApplicationProxy", application_proxy);
    else
        unimplemented(svc->name, req);
}

}  // namespace

TAVO_SVC_ROW("appletOE", applet_oe);
TAVO_RST_ROW(am_reset);

extern "C" void am_reset(void)
{
    // Takes the locks in the same order as ensure_event. Clearing the event pointer makes the next
    // appletOE request create a new event and queue the focus message again.
    std::lock_guard<std::mutex> guard(g_am_lock);
    pthread_mutex_lock(&g_klock);
    g_am.event = nullptr;
    g_am.handle = 0;
    g_am.head = g_am.count = 0;
    pthread_mutex_unlock(&g_klock);
    // Cleared under g_am_lock only, like every other access to the flag.
    g_am.launch_given = false;
}
