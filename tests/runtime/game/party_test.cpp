// The party tick on the game's objects in guest memory, with fake game
// functions behind the game's addresses (registered as overrides, so the
// tick's nested guest calls go through the real dispatch): the leader
// switch and why it waits or drops, the art walk against a cursor that
// moves as the game's would, mouse look on the camera, the object finder,
// and the guest context the poll hands in coming back byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/settings.h"
#include "runtime/game/frame_pacing.h"
#include "runtime/game/party.h"
#include "runtime/game/party_internal.h"
#include "runtime/services/bind.h"
#include "runtime/services/input_internal.h"
#include "tests/runtime/game/game_test_kit.h"

namespace {

using game_kit::get;
using game_kit::put;

// Tests the party tick against a small game world built in guest memory, with host functions
// registered at the game's function addresses so that the tick's nested guest calls land in them
// through dispatch. The Party fixture lays out the party, HUD, state, member, palette, camera and
// map-jump objects and publishes what the finder sees in them. Each tick() feeds one poll and
// checks that the guest context comes back unchanged. The fake functions record what they were
// called with, so tests can check both the resulting memory and the calls. Log lines are read from
// captured stderr. ArtWalk, MouseLook and FinderThread each reuse that world for one feature.
constexpr uint64_t k_list_fns = 0x7000fff000ull;  // the entity list's methods
// Slot indices of the entity list's methods; method i sits at k_list_fns + 16 * i, and fn_list
// recovers i from the pc, so LF_COUNT (2) lives at k_list_fns + 32.
enum { LF_CLEAR, LF_ADD, LF_COUNT, LF_FIRST, LF_N };
// The vtable offsets the tick calls through, in the same order as the enum, so build_world can
// fill the list's vtable by index.
constexpr uint64_t k_list_slots[LF_N] = {PARTY_LIST_CLEAR, PARTY_LIST_ADD, PARTY_LIST_COUNT, PARTY_LIST_FIRST};

// The fake game: its objects and what its functions were asked.
struct world {
    // Start of the guest heap area holding every object below; object_of and all offsets in
    // build_world are relative to it.
    uint64_t base = 0;
    uint64_t party, hud, state, palette, camera, holder, manager, roster, group, list, list_vtable;
    uint64_t members[3];
    // fn_entity falls back to 0x100 + id, so member 2 gets handle 0x102, which is what the
    // expected log lines name; an entry of 0 makes a member have no entity.
    std::map<uint32_t, uint32_t> entity;  // member id -> handle (absent: 0x100 + id)
    bool no_group = false;
    // Set by fn_roster / fn_group when the tick passes a pointer other than party + 32; the |=
    // keeps one bad call visible for the rest of the test.
    bool bad_roster_arg = false, bad_group_arg = false;
    // Each call's (x0, x1) pair, in call order, so a test can count the calls and check their
    // arguments.
    std::vector<std::pair<uint64_t, uint64_t>> control, leader;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> jumps, events;  // (x0, the request)
    // Selects the value fn_event_state returns: 3 while set, 2 otherwise.
    bool event_busy = false;
    int calls = 0;
    // The deepest stack pointer any fake function saw, compared against where game_call placed its
    // records.
    uint64_t lowest_sp = UINT64_MAX;
} *w = nullptr;

// Maps a handle's low byte to a 0x2000-byte slot from base + 0x20000, e.g. 0x102 -> base +
// 0x24000; the highest slot, 0xff, still ends inside k_world_bytes.
uint64_t object_of(uint32_t handle) { return w->base + 0x20000 + 0x2000ull * (handle & 0xff); }

// Every fake game function uses 2 KiB of stack below its stack pointer, as
// a real one would: a record the call placed too close gets overwritten.
void use_stack(guest_cpu *cpu)
{
    w->calls++;
    w->lowest_sp = std::min<uint64_t>(w->lowest_sp, cpu->sp);
    // Fills the 2 KiB below sp with 0xCC, so a record the caller left within that range no longer
    // matches its copy afterwards.
    std::memset((void *)(cpu->sp - 2048), 0xCC, 2048);
}

void fn_roster(guest_cpu *cpu)
{
    // The roster call takes party + 32 directly in x0.
    w->bad_roster_arg |= cpu->x[0] != w->party + 32;
    use_stack(cpu);
    cpu->x[0] = w->roster;
}
void fn_group(guest_cpu *cpu)
{
    // Unlike the roster call, x0 here points to a word that must hold party + 32.
    w->bad_group_arg |= get<uint64_t>(cpu->x[0]) != w->party + 32;
    use_stack(cpu);
    cpu->x[0] = w->no_group ? 0 : w->group;
}
void fn_entity(guest_cpu *cpu)
{
    use_stack(cpu);
    // The member id arrives in x1; the handle goes back in x0.
    const uint32_t id = (uint32_t)cpu->x[1];
    cpu->x[0] = w->entity.count(id) ? w->entity[id] : 0x100 + id;
}
void fn_control(guest_cpu *cpu)
{
    use_stack(cpu);
    w->control.push_back({cpu->x[0], cpu->x[1]});
}
void fn_leader(guest_cpu *cpu)
{
    use_stack(cpu);
    w->leader.push_back({cpu->x[0], cpu->x[1]});
}
void fn_entity_object(guest_cpu *cpu)
{
    const uint64_t slot = cpu->x[0];
    // Writes the object address into the slot x0 points at, from the handle in x2; handle 0 writes
    // 0.
    const uint32_t h = (uint32_t)cpu->x[2];
    use_stack(cpu);
    put<uint64_t>(slot, h ? object_of(h) : 0);
}
// The entity list's methods keep the members where the footstep fix reads them.
void fn_list(guest_cpu *cpu)
{
    // One host function serves all four methods; the 16-byte spacing from k_list_fns tells them
    // apart.
    const uint64_t list = cpu->x[0], which = (cpu->pc - k_list_fns) / 16;
    // The count is kept at list + 0x730 and entries 48 bytes apart from list + 0x6a0, the place
    // the test later reads the new order from.
    const uint64_t count = get<uint64_t>(list + 0x730);
    use_stack(cpu);
    if (which == LF_CLEAR) put<uint64_t>(list + 0x730, 0);
    if (which == LF_ADD) {
        put<uint32_t>(list + 0x6a0 + 48 * count, (uint32_t)cpu->x[1]);
        put<uint64_t>(list + 0x730, count + 1);
    }
    // COUNT returns the count and FIRST the first entry's id; CLEAR and ADD return 0.
    cpu->x[0] = which == LF_COUNT ? get<uint64_t>(list + 0x730) : which == LF_FIRST ? get<uint32_t>(list + 0x6a0) : 0;
}

// The map jump and the event start keep a copy of the request they got.
void fn_map_jump(guest_cpu *cpu)
{
    // The 96-byte request is copied on entry, before this function's own stack use, so the copy is
    // what the caller handed in.
    const uint8_t *req = (const uint8_t *)cpu->x[1];
    w->jumps.push_back({cpu->x[0], std::vector<uint8_t>(req, req + 96)});
    use_stack(cpu);
}
void fn_event_state(guest_cpu *cpu)
{
    use_stack(cpu);
    // The busy flag switches the returned state between 3 and 2; the automation test expects a
    // busy state to skip an event.
    cpu->x[0] = w->event_busy ? 3 : 2;
}
void fn_event_start(guest_cpu *cpu)
{
    const uint8_t *req = (const uint8_t *)cpu->x[1];
    // The event request is 2384 bytes long, the size the nested-call test also uses.
    w->events.push_back({cpu->x[0], std::vector<uint8_t>(req, req + 2384)});
    use_stack(cpu);
}

void register_game()
{
    // Overrides are registered only once per process, since they outlive each test; the static
    // initializer keeps later SetUps from registering them again.
    static bool done = [] {
        const std::pair<uint64_t, hle_fn> rows[] = {
            {PARTY_FN_ROSTER, fn_roster},     {PARTY_FN_FIELD_GROUP, fn_group},
            {PARTY_FN_ENTITY, fn_entity},     {PARTY_FN_CONTROL, fn_control},
            {PARTY_FN_LEADER, fn_leader},     {PARTY_FN_ENTITY_OBJECT, fn_entity_object},
            {PARTY_FN_MAP_JUMP, fn_map_jump}, {PARTY_FN_EVENT_STATE, fn_event_state},
            {PARTY_FN_EVENT_START, fn_event_start},
        };
        for (const auto &r : rows) hle_override(r.first, r.second, 0);
        // The four list methods share fn_list at 16-byte steps from k_list_fns.
        for (int i = 0; i < LF_N; i++) hle_override(k_list_fns + 16 * (uint64_t)i, fn_list, 0);
        return true;
    }();
    (void)done;
}

// A fixed input clock; MouseLook compares fallback_end against it to see that the mouse was handed
// back.
uint64_t g_ms = 100000;
uint64_t clock_ms() { return g_ms; }

class Party : public testing::Test {
protected:
    void SetUp() override
    {
        // The game functions must be registered before any tick, and the party state reset before
        // the world is published.
        register_game();
        party_test_reset();
        game_test_present(game_kit::present);
        game_kit::g_present = 100;
        // The switch setting is saved here and put back in TearDown; each test starts with it on.
        saved_switch = g_party_switch;
        g_party_switch = 1;
        // Clears the automation variables a previous test may have set, so the tick sees none of
        // them.
        env.unset("TAVO_PARTY_TEST_DOWN");
        env.unset("TAVO_ART_AT");
        input_test_clock(clock_ms);
        input_test_reset();
        g_input.mouse_test_count.store(0);
        g_mouse_look = 0;
        // The game's scene words exist before any test measures commits.
        put<uint64_t>(PARTY_EVENT_MANAGER_POINTER, 0);
        put<uint32_t>(FRAME_CUTSCENE_WORD_A, 0);
        put<uint32_t>(FRAME_CUTSCENE_WORD_B, 0);
        // The fake functions reach the world only through w, so it has to be set before the first
        // tick.
        w = &world_;
        build_world();
        // Stderr is captured from here, so output() sees only this test's lines.
        testing::internal::CaptureStderr();
    }
    void TearDown() override
    {
        // Drops anything still captured so the capture doesn't carry into the next test.
        testing::internal::GetCapturedStderr();
        // Gone, so that the next test's finder sees only its own objects.
        plat_reset_guest(world_.base, world_.base + k_world_bytes);
        party_test_reset();
        game_test_present(nullptr);
        input_test_clock(nullptr);
        input_test_reset();
        // Restores the setting saved in SetUp.
        g_party_switch = saved_switch;
        put<uint64_t>(PARTY_EVENT_MANAGER_POINTER, 0);
        w = nullptr;
    }
    // Size of the guest area each test gets; object_of's slots and the finder test's pages at
    // +0x200000 and +0x210000 lie inside it.
    static constexpr uint64_t k_world_bytes = 0x300000;

