/* The grass distance and the foliage storage pool. The requested scale
 * changes whenever the settings say so; the game sees it only from the
 * next frame begin on, when it also selects its grass again. The pool hands
 * each foliage map owner one of eight fixed 32 MiB slots of the guest
 * window, committed when taken and released when freed. */
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/core/plat/plat.h"
#include "runtime/game/game_env.h"
#include "runtime/game/game_guest.h"
#include "runtime/game/graphics_patches.h"
#include "runtime/game/graphics_patches_internal.h"

namespace {

// Scales for grass levels 0 to 4; scale_of maps any level onto this table.
constexpr float k_scales[] = {0.5f, 1.0f, 1.7f, 2.2f, 3.0f};
constexpr uint32_t k_level_extreme = 5;
constexpr uint32_t k_level_default = 2;
constexpr float k_scale_min = 0.5f, k_scale_max = 3.0f;
constexpr float k_near_min = 0.0f, k_far_max = 500.0f, k_result_max = 1500.0f;
constexpr float k_low_scale = 0.5f, k_same = 0.00001f;
constexpr float k_original_detail = 1.7f;
constexpr int k_trace_calls = 12;
constexpr uint64_t k_selection_list = 192;
constexpr uint32_t k_selection_max = 64;
constexpr uint64_t k_selection_entry = 16;
constexpr float k_far_away = -1000000.0f;
constexpr uint64_t k_parts[] = {0x1fe3a20, 0x40000, 0x1fe0000, 0x1fe1e00, 0x1fc0000, 0x1f80000};

// The settings write g_requested at any time, but only tavo_foliage_begin copies it into g_active,
// so every distance within one frame uses the same scale; both start at level 2's 1.7.
std::atomic<float> g_requested{1.7f};
std::atomic<float> g_active{1.7f};
// True only for the frame in which g_active changed, since begin overwrites it each call.
std::atomic<bool> g_refreshing{false};

std::mutex g_pool_lock;
// Owner of each pool slot, 0 meaning free; read and written only under g_pool_lock.
uint64_t g_owners[FOLIAGE_POOL_SLOTS];

/* The trace's budgets; the trace is for developers and not synchronised. */
struct trace_state {
    int on = -1;
    bool fixed_radius = false;
    int near_zero = 0, near_other = 0, shading = 0;
} g_trace;

bool tracing()
{
    if (g_trace.on < 0) g_trace.on = game_env_present("TAVO_GRASS_TRACE");
    return g_trace.on != 0;
}

// Level 5 shares level 4's scale of 3.0, and any higher level falls back to level 2, so 7 gives
// 1.7.
float scale_of(uint32_t level)
{
    if (level == k_level_extreme) level = 4;
    if (level > k_level_extreme) level = k_level_default;
    return k_scales[level];
}

/* The far distance stretched by factor s, where both distances are the
 * game's usual ones and s is a scale the settings can give. */
float stretched(float near_distance, float far_distance, float s)
{
    // Distances outside the usual ranges, and a scale of 1 or outside 0.5 to 3, return the far
    // distance unchanged; otherwise only the span past near is stretched, capped at 1500: near 10,
    // far 50, s 2.2 gives 10 + 40 * 2.2 = 98.
    if (!std::isfinite(near_distance) || !std::isfinite(far_distance) || near_distance < k_near_min ||
        near_distance >= far_distance || far_distance > k_far_max)
        return far_distance;
    if (!std::isfinite(s) || s == 1.0f || s < k_scale_min || s > k_scale_max) return far_distance;
    return std::fmin(k_result_max, near_distance + (far_distance - near_distance) * s);
}

void trace_distance(float near_distance, float far_distance, float result, float s)
{
    if (!tracing()) return;
    // The fixed 0-to-50 radius is reported once; other calls share two budgets of 12 lines, one
    // for near 0 and one for the rest.
    if (near_distance == 0 && far_distance == 50 && !g_trace.fixed_radius) {
        g_trace.fixed_radius = true;
        std::fprintf(stderr, "[foliage-fixed-radius] %g -> %g scale=%g\n", 50.0, (double)result, (double)s);
    }
    int &budget = near_distance == 0 ? g_trace.near_zero : g_trace.near_other;
    if (budget >= k_trace_calls) return;
    budget++;
    std::fprintf(stderr, "[foliage-distance] near=%g far=%g -> %g scale=%g\n", (double)near_distance,
                 (double)far_distance, (double)result, (double)s);
}

int slot_of(uint64_t base)
{
    // Only an exact slot start inside the eight slots maps to an index; any other address gives
    // -1.
    if (base < FOLIAGE_POOL_BASE || (base - FOLIAGE_POOL_BASE) % FOLIAGE_POOL_SLOT) return -1;
    const uint64_t i = (base - FOLIAGE_POOL_BASE) / FOLIAGE_POOL_SLOT;
    return i < FOLIAGE_POOL_SLOTS ? (int)i : -1;
}

uint64_t slot_base(int i) { return FOLIAGE_POOL_BASE + (uint64_t)i * FOLIAGE_POOL_SLOT; }

}  // namespace

