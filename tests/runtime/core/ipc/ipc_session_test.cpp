// Sessions, domains and the request path, driven through the IPC test kit
// the way the game's client code talks: requests in a thread's message
// buffer, ipc_handle_request, replies read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/diag/diag_coverage.h"
#include "runtime/core/diag/diag_internal.h"
#include "runtime/core/ipc/ipc.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/plat/plat.h"
#include "tests/support/ipc_kit.h"
#include "tests/support/test_util.h"

namespace {

using ipc_kit::reply;
using ipc_kit::request;

// ---- test services ----

struct seen_request {
    // The command number the handler was called with.
    uint32_t cmd;
    // Raw data size as the handler saw it. This is zero when the request carried eight raw words
    // or fewer.
    uint64_t data_size;
    uint64_t pid;
    // A copy of the request's raw data bytes.
    std::vector<uint8_t> data;
    std::vector<uint32_t> copy, move;
    // One copy of each buffer descriptor list, in message order.
    std::vector<ipc_buffer> x, a, b, c;
    std::string service;
};
// thread_local so the concurrent test's threads never write into one shared record. Tests read it
// right after a call made on the same thread.
thread_local seen_request t_seen;

// These counters are reset in SetUp. They are atomic because ConcurrentOpenCloneAndClose makes and
// closes objects from six threads at once.
std::atomic<int> g_object_closes{0};
std::atomic<int> g_object_requests{0};

void object_close(service *svc)
{
    g_object_closes.fetch_add(1);
    (void)svc;
}

// Every command gets the same answer: the 4-byte tag that new_object stored in the service's data
// pointer.
void object_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    g_object_requests.fetch_add(1);
    t_seen.service = svc->name;
    t_seen.cmd = req->cmd;
    const uint32_t tag = (uint32_t)(uintptr_t)svc->data;
    ipc_response_put(resp, 0, &tag, 4);
}

// The tag is kept in the data pointer itself rather than in separate storage. Setting the close
// callback lets tests count how many times an object's service goes away.
service *new_object(uint32_t tag)
{
    service *s = service_new("tst:obj", object_handler, reinterpret_cast<void *>((uintptr_t)tag));
    s->close = object_close;
    return s;
}

// "tst:echo": remembers what it got; answers by command.
void echo_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    // Cleared first so that no field from an earlier request survives into this one, for example
    // data left over from a previous echo.
    t_seen = {};
    t_seen.service = svc->name;
    t_seen.cmd = req->cmd;
    t_seen.data_size = req->data_size;
    t_seen.pid = req->pid;
    t_seen.data.assign(req->data, req->data + req->data_size);
    t_seen.copy.assign(req->copy_handles, req->copy_handles + req->copy_count);
    t_seen.move.assign(req->move_handles, req->move_handles + req->move_count);
    t_seen.x.assign(req->x, req->x + req->x_count);
    t_seen.a.assign(req->a, req->a + req->a_count);
    t_seen.b.assign(req->b, req->b + req->b_count);
    t_seen.c.assign(req->c, req->c + req->c_count);
    switch (req->cmd) {
    case 10:  // one object
        // The tag comes from the first 4 data bytes, or is 0 when the request carried fewer than
        // 4.
        ipc_return_object(resp, new_object(req->data_size >= 4 ? *(const uint32_t *)req->data : 0));
        break;
    case 11:  // two objects
        ipc_return_object(resp, new_object(1));
        ipc_return_object(resp, new_object(2));
        break;
    case 20:  // more data than a reply holds
        // Fills the whole response data. OversizedReplyStaysInsideTheMessageArea expects this to
        // be cut to 224 bytes.
        for (uint32_t i = 0; i < IPC_RESPONSE_DATA; i++) resp->data[i] = (uint8_t)i;
        resp->data_size = IPC_RESPONSE_DATA;
        break;
    case 21:  // a copy handle back
        resp->copy_handles[0] = 0x1234;
        resp->copy_count = 1;
        break;
    default:  // echo
        // Echoes the data back with a result of 0x100 plus the command. For example, cmd 7 answers
        // 0x107.
        ipc_response_put(resp, 0, req->data, (uint32_t)req->data_size);
        resp->result = 0x100 + req->cmd;
        break;
    }
}
// Makes tst:echo a name that sm's GetService can find.
TAVO_SVC_ROW("tst:echo", echo_handler);

