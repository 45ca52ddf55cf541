// The small services through real IPC requests (the IPC test kit): "hid" and
// its applet resource, vibration reaching a virtual gamepad's motors, "set"
// and "set:sys" byte for byte, parental control and add-on content.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include <SDL3/SDL.h>

#include "runtime/core/kernel/kernel.h"
#include "runtime/core/settings.h"
#include "runtime/services/hid.h"
#include "runtime/services/input_internal.h"
#include "tests/support/ipc_kit.h"
#include "tavo_build_config.h"

using ipc_kit::reply;
using ipc_kit::request;

namespace {

// Guest memory for buffers, away from what other tests use.
uint64_t guest_alloc(uint64_t size)
{
    // Each call hands out the current address and moves the cursor up by the size rounded to 64
    // KiB, so guest_alloc(4) and guest_alloc(64) both take a whole 0x10000 step. A size of 0 moves
    // nothing, so the next call returns the same address. The tests read and write these addresses
    // directly from the host.
    static uint64_t next = 0x72a0000000ull;
    const uint64_t at = next;
    next += (size + 0xFFFF) & ~0xFFFFull;
    return at;
}

// Packs a language code into a 64-bit value by copying its bytes into the low end and leaving the
// rest zero, matching how a code sits in guest memory when read back as uint64_t. The text must be
// at most 8 bytes long; "zh-Hans" uses 7.
uint64_t code(const char *text)
{
    uint64_t c = 0;
    std::memcpy(&c, text, std::strlen(text));
    return c;
}

// Fixture that opens named services through sm and sends every request of a test from the one IPC
// thread t.
class Services : public testing::Test {
protected:
    ipc_kit::thread t{7};
    uint32_t session(const char *name)
    {
        // The sm handle is only needed for the lookup and is closed at once. A failed lookup is
        // reported with EXPECT, so the test goes on with handle 0.
        const uint32_t sm = ipc_kit::connect_sm();
        const uint32_t h = ipc_kit::get_service(t, sm, name);
        ipc_kit::close_handle(t, sm);
        EXPECT_NE(h, 0u) << name;
        return h;
    }
    reply call(uint32_t h, const request &r) { return t.call(h, r); }
};

TEST_F(Services, SetLanguagesFillOnlyTheBuffer)
{
    const uint32_t set = session("set");
    const uint64_t buf = guest_alloc(64);
    // Pre-filled with 0xAB so that any write past the 40 bytes given shows up in the last loop.
    std::memset((void *)buf, 0xAB, 64);
    // Command 1 writes into the B buffer. 40 bytes hold exactly five 8-byte codes, which is why
    // the count is 5 rather than the full list.
    request r(1);
    r.b.push_back({buf, 40});
    reply a = call(set, r);
    ASSERT_EQ(a.result, 0u);
    EXPECT_EQ(a.get<uint32_t>(0), 5u);
    const char *want[] = {"ja", "en-US", "fr", "de", "it"};
    for (int i = 0; i < 5; i++) EXPECT_EQ(((uint64_t *)buf)[i], code(want[i])) << i;
    for (int i = 40; i < 64; i++) ASSERT_EQ(((uint8_t *)buf)[i], 0xAB) << "byte " << i << " lies past the buffer";

    request c(5);  // the C buffer when there is no B buffer; at most 18 codes
    const uint64_t big = guest_alloc(256);
    c.c.push_back({big, 256});
    // 256 bytes would hold 32 codes, yet the count stops at 18, with pt-BR in slot 17 and slot 18
    // zero.
    EXPECT_EQ(call(set, c).get<uint32_t>(0), 18u);
    EXPECT_EQ(((uint64_t *)big)[17], code("pt-BR"));
    EXPECT_EQ(((uint64_t *)big)[18], 0u);
    EXPECT_EQ(call(set, request(1)).get<uint32_t>(0), 0u) << "no buffer, nothing written";

    // Command 2 maps an index to one code. Indices from 18 up, 0xFFFFFFFF included, answer 0
    // rather than an error.
    struct row {
        uint32_t index;
        uint64_t code;
    } rows[] = {{0, code("ja")}, {15, code("zh-Hans")}, {17, code("pt-BR")}, {18, 0}, {0xFFFFFFFF, 0}};
    for (const row &w : rows) EXPECT_EQ(call(set, request(2).arg(w.index)).get<uint64_t>(0), w.code) << w.index;
    // Command 0 follows the runtime language setting rather than a fixed code.
    EXPECT_EQ(call(set, request(0)).get<uint64_t>(0), code(settings_language()));
    // Commands 3 and 6 both report the same 18 entries that command 5 filled. Command 4 answers 1,
    // and command 8 answers a single zero byte.
    EXPECT_EQ(call(set, request(3)).get<uint32_t>(0), 18u);
    EXPECT_EQ(call(set, request(6)).get<uint32_t>(0), 18u);
    EXPECT_EQ(call(set, request(4)).get<uint32_t>(0), 1u);
    reply b = call(set, request(8));
    EXPECT_EQ(b.result, 0u);
    EXPECT_EQ(b.get<uint8_t>(0), 0);

    // An unknown command still returns success, with at least 16 zeroed bytes of payload. The only
    // trace of it is the unimplemented line on stderr, which is captured here.
    testing::internal::CaptureStderr();
    reply u = call(set, request(77));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(u.result, 0u);
    EXPECT_GE(u.data.size(), 16u);
    for (size_t i = 0; i < 16 && i < u.data.size(); i++) EXPECT_EQ(u.data[i], 0) << i;
    EXPECT_NE(err.find("[unimplemented] ipc [set] cmd 77"), std::string::npos) << err;
    ipc_kit::close_handle(t, set);
}

TEST_F(Services, SetSysFirmwareRecordNeverPastTheBuffer)
{
    const uint32_t sys = session("set:sys");
    // The expected record is 256 bytes: six leading bytes, "8.1.0" at offset 104 and "8.1.0-1.0"
    // at 128, with zeros elsewhere.
    uint8_t want[256] = {8, 1, 0, 0, 8, 1};
    std::memcpy(want + 104, "8.1.0", 5);
    std::memcpy(want + 128, "8.1.0-1.0", 9);
    // The sizes are 256, 320, 120 and 4, and written is min(size, 256). So 320 gets the full
    // 256-byte record with bytes 256..511 untouched, while 120 and 4 get only their first 120 or 4
    // bytes, which cuts off the version strings.
    for (uint64_t size : {256ull, 0x100ull + 0x40, 120ull, 4ull}) {
        const uint64_t buf = guest_alloc(512);
        std::memset((void *)buf, 0xCD, 512);
        // Size 120 goes through command 4 and the others through command 3; both give the same
        // record bytes.
        request r(size == 120 ? 4 : 3);
        r.b.push_back({buf, size});
        ASSERT_EQ(call(sys, r).result, 0u);
        const uint64_t written = size < 256 ? size : 256;
        EXPECT_EQ(std::memcmp((void *)buf, want, written), 0) << size;
        for (uint64_t i = written; i < 512; i++) ASSERT_EQ(((uint8_t *)buf)[i], 0xCD) << size << " byte " << i;
    }
    // Without a buffer, command 3 still succeeds. Command 23 answers 1.
    EXPECT_EQ(call(sys, request(3)).result, 0u) << "no buffer";
    EXPECT_EQ(call(sys, request(23)).get<uint32_t>(0), 1u);
    ipc_kit::close_handle(t, sys);
}

TEST_F(Services, HidAnswersAndOneSharedMemory)
{
    // Resets hid state so that the shared memory checked below is created by this test.
    hid_reset();
    const uint32_t hid = session("hid");
    // Plain value answers: command 101 gives 31, 121 gives a zero 64-bit value, and 200 gives a
    // 16-byte record whose first word is 1 and whose other three words are zero.
    EXPECT_EQ(call(hid, request(101)).get<uint32_t>(0), 31u);
    EXPECT_EQ(call(hid, request(121)).get<uint64_t>(0), 0u);
    reply info = call(hid, request(200));
    ASSERT_GE(info.data.size(), 16u);
    EXPECT_EQ(info.get<uint32_t>(0), 1u);
    EXPECT_EQ(info.get<uint32_t>(4) | info.get<uint32_t>(8) | info.get<uint32_t>(12), 0u);
    // Command 40 hands back one copied handle, to a kernel object of type 2 that starts
    // unsignalled.
    reply ev = call(hid, request(40));
    ASSERT_EQ(ev.copy_handles.size(), 1u);
    kernel_object *event = handle_get(ev.copy_handles[0]);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->type, 2u);
    EXPECT_EQ(event->signalled, 0);