extern "C" {

// TAVO_GRASS_DISTANCE overrides the level and is clamped to 0.5 to 3, so 5 becomes 3.0.
void tavo_foliage_configure(uint32_t grass_lod)
{
    double v;
    const bool env = game_env_float("TAVO_GRASS_DISTANCE", &v);
    const float s = env ? (float)std::fmin(k_scale_max, std::fmax(k_scale_min, v)) : scale_of(grass_lod);
    g_requested.store(s, std::memory_order_relaxed);
}

// Returns the scale's float bit pattern as an integer, e.g. level 1 gives the bits of 1.0f.
uint32_t tavo_foliage_set_preset(uint32_t grass_lod)
{
    const float s = scale_of(grass_lod);
    g_requested.store(s, std::memory_order_relaxed);
    uint32_t bits;
    std::memcpy(&bits, &s, 4);
    return bits;
}

float tavo_foliage_requested_scale(void) { return g_requested.load(std::memory_order_relaxed); }

void tavo_foliage_begin(void)
{
    const float requested = g_requested.load(std::memory_order_relaxed);
    const float active = g_active.load(std::memory_order_relaxed);
    const bool change = requested != active;
    g_refreshing.store(change, std::memory_order_relaxed);
    if (!change) return;
    if (tracing())
        std::fprintf(stderr, "[foliage-live] %g -> %g; refreshing selection and materials\n", (double)active,
                     (double)requested);
    g_active.store(requested, std::memory_order_relaxed);
}

bool tavo_foliage_refreshing(void) { return g_refreshing.load(std::memory_order_relaxed); }

float tavo_foliage_distance(float near_distance, float far_distance)
{
    const float s = g_active.load(std::memory_order_relaxed);
    const float result = stretched(near_distance, far_distance, s);
    trace_distance(near_distance, far_distance, result, s);
    return result;
}

float tavo_foliage_shading_distance(float near_distance, float far_distance)
{
    const float s = g_active.load(std::memory_order_relaxed);
    // "low" keeps the game's shading distance; "original" shades as "high".
    const float d = std::fabs(s - k_low_scale) <= k_same ? 1.0f : s == 1.0f ? k_original_detail : s;
    const float result = stretched(near_distance, far_distance, d);
    if (tracing() && g_trace.shading < k_trace_calls) {
        g_trace.shading++;
        std::fprintf(stderr, "[foliage-shading] near=%g far=%g -> %g visibility=%g detail=%g\n", (double)near_distance,
                     (double)far_distance, (double)result, (double)s, (double)d);
    }
    return result;
}

// Acts only on a refresh frame and only after checking each pointer in the chain; the count n from
// c must be 1 to 64, and each 16-byte entry of the list gets -1000000 at offsets 0 and 8 before
// bit 0 of the byte at selection + 8 is set.
void tavo_foliage_refresh_selection(uint64_t selection)
{
    if (!tavo_foliage_refreshing() || !game_ptr_ok(selection, 9, 8)) return;
    const uint64_t o = game_ld64(selection);
    if (!game_heap_ok(o, k_selection_list + 8, 8)) return;
    const uint64_t c = game_ld64(o);
    if (!game_heap_ok(c, 4, 4)) return;
    const uint32_t n = game_ld32(c);
    const uint64_t list = game_ld64(o + k_selection_list);
    if (n < 1 || n > k_selection_max || !game_heap_ok(list, n * k_selection_entry, 4)) return;
    for (uint32_t i = 0; i < n; i++) {
        game_st(list + i * k_selection_entry, k_far_away);
        game_st(list + i * k_selection_entry + 8, k_far_away);
    }
    game_st<uint8_t>(selection + 8, game_ld<uint8_t>(selection + 8) | 1);
}

// Parts past the table give 0; part 0 is the size committed for each slot.
uint64_t tavo_foliage_pool_layout(uint32_t part)
{
    return part < sizeof k_parts / sizeof k_parts[0] ? k_parts[part] : 0;
}

// Owner 0 is fatal because 0 marks a free slot; an owner that already holds a slot gets it back
// without a new commit, otherwise the first free slot is committed and claimed, and with all eight
// taken the call is fatal.
uint64_t tavo_foliage_pool_alloc(uint64_t owner)
{
    if (owner == 0) rt_fatal("FATAL: foliage allocation without an owner\n");
    int slot = -1;
    bool fresh = false;
    {
        std::lock_guard<std::mutex> lock(g_pool_lock);
        for (int i = 0; i < FOLIAGE_POOL_SLOTS && slot < 0; i++)
            if (g_owners[i] == owner) slot = i;
        for (int i = 0; i < FOLIAGE_POOL_SLOTS && slot < 0; i++)
            if (g_owners[i] == 0) slot = i, fresh = true;
        if (slot >= 0 && fresh) {
            plat_commit(slot_base(slot), tavo_foliage_pool_layout(0));
            g_owners[slot] = owner;
        }
    }
    if (slot < 0) rt_fatal("FATAL: too many simultaneous foliage maps\n");
    if (tracing())
        std::fprintf(stderr, "[foliage-pool] owner=%llx base=%llx bytes=%u\n", (unsigned long long)owner,
                     (unsigned long long)slot_base(slot), (unsigned)tavo_foliage_pool_layout(0));
    return slot_base(slot);
}

// Addresses that are not a slot start and slots already free are ignored; if the reset fails the
// owner is kept, and the fatal error comes after the lock is released.
void tavo_foliage_pool_free(uint64_t base)
{
    const int slot = slot_of(base);
    if (slot < 0) return;
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(g_pool_lock);
        if (g_owners[slot]) {
            failed = !plat_reset_guest(base, base + FOLIAGE_POOL_SLOT);
            if (!failed) g_owners[slot] = 0;
        }
    }
    if (failed) rt_fatal("FATAL: could not release foliage storage\n");
}

// Clears the owners only; no memory is released.
void tavo_foliage_reset(void)
{
    std::lock_guard<std::mutex> lock(g_pool_lock);
    std::memset(g_owners, 0, sizeof g_owners);
}

}  // extern "C"

TAVO_RST_ROW(tavo_foliage_reset);

// Restores the initial scales, the trace budgets and the pool owners for tests.
void foliage_test_reset(void)
{
    g_requested.store(1.7f);
    g_active.store(1.7f);
    g_refreshing.store(false);
    g_trace = trace_state{};
    tavo_foliage_reset();
}
