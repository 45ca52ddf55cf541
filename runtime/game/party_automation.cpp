/* Developer automation of the party tick, switched on by environment
 * variables and timed by presented frames: switch and art requests, party
 * positions, entity scans, map jumps, game events, and dumps of the event
 * manager and its objects under build/. Each list is read once; a
 * malformed item ends its list. The scripted tour is party_tour.cpp. */
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/plat/plat.h"
#include "runtime/game/game_env.h"
#include "runtime/game/game_guest.h"
#include "runtime/game/party.h"
#include "runtime/game/party_internal.h"

namespace {

// Most items each list takes from its variable; items past the cap are ignored.
constexpr size_t k_switch_max = 16, k_art_max = 8, k_scan_max = 8, k_warp_max = 64, k_event_max = 256,
                 k_dump_max = 8;
// An event name of 63 characters plus its terminator fills the 64-byte name.
constexpr size_t k_event_name_max = 63;
// The scan tries handles 1 to 4095.
constexpr uint32_t k_scan_handles = 4096;
// Objects past the first 200 are still counted but not printed.
constexpr int k_scan_print = 200;
constexpr uint64_t k_jump_request_bytes = 96;
constexpr uint64_t k_event_request_bytes = 2384;
constexpr uint64_t k_evmgr_dump_bytes = 16384;
constexpr uint64_t k_evobj_dump_bytes = 12288;
// The same four event manager slots that party_scene_plays checks.
constexpr uint64_t k_event_slots[] = {216, 312, 408, 504};
constexpr float k_pi = 3.14159265358979f;

// frame is the first presented frame at which the item runs; done makes it run only once.
struct timed {
    uint64_t frame;
    bool done;
};
struct art_item : timed {
    uint32_t slot;
};
struct warp_item : timed {
    uint32_t map, sub;
    float xyz[3], angle;
};
struct event_item : timed {
    char name[k_event_name_max + 1];
};

// Filled once by configure, on the first use of any accessor. any says whether the tick has list
// work at all.
struct automation {
    bool configured, any;
    std::vector<timed> switches, scans, evmgr_dumps;
    std::vector<art_item> arts;
    std::vector<warp_item> warps;
    std::vector<event_item> events;
    uint64_t probe_every, last_probe;
    bool probed;
    int64_t test_down;
    bool art_log;
    bool evobj_on;
    uint64_t evobj_first, evobj_last, evobj_frame, polls;
    bool evobj_any;
} g_auto;

/* The comma-separated items of a variable, at most max. */
std::vector<std::string> items(const char *name, size_t max)
{
    std::vector<std::string> out;
    const char *v = std::getenv(name);
    // Empty items between commas are kept, so "1,,2" gives an empty item that ends the list when
    // parsed. A trailing comma adds nothing.
    for (const char *p = v; p && *p && out.size() < max;) {
        const char *comma = std::strchr(p, ',');
        const size_t len = comma ? (size_t)(comma - p) : std::strlen(p);
        out.emplace_back(p, len);
        p += len + (comma ? 1 : 0);
    }
    return out;
}

std::vector<timed> frames_of(const char *name, size_t max)
{
    std::vector<timed> out;
    for (const std::string &it : items(name, max)) {
        int64_t f;
        // The first unreadable or negative item ends the list; items after it are dropped.
        if (!game_parse_int(it.c_str(), &f) || f < 0) break;
        out.push_back({(uint64_t)f, false});
    }
    return out;
}

void parse_lists(automation &a)
{
    a.switches = frames_of("TAVO_PARTY_SWITCH_AT", k_switch_max);
    a.scans = frames_of("TAVO_ENT_SCAN", k_scan_max);
    a.evmgr_dumps = frames_of("TAVO_DUMP_EVMGR", k_dump_max);
    for (const std::string &it : items("TAVO_ART_AT", k_art_max)) {
        unsigned long long f;
        unsigned slot;
        int used = 0;
        // %n makes the whole item count. "5:3x" fails and ends the list. The slot is not
        // range-checked here, but party_art_request ignores slots of 9 and above.
        if (std::sscanf(it.c_str(), "%llu:%u%n", &f, &slot, &used) != 2 || it[(size_t)used]) break;
        a.arts.push_back({{f, false}, slot});
    }
    for (const std::string &it : items("TAVO_WARP", k_warp_max)) {
        warp_item w{};
        unsigned long long f;
        int used = 0;
        // A warp item is frame:map:sub:x:y:z:angle in degrees, and all seven fields are required.
        if (std::sscanf(it.c_str(), "%llu:%u:%u:%f:%f:%f:%f%n", &f, &w.map, &w.sub, &w.xyz[0], &w.xyz[1], &w.xyz[2],
                        &w.angle, &used) != 7 || it[(size_t)used])
            break;
        w.frame = f;
        a.warps.push_back(w);
    }
    for (const std::string &it : items("TAVO_EVENT", k_event_max)) {
        // The frame comes before the first colon and the name is the rest, colons included. An
        // empty name or one over 63 characters ends the list.
        const size_t colon = it.find(':');
        int64_t f;
        if (colon == std::string::npos || !game_parse_int(it.substr(0, colon).c_str(), &f) || f < 0 ||
            it.size() - colon - 1 > k_event_name_max || colon + 1 == it.size())
            break;
        event_item e{};
        e.frame = (uint64_t)f;
        std::snprintf(e.name, sizeof e.name, "%s", it.c_str() + colon + 1);
        a.events.push_back(e);
    }
}

void configure(automation &a)
{
    a.configured = true;
    parse_lists(a);
    int64_t v;
    // The probe period is set only by a positive TAVO_PARTY_PROBE; otherwise probing is off.
    a.probe_every = game_env_int("TAVO_PARTY_PROBE", &v) && v > 0 ? (uint64_t)v : 0;
    // With no TAVO_PARTY_TEST_DOWN, -1 matches no member id.
    a.test_down = game_env_int("TAVO_PARTY_TEST_DOWN", &v) ? v : -1;
    // Art logging turns on whenever TAVO_ART_AT is set, even when its items fail to parse.
    a.art_log = game_env_present("TAVO_ART_AT");
    if (const char *t = std::getenv("TAVO_DUMP_EVOBJ")) {
        unsigned long long f, l;
        int used = 0;
        // Dumps are on only for exactly "first:last" with nothing after it.
        a.evobj_on = std::sscanf(t, "%llu:%llu%n", &f, &l, &used) == 2 && !t[used];
        a.evobj_first = f;
        a.evobj_last = l;
    }
    a.any = !a.switches.empty() || !a.scans.empty() || !a.evmgr_dumps.empty() || !a.arts.empty() ||
            !a.warps.empty() || !a.events.empty() || a.probe_every || a.evobj_on;
}

/* The items of a list that are due, each once. */
template <typename T, typename F>
void due(std::vector<T> &list, uint64_t present, F fn)
{
    // Items fire in list order. One whose frame has already passed fires on the first poll that
    // sees it, and each runs once even if its action fails.
    for (T &it : list)
        if (!it.done && present >= it.frame) {
            it.done = true;
            fn(it);
        }
}

// Logs the positions of up to 16 roster members. Only members with a character object and a
// readable position are printed.
void probe(guest_cpu *cpu, const party_snapshot &s, uint64_t present)
{
    const uint64_t party = party_object(s, PARTY_LIST_PARTY);
    const uint64_t roster = party ? party_call(cpu, PARTY_FN_ROSTER, party + PARTY_CALL_OFFSET) : 0;
    if (!game_ptr_ok(roster, PARTY_ROSTER_COUNT + 8, 8)) return;
    const uint64_t count = game_ld64(roster + PARTY_ROSTER_COUNT);
    for (uint64_t slot = 0; slot < count && slot < 16; slot++) {
        const uint32_t h = party_entity_of(cpu, party, game_ld16(roster + 2 * slot));
        const uint64_t obj = h ? party_entity_object(cpu, party + PARTY_CALL_OFFSET, h) : 0;
        float p[3];
        if (!obj || game_ld64(obj) != PARTY_CHARA_VTABLE || !party_position(cpu, obj, p)) continue;
        std::fprintf(stderr, "[party] pos f%llu slot %llu h %#x %.2f %.2f %.2f\n", (unsigned long long)present,
                     (unsigned long long)slot, h, p[0], p[1], p[2]);
    }
}

void entity_scan(guest_cpu *cpu, const party_snapshot &s, uint64_t present)
{
    const uint64_t party = party_object(s, PARTY_LIST_PARTY);
    if (!party) {
        std::fprintf(stderr, "[ents] f%llu: no field\n", (unsigned long long)present);
        return;
    }
    int found = 0;
    for (uint32_t h = 1; h < k_scan_handles; h++) {
        const uint64_t obj = party_entity_object(cpu, party + PARTY_CALL_OFFSET, h);
        if (!obj) continue;
        // found is incremented even past the print cap, so the total at the end counts every
        // object.
        if (found++ >= k_scan_print) continue;
        const uint64_t vt = game_ld64(obj);
        const uint64_t getter = game_ld64(PARTY_CHARA_POSITION_SLOT);
        // Only character objects are asked for a position. Others print their vtable instead.
        const uint64_t ent = vt == PARTY_CHARA_VTABLE && getter ? party_call(cpu, getter, obj) : 0;
        if (game_ptr_ok(ent, PARTY_CHARA_POSITION + 12, 4))
            std::fprintf(stderr, "[ents] f%llu h %#x chara obj %llx ent %llx pos %.1f %.1f %.1f\n",
                         (unsigned long long)present, h, (unsigned long long)obj, (unsigned long long)ent,
                         game_ldf(ent + PARTY_CHARA_POSITION), game_ldf(ent + PARTY_CHARA_POSITION + 4),
                         game_ldf(ent + PARTY_CHARA_POSITION + 8));
        else
            std::fprintf(stderr, "[ents] f%llu h %#x obj %llx vtable %llx\n", (unsigned long long)present, h,
                         (unsigned long long)obj, (unsigned long long)vt);
    }
    std::fprintf(stderr, "[ents] f%llu: %d objects\n", (unsigned long long)present, found);
}

}  // namespace