void eight_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    (void)req;
    t_seen.service = svc->name;
    resp->result = 0x88;
}
// Exactly eight characters long. GetServiceUsesEightCharactersOfTheName must reach it from the
// nine-character name "tst:abcdE".
TAVO_SVC_ROW("tst:abcd", eight_handler);

// A request to one object of a domain session.
request to_object(uint32_t cmd, uint32_t object)
{
    // Marks the request as a domain message addressed to the given object id.
    request q(cmd);
    q.domain = true;
    q.object = object;
    return q;
}

class Ipc : public testing::Test {
protected:
    // A call with its standard-error lines in *err.
    reply logged_call(uint32_t h, const request &q, std::string *err, bool domain = false)
    {
        // Captures only this call's output, so each check sees just the lines that call produced.
        testing::internal::CaptureStderr();
        reply r = t.call(h, q, domain);
        *err = testing::internal::GetCapturedStderr();
        return r;
    }
    // The request was delivered and answered with result, and err holds line.
    static void expect_answered(const reply &r, uint32_t result, const std::string &err, const char *line)
    {
        EXPECT_EQ(r.rc, 0u);
        EXPECT_TRUE(r.written);
        EXPECT_EQ(r.result, result);
        EXPECT_NE(err.find(line), std::string::npos) << err;
    }
    void SetUp() override
    {
        // Each test starts with its own sm session handle and counters at zero.
        sm = ipc_kit::connect_sm();
        ASSERT_NE(sm, 0u);
        g_object_closes = 0;
        g_object_requests = 0;
    }
    // Handles go with the kernel's reset; sessions and services stay.
    void TearDown() override { kernel_reset(); }
    // Kit thread 0. OversizedReplyStaysInsideTheMessageArea uses thread 1 as the neighbour, and
    // the concurrent test uses 2 and up, so no two threads share a message slot.
    ipc_kit::thread t{0};
    uint32_t sm = 0;
};

// ---- ports and the service manager ----

TEST_F(Ipc, OnlySmIsANamedPort)
{
    testing::internal::CaptureStderr();
    // Any name other than sm's port is refused with handle 0.
    EXPECT_EQ(ipc_connect_named_port("fsp-srv"), 0u);
    EXPECT_EQ(ipc_connect_named_port("sm:x"), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ipc] ConnectToNamedPort('fsp-srv') unsupported\n"), std::string::npos);
    // The handle from SetUp must name a session object.
    kernel_object *o = handle_get(sm);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->type, (uint32_t)KOBJ_SESSION);
}

TEST_F(Ipc, GetServiceOfARegisteredService)
{
    testing::internal::CaptureStderr();
    const uint32_t h = ipc_kit::get_service(t, sm, "tst:echo");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(h, 0u);
    EXPECT_NE(h, sm);
    EXPECT_NE(err.find("[sm] GetService tst:echo\n"), std::string::npos);
    reply r = t.call(h, request(7).arg(uint64_t(0x1122334455667788)));
    EXPECT_EQ(r.rc, 0u);
    ASSERT_TRUE(r.written);
    EXPECT_EQ(r.result, 0x107u);
    EXPECT_EQ(r.get<uint64_t>(0), 0x1122334455667788u);
    EXPECT_EQ(t_seen.service, "tst:echo");
    EXPECT_EQ(t_seen.data_size, 8u);
}