    // Three members 1, 2, 3 in the field, no battle.
    void build_world()
    {
        world &g = world_;
        g.base = game_kit::heap_area(k_world_bytes);
        // Writes the vtable the finder recognizes for a list kind at the object's start and
        // returns the object's address.
        auto obj = [&](uint64_t off, int list) {
            put<uint64_t>(g.base + off, g_party_vtables[list]);
            return g.base + off;
        };
        g.party = obj(0x0000, PARTY_LIST_PARTY);
        g.hud = obj(0x1000, PARTY_LIST_HUD);
        g.state = obj(0x2000, PARTY_LIST_STATE);
        // The float at state + 12 is set to 1.0; the dropped-request cases use 0.5 and MouseLook
        // uses 0.0 to make the tick decline.
        put<float>(g.state + 12, 1.0f);
        for (int i = 0; i < 3; i++) {
            // Members sit 0x100 apart; the word at -56 holds 0x101 + i and the word at -16 is 1
            // (up), which the battle test clears to mark a member down.
            g.members[i] = obj(0x3000 + 0x100 * (uint64_t)i + 64, PARTY_LIST_MEMBER);
            put<uint32_t>(g.members[i] - 56, 0x101 + (uint32_t)i);
            put<uint32_t>(g.members[i] - 16, 1);  // up
        }
        g.palette = obj(0x4000, PARTY_LIST_PALETTE);
        g.camera = obj(0x5000, PARTY_LIST_CAMERA);
        g.holder = obj(0x6000, PARTY_LIST_MAPJUMP);
        g.manager = g.base + 0x6800;
        // The map-jump holder points at the manager through +88; the automation tests expect the
        // map jump to go to this manager.
        put<uint64_t>(g.holder + 88, g.manager);
        g.roster = g.base + 0x7000;
        set_roster({1, 2, 3});
        g.group = g.base + 0x8000;
        g.list = g.base + 0x9000;
        g.list_vtable = g.base + 0xa000;
        // The group points at list + 8 through +64, while the list's own first word is its vtable.
        put<uint64_t>(g.group + 64, g.list + 8);
        put<uint64_t>(g.list, g.list_vtable);
        for (int i = 0; i < LF_N; i++) put<uint64_t>(g.list_vtable + k_list_slots[i], k_list_fns + 16 * (uint64_t)i);
        // Only handles 0x101 to 0x103 get a character object with the hook set; SwitchOrders
        // checks that the new leader's hook is cleared.
        for (uint32_t h = 0x101; h <= 0x103; h++) {
            put<uint64_t>(object_of(h), PARTY_CHARA_VTABLE);
            put<uint64_t>(object_of(h) + PARTY_CHARA_HOOK, PARTY_CHARA_HOOK_VALUE);
        }
        // Publishes the finder's view of this world so that a first tick already sees the party.
        publish();
    }
    void set_roster(const std::vector<uint16_t> &ids)
    {
        // Ids sit 2 bytes apart, at most 16 of them written; the count at +24 is the full size and
        // is written last, so 17 ids report 17.
        for (size_t i = 0; i < ids.size() && i < 16; i++) put<uint16_t>(world_.roster + 2 * i, ids[i]);
        put<uint64_t>(world_.roster + 24, ids.size());
    }
    uint16_t roster(int i) { return get<uint16_t>(world_.roster + 2 * (uint64_t)i); }
    // What the finder would publish now.
    static void publish()
    {
        party_snapshot s;
        party_finder_scan(&s);
        party_snapshot_publish(s);
    }
    // One poll; the context must come back as it went in.
    void tick()
    {
        // The poll gets the thread's context by pointer; a byte-for-byte copy taken beforehand
        // shows whether it came back changed.
        const guest_cpu before = thread.cpu;
        party_game_tick(&thread.cpu, game_kit::g_present);
        ASSERT_EQ(std::memcmp(&before, &thread.cpu, sizeof before), 0) << "the poll's guest context changed";
    }
    std::vector<std::string> output(const char *prefix = "[party]")
    {
        // Takes everything logged since the last call and restarts the capture, so each call
        // returns only the new lines that start with prefix.
        const std::string out = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return game_kit::lines(out, prefix);
    }
    world world_;
    game_kit::guest_thread thread;
    game_kit::env_scope env;
    uint8_t saved_switch = 0;
};

TEST_F(Party, SwitchOrders)
{
    struct Case {
        std::vector<uint16_t> roster;
        int32_t direction;
        std::vector<uint16_t> after;
        const char *line;
    } cases[] = {
        {{1, 2, 3}, 1, {2, 3, 1}, "[party] leader 1 -> 2 (party 2 3 1, 3 in the roster), entity 0x102"},
        {{1, 2, 3}, 0, {2, 3, 1}, "[party] leader 1 -> 2 (party 2 3 1, 3 in the roster), entity 0x102"},
        {{1, 2, 3}, -1, {3, 1, 2}, "[party] leader 1 -> 3 (party 3 1 2, 3 in the roster), entity 0x103"},
        {{1, 2}, 1, {2, 1}, "[party] leader 1 -> 2 (party 2 1 0, 2 in the roster), entity 0x102"},
        {{1, 2}, -1, {2, 1}, "[party] leader 1 -> 2 (party 2 1 0, 2 in the roster), entity 0x102"},
        {{4, 1, 2, 3, 5}, 1, {1, 2, 4, 3, 5}, "[party] leader 4 -> 1 (party 1 2 4, 5 in the roster), entity 0x101"},
    };
    for (const Case &c : cases) {
        world_.control.clear();
        world_.leader.clear();
        // Member 4 needs an entity and a character object for the five-member case; repeating this
        // on each case is harmless.
        world_.entity[4] = 0x104;
        put<uint64_t>(object_of(0x104), PARTY_CHARA_VTABLE);
        set_roster(c.roster);
        // The request returns the setting's address whatever the direction.
        EXPECT_EQ(party_switch_request(c.direction), &g_party_switch);
        tick();
        for (size_t i = 0; i < c.after.size(); i++) EXPECT_EQ(roster((int)i), c.after[i]) << c.line << " " << i;
        const std::vector<std::string> l = output();
        ASSERT_EQ(l.size(), 2u) << c.line;
        EXPECT_EQ(l[0], c.line);
        // The new leader's handle follows fn_entity's default of 0x100 + id.
        const uint32_t lead = 0x100u + c.after[0];
        char group[96];
        // The field group holds at most three members, hence the min with 3.
        std::snprintf(group, sizeof group, "[party] field group: %zu member(s), first %#x",
                      std::min<size_t>(c.roster.size(), 3), lead);
        EXPECT_EQ(l[1], group);
        // The list holds the active members' entities in the new order.
        for (size_t m = 0; m < std::min<size_t>(c.roster.size(), 3); m++)
            EXPECT_EQ(get<uint32_t>(world_.list + 0x6a0 + 48 * m), 0x100u + c.after[m]) << c.line;
        ASSERT_EQ(world_.control.size(), 1u);
        // Control gets party + 32 and the leader's handle, while the leader call gets party + 32
        // and the member id.
        EXPECT_EQ(world_.control[0], (std::pair<uint64_t, uint64_t>{world_.party + 32, lead}));
        ASSERT_EQ(world_.leader.size(), 1u);
        EXPECT_EQ(world_.leader[0], (std::pair<uint64_t, uint64_t>{world_.party + 32, c.after[0]}));
        EXPECT_EQ(get<uint64_t>(object_of(lead) + PARTY_CHARA_HOOK), 0u) << "the new leader's hook is cleared";
        // The hook is set again so the next case starts with every character hooked.
        put<uint64_t>(object_of(lead) + PARTY_CHARA_HOOK, PARTY_CHARA_HOOK_VALUE);
        // A second tick with no new request must log nothing, which shows the request was
        // consumed.
        tick();
        EXPECT_TRUE(output().empty()) << "the request was taken";
    }
    EXPECT_FALSE(world_.bad_roster_arg);
    EXPECT_FALSE(world_.bad_group_arg);
}

TEST_F(Party, SwitchInBattleSkipsMembersDown)
{
    // The HUD's battle flag turns the switch into a battle switch that checks who is down.
    put<uint64_t>(world_.hud + PARTY_HUD_BATTLE, 1);
    put<uint32_t>(world_.hud + PARTY_HUD_FLAGS, 0x10);
    put<uint32_t>(world_.members[1] - 16, 0);  // member 2 is down
    party_switch_request(1);
    tick();
    EXPECT_EQ(output(), (std::vector<std::string>{
                            "[party] member 2 is down: skipped",
                            "[party] leader 1 -> 3 (party 3 1 2, 3 in the roster), entity 0x103",
                            "[party] field group: 3 member(s), first 0x103"}));
    // The HUD's leader word gets the new leader's handle, and its flags word is expected to change
    // from 0x10 to 0x12.
    EXPECT_EQ(get<uint32_t>(world_.hud + PARTY_HUD_LEADER), 0x103u);
    EXPECT_EQ(get<uint32_t>(world_.hud + PARTY_HUD_FLAGS), 0x12u);
    // Both others down: nobody; the test switch names one down by id.
    env.set("TAVO_PARTY_TEST_DOWN", "1");
    // Reset and republished before the next request.
    party_test_reset();
    publish();
    party_switch_request(1);
    tick();
    EXPECT_EQ(output(), (std::vector<std::string>{"[party] member 1 is down: skipped", "[party] member 2 is down: skipped",
                                                  "[party] nobody to switch to"}));
    // Nothing switched: leader 3 stays first.
    EXPECT_EQ(roster(0), 3);
    tick();
    EXPECT_TRUE(output().empty()) << "dropped";
}

TEST_F(Party, RequestsThatAreDropped)
{
    struct Case {
        const char *name;
        std::vector<uint16_t> roster;
        void (*spoil)(world &);
        const char *line;
    } cases[] = {
        {"one member", {1}, nullptr, "[party] 1 member(s): no switch"},
        {"17 members", std::vector<uint16_t>(17, 1), nullptr, "[party] 17 member(s): no switch"},
        {"menu", {1, 2, 3}, [](world &g) { put<float>(g.state + 12, 0.5f); }, "[party] not now (menu / loading)"},
        {"loading", {1, 2, 3}, [](world &g) { put<uint16_t>(g.state + 414, 1); }, "[party] not now (menu / loading)"},
        {"no entity", {1, 2, 3}, [](world &g) { g.entity[3] = 0; }, "[party] member 3 has no entity"},
    };
    for (const Case &c : cases) {
        party_test_reset();
        // Each case first puts back what an earlier case's spoil changed: the entity map and both
        // state words.
        world_.entity.clear();
        put<float>(world_.state + 12, 1.0f);
        put<uint16_t>(world_.state + 414, 0);
        set_roster(c.roster);
        if (c.spoil) c.spoil(world_);
        publish();
        party_switch_request(1);
        tick();
        EXPECT_EQ(output(), std::vector<std::string>{c.line}) << c.name;
        // A dropped request leaves the roster as it was.
        EXPECT_EQ(roster(0), c.roster[0]) << c.name;
        tick();
        EXPECT_TRUE(output().empty()) << c.name << ": the request is gone";
    }
}

TEST_F(Party, RequestsThatWait)
{
    // Before the finder has found the party: kept, said once per 240 frames.
    party_snapshot_publish(party_snapshot{});
    party_switch_request(1);
    for (int i = 0; i < 3; i++) tick();
    EXPECT_TRUE(party_rescan_requested());
    EXPECT_EQ(output(), std::vector<std::string>{"[party] not ready yet"});
    // After 240 more frames the same line is logged again.
    game_kit::g_present += 240;
    tick();
    EXPECT_EQ(output(), std::vector<std::string>{"[party] not ready yet"});

    // An event plays: kept until it is over.
    publish();
    // The event-manager pointer leads to a holder, which leads to the manager; a nonzero word at
    // manager + 312 counts as a playing scene.
    put<uint64_t>(PARTY_EVENT_MANAGER_POINTER, world_.base + 0xb000);
    put<uint64_t>(world_.base + 0xb000, world_.manager);
    put<uint64_t>(world_.manager + 312, 1);
    for (int i = 0; i < 3; i++) tick();
    EXPECT_EQ(output(), std::vector<std::string>{"[party] a cutscene is playing: the switch waits until it is over"});
    put<uint64_t>(world_.manager + 312, 0);
    // With the scene over and a new frame, the kept request goes ahead.
    game_kit::g_present++;
    tick();
    EXPECT_EQ(output().at(0), "[party] leader 1 -> 2 (party 2 3 1, 3 in the roster), entity 0x102");

    // No field group: kept, said once.
    world_.no_group = true;
    // A field group of 0 keeps the request and logs the line once in two ticks; once the group is
    // back the switch runs from leader 2.
    party_switch_request(1);
    tick();
    tick();
    EXPECT_EQ(output(), std::vector<std::string>{"[party] no field group"});
    world_.no_group = false;
    tick();
    EXPECT_EQ(output().at(0), "[party] leader 2 -> 3 (party 3 1 2, 3 in the roster), entity 0x103");
}

TEST_F(Party, SettingOffIgnoresRequests)
{
    // With the setting off, the request still returns the setting's address, but the tick neither
    // logs nor switches.
    g_party_switch = 0;
    EXPECT_EQ(party_switch_request(1), &g_party_switch);
    tick();
    EXPECT_TRUE(output().empty());
    EXPECT_EQ(roster(0), 1);
}

TEST_F(Party, WrongVtableRaisesTheRescanFlag)
{
    party_snapshot s;
    party_snapshot_copy(&s);
    EXPECT_TRUE(party_finder_fresh(s));
    // Replacing the party object's vtable word makes the published snapshot stale, but the rescan
    // flag is only raised by a tick that needs the snapshot.
    put<uint64_t>(world_.party, 0x7000b00000ull);
    EXPECT_FALSE(party_finder_fresh(s));
    EXPECT_FALSE(party_rescan_requested());
    party_switch_request(1);
    tick();
    EXPECT_TRUE(party_rescan_requested());
    EXPECT_EQ(output(), std::vector<std::string>{"[party] not ready yet"});
}

// The developer automation at its presented frames: a map jump and game
// events reach the game's functions as the game's own requests (whole,
// though the functions use their stack), and the switch list switches.
TEST_F(Party, AutomationJumpsStartsEventsAndSwitches)
{
    // Frame 5 jumps to map 12, sub 3 (logged as ma1203) at 1.5 2.5 -3 facing 90 degrees; frames 6
    // and 7 start events; frame 8 switches the leader.
    env.set("TAVO_WARP", "5:12:3:1.5:2.5:-3:90");
    env.set("TAVO_EVENT", "6:ev_test,7:ev_busy");
    env.set("TAVO_PARTY_SWITCH_AT", "8");
    party_automation_test_reset();
    // The game's pointer leads to a holder of the event manager.
    const uint64_t holder = world_.base + 0xb000, manager = world_.base + 0xc000;
    put<uint64_t>(holder, manager);
    put<uint64_t>(PARTY_EVENT_MANAGER_POINTER, holder);
    // The event request's first two words are read from these two addresses.
    put<uint64_t>(PARTY_EVENT_VTABLE_AT + 16, 0x7000abcdefull);
    put<uint64_t>(PARTY_EVENT_WORD_AT, 0x1234567890ull);
    for (uint64_t f = 4; f <= 8; f++) {
        game_kit::g_present = f;
        world_.event_busy = f == 7;
        // Two ticks per frame, yet each action is logged once: a frame's action runs at most once.
        tick();
        tick();
    }
    EXPECT_EQ(output("["), (std::vector<std::string>{
                               "[warp] frame 5: map jump to ma1203 at 1.5 2.5 -3.0, 90 deg",
                               "[event] frame 6: ev_test",
                               "[event] frame 7: ev_busy - busy now, skipped",
                               "[party] leader 1 -> 2 (party 2 3 1, 3 in the roster), entity 0x102",
                               "[party] field group: 3 member(s), first 0x102",
                           }));

    ASSERT_EQ(world_.jumps.size(), 1u);
    // The map jump goes to the manager behind the map-jump holder, not to the event manager set up
    // above.
    EXPECT_EQ(world_.jumps[0].first, world_.manager);
    std::vector<uint8_t> jump(96, 0);
    auto set = [](std::vector<uint8_t> &b, size_t at, const void *v, size_t n) { std::memcpy(&b[at], v, n); };
    const uint16_t map = 12, sub = 3;
    // The request's layout: map at 0, sub at 2, position at 16, the angle at 32 in radians (90
    // degrees -> pi/2), 1.0 at 40 and the word 256 at 68; all other bytes are zero.
    const float xyz[3] = {1.5f, 2.5f, -3.0f}, angle = 90 * 3.14159265358979f / 180, one = 1.0f;
    const uint32_t flags = 256;
    set(jump, 0, &map, 2);
    set(jump, 2, &sub, 2);
    set(jump, 16, xyz, 12);
    set(jump, 32, &angle, 4);
    set(jump, 40, &one, 4);
    set(jump, 68, &flags, 4);
    EXPECT_EQ(world_.jumps[0].second, jump);

    ASSERT_EQ(world_.events.size(), 1u);
    // Events go to the manager reached through PARTY_EVENT_MANAGER_POINTER and its holder.
    EXPECT_EQ(world_.events[0].first, manager);
    std::vector<uint8_t> event(2384, 0);
    const uint64_t vt = 0x7000abcdefull, word = 0x1234567890ull;
    // The event request holds the two words read above, the name at 16 with its length 7 at 80, a
    // byte of 1 at 85 and 1.0 at 96.
    const uint32_t len = 7;
    set(event, 0, &vt, 8);
    set(event, 8, &word, 8);
    set(event, 16, "ev_test", 7);
    set(event, 80, &len, 4);
    // Only ev_test started: ev_busy came at the frame where fn_event_state reported busy.
    event[85] = 1;
    set(event, 96, &one, 4);
    EXPECT_EQ(world_.events[0].second, event);
    put<uint64_t>(PARTY_EVENT_MANAGER_POINTER, 0);
}

// A scripted tour from its start frame, and the event manager's dump,
// written under build/ of the working folder.
TEST_F(Party, AutomationTourAndDump)
{
    tavo_test::TempDir dir;
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    // The dump is written under build/ of the working folder, so the test runs inside the temp
    // dir.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    // Five lines, of which the blank one is skipped, so four steps; started at frame 5, wait 2
    // puts the warp at frame 7, and with a warp wait of 1 the unknown step and the end follow at
    // frame 8.
    ASSERT_TRUE(tavo_test::write_file(dir.file("tour.txt"), "# the tour\nwait 2\n\nwarp 12 3 1 2 3 90\ndance\n"));
    env.set("TAVO_TOUR", dir.file("tour.txt").c_str());
    env.set("TAVO_TOUR_START", "5");
    env.set("TAVO_TOUR_WARP_WAIT", "1");
    env.set("TAVO_DUMP_EVMGR", "6");
    party_automation_test_reset();
    party_tour_test_reset();
    const uint64_t holder = world_.base + 0xb000, manager = world_.base + 0xc000;
    put<uint64_t>(holder, manager);
    // No event slot set (+216, +312, +408, +504): no scene plays.
    for (uint64_t i = 0; i < 16384; i += 8) put<uint64_t>(manager + i, i >= 216 && i <= 504 && i % 96 == 24 ? 0 : i * 3);
    put<uint64_t>(PARTY_EVENT_MANAGER_POINTER, holder);
    for (uint64_t f = 4; f <= 20; f++) {
        game_kit::g_present = f;
        tick();
    }
    // Cleared before the checks so that a failing assertion can't leave the pointer set for
    // TearDown.
    put<uint64_t>(PARTY_EVENT_MANAGER_POINTER, 0);
    const std::vector<std::string> lines = output("[");
    bool read = false;
    const std::string dump = tavo_test::read_file("build/evmgr_6.bin", &read);
    // The dump is read before changing back, and the checks come after, so a failing check never
    // leaves the process in the temp dir.
    ASSERT_EQ(chdir(here), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[tour] 4 steps from " + dir.file("tour.txt"),
                         "[tour] frame 5: # the tour",
                         "[warp] frame 7: map jump to ma1203 at 1.0 2.0 3.0, 90 deg",
                         "[tour] frame 7: step 2 warp 12 3 1 2 3 90",
                         "[tour] unknown step: dance",
                         "[tour] done at frame 8",
                     }));
    ASSERT_EQ(world_.jumps.size(), 1u);
    EXPECT_EQ(world_.jumps[0].first, world_.manager);
    ASSERT_TRUE(read);
    // The dump is the manager's 8-byte address followed by 16384 bytes of the manager.
    ASSERT_EQ(dump.size(), 8u + 16384u);
    EXPECT_EQ(std::memcmp(dump.data(), &manager, 8), 0);
    EXPECT_EQ(std::memcmp(dump.data() + 8, (const void *)manager, 16384), 0);
}

