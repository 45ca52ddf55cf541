/* The graphics options: packed into one option word from the settings,
 * applied to the game's graphics settings objects when the game finishes
 * building one, and taken back out while the game rebuilds it, so that the
 * game always builds from its own values. Each object the options were
 * applied to keeps a record of the game's values and of what was written;
 * a field the game changed itself in the meantime is left as the game set
 * it. */
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/dispatch/hle.h"
#include "runtime/core/settings.h"
#include "runtime/game/game_env.h"
#include "runtime/game/game_guest.h"
#include "runtime/game/graphics_patches.h"
#include "runtime/game/graphics_patches_internal.h"

namespace {

/* How an option's value goes into the word. */
enum pack_rule { PACK_OFF_FLAG, PACK_NEVER, PACK_TRI, PACK_FILTER, PACK_SHADOW_MAP, PACK_PROP };

// One option's place in the option word: its settings index, the bit where its three-bit group
// starts, and how its value is packed.
struct pack_row {
    int option;
    int shift;
    pack_rule rule;
};

// Fourteen options at three bits each, at shifts 0 to 39, so the word uses bits 0 to 41; option_of
// reads a group back with the same shift and a mask of 7.
constexpr pack_row k_packing[] = {
    {SETTINGS_GFX_SHADOWS, 0, PACK_OFF_FLAG},
    {SETTINGS_GFX_SHADOW_MASK, 3, PACK_OFF_FLAG},
    {SETTINGS_GFX_EFFECTS_RESOLUTION, 6, PACK_NEVER},
    {SETTINGS_GFX_CLOUD_SHADOWS, 9, PACK_TRI},
    {SETTINGS_GFX_AMBIENT_OCCLUSION, 12, PACK_TRI},
    {SETTINGS_GFX_REFLECTIONS, 15, PACK_TRI},
    {SETTINGS_GFX_BLOOM, 18, PACK_TRI},
    {SETTINGS_GFX_GODRAYS, 21, PACK_TRI},
    {SETTINGS_GFX_LIGHT_SHAFTS, 24, PACK_TRI},
    {SETTINGS_GFX_MOTION_BLUR, 27, PACK_TRI},
    {SETTINGS_GFX_FUR_BLUR, 30, PACK_TRI},
    {SETTINGS_GFX_TEXTURE_FILTERING, 33, PACK_FILTER},
    {SETTINGS_GFX_SHADOW_MAP_RESOLUTION, 36, PACK_SHADOW_MAP},
    {SETTINGS_GFX_PROP_LOD, 39, PACK_PROP},
};

// Turns a setting into its three-bit group, with negative and out-of-range values becoming 0. For
// PACK_SHADOW_MAP, 0 stays 0, 1 and 2 both give 1, and 3 gives 0. PACK_OFF_FLAG gives 1 only for
// exactly 1.
uint64_t packed_value(pack_rule rule, int32_t v)
{
    if (v < 0) return 0;
    switch (rule) {
    case PACK_OFF_FLAG: return v == 1;
    case PACK_NEVER: return 0;
    case PACK_TRI: return v <= 2 ? (uint64_t)v : 0;
    case PACK_FILTER: return v <= 4 ? (uint64_t)v : 0;
    case PACK_SHADOW_MAP: return v <= 1 ? (uint64_t)v : v == 2 ? 1 : 0;
    case PACK_PROP: return v <= 3 ? (uint64_t)v : 0;
    }
    return 0;
}

/* The patched fields of a graphics settings object, in change-mask order. */
enum field {
    F_CLOUD, F_TSSAO, F_SSAO, F_SSR, F_BLOOM, F_GODRAYS, F_SHAFTS, F_MOTION, F_FUR,
    F_SHADOW_A, F_SHADOW_B, F_SHADOW_C, F_SHADOW_D, F_COUNT
};
// Byte offset of a field inside the object, and its width: 1 means a byte, and any other width is
// read and written as 32 bits.
struct field_row {
    uint32_t offset, width;
};
constexpr field_row k_fields[F_COUNT] = {{941, 1},  {380, 1},  {412, 1}, {1170, 1}, {60, 1},  {236, 1}, {1312, 1},
                                         {516, 1},  {1341, 1}, {872, 4}, {1148, 4}, {688, 4}, {692, 4}};

/* The options that switch one byte field on or off. */
struct switch_row {
    int option;
    field target;
};
constexpr switch_row k_switches[] = {
    {SETTINGS_GFX_CLOUD_SHADOWS, F_CLOUD}, {SETTINGS_GFX_AMBIENT_OCCLUSION, F_TSSAO},
    {SETTINGS_GFX_REFLECTIONS, F_SSR},     {SETTINGS_GFX_BLOOM, F_BLOOM},
    {SETTINGS_GFX_GODRAYS, F_GODRAYS},     {SETTINGS_GFX_LIGHT_SHAFTS, F_SHAFTS},
    {SETTINGS_GFX_MOTION_BLUR, F_MOTION},  {SETTINGS_GFX_FUR_BLUR, F_FUR},
};
// Switch values in the option word: 1 writes 0 to the field, 2 writes 1, and 0 leaves the field as
// the game set it.
constexpr uint64_t k_off = 1, k_on = 2;

// saved holds the fields as the game built them, applied holds what they held after apply, and bit
// f of mask marks a field that apply changed. The members take 8 + 4 + 13 × 4 × 2 = 116 bytes,
// padded to 120 by the 8-byte alignment of object.
struct tracked {
    uint64_t object;  // 0: a free record
    uint32_t mask;
    uint32_t saved[F_COUNT];
    uint32_t applied[F_COUNT];
};
static_assert(sizeof(tracked) == 120, "a tracked object's record is 120 bytes");

// g_options is written by publish and read without the lock, while g_lock guards g_tracked.
// g_shadow_map stays 0 until the first tavo_shadow_map_size call fixes it.
std::atomic<uint64_t> g_options{0};
std::mutex g_lock;
tracked g_tracked[GRAPHICS_TRACKED_MAX];
std::atomic<uint32_t> g_shadow_map{0};
// on stays -1 until the environment is checked on the first trace; last holds the word printed
// last.
struct {
    int on = -1;
    bool any = false;
    uint64_t last = 0;
} g_trace;

uint64_t option_of(uint64_t word, int option)
{
    for (const pack_row &r : k_packing)
        if (r.option == option) return (word >> r.shift) & 7;
    return 0;
}

uint32_t get_field(uint64_t object, field f)
{
    const field_row &r = k_fields[f];
    return r.width == 1 ? game_ld<uint8_t>(object + r.offset) : game_ld32(object + r.offset);
}

void set_field(uint64_t object, field f, uint32_t v)
{
    const field_row &r = k_fields[f];
    if (r.width == 1)
        game_st<uint8_t>(object + r.offset, (uint8_t)v);
    else
        game_st<uint32_t>(object + r.offset, v);
}

bool object_ok(uint64_t object) { return game_ptr_ok(object, GRAPHICS_OBJECT_BYTES, 8); }

/* The object's record; with take, a free one when it has none. Under the lock. */
tracked *record_of(uint64_t object, bool take)
{
    // A record that matches wins even when a free one comes earlier. When the table is full and
    // nothing matches, null is returned and finish leaves the object untouched.
    tracked *free_record = nullptr;
    for (tracked &t : g_tracked) {
        if (t.object == object) return &t;
        if (!t.object && !free_record) free_record = &t;
    }
    return take ? free_record : nullptr;
}

// The shadows case runs last, so it zeroes the cloud field even when the cloud-shadows switch has
// just set it to 1. Ambient occlusion off also clears F_SSAO, which has no switch of its own,
// while on leaves F_SSAO alone.
void apply(uint64_t object, uint64_t word)
{
    for (const switch_row &s : k_switches) {
        const uint64_t v = option_of(word, s.option);
        if (v == k_off || v == k_on) set_field(object, s.target, v == k_on);
    }
    if (option_of(word, SETTINGS_GFX_AMBIENT_OCCLUSION) == k_off) set_field(object, F_SSAO, 0);
    if (option_of(word, SETTINGS_GFX_SHADOWS) == 1) {
        for (field f : {F_SHADOW_A, F_SHADOW_B, F_SHADOW_C, F_SHADOW_D, F_CLOUD}) set_field(object, f, 0);
    }
}

void trace_final(uint64_t object, uint64_t word)
{
    if (g_trace.on < 0) g_trace.on = game_env_present("TAVO_GRAPHICS_TRACE");
    // Prints only when the word differs from the one printed last, so objects rebuilt under
    // unchanged options stay quiet.
    if (!g_trace.on || (g_trace.any && g_trace.last == word)) return;
    g_trace.any = true;
    g_trace.last = word;
    std::fprintf(stderr,
                 "[graphics-final] options=%llx cloud=%u tssao=%u ssao=%u ssr=%u bloom=%u godrays=%u shafts=%u "
                 "motion=%u fur=%u\n",
                 (unsigned long long)word, get_field(object, F_CLOUD), get_field(object, F_TSSAO),
                 get_field(object, F_SSAO), get_field(object, F_SSR), get_field(object, F_BLOOM),
                 get_field(object, F_GODRAYS), get_field(object, F_SHAFTS), get_field(object, F_MOTION),
                 get_field(object, F_FUR));
}

// Clears the record without writing the saved values back, so the object keeps whatever its fields
// hold now.
void drop(uint64_t object)
{
    if (!object_ok(object)) return;
    std::lock_guard<std::mutex> lock(g_lock);
    if (tracked *t = record_of(object, false)) *t = tracked{};
}

}  // namespace