TEST_F(Ipc, GetServiceUsesEightCharactersOfTheName)
{
    // The buffer sent is 16 bytes long. Only the first eight characters, "tst:abcd", pick the
    // service, and its 0x88 result proves which one answered.
    char name[16] = "tst:abcdE";  // 9 characters
    request req(1);
    req.bytes(name, sizeof name);
    reply r = t.call(sm, req);
    ASSERT_EQ(r.move_handles.size(), 1u);
    reply s = t.call(r.move_handles[0], request(0));
    EXPECT_EQ(s.result, 0x88u);
    EXPECT_EQ(t_seen.service, "tst:abcd");
}

TEST_F(Ipc, UnknownServiceGetsTheLoggingStub)
{
    tavo_test::TempDir tmp;
    // The coverage path is set before the reset, so the reset starts the file over at that path.
    // The variable is removed and coverage reset again at the end.
    setenv("TAVO_HLE_COVERAGE", tmp.file("cov.txt").c_str(), 1);
    diag_coverage_reset();
    testing::internal::CaptureStderr();
    const uint32_t h = ipc_kit::get_service(t, sm, "nosuch");
    ASSERT_NE(h, 0u);
    request req(5);
    req.arg(uint64_t(1));
    req.x.push_back({0x7100000000, 0x10});
    req.b.push_back({0x7100001000, 0x20});
    reply r = t.call(h, req);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.rc, 0u);
    ASSERT_TRUE(r.written);
    EXPECT_EQ(r.result, 0u);
    // 64 zero bytes after the "SFCO" header.
    ASSERT_EQ(r.data.size(), 64u);
    for (uint8_t b : r.data) EXPECT_EQ(b, 0);
    EXPECT_NE(err.find("[ipc] no HLE implementation for service 'nosuch', using logging stub\n"), std::string::npos);
    // The descriptor counts logged for the stub are x1 a0 b1 c0, matching the one X and one B
    // buffer added above.
    EXPECT_NE(err.find("[ipc] STUB nosuch cmd 5 (in 8 bytes, x1 a0 b1 c0) -> ok\n"), std::string::npos) << err;
    EXPECT_EQ(tavo_test::read_file(tmp.file("cov.txt")),
              "service\tnosuch\t1\nipc\t[stub service] nosuch cmd 5\t1\n");
    // Its last session going away is logged once.
    const uint32_t c = ipc_kit::clone(t, h);
    testing::internal::CaptureStderr();
    ipc_kit::close_message(t, h);
    ipc_kit::close_message(t, c);
    ipc_kit::close_message(t, c);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[ipc] last session of stub service nosuch closed\n"),
              err.rfind("[ipc] last session of stub service nosuch closed\n"));
    EXPECT_NE(err.find("[ipc] last session of stub service nosuch closed\n"), std::string::npos);
    unsetenv("TAVO_HLE_COVERAGE");
    diag_coverage_reset();
}

TEST_F(Ipc, SmAnswersOtherCommands)
{
    std::string err;
    // sm command 0 is answered with result 0. Unknown command 9 is also answered with result 0 and
    // is logged.
    expect_answered(logged_call(sm, request(0), &err), 0, err, "");
    expect_answered(logged_call(sm, request(9), &err), 0, err, "[sm] unknown cmd 9\n");
}

// ---- what a handler sees and what the guest gets back ----