TEST_F(Party, NestedCallRecordsAreOutOfTheCalleesWay)
{
    // The game's 2384-byte event request: the callee's stack use must not
    // reach it.
    std::vector<uint8_t> request(2384);
    // A non-constant pattern, so a partial overwrite shows up in the memcmp.
    for (size_t i = 0; i < request.size(); i++) request[i] = (uint8_t)(i * 13 + 1);
    uint64_t seen = 0;
    {
        game_call call(&thread.cpu);
        // The record is placed below the thread's stack pointer, 16-byte aligned, and ends at or
        // below sp.
        const uint64_t at = call.record(request.data(), request.size());
        ASSERT_NE(at, 0u);
        EXPECT_EQ(at % 16, 0u);
        EXPECT_LT(at + request.size(), thread.cpu.sp + 1);
        // fn_control gets the record's address in x0 and 7 in x1; it uses 2 KiB of stack while the
        // record must survive.
        ASSERT_TRUE(call.run(PARTY_FN_CONTROL, at, 7, 0, &seen));
        EXPECT_EQ(std::memcmp((const void *)at, request.data(), request.size()), 0) << "the record was overwritten";
        // The callee's lowest stack pointer must sit at least GAME_CALL_STACK below the record.
        EXPECT_LE(world_.lowest_sp + GAME_CALL_STACK, at) << "the stack starts 1024 bytes below the records";
    }
    // A context whose stack pointer is no guest address runs nothing.
    guest_cpu stray{};
    // 0x1000 is no guest address, so record returns 0 and run calls nothing, which the unchanged
    // call count shows.
    stray.sp = 0x1000;
    game_call none(&stray);
    EXPECT_EQ(none.record(request.data(), 16), 0u);
    const int calls = world_.calls;
    EXPECT_FALSE(none.run(PARTY_FN_CONTROL, 0, 0, 0, &seen));
    EXPECT_EQ(world_.calls, calls);
}

