// The graphics option patches: grass scales and distances, the grass
// selection refresh, the option word's packing, the options applied to and
// taken back from a graphics settings object in guest memory, the shadow
// map size, and the foliage storage pool in the guest window.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "runtime/core/dispatch/heaps.h"
#include "runtime/core/settings.h"
#include "runtime/game/graphics_patches.h"
#include "runtime/game/graphics_patches_internal.h"
#include "runtime/game/prop_lod.h"
#include "tests/runtime/game/game_test_kit.h"

namespace {

using game_kit::get;
using game_kit::put;

// set_preset returns the scale as its raw IEEE bits, so the expected float is turned into bits the
// same way.
uint32_t bits_of(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// Resets the foliage and graphics module state before and after each test, so statics do not carry
// from one test to the next; env restores the three variables when the fixture is destroyed.
class Graphics : public testing::Test {
protected:
    void SetUp() override
    {
        env.unset("TAVO_GRASS_DISTANCE");
        env.unset("TAVO_GRASS_TRACE");
        env.unset("TAVO_GRAPHICS_TRACE");
        foliage_test_reset();
        graphics_test_reset();
    }
    void TearDown() override
    {
        foliage_test_reset();
        graphics_test_reset();
    }
    // Finds the preset by exact float comparison; 2.2 is level 3. A scale not in the table sets no
    // preset, but begin still runs.
    static void active(float scale)
    {
        // The options window's path: a preset, then the next frame begin.
        const float scales[] = {0.5f, 1.0f, 1.7f, 2.2f, 3.0f};
        for (uint32_t l = 0; l < 5; l++)
            if (scales[l] == scale) tavo_foliage_set_preset(l);
        tavo_foliage_begin();
    }
    game_kit::env_scope env;
};

TEST_F(Graphics, GrassScales)
{
    struct Case {
        uint32_t level;
        float scale;
    } presets[] = {{0, 0.5f}, {1, 1.0f}, {2, 1.7f}, {3, 2.2f}, {4, 3.0f}, {5, 3.0f}, {6, 1.7f}, {100, 1.7f}};
    for (const Case &c : presets) {
        EXPECT_EQ(tavo_foliage_set_preset(c.level), bits_of(c.scale)) << c.level;
        EXPECT_EQ(tavo_foliage_requested_scale(), c.scale) << c.level;
    }
    struct EnvCase {
        const char *value;
        float scale;  // with grass_lod 0
    } env_cases[] = {{"5", 3.0f}, {"0.2", 0.5f}, {"2.5", 2.5f}, {"abc", 0.5f}, {"2x", 0.5f},
                     {"", 0.5f},  {"inf", 0.5f}, {"nan", 0.5f}, {"1", 1.0f}};
    for (const EnvCase &c : env_cases) {
        // Scoped per iteration, so each value is restored before the next is set.
        game_kit::env_scope e;
        e.set("TAVO_GRASS_DISTANCE", c.value);
        tavo_foliage_configure(0);
        EXPECT_EQ(tavo_foliage_requested_scale(), c.scale) << c.value;
    }
    // With the variable unset by the fixture, level 4 gives its preset scale.
    tavo_foliage_configure(4);
    EXPECT_EQ(tavo_foliage_requested_scale(), 3.0f);
}

TEST_F(Graphics, TheGameSeesANewScaleFromTheNextFrame)
{
    // 1.7 before any preset: 10 + (100 - 10) x 1.7 = 163.
    EXPECT_EQ(tavo_foliage_distance(10, 100), 163.0f) << "1.7 from the start";
    tavo_foliage_set_preset(4);
    // set_preset only records the request; the distances keep the old scale until the next begin.
    EXPECT_EQ(tavo_foliage_distance(10, 100), 163.0f) << "not before the frame begins";
    tavo_foliage_begin();
    // refreshing is true only on the begin where the scale changed, and false on the following
    // begin.
    EXPECT_TRUE(tavo_foliage_refreshing());
    EXPECT_EQ(tavo_foliage_distance(10, 100), 280.0f);
    tavo_foliage_begin();
    EXPECT_FALSE(tavo_foliage_refreshing());
}

TEST_F(Graphics, GrassDistances)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float scale, near_d, far_d, draw, shade;
    } cases[] = {
        {1.7f, 10, 100, 163, 163},   {1.7f, 0, 400, 680, 680},   {1.7f, 0, 600, 600, 600},
        {1.7f, 0, 1000, 1000, 1000}, {1.7f, 100, 50, 50, 50},    {1.7f, -1, 50, 50, 50},
        {1.7f, 50, 50, 50, 50},      {3.0f, 0, 500, 1500, 1500}, {3.0f, 10, 500, 1480, 1480},
        {0.5f, 10, 100, 55, 100},    {1.0f, 10, 100, 100, 163},  {2.2f, 0, 100, 220, 220},
    };
    for (const Case &c : cases) {
        active(c.scale);
        EXPECT_FLOAT_EQ(tavo_foliage_distance(c.near_d, c.far_d), c.draw) << c.scale << " " << c.near_d << " " << c.far_d;
        EXPECT_FLOAT_EQ(tavo_foliage_shading_distance(c.near_d, c.far_d), c.shade)
            << c.scale << " " << c.near_d << " " << c.far_d;
    }
    active(1.7f);
    // A NaN far comes back as NaN, while a NaN near returns far.
    EXPECT_TRUE(std::isnan(tavo_foliage_distance(0, nan)));
    EXPECT_EQ(tavo_foliage_distance(nan, 100), 100.0f);
}