extern "C" {

// values is indexed by the settings' option numbers. Example: a bloom value of 2 packs to 2 << 18
// = 0x80000.
void tavo_graphics_publish(const uint32_t *values)
{
    if (!values) return;
    uint64_t word = 0;
    for (const pack_row &r : k_packing) word |= packed_value(r.rule, (int32_t)values[r.option]) << r.shift;
    g_options.store(word, std::memory_order_relaxed);
}

uint64_t tavo_graphics_options(void) { return g_options.load(std::memory_order_relaxed); }

void tavo_graphics_finish(uint64_t object)
{
    if (!object_ok(object)) return;
    const uint64_t word = tavo_graphics_options();
    {
        std::lock_guard<std::mutex> lock(g_lock);
        // The game's values are saved, the options are applied, and only fields whose value
        // differs are recorded. A field the options already matched keeps its mask bit clear, so
        // begin never touches it.
        if (tracked *t = record_of(object, true)) {
            t->object = object;
            for (int f = 0; f < F_COUNT; f++) t->saved[f] = get_field(object, (field)f);
            apply(object, word);
            t->mask = 0;
            for (int f = 0; f < F_COUNT; f++) {
                t->applied[f] = get_field(object, (field)f);
                if (t->applied[f] != t->saved[f]) t->mask |= 1u << f;
            }
        }
    }
    trace_final(object, word);
}

void tavo_graphics_begin(uint64_t object)
{
    if (!object_ok(object)) return;
    std::lock_guard<std::mutex> lock(g_lock);
    tracked *t = record_of(object, false);
    if (!t) return;
    // A field goes back to its saved value only while it still holds what was applied, so a value
    // the game wrote since is kept. The record stays, with an empty mask, for the next finish.
    for (int f = 0; f < F_COUNT; f++)
        if ((t->mask >> f & 1) && get_field(object, (field)f) == t->applied[f]) set_field(object, (field)f, t->saved[f]);
    t->mask = 0;
}

void tavo_graphics_copy(uint64_t object) { drop(object); }
void tavo_graphics_forget(uint64_t object) { drop(object); }

void tavo_graphics_reset(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    for (tracked &t : g_tracked) t = tracked{};
}

uint32_t tavo_shadow_map_size(void)
{
    // The first call fixes the size for the whole run: a setting of 1 or 2 (both pack to 1) gives
    // 2048, and anything else gives 1024. Later option words do not change it.
    const uint32_t known = g_shadow_map.load();
    if (known) return known;
    uint32_t want = option_of(tavo_graphics_options(), SETTINGS_GFX_SHADOW_MAP_RESOLUTION) == 1 ? 2048 : 1024;
    uint32_t expected = 0;
    // Another thread may have fixed it first: the run keeps that one.
    if (!g_shadow_map.compare_exchange_strong(expected, want)) want = expected;
    return want;
}

}  // extern "C"

TAVO_RST_ROW(tavo_graphics_reset);

int graphics_tracked_count(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    int n = 0;
    for (const tracked &t : g_tracked) n += t.object != 0;
    return n;
}

// last is left as it is; setting any to false makes the next trace print regardless of last.
void graphics_test_reset(void)
{
    tavo_graphics_reset();
    g_options.store(0);
    g_shadow_map.store(0);
    g_trace.on = -1;
    g_trace.any = false;
}