void party_start_event(guest_cpu *cpu, const char *name, uint64_t present)
{
    const uint64_t mgr = party_event_manager();
    // An event starts only when the manager exists and bit 0 of its state is clear. Otherwise it
    // is logged as skipped and is not retried.
    const bool idle = mgr && (party_call(cpu, PARTY_FN_EVENT_STATE, mgr) & 1) == 0;
    if (idle) {
        // Request layout: a vtable word taken from PARTY_EVENT_VTABLE_AT + 16, a word at 8, the
        // name at 16, its length at 80, byte 85 set and 1.0 at 96. A 63-character name ends at
        // byte 78, before the length field.
        uint8_t req[k_event_request_bytes] = {};
        const uint64_t vt = game_ld64(PARTY_EVENT_VTABLE_AT + 16), word = game_ld64(PARTY_EVENT_WORD_AT);
        const uint32_t len = (uint32_t)std::strlen(name);
        const float one = 1.0f;
        std::memcpy(req, &vt, 8);
        std::memcpy(req + 8, &word, 8);
        std::memcpy(req + 16, name, len);
        std::memcpy(req + 80, &len, 4);
        req[85] = 1;
        std::memcpy(req + 96, &one, 4);
        game_call call(cpu);
        // The block is copied into guest space, and the manager gets its address.
        const uint64_t at = call.record(req, sizeof req);
        if (at) call.run(PARTY_FN_EVENT_START, mgr, at, 0, nullptr);
    }
    std::fprintf(stderr, "[event] frame %llu: %s%s\n", (unsigned long long)present, name,
                 idle ? "" : " - busy now, skipped");
}

