// "appletOE", "apm" and "lm" driven by real IPC requests (the IPC test kit):
// the message queue and its event, every command table, the launch storage
// and its accessor's bounds, log packets, and the exit request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/kernel/kernel.h"
#include "runtime/services/acc.h"
#include "runtime/services/am.h"
#include "tests/runtime/services/fs_test_util.h"
#include "tests/support/ipc_kit.h"

using fs_test::guest_alloc;
using ipc_kit::reply;
using ipc_kit::request;

namespace {

// Each test resets the applet state, so the message queue starts fresh. It also clears both
// environment variables before and after, since the display and mode commands read them.
class Applet : public testing::Test {
protected:
    ipc_kit::thread t{7};
    uint32_t oe = 0;

    void SetUp() override
    {
        am_reset();
        unsetenv("TAVO_HANDHELD");
        unsetenv("TOLVENAR_DISPLAY_W");
        // oe is the appletOE session every proxy is opened from. A failed lookup stops the test in
        // SetUp.
        oe = service("appletOE");
        ASSERT_NE(oe, 0u);
    }
    void TearDown() override
    {
        unsetenv("TAVO_HANDHELD");
        unsetenv("TOLVENAR_DISPLAY_W");
    }
    uint32_t service(const char *name)
    {
        uint32_t sm = ipc_kit::connect_sm();
        uint32_t h = ipc_kit::get_service(t, sm, name);
        ipc_kit::close_handle(t, sm);
        return h;
    }
    // The interface a command returns (0 when it returned none).
    uint32_t open(uint32_t session, uint32_t cmd, const request *with = nullptr)
    {
        // When with is given, its arguments and buffers are reused and only the command number is
        // replaced.
        request r = with ? *with : request(cmd);
        r.cmd = cmd;
        reply a = t.call(session, r);
        EXPECT_EQ(a.result, 0u) << cmd;
        return a.move_handles.empty() ? 0 : a.move_handles[0];
    }
    // Opens a proxy with appletOE command 0, then returns the interface that proxy's command cmd
    // gives.
    uint32_t proxy_interface(uint32_t cmd) { return open(open(oe, 0), cmd); }
    reply call(uint32_t session, uint32_t cmd) { return t.call(session, request(cmd)); }
};

TEST_F(Applet, FirstMessageIsFocusThenTheQueueIsEmpty)
{
    const uint32_t getter = proxy_interface(0);
    reply ev = call(getter, 0);
    ASSERT_EQ(ev.copy_handles.size(), 1u);
    kernel_object *obj = handle_get(ev.copy_handles[0]);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->type, (uint32_t)KOBJ_EVENT);
    // The event is already signalled at first fetch because a focus message is waiting.
    EXPECT_EQ(obj->signalled, 1);

    reply first = call(getter, 1);
    EXPECT_EQ(first.result, 0u);
    EXPECT_EQ(first.get<uint32_t>(0), AM_MESSAGE_FOCUS_CHANGED);
    // Popping the only message clears the signal. The next pop returns the no-message result
    // instead of a value.
    EXPECT_EQ(obj->signalled, 0);
    EXPECT_EQ(call(getter, 1).result, AM_RESULT_NO_MESSAGE);

    // A reset forgets the queue: the next first request queues 15 again.
    am_reset();
    const uint32_t getter2 = proxy_interface(0);
    EXPECT_EQ(call(getter2, 1).get<uint32_t>(0), AM_MESSAGE_FOCUS_CHANGED);
    // After am_reset a new proxy hands out a different event handle.
    EXPECT_NE(call(getter2, 0).copy_handles.at(0), ev.copy_handles[0]);
}