TEST_F(Graphics, SelectionRefresh)
{
    const uint64_t heap = game_kit::heap_area(0x10000);
    // The selection holds an object pointer at +0 and a flag byte at +8. The object points at +0
    // to c, which holds the count n, and at +192 to a list of 16-byte entries whose floats at +0
    // and +8 get overwritten.
    const uint64_t sel = heap, o = heap + 0x100, c = heap + 0x300, list = heap + 0x400;
    // Committed so that a read there succeeds; the object and list cases are then rejected for
    // lying outside the heap, not by faulting.
    const uint64_t outside_heap = 0x7000bf0000ull;
    struct Case {
        const char *name;
        uint64_t o_at, list_at;
        uint32_t n;
        bool refreshing, written;
    } cases[] = {
        {"refreshing", o, list, 3, true, true},
        {"not refreshing", o, list, 3, false, false},
        {"no entries", o, list, 0, true, false},
        {"65 entries", o, list, 65, true, false},
        {"64 entries", o, list, 64, true, true},
        {"object outside the heap", outside_heap, list, 3, true, false},
        {"list outside the heap", o, outside_heap, 3, true, false},
        {"null object", 0, list, 3, true, false},
    };
    plat_commit(outside_heap, 0x1000);
    for (const Case &k : cases) {
        // Both candidate objects get the same layout, so whichever one o_at names points at the
        // same count and list.
        for (uint64_t at : {o, outside_heap}) {
            put<uint64_t>(at, c);
            put<uint64_t>(at + 192, k.list_at);
        }
        put<uint64_t>(sel, k.o_at);
        put<uint8_t>(sel + 8, 0x40);
        put<uint32_t>(c, k.n);
        // All 65 entries are reset each case, so a previous case's writes cannot show through.
        for (uint32_t i = 0; i < 65; i++) put<float>(list + 16 * i, 5.0f), put<float>(list + 16 * i + 8, 6.0f);
        // After a reset the scale is 1.7, so preset 4 (3.0) is a change and refreshes, while
        // preset 2 (1.7) is not.
        tavo_foliage_set_preset(k.refreshing ? 4 : 2);
        tavo_foliage_begin();
        tavo_foliage_refresh_selection(sel);
        EXPECT_EQ(get<uint8_t>(sel + 8), k.written ? 0x41 : 0x40) << k.name;
        EXPECT_EQ(get<float>(list), k.written ? -1000000.0f : 5.0f) << k.name;
        EXPECT_EQ(get<float>(list + 8), k.written ? -1000000.0f : 6.0f) << k.name;
        if (k.written) {
            // The entry just past the count stays as it was.
            EXPECT_EQ(get<float>(list + 16 * k.n), 5.0f) << k.name << ": only n entries";
        }
        // The reset puts the scale back to 1.7, so the next case's preset 4 again counts as a
        // change.
        foliage_test_reset();
    }
    tavo_foliage_set_preset(4);
    tavo_foliage_begin();
    // A null and a misaligned selection must simply return.
    tavo_foliage_refresh_selection(0);
    tavo_foliage_refresh_selection(sel + 1);
}

