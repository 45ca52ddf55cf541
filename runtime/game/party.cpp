/* The per-poll game tick: the party leader switch, the battle-art walk
 * that drives the game's art cursor with pad buttons, and mouse look
 * turning the game's camera. It runs on the guest thread that polls the
 * pad and works on a copy of the finder's snapshot; every object is checked
 * against its vtable before use, and every game function runs through a
 * nested guest call that leaves the poll's context as it was.
 *
 * The requests arrive from the event thread as single words. A switch that
 * cannot happen yet (objects not found, a scene playing) stays pending; one
 * that can never happen as asked is dropped with the line that says why. */
#include "runtime/game/party.h"

#include <atomic>
#include <cmath>
#include <cstdio>

#include "runtime/core/settings.h"
#include "runtime/game/frame_pacing.h"
#include "runtime/game/game_env.h"
#include "runtime/game/game_guest.h"
#include "runtime/game/party_internal.h"
#include "runtime/services/bind.h"
#include "runtime/services/input.h"
#include "runtime/services/movie.h"

namespace {

// Rate for repeated log lines: party_line_due lets a given kind print at most once per 240
// presented frames.
constexpr uint64_t k_line_every = 240;
// A roster count outside 2 to 16 drops the request with DONE and a log line, instead of keeping it
// pending.
constexpr uint32_t k_roster_min = 2, k_roster_max = 16;
// Only the first three roster entries rotate. n is min(count, 3), so a roster of 5 still switches
// among its first three.
constexpr uint32_t k_active_max = 3;
// The art cursor wraps over slots 0 to 8, so every cursor distance is taken modulo 9.
constexpr int k_art_slots = 9;
// An art walk that has pressed left or right 9 times without landing on its target gives up.
constexpr int k_art_steps_max = 9;
// Each pressed button word is held for 4 frames, then released for 4 frames before the next
// decision.
constexpr uint64_t k_art_hold = 4;
// Before its first step, an art walk waits up to 61 frames for the battle objects to appear. After
// that it is dropped.
constexpr uint64_t k_art_wait = 61;
// Window in frames in which a write or mouse input counts as recent, for the interference check
// and for party_camera_direct.
constexpr uint64_t k_camera_recent = 2;
// A yaw that differs by more than this from the last value written counts as turned by the game.
constexpr float k_camera_moved = 0.01f;
constexpr float k_pitch_min = -0.98f, k_pitch_max = 1.18f;
constexpr uint64_t k_no_frame = UINT64_MAX;
// 16-bit offsets in the state object that must all read zero for party_field_test to report the
// field.
constexpr uint16_t k_field_zero_words[] = {310, 314, 318, 322, 326, 330, 334, 342, 346, 350, 374, 378, 414};
// The state object must be readable through 416 bytes, which covers the last half-word at 414 (414
// + 2).
constexpr uint64_t k_state_bytes = 416;
// Offsets of the event manager's four object slots. Any nonzero slot means a scene is playing.
constexpr uint64_t k_event_slots[] = {216, 312, 408, 504};
// 512 bytes covers the last slot at 504 plus its 8-byte pointer.
constexpr uint64_t k_event_manager_bytes = 512;

// Pending switch direction, 0 for none. The event thread stores it through party_switch_pending;
// switch_tick takes it with exchange.
std::atomic<int32_t> g_pending{0};
// Requested art slot, -1 for none. art_tick takes it with exchange, so a newer request replaces an
// unhandled one.
std::atomic<int32_t> g_art_request{-1};
// Latched by the first art request and never cleared outside the test reset, so the object finder
// keeps running from then on.
std::atomic<bool> g_art_seen{false};
// Button bits the art walk holds down in this poll, ORed into party_macro_buttons.
std::atomic<uint64_t> g_art_word{0};
// Frame of the last mouse input taken, or k_no_frame before any.
std::atomic<uint64_t> g_camera_frame{k_no_frame};

/* Belongs to the polling thread. */
struct tick_state {
    // Art walk state. target is -1 when idle, last is the cursor slot seen at the previous step,
    // dir is +1 for right and -1 for left, and next is the first frame the walk may act again.
    struct {
        int target = -1, steps = 0, last = -1, dir = 0;
        bool confirmed = false;
        uint64_t start = 0, next = 0;
    } art;
    // Last camera write: whether one exists, the yaw written and the frame it was written.
    bool have_write = false;
    float yaw_written = 0;
    uint64_t write_frame = 0;
    // Consecutive ticks that found the yaw moved away from the last write.
    int interfered = 0;
    // Latched once mouse mode has been seen on, so the finder keeps looking for the camera.
    bool mouse_seen = false;
    // tavo_in_cutscene's answer, cached for the frame cut_frame.
    bool cut_known = false, cut_answer = false;
    uint64_t cut_frame = 0;
    bool line_any[PARTY_LINES] = {};
    uint64_t line_frame[PARTY_LINES] = {};
} g_tick;

/* Read on the game's own thread, whichever that is. */
std::atomic<int> g_frames30_off{-1};

// KEEP leaves a switch request pending for a later poll; DONE consumes it.
enum verdict { KEEP, DONE };

// The party's game functions take the party object plus PARTY_CALL_OFFSET, not the object itself.
uint64_t party_arg(uint64_t party) { return party + PARTY_CALL_OFFSET; }

bool member_down(guest_cpu *cpu, const party_snapshot &s, uint64_t party, uint32_t id)
{
    // The id from TAVO_PARTY_TEST_DOWN always counts as down. party_test_down is -1 when unset,
    // which matches no id.
    if ((int64_t)id == party_test_down()) return true;
    const uint32_t handle = party_entity_of(cpu, party, id);
    for (uint32_t i = 0; i < s.count[PARTY_LIST_MEMBER]; i++) {
        const uint64_t c = party_object(s, PARTY_LIST_MEMBER, i);
        // Stale or unreadable member objects are skipped rather than ending the scan. Their fields
        // sit at negative offsets from the listed address.
        if (!c || !game_ptr_ok(c - PARTY_MEMBER_ENTITY, PARTY_MEMBER_ENTITY, 4)) continue;
        // A member is down when its object carries the member's entity handle and its up word is
        // 0.
        if (game_ld32(c - PARTY_MEMBER_ENTITY) == handle && game_ld32(c - PARTY_MEMBER_UP) == 0) return true;
    }
    return false;
}

/* The member to lead: the next (or previous) one, past members down in
 * battle; -1 when there is nobody. */
int pick_leader(guest_cpu *cpu, const party_snapshot &s, uint64_t party, const uint32_t *ids, uint32_t n, int32_t d,
                bool battle)
{
    // Index 0 is the current leader and is never picked. For n=3 the candidates are 1 then 2 going
    // forward, and 2 then 1 going back. For n=2 both directions try only index 1.
    for (uint32_t k = 1; k <= 2 && k < n; k++) {
        const uint32_t r = d > 0 ? k % n : n - k;
        if (battle && member_down(cpu, s, party, ids[r])) {
            std::fprintf(stderr, "[party] member %u is down: skipped\n", ids[r]);
            continue;
        }
        return (int)r;
    }
    return -1;
}

/* The field group's entity list through its own vtable: clear, the
 * entities in the new order, then its count and first element. */
void rebuild_group(guest_cpu *cpu, uint64_t list, const uint32_t *entities, uint32_t n)
{
    // The list's vtable must be readable through its FIRST entry; otherwise the group is left as
    // it was.
    const uint64_t vt = game_ld64(list);
    if (!game_ptr_ok(vt, PARTY_LIST_FIRST + 8, 8)) return;
    // Clearing first leaves the group holding exactly the n entities, in the new order.
    party_call(cpu, game_ld64(vt + PARTY_LIST_CLEAR), list);
    for (uint32_t m = 0; m < n; m++) party_call(cpu, game_ld64(vt + PARTY_LIST_ADD), list, entities[m]);
    // The count and first element are read back only for the log line.
    const uint64_t count = party_call(cpu, game_ld64(vt + PARTY_LIST_COUNT), list);
    const uint64_t first = party_call(cpu, game_ld64(vt + PARTY_LIST_FIRST), list);
    std::fprintf(stderr, "[party] field group: %llu member(s), first %#x\n", (unsigned long long)count,
                 (uint32_t)first);
}

/* The game's hook of the new leader's character, cleared so that the
 * character takes the controls. */
void release_character(guest_cpu *cpu, uint64_t party, uint32_t entity)
{
    // Only an object with the character vtable is touched. Its hook is cleared only when it holds
    // PARTY_CHARA_HOOK_VALUE; any other value is left alone.
    const uint64_t obj = party_entity_object(cpu, party_arg(party), entity);
    if (!obj || !game_ptr_ok(obj, PARTY_CHARA_HOOK + 8, 8) || game_ld64(obj) != PARTY_CHARA_VTABLE) return;
    if (game_ld64(obj + PARTY_CHARA_HOOK) == PARTY_CHARA_HOOK_VALUE) game_st<uint64_t>(obj + PARTY_CHARA_HOOK, 0);
}

verdict switch_leader(guest_cpu *cpu, const party_snapshot &s, uint64_t present, int32_t d)
{
    const uint64_t party = party_object(s, PARTY_LIST_PARTY);
    if (!party) {
        // The party object is missing or stale: ask the finder to rescan and retry on a later
        // poll, logging at most every 240 frames.
        party_request_rescan();
        if (party_line_due(PARTY_LINE_NOT_READY, present)) std::fprintf(stderr, "[party] not ready yet\n");
        return KEEP;
    }
    if (party_scene_plays(present)) {
        if (party_line_due(PARTY_LINE_SCENE, present))
            std::fprintf(stderr, "[party] a cutscene is playing: the switch waits until it is over\n");
        return KEEP;
    }
    // Menus and loading drop the request instead of keeping it, so it does not fire later by
    // surprise.
    if (!party_field_test(s)) {
        std::fprintf(stderr, "[party] not now (menu / loading)\n");
        return DONE;
    }
    const uint64_t roster = party_call(cpu, PARTY_FN_ROSTER, party_arg(party));
    // An unreadable roster keeps the request pending for a later poll.
    if (!game_ptr_ok(roster, PARTY_ROSTER_COUNT + 8, 8)) return KEEP;
    const uint64_t count = game_ld64(roster + PARTY_ROSTER_COUNT);
    if (count < k_roster_min || count > k_roster_max) {
        std::fprintf(stderr, "[party] %llu member(s): no switch\n", (unsigned long long)count);
        return DONE;
    }
    const uint64_t hud = party_object(s, PARTY_LIST_HUD);
    // The switch counts as a battle when the HUD object exists and its battle word is nonzero.
    // Only then are down members skipped and the HUD updated.
    const bool battle = hud && game_ld64(hud + PARTY_HUD_BATTLE) != 0;
    const uint64_t list = party_field_group_list(cpu, party);
    if (!list) {
        if (party_line_due(PARTY_LINE_NO_GROUP, present)) std::fprintf(stderr, "[party] no field group\n");
        return KEEP;
    }
    const uint32_t n = count < k_active_max ? (uint32_t)count : k_active_max;
    uint32_t ids[k_active_max] = {}, order[k_active_max] = {}, entities[k_active_max] = {};
    // The roster begins with 16-bit member ids, leader first.
    for (uint32_t i = 0; i < n; i++) ids[i] = game_ld16(roster + 2 * i);
    const int r = pick_leader(cpu, s, party, ids, n, d, battle);
    if (r < 0) {
        std::fprintf(stderr, "[party] nobody to switch to\n");
        return DONE;
    }
    // Rotates so the picked member leads. For ids {a,b,c} and r=1 the order is {b,c,a}; for r=2 it
    // is {c,a,b}. Every entity is resolved before anything is written, so a member without an
    // entity leaves the roster untouched.
    for (uint32_t m = 0; m < n; m++) {
        order[m] = ids[((uint32_t)r + m) % n];
        entities[m] = party_entity_of(cpu, party, order[m]);
        if (!entities[m]) {
            std::fprintf(stderr, "[party] member %u has no entity\n", order[m]);
            return DONE;
        }
    }
    // The roster is written first, then the group is rebuilt, then the control and leader
    // functions get the new entity and id, and then the hook is cleared.
    for (uint32_t m = 0; m < n; m++) game_st<uint16_t>(roster + 2 * m, (uint16_t)order[m]);
    std::fprintf(stderr, "[party] leader %u -> %u (party %u %u %u, %llu in the roster), entity %#x\n", ids[0], order[0],
                 order[0], order[1], count == 2 ? 0u : order[2], (unsigned long long)count, entities[0]);
    rebuild_group(cpu, list, entities, n);
    party_call(cpu, PARTY_FN_CONTROL, party_arg(party), entities[0]);
    party_call(cpu, PARTY_FN_LEADER, party_arg(party), order[0]);
    release_character(cpu, party, entities[0]);
    // In battle, the HUD also gets the new leader's entity and bit value 2 set in its flags.
    if (battle) {
        game_st<uint32_t>(hud + PARTY_HUD_LEADER, entities[0]);
        game_st<uint32_t>(hud + PARTY_HUD_FLAGS, game_ld32(hud + PARTY_HUD_FLAGS) | 2u);
    }
    return DONE;
}

void switch_tick(guest_cpu *cpu, const party_snapshot &s, uint64_t present)
{
    // exchange takes and clears the request, so each stored request is acted on once.
    const int32_t d = g_pending.exchange(0);
    if (!d || switch_leader(cpu, s, present, d) == DONE) return;
    // Kept: unless a newer request came meanwhile.
    int32_t none = 0;
    g_pending.compare_exchange_strong(none, d);
}

// A target of -1 idles art_tick until the next request, which resets the rest of the walk state.
void art_end() { g_tick.art.target = -1; }

/* The cursor moved past the target since the last step: the slot between
 * is empty. */
bool art_jumped_past(int target, int last, int c, int dir)
{
    // Compares the distance from last to target with the distance from last to the cursor, in the
    // walk's direction. For dir>0, last=2 and target=4: a cursor at 6 gives 2 < 4, so it went
    // past; a cursor at 3 gives 2 < 1, which is false.
    if (dir > 0) return (target - last + k_art_slots) % k_art_slots < (c - last + k_art_slots) % k_art_slots;
    return (last - target + k_art_slots) % k_art_slots < (last - c + k_art_slots) % k_art_slots;
}

void art_press(uint64_t buttons, uint64_t present)
{
    g_art_word.store(buttons);
    // The word is cleared by art_tick once next arrives, which then waits another 4 frames. Each
    // press is 4 frames down and 4 up.
    g_tick.art.next = present + k_art_hold;
}

void art_tick(const party_snapshot &s, uint64_t present)
{
    auto &w = g_tick.art;
    const int32_t req = g_art_request.exchange(-1);
    // A new request restarts the walk with start and next at the present frame, so it acts in this
    // same tick.
    if (req >= 0) w = {req, 0, -1, 0, false, present, present};
    if (w.target < 0 || present < w.next) return;
    // A held button is released first. If it was the A on the target, the walk is finished.
    if (g_art_word.load()) {
        g_art_word.store(0);
        w.next = present + k_art_hold;
        if (w.confirmed) art_end();
        return;
    }
    const uint64_t pal = party_object(s, PARTY_LIST_PALETTE), hud = party_object(s, PARTY_LIST_HUD);
    // The walk needs the palette cursor, the HUD in battle and the field state. While any is
    // missing it waits, then ends.
    if (!pal || !hud || !game_ptr_ok(pal + PARTY_PALETTE_SLOT, 4, 4) || game_ld64(hud + PARTY_HUD_BATTLE) == 0 ||
        !party_field_test(s)) {
        // Before the first step the walk waits up to 61 frames from its start. After any step, a
        // missing object ends it at once.
        if (w.steps == 0 && present - w.start < k_art_wait) return;
        if (party_art_log())
            std::fprintf(stderr, "[party] art f%llu: not now (pal %llx hud %llx)\n", (unsigned long long)present,
                         (unsigned long long)pal, (unsigned long long)hud);
        art_end();
        return;
    }
    const int c = (int)game_ld32(pal + PARTY_PALETTE_SLOT);
    if (party_art_log())
        std::fprintf(stderr, "[party] art f%llu: slot %d -> %d\n", (unsigned long long)present, c, w.target);
    if (c < 0 || c >= k_art_slots) return art_end();
    // The cursor is on the target: press A and end the walk after that press is released.
    if (c == w.target) {
        w.confirmed = true;
        return art_press(PARTY_BUTTON_A, present);
    }
    // The cursor skipped over the target since the previous step, which the log reports as an
    // empty slot.
    if (w.steps > 0 && art_jumped_past(w.target, w.last, c, w.dir)) {
        std::fprintf(stderr, "[party] art slot %d is empty\n", w.target);
        return art_end();
    }
    if (w.steps >= k_art_steps_max) return art_end();
    // The direction is chosen once, on the first step: right when the forward distance is under 5,
    // otherwise left. For c=1 and target=7 the distance is 6, so the walk goes left 3 slots. For
    // c=7 and target=1 it is 3, so it goes right.
    if (w.steps == 0) w.dir = (w.target - c + k_art_slots) % k_art_slots < 5 ? 1 : -1;
    w.last = c;
    w.steps++;
    art_press(w.dir > 0 ? PARTY_BUTTON_RIGHT : PARTY_BUTTON_LEFT, present);
}

void mouse_tick(const party_snapshot &s, uint64_t present)
{
    // Nothing happens until mouse mode is on. After that, mouse_seen keeps the camera search
    // alive.
    if (!input_mouse_on()) return;
    g_tick.mouse_seen = true;
    const uint64_t cam = party_object(s, PARTY_LIST_CAMERA);
    if (!cam || !game_ptr_ok(cam, PARTY_CAMERA_PITCH + 8, 8) || !party_field_test(s)) return;
    float dx = 0, dy = 0;
    // The frame of taken input is published for party_camera_direct, even when the camera is not
    // written below.
    if (input_mouse_take(present, &dx, &dy)) g_camera_frame.store(present);
    const float yaw = game_ldf(cam + PARTY_CAMERA_YAW);
    // The game turns the camera itself (a cutscene, a lock-on): after the
    // second tick in a row that finds it moved, mouse look gives it back.
    if (g_tick.have_write && present - g_tick.write_frame <= k_camera_recent &&
        std::fabs(yaw - g_tick.yaw_written) > k_camera_moved) {
        if (++g_tick.interfered >= 2) {
            // Forgetting the write stops the check from firing again until mouse look writes once
            // more.
            input_mouse_fallback();
            g_tick.have_write = false;
            g_tick.interfered = 0;
            return;
        }
    } else {
        // Any tick without divergence resets the count, so only consecutive ticks hand the camera
        // back.
        g_tick.interfered = 0;
    }
    if (dx == 0 && dy == 0) return;
    // For g_mouse_sens 100, k is 100 × 0.0025 / 50 = 0.005, so dx of 10 lowers the yaw by 0.05.
    const float k = (float)g_mouse_sens * 0.0025f / 50.0f;
    const float new_yaw = yaw - dx * k;
    float pitch = game_ldf(cam + PARTY_CAMERA_PITCH) + dy * k * (g_mouse_invert ? -1.0f : 1.0f);
    // Pitch is clamped to [-0.98, 1.18]; yaw is not limited.
    pitch = pitch < k_pitch_min ? k_pitch_min : pitch > k_pitch_max ? k_pitch_max : pitch;
    // Yaw and pitch are each stored twice, at their offset and 4 bytes after it, with the same
    // value.
    game_st(cam + PARTY_CAMERA_YAW, new_yaw);
    game_st(cam + PARTY_CAMERA_YAW + 4, new_yaw);
    game_st(cam + PARTY_CAMERA_PITCH, pitch);
    game_st(cam + PARTY_CAMERA_PITCH + 4, pitch);
    g_tick.have_write = true;
    g_tick.yaw_written = new_yaw;
    g_tick.write_frame = present;
}

bool objects_needed()
{
    // The finder runs when automation is active, the switch setting is on, any art request has
    // arrived, or mouse mode has ever been on.
    return party_automation_active() || g_party_switch || g_art_seen.load() || g_tick.mouse_seen;
}

}  // namespace