TEST_F(Applet, DisplayAndModesFollowTheEnvironment)
{
    // When the handheld variable is set, even to "", the defaults are 1280x720 with mode 0;
    // otherwise 1920x1080 with mode 1. The width variable replaces only the width, and only when
    // it is numeric and nonzero: "wide" and "0" keep the default. So {"1", "2560"} gives 2560x720.
    struct Case {
        const char *handheld, *width;
        uint32_t w, h;
        uint8_t mode;
    } cases[] = {
        {nullptr, nullptr, 1920, 1080, 1}, {"", nullptr, 1280, 720, 0},  {nullptr, "2560", 2560, 1080, 1},
        {"1", "2560", 2560, 720, 0},       {nullptr, "wide", 1920, 1080, 1}, {nullptr, "0", 1920, 1080, 1},
    };
    const uint32_t getter = proxy_interface(0);
    for (const Case &c : cases) {
        if (c.handheld) setenv("TAVO_HANDHELD", c.handheld, 1); else unsetenv("TAVO_HANDHELD");
        if (c.width) setenv("TOLVENAR_DISPLAY_W", c.width, 1); else unsetenv("TOLVENAR_DISPLAY_W");
        reply r = call(getter, 60);
        EXPECT_EQ(r.get<uint32_t>(0), c.w) << (c.width ? c.width : "-");
        EXPECT_EQ(r.get<uint32_t>(4), c.h);
        // Command 5 replies the mode as a u8 and command 6 as a u32. Both follow the same handheld
        // rule.
        EXPECT_EQ(call(getter, 5).get<uint8_t>(0), c.mode);
        EXPECT_EQ(call(getter, 6).get<uint32_t>(0), (uint32_t)c.mode);
    }
    EXPECT_EQ(call(getter, 9).get<uint8_t>(0), 1);
    reply idle = call(getter, 8);
    EXPECT_EQ(idle.result, 0u);
    EXPECT_EQ(idle.get<uint8_t>(0), 0);
    // Commands 13 and 61 each return an event that is not yet signalled.
    for (uint32_t cmd : {13u, 61u}) {
        reply e = call(getter, cmd);
        ASSERT_EQ(e.copy_handles.size(), 1u);
        EXPECT_EQ(handle_get(e.copy_handles[0])->signalled, 0);
    }
}

TEST_F(Applet, EveryProxyCommandGivesItsInterface)
{
    const uint32_t proxy = open(oe, 0);
    // Each listed proxy command returns an interface. Command 7 succeeds without one.
    for (uint32_t cmd : {0u, 1u, 2u, 3u, 4u, 10u, 11u, 20u, 1000u}) EXPECT_NE(open(proxy, cmd), 0u) << cmd;
    reply other = call(proxy, 7);
    EXPECT_EQ(other.result, 0u);
    EXPECT_TRUE(other.move_handles.empty());
    // The interfaces the runtime serves nothing of answer 16 zero bytes.
    for (uint32_t cmd : {3u, 4u, 10u, 11u, 1000u}) {
        reply r = call(open(proxy, cmd), 5);
        EXPECT_EQ(r.result, 0u);
        EXPECT_EQ(r.data, std::vector<uint8_t>(16, 0)) << cmd;
    }
    const uint32_t self = open(proxy, 1);
    // On interface 1, command 40 replies 1 as a u64, 69 a zeroed word and 9 one copied handle.
    // Interface 2's command 1 replies a fixed u64.
    EXPECT_EQ(call(self, 40).get<uint64_t>(0), 1u);
    EXPECT_EQ(call(self, 69).data, std::vector<uint8_t>(4, 0));  // a u8 in a reply word
    EXPECT_EQ(call(self, 9).copy_handles.size(), 1u);
    EXPECT_EQ(call(open(proxy, 2), 1).get<uint64_t>(0), 0x1234u);

    const uint32_t fns = open(proxy, 20);
    EXPECT_EQ(call(fns, 20).get<uint64_t>(0), 0u);
    reply lang = call(fns, 21);
    // The language code is 8 bytes, NUL-padded after its text.
    EXPECT_EQ(std::string((const char *)lang.data.data(), 8), std::string("en-US\0\0\0", 8));
    reply version = call(fns, 23);
    ASSERT_EQ(version.data.size(), 16u);
    EXPECT_EQ(std::string((const char *)version.data.data()), "2.0.0");
    EXPECT_EQ(call(fns, 40).data, std::vector<uint8_t>(4, 0));
    for (uint32_t cmd : {130u, 140u}) EXPECT_EQ(call(fns, cmd).copy_handles.size(), 1u);
    // appletOE itself serves only command 0.
    reply unknown = call(oe, 1);
    EXPECT_EQ(unknown.result, 0u);
    EXPECT_TRUE(unknown.move_handles.empty());
}

