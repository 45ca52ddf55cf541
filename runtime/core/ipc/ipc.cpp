/* Sessions, domains and the request path: a message in the calling thread's
 * buffer goes to the session's service (or a domain object), and the answer
 * is written back over it.
 *
 * Several guest threads open, clone and close sessions of one service at the
 * same time, so reference counts, domain slots and the session fields change
 * only under one IPC mutex. It is never held while a handler or a close
 * callback runs, nor while the kernel lock is taken. A service is pinned
 * (one more reference) while its handler runs, so that a close on another
 * thread cannot run its close callback under the handler's feet; the
 * callback then runs when the handler is done. */
#include "runtime/core/ipc/ipc.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/diag/diag_coverage.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/ipc/ipc_domain.h"
#include "runtime/core/ipc/ipc_message.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/plat/plat.h"

namespace {

constinit std::mutex g_ipc_lock;
std::atomic<bool> g_logged_dropped{false};

void run_close(service *s)
{
    if (s && s->close) s->close(s);
}

/* Lowers the reference count; true when it went from 1 to 0, in which case
 * the caller runs the close callback after releasing the lock. */
bool unref_locked(service *s) { return s && --s->refs == 0; }

void unref(service *s)
{
    bool closed;
    {
        std::lock_guard<std::mutex> guard(g_ipc_lock);
        closed = unref_locked(s);
    }
    if (closed) run_close(s);
}

kernel_session *session_alloc(service *svc, ipc_domain *domain)
{
    auto *sess = static_cast<kernel_session *>(std::calloc(1, sizeof(kernel_session)));
    if (!sess) {
        rt_fatal("FATAL: out of memory creating a session\n");
    }
    sess->hdr.type = KOBJ_SESSION;
    sess->service = svc;
    sess->domain = domain;
    return sess;
}

const char *name_of(const service *s) { return s && s->name ? s->name : "?"; }

/* The message area of the request; null (logged) when it is not guest
 * memory. Without a guest window (tests of services) any address serves. */
uint8_t *message_area(guest_cpu *cpu)
{
    const uint64_t addr = cpu->tpidrro_el0;
    if (plat_guest_low() && !plat_guest_contains(addr, IPC_MESSAGE_SIZE)) {
        std::fprintf(stderr, "[ipc] message buffer %llx lies outside guest memory\n", (unsigned long long)addr);
        return nullptr;
    }
    return reinterpret_cast<uint8_t *>(addr);
}

/* Every buffer of a request lies wholly inside guest memory, or the request
 * is refused before its handler runs: handlers read and write these ranges
 * on the guest's word, and a C descriptor's 48-bit address can name host
 * memory. Empty buffers touch nothing and pass. Without a guest window
 * (tests of services) the message area rule applies: any address serves. */
bool buffers_inside(const ipc_request &q, const service *svc)
{
    if (!plat_guest_low()) return true;
    const struct {
        const ipc_buffer *list;
        uint32_t count;
        char kind;
    } kinds[] = {{q.x, q.x_count, 'X'}, {q.a, q.a_count, 'A'}, {q.b, q.b_count, 'B'}, {q.c, q.c_count, 'C'}};
    for (const auto &k : kinds)
        for (uint32_t i = 0; i < k.count; i++) {
            const ipc_buffer &b = k.list[i];
            if (b.size == 0 || plat_guest_contains(b.addr, b.size)) continue;
            std::fprintf(stderr, "[ipc] %s cmd %u: %c buffer %llx+%llx lies outside guest memory, refused\n",
                         name_of(svc), q.cmd, k.kind, (unsigned long long)b.addr, (unsigned long long)b.size);
            return false;
        }
    return true;
}

void reply(uint8_t *msg, const ipc_response &resp, bool domain, const uint32_t *ids, uint32_t nids,
           const service *target, uint32_t cmd)
{
    const uint32_t written = ipc_message_reply(msg, &resp, domain, ids, nids);
    const uint32_t wanted = resp.data_size < IPC_RESPONSE_DATA ? resp.data_size : IPC_RESPONSE_DATA;
    if (written < wanted)
        std::fprintf(stderr, "[ipc] reply of %u bytes from %s cmd %u cut to %u (the message area holds %d bytes)\n",
                     wanted, name_of(target), cmd, written, IPC_MESSAGE_SIZE);
}

void reply_empty(uint8_t *msg)
{
    static const ipc_response empty{};
    ipc_message_reply(msg, &empty, false, nullptr, 0);
}

/* Turns the returned objects into object ids (domain) or move handles of
 * new sessions. When they do not fit, none is attached and the reply
 * carries IPC_RESULT_OUT_OF_SLOTS. */
uint32_t attach_objects(ipc_response &resp, ipc_domain *domain, uint32_t *ids, const service *target, uint32_t cmd)
{
    const uint32_t n = resp.object_count < IPC_MAX_ITEMS ? resp.object_count : IPC_MAX_ITEMS;
    if (n == 0) return 0;
    bool fits;
    if (domain) {
        std::lock_guard<std::mutex> guard(g_ipc_lock);
        fits = ipc_domain_free_slots(domain) >= n;
        for (uint32_t i = 0; fits && i < n; i++) {
            ids[i] = ipc_domain_insert(domain, resp.objects[i]);
            resp.objects[i]->refs++;
        }
    } else {
        fits = resp.move_count + n <= IPC_MAX_ITEMS;
        for (uint32_t i = 0; fits && i < n; i++) resp.move_handles[resp.move_count++] = ipc_session_open(resp.objects[i]);
    }
    if (fits) return domain ? n : 0;
    std::fprintf(stderr, "[ipc] no room for %u returned objects of %s cmd %u (%s)\n", n, name_of(target), cmd,
                 domain ? "domain slots taken" : "move handles taken");
    resp.result = IPC_RESULT_OUT_OF_SLOTS;
    // Nothing refers to them: they go away now.
    for (uint32_t i = 0; i < n; i++) {
        bool unused;
        {
            std::lock_guard<std::mutex> guard(g_ipc_lock);
            unused = resp.objects[i]->refs == 0;
        }
        if (unused) run_close(resp.objects[i]);
    }
    return 0;
}

uint32_t handle_control(uint8_t *msg, const ipc_message &m, kernel_session *sess, service *svc, uint32_t handle)
{
    std::fprintf(stderr, "[ipc] control %u on %s (handle %x)\n", m.control_cmd, name_of(svc), handle);
    ipc_response resp{};
    switch (m.control_cmd) {
    case 0: {  // convert to a domain: the session's reference moves to slot 1
        std::lock_guard<std::mutex> guard(g_ipc_lock);
        if (!sess->domain) {
            sess->domain = ipc_domain_new(sess->service);
            if (!sess->domain) {
                rt_fatal("FATAL: out of memory creating a domain\n");
            }
        }
        const uint32_t one = 1;
        ipc_response_put(&resp, 0, &one, 4);
        break;
    }
    case 2:
    case 4: {  // clone: a new session on the same service, sharing the domain table
        kernel_session *copy;
        {
            std::lock_guard<std::mutex> guard(g_ipc_lock);
            copy = session_alloc(sess->service, sess->domain);
            // A domain session's reference lives in its slot 1 and is given
            // back by closing that object; a clone of it takes none.
            if (!sess->domain && sess->service) sess->service->refs++;
        }
        resp.move_handles[resp.move_count++] = kernel_new_handle(&copy->hdr);
        break;
    }
    case 3: {  // pointer buffer size
        const uint16_t size = 0x8000;
        ipc_response_put(&resp, 0, &size, 2);
        resp.data_size = 4;
        break;
    }
    default:
        std::fprintf(stderr, "[ipc] control cmd %u\n", m.control_cmd);
        break;
    }
    ipc_message_reply(msg, &resp, false, nullptr, 0);
    return 0;
}

void log_bad_magic(const uint8_t *msg, const service *svc, bool domain)
{
    char line[24 * 9 + 128];
    int len = std::snprintf(line, sizeof line, "[ipc] bad SFCI magic on %s (domain=%d):", name_of(svc), domain ? 1 : 0);
    for (int i = 0; i < 24 && len > 0 && (size_t)len < sizeof line; i++) {
        uint32_t w;
        std::memcpy(&w, msg + 4 * i, 4);
        len += std::snprintf(line + len, sizeof line - len, " %08x", w);
    }
    std::fprintf(stderr, "%s\n", line);
}

uint32_t handle_request(uint8_t *msg, ipc_message &m, kernel_session *sess, ipc_domain *domain, service *svc)
{
    if (m.has_domain_header && m.domain_cmd == IPC_DOMAIN_CLOSE) {
        service *closed = nullptr;
        bool last = false;
        {
            std::lock_guard<std::mutex> guard(g_ipc_lock);
            closed = ipc_domain_remove(domain, m.domain_object);
            last = unref_locked(closed);
        }
        if (last) run_close(closed);
        ipc_response resp{};
        ipc_message_reply(msg, &resp, true, nullptr, 0);
        return 0;
    }
    if (m.magic != IPC_MAGIC_SFCI) log_bad_magic(msg, svc, domain != nullptr);

    // The target, pinned while its handler runs.
    service *target;
    {
        std::lock_guard<std::mutex> guard(g_ipc_lock);
        target = m.has_domain_header ? ipc_domain_get(domain, m.domain_object) : sess->service;
        if (target) target->refs++;
    }
    if (!target) {
        if (m.has_domain_header) {
            std::fprintf(stderr, "[ipc] domain object %u missing\n", m.domain_object);
        } else {
            std::fprintf(stderr, "[ipc] SendSyncRequest on closed session %s\n", name_of(svc));
        }
        return IPC_RESULT_BAD_HANDLE;
    }
    if (diag_usage_on()) diag_use("ipc", "%s cmd %u", name_of(target), m.req.cmd);
    ipc_response resp{};
    target->handler(target, &m.req, &resp);
    unref(target);

    uint32_t ids[IPC_MAX_ITEMS] = {};
    const uint32_t nids = attach_objects(resp, m.has_domain_header ? domain : nullptr, ids, target, m.req.cmd);
    reply(msg, resp, m.has_domain_header, ids, nids, target, m.req.cmd);
    return 0;
}

}  // namespace