// The art walk against a cursor that moves one slot per press, as the
// game's palette does, past empty slots.
class ArtWalk : public Party {
protected:
    void battle(int slot)
    {
        put<uint64_t>(world_.hud + PARTY_HUD_BATTLE, 1);
        put<uint32_t>(world_.palette + PARTY_PALETTE_SLOT, (uint32_t)slot);
    }
    // Polls frame by frame; the game moves its cursor on each new press.
    std::string walk(const std::vector<int> &empty, int frames = 80)
    {
        std::string pressed;
        uint64_t held = 0;
        for (int f = 0; f < frames; f++) {
            game_kit::g_present++;
            tick();
            const uint64_t b = party_macro_buttons();
            if (b && b != held) {
                int slot = (int)get<uint32_t>(world_.palette + PARTY_PALETTE_SLOT);
                const int step = b == PARTY_BUTTON_RIGHT ? 1 : b == PARTY_BUTTON_LEFT ? -1 : 0;
                pressed += step > 0 ? 'R' : step < 0 ? 'L' : 'A';
                // The simulated cursor moves one slot per press, wrapping over 9 slots and
                // skipping empty ones; A doesn't move it, which ends the loop at once.
                do slot = (slot + step + 9) % 9;
                while (step && std::find(empty.begin(), empty.end(), slot) != empty.end());
                put<uint32_t>(world_.palette + PARTY_PALETTE_SLOT, (uint32_t)slot);
            }
            held = b;
        }
        return pressed;
    }
};