TEST_F(Ipc, RequestItemsReachTheHandler)
{
    const uint32_t h = ipc_kit::get_service(t, sm, "tst:echo");
    request req(3);
    // Every kind of request item is set at once to check that each reaches the handler unchanged.
    req.send_pid = true;
    req.pid = 0xABCDEF;
    req.copy_handles = {0x111, 0x112};
    req.move_handles = {0x113};
    req.x = {{0x7100000010, 0x40}};
    req.a = {{0x7240000000, 0x23456789}};
    req.b = {{0x7090000200, 0x100}, {0x7100002000, 8}};
    req.c = {{0x7200000040, 0x80}};
    req.arg(uint32_t(0xCAFE)).arg(uint32_t(0xF00D));
    reply r = t.call(h, req);
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(t_seen.pid, 0xABCDEFu);
    EXPECT_EQ(t_seen.copy, (std::vector<uint32_t>{0x111, 0x112}));
    EXPECT_EQ(t_seen.move, (std::vector<uint32_t>{0x113}));
    ASSERT_EQ(t_seen.x.size(), 1u);
    EXPECT_EQ(t_seen.x[0].addr, 0x7100000010u);
    ASSERT_EQ(t_seen.a.size(), 1u);
    EXPECT_EQ(t_seen.a[0].size, 0x23456789u);
    ASSERT_EQ(t_seen.b.size(), 2u);
    EXPECT_EQ(t_seen.b[1].addr, 0x7100002000u);
    ASSERT_EQ(t_seen.c.size(), 1u);
    EXPECT_EQ(t_seen.c[0].addr, 0x7200000040u);
    EXPECT_EQ(t_seen.c[0].size, 0x80u);
    ASSERT_EQ(t_seen.data.size(), 8u);
    EXPECT_EQ(*(uint32_t *)t_seen.data.data(), 0xCAFEu);
}

TEST_F(Ipc, BuffersOutsideGuestMemoryAreRefusedBeforeTheHandler)
{
    // A handler trusts its buffers: one that names host memory (a C
    // descriptor carries 48 bits), runs past the window's end or starts
    // below it is refused with the kernel's invalid-address result, the
    // handler never runs and the message stays as the guest wrote it.
    const uint32_t h = ipc_kit::get_service(t, sm, "tst:echo");
    static uint8_t host_page[4096];
    const uint64_t host = (uint64_t)(uintptr_t)host_page;
    // A C descriptor carries 48 address bits, so the host address must fit before it can be sent.
    ASSERT_LT(host, 1ull << 48);
    struct Case {
        const char *what;
        char kind;
        ipc_buffer buf;
    };
    const Case refused[] = {
        {"C at a host address", 'C', {host, 0x100}},
        {"B at a host address", 'B', {host & 0xFFFFFFFFFull, 0x100}},
        {"X below the window", 'X', {0x1000, 0x40}},
        {"A across the window's end", 'A', {PLAT_GUEST_HIGH - 0x10, 0x20}},
        {"B ending one byte past", 'B', {PLAT_GUEST_HIGH - 0x100, 0x101}},
        {"C starting at the end", 'C', {PLAT_GUEST_HIGH, 1}},
    };
    for (const Case &c : refused) {
        request req(3);
        req.arg(uint32_t(7));
        req.x = {{0x7100000000, 0x10}};  // a good buffer beside the bad one
        (c.kind == 'X' ? req.x : c.kind == 'A' ? req.a : c.kind == 'B' ? req.b : req.c).push_back(c.buf);
        t_seen = {};
        // The host page is filled with a pattern before each case and checked afterwards, to prove
        // that no handler or reply wrote to it.
        std::memset(host_page, 0xA5, sizeof host_page);
        ipc_kit::write_request(t.message(), req);
        // A snapshot of the message taken before the call. The check after the call compares
        // against it to show the guest's message is unchanged.
        std::vector<uint8_t> before(t.message(), t.message() + IPC_MESSAGE_SIZE);
        testing::internal::CaptureStderr();
        guest_cpu cpu = t.cpu;
        const uint32_t rc = ipc_handle_request(&cpu, h);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, KERNEL_ERR_INVALID_ADDRESS) << c.what;
        EXPECT_TRUE(t_seen.service.empty()) << c.what << ": the handler ran";
        EXPECT_EQ(std::vector<uint8_t>(t.message(), t.message() + IPC_MESSAGE_SIZE), before) << c.what;
        EXPECT_NE(log.find(std::string(" buffer ")), std::string::npos) << log;
        for (uint8_t byte : host_page) ASSERT_EQ(byte, 0xA5) << c.what;
    }
    // Empty buffers touch nothing: any address passes.
    request empty(3);
    // Zero-size buffers are accepted whatever their address, even 0 or a host address.
    empty.b = {{0, 0}};
    empty.c = {{host, 0}};
    t_seen = {};
    reply r = t.call(h, empty);
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(t_seen.service, "tst:echo");
    // The last byte of the window is fine.
    request last(3);
    // Ends exactly at PLAT_GUEST_HIGH, so the window's end is exclusive. The 0x101-byte case
    // above, one byte longer, is refused.
    last.b = {{PLAT_GUEST_HIGH - 0x100, 0x100}};
    EXPECT_EQ(t.call(h, last).rc, 0u);
}