uint64_t party_object(const party_snapshot &s, int list, uint32_t i)
{
    // An index past the snapshot's count yields 0, which every caller treats as not found.
    if (i >= s.count[list]) return 0;
    const uint64_t addr = s.addr[list][i];
    // An entry whose first word no longer matches its list's vtable asks the finder to rescan and
    // yields 0.
    if (!game_ptr_ok(addr, 8, 8) || game_ld64(addr) != g_party_vtables[list]) {
        party_request_rescan();
        return 0;
    }
    return addr;
}

bool party_field_test(const party_snapshot &s)
{
    const uint64_t st = party_object(s, PARTY_LIST_STATE);
    if (!st || !game_ptr_ok(st, k_state_bytes, 8)) return false;
    // The field holds only when the float at 12 is exactly 1.0, the word at 16 is 0, and every
    // listed half-word is 0.
    if (game_ldf(st + 12) != 1.0f || game_ld32(st + 16) != 0) return false;
    for (uint16_t off : k_field_zero_words)
        if (game_ld16(st + off) != 0) return false;
    return true;
}

uint64_t party_event_manager(void)
{
    // The manager is reached through a pointer stored at a fixed address. Both links must be
    // readable, and the manager through 512 bytes.
    const uint64_t holder = game_ld64(PARTY_EVENT_MANAGER_POINTER);
    if (!game_ptr_ok(holder, 8, 8)) return 0;
    const uint64_t mgr = game_ld64(holder);
    return game_ptr_ok(mgr, k_event_manager_bytes, 8) ? mgr : 0;
}