TEST_F(Graphics, OptionWordPacking)
{
    struct Case {
        // Each option gets a 3-bit field, three bits past the previous one: shadows at bit 0,
        // shadow mask at bit 3, cloud shadows at 9, up to prop_lod at 39.
        int option;
        uint32_t value;
        uint64_t word;
    } cases[] = {
        {SETTINGS_GFX_SHADOWS, 1, 0x1},
        {SETTINGS_GFX_SHADOWS, 2, 0},
        {SETTINGS_GFX_SHADOW_MASK, 1, 0x8},
        {SETTINGS_GFX_EFFECTS_RESOLUTION, 1, 0},
        {SETTINGS_GFX_EFFECTS_RESOLUTION, 7, 0},
        {SETTINGS_GFX_CLOUD_SHADOWS, 2, 2ull << 9},
        {SETTINGS_GFX_CLOUD_SHADOWS, 3, 0},
        {SETTINGS_GFX_AMBIENT_OCCLUSION, 1, 1ull << 12},
        {SETTINGS_GFX_REFLECTIONS, 2, 2ull << 15},
        {SETTINGS_GFX_BLOOM, 1, 1ull << 18},
        {SETTINGS_GFX_GODRAYS, 2, 2ull << 21},
        {SETTINGS_GFX_LIGHT_SHAFTS, 1, 1ull << 24},
        {SETTINGS_GFX_MOTION_BLUR, 2, 2ull << 27},
        {SETTINGS_GFX_FUR_BLUR, 2, 2ull << 30},
        {SETTINGS_GFX_TEXTURE_FILTERING, 4, 4ull << 33},
        {SETTINGS_GFX_TEXTURE_FILTERING, 5, 0},
        {SETTINGS_GFX_SHADOW_MAP_RESOLUTION, 1, 1ull << 36},
        {SETTINGS_GFX_SHADOW_MAP_RESOLUTION, 2, 1ull << 36},
        {SETTINGS_GFX_SHADOW_MAP_RESOLUTION, 3, 0},
        {SETTINGS_GFX_PROP_LOD, 3, 3ull << 39},
        {SETTINGS_GFX_PROP_LOD, 4, 0},
        {SETTINGS_GFX_FUR_BLUR, 0xFFFFFFFFu, 0},
    };
    for (const Case &c : cases) {
        uint32_t values[SETTINGS_GRAPHICS_COUNT] = {};
        values[c.option] = c.value;
        tavo_graphics_publish(values);
        EXPECT_EQ(tavo_graphics_options(), c.word) << c.option << " = " << c.value;
    }
    // One value per option in option order; the effects resolution 1 is absent from the expected
    // word.
    uint32_t all[SETTINGS_GRAPHICS_COUNT] = {1, 1, 1, 2, 1, 2, 1, 2, 1, 2, 1, 4, 1, 3};
    tavo_graphics_publish(all);
    EXPECT_EQ(tavo_graphics_options(), 0x1ull | 0x8 | 2ull << 9 | 1ull << 12 | 2ull << 15 | 1ull << 18 | 2ull << 21 |
                                           1ull << 24 | 2ull << 27 | 1ull << 30 | 4ull << 33 | 1ull << 36 | 3ull << 39);
}

TEST_F(Graphics, ShadowMapSizeIsFixedAtTheFirstCall)
{
    uint32_t values[SETTINGS_GRAPHICS_COUNT] = {};
    // A stored value of 2 still yields 2048.
    values[SETTINGS_GFX_SHADOW_MAP_RESOLUTION] = 2;  // a "4096" from an older file
    tavo_graphics_publish(values);
    EXPECT_EQ(tavo_shadow_map_size(), 2048u);
    // The size is fixed by the first call: later publishes are ignored until graphics_test_reset,
    // after which 0 gives 1024.
    values[SETTINGS_GFX_SHADOW_MAP_RESOLUTION] = 0;
    tavo_graphics_publish(values);
    EXPECT_EQ(tavo_shadow_map_size(), 2048u) << "a change needs a restart";
    graphics_test_reset();
    tavo_graphics_publish(values);
    EXPECT_EQ(tavo_shadow_map_size(), 1024u);
}