TEST_F(Ipc, EightRawWordsGiveNoData)
{
    const uint32_t h = ipc_kit::get_service(t, sm, "tst:echo");
    reply r = t.call(h, request(4));  // the kit writes 8 raw words for no data
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(t_seen.data_size, 0u);
}

TEST_F(Ipc, TwoObjectsOnAPlainSessionAreTwoMoveHandles)
{
    const uint32_t h = ipc_kit::get_service(t, sm, "tst:echo");
    // On a plain session each of the two returned objects becomes a move handle.
    reply r = t.call(h, request(11));
    ASSERT_EQ(r.move_handles.size(), 2u);
    uint32_t w1;
    // Word 1 of the reply left in the message. Bit 31 is its special-header flag, which has to be
    // set for the reply to carry handles.
    std::memcpy(&w1, t.message() + 4, 4);
    EXPECT_TRUE(w1 >> 31);
    reply a = t.call(r.move_handles[0], request(0));
    reply b = t.call(r.move_handles[1], request(0));
    EXPECT_EQ(a.get<uint32_t>(0), 1u);
    EXPECT_EQ(b.get<uint32_t>(0), 2u);
}

TEST_F(Ipc, HandlesInTheResponseReachTheReply)
{
    const uint32_t h = ipc_kit::get_service(t, sm, "tst:echo");
    reply r = t.call(h, request(21));
    EXPECT_EQ(r.copy_handles, (std::vector<uint32_t>{0x1234}));
}

TEST_F(Ipc, OversizedReplyStaysInsideTheMessageArea)
{
    const uint32_t h = ipc_kit::get_service(t, sm, "tst:echo");
    // The rest of this thread's 512-byte slot and the next slot hold
    // patterns that the reply must not touch.
    uint8_t *slot = t.message();
    // The second half of this thread's 512-byte slot and the whole of thread 1's slot get patterns
    // that the reply must leave intact.
    std::memset(slot + 256, 0xA5, 256);
    ipc_kit::thread neighbour(1);
    std::memset(neighbour.message(), 0x5A, 512);
    std::string err;
    reply r = logged_call(h, request(20), &err);
    EXPECT_EQ(r.rc, 0u);
    // 224 bytes is 256 minus 16 header bytes and 16 bytes of SFCO header.
    EXPECT_EQ(r.data.size(), 224u);
    EXPECT_EQ(r.data[223], 223);
    for (int i = 256; i < 512; i++) ASSERT_EQ(slot[i], 0xA5) << i;
    for (int i = 0; i < 512; i++) ASSERT_EQ(neighbour.message()[i], 0x5A) << i;
    EXPECT_NE(err.find("[ipc] reply of 512 bytes from tst:echo cmd 20 cut to 224"), std::string::npos) << err;
}