TEST_F(Applet, LaunchParameterOnceWithItsStorage)
{
    const uint32_t fns = proxy_interface(20);
    request kind1(1), kind2(1);
    kind1.arg(uint32_t(1));
    kind2.arg(uint32_t(2));
    // Kind 1 is never available. Kind 2 is given once with a storage handle; asking a second time
    // reports no parameter.
    EXPECT_EQ(t.call(fns, kind1).result, AM_RESULT_NO_PARAMETER);
    reply got = t.call(fns, kind2);
    ASSERT_EQ(got.result, 0u);
    ASSERT_EQ(got.move_handles.size(), 1u);
    EXPECT_EQ(t.call(fns, kind2).result, AM_RESULT_NO_PARAMETER);

    // The storage's command 0 opens an accessor, whose command 0 replies the size, 136.
    const uint32_t accessor = open(got.move_handles[0], 0);
    EXPECT_EQ(call(accessor, 0).get<int64_t>(0), 136);

    // Reads: from the offset, never past the end of the storage.
    struct Read {
        uint64_t offset, buf_size, copied;
    } reads[] = {{0, 200, 136}, {130, 16, 6}, {136, 16, 0}, {~0ull, 16, 0}, {1ull << 63, 16, 0}};
    for (const Read &rd : reads) {
        const uint64_t buf = guest_alloc(rd.buf_size);
        std::memset((void *)buf, 0xAB, rd.buf_size);
        request r(11);
        r.arg(rd.offset);
        r.b.push_back({buf, rd.buf_size});
        EXPECT_EQ(t.call(accessor, r).result, 0u);
        const uint8_t *p = (const uint8_t *)buf;
        for (uint64_t i = 0; i < rd.buf_size; i++)
            if (i >= rd.copied) {
                ASSERT_EQ(p[i], 0xAB) << rd.offset << " byte " << i;
            }
        // Storage layout: a u32 magic, byte 4 equal to 1, the user id at 8..23, then zeros up to
        // 136.
        if (rd.offset == 0) {
            uint32_t magic;
            std::memcpy(&magic, p, 4);
            EXPECT_EQ(magic, 0xC79497CAu);
            EXPECT_EQ(p[4], 1);
            EXPECT_EQ(std::memcmp(p + 8, g_user_id, 16), 0);
            EXPECT_EQ(std::memcmp(p + 8, "Tolvenar\x01\0\0\0\0\0\0\x01", 16), 0);
            for (int i = 24; i < 136; i++) ASSERT_EQ(p[i], 0) << i;
        }
    }
    // A write through the accessor lands in the storage, cut at its end.
    const uint64_t src = guest_alloc(64);
    std::memset((void *)src, 0x5C, 64);
    // 64 bytes written at offset 100 keep only 36 of them, bytes 100..135. Reading 64 from offset
    // 96 returns storage bytes 96..99 (zero) in p[0..3] and the kept bytes in p[4..39].
    request w(10);
    w.arg(uint64_t(100));
    w.a.push_back({src, 64});
    EXPECT_EQ(t.call(accessor, w).result, 0u);
    const uint64_t back = guest_alloc(64);
    request r(11);
    r.arg(uint64_t(96));
    r.c.push_back({back, 64});  // only a C buffer: it is the output
    EXPECT_EQ(t.call(accessor, r).result, 0u);
    const uint8_t *p = (const uint8_t *)back;
    EXPECT_EQ(p[3], 0);
    EXPECT_EQ(p[4], 0x5C);
    EXPECT_EQ(p[39], 0x5C);
    EXPECT_EQ(p[40], 0);  // byte 136 does not exist: nothing was read there
}