namespace {

void dump_to(const char *path, const char *mode, const void *head, size_t head_bytes, uint64_t addr, uint64_t bytes)
{
    std::vector<uint8_t> body(bytes);
    uint64_t done = 0;
    while (done < bytes) {
        const uint64_t n = plat_guest_read_safe(addr + done, body.data() + done, bytes - done);
        // An unreadable stretch skips to the next page boundary and stays zero in the dump, so the
        // file always holds the full length.
        done += n ? n : PLAT_PAGE_SIZE - ((addr + done) & (PLAT_PAGE_SIZE - 1));
    }
    // build/ is created if needed. A failure shows up only as fopen failing, and then nothing is
    // written.
    mkdir("build", 0755);
    FILE *f = std::fopen(path, mode);
    if (!f) return;
    std::fwrite(head, 1, head_bytes, f);
    std::fwrite(body.data(), 1, bytes, f);
    std::fclose(f);
}

void dump_evmgr(uint64_t present)
{
    const uint64_t mgr = party_event_manager();
    if (!mgr) return;
    char path[64];
    std::snprintf(path, sizeof path, "build/evmgr_%llu.bin", (unsigned long long)present);
    // One file per frame: the manager's address in 8 bytes, then 16384 bytes of it.
    dump_to(path, "wb", &mgr, 8, mgr, k_evmgr_dump_bytes);
}

void dump_evobj(uint64_t present)
{
    automation &a = g_auto;
    // Runs for frames in [first, last] inclusive, at most once per frame.
    if (!a.evobj_on || present < a.evobj_first || present > a.evobj_last) return;
    if (a.evobj_any && a.evobj_frame == present) return;
    a.evobj_any = true;
    a.evobj_frame = present;
    const uint64_t mgr = party_event_manager();
    for (uint64_t slot = 0; mgr && slot < 4; slot++) {
        const uint64_t obj = game_ld64(mgr + k_event_slots[slot]);
        if (!obj) continue;
        // Each record is appended to one file: four 64-bit words (poll count, frame, slot index,
        // object address) followed by 12288 bytes of the object.
        const uint64_t head[4] = {a.polls, present, slot, obj};
        dump_to("build/evobj.bin", "ab", head, sizeof head, obj, k_evobj_dump_bytes);
    }
}

}  // namespace