TEST_F(ArtWalk, Walks)
{
    struct Case {
        int from, target;
        std::vector<int> empty;
        const char *presses;
        const char *line;
    } cases[] = {
        {4, 4, {}, "A", nullptr},
        {0, 3, {}, "RRRA", nullptr},
        {0, 7, {}, "LLA", nullptr},
        {8, 1, {}, "RRA", nullptr},
        {1, 2, {2}, "R", "[party] art slot 2 is empty"},
        {5, 3, {3, 4}, "L", "[party] art slot 3 is empty"},
    };
    for (const Case &c : cases) {
        party_test_reset();
        publish();
        battle(c.from);
        party_art_request((uint32_t)c.target);
        EXPECT_EQ(walk(c.empty), c.presses) << c.from << " -> " << c.target;
        const std::vector<std::string> l = output();
        EXPECT_EQ(l, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{}) << c.from << " -> " << c.target;
        // No button stays held once the walk is over.
        EXPECT_EQ(party_macro_buttons(), 0u) << "released after the walk";
    }
}

TEST_F(ArtWalk, OutsideBattleWaitsThenGivesUp)
{
    // Sets the variable to an empty value.
    env.set("TAVO_ART_AT", "");
    party_test_reset();
    publish();
    put<uint32_t>(world_.palette + PARTY_PALETTE_SLOT, 0);
    // The second request is ignored.
    party_art_request(2);
    party_art_request(9);  // ignored
    // Without the battle flag, 60 frames pass with no press and no line.
    EXPECT_EQ(walk({}, 60), "");
    EXPECT_TRUE(output().empty()) << "waits 60 frames for the battle";
    EXPECT_EQ(walk({}, 5), "");
    char line[128];
    // The walk ends at frame 165, starting from 100 after 60 + 5 frames; the give-up line is
    // expected at frame 162.
    std::snprintf(line, sizeof line, "[party] art f%llu: not now (pal %llx hud %llx)",
                  (unsigned long long)game_kit::g_present - 3, (unsigned long long)world_.palette,
                  (unsigned long long)world_.hud);
    EXPECT_EQ(output(), std::vector<std::string>{line});
}