TEST_F(Ipc, UsageRecordsServiceCommands)
{
    tavo_test::TempDir tmp;
    // The usage path is set before the reset and cleared after it. The sm: cmd 1 entry comes from
    // get_service.
    setenv("TAVO_USAGE", tmp.file("usage.txt").c_str(), 1);
    diag_coverage_reset();
    const uint32_t h = ipc_kit::get_service(t, sm, "tst:echo");
    t.call(h, request(7));
    t.call(h, request(7));
    EXPECT_EQ(diag_usage_count("ipc", "tst:echo cmd 7"), 2u);
    EXPECT_EQ(diag_usage_count("ipc", "sm: cmd 1"), 1u);
    unsetenv("TAVO_USAGE");
    diag_coverage_reset();
}

// ---- bad handles, messages and control ----

TEST_F(Ipc, BadHandles)
{
    uint32_t w = 0, r = 0;
    // r is a valid handle, but to an event rather than a session, so it fails just like 0, 0x9999
    // and 256.
    kernel_create_event_pair(&w, &r);
    for (uint32_t h : {0u, 0x9999u, 256u, r}) {
        std::string err;
        reply rep = logged_call(h, request(1), &err);
        EXPECT_EQ(rep.rc, IPC_RESULT_BAD_HANDLE) << h;
        EXPECT_FALSE(rep.written);
        char line[64];
        std::snprintf(line, sizeof line, "[ipc] SendSyncRequest on bad handle %x\n", h);
        EXPECT_NE(err.find(line), std::string::npos) << err;
    }
}

TEST_F(Ipc, BadMagicIsLoggedAndHandled)
{
    const uint32_t h = ipc_kit::get_service(t, sm, "tst:echo");
    request req(6);
    // A wrong magic is logged but the request is still handled, so the echo answers 0x106.
    req.magic = 0x12345678;
    std::string err;
    reply r = logged_call(h, req, &err);
    EXPECT_TRUE(r.written);
    EXPECT_EQ(r.result, 0x106u);
    const auto at = err.find("[ipc] bad SFCI magic on tst:echo (domain=0): 00000004 00000008");
    ASSERT_NE(at, std::string::npos) << err;
    const std::string line = err.substr(at, err.find('\n', at) - at);
    // Six spaces in the line's prefix plus one before each of the 24 dumped words.
    EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 6 + 24);  // 24 words
}

TEST_F(Ipc, ControlCommands)
{
    const uint32_t h = ipc_kit::get_service(t, sm, "tst:echo");
    request size(3);
    // Control message type 5. Command 3 answers 4 bytes whose low 16 bits are 0x8000.
    size.type = 5;
    reply r = t.call(h, size);
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.data.size(), 4u);
    EXPECT_EQ(r.get<uint16_t>(0), 0x8000u);
    request other(9);
    other.type = 5;
    std::string err;
    r = logged_call(h, other, &err);
    EXPECT_TRUE(r.written);
    EXPECT_TRUE(r.data.empty());
    EXPECT_NE(err.find("[ipc] control 9 on tst:echo"), std::string::npos);
    EXPECT_NE(err.find("[ipc] control cmd 9\n"), std::string::npos);
    // An unknown message type 9 is logged and still answered with result 0.
    request odd(0);
    odd.type = 9;
    expect_answered(logged_call(h, odd, &err), 0, err, "[ipc] message type 9\n");
}

// ---- domains ----