bool party_map_jump(guest_cpu *cpu, const party_snapshot &s, uint64_t present, uint32_t map, uint32_t sub,
                    const float *xyz, float angle_deg)
{
    const uint64_t holder = party_object(s, PARTY_LIST_MAPJUMP);
    const uint64_t mgr = holder ? game_ld64(holder + PARTY_MAPJUMP_MANAGER) : 0;
    // With no manager yet, a rescan is requested and false is returned. A due warp item is already
    // marked done, so it is not retried.
    if (!game_ptr_ok(mgr, 8, 8)) {
        party_request_rescan();
        std::fprintf(stderr, "[warp] frame %llu: no map jump manager found yet\n", (unsigned long long)present);
        return false;
    }
    uint8_t req[k_jump_request_bytes] = {};
    const uint16_t m = (uint16_t)map, sm = (uint16_t)sub;
    // The angle is given in degrees and stored in radians, so 90 becomes about 1.5708.
    const float angle = angle_deg * k_pi / 180.0f, one = 1.0f;
    const uint32_t flags = 256;
    // Request layout: the map and sub-map as 16-bit values at 0 and 2, the position at 16, the
    // angle at 32, 1.0 at 40 and flags 256 at 68.
    std::memcpy(req, &m, 2);
    std::memcpy(req + 2, &sm, 2);
    std::memcpy(req + 16, xyz, 12);
    std::memcpy(req + 32, &angle, 4);
    std::memcpy(req + 40, &one, 4);
    std::memcpy(req + 68, &flags, 4);
    game_call call(cpu);
    const uint64_t at = call.record(req, sizeof req);
    if (!at || !call.run(PARTY_FN_MAP_JUMP, mgr, at, 0, nullptr)) return false;
    std::fprintf(stderr, "[warp] frame %llu: map jump to ma%02u%02u at %.1f %.1f %.1f, %.0f deg\n",
                 (unsigned long long)present, map, sub, xyz[0], xyz[1], xyz[2], angle_deg);
    return true;
}

void party_automation_tick(guest_cpu *cpu, uint64_t present)
{
    automation &a = g_auto;
    if (!a.configured) configure(a);
    a.polls++;
    // The tour runs on every poll, even when no list is configured.
    party_tour_tick(cpu, present);
    if (!a.any) return;
    party_snapshot s;
    party_snapshot_copy(&s);
    // Scripted switches always go to the next member.
    due(a.switches, present, [](timed &) { party_switch_pending(1); });
    due(a.arts, present, [](art_item &it) { party_art_request(it.slot); });
    // Probes run at every multiple of the period, frame 0 included, at most once per frame. With a
    // period of 60 that is 0, 60, 120 and so on.
    if (a.probe_every && present % a.probe_every == 0 && (!a.probed || present != a.last_probe)) {
        a.probed = true;
        a.last_probe = present;
        probe(cpu, s, present);
    }
    due(a.scans, present, [&](timed &) { entity_scan(cpu, s, present); });
    due(a.warps, present,
        [&](warp_item &w) { party_map_jump(cpu, s, present, w.map, w.sub, w.xyz, w.angle); });
    due(a.events, present, [&](event_item &e) { party_start_event(cpu, e.name, present); });
    due(a.evmgr_dumps, present, [&](timed &) { dump_evmgr(present); });
    // Checked on every poll, because it covers a range of frames rather than single items.
    dump_evobj(present);
}

bool party_automation_active(void)
{
    if (!g_auto.configured) configure(g_auto);
    return g_auto.any || party_tour_active();
}

bool party_automation_needs_camera(void) { return party_tour_active(); }
// Warps already run still count, so the finder keeps looking for the map-jump holder.
bool party_automation_needs_warp(void) { return !g_auto.warps.empty() || party_tour_active(); }
uint64_t party_automation_buttons(void) { return party_tour_buttons(); }

int64_t party_test_down(void)
{
    if (!g_auto.configured) configure(g_auto);
    return g_auto.test_down;
}

bool party_art_log(void)
{
    if (!g_auto.configured) configure(g_auto);
    return g_auto.art_log;
}

void party_automation_test_reset(void)
{
    // Clearing configured makes the next access read the environment again.
    g_auto = automation{};
    party_tour_test_reset();
}
