/* The scripted tour (TAVO_TOUR): one step per line of a script, run from
 * the party tick in presented frames: map jumps, theater scenes, events
 * and waits for scenes, camera turns, battles, the story word and plain
 * waits. While it runs, A is pressed in the first 4 of every 90 frames so
 * that dialogue moves on. */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/core/plat/child_process.h"
#include "runtime/game/game_env.h"
#include "runtime/game/game_guest.h"
#include "runtime/game/party.h"
#include "runtime/game/party_internal.h"

namespace {

// With the default, the tour waits 2400 presented frames (40 s at the 60 frames per second used
// below) before its first step; TAVO_TOUR_START replaces it.
constexpr uint64_t k_start_default = 2400;
constexpr uint64_t k_warp_wait_default = 600;
constexpr uint64_t k_event_wait_default = 3600;
constexpr uint64_t k_scene_wait_warn = 3600;
// A (and R in a battle step) is pressed while present % 90 is below 4: frames 0 to 3, 90 to 93,
// and so on.
constexpr uint64_t k_press_every = 90, k_press_frames = 4;
// A scene counts as over only after 180 consecutive ticks in which none plays.
constexpr uint64_t k_quiet_ticks = 180;
// A scene step with a stated length also has to run 80% of that length before it may end.
constexpr double k_length_share = 0.8;
constexpr double k_frames_per_s = 60.0;
constexpr uint64_t k_battle_art_every = 180;
constexpr uint64_t k_battle_jump_every = 180;
constexpr float k_battle_near = 6.0f, k_battle_beside = 4.0f;
// Character search tries entity handles 1 to 4095.
constexpr uint32_t k_scan_handles = 4096;
// Theater record: the name in bytes 0 to 126 (always NUL-terminated, as the rest is zeroed) and
// its 32-bit length at 128.
constexpr uint64_t k_theater_record = 144;
constexpr size_t k_theater_name_max = 127;
constexpr float k_two_pi = 6.28318530718f;

// Tour state, one instance. Steps are script lines addressed by index; step_begun is cleared by
// next_step so that each step handler sets up its own fields on its first call. The fields after
// step_start belong to whichever step is running.
struct tour {
    bool configured, loaded, on, done;
    std::vector<std::string> steps;
    std::string path;
    uint64_t start, warp_wait, event_wait;
    bool exit_when_done;
    size_t index;
    bool step_begun;
    uint64_t step_start;
    // The step in progress.
    uint64_t wait_until;
    bool seen, playing;
    uint64_t quiet, scenes;
    uint64_t battle_frames, last_jump, last_art;
    int art_slot;
    bool in_battle;
    uint32_t last_map, last_sub;
    uint64_t buttons;
} g_tour;

// Runs once, lazily. Without TAVO_TOUR, on stays false and the tour never runs. Missing or
// negative numeric variables fall back to the defaults. An unreadable file gives no steps, so the
// tour ends at its start frame.
void configure(tour &t)
{
    t.configured = true;
    const char *path = std::getenv("TAVO_TOUR");
    if (!path) return;
    int64_t v;
    t.start = game_env_int("TAVO_TOUR_START", &v) && v >= 0 ? (uint64_t)v : k_start_default;
    t.index = game_env_int("TAVO_TOUR_FROM", &v) && v >= 0 ? (size_t)v : 0;
    t.warp_wait = game_env_int("TAVO_TOUR_WARP_WAIT", &v) && v >= 0 ? (uint64_t)v : k_warp_wait_default;
    t.event_wait = game_env_int("TAVO_TOUR_EVENT_WAIT", &v) && v >= 0 ? (uint64_t)v : k_event_wait_default;
    t.exit_when_done = game_env_present("TAVO_TOUR_EXIT");
    t.path = path;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // CRLF scripts lose the CR; empty lines are dropped, so every step has a first character
        // for run_step to test.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) t.steps.push_back(line);
    }
    t.on = true;
    std::fprintf(stderr, "[tour] %d steps from %s\n", (int)t.steps.size(), path);
}