bool party_scene_plays(uint64_t present)
{
    if (const uint64_t mgr = party_event_manager())
        for (uint64_t slot : k_event_slots)
            if (game_ld64(mgr + slot)) return true;
    // tavo_in_cutscene is asked at most once per presented frame. Repeated calls in the same frame
    // reuse the answer, while the movie check runs on every call.
    if (!g_tick.cut_known || g_tick.cut_frame != present) {
        g_tick.cut_known = true;
        g_tick.cut_frame = present;
        g_tick.cut_answer = tavo_in_cutscene();
    }
    return g_tick.cut_answer || tavo_movie_playing();
}

uint64_t party_call(guest_cpu *cpu, uint64_t fn, uint64_t x0, uint64_t x1, uint64_t x2)
{
    game_call call(cpu);
    uint64_t r = 0;
    // A failed nested call returns 0, which callers cannot tell apart from a function that
    // returned 0.
    return call.run(fn, x0, x1, x2, &r) ? r : 0;
}

uint32_t party_entity_of(guest_cpu *cpu, uint64_t party, uint32_t member)
{
    // Handle 0 means the member has no entity or the call failed.
    return (uint32_t)party_call(cpu, PARTY_FN_ENTITY, party_arg(party), member);
}

uint64_t party_entity_object(guest_cpu *cpu, uint64_t owner, uint32_t handle)
{
    game_call call(cpu);
    // A 32-byte guest record receives the result pointer as an out argument. The object is its
    // first 8 bytes, kept only when readable.
    const uint64_t slot = call.record(nullptr, 32);
    if (!slot || !call.run(PARTY_FN_ENTITY_OBJECT, slot, owner, handle, nullptr)) return 0;
    const uint64_t obj = game_ld64(slot);
    return game_ptr_ok(obj, 8, 8) ? obj : 0;
}