class MouseLook : public Party {
protected:
    void SetUp() override
    {
        Party::SetUp();
        // Mouse look in mode 2 at sensitivity 50 with relative input on; the camera starts at yaw
        // 1.0 and pitch 0.5.
        g_mouse_look = 2;
        g_mouse_sens = 50;
        g_mouse_invert = 0;
        g_input.relative.store(1);
        put<float>(world_.camera + PARTY_CAMERA_YAW, 1.0f);
        put<float>(world_.camera + PARTY_CAMERA_PITCH, 0.5f);
    }
    // Motion is added in sixteenths, so 16 * 40 is 40 units.
    static void move(int32_t dx16, int32_t dy16)
    {
        g_input.acc_x.fetch_add(dx16);
        g_input.acc_y.fetch_add(dy16);
    }
    float yaw() { return get<float>(world_.camera + PARTY_CAMERA_YAW); }
    float pitch() { return get<float>(world_.camera + PARTY_CAMERA_PITCH); }
};

TEST_F(MouseLook, TurnsAndClamps)
{
    // Turn per unit: 50 * 0.0025 / 50 = 0.0025, so 40 units right take yaw from 1.0 to 0.9 and 20
    // down take pitch from 0.5 to 0.55.
    const float k = 50 * 0.0025f / 50;
    move(16 * 40, 16 * 20);
    tick();
    EXPECT_FLOAT_EQ(yaw(), 1.0f - 40 * k);
    // The word after the yaw gets the same value.
    EXPECT_FLOAT_EQ(get<float>(world_.camera + PARTY_CAMERA_YAW + 4), yaw());
    EXPECT_FLOAT_EQ(pitch(), 0.5f + 20 * k);
    // Direct camera control holds for the frame written and the next one, not the one after.
    EXPECT_TRUE(party_camera_direct(game_kit::g_present));
    EXPECT_TRUE(party_camera_direct(game_kit::g_present + 1));
    EXPECT_FALSE(party_camera_direct(game_kit::g_present + 2));
    for (int i = 0; i < 20; i++) {
        game_kit::g_present++;
        move(0, 16 * 100);
        tick();
    }
    // 20 frames of 100 units add 5.0 to pitch, which stops at 1.18.
    EXPECT_FLOAT_EQ(pitch(), 1.18f);
    g_mouse_invert = 1;
    // Inverted, the same motion lowers pitch: 40 frames take it to -0.98, and it stops there.
    for (int i = 0; i < 40; i++) {
        game_kit::g_present++;
        move(0, 16 * 100);
        tick();
    }
    EXPECT_FLOAT_EQ(pitch(), -0.98f);
    // The word after the pitch is kept equal to it.
    EXPECT_FLOAT_EQ(get<float>(world_.camera + PARTY_CAMERA_PITCH + 4), -0.98f);
}