std::vector<std::string> words(const std::string &s)
{
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

void next_step(tour &t)
{
    t.index++;
    t.step_begun = false;
}

// Asks the game to queue a theater scene by name through the map jump manager, read at +88 of the
// map jump holder. The record is placed in guest memory and its address, when non-zero, is the
// call's second argument. task stays 0 when the call does not run or returns nothing.
void queue_theater(guest_cpu *cpu, const party_snapshot &s, const std::string &name, uint64_t present)
{
    const uint64_t holder = party_object(s, PARTY_LIST_MAPJUMP);
    const uint64_t mgr = holder ? game_ld64(holder + PARTY_MAPJUMP_MANAGER) : 0;
    if (!game_ptr_ok(mgr, 8, 8)) {
        std::fprintf(stderr, "[theater] frame %llu: no map jump manager found yet\n", (unsigned long long)present);
        return;
    }
    uint8_t rec[k_theater_record] = {};
    const uint32_t len = (uint32_t)std::min(name.size(), k_theater_name_max);
    std::memcpy(rec, name.data(), len);
    std::memcpy(rec + 128, &len, 4);
    game_call call(cpu);
    const uint64_t at = call.record(rec, sizeof rec);
    uint64_t task = 0;
    if (at) call.run(PARTY_FN_THEATER, mgr, at, 0, &task);
    std::fprintf(stderr, "[theater] frame %llu: %s queued (task %llu)\n", (unsigned long long)present, name.c_str(),
                 (unsigned long long)task);
}

// Script form: warp map sub x y z angle. Returns false until the jump is made and warp_wait frames
// have passed; e.g. a jump at frame 5000 with the default 600 ends the step at 5600. A non-zero
// wait_until marks the jump as done.
bool step_warp(tour &t, guest_cpu *cpu, const party_snapshot &s, const std::vector<std::string> &w, uint64_t present)
{
    if (!t.step_begun) {
        t.step_begun = true;
        t.step_start = present;
        t.wait_until = 0;
    }
    if (t.wait_until) return present >= t.wait_until;
    const uint64_t waited = present - t.step_start;
    // Waits while a scene plays, but for no more than 3600 frames (60 s); after that it jumps
    // anyway.
    if (party_scene_plays(present) && waited < k_scene_wait_warn) return false;
    if (waited >= k_scene_wait_warn)
        std::fprintf(stderr, "[tour] frame %llu: still in a scene after 60 s, jumping anyway\n",
                     (unsigned long long)present);
    const float xyz[3] = {std::strtof(w[3].c_str(), nullptr), std::strtof(w[4].c_str(), nullptr),
                          std::strtof(w[5].c_str(), nullptr)};
    // The map and sub-map are kept so that a later battle step jumps within the same map.
    t.last_map = (uint32_t)std::strtoul(w[1].c_str(), nullptr, 10);
    t.last_sub = (uint32_t)std::strtoul(w[2].c_str(), nullptr, 10);
    party_map_jump(cpu, s, present, t.last_map, t.last_sub, xyz, std::strtof(w[6].c_str(), nullptr));
    std::fprintf(stderr, "[tour] frame %llu: step %d %s\n", (unsigned long long)present, (int)t.index,
                 t.steps[t.index].c_str());
    t.wait_until = present + t.warp_wait;
    return false;
}

/* event, theater or await: waits for a scene to start and to end. */
bool step_scene(tour &t, guest_cpu *cpu, const party_snapshot &s, const std::vector<std::string> &w, uint64_t present)
{
    const std::string &name = w[1];
    // The optional third word is the scene's length in seconds; 0 when absent.
    const double length = w.size() > 2 ? std::strtod(w[2].c_str(), nullptr) : 0;
    if (!t.step_begun) {
        t.step_begun = true;
        t.step_start = present;
        t.seen = t.playing = false;
        t.quiet = 0;
        if (w[0] == "event")
            party_start_event(cpu, name.c_str(), present);
        else if (w[0] == "theater")
            queue_theater(cpu, s, name, present);
    }
    const bool plays = party_scene_plays(present);
    // Counts only the rising edge, so a scene that keeps playing is counted once.
    if (plays && !t.playing) {
        const uint64_t before = t.scenes++;
        std::fprintf(stderr, "[tour] frame %llu: %s started (scene count %u -> %u)%c", (unsigned long long)present,
                     name.c_str(), (unsigned)before, (unsigned)t.scenes, '\n');
    }
    t.playing = plays;
    t.seen |= plays;
    t.quiet = plays ? 0 : t.quiet + 1;
    const double seconds = (double)(present - t.step_start) / k_frames_per_s;
    // Example: a length of 30 gives 30*69+2700 = 4770 frames; with no length, event_wait (3600 by
    // default) applies.
    const uint64_t limit = length > 0 ? (uint64_t)(length * 69 + 2700) : t.event_wait;
    // Example: with a length of 30, a scene seen playing ends the step no earlier than 24 s after
    // the step began, and only after 180 quiet ticks.
    if (t.seen && t.quiet >= k_quiet_ticks && (length <= 0 || seconds >= k_length_share * length)) {
        std::fprintf(stderr, "[tour] frame %llu: %s %s after %.0f s of %.0f%s\n", (unsigned long long)present,
                     name.c_str(), "ended", seconds, length, "");
        return true;
    }
    if (present - t.step_start < limit) return false;
    // "Never started" is reported only for event and theater; an await that times up reports
    // whether anything was seen playing.
    if (!t.seen && w[0] != "await")
        std::fprintf(stderr, "[tour] frame %llu: %s never started\n", (unsigned long long)present, name.c_str());
    else
        std::fprintf(stderr, "[tour] frame %llu: %s %s after %.0f s of %.0f%s\n", (unsigned long long)present,
                     name.c_str(), "time up", seconds, length, t.seen ? "" : " (never seen playing)");
    return true;
}

// Adds 2π/n to the yaw on each tick, at +496 and +500, so n ticks make one full turn (n = 120
// turns about 0.052 rad per frame). The step ends after n frames; with n = 0 it ends at once
// without turning.
bool step_look(tour &t, const party_snapshot &s, uint64_t n, uint64_t present)
{
    if (!t.step_begun) {
        t.step_begun = true;
        t.step_start = present;
    }
    const uint64_t cam = party_object(s, PARTY_LIST_CAMERA);
    if (cam && n && game_ptr_ok(cam, PARTY_CAMERA_PITCH, 8)) {
        const float yaw = game_ldf(cam + PARTY_CAMERA_YAW) + k_two_pi / (float)n;
        game_st(cam + PARTY_CAMERA_YAW, yaw);
        game_st(cam + PARTY_CAMERA_YAW + 4, yaw);
    }
    return present - t.step_start >= n;
}

/* The nearest character more than 6 units from the leader, by a scan of
 * the entity handles. */
bool nearest_character(guest_cpu *cpu, uint64_t party, float *out)
{
    float me[3], best = -1;
    const uint32_t leader = party_entity_of(cpu, party, 0);
    uint64_t obj = party_entity_object(cpu, party + PARTY_CALL_OFFSET, leader);
    if (!obj || !party_position(cpu, obj, me)) return false;
    for (uint32_t h = 1; h < k_scan_handles; h++) {
        obj = party_entity_object(cpu, party + PARTY_CALL_OFFSET, h);
        float p[3];
        if (!obj || game_ld64(obj) != PARTY_CHARA_VTABLE || !party_position(cpu, obj, p)) continue;
        const float d = std::sqrt((p[0] - me[0]) * (p[0] - me[0]) + (p[1] - me[1]) * (p[1] - me[1]) +
                                  (p[2] - me[2]) * (p[2] - me[2]));
        if (d > k_battle_near && (best < 0 || d < best)) {
            best = d;
            std::memcpy(out, p, sizeof p);
        }
    }
    return best >= 0;
}

// Runs for n frames (1800 gives 30 s). In battle it requests an art every 180 frames, cycling
// slots 1 to 8 (8 % 8 + 1 = 1). Out of battle it jumps every 180 frames to 4 units along x from
// the nearest character, using the map of the last warp step.
bool step_battle(tour &t, guest_cpu *cpu, const party_snapshot &s, uint64_t n, uint64_t present)
{
    if (!t.step_begun) {
        t.step_begun = true;
        t.step_start = present;
        t.battle_frames = 0;
        t.last_jump = t.last_art = present;
        t.art_slot = 1;
        t.in_battle = false;
    }
    const uint64_t hud = party_object(s, PARTY_LIST_HUD);
    const bool battle = hud && game_ld64(hud + PARTY_HUD_BATTLE) != 0;
    if (battle != t.in_battle)
        std::fprintf(stderr, "[tour] frame %llu: battle %s\n", (unsigned long long)present, battle ? "started" : "over");
    t.in_battle = battle;
    if (battle) {
        t.battle_frames++;
        if (present - t.last_art >= k_battle_art_every) {
            t.last_art = present;
            party_art_request((uint32_t)t.art_slot);
            t.art_slot = t.art_slot % 8 + 1;
        }
    } else if (present - t.last_jump >= k_battle_jump_every) {
        t.last_jump = present;
        const uint64_t party = party_object(s, PARTY_LIST_PARTY);
        float p[3];
        if (party && nearest_character(cpu, party, p)) {
            std::fprintf(stderr, "[tour] frame %llu: battle: jumping next to the character at %.0f %.0f %.0f\n",
                         (unsigned long long)present, p[0], p[1], p[2]);
            p[0] += k_battle_beside;
            party_map_jump(cpu, s, present, t.last_map, t.last_sub, p, 0);
        } else {
            std::fprintf(stderr, "[tour] frame %llu: battle: nobody near\n", (unsigned long long)present);
        }
    }
    // ORs R into the A pattern party_tour_tick set for this tick.
    t.buttons |= present % k_press_every < k_press_frames ? PARTY_BUTTON_R : 0;
    if (present - t.step_start < n) return false;
    std::fprintf(stderr, "[tour] frame %llu: battle step over: %.0f s of %.0f in battle\n", (unsigned long long)present,
                 (double)t.battle_frames / k_frames_per_s, (double)n / k_frames_per_s);
    return true;
}

// Waits until a party object is known. The story function takes a slot that holds party + 32. The
// low 16 bits of value go into the story word at +5280 of its result. Any failed call ends the
// step without writing.
bool step_story(tour &t, guest_cpu *cpu, const party_snapshot &s, uint32_t value, uint64_t present)
{
    const uint64_t party = party_object(s, PARTY_LIST_PARTY);
    if (!party) return false;
    game_call call(cpu);
    const uint64_t arg = party + PARTY_CALL_OFFSET;
    const uint64_t slot = call.record(&arg, 8);
    uint64_t obj = 0;
    if (!slot || !call.run(PARTY_FN_STORY, slot, 0, 0, &obj) || !game_ptr_ok(obj, PARTY_STORY_WORD + 2, 2)) return true;
    const uint16_t was = game_ld16(obj + PARTY_STORY_WORD);
    game_st<uint16_t>(obj + PARTY_STORY_WORD, (uint16_t)value);
    std::fprintf(stderr, "[tour] frame %llu: step %d %s (was %u)\n", (unsigned long long)present, (int)t.index,
                 t.steps[t.index].c_str(), was);
    return true;
}

bool step_wait(tour &t, uint64_t n, uint64_t present)
{
    if (!t.step_begun) {
        t.step_begun = true;
        t.step_start = present;
    }
    return present - t.step_start >= n;
}

/* Runs the current step; true when it is over. */
bool run_step(tour &t, guest_cpu *cpu, const party_snapshot &s, uint64_t present)
{
    const std::string &line = t.steps[t.index];
    if (line[0] == '#') {
        std::fprintf(stderr, "[tour] frame %llu: %s\n", (unsigned long long)present, line.c_str());
        return true;
    }
    const std::vector<std::string> w = words(line);
    const uint64_t n = w.size() > 1 ? std::strtoull(w[1].c_str(), nullptr, 10) : 0;
    if (w[0] == "warp" && w.size() == 7) return step_warp(t, cpu, s, w, present);
    if (w[0] == "theaterq" && w.size() >= 2) {
        // Everything after the first space is the name, so names may hold spaces. The step does
        // not wait for the scene.
        queue_theater(cpu, s, line.substr(line.find(' ') + 1), present);
        return true;
    }
    if ((w[0] == "event" || w[0] == "theater" || w[0] == "await") && w.size() >= 2)
        return step_scene(t, cpu, s, w, present);
    if (w[0] == "look" && w.size() == 2) return step_look(t, s, n, present);
    if (w[0] == "battle" && w.size() == 2) return step_battle(t, cpu, s, n, present);
    if (w[0] == "story" && w.size() == 2) return step_story(t, cpu, s, (uint32_t)n, present);
    if (w[0] == "wait" && w.size() == 2) return step_wait(t, n, present);
    std::fprintf(stderr, "[tour] unknown step: %s\n", line.c_str());
    return true;
}

}  // namespace