uint64_t party_field_group_list(guest_cpu *cpu, uint64_t party) { return party_group_list_of(cpu, party_arg(party)); }

uint64_t party_group_list_of(guest_cpu *cpu, uint64_t party_value)
{
    game_call call(cpu);
    // The party value is copied into an 8-byte guest record, and the function gets the record's
    // address.
    const uint64_t slot = call.record(&party_value, 8);
    uint64_t group = 0;
    if (!slot || !call.run(PARTY_FN_FIELD_GROUP, slot, 0, 0, &group)) return 0;
    if (!game_ptr_ok(group, PARTY_GROUP_LIST + 8, 8)) return 0;
    const uint64_t v = game_ld64(group + PARTY_GROUP_LIST);
    // The list object sits 8 bytes before the stored pointer. A value of 0 or 8 would give 0 or
    // null, so both count as no list.
    if (v == 0 || v == 8 || !game_ptr_ok(v - 8, 8, 8)) return 0;
    return v - 8;
}

bool party_position(guest_cpu *cpu, uint64_t object, float *xyz)
{
    // The getter comes from a fixed slot, and a null slot means no position. The three floats are
    // read from the object the getter returns.
    const uint64_t getter = game_ld64(PARTY_CHARA_POSITION_SLOT);
    const uint64_t r = getter ? party_call(cpu, getter, object) : 0;
    if (!game_ptr_ok(r, PARTY_CHARA_POSITION + 12, 4)) return false;
    for (int i = 0; i < 3; i++) xyz[i] = game_ldf(r + PARTY_CHARA_POSITION + 4 * (uint64_t)i);
    return true;
}

