// The follower footstep fix on the game's objects in guest memory: the
// field group comes from a fake game function behind the game's address
// (through the real dispatch), the time from a test clock. Contacts of a
// follower inside its stride are silenced; everything the fix cannot
// measure, down to each pointer of the chains it follows, lets the
// contact sound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/settings.h"
#include "runtime/game/footsteps.h"
#include "runtime/game/party_internal.h"
#include "tests/runtime/game/game_test_kit.h"

namespace {

using game_kit::get;
using game_kit::put;

constexpr uint64_t k_party_value = 0x7250000020ull;
constexpr uint32_t k_leader = 0x101, k_follower = 0x102, k_other = 0x103;
constexpr uint64_t k_ms = 1000000;
constexpr uint16_t k_event = 40;

uint64_t g_group = 0;  // what the fake field-group function answers
uint64_t g_now = 0;
uint64_t clock_now() { return g_now; }

// Reads the 64-bit guest word at the address in x0 and answers the group base only when that word
// is k_party_value; any other word gives 0, as a game with no group would.
void fn_field_group(guest_cpu *cpu) { cpu->x[0] = get<uint64_t>(cpu->x[0]) == k_party_value ? g_group : 0; }

// One animated object and what hangs off it, in a 0x2000-byte block.
struct animated {
    // Guest addresses inside the object's 0x2000-byte block, at fixed offsets from o set by make.
    uint64_t o, owner, next, chara, clips, array, rec, entries, anim, inner, clip, block;
    // Guest addresses of the contact events, in the order passed to make, so ask can pick one by
    // index.
    std::vector<uint64_t> contacts;
};

class Footsteps : public testing::Test {
protected:
    void SetUp() override
    {
        // The function-local static runs the lambda once per process, so the override of the
        // field-group function is installed once for all tests.
        static const bool registered = [] {
            hle_override(PARTY_FN_FIELD_GROUP, fn_field_group, 0);
            return true;
        }();
        (void)registered;
        // The fix only applies above 30 fps (see EveryContactSoundsWhenTheFixIsOff), so each test
        // starts at 60 and TearDown restores the saved value.
        saved_fps = g_settings.fps;
        g_settings.fps = 60;
        env.unset("TAVO_FOOTSTEP_REPEAT");
        footsteps_test_reset();
        footsteps_test_clock(clock_now);
        // Starts the clock at 1000 ms rather than 0, so the first contact's time is not zero.
        g_now = 1000 * k_ms;
        // Layout of the 0x40000 area: group at base, member list at base + 0x1000, objects from
        // base + 0x4000 in 0x2000 slots; nine slots end at base + 0x16000.
        base = game_kit::heap_area(0x40000);
        g_group = base;
        list = base + 0x1000;
        // The group's word at +64 points 8 bytes into the list, which set_members then fills.
        put<uint64_t>(g_group + 64, list + 8);
        set_members({k_leader, k_follower, k_other});
        testing::internal::CaptureStderr();
    }
    void TearDown() override
    {
        err = testing::internal::GetCapturedStderr();
        footsteps_test_clock(nullptr);
        footsteps_test_reset();
        g_settings.fps = saved_fps;
    }
    void set_members(const std::vector<uint32_t> &handles)
    {
        // Member handles go at list + 0x6a0 with a 48-byte stride; the count is written last, at
        // list + 0x730.
        for (size_t i = 0; i < handles.size(); i++) put<uint32_t>(list + 0x6a0 + 48 * i, handles[i]);
        put<uint64_t>(list + 0x730, handles.size());
    }
    // A clip of `frames` frames of 1/30 s with contacts (time, foot).
    animated make(int slot, uint32_t handle, std::vector<std::pair<uint16_t, char>> contacts, uint32_t frames = 61,
                  float speed = 1.0f)
    {
        animated a;
        a.o = base + 0x4000 + 0x2000 * (uint64_t)slot;
        a.owner = a.o + 0x600, a.next = a.o + 0x640, a.chara = a.o + 0x680, a.clips = a.o + 0x700;
        a.array = a.o + 0x740, a.rec = a.o + 0x800, a.entries = a.o + 0x840, a.anim = a.o + 0x880;
        a.inner = a.o + 0x940, a.clip = a.o + 0x980, a.block = a.o + 0xa00;
        // Clears the whole block first, so a make in a slot used before leaves no stale field;
        // every field not written below, such as layer, slot and entry index, stays 0.
        std::memset((void *)a.o, 0, 0x2000);
        // First chain: object +0x08 to owner, owner +0x08 to next, next +0x38 holding the value
        // the fake field-group function recognises.
        put<uint64_t>(a.o + 0x08, a.owner);
        put<uint64_t>(a.owner + 0x08, a.next);
        put<uint64_t>(a.next + 0x38, k_party_value);
        put<uint64_t>(a.o + 0x38, a.chara);
        put<uint32_t>(a.chara + 0x34, handle);
        // One clip in the clip list (array at +0x10, count 1 at +0x18), whose array entry at +8
        // points to the event block.
        put<uint64_t>(a.o + 0x58, a.clips);
        put<uint64_t>(a.clips + 0x10, a.array);
        put<uint64_t>(a.clips + 0x18, 1);
        put<uint64_t>(a.array + 8, a.block);
        // One animation entry (count 1 at +0x80), with clip record at +0x1d8.
        put<uint64_t>(a.o + 0x78, a.entries);
        put<uint64_t>(a.o + 0x80, 1);
        put<uint64_t>(a.entries + 8, a.anim);
        put<uint64_t>(a.o + 0x1d8, a.rec);
        // Playing flag 2; EveryLinkOfTheChainsIsChecked shows 0 and 0xFD make contacts sound.
        put<uint8_t>(a.anim + 0x94, 2);
        put<float>(a.anim + 0x88, speed);
        put<uint64_t>(a.anim + 0x18, a.inner);
        put<uint64_t>(a.inner + 0x18, a.clip);
        // 61 frames of 1/30 s; the strides in the tests span 60 frames, so frame 0 and frame 60
        // are the same point.
        put<float>(a.clip + 0x28, 1.0f / 30);
        put<uint32_t>(a.clip + 0x2c, frames);
        // A leading 8-byte record; contact events start right after it at block + 8.
        put<uint16_t>(a.block, 8);
        uint64_t ev = a.block + 8;
        for (const auto &[time, foot] : contacts) {
            // Each contact: size 40 at +0, kind 15 at +2, time in frames at +8, name at +28, foot
            // letter at +33, and the memset's zero at +34, which the fix requires.
            put<uint16_t>(ev, k_event);
            put<uint16_t>(ev + 2, 15);
            put<uint16_t>(ev + 8, time);
            std::memcpy((void *)(ev + 28), "JLft_", 5);
            put<char>(ev + 33, foot);
            a.contacts.push_back(ev);
            ev += k_event;
        }
        // Size 8 with kind 0 from the memset ends the event walk.
        put<uint16_t>(ev, 8);  // the end: kind 0
        return a;
    }
    // Asks as the game does; the guest context comes back unchanged.
    bool ask(const animated &a, size_t contact = 0)
    {
        // Copies the whole guest context before the call so the check below catches any register
        // the fix writes.
        const guest_cpu before = thread.cpu;
        const bool r = tavo_footstep_marker(&thread.cpu, a.o, a.contacts.at(contact));
        EXPECT_EQ(std::memcmp(&before, &thread.cpu, sizeof before), 0) << "the guest context changed";
        return r;
    }
    std::string output()
    {
        // Returns what was logged so far and restarts capture, so TearDown still has a capture to
        // end.
        const std::string out = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return out;
    }
    uint64_t base = 0, list = 0;
    uint32_t saved_fps = 0;
    std::string err;
    game_kit::guest_thread thread;
    game_kit::env_scope env;
};

// (2 s - 1/30 s) at speed 1; the clip's frame time is a float, so strides
// are checked a millisecond either side.
constexpr uint64_t k_stride = 1966666666;

// Contacts at frame 10 (left) and 40 (right); only a repeat of the same foot within a stride of
// the last sounded contact is silenced.
TEST_F(Footsteps, AFollowersRepeatInsideItsStrideIsSilenced)
{
    const animated f = make(0, k_follower, {{10, 'L'}, {40, 'R'}});
    EXPECT_TRUE(ask(f, 0));
    g_now += k_stride / 2;
    EXPECT_FALSE(ask(f, 0)) << "the same foot inside its stride";
    EXPECT_TRUE(ask(f, 1)) << "the other foot";
    // Now stride - 1 ms after the first contact, which sounded; the silenced ask at half a stride
    // did not restart the count.
    g_now += k_stride / 2 - k_ms;
    EXPECT_FALSE(ask(f, 0)) << "measured from the last contact that sounded, not the silenced one";
    g_now += 2 * k_ms;
    EXPECT_TRUE(ask(f, 0)) << "a whole stride later";
    EXPECT_EQ(game_kit::lines(output(), "[footstep]"),
              std::vector<std::string>{"[footstep] suppressing repeated follower contacts; authored stride 1966.7 ms "
                                       "(TAVO_FOOTSTEP_REPEAT=0 disables)"});
}

// Examples: left contacts at 10 and 40 are 30 frames apart, less a frame is 29/30 s = 966666666
// ns; at speed -2 the magnitude halves the stride; 0.25 gives about 7.9 s and 100 about 19.7 ms,
// both outside 0.05 to 5 s.
TEST_F(Footsteps, StrideIsTheShortestGapAtTheClipsSpeed)
{
    const struct Case {
        const char *what;
        std::vector<std::pair<uint16_t, char>> contacts;
        size_t asked;
        float speed;
        uint64_t stride;  // 0: never silenced
    } cases[] = {
        {"one left contact: the clip less a frame", {{10, 'L'}}, 0, 1.0f, k_stride},
        {"at double speed", {{10, 'L'}}, 0, -2.0f, k_stride / 2},
        {"two left contacts: the gap back to the earlier one", {{10, 'L'}, {40, 'L'}}, 1, 1.0f, 966666666},
        {"the earlier one wraps round the clip's end", {{10, 'L'}, {40, 'L'}}, 0, 1.0f, 966666666},
        {"a contact at time 0 lies at the clip's end", {{0, 'L'}, {30, 'L'}}, 0, 1.0f, 966666666},
        {"a stride above 5 s", {{10, 'L'}}, 0, 0.25f, 0},
        {"a stride below 0.05 s", {{10, 'L'}}, 0, 100.0f, 0},
    };
    for (const Case &c : cases) {
        footsteps_test_reset();
        const animated f = make(0, k_follower, c.contacts, 61, c.speed);
        EXPECT_TRUE(ask(f, c.asked)) << c.what;
        // A stride of 0 means the fix leaves this contact alone, so even an immediate repeat
        // sounds.
        if (!c.stride) {
            EXPECT_TRUE(ask(f, c.asked)) << c.what;
            continue;
        }
        // Brackets the stride by 1 ms either side, since the float frame time makes the exact
        // nanosecond uncertain.
        g_now += c.stride - k_ms;
        EXPECT_FALSE(ask(f, c.asked)) << c.what;
        g_now += 2 * k_ms;
        EXPECT_TRUE(ask(f, c.asked)) << c.what;
    }
}

// The fix needs more than 30 fps or unlimited (0), a group of two or three members, and a handle
// that is a member but not the first.
TEST_F(Footsteps, EveryContactSoundsWhenTheFixIsOff)
{
    const struct Case {
        const char *what;
        uint32_t fps;
        const char *repeat;  // TAVO_FOOTSTEP_REPEAT, null: unset
        std::vector<uint32_t> members;
        uint32_t handle;
        bool fix;
    } cases[] = {
        {"60 fps", 60, nullptr, {k_leader, k_follower, k_other}, k_follower, true},
        {"unlimited", 0, nullptr, {k_leader, k_follower, k_other}, k_follower, true},
        {"the third member", 120, nullptr, {k_leader, k_follower, k_other}, k_other, true},
        {"two members", 60, nullptr, {k_leader, k_follower}, k_follower, true},
        {"TAVO_FOOTSTEP_REPEAT=1", 60, "1", {k_leader, k_follower, k_other}, k_follower, true},
        {"30 fps", 30, nullptr, {k_leader, k_follower, k_other}, k_follower, false},
        {"1 fps", 1, nullptr, {k_leader, k_follower, k_other}, k_follower, false},
        {"TAVO_FOOTSTEP_REPEAT=0", 60, "0", {k_leader, k_follower, k_other}, k_follower, false},
        {"TAVO_FOOTSTEP_REPEAT=zero reads as 0", 60, "zero", {k_leader, k_follower, k_other}, k_follower, false},
        {"the leader", 60, nullptr, {k_leader, k_follower, k_other}, k_leader, false},
        {"one member", 60, nullptr, {k_follower}, k_follower, false},
        {"four members", 60, nullptr, {k_leader, k_follower, k_other, 0x104}, k_follower, false},
        {"not in the group", 60, nullptr, {k_leader, k_other}, k_follower, false},
    };
    for (const Case &c : cases) {
        footsteps_test_reset();
        g_settings.fps = c.fps;
        if (c.repeat)
            env.set("TAVO_FOOTSTEP_REPEAT", c.repeat);
        else
            env.unset("TAVO_FOOTSTEP_REPEAT");
        set_members(c.members);
        const animated f = make(0, c.handle, {{10, 'L'}});
        // The first contact of a clip always sounds; the second, 1 ms later, is silenced only when
        // the fix applies.
        EXPECT_TRUE(ask(f)) << c.what;
        g_now += k_ms;
        EXPECT_EQ(ask(f), !c.fix) << c.what;
    }
}

// Contact 0 at frame 30 is measured from contact 1 at frame 10: 20 frames, a stride of 19/30 s, so
// 1 ms later it is silenced until spoilt.
TEST_F(Footsteps, ContactsThatAreNotCountedSound)
{
    const struct Case {
        const char *what;
        std::function<void(const animated &)> spoil;
    } cases[] = {
        {"flag byte 2", [](const animated &a) { put<uint8_t>(a.contacts[0] + 10, 2); }},
        {"another name", [](const animated &a) { put<char>(a.contacts[0] + 28, 'K'); }},
        {"foot X", [](const animated &a) { put<char>(a.contacts[0] + 33, 'X'); }},
        {"no zero after the foot", [](const animated &a) { put<char>(a.contacts[0] + 34, '1'); }},
        {"time past the clip", [](const animated &a) { put<uint16_t>(a.contacts[0] + 8, 61); }},
        {"an event of 4 bytes", [](const animated &a) { put<uint16_t>(a.contacts[0], 4); }},
        {"an event of 5000 bytes", [](const animated &a) { put<uint16_t>(a.contacts[0], 5000); }},
        {"the contact is not in the clip's events",
         [](const animated &a) { put<uint64_t>(a.array + 8, a.contacts[1] + 40); }},
        {"no end within 512 events",
         [](const animated &a) {
             // From the end record (contact 1 + 40) to the block's end this writes (0x1ff8 -
             // 0xa58) / 8 = 692 records of kind 3, with no kind-0 end among the first 512.
             for (uint64_t e = a.contacts[1] + 40; e < a.o + 0x2000 - 8; e += 8) {
                 put<uint16_t>(e, 8);
                 put<uint16_t>(e + 2, 3);
             }
         }},
        {"an earlier contact past the clip", [](const animated &a) { put<uint16_t>(a.contacts[1] + 8, 61); }},
    };
    for (const Case &c : cases) {
        footsteps_test_reset();
        // The second contact is the earlier left one of the clip it measures from.
        const animated f = make(0, k_follower, {{30, 'L'}, {10, 'L'}});
        EXPECT_TRUE(ask(f));
        g_now += k_ms;
        ASSERT_FALSE(ask(f)) << c.what << ": the unspoilt contact is silenced";
        c.spoil(f);
        g_now += k_ms;
        EXPECT_TRUE(ask(f)) << c.what;
    }
}

// Each pointer and count of the chains, spoilt in turn after a contact
// sounded: the next contact, otherwise silenced, sounds.
TEST_F(Footsteps, EveryLinkOfTheChainsIsChecked)
{
    // Every make below rebuilds slot 0 at the same addresses, so the link addresses taken from
    // probe stay valid across cases.
    const animated probe = make(0, k_follower, {{10, 'L'}});
    // Null, a low address and the top of the 47-bit range.
    const std::vector<uint64_t> pointers = {0, 0x1000, 0x7fffffffffffull};
    // IEEE single-precision bit patterns of quiet NaN, +infinity and -1.0.
    const uint64_t nan = 0x7fc00000u, inf = 0x7f800000u, minus_one = 0xbf800000u;
    struct Link {
        const char *what;
        uint64_t at;
        int width;
        std::vector<uint64_t> bad;
    };
    // Layer, slot and entry index are 0 in a good object, so any other value sounds; entry index 1
    // and clip index 1 are one past counts of 1.
    const Link links[] = {
        {"object +0x08", probe.o + 0x08, 8, pointers},
        {"owner +0x08", probe.owner + 0x08, 8, pointers},
        {"party value", probe.next + 0x38, 8, {0, 0x1234}},
        {"character", probe.o + 0x38, 8, pointers},
        {"group list", g_group + 64, 8, pointers},
        {"clip events", probe.o + 0x58, 8, pointers},
        {"clip array", probe.clips + 0x10, 8, pointers},
        {"clip count", probe.clips + 0x18, 8, {0}},
        {"event block", probe.array + 8, 8, pointers},
        {"entries", probe.o + 0x78, 8, pointers},
        {"entry count", probe.o + 0x80, 8, {0}},
        {"animation", probe.entries + 8, 8, pointers},
        {"animation clip", probe.anim + 0x18, 8, pointers},
        {"inner clip", probe.inner + 0x18, 8, pointers},
        {"clip record", probe.o + 0x1d8, 8, pointers},
        {"playing flag", probe.anim + 0x94, 1, {0, 0xFD}},
        {"frame count", probe.clip + 0x2c, 4, {0, 2}},
        {"frame time", probe.clip + 0x28, 4, {0, nan, inf, minus_one}},
        {"speed", probe.anim + 0x88, 4, {0, nan, inf}},
        {"layer", probe.o + 0x1c4, 4, {2, 0xFFFFFFFFu}},
        {"slot", probe.o + 0x2d0, 4, {2}},
        {"entry index", probe.o + 0x200, 4, {0xFFFFFFFFu, 1}},
        {"clip index", probe.rec + 0x10, 4, {1}},
    };
    for (const Link &l : links) {
        for (uint64_t bad : l.bad) {
            footsteps_test_reset();
            make(0, k_follower, {{10, 'L'}});
            // The group link lies outside the object block, so make does not restore it after the
            // "group list" case spoils it.
            put<uint64_t>(g_group + 64, list + 8);
            EXPECT_TRUE(ask(probe));
            g_now += k_ms;
            ASSERT_FALSE(ask(probe)) << l.what;
            // Writes the bad value with the field's own width, leaving neighbouring bytes as make
            // set them.
            if (l.width == 8) put<uint64_t>(l.at, bad);
            if (l.width == 4) put<uint32_t>(l.at, (uint32_t)bad);
            if (l.width == 1) put<uint8_t>(l.at, (uint8_t)bad);
            g_now += k_ms;
            EXPECT_TRUE(ask(probe)) << l.what << " " << std::hex << bad;
        }
    }
    // Restores the group link the last case spoilt.
    put<uint64_t>(g_group + 64, list + 8);
}

// Nine objects with the same handle in nine slots; each sounds once, 1 ms apart, so f[0] holds the
// oldest time.
TEST_F(Footsteps, ANinthFollowerTakesTheRecordWithTheSmallestTimes)
{
    std::vector<animated> f;
    for (int i = 0; i < 9; i++) f.push_back(make(i, k_follower, {{10, 'L'}}));
    for (int i = 0; i < 8; i++) {
        EXPECT_TRUE(ask(f[(size_t)i])) << i;
        g_now += k_ms;
    }
    // With eight records full, the ninth object replaces the record with the smallest time, which
    // is f[0]'s.
    EXPECT_TRUE(ask(f[8])) << "takes the record of the first";
    g_now += k_ms;
    // With its record gone, f[0] counts as new and sounds although it is inside its stride.
    EXPECT_TRUE(ask(f[0])) << "the first's record is gone";
    EXPECT_FALSE(ask(f[8]));
    EXPECT_FALSE(ask(f[3])) << "the others keep theirs";
}

}  // namespace
