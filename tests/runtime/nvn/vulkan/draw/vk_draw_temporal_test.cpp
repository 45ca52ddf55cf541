// The draw's temporal decisions as tables: the scene-sized depth target,
// the camera check cache slot, the velocity table, which draws are jittered
// and when a scene draw starts a pass of its own.
#include <gtest/gtest.h>

#include "runtime/nvn/vulkan/draw/vk_draw_internal.h"

namespace {

// Each row gives a base size (bw, bh) and a depth target size (tw, th). In these rows, the target
// counts as scene-sized when it is no larger than the base, the base is less than twice the
// target, the aspect ratios agree within about 1 % and no size is zero. For example, 1000x500 has
// ratio 2.0, 600x303 about 1.98 (inside) and 600x297 about 2.02 (outside).
TEST(DrawTemporal, SceneSizedDepthTarget)
{
    struct row {
        int32_t bw, bh;
        uint32_t tw, th;
        bool scene;
    } rows[] = {
        {640, 360, 640, 360, true},     // the base itself
        {1280, 720, 640, 360, false},   // twice the target: not below 2x
        {1279, 719, 640, 360, true},
        {640, 360, 641, 360, false},    // the target above the base
        {640, 360, 512, 360, false},    // another aspect ratio
        {1000, 500, 600, 303, true},    // within 1 %
        {1000, 500, 600, 297, false},   // just past 1 %
        {0, 360, 640, 360, false},
        {640, 360, 0, 0, false},
    };
    // The rows carry no label, so on failure both sizes are printed to name the row.
    for (const row &r : rows)
        EXPECT_EQ(vk_scene_sized(r.bw, r.bh, r.tw, r.th) != 0, r.scene) << r.bw << "x" << r.bh << " " << r.tw << "x" << r.th;
}

TEST(DrawTemporal, CameraCacheSlotAndVelocityTable)
{
    // The slot ignores the address's low 8 bits. 0x100 gives 0x31, and 0x300 gives 3 * 0x31 =
    // 0x93, masked to 7 bits as 0x13.
    EXPECT_EQ(vk_camera_cache_index(0x7240000000ull), 0u);
    EXPECT_EQ(vk_camera_cache_index(0x7240000100ull), 0x31u);
    EXPECT_EQ(vk_camera_cache_index(0x72400001ffull), 0x31u);  // the low 8 bits do not count
    EXPECT_EQ(vk_camera_cache_index(0x7240000300ull), (3u * 0x31u) & 0x7f);
    // The unit is looked up by a 64-bit hash, and a hash missing from the table, such as 0x1234,
    // gives -1.
    EXPECT_EQ(vk_velocity_unit(0xbb44ef3b36ad9cebull), 0);
    EXPECT_EQ(vk_velocity_unit(0x9afc15fdfd34bf79ull), 5);
    EXPECT_EQ(vk_velocity_unit(0x920e4c73a20a21beull), 3);
    EXPECT_EQ(vk_velocity_unit(0x6c9d5853f7c5ee06ull), 0);
    EXPECT_EQ(vk_velocity_unit(0x1234ull), -1);
}

TEST(DrawTemporal, WhichDrawsAreJittered)
{
    // The base input is a scene draw that is both eligible and jittered. Each row changes only the
    // fields it names, on a copy, so each row shows the effect of those changes alone.
    vk_jitter_in base{};
    base.camera_seen = 1;
    base.frame = 10;
    base.camera_frame = 10;
    base.has_depth = 1;
    base.scene_sized = 1;
    base.depth_test = 1;
    base.nodepth_ok = 1;
    struct row {
        const char *name;
        void (*change)(vk_jitter_in &);
        bool eligible, jittered;
    } rows[] = {
        {"scene draw", [](vk_jitter_in &) {}, true, true},
        {"camera one frame old", [](vk_jitter_in &i) { i.frame = 11; }, true, true},
        {"camera two frames old", [](vk_jitter_in &i) { i.frame = 12; }, false, false},
        {"no camera yet", [](vk_jitter_in &i) { i.camera_seen = 0; }, false, false},
        {"no depth target", [](vk_jitter_in &i) { i.has_depth = 0; }, false, false},
        {"small depth target", [](vk_jitter_in &i) { i.scene_sized = 0; }, false, false},
        {"HUD started", [](vk_jitter_in &i) { i.hud_started = 1; }, true, false},
        {"TAVO_TMP_NOJITTER", [](vk_jitter_in &i) { i.nojitter = 1; }, true, false},
        {"depth test off, no camera", [](vk_jitter_in &i) { i.depth_test = 0; }, true, false},
        {"depth test off, camera", [](vk_jitter_in &i) { i.depth_test = 0, i.camera_in_vs = 1; }, true, true},
        {"depth test off, camera, NODEPTH=0",
         [](vk_jitter_in &i) { i.depth_test = 0, i.camera_in_vs = 1, i.nodepth_ok = 0; }, true, false},
        {"same-image rule, other image", [](vk_jitter_in &i) { i.same_image_rule = 1; }, false, false},
        {"same-image rule, same image",
         [](vk_jitter_in &i) { i.same_image_rule = 1, i.same_image = 1, i.frame = 40; }, true, true},
    };
    // Eligibility and jitter are checked separately: a started HUD or the no-jitter switch keeps a
    // draw eligible but unjittered. In the last row, the same-image rule with the same image keeps
    // the draw eligible even though its camera is 30 frames old.
    for (const row &r : rows) {
        vk_jitter_in in = base;
        r.change(in);
        const vk_jitter_out o = vk_jitter_decide(&in);
        EXPECT_EQ(o.eligible != 0, r.eligible) << r.name;
        EXPECT_EQ(o.jittered != 0, r.jittered) << r.name;
    }
}

TEST(DrawTemporal, ScenePassSplit)
{
    // The fields are positional, in the order the row names follow. This all-conditions-met case
    // splits, and each row below breaks exactly one condition, including a started HUD.
    const vk_split_in on{1, 1, 1, 1, 0, 1};
    EXPECT_TRUE(vk_split_decide(&on));
    struct row {
        const char *name;
        vk_split_in in;
    } off[] = {
        {"temporal off", {0, 1, 1, 1, 0, 1}},   {"no pass", {1, 0, 1, 1, 0, 1}},
        {"not presented", {1, 1, 0, 1, 0, 1}},  {"nothing jittered", {1, 1, 1, 0, 0, 1}},
        {"HUD started", {1, 1, 1, 1, 1, 1}},    {"first draw of the pass", {1, 1, 1, 1, 0, 0}},
    };
    for (const row &r : off) EXPECT_FALSE(vk_split_decide(&r.in)) << r.name;
}

}  // namespace
