/* The follower footstep fix. The stride of a foot is measured from the
 * follower's playing animation clip: the shortest gap between this contact
 * and an earlier contact of the same foot in the clip, at the clip's
 * playback speed. A contact of that foot sooner than its stride after the
 * last one that sounded is silenced. Anything that cannot be measured lets
 * the contact sound: the fix never silences what it cannot judge. */
#include "runtime/game/footsteps.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/plat/plat.h"
#include "runtime/core/settings.h"
#include "runtime/game/game_env.h"
#include "runtime/game/game_guest.h"
#include "runtime/game/party_internal.h"

namespace {

/* Contact records and events. */
constexpr uint64_t k_event_kind = 2, k_event_time = 8, k_event_flag = 10, k_event_name = 28;
constexpr uint64_t k_name_bytes = 7;
constexpr uint16_t k_kind_contact = 15, k_kind_end = 2;
constexpr uint16_t k_event_min = 8, k_event_max = 4096, k_contact_min = 35;
constexpr int k_events_max = 512;
constexpr double k_tick_s = 1.0 / 30.0;
/* The animated object. */
constexpr uint64_t k_obj_owner = 0x08, k_owner_next = 0x08, k_owner_party = 0x38;
constexpr uint64_t k_obj_character = 0x38, k_character_handle = 0x34;
constexpr uint64_t k_obj_clips = 0x58, k_clips_array = 0x10, k_clips_count = 0x18, k_clip_record = 160,
                   k_clip_events = 8;
constexpr uint64_t k_obj_entries = 0x78, k_obj_entry_count = 0x80, k_entry_bytes = 32, k_entry_anim = 8;
constexpr uint64_t k_obj_layer = 0x1c4, k_layer_bytes = 0x138, k_layer_slot = 0x2d0, k_slot_bytes = 0x78,
                   k_slot_entry = 0x200, k_layer_clip = 0x1d8, k_clip_index = 0x10;
constexpr uint64_t k_obj_bytes = k_layer_slot + 2 * k_layer_bytes;
/* The animation object and its clip. */
constexpr uint64_t k_anim_flags = 0x94, k_anim_speed = 0x88, k_anim_clip = 0x18, k_clip_inner = 0x18,
                   k_clip_frame_time = 0x28, k_clip_frames = 0x2c;
constexpr uint8_t k_anim_playing = 2;
/* The field group's entity list. */
constexpr uint64_t k_list_members = 0x6a0, k_member_bytes = 48, k_list_count = 0x730;
constexpr double k_stride_min_s = 0.05, k_stride_max_s = 5.0;
constexpr int k_records = 8;

struct foot {
    uint64_t last, stride;
    bool valid;
};
struct record {
    uint64_t object, character, list;
    uint32_t handle;
    foot feet[2];
};

record g_table[k_records];
std::atomic<bool> g_table_lock{false};
std::atomic<bool> g_said{false};
std::atomic<int> g_switch{-1};
uint64_t (*g_test_now)(void) = nullptr;

/* Reads a field at addr + off, after checking it lies in the guest window. */
template <typename T>
bool field(uint64_t addr, uint64_t off, T *out)
{
    if (!game_ptr_ok(addr, off + sizeof(T), 1)) return false;
    *out = game_ld<T>(addr + off);
    return true;
}

/* A pointer field that holds a guest pointer. */
bool pointer(uint64_t addr, uint64_t off, uint64_t *out) { return field(addr, off, out) && game_ptr_ok(*out, 8, 1); }

bool fix_on()
{
    int sw = g_switch.load(std::memory_order_relaxed);
    if (sw < 0) g_switch.store(sw = game_env_atoi("TAVO_FOOTSTEP_REPEAT", 1) != 0, std::memory_order_relaxed);
    return sw && !(g_settings.fps >= 1 && g_settings.fps <= 30);
}

/* The contact's foot: 0 left, 1 right, -1 not a counted contact. */
int contact_foot(uint64_t contact, char *name)
{
    uint8_t flag;
    if (!field(contact, k_event_flag, &flag) || flag > 1 || !game_ptr_ok(contact, k_event_name + k_name_bytes, 1))
        return -1;
    std::memcpy(name, (const void *)(uintptr_t)(contact + k_event_name), k_name_bytes);
    if (std::memcmp(name, "JLft_", 5) != 0 || name[6] != 0) return -1;
    return name[5] == 'L' ? 0 : name[5] == 'R' ? 1 : -1;
}

struct follower {
    uint64_t character, list;
    uint32_t handle;
};

/* The follower the object animates; false for the leader or no follower. */
bool find_follower(guest_cpu *cpu, uint64_t object, follower *f)
{
    uint64_t owner, next, party;
    if (!pointer(object, k_obj_character, &f->character) || !field(f->character, k_character_handle, &f->handle))
        return false;
    if (!pointer(object, k_obj_owner, &owner) || !pointer(owner, k_owner_next, &next) ||
        !field(next, k_owner_party, &party) || !party)
        return false;
    f->list = party_group_list_of(cpu, party);
    uint64_t count;
    if (!f->list || !field(f->list, k_list_count, &count) || count < 2 || count > 3) return false;
    for (uint64_t i = 1; i < count; i++) {
        uint32_t h;
        if (field(f->list, k_list_members + i * k_member_bytes, &h) && h == f->handle) return true;
    }
    return false;
}

struct clip {
    double length_s;   // H
    float speed;
    uint64_t events;   // the event block
};

/* The playing clip of the object's current layer and slot. */
bool playing_clip(uint64_t object, clip *c)
{
    uint32_t layer, slot;
    int32_t index;
    uint64_t entries, count, anim, inner, clip_obj, clips, array, nclips, rec;
    uint32_t clip_index, frames;
    uint8_t flags;
    float frame_time;
    if (!game_ptr_ok(object, k_obj_bytes, 8) || !field(object, k_obj_layer, &layer) || layer > 1) return false;
    const uint64_t layer_at = layer * k_layer_bytes;
    if (!field(object, k_layer_slot + layer_at, &slot) || slot > 1) return false;
    if (!field(object, k_slot_entry + layer_at + slot * k_slot_bytes, &index) || index < 0) return false;
    if (!field(object, k_obj_entry_count, &count) || (uint64_t)index >= count || !pointer(object, k_obj_entries, &entries))
        return false;
    if (!pointer(entries, (uint64_t)index * k_entry_bytes + k_entry_anim, &anim) || !field(anim, k_anim_flags, &flags) ||
        !(flags & k_anim_playing))
        return false;
    if (!pointer(anim, k_anim_clip, &inner) || !pointer(inner, k_clip_inner, &clip_obj) ||
        !field(clip_obj, k_clip_frame_time, &frame_time) || !field(clip_obj, k_clip_frames, &frames) || frames < 3 ||
        !std::isfinite(frame_time) || !(frame_time > 0))
        return false;
    if (!field(anim, k_anim_speed, &c->speed) || !std::isfinite(c->speed) || c->speed == 0) return false;
    if (!pointer(object, k_obj_clips, &clips) || !pointer(object, k_layer_clip + layer_at, &rec) ||
        !field(rec, k_clip_index, &clip_index) || !field(clips, k_clips_count, &nclips) || clip_index >= nclips ||
        !pointer(clips, k_clips_array, &array) || !pointer(array, clip_index * k_clip_record + k_clip_events, &c->events))
        return false;
    c->length_s = (double)frame_time * (frames - 1);
    return true;
}

/* An event's time in the clip: 0 stands for its end. */
double event_time(uint16_t t, double length) { return t ? t / 30.0 : length; }

/* The smallest gap from an earlier contact of the same foot to this one;
 * negative when the events cannot be read as expected. */
double smallest_gap(const clip &c, uint64_t contact, const char *name, double at)
{
    uint16_t header;
    if (!field(c.events, 0, &header)) return -1;
    double k = c.length_s;
    bool seen = false;
    uint64_t ev = c.events + header;
    for (int n = 0; n < k_events_max; n++) {
        uint16_t size, kind, t;
        uint8_t flag;
        if (!field(ev, 0, &size) || !field(ev, k_event_kind, &kind)) return -1;
        if (kind < k_kind_end) return seen ? k : -1;
        if (size < k_event_min || size > k_event_max || !game_ptr_ok(ev, size, 1)) return -1;
        if (kind == k_kind_contact && size >= k_contact_min && field(ev, k_event_flag, &flag) && flag <= 1 &&
            std::memcmp((const void *)(uintptr_t)(ev + k_event_name), name, k_name_bytes) == 0 &&
            field(ev, k_event_time, &t)) {
            const double o = event_time(t, c.length_s);
            if (o > c.length_s) return -1;
            const double gap = at - o > 0 ? at - o : c.length_s + at - o;
            k = gap < k ? gap : k;
        }
        seen |= ev == contact;
        ev += size;
    }
    return -1;
}

uint64_t now_ns()
{
    if (g_test_now) return g_test_now();
    return diag_deterministic() ? diag_now_ns() : plat_now_ns();
}

struct table_lock {
    table_lock()
    {
        while (g_table_lock.exchange(true, std::memory_order_acquire)) __builtin_ia32_pause();
    }
    ~table_lock() { g_table_lock.store(false, std::memory_order_release); }
};

/* The record of a key, or the one with the smallest sum of last times
 * (never-filled records first), reset for the key. Under the lock. */
record &record_for(uint64_t object, const follower &f)
{
    record *best = nullptr;
    for (record &r : g_table) {
        if (r.object == object && r.character == f.character && r.list == f.list && r.handle == f.handle) return r;
        if (!best || r.feet[0].last + r.feet[1].last < best->feet[0].last + best->feet[1].last) best = &r;
    }
    *best = record{object, f.character, f.list, f.handle, {}};
    return *best;
}

}  // namespace