TEST_F(Ipc, DomainObjects)
{
    const uint32_t h = ipc_kit::get_service(t, sm, "tst:echo");
    // Converting to a domain makes the session's own service object 1.
    EXPECT_EQ(ipc_kit::convert_to_domain(t, h), 1u);
    // Object 1 is the session's own service.
    request to1 = to_object(8, 1);
    to1.arg(uint32_t(77));
    reply r = t.call(h, to1, true);
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.result, 0x108u);
    EXPECT_EQ(r.get<uint32_t>(0), 77u);
    EXPECT_EQ(t_seen.data_size, 4u);
    // Nothing in slot 2 yet: no reply.
    request to2 = to_object(8, 2);
    std::string err;
    // A missing object gets the bad-handle code and no reply at all.
    r = logged_call(h, to2, &err, true);
    EXPECT_EQ(r.rc, IPC_RESULT_BAD_HANDLE);
    EXPECT_FALSE(r.written);
    EXPECT_NE(err.find("[ipc] domain object 2 missing\n"), std::string::npos);
    // Returned objects become ids.
    request two = to_object(11, 1);
    r = t.call(h, two, true);
    // In a domain the returned objects come back as ids 2 and 3 in the reply, not as move handles.
    EXPECT_EQ(r.objects, (std::vector<uint32_t>{2, 3}));
    EXPECT_TRUE(r.move_handles.empty());
    to2.cmd = 0;
    r = t.call(h, to2, true);
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.get<uint32_t>(0), 1u);  // the first object's tag
    // Closing an object runs its close callback once.
    r = ipc_kit::close_object(t, h, 2);
    EXPECT_TRUE(r.written);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(g_object_closes.load(), 1);
    ipc_kit::close_object(t, h, 2);
    ipc_kit::close_object(t, h, 300);
    EXPECT_EQ(g_object_closes.load(), 1);
    // The freed slot is handed out again.
    request one = to_object(10, 1);
    one.arg(uint32_t(9));
    r = t.call(h, one, true);
    EXPECT_EQ(r.objects, (std::vector<uint32_t>{2}));
}

TEST_F(Ipc, DomainWithoutFreeSlotsAnswersAnError)
{
    const uint32_t h = ipc_kit::get_service(t, sm, "tst:echo");
    ASSERT_EQ(ipc_kit::convert_to_domain(t, h), 1u);
    request one = to_object(10, 1);
    // Fills ids 2 to 255, which are all 254 free slots, so the next object finds no room.
    for (uint32_t id = 2; id <= 255; id++) {
        reply r = t.call(h, one, true);
        ASSERT_EQ(r.objects, (std::vector<uint32_t>{id}));
    }
    std::string err;
    reply r = logged_call(h, one, &err, true);
    EXPECT_EQ(r.rc, 0u);
    EXPECT_TRUE(r.written);
    EXPECT_EQ(r.result, IPC_RESULT_OUT_OF_SLOTS);
    EXPECT_TRUE(r.objects.empty());
    // The object that found no slot went away.
    EXPECT_EQ(g_object_closes.load(), 1);
    EXPECT_NE(err.find("[ipc] no room for 1 returned objects of tst:echo cmd 10"), std::string::npos);
}

// ---- clones and close messages ----

TEST_F(Ipc, CloneAndCloseRunTheCloseCallbackOnce)
{
    const uint32_t h = ipc_kit::get_service(t, sm, "tst:echo");
    reply r = t.call(h, request(10).arg(uint32_t(5)));
    ASSERT_EQ(r.move_handles.size(), 1u);
    const uint32_t obj = r.move_handles[0];
    // c1 is a clone of obj and c2 is a clone of c1. All three sessions share one object service,
    // whose callback waits for the last of them.
    const uint32_t c1 = ipc_kit::clone(t, obj);
    const uint32_t c2 = ipc_kit::clone(t, c1);
    ASSERT_NE(c1, 0u);
    ASSERT_NE(c2, 0u);
    EXPECT_EQ(t.call(c2, request(0)).get<uint32_t>(0), 5u);
    testing::internal::CaptureStderr();
    ipc_kit::close_message(t, obj);
    ipc_kit::close_message(t, obj);  // twice on one session: counted once
    ipc_kit::close_message(t, c1);
    EXPECT_EQ(g_object_closes.load(), 0);
    ipc_kit::close_message(t, c2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_object_closes.load(), 1);
    EXPECT_NE(err.find("[ipc] close session tst:obj (handle"), std::string::npos);
    // A closed session takes no more requests.
    testing::internal::CaptureStderr();
    // c2's handle no longer works once its session is closed.
    EXPECT_EQ(t.call(c2, request(0)).rc, IPC_RESULT_BAD_HANDLE);
    testing::internal::GetCapturedStderr();
}