// Buttons are cleared on every tick, so a stopped tour presses nothing. One snapshot serves the
// whole tick. Steps that finish at once (comments, theaterq, story, unknown lines) run one after
// another in the same tick, until a step needs more frames.
void party_tour_tick(guest_cpu *cpu, uint64_t present)
{
    tour &t = g_tour;
    if (!t.configured) configure(t);
    t.buttons = 0;
    if (!t.on || t.done || present < t.start) return;
    t.buttons = present % k_press_every < k_press_frames ? PARTY_BUTTON_A : 0;
    party_snapshot s;
    party_snapshot_copy(&s);
    while (t.index < t.steps.size() && run_step(t, cpu, s, present)) next_step(t);
    if (t.index < t.steps.size()) return;
    t.done = true;
    t.buttons = 0;
    std::fprintf(stderr, "[tour] done at frame %llu\n", (unsigned long long)present);
    // With TAVO_TOUR_EXIT the process ends as soon as the last step is over.
    if (t.exit_when_done) plat_terminate();
}

bool party_tour_active(void)
{
    // Configures here too, so a query made before the first tick already sees the tour.
    if (!g_tour.configured) configure(g_tour);
    return g_tour.on && !g_tour.done;
}

uint64_t party_tour_buttons(void) { return g_tour.buttons; }

// A value-initialised tour has configured false, so the next tick reads the environment and the
// script again.
void party_tour_test_reset(void) { g_tour = tour{}; }