TEST_F(MouseLook, GivesUpWhenTheGameTurnsTheCamera)
{
    move(16 * 10, 0);
    tick();
    // The game moves the camera itself after each of our writes: the first
    // tick that sees it carries on, the second in a row gives the mouse back.
    put<float>(world_.camera + PARTY_CAMERA_YAW, 3.0f);
    game_kit::g_present++;
    move(16 * 10, 0);
    tick();
    EXPECT_NE(yaw(), 3.0f) << "still turning";
    put<float>(world_.camera + PARTY_CAMERA_YAW, 3.0f);
    game_kit::g_present++;
    move(16 * 10, 0);
    tick();
    // The second overwrite in a row makes mouse look stop writing and give the mouse back.
    EXPECT_EQ(yaw(), 3.0f);
    // fallback_end is set past the fixed clock, and the mouse is then off.
    EXPECT_GT(g_input.fallback_end.load(), g_ms) << "mouse look gave the mouse back";
    EXPECT_FALSE(input_mouse_on());
    game_kit::g_present++;
    move(16 * 10, 0);
    tick();
    EXPECT_EQ(yaw(), 3.0f);
}

TEST_F(MouseLook, NeedsTheCameraAndTheField)
{
    // With the state's float at 0 the camera is left alone and not marked direct.
    put<float>(world_.state + 12, 0.0f);
    move(16 * 10, 0);
    tick();
    EXPECT_EQ(yaw(), 1.0f);
    EXPECT_FALSE(party_camera_direct(game_kit::g_present));
}