    // Two separate applet resources are opened, each through command 0 as a moved session. Command
    // 0 on each returns a copied shared-memory handle, and command 9 is only logged with its
    // arguments.
    kernel_object *shm[2] = {};
    for (int i = 0; i < 2; i++) {
        reply ar = call(hid, request(0));
        ASSERT_EQ(ar.move_handles.size(), 1u);
        reply mem = call(ar.move_handles[0], request(0));
        ASSERT_EQ(mem.copy_handles.size(), 1u);
        shm[i] = handle_get(mem.copy_handles[0]);
        ASSERT_NE(shm[i], nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(call(ar.move_handles[0], request(9).arg(uint32_t(0x55))).result, 0u);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("[applet_resource] cmd 9 | args 0x55 0"), std::string::npos);
        ipc_kit::close_handle(t, ar.move_handles[0]);
    }
    EXPECT_EQ(shm[0], shm[1]) << "both applet resources answer the same shared memory";
    // The shared memory is the global g_hid_shmem, a kernel object of type 4 sized HID_SHMEM_SIZE.
    EXPECT_EQ(shm[0]->type, 4u);
    EXPECT_EQ((kernel_object *)g_hid_shmem, shm[0]);
    EXPECT_EQ(g_hid_shmem->size, HID_SHMEM_SIZE);