extern "C" {

uint32_t ipc_session_open(service *svc)
{
    kernel_session *sess;
    {
        std::lock_guard<std::mutex> guard(g_ipc_lock);
        sess = session_alloc(svc, nullptr);
        svc->refs++;
    }
    return kernel_new_handle(&sess->hdr);
}

uint32_t ipc_connect_named_port(const char *name)
{
    char text[64] = {};
    if (name) std::strncpy(text, name, sizeof text - 1);
    if (std::strcmp(text, "sm:") != 0) {
        std::fprintf(stderr, "[ipc] ConnectToNamedPort('%s') unsupported\n", text);
        return 0;
    }
    return ipc_session_open(service_lookup("sm:"));
}

uint32_t ipc_handle_request(guest_cpu *cpu, uint32_t handle)
{
    kernel_object *obj = handle_get(handle);
    if (!obj || obj->type != KOBJ_SESSION) {
        std::fprintf(stderr, "[ipc] SendSyncRequest on bad handle %x\n", handle);
        return IPC_RESULT_BAD_HANDLE;
    }
    auto *sess = reinterpret_cast<kernel_session *>(obj);
    uint8_t *msg = message_area(cpu);
    if (!msg) return KERNEL_ERR_INVALID_ADDRESS;

    service *svc;
    ipc_domain *domain;
    {
        std::lock_guard<std::mutex> guard(g_ipc_lock);
        svc = sess->service;
        domain = sess->domain;
    }
    ipc_message m;
    ipc_message_parse(msg, domain != nullptr, &m);
    if (!svc && !domain) {
        // A plain session that was closed by a close message.
        if (m.req.type == IPC_TYPE_CLOSE) return 0;
        std::fprintf(stderr, "[ipc] SendSyncRequest on closed session (handle %x)\n", handle);
        return IPC_RESULT_BAD_HANDLE;
    }
    if (m.dropped && !g_logged_dropped.exchange(true))
        std::fprintf(stderr,
                     "[ipc] a request holds more than %d items of one kind or items past its %d bytes; "
                     "they are skipped (logged once)\n",
                     IPC_MAX_ITEMS, IPC_MESSAGE_SIZE);

    switch (m.req.type) {
    case IPC_TYPE_CLOSE: {
        std::fprintf(stderr, "[ipc] close session %s (handle %x)\n", name_of(svc), handle);
        service *closed = nullptr;
        bool last = false;
        {
            std::lock_guard<std::mutex> guard(g_ipc_lock);
            // A second close of the same session must not lower the count
            // again: the session forgets its service.
            if (!sess->domain && sess->service) {
                closed = sess->service;
                sess->service = nullptr;
                last = unref_locked(closed);
            }
        }
        if (last) run_close(closed);
        return 0;
    }
    case IPC_TYPE_CONTROL:
    case IPC_TYPE_CONTROL_CTX:
        return handle_control(msg, m, sess, svc, handle);
    case IPC_TYPE_REQUEST:
    case IPC_TYPE_REQUEST_CTX:
        if (!buffers_inside(m.req, svc)) return KERNEL_ERR_INVALID_ADDRESS;
        return handle_request(msg, m, sess, domain, svc);
    default:
        std::fprintf(stderr, "[ipc] message type %u\n", m.req.type);
        reply_empty(msg);
        return 0;
    }
}

}  // extern "C"