// Direction 0 counts as next (1). A newer store replaces a pending one.
void party_switch_pending(int32_t direction) { g_pending.store(direction ? direction : 1); }

bool party_line_due(int kind, uint64_t present)
{
    // The first line of a kind always prints. After that, a line printed at frame 100 is refused
    // until frame 340.
    if (g_tick.line_any[kind] && present - g_tick.line_frame[kind] < k_line_every) return false;
    g_tick.line_any[kind] = true;
    g_tick.line_frame[kind] = present;
    return true;
}

extern "C" {

uint8_t *party_switch_request(int32_t direction)
{
    // Requests are recorded only while the setting is nonzero; the address is returned in either
    // case.
    if (g_party_switch) party_switch_pending(direction);
    return &g_party_switch;
}

// Slots 9 and above are ignored.
void party_art_request(uint32_t slot)
{
    if (slot >= (uint32_t)k_art_slots) return;
    g_art_seen.store(true);
    g_art_request.store((int32_t)slot);
}

// Art walk buttons and tour buttons are merged into one word for the pad poll.
uint64_t party_macro_buttons(void) { return g_art_word.load() | party_automation_buttons(); }

bool party_camera_direct(uint64_t present)
{
    // True only in [f, f+2). With input taken at frame 100, frames 100 and 101 give true, while
    // 102 and any frame before 100 give false.
    const uint64_t f = g_camera_frame.load();
    return f != k_no_frame && present >= f && present - f < k_camera_recent;
}

void party_game_tick(guest_cpu *cpu, uint64_t present)
{
    party_snapshot s;
    party_snapshot_copy(&s);
    // Automation runs first. The switch and art requests it queues are handled by the ticks below
    // in this same poll.
    party_automation_tick(cpu, present);
    if (objects_needed()) {
        // The finder looks for the camera when mouse mode was seen or the tour needs it, and for
        // the map-jump holder when warps are configured or the tour runs.
        party_finder_need(g_tick.mouse_seen || party_automation_needs_camera(), party_automation_needs_warp());
        party_finder_start();
    }
    switch_tick(cpu, s, present);
    art_tick(s, present);
    mouse_tick(s, present);
}

uint32_t tavo_frames_gt(uint32_t frames)
{
    int off = g_frames30_off.load(std::memory_order_relaxed);
    // The variable is read on the first call only; -1 means not read yet.
    if (off < 0) g_frames30_off.store(off = game_env_present("TAVO_FRAMES30_OFF"), std::memory_order_relaxed);
    return off ? frames : tavo_frame_threshold_current(frames);
}

}  // extern "C"

void party_test_reset(void)
{
    g_pending.store(0);
    g_art_request.store(-1);
    g_art_seen.store(false);
    g_art_word.store(0);
    g_camera_frame.store(k_no_frame);
    // Every atomic and the polling thread's state return to their starting values, and so does the
    // automation state through party_automation_test_reset.
    g_tick = tick_state{};
    g_frames30_off.store(-1);
    party_test_no_thread(true);
    party_automation_test_reset();
}