    // Unknown hid commands succeed and log the first four argument words and the counts of X, A
    // and B buffers.
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(hid, request(1000).arg(uint32_t(7))).result, 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[hid] cmd 1000 | args 0x7 0 0 0 | buffers x:0 a:0 b:0"),
              std::string::npos);
    // Command 5 on hid:sys answers exactly 16 bytes.
    reply sys = call(session("hid:sys"), request(5));
    EXPECT_EQ(sys.data.size(), 16u);
    ipc_kit::close_handle(t, hid);
}

TEST_F(Services, ParentalControlAndAddOnContent)
{
    // All four parental control names behave the same way: command 0 moves out a session, on which
    // 1018 answers a zero byte and 1032 a zero word.
    for (const char *name : {"pctl", "pctl:s", "pctl:a", "pctl:r"}) {
        const uint32_t p = session(name);
        reply svc = call(p, request(0));
        ASSERT_EQ(svc.move_handles.size(), 1u) << name;
        const uint32_t s = svc.move_handles[0];
        reply a = call(s, request(1018));
        EXPECT_EQ(a.get<uint8_t>(0), 0);
        EXPECT_EQ(call(s, request(1032)).get<uint32_t>(0), 0u);
        EXPECT_EQ(call(p, request(7)).move_handles.size(), 0u) << "other commands answer success alone";
        ipc_kit::close_handle(t, s);
        ipc_kit::close_handle(t, p);
    }
    // On aoc:u, command 2 counts 0, command 5 returns the build's TAVO_PROGRAM_ID and command 8
    // gives one copied handle. The unknown command 42 is logged under the svc tag together with
    // the service name.
    const uint32_t aoc = session("aoc:u");
    EXPECT_EQ(call(aoc, request(2)).get<uint32_t>(0), 0u);
    EXPECT_EQ(call(aoc, request(5)).get<uint64_t>(0), (uint64_t)TAVO_PROGRAM_ID);
    EXPECT_EQ(call(aoc, request(8)).copy_handles.size(), 1u);
    testing::internal::CaptureStderr();
    call(aoc, request(42));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[unimplemented] ipc [svc] aoc:u cmd 42"), std::string::npos);
    ipc_kit::close_handle(t, aoc);
}

// Motors a virtual gamepad was asked to run.
std::atomic<int> g_rumbles{0};
std::atomic<uint32_t> g_low{0}, g_high{0};
// SDL calls this when the pad is asked to rumble. It keeps the last pair of motor values and
// counts requests, and returning true reports the rumble to SDL as done.
bool record_rumble(void *, Uint16 low, Uint16 high)
{
    g_low.store(low);
    g_high.store(high);
    g_rumbles.fetch_add(1);
    return true;
}

// The input clock stands still, so no offer grows stale on a loaded machine.
uint64_t still_clock() { return 5000; }

