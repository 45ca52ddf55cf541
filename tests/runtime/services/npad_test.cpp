// The pad poll and its neighbours, run through their `.hle` rows on a real
// guest_cpu with guest memory: ids, mouse-look deflection per presented
// frame, the Plus injection, the stick freeze, raw right-stick overrides and
// the vibration-device queries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/services/bind_internal.h"
#include "runtime/services/input_internal.h"
#include "runtime/services/npad.h"

namespace {

constexpr const char *k_full_key = "_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj";
constexpr const char *k_handheld = "_ZN2nn3hid12GetNpadStateEPNS0_17NpadHandheldStateERKj";
// The fixed guest addresses below are offsets from this base: the state at +0, the player id at
// +0x100 and the vibration outputs at +0x200.
constexpr uint64_t k_mem = 0x72c0000000ull;  // guest memory of these tests
constexpr uint64_t k_state = k_mem;
constexpr uint64_t k_id = k_mem + 0x100;
constexpr uint64_t k_out = k_mem + 0x200;

uint64_t g_present = 0;
uint64_t present() { return g_present; }
uint64_t g_ms = 1000;
uint64_t clock_ms() { return g_ms; }

class Npad : public testing::Test {
protected:
    void SetUp() override
    {
        // Clears the environment variables the poll reads, so only RawRightStickOverrides sets
        // TAVO_RX_RAW.
        unsetenv("TAVO_RX_RAW");
        unsetenv("TAVO_MOUSE_TEST");
        g_present = 0;
        npad_test_reset();
        npad_test_present(present);
        input_test_clock(clock_ms);
        input_test_reset();
        g_input.mouse_test_count.store(0);
        // Fixed mouse-look settings, so the deflection numbers in the tests below come out the
        // same each run.
        g_mouse_look = 2;
        g_mouse_sens = 50;
        g_mouse_invert = 0;
        g_stick_freeze_until = 0;
        std::memset(&cpu, 0, sizeof cpu);
        testing::internal::CaptureStderr();
    }
    void TearDown() override
    {
        // Reads stderr first, then removes the hooks before resetting the state that used them.
        err = testing::internal::GetCapturedStderr();
        npad_test_present(nullptr);
        input_test_clock(nullptr);
        input_test_reset();
        npad_test_reset();
    }
    void call(const char *name)
    {
        hle_fn fn = hle_lookup_impl(name);
        ASSERT_NE(fn, nullptr) << name;
        fn(&cpu);
    }
    npad_state poll(uint32_t id = 0, const char *row = k_full_key)
    {
        // Fills 48 bytes with 0xEE, so any write past the 40-byte state shows up at byte 40.
        std::memset((void *)k_state, 0xEE, 48);
        *(uint32_t *)k_id = id;
        cpu.x[0] = k_state;
        cpu.x[1] = k_id;
        call(row);
        npad_state st;
        std::memcpy(&st, (void *)k_state, sizeof st);
        EXPECT_EQ(((uint8_t *)k_state)[40], 0xEE) << "the state is 40 bytes";
        return st;
    }
    // Relative motion as the host input accumulates it (1/16 pixel).
    static void move(int32_t x16, int32_t y16)
    {
        // Units are 1/16 pixel: 16 is one pixel, and the flick tests treat 432 as one unit.
        g_input.relative.store(1);
        g_input.acc_x.fetch_add(x16);
        g_input.acc_y.fetch_add(y16);
    }
    guest_cpu cpu;
    std::string err;
};

TEST_F(Npad, OnlyTheFirstPlayerReceivesInput)
{
    // Key bit 0 should reach player 0 as button bit 0.
    g_input.key_word.store(1);
    npad_state st = poll(0);
    EXPECT_EQ(st.sampling, 1);
    EXPECT_EQ(st.buttons, 1u);
    EXPECT_EQ(st.attributes, 1u);
    // Ids 1 and 0x20 are polled through the handheld row and must come back empty.
    for (uint32_t id : {1u, 0x20u}) {
        st = poll(id, k_handheld);
        EXPECT_EQ(st.buttons, 0u) << id;
        EXPECT_EQ(st.attributes, 0u) << id;
        EXPECT_EQ(st.lx | st.ly | st.rx | st.ry, 0) << id;
    }
    EXPECT_EQ(st.sampling, 3) << "every poll counts";
    EXPECT_EQ(npad_controller_object(), k_id - 8);
}

TEST_F(Npad, SticksSumAndClampAndSetDirectionBits)
{
    // 32767 from the keys plus 20000 from the pad clamps to 32767.
    g_input.key_lx.store(32767);
    g_input.pad_lx.store(20000);
    g_input.key_ry.store(-32767);
    g_input.script_rx.store(-17000);
    const npad_state st = poll();
    EXPECT_EQ(st.lx, 32767);
    EXPECT_EQ(st.ry, -32767);
    EXPECT_EQ(st.rx, -17000);
    EXPECT_EQ(st.buttons, 1ull << 18 | 1ull << 20 | 1ull << 23);
    EXPECT_EQ(g_stick_lx, 32767);
}

// A flick worth 5 units gives five full frames; 30 units are capped at 10.
TEST_F(Npad, MouseFlickLastsOneFramePerUnit)
{
    for (int units : {5, 30}) {
        // For 5 units, five frames at 32767; for 30 units, ten; the two extra frames must read 0.
        const int full = units > 10 ? 10 : units;
        move(units * 432, 0);
        for (int f = 0; f < full + 2; f++) {
            g_present++;
            const npad_state st = poll();
            EXPECT_EQ(st.rx, f < full ? 32767 : 0) << units << " units, frame " << f;
        }
    }
}

TEST_F(Npad, TinyMotionStillDeflects)
{
    move(16, 0);  // one pixel
    g_present = 1;
    const npad_state st = poll();
    // One pixel must give at least 15% of full deflection but less than a quarter.
    EXPECT_GE(st.rx, (int32_t)(0.15 * 32767));
    EXPECT_LT(st.rx, 32767 / 4);
    move(0, 16);  // down is negative, up when inverted
    g_present = 2;
    EXPECT_LT(poll().ry, 0);
    g_mouse_invert = 1;
    move(0, 16);
    g_present = 3;
    EXPECT_GT(poll().ry, 0);
}

TEST_F(Npad, TwoPollsOfOneFrameShareTheDeflection)
{
    move(432, 0);
    g_present = 7;
    const npad_state a = poll();
    // This motion is left in acc_x during frame 7 and is taken at frame 8; frame 9, with nothing
    // left, reads 0.
    move(432, 0);  // arrives between the two polls of the frame
    const npad_state b = poll();
    EXPECT_EQ(a.rx, 32767);
    EXPECT_EQ(b.rx, a.rx);
    EXPECT_NE(g_input.acc_x.load(), 0) << "the second poll takes nothing";
    g_present = 8;
    EXPECT_EQ(poll().rx, 32767);
    EXPECT_EQ(g_input.acc_x.load(), 0);
    g_present = 9;
    EXPECT_EQ(poll().rx, 0);
}

TEST_F(Npad, PlusIsHeldForTenPresents)
{
    g_present = 5;
    g_inject_plus = 1;
    // Plus (bit 10) must be held from present 5 through 14, gone from 15, and the request cleared.
    for (uint64_t p = 5; p < 17; p++) {
        g_present = p;
        EXPECT_EQ(poll().buttons & 1ull << 10, p < 15 ? 1ull << 10 : 0u) << p;
    }
    EXPECT_EQ(g_inject_plus, 0);
}

TEST_F(Npad, FreezeHidesTheLeftStickAndDpad)
{
    g_input.key_ly.store(32767);
    g_input.key_word.store(0xF000 | 1);
    g_present = 3;
    // While the present (3) is below the freeze limit (4), ly and the 0xF000 key bits are hidden;
    // at 4 both come back, along with bit 17 from the held stick.
    g_stick_freeze_until = 4;
    npad_state st = poll();
    EXPECT_EQ(st.ly, 0);
    EXPECT_EQ(st.buttons, 1u);
    EXPECT_EQ(g_stick_ly, 32767) << "the composed value stays visible";
    g_present = 4;
    st = poll();
    EXPECT_EQ(st.ly, 32767);
    EXPECT_EQ(st.buttons, 0xF000 | 1 | 1ull << 17);
}

TEST_F(Npad, RawRightStickOverrides)
{
    // Going by the want table, "3:1234:2" gives 1234 at presents 3 and 4, and "10:-500:1" gives
    // -500 at present 10 only.
    setenv("TAVO_RX_RAW", "3:1234:2,10:-500:1", 1);
    const int32_t want[] = {0, 0, 0, 1234, 1234, 0, 0, 0, 0, 0, -500, 0};
    for (uint64_t p = 0; p < 12; p++) {
        g_present = p;
        EXPECT_EQ(poll().rx, want[p]) << p;
    }
}

TEST_F(Npad, StyleSetAndVibrationDevices)
{
    *(uint32_t *)k_id = 0;
    cpu.x[0] = k_id;
    call("_ZN2nn3hid15GetNpadStyleSetERKj");
    EXPECT_EQ(cpu.x[0], 1u);
    *(uint32_t *)k_id = 1;
    cpu.x[0] = k_id;
    call("_ZN2nn3hid15GetNpadStyleSetERKj");
    EXPECT_EQ(cpu.x[0], 0u);

    const char *handles = "_ZN2nn3hid25GetVibrationDeviceHandlesEPNS0_21VibrationDeviceHandleEiRKjNS_4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE";
    struct row {
        int32_t count;
        uint32_t id;
        uint64_t n;
    } rows[] = {{0, 0, 0}, {-3, 0, 0}, {1, 0, 1}, {5, 0, 2}, {2, 0x20, 2}};
    for (const row &r : rows) {
        std::memset((void *)k_out, 0xAA, 16);
        *(uint32_t *)k_id = r.id;
        cpu.x[0] = k_out;
        cpu.x[1] = (uint64_t)(int64_t)r.count;
        cpu.x[2] = k_id;
        cpu.x[3] = 1;
        call(handles);
        EXPECT_EQ(cpu.x[0], r.n) << r.count;
        const uint32_t *out = (const uint32_t *)k_out;
        for (uint64_t i = 0; i < 4; i++)
            EXPECT_EQ(out[i], i < r.n ? 0x03000000u | (r.id & 0xFF) << 8 | (uint32_t)i : 0xAAAAAAAAu) << r.count;
    }

    *(uint32_t *)k_id = 0x03000001;
    cpu.x[0] = k_out;
    cpu.x[1] = k_id;
    call("_ZN2nn3hid22GetVibrationDeviceInfoEPNS0_19VibrationDeviceInfoERKNS0_21VibrationDeviceHandleE");
    EXPECT_EQ(cpu.x[0], 0u);
    EXPECT_EQ(((uint32_t *)k_out)[0], 1u);
    EXPECT_EQ(((uint32_t *)k_out)[1], 1u);
    cpu.x[0] = k_id;
    call("_ZN2nn3hid25InitializeVibrationDeviceERKNS0_21VibrationDeviceHandleE");
    EXPECT_EQ(cpu.x[0], 0u);
}

// Without the guest's attach function the event stays unbound: a log line,
// never a call to address 0.
TEST_F(Npad, StyleSetEventWithoutTheAttachFunction)
{
    cpu.x[0] = k_id;
    cpu.x[1] = k_out;
    cpu.x[2] = 1;
    call("_ZN2nn3hid27BindNpadStyleSetUpdateEventERKjPNS_2os15SystemEventTypeENS3_14EventClearModeE");
    // Stderr is read in the middle of the test and captured again right away, so TearDown still
    // has a capture to finish.
    const std::string out = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_NE(out.find("AttachReadableHandleToSystemEvent"), std::string::npos) << out;
    EXPECT_EQ(out.find("style set update event bound"), std::string::npos) << out;
}

}  // namespace