TEST_F(Ipc, ClonesOfADomainShareItsTable)
{
    const uint32_t h = ipc_kit::get_service(t, sm, "tst:echo");
    ASSERT_EQ(ipc_kit::convert_to_domain(t, h), 1u);
    request two = to_object(11, 1);
    reply r = t.call(h, two, true);
    ASSERT_EQ(r.objects.size(), 2u);
    const uint32_t c = ipc_kit::clone(t, h);
    // Object 3, made through h, is reached through the clone, so clones share one table.
    request to3 = to_object(0, r.objects[1]);
    EXPECT_EQ(t.call(c, to3, true).get<uint32_t>(0), 2u);
    // A close message on a domain session leaves its objects alone.
    testing::internal::CaptureStderr();
    ipc_kit::close_message(t, c);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(t.call(h, to3, true).get<uint32_t>(0), 2u);
    ipc_kit::close_object(t, c, r.objects[1]);
    // close_object sent through the clone removes the object from the shared table, so h loses it
    // too.
    EXPECT_EQ(t.call(h, to3, true).rc, IPC_RESULT_BAD_HANDLE);
    EXPECT_EQ(g_object_closes.load(), 1);
}

// ---- many threads at once ----

TEST_F(Ipc, ConcurrentOpenCloneAndClose)
{
    constexpr int k_threads = 6, k_rounds = 150;
    const uint32_t h = ipc_kit::get_service(t, sm, "tst:echo");
    reply r = t.call(h, request(10).arg(uint32_t(1)));
    ASSERT_EQ(r.move_handles.size(), 1u);
    const uint32_t shared = r.move_handles[0];
    const uint32_t dom = ipc_kit::get_service(t, sm, "tst:echo");
    ASSERT_EQ(ipc_kit::convert_to_domain(t, dom), 1u);
    std::atomic<int> objects_made{0};
    std::vector<std::thread> threads;
    testing::internal::CaptureStderr();
    for (int i = 0; i < k_threads; i++)
        threads.emplace_back([&, i] {
            // Each worker uses its own kit thread, starting at 2, so message slots never overlap
            // with threads 0 and 1.
            ipc_kit::thread me(2 + i);
            for (int k = 0; k < k_rounds; k++) {
                // Clones of one shared session, used and closed.
                const uint32_t c = ipc_kit::clone(me, shared);
                EXPECT_EQ(me.call(c, request(0)).get<uint32_t>(0), 1u);
                // Each clone gets a close message and then its handle is closed. The shared
                // object's callback does not run, because the shared session stays open.
                ipc_kit::close_message(me, c);
                ipc_kit::close_handle(me, c);
                // Objects of one shared domain, made and closed.
                request one = to_object(10, 1);
                reply got = me.call(dom, one, true);
                // At most six objects are open at once, and 254 slots are free, so every round
                // should get exactly one. The final count checks that it did.
                if (got.objects.size() == 1) {
                    objects_made.fetch_add(1);
                    request use = to_object(0, got.objects[0]);
                    EXPECT_EQ(me.call(dom, use, true).rc, 0u);
                    ipc_kit::close_object(me, dom, got.objects[0]);
                }
            }
        });
    for (auto &th : threads) th.join();
    testing::internal::GetCapturedStderr();
    // Every domain object was closed exactly once; the shared session still
    // holds its service.
    EXPECT_EQ(objects_made.load(), k_threads * k_rounds);
    EXPECT_EQ(g_object_closes.load(), k_threads * k_rounds);
    testing::internal::CaptureStderr();
    ipc_kit::close_message(t, shared);
    testing::internal::GetCapturedStderr();
    // Closing the shared session, the last one of its object service, runs that service's close
    // callback once.
    EXPECT_EQ(g_object_closes.load(), k_threads * k_rounds + 1);
}

}  // namespace