TEST_F(Party, FinderReadsOnlyCommittedPagesAndCommitsNone)
{
    // An object in a page the game decommitted is not found, and looking
    // does not bring the page back.
    const uint64_t gone = world_.base + 0x200000;
    put<uint64_t>(gone, g_party_vtables[PARTY_LIST_HUD]);
    ASSERT_TRUE(plat_reset_guest(gone, gone + PLAT_COMMIT_BLOCK));
    const uint64_t ro = world_.base + 0x210000;
    put<uint64_t>(ro, g_party_vtables[PARTY_LIST_HUD]);
    ASSERT_EQ(plat_protect(ro, 4096, 1), 0);
    // Scanning must not commit any page, so the committed total stays the same.
    const uint64_t before = game_kit::committed_bytes();
    party_snapshot s;
    party_finder_scan(&s);
    EXPECT_EQ(game_kit::committed_bytes(), before);
    // Neither extra object is counted: the count stays at the world's one per list kind, and three
    // members.
    const uint32_t want[PARTY_LISTS] = {1, 1, 1, 3, 1, 1, 1};
    for (int l = 0; l < PARTY_LISTS; l++) EXPECT_EQ(s.count[l], want[l]) << l;
    EXPECT_EQ(s.addr[PARTY_LIST_PARTY][0], world_.party);
    EXPECT_EQ(s.addr[PARTY_LIST_MEMBER][2], world_.members[2]);
    // Restores the page's protection before TearDown resets the area.
    ASSERT_EQ(plat_protect(ro, 4096, 2), 0);
}

// Last in the program: the finder thread, once started, runs until the
// process ends.
class FinderThread : public Party {};

TEST_F(FinderThread, StartsOnDemandAndPublishesWithoutCommitting)
{
    const uint64_t before = game_kit::committed_bytes();
    // Turning the test switch off lets a request start the finder thread.
    party_test_no_thread(false);
    party_switch_request(1);
    const uint64_t start = plat_now_ns();
    party_snapshot seen{};
    do {
        tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        party_snapshot_copy(&seen);
    } while (!seen.count[PARTY_LIST_PARTY] && plat_now_ns() - start < 20000000000ull);
    EXPECT_EQ(seen.addr[PARTY_LIST_PARTY][0], world_.party);
    EXPECT_EQ(game_kit::committed_bytes(), before);
}

}  // namespace