TEST_F(Applet, PerformanceService)
{
    const uint32_t apm = service("apm");
    // apm command 1 replies 1 and command 7 succeeds with no data. Command 0 opens a session whose
    // command 1 replies a fixed u32 and whose command 0 replies nothing.
    EXPECT_EQ(call(apm, 1).get<uint32_t>(0), 1u);
    reply other = call(apm, 7);
    EXPECT_EQ(other.result, 0u);
    EXPECT_TRUE(other.data.empty());
    const uint32_t session = open(apm, 0);
    EXPECT_EQ(call(session, 1).get<uint32_t>(0), 0x92220008u);
    EXPECT_TRUE(call(session, 0).data.empty());
}

// A log packet: the 24-byte header, then {id, length, bytes} fields.
std::string packet(std::initializer_list<std::pair<uint8_t, std::string>> fields, size_t cut = 0)
{
    std::string p(24, 'H');
    for (const auto &f : fields) {
        p += (char)f.first;
        // The length is a single byte; no text here is longer than 250.
        p += (char)f.second.size();
        p += f.second;
    }
    // cut removes trailing bytes, so the last field's length runs past the end of the packet.
    if (cut) p.resize(p.size() - cut);
    return p;
}

TEST_F(Applet, LogPacketsPrintTheirTextFields)
{
    const std::string long_a(250, 'a');
    struct Case {
        std::string packet;
        std::string want;  // "" prints nothing
        bool x_buffer;
    } cases[] = {
        {packet({{2, "file.cpp"}, {4, "main"}, {5, "hello"}}), "[lm] file.cpp | main | hello\n", false},
        {packet({{3, "severity"}}), "", false},
        {packet({{1, "x"}, {6, "six"}, {7, "seven"}, {9, "no"}}), "[lm] six | seven\n", true},
        {packet({{2, "kept"}, {4, "runs past the packet"}}, 3), "[lm] kept\n", false},
        {std::string(24, 'H') + "\x02", "", false},     // 25 bytes: ignored
        {std::string(24, 'H') + "\x02\x00", "", false},  // an empty text field
        {packet({{2, long_a}, {4, long_a}, {5, long_a}, {6, long_a}, {7, long_a}}),
         "[lm] " + (long_a + " | " + long_a + " | " + long_a + " | " + long_a + " | " + long_a).substr(0, 1023) + "\n",
         false},
    };
    const uint32_t logger = open(service("lm"), 0);
    for (const Case &c : cases) {
        const uint64_t buf = guest_alloc(c.packet.size());
        std::memcpy((void *)buf, c.packet.data(), c.packet.size());
        request r(0);
        // An empty A descriptor plus an X buffer: the service must read the packet from X when A
        // is empty.
        if (c.x_buffer) {
            r.a.push_back({0, 0});
            r.x.push_back({buf, c.packet.size()});
        } else {
            r.a.push_back({buf, c.packet.size()});
        }
        testing::internal::CaptureStderr();
        reply a = t.call(logger, r);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(a.result, 0u);
        EXPECT_EQ(err, c.want) << c.packet.size();
    }
}

TEST_F(Applet, ExitRequestEndsTheProcessWithZero)
{
    const uint32_t self = proxy_interface(1);
    // EXPECT_EXIT runs the call in a child process, which must exit with status 0 and print the
    // message on stderr.
    EXPECT_EXIT(call(self, 0), testing::ExitedWithCode(0), "application requested exit");
}

}  // namespace