// A graphics settings object with the game's own values in its fields.
class GraphicsObject : public Graphics {
protected:
    // Allocates room for two objects, fills in the game's values, and snapshots them for the
    // restore checks.
    void SetUp() override
    {
        Graphics::SetUp();
        obj = game_kit::heap_area(GRAPHICS_OBJECT_BYTES * 2);
        game_values();
    }
    void game_values()
    {
        // Marks the option bytes as on, then turns bloom at +60 back off.
        for (uint32_t off : {941, 380, 412, 1170, 60, 236, 1312, 516, 1341}) put<uint8_t>(obj + off, 1);
        put<uint8_t>(obj + 60, 0);  // bloom off in the game
        // Each word gets a distinct value, 0x1000 plus its offset, so a restore of the wrong word
        // or value shows.
        for (uint32_t off : {872, 1148, 688, 692}) put<uint32_t>(obj + off, 0x1000 + off);
        std::memcpy(original, (const void *)obj, sizeof original);
    }
    void publish(std::initializer_list<std::pair<int, uint32_t>> options)
    {
        // Options not listed are published as 0.
        uint32_t values[SETTINGS_GRAPHICS_COUNT] = {};
        for (auto [o, v] : options) values[o] = v;
        tavo_graphics_publish(values);
    }
    uint8_t byte(uint32_t off) { return get<uint8_t>(obj + off); }
    uint64_t obj = 0;
    uint8_t original[GRAPHICS_OBJECT_BYTES];
};

TEST_F(GraphicsObject, FinishAppliesAndBeginPutsBack)
{
    // In these tests value 0 leaves a field as the game set it, 1 writes 0 and 2 writes 1; ambient
    // occlusion clears both of its bytes.
    publish({{SETTINGS_GFX_CLOUD_SHADOWS, 1},
             {SETTINGS_GFX_AMBIENT_OCCLUSION, 1},
             {SETTINGS_GFX_BLOOM, 2},
             {SETTINGS_GFX_REFLECTIONS, 0},
             {SETTINGS_GFX_MOTION_BLUR, 1}});
    // finish applies the published options and records what it overwrote; begin writes the
    // recorded values back.
    tavo_graphics_finish(obj);
    EXPECT_EQ(byte(941), 0) << "cloud shadows off";
    EXPECT_EQ(byte(380), 0) << "ambient occlusion off";
    EXPECT_EQ(byte(412), 0) << "its second field too";
    EXPECT_EQ(byte(1170), 1) << "reflections as the game has them";
    EXPECT_EQ(byte(60), 1) << "bloom on";
    EXPECT_EQ(byte(516), 0) << "motion blur off";
    EXPECT_EQ(get<uint32_t>(obj + 872), 0x1000u + 872) << "shadows as the game has them";
    EXPECT_EQ(graphics_tracked_count(), 1);
    tavo_graphics_begin(obj);
    EXPECT_EQ(std::memcmp((const void *)obj, original, sizeof original), 0);
    tavo_graphics_finish(obj);
    EXPECT_EQ(graphics_tracked_count(), 1) << "one record per object";

    // Shadows off clears the four words and the cloud byte.
    publish({{SETTINGS_GFX_SHADOWS, 1}, {SETTINGS_GFX_CLOUD_SHADOWS, 2}});
    // begin first restores the previous finish's changes, so this finish starts again from the
    // game's values.
    tavo_graphics_begin(obj);
    tavo_graphics_finish(obj);
    for (uint32_t off : {872, 1148, 688, 692}) EXPECT_EQ(get<uint32_t>(obj + off), 0u) << off;
    EXPECT_EQ(byte(941), 0);
    tavo_graphics_begin(obj);
    EXPECT_EQ(std::memcmp((const void *)obj, original, sizeof original), 0);
}

// If the game rewrote a field after finish, begin leaves that field alone and restores only the
// others.
TEST_F(GraphicsObject, AFieldTheGameChangedKeepsItsValue)
{
    publish({{SETTINGS_GFX_GODRAYS, 1}, {SETTINGS_GFX_FUR_BLUR, 1}});
    tavo_graphics_finish(obj);
    ASSERT_EQ(byte(236), 0);
    ASSERT_EQ(byte(1341), 0);
    put<uint8_t>(obj + 236, 7);  // the game rebuilt this one meanwhile
    tavo_graphics_begin(obj);
    EXPECT_EQ(byte(236), 7);
    EXPECT_EQ(byte(1341), 1) << "the other goes back";
    tavo_graphics_begin(obj);
    // The skipped field's record is dropped, so a second begin still leaves 7.
    EXPECT_EQ(byte(236), 7) << "the mask was cleared";
}