extern "C" bool tavo_footstep_marker(guest_cpu *cpu, uint64_t object, uint64_t contact)
{
    char name[k_name_bytes];
    follower f;
    clip c;
    uint16_t t;
    if (!fix_on()) return true;
    const int side = contact_foot(contact, name);
    if (side < 0 || !find_follower(cpu, object, &f) || !playing_clip(object, &c) || !field(contact, k_event_time, &t))
        return true;
    const double at = event_time(t, c.length_s);
    if (at > c.length_s) return true;
    const double k = smallest_gap(c, contact, name, at);
    if (k < 0) return true;
    const double stride_s = (k - k_tick_s) / std::fabs((double)c.speed);
    if (!(stride_s >= k_stride_min_s && stride_s <= k_stride_max_s)) return true;
    const uint64_t stride = (uint64_t)(stride_s * 1e9);
    const uint64_t now = now_ns();
    bool silence;
    {
        table_lock lock;
        foot &ft = record_for(object, f).feet[side];
        const uint64_t limit = ft.stride < stride ? ft.stride : stride;
        silence = ft.valid && now >= ft.last && now - ft.last < limit;
        if (!silence) ft = {now, stride, true};
    }
    if (silence && !g_said.exchange(true))
        std::fprintf(stderr,
                     "[footstep] suppressing repeated follower contacts; authored stride %.1f ms "
                     "(TAVO_FOOTSTEP_REPEAT=0 disables)\n",
                     (double)stride / 1e6);
    return !silence;
}

void footsteps_test_reset(void)
{
    table_lock lock;
    for (record &r : g_table) r = record{};
    g_said.store(false);
    g_switch.store(-1);
}

void footsteps_test_clock(uint64_t (*now)(void)) { g_test_now = now; }