// Adds a virtual gamepad that the input layer opens before each test, with record_rumble as its
// rumble callback, so hid vibration commands can be followed down to motor values.
class Vibration : public Services {
protected:
    // SDL is started once for the whole suite; SetUp and TearDown only attach and detach pads.
    static void SetUpTestSuite() { ASSERT_TRUE(SDL_Init(SDL_INIT_EVENTS | SDL_INIT_GAMEPAD)) << SDL_GetError(); }
    static void TearDownTestSuite() { SDL_Quit(); }
    void SetUp() override
    {
        input_test_clock(still_clock);
        input_test_reset();
        SDL_VirtualJoystickDesc desc;
        SDL_INIT_INTERFACE(&desc);
        desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
        desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
        desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
        desc.vendor_id = 0x045e;
        desc.product_id = 0x028e;
        desc.name = "vibration test pad";
        desc.Rumble = record_rumble;
        id = SDL_AttachVirtualJoystick(&desc);
        ASSERT_NE(id, 0u) << SDL_GetError();
        SDL_Event e{};
        e.type = SDL_EVENT_USER;
        // The output printed while opening the pad is captured and dropped, so it stays out of
        // each test's own captures.
        testing::internal::CaptureStderr();
        input_handle_event(&e);  // the first event opens the pad
        testing::internal::GetCapturedStderr();
        ASSERT_NE(g_input.pad.load(), nullptr);
        // Any motor request caused by opening the pad is sent here and then forgotten, so every
        // test starts counting at zero.
        input_rumble_apply();
        g_rumbles.store(0);
    }
    void TearDown() override
    {
        // Input state is reset before the pad goes away, and passing nullptr restores the real
        // clock.
        input_test_reset();
        input_test_clock(nullptr);
        SDL_DetachVirtualJoystick(id);
    }
    // A vibration command with the values and, when given, a 4-byte handle.
    void vibrate(uint32_t cmd, std::vector<float> values, const uint32_t *handle)
    {
        const uint32_t hid = session("hid");
        request r(cmd);
        // The handle travels as a 4-byte X buffer; without one, the command carries only its
        // values.
        if (handle) {
            const uint64_t h = guest_alloc(4);
            std::memcpy((void *)h, handle, 4);
            r.x.push_back({h, 4});
        }
        // Each value is a 4-byte float in one A buffer. An empty list still sends an A buffer, of
        // size 0.
        const uint64_t v = guest_alloc(values.size() * 4);
        if (!values.empty()) std::memcpy((void *)v, values.data(), values.size() * 4);
        r.a.push_back({v, values.size() * 4});
        testing::internal::CaptureStderr();
        EXPECT_EQ(call(hid, r).result, 0u);
        // The rumble log line is kept in log for the test to match.
        log = testing::internal::GetCapturedStderr();
        ipc_kit::close_handle(t, hid);
    }
    SDL_JoystickID id = 0;
    std::string log;
};

TEST_F(Vibration, OneValueWithAHandleDrivesOneSide)
{
    // Handle 0x3 is logged as the right side. The four values are low amplitude, low frequency,
    // high amplitude and high frequency, matching the order of the log line.
    const uint32_t right = 0x3;
    vibrate(201, {0.25f, 160.0f, 0.5f, 320.0f}, &right);
    // Vibration only stores an offer, and nothing reaches the motors until input_rumble_apply
    // sends one request: 0.25 becomes 16384 on the low motor and 0.5 becomes 32768 on the high
    // one.
    input_rumble_apply();
    ASSERT_EQ(g_rumbles.load(), 1);
    EXPECT_EQ(g_low.load(), 16384u);
    EXPECT_EQ(g_high.load(), 32768u);
    EXPECT_NE(log.find("[rumble] cmd 201: handle 0x3 (right) lo 0.250 hi 0.500 f 160.00 320.00"), std::string::npos)
        << log;

    // The left side with a silent high band leaves the high motor as it was.
    input_test_reset();
    // Running SetUp again opens a pad with fresh input state and a zero count, so only the
    // left-side request below is counted.
    SetUp();
    const uint32_t left = 0x3000000;
    // Command 206 with handle 0x3000000 is logged as the left side. Amplitude 1.0 becomes 65535 on
    // the low motor, and 0.00001 leaves the high motor at 0.
    vibrate(206, {1.0f, 160.0f, 0.00001f, 320.0f}, &left);
    input_rumble_apply();
    ASSERT_EQ(g_rumbles.load(), 1);
    EXPECT_EQ(g_low.load(), 65535u);
    EXPECT_EQ(g_high.load(), 0u);
    EXPECT_NE(log.find("(left)"), std::string::npos);
}

TEST_F(Vibration, TwoValuesDriveBothMotorsFromTheFirst)
{
    const uint32_t right = 0x3;
    // Eight floats make two values of four each. Only the first value, 0.5 and 1.0, sets the
    // motors, giving 32768 and 65535.
    vibrate(404, {0.5f, 160.0f, 1.0f, 320.0f, 0.0f, 0.0f, 0.0f, 0.0f}, &right);
    input_rumble_apply();
    ASSERT_EQ(g_rumbles.load(), 1);
    EXPECT_EQ(g_low.load(), 32768u);
    EXPECT_EQ(g_high.load(), 65535u);
    EXPECT_NE(log.find("[rumble] cmd 404: 2 values | lo 0.500 hi 1.000"), std::string::npos) << log;
    input_rumble_apply();
    EXPECT_EQ(g_rumbles.load(), 1) << "an offer is sent once";
    // Command 409 with an empty A buffer offers nothing, so the count stays at one.
    vibrate(409, {}, &right);
    input_rumble_apply();
    EXPECT_EQ(g_rumbles.load(), 1) << "no values, nothing offered";
}

}  // namespace