TEST_F(GraphicsObject, CopyAndForgetDropTheRecord)
{
    publish({{SETTINGS_GFX_BLOOM, 2}});
    // copy and forget both discard the object's record, so the next begin has nothing to restore
    // and bloom stays on.
    for (void (*drop)(uint64_t) : {tavo_graphics_copy, tavo_graphics_forget}) {
        tavo_graphics_finish(obj);
        EXPECT_EQ(graphics_tracked_count(), 1);
        drop(obj);
        EXPECT_EQ(graphics_tracked_count(), 0);
        tavo_graphics_begin(obj);
        EXPECT_EQ(byte(60), 1) << "nothing to put back";
        // Puts the game's bloom-off back for the next drop function.
        put<uint8_t>(obj + 60, 0);
    }
}

TEST_F(GraphicsObject, BadObjectsAndAFullTable)
{
    publish({{SETTINGS_GFX_BLOOM, 2}});
    const uint64_t near_end = PLAT_GUEST_HIGH - GRAPHICS_OBJECT_BYTES + 8;
    // Null, misaligned, an unaccepted address, and an object that would run past PLAT_GUEST_HIGH.
    // None of them may be written or recorded.
    for (uint64_t bad : {0ull, (unsigned long long)obj + 4, 0x7400000000ull, (unsigned long long)near_end}) {
        tavo_graphics_finish(bad);
        tavo_graphics_begin(bad);
        tavo_graphics_forget(bad);
    }
    EXPECT_EQ(byte(60), 0);
    EXPECT_EQ(graphics_tracked_count(), 0);
    const uint64_t many = game_kit::heap_area(GRAPHICS_OBJECT_BYTES * 130);
    // 129 objects against a table of GRAPHICS_TRACKED_MAX: the object at index 127 is applied and
    // recorded, while the one at 128 is left untouched.
    for (uint64_t i = 0; i < 129; i++) tavo_graphics_finish(many + i * GRAPHICS_OBJECT_BYTES);
    EXPECT_EQ(graphics_tracked_count(), GRAPHICS_TRACKED_MAX);
    EXPECT_EQ(get<uint8_t>(many + 127 * GRAPHICS_OBJECT_BYTES + 60), 1);
    EXPECT_EQ(get<uint8_t>(many + 128 * GRAPHICS_OBJECT_BYTES + 60), 0) << "the 129th stays as it is";
    // reset empties the table.
    tavo_graphics_reset();
    EXPECT_EQ(graphics_tracked_count(), 0);
}

TEST(FoliagePool, Layout)
{
    // Expected values for indices 0 to 7; indices 6 and 7, and an out-of-range index, give 0.
    const uint64_t want[] = {0x1fe3a20, 0x40000, 0x1fe0000, 0x1fe1e00, 0x1fc0000, 0x1f80000, 0, 0};
    for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(tavo_foliage_pool_layout(i), want[i]) << i;
    EXPECT_EQ(tavo_foliage_pool_layout(0xFFFFFFFFu), 0u);
    // The enlarged unit heaps start above the pool's range.
    EXPECT_GE(HEAPS_UNIT_AREA_BASE, FOLIAGE_POOL_BASE + FOLIAGE_POOL_SLOTS * FOLIAGE_POOL_SLOT);
}

TEST(FoliagePool, SlotsPerOwner)
{
    // Clears slot ownership, so the committed-byte baseline counts no earlier slot.
    foliage_test_reset();
    const uint64_t before = game_kit::committed_bytes();
    // The first owner gets the first slot, committing FOLIAGE_POOL_COMMIT rounded up to whole
    // 4096-byte pages.
    const uint64_t a = tavo_foliage_pool_alloc(0xA);
    EXPECT_EQ(a, FOLIAGE_POOL_BASE);
    const uint64_t one = game_kit::committed_bytes() - before;
    EXPECT_EQ(one, (FOLIAGE_POOL_COMMIT + 4095) / 4096 * 4096);
    // The same owner gets its slot back with nothing more committed, while a new owner takes the
    // next slot.
    EXPECT_EQ(tavo_foliage_pool_alloc(0xA), a);
    EXPECT_EQ(game_kit::committed_bytes() - before, one) << "committed once";
    EXPECT_EQ(tavo_foliage_pool_alloc(0xB), FOLIAGE_POOL_BASE + FOLIAGE_POOL_SLOT);
    std::memset((void *)a, 0x5a, 4096);
    // Freeing an address that is not a slot start, or a slot no owner holds, changes nothing: the
    // 0x5a bytes remain.
    tavo_foliage_pool_free(a + 8);  // not a slot address
    tavo_foliage_pool_free(FOLIAGE_POOL_BASE + 7 * FOLIAGE_POOL_SLOT);  // a free slot
    EXPECT_EQ(get<uint8_t>(a), 0x5a);
    tavo_foliage_pool_free(a);
    // A freed slot is handed out again first and reads zero.
    EXPECT_EQ(tavo_foliage_pool_alloc(0xC), a) << "the first free slot";
    EXPECT_EQ(get<uint64_t>(a), 0u) << "a freed slot reads zero";
    tavo_foliage_pool_free(a);
    tavo_foliage_pool_free(FOLIAGE_POOL_BASE + FOLIAGE_POOL_SLOT);
    // With every slot freed, committed memory returns to the baseline.
    EXPECT_EQ(game_kit::committed_bytes(), before);
}

using FoliagePoolDeathTest = testing::Test;

TEST(FoliagePoolDeathTest, FatalStops)
{
    // Each death test runs in a child process, so its allocations do not reach later tests.
    // Allocating for owners 1 through 9 must end in the too-many stop.
    EXPECT_DEATH(tavo_foliage_pool_alloc(0), "FATAL: foliage allocation without an owner\n");
    EXPECT_DEATH(
        {
            for (uint64_t owner = 1; owner <= 9; owner++) tavo_foliage_pool_alloc(owner);
        },
        "FATAL: too many simultaneous foliage maps\n");
}

// The hook on a model resource in guest memory, with the prop_lod value
// taken from the option word at its first call; resources it cannot check
// are left alone.
TEST(PropLodHook, ChangesOnlyResourcesInTheGuestWindow)
{
    tavo_test::TempDir dir;
    const char *python = std::getenv("PYTHON");
    const tavo_test::RunResult r = tavo_test::run(
        {python ? python : "python3", tavo_test::source_dir() + "/tests/runtime/game/prop_lod_models.py", dir.path});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string in = tavo_test::read_file(dir.file("tree_high.bin"));
    const std::string want = tavo_test::read_file(dir.file("tree_high.out"));
    ASSERT_FALSE(in.empty());
    uint32_t values[SETTINGS_GRAPHICS_COUNT] = {};
    values[SETTINGS_GFX_PROP_LOD] = 2;
    tavo_graphics_publish(values);
    // The reset makes the hook's next first call read the prop_lod 2 just published.
    prop_lod_test_reset();

    const uint64_t guest = game_kit::heap_area(in.size());
    auto load = [&] { std::memcpy((void *)guest, in.data(), in.size()); };
    auto now = [&] { return std::string((const char *)guest, in.size()); };
    load();
    // Undersized, oversized, host-side and null resources are each left untouched.
    tavo_prop_lod(guest, 111);
    EXPECT_EQ(now(), in) << "smaller than a header";
    tavo_prop_lod(guest, PROP_LOD_SIZE_MAX + 1ull);
    EXPECT_EQ(now(), in) << "larger than 64 MiB";
    std::string host = in;
    tavo_prop_lod((uint64_t)(uintptr_t)host.data(), host.size());
    EXPECT_EQ(host, in) << "outside the guest window";
    tavo_prop_lod(0, in.size());
    // Only a full-size resource in the guest window is rewritten, to the expected output.
    tavo_prop_lod(guest, in.size());
    EXPECT_EQ(now(), want);

    // prop_lod was taken at the first call: "original" now changes nothing new.
    values[SETTINGS_GFX_PROP_LOD] = 0;
    tavo_graphics_publish(values);
    load();
    tavo_prop_lod(guest, in.size());
    EXPECT_EQ(now(), want) << "the setting needs a restart";
    // After a reset the hook reads the currently published 0 and leaves the reloaded model as it
    // is.
    prop_lod_test_reset();
    load();
    tavo_prop_lod(guest, in.size());
    EXPECT_EQ(now(), in) << "original";
    // Resets again so the hook's remembered prop_lod value does not carry into later tests.
    prop_lod_test_reset();
}

}  // namespace
